// The sync indicator at the bottom of the left column: an animated icon with "Syncing..."
// while a library sync with another computer runs, nothing otherwise.
#pragma once

#include <QFrame>

class QLabel;
class QMovie;

class SyncInfoWidget : public QFrame
{
    Q_OBJECT

public:
    explicit SyncInfoWidget(QWidget* parent = nullptr);

    QMovie* animation() const { return movie; }
    QLabel* animationLabel() const { return movieLabel; }
    QLabel* text() const { return textLabel; }

public slots:
    void syncStarted();
    void syncFinished();

private:
    // Owned by the widget (it is its child).
    QMovie* movie;
    QLabel* movieLabel;
    QLabel* textLabel;
};
