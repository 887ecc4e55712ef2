#include "core/net/communication_manager.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/guarded_call.h"
#include "core/db/prepared_statements.h"

#include "core/net/http_client.h"
#include "core/net/transfer_abort.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace core2 {

namespace {

// How long stop() waits for the running request's handlers once its transfer is aborted.
constexpr std::chrono::seconds stop_join_limit{5};

struct entry
{
    int priority;
    std::uint64_t sequence;
    comm_request* request;
};

// Heap order: a runs after b when its priority is lower or, at equal priority, it came later.
bool runs_later(const entry& a, const entry& b)
{
    if (a.priority != b.priority)
        return a.priority < b.priority;
    return a.sequence > b.sequence;
}

} // namespace

struct communication_manager::state
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished_cv;
    std::vector<entry> queue;
    std::uint64_t next_sequence = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
    bool finished = false;
};

communication_manager::communication_manager() : state_(std::make_shared<state>())
{
    // The client is built first, so that it outlives the process-wide manager at exit.
    http_client::instance();
    thread_ = std::thread(&communication_manager::run, state_);
}

communication_manager::~communication_manager()
{
    stop();
}

communication_manager& communication_manager::instance()
{
    // Handlers reach the library on the queue's thread, whose connections close as it ends:
    // the library's connections and statements are built first, so that they outlive it.
    dbo_manager::instance();
    prepared_statements::instance();
    static communication_manager manager;
    return manager;
}

void communication_manager::push(comm_request* request)
{
    if (!request)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->stopped) {
            state_->queue.push_back(entry{request->priority, state_->next_sequence++, request});
            std::push_heap(state_->queue.begin(), state_->queue.end(), runs_later);
            state_->wake.notify_one();
            return;
        }
    }
    // Nothing would ever run it.
    delete request;
}

void communication_manager::run(std::shared_ptr<state> s)
{
    prepare_thread_for_crash_dumps();
    transfer_abort_scope abort_scope(&s->stop);
    for (;;) {
        comm_request* request = nullptr;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->wake.wait(lock, [&] { return s->stop.load() || !s->queue.empty(); });
            if (s->stop)
                break;
            std::pop_heap(s->queue.begin(), s->queue.end(), runs_later);
            request = s->queue.back().request;
            s->queue.pop_back();
        }
        execute_guarded(*request, "request queue", "request");
        // A failed request has run its handlers too and nobody else holds it.
        delete request;
        std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->finished = true;
    }
    s->finished_cv.notify_all();
}

void communication_manager::stop()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->stopped = true;
        state_->stop = true;
        state_->wake.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own handlers: the loop ends when the handler returns.
        thread_.detach();
    } else if (thread_.joinable()) {
        bool finished;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            finished = state_->finished_cv.wait_for(lock, stop_join_limit, [&] { return state_->finished; });
        }
        if (finished) {
            thread_.join();
        } else {
            std::printf("request queue: the running request did not end in time; leaving it\n");
            thread_.detach();
        }
    }
    std::vector<entry> left;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        left.swap(state_->queue);
    }
    // Highest priority first, without executing: their handlers are never called.
    while (!left.empty()) {
        std::pop_heap(left.begin(), left.end(), runs_later);
        delete left.back().request;
        left.pop_back();
    }
}

bool communication_manager::left_running() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stopped && !state_->finished;
}

bool communication_manager::is_stopped() const
{
    return state_->stopped;
}

} // namespace core2
