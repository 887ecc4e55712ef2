/*
 * Turns mouse presses and releases into signals, with the pressed flag linking the two.
 */
#include "desktop/look/button.h"

#include <QMouseEvent>

Button::Button(QWidget* parent) : QFrame(parent)
{
    setContentsMargins(0, 0, 0, 0);
}

void Button::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    if (rect().contains(event->position().toPoint())) {
        pressed = true;
        emit mousePress();
    }
}

void Button::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    if (pressed && rect().contains(event->position().toPoint()))
        emit clicked();
    emit mouseRelease();
    // Cleared last, so that directly connected slots of both signals can still read the press.
    pressed = false;
}
