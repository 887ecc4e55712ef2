// A plain frame that reports presses, releases and clicks; a click needs both the press and
// the release inside the frame.
#pragma once

#include <QFrame>

class Button : public QFrame
{
    Q_OBJECT

public:
    explicit Button(QWidget* parent = nullptr);

    bool isPressed() const { return pressed; }

signals:
    void mousePress();
    void mouseRelease();
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed = false;
};
