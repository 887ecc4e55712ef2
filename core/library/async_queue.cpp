#include "core/library/async_queue.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/library/statement_cache.h"
#include "database/library/schema.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

async_queue::async_queue(worker_start_hook on_worker_start, interrupter_factory make_interrupter,
                         std::chrono::milliseconds drain_bound, taken_hook on_taken)
    : on_worker_start_(std::move(on_worker_start)), make_interrupter_(std::move(make_interrupter)),
      on_taken_(std::move(on_taken)), drain_bound_(drain_bound)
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
    // So are the descriptions of the tables a command reads its rows through: a command still
    // under way when a program ends without stopping the queue first reads them in the queue's
    // destructor.
    describe_library_tables();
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
    std::unique_lock lock(mutex_);
    if (stopping_) {
        // While the queue stops, the user's edits still get their turn; other work goes.
        if (!incoming->user_edit)
            return;
        if (ended_ || gave_up_) {
            lock.unlock();
            std::printf("ERROR: async_queue: an edit of the user came after the library stopped; it is not "
                        "stored\n");
            std::fflush(stdout);
            return;
        }
    }
    const int priority = incoming->priority;
    queue_.push_back(entry{priority, next_sequence_++, std::move(incoming)});
    std::push_heap(queue_.begin(), queue_.end(), runs_later);
    wake_.notify_one();
}

std::vector<async_queue::entry> async_queue::take_bulk_locked()
{
    std::vector<entry> bulk;
    auto kept = std::stable_partition(queue_.begin(), queue_.end(), [](const entry& e) { return e.cmd->user_edit; });
    bulk.insert(bulk.end(), std::make_move_iterator(kept), std::make_move_iterator(queue_.end()));
    queue_.erase(kept, queue_.end());
    // The order of the edits rests on their keys alone, which the partition kept.
    std::make_heap(queue_.begin(), queue_.end(), runs_later);
    std::make_heap(bulk.begin(), bulk.end(), runs_later);
    return bulk;
}

void async_queue::drop(std::vector<entry> dropped)
{
    while (!dropped.empty()) {
        std::pop_heap(dropped.begin(), dropped.end(), runs_later);
        dropped.pop_back();
    }
}

void async_queue::stop()
{
    if (stopped_.exchange(true))
        return;
    const bool on_worker = worker_.get_id() == std::this_thread::get_id();
    std::unique_ptr<discardable_command> pending;
    std::vector<entry> bulk;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending = std::move(pending_);
        bulk = take_bulk_locked();
        wake_.notify_all();
    }
    // Deleted unrun and unreported, outside the lock: a poster that waits for one of them
    // (an import's file check) goes on now.
    pending.reset();
    drop(std::move(bulk));
    if (on_worker)
        return; // the worker runs the edits after its command, then ends; it is joined later
    std::vector<entry> left;
    {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        const std::uint64_t at_stop = taken_;
        // A command that may be cut short is interrupted until it has ended: an interrupt that
        // falls between two of its statements does not reach the next one. Only work that is
        // no user edit has an interrupter, and no such work starts once stopping.
        if (interrupt_running_) {
            // The command may report the cut as a failed statement: say why.
            std::printf("async_queue::stop: the running command is cut short\n");
            std::fflush(stdout);
        }
        while (interrupt_running_) {
            interrupt_running_();
            command_ended_.wait_for(lock, 5ms);
        }
        // The command running at the stop is waited for in full; the edits have their time
        // after it.
        command_ended_.wait(lock, [&] { return ended_ || !running_ || taken_ != at_stop; });
        if (!command_ended_.wait_for(lock, drain_bound_, [this] { return ended_; })) {
            gave_up_ = true;
            wake_.notify_all();
            std::printf("ERROR: async_queue::stop: the user's edits did not run within %lld ms; the one under way "
                        "finishes, %zu waiting are not stored\n",
                        static_cast<long long>(drain_bound_.count()), queue_.size());
            std::fflush(stdout);
        }
    }
    if (worker_.joinable())
        worker_.join();
    {
        std::lock_guard lock(mutex_);
        left = std::move(queue_);
        queue_.clear();
    }
    drop(std::move(left));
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
    for (;;) {
        std::unique_ptr<command> cmd;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_ || !queue_.empty(); });
            // Stopping, only the user's edits are left to run, until the bound passes.
            if (stopping_ && (queue_.empty() || gave_up_)) {
                ended_ = true;
                command_ended_.notify_all();
                return;
            }
            cmd = take_next_locked();
            ++taken_;
            running_ = true;
        }
        if (on_taken_)
            on_taken_(*cmd);
        interrupter interrupt;
        if (cmd->interruptible_at_stop && !cmd->user_edit && make_interrupter_) {
            // The command is told first, then its statement is cut: it does not take the cut
            // statement's failure for a fault to go on from.
            interrupt = [flag = &cmd->stop_requested, cut = make_interrupter_(*cmd)] {
                flag->store(true);
                if (cut)
                    cut();
            };
        }
        bool run_it = true;
        {
            std::lock_guard lock(mutex_);
            // A stop that came since it was taken did not see this command waiting: work that
            // is no user edit is dropped unrun, as it would have been then.
            if (stopping_ && !cmd->user_edit)
                run_it = false;
            else if (interrupt)
                interrupt_running_ = std::move(interrupt);
        }
        if (run_it)
            execute_guarded(*cmd, "async_queue", "command");
        {
            // The interrupter names the command: it goes before the command does.
            std::lock_guard lock(mutex_);
            interrupt_running_ = nullptr;
        }
        cmd.reset();
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            command_ended_.notify_all();
        }
        std::this_thread::yield();
    }
}

} // namespace core2
