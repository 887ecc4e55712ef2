// A button that steps through pictured states on each click: the repeat and shuffle modes.
#pragma once

#include "desktop/look/button.h"

#include <QPixmap>
#include <vector>

class PictureWidget;

class StateButton : public Button
{
    Q_OBJECT
public:
    explicit StateButton(QWidget* parent = nullptr);
    // Appends a state; the first one added is shown at once.
    void addState(const QPixmap& picture);
    int currentState() const { return current_; }

signals:
    void stateChanged(int state);

protected slots:
    void onClicked();

private:
    PictureWidget* picture_;
    int current_ = 0;
    std::vector<QPixmap> states_;
};

class RepeatStateButton : public StateButton
{
    Q_OBJECT
public:
    explicit RepeatStateButton(QWidget* parent = nullptr);

signals:
    void repeatOff();
    void repeatOn();
    void repeatOnce();

public slots:
    void onStateChanged(int state);
};

class ShuffleStateButton : public StateButton
{
    Q_OBJECT
public:
    explicit ShuffleStateButton(QWidget* parent = nullptr);

signals:
    void shuffleOff();
    void shuffleOn();
    void shuffleSmart();
    void shuffleLike();

public slots:
    void onStateChanged(int state);
};
