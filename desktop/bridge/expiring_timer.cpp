/*
 * Runs one QObject timer at a time, with a non-zero timer_id_ marking it as active.
 */
#include "desktop/bridge/expiring_timer.h"

#include <QTimerEvent>

ExpiringTimer::ExpiringTimer(int intervalMs, QObject* parent) : QObject(parent), interval_(intervalMs) {}

ExpiringTimer::~ExpiringTimer()
{
    stop();
}

void ExpiringTimer::reset()
{
    if (timer_id_ != 0)
        killTimer(timer_id_);
    timer_id_ = startTimer(interval_);
}

void ExpiringTimer::stop()
{
    if (timer_id_ != 0) {
        killTimer(timer_id_);
        timer_id_ = 0;
    }
}

void ExpiringTimer::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timer_id_ || timer_id_ == 0)
        return;
    killTimer(timer_id_);
    // Cleared before the signal, so a slot that calls reset() keeps the timer it starts.
    timer_id_ = 0;
    emit expired();
}
