/*
 * Sets the completion flag under the mutex, then emits unlocked, so a directly connected slot may
 * call isFinished().
 */
#include "desktop/bridge/callback_object.h"

void CallbackObject::onFinished(int)
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    emit finished();
}

void CallbackObject::onUpdated(int)
{
    emit updated();
}

bool CallbackObject::isFinished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}
