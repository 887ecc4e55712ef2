// Lets the core's threads reach an interface object that may be destroyed meanwhile. Every
// call runs under the reach's lock, and the owner's destructor clears the reach under that
// lock first thing: a call arriving meanwhile finds nothing instead of a dying object. Calls
// hold the lock, so they should only hand work on (emit a queued signal).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

template <class T> class object_reach
{
public:
    explicit object_reach(T* target) : shared_(std::make_shared<shared>()) { shared_->target = target; }
    object_reach(const object_reach&) = delete;
    object_reach& operator=(const object_reach&) = delete;

    // A function for other threads, outliving the target: call(target, arguments...) while
    // the target is there, nothing once it is gone.
    template <class Call> auto wrap(Call call) const
    {
        return [shared = shared_, call = std::move(call)](auto&&... arguments) {
            std::lock_guard lock(shared->mutex);
            if (shared->target != nullptr)
                call(*shared->target, std::forward<decltype(arguments)>(arguments)...);
        };
    }

    // Waits for a running call and lets no later one reach the target.
    void clear()
    {
        std::lock_guard lock(shared_->mutex);
        shared_->target = nullptr;
    }

private:
    struct shared
    {
        std::mutex mutex;
        T* target = nullptr;
    };
    const std::shared_ptr<shared> shared_;
};
