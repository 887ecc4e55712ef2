/*
 * Steps a button through a ring of pictures, one per click, and announces the new position by
 * number. The derived buttons fill the ring in their constructors, and their onStateChanged slots
 * translate a position into a named signal.
 */
#include "desktop/pages/state_button.h"

#include "desktop/look/picture_widget.h"

#include <QHBoxLayout>

StateButton::StateButton(QWidget* parent) : Button(parent), picture_(new PictureWidget(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(picture_, 0, Qt::AlignLeft);
    connect(this, &Button::clicked, this, &StateButton::onClicked);
}

void StateButton::addState(const QPixmap& picture)
{
    states_.push_back(picture);
    // Only the first picture matches current_, which starts at 0; later ones wait for their click.
    if (states_.size() == 1)
        picture_->setPicture(picture);
}

void StateButton::onClicked()
{
    // Without states the modulo below would divide by zero.
    if (states_.empty())
        return;
    // Wraps after the last state: with three, 2 gives (2 + 1) % 3 = 0.
    current_ = (current_ + 1) % static_cast<int>(states_.size());
    picture_->setPicture(states_[static_cast<std::size_t>(current_)]);
    picture_->update();
    // Emitted last, so a receiver that asks currentState() gets the new position.
    emit stateChanged(current_);
}

RepeatStateButton::RepeatStateButton(QWidget* parent) : StateButton(parent)
{
    addState(QPixmap(QStringLiteral(":/controls-repeat_off.png")));
    addState(QPixmap(QStringLiteral(":/controls-repeat_on.png")));
    addState(QPixmap(QStringLiteral(":/controls-repeat_once.png")));
}

void RepeatStateButton::onStateChanged(int state)
{
    switch (state) {
    case 0: emit repeatOff(); break;
    case 1: emit repeatOn(); break;
    case 2: emit repeatOnce(); break;
    default: break;
    }
}

ShuffleStateButton::ShuffleStateButton(QWidget* parent) : StateButton(parent)
{
    addState(QPixmap(QStringLiteral(":/controls-shuffle_off.png")));
    addState(QPixmap(QStringLiteral(":/controls-shuffle_on.png")));
    addState(QPixmap(QStringLiteral(":/controls-shuffle_smart.png")));
    addState(QPixmap(QStringLiteral(":/controls-shuffle_like.png")));
}

void ShuffleStateButton::onStateChanged(int state)
{
    // Cases follow the constructor's addState order: inserting a picture there shifts those after
    // it.
    switch (state) {
    case 0: emit shuffleOff(); break;
    case 1: emit shuffleOn(); break;
    case 2: emit shuffleSmart(); break;
    case 3: emit shuffleLike(); break;
    default: break;
    }
}
