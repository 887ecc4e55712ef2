// The page stack of the main window: a stacked widget that changes pages by sliding the old
// page out and the new one in.
#pragma once

#include <QEasingCurve>
#include <QPoint>
#include <QStackedWidget>

class AnimationWidget : public QStackedWidget
{
    Q_OBJECT

public:
    enum SlideDirectionEnum {
        Automatic = 0,   // decided per slide: forwards from the right, backwards from the left
        RightToLeft = 1, // the new page enters from the right
        LeftToRight = 2, // the new page enters from the left
    };
    Q_ENUM(SlideDirectionEnum)

    explicit AnimationWidget(QWidget* parent = nullptr);

    bool isSliding() const { return active; }

signals:
    void animationFinished();

public slots:
    void setSpeed(int speed);
    void setAnimation(QEasingCurve::Type animationtype);
    void setSlideDirection(AnimationWidget::SlideDirectionEnum slideDirection);
    void slideInNext();
    void slideInPrev();
    void slideInIdx(int index);
    void slideInWgt(QWidget* widget);

protected slots:
    void animationDone();

private:
    int speed = 250;
    QEasingCurve::Type animationType = QEasingCurve::Linear;
    SlideDirectionEnum slideDirection = Automatic;
    bool active = false;
    int nowIndex = 0;
    int nextIndex = 0;
    QPoint nowPosition;
};
