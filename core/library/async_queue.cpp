#include "core/library/async_queue.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/library/statement_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sqlite3.h>
#include <utility>

namespace core2 {

namespace {

async_queue::worker_start_hook library_worker_start()
{
    // Built before the queue, so destroyed after it: the worker finalises its statement set
    // and closes its connections when it ends, inside the queue's destructor.
    dbo_manager::instance();
    prepared_statements::instance();
    settings_store::instance();
    return [] { prepared_statements::instance().prepare(0); };
}

// The command's connection is the worker's own for its database id; sqlite3_interrupt may
// be called on it from any thread while the command runs. An interrupted statement fails
// with SQLITE_INTERRUPT, and a change inside an explicit transaction is rolled back whole.
async_queue::interrupter library_interrupter(const command& cmd)
{
    sqlite3* connection = dbo_manager::instance().dbo(cmd.database_id)->connection().handle();
    if (connection == nullptr)
        return {};
    return [connection] { sqlite3_interrupt(connection); };
}

} // namespace

async_queue::async_queue(worker_start_hook on_worker_start, interrupter_factory make_interrupter)
    : on_worker_start_(std::move(on_worker_start)), make_interrupter_(std::move(make_interrupter))
{
    worker_ = std::thread([this] { run(); });
}

async_queue::~async_queue()
{
    stop();
    // stop() cannot join when the last reference goes away on the worker itself.
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
    std::printf("async_queue::~async_queue\n");
}

async_queue& async_queue::instance()
{
    // The library's views, which its commands read through, are made first: they are then
    // destroyed after the queue, whose end waits for the command under way.
    statement_cache::instance();
    static async_queue queue(library_worker_start(), library_interrupter);
    return queue;
}

bool async_queue::runs_later(const entry& a, const entry& b)
{
    if (a.priority != b.priority)
        return a.priority < b.priority;
    return a.sequence > b.sequence;
}

void async_queue::push_discardable(discardable_command* cmd)
{
    std::unique_ptr<discardable_command> incoming(cmd);
    std::unique_ptr<discardable_command> replaced;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return; // deleted unrun and unreported, like everything dropped at stop
        replaced = std::exchange(pending_, std::move(incoming));
        wake_.notify_one();
    }
    // The discarded command's callback may post again: it must not run under our lock.
    if (replaced)
        replaced->discard();
}

void async_queue::push(sequential_command* cmd)
{
    std::unique_ptr<command> incoming(cmd);
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    const int priority = incoming->priority;
    queue_.push_back(entry{priority, next_sequence_++, std::move(incoming)});
    std::push_heap(queue_.begin(), queue_.end(), runs_later);
    wake_.notify_one();
}

void async_queue::stop()
{
    if (stopped_.exchange(true))
        return;
    std::unique_ptr<discardable_command> pending;
    std::vector<entry> waiting;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        // A command that may be cut short is interrupted until it has ended: an interrupt
        // that falls between two of its statements does not reach the next one. Not from
        // the worker itself, which cannot end its own command while inside it.
        if (worker_.get_id() != std::this_thread::get_id()) {
            using namespace std::chrono_literals;
            if (interrupt_running_) {
                // The command may report the cut as a failed statement: say why.
                std::printf("async_queue::stop: the running command is cut short\n");
                std::fflush(stdout);
            }
            while (interrupt_running_) {
                interrupt_running_();
                command_ended_.wait_for(lock, 5ms);
            }
        }
    }
    // A command that runs now finishes first; the worker takes no other one after it. When
    // a command itself stops the queue, the worker ends after it and is joined later.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    {
        std::lock_guard lock(mutex_);
        pending = std::move(pending_);
        waiting = std::move(queue_);
        queue_.clear();
    }
    // Dropped commands are deleted outside the lock, from the root down, never executed.
    while (!waiting.empty()) {
        std::pop_heap(waiting.begin(), waiting.end(), runs_later);
        waiting.pop_back();
    }
}

std::unique_ptr<command> async_queue::pop_root_locked()
{
    std::pop_heap(queue_.begin(), queue_.end(), runs_later);
    std::unique_ptr<command> cmd = std::move(queue_.back().cmd);
    queue_.pop_back();
    return cmd;
}

std::unique_ptr<command> async_queue::take_next_locked()
{
    if (pending_)
        return std::move(pending_);
    return pop_root_locked();
}

void async_queue::run()
{
    prepare_thread_for_crash_dumps();
    if (on_worker_start_)
        on_worker_start_();
    while (!stopping_) {
        std::unique_ptr<command> cmd;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_ || !queue_.empty(); });
            if (stopping_)
                return;
            cmd = take_next_locked();
        }
        interrupter interrupt;
        if (cmd->interruptible_at_stop && make_interrupter_)
            interrupt = make_interrupter_(*cmd);
        const bool interruptible = static_cast<bool>(interrupt);
        if (interruptible) {
            std::lock_guard lock(mutex_);
            // A stop that came meanwhile did not see this command running: it is dropped
            // unrun, as a waiting command would have been.
            if (stopping_)
                return;
            interrupt_running_ = std::move(interrupt);
        }
        cmd->execute();
        if (interruptible) {
            std::lock_guard lock(mutex_);
            interrupt_running_ = nullptr;
            command_ended_.notify_all();
        }
        cmd.reset();
        std::this_thread::yield();
    }
}

} // namespace core2
