// Counts events reported from any thread; a test waits until a number of them happened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

class event_counter
{
public:
    void add()
    {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // True once at least n events happened, false after the timeout.
    bool wait_for(int n, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace test_support
