/*
 * One element of a breadcrumb trail: content widgets followed by a separator picture. The flags
 * last, pressed and hovered decide picture and style; the mouse handlers change them, call
 * updateSeparator and then notify the parent row. The onNext methods for entering and pressing
 * swap the picture without touching the flags, so the matching leave or release call can restore
 * it from them.
 */
#include "desktop/navigation/bc_element.h"

#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/breadcrumb_view.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>

BCElement::BCElement(QWidget* parent) : QFrame(parent), layout(new QHBoxLayout), separator(new PictureWidget(this))
{
    setObjectName(QStringLiteral("BCElement"));
    setSeparatorPicture(":/BC_separator.png");
    separator->hide();
    layout->setContentsMargins(10, 0, 0, 0);
    setLayout(layout);
    setContentsMargins(0, 0, 0, 0);
    setAttribute(Qt::WA_MouseTracking);
    connect(this, &BCElement::clicked, this, &BCElement::action);
}

void BCElement::addContent(QWidget* widget)
{
    widget->setStyleSheet(QStringLiteral("background: transparent;"));
    layout->addWidget(widget, 0, Qt::AlignLeft);
}

void BCElement::setSeparatorPicture(const char* path)
{
    separator->setPicture(QPixmap(QString::fromLatin1(path)));
}

void BCElement::updateSeparator()
{
    // Pressing needs the mouse over the element, so both flags are usually set together; with last
    // false, the down look then wins over the hover look.
    const look::breadcrumb_look& chosen = look::breadcrumb_state_look(last, pressed, hovered);
    setSeparatorPicture(chosen.separator);
    setStyleSheet(chosen.style);
}

void BCElement::showSeparator()
{
    updateSeparator();
    separator->show();
    layout->addWidget(separator, 0, Qt::AlignLeft);
}

void BCElement::hideSeparator()
{
    // Taking the widget out of the layout does not hide it; it stays a child of this element,
    // hence the separate hide().
    layout->removeWidget(separator);
    separator->hide();
}

void BCElement::setLast(bool isLast)
{
    last = isLast;
    updateSeparator();
}

void BCElement::onNextEntered()
{
    setSeparatorPicture(":/BC_separator_over_beginning.png");
}

void BCElement::onNextPressed()
{
    setSeparatorPicture(":/BC_separator_down_beginning.png");
}

void BCElement::onNextLeft()
{
    updateSeparator();
}

void BCElement::onNextReleased()
{
    updateSeparator();
}

void BCElement::onPreviousEntered() {}

void BCElement::onPreviousPressed() {}

void BCElement::onPreviousLeft()
{
    updateSeparator();
}

void BCElement::onPreviousReleased()
{
    updateSeparator();
}

// Null while the parent is not a BCWidget, so callers test the result before using it.
BCWidget* BCElement::row() const
{
    return qobject_cast<BCWidget*>(parentWidget());
}

void BCElement::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    if (!rect().contains(event->position().toPoint()))
        return;
    pressed = true;
    updateSeparator();
    if (!last && row() != nullptr) {
        row()->onElementPressed(this);
        row()->repaint();
    }
}

void BCElement::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    const QPointer<BCElement> self(this);
    // A click needs a press that began here and a release inside; the last element never emits
    // one. The pressed flag is still set while receivers run.
    if (pressed && rect().contains(event->position().toPoint()) && !last)
        emit clicked(this);
    // A receiver of the click could have cleared the whole trail.
    if (self.isNull())
        return;
    // Also reached when the mouse was dragged off before the release, which ends the down look
    // without a click.
    pressed = false;
    updateSeparator();
    // Unlike the press, this is reported for the last element too, so a press reported before it
    // became last still gets its release.
    if (BCWidget* trail = row()) {
        trail->onElementReleased(this);
        trail->repaint();
    }
}

void BCElement::enterEvent(QEnterEvent* event)
{
    QFrame::enterEvent(event);
    hovered = true;
    updateSeparator();
    if (!last && row() != nullptr) {
        row()->onElementEntered(this);
        row()->repaint();
    }
}

void BCElement::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    hovered = false;
    updateSeparator();
    if (row() != nullptr) {
        row()->onElementLeft(this);
        row()->repaint();
    }
}
