/*
 * Changes pages by animating the positions of two pages at once. The next, previous and index
 * slots all go through slideInWgt, which sets up both movements; animationDone then makes the new
 * page current and emits animationFinished. The active flag, the two indexes and the old position
 * carry the slide between these two methods, so the pages must keep their indexes until it ends.
 */
#include "desktop/look/animation_widget.h"

#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

AnimationWidget::AnimationWidget(QWidget* parent) : QStackedWidget(parent) {}

void AnimationWidget::setSpeed(int speed)
{
    this->speed = speed;
}

void AnimationWidget::setAnimation(QEasingCurve::Type animationtype)
{
    animationType = animationtype;
}

void AnimationWidget::setSlideDirection(AnimationWidget::SlideDirectionEnum slideDirection)
{
    this->slideDirection = slideDirection;
}

void AnimationWidget::slideInNext()
{
    if (currentIndex() < count() - 1)
        slideInWgt(widget(currentIndex() + 1));
}

void AnimationWidget::slideInPrev()
{
    if (currentIndex() > 0)
        slideInWgt(widget(currentIndex() - 1));
}

void AnimationWidget::slideInIdx(int index)
{
    // An index outside the stack slides nothing.
    if (index < 0 || index >= count())
        return;
    slideInWgt(widget(index));
}

void AnimationWidget::slideInWgt(QWidget* widget)
{
    // A request during a slide is dropped, not queued.
    if (active)
        return;
    const int next = indexOf(widget);
    // A widget that is not a page of the stack slides nothing.
    if (widget == nullptr || next < 0)
        return;
    active = true;
    nowIndex = currentIndex();
    nextIndex = next;
    // Sliding to the current page does nothing, and without a current page the target is shown at
    // once; neither case emits animationFinished.
    if (nowIndex == nextIndex || nowIndex < 0) {
        active = false;
        if (nowIndex < 0)
            setCurrentIndex(nextIndex);
        return;
    }

    const int width = frameRect().width();
    const int height = frameRect().height();
    QWidget* leaving = this->widget(nowIndex);
    QWidget* entering = this->widget(nextIndex);
    entering->setGeometry(0, 0, width, height);

    SlideDirectionEnum direction = slideDirection;
    if (direction == Automatic)
        direction = nowIndex < nextIndex ? RightToLeft : LeftToRight;
    // At a width of 800, RightToLeft gives -800: the new page starts at 0 + 800 and ends at 0,
    // while the old one goes from 0 to -800.
    const int offset = direction == RightToLeft ? -width : width;

    nowPosition = leaving->pos();
    const QPoint nextPosition = entering->pos();
    entering->move(nextPosition.x() - offset, nextPosition.y());
    // The stack shows only its current page, so the entering one is shown by hand for both to be
    // seen moving.
    entering->show();
    entering->raise();

    auto* leave = new QPropertyAnimation(leaving, "pos");
    leave->setDuration(speed);
    leave->setEasingCurve(animationType);
    leave->setStartValue(nowPosition);
    leave->setEndValue(QPoint(nowPosition.x() + offset, nowPosition.y()));

    auto* enter = new QPropertyAnimation(entering, "pos");
    enter->setDuration(speed);
    enter->setEasingCurve(animationType);
    enter->setStartValue(QPoint(nextPosition.x() - offset, nextPosition.y()));
    enter->setEndValue(nextPosition);

    // The group owns both animations and goes when it stops; the stack owns the group, so a
    // stack destroyed mid-slide takes its running animation with it.
    auto* group = new QParallelAnimationGroup(this);
    group->addAnimation(leave);
    group->addAnimation(enter);
    connect(group, &QParallelAnimationGroup::finished, this, &AnimationWidget::animationDone);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void AnimationWidget::animationDone()
{
    setCurrentIndex(nextIndex);
    if (QWidget* leaving = widget(nowIndex)) {
        leaving->hide();
        // The slide left this page outside the frame; its old position is restored for the next
        // time it is shown.
        leaving->move(nowPosition);
    }
    active = false;
    emit animationFinished();
}
