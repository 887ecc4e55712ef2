// Holds the library's command worker inside a command until released, so that a test can
// post reads that wait (and discard one another) in a known order.
#pragma once

#include "core/library/core.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace test_support {

class library_worker_gate
{
public:
    // Returns once the worker is held.
    library_worker_gate() : state_(std::make_shared<state>())
    {
        hold();
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state_->entered; });
    }
    // Only posts the holding read, without waiting for the worker to take it: for a caller
    // on the worker's own thread (inside a command's callback), where waiting would never end.
    struct no_wait_t
    {
    };
    static constexpr no_wait_t no_wait{};
    explicit library_worker_gate(no_wait_t) : state_(std::make_shared<state>()) { hold(); }
    ~library_worker_gate() { release(); }
    library_worker_gate(const library_worker_gate&) = delete;
    library_worker_gate& operator=(const library_worker_gate&) = delete;

    void release()
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    void hold()
    {
        auto shared = state_;
        core2::core::instance().get_albums_by_ids(
            none_,
            [shared](int, std::vector<core2::album_metadata>&) {
                std::unique_lock lock(shared->mutex);
                shared->entered = true;
                shared->changed.notify_all();
                shared->changed.wait_for(lock, std::chrono::seconds(120), [&] { return shared->released; });
            },
            shared->albums);
    }

    struct state
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::vector<core2::album_metadata> albums;
    };
    static inline const core2::core::id_list none_{};
    std::shared_ptr<state> state_;
};

} // namespace test_support
