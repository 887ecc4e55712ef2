// Holds the library command worker: a sequential command that, once the worker runs it,
// waits until the gate is opened. Everything posted meanwhile waits behind it, so a test can
// line up commands and discards before any of them runs.
#pragma once

#include "core/library/async_queue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace test_support {

class queue_gate
{
public:
    queue_gate() : state_(std::make_shared<state>()) {}
    // Opens the gate when the test did not.
    ~queue_gate() { open(); }
    queue_gate(const queue_gate&) = delete;
    queue_gate& operator=(const queue_gate&) = delete;

    // Posts the holding command (highest priority, so it runs next).
    void close(core2::async_queue& queue = core2::async_queue::instance())
    {
        queue.push(new holder(state_));
    }
    // True once the worker runs the holding command.
    bool wait_held(std::chrono::seconds bound = std::chrono::seconds(60))
    {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, bound, [&] { return state_->held; });
    }
    void open()
    {
        std::lock_guard lock(state_->mutex);
        state_->opened = true;
        state_->changed.notify_all();
    }

private:
    struct state
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool opened = false;
    };
    struct holder : core2::sequential_command
    {
        explicit holder(std::shared_ptr<state> s) : sequential_command(0, 1000), shared(std::move(s)) {}
        void execute() override
        {
            std::unique_lock lock(shared->mutex);
            shared->held = true;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->opened; });
        }
        std::shared_ptr<state> shared;
    };
    std::shared_ptr<state> state_;
};

} // namespace test_support
