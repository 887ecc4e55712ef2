#pragma once

#include "core/library/command.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace core2 {

// The library command queue and its single worker thread. It keeps one pending discardable
// command (a newer one discards the older) beside a priority queue of sequential commands;
// among equal priorities sequential commands run in posting order. The worker always takes
// the pending discardable command first. A command that throws is logged with its name and
// answered as failed (command::answer_failed); the worker goes on with the next one.
class async_queue
{
public:
    // Run first on the worker thread, before any command (the process-wide queue prepares
    // the statement set of the library database there).
    using worker_start_hook = std::function<void()>;
    // Run on the worker before each command that may be interrupted at stop: returns what
    // cuts that command short from another thread (the process-wide queue interrupts the
    // worker's connection to the command's database).
    using interrupter = std::function<void()>;
    using interrupter_factory = std::function<interrupter(const command&)>;
    // Run on the worker with each command it has taken, before it decides whether to run it:
    // lets a test put a stop between the take and the run.
    using taken_hook = std::function<void(const command&)>;

    // How long a stop runs the user's waiting edits, counted from the end of the command that
    // runs when the stop comes.
    static constexpr std::chrono::milliseconds default_drain_bound{3000};

    explicit async_queue(worker_start_hook on_worker_start = {}, interrupter_factory make_interrupter = {},
                         std::chrono::milliseconds drain_bound = default_drain_bound,
                         taken_hook on_taken = {});
    ~async_queue();

    async_queue(const async_queue&) = delete;
    async_queue& operator=(const async_queue&) = delete;

    // The process-wide queue; its first use starts the worker, which prepares the statement
    // set of the library database (id 0) on its own connection before the first command.
    static async_queue& instance();

    // Takes ownership. The previous pending command, if any, is discarded (status 1) and
    // deleted on the calling thread, outside the queue's lock.
    void push_discardable(discardable_command* cmd);

    // Takes ownership; the command waits for its turn by priority, then by posting order.
    void push(sequential_command* cmd);

    // Ends the queue without losing what the user did:
    // - every waiting command that is no user edit, and the pending discardable one, is
    //   deleted unrun and unreported (whoever waits for one hears of it by its deletion), and
    //   such commands posted from now on are deleted at once;
    // - the command running now finishes; one marked interruptible_at_stop (never a user
    //   edit) is interrupted, again and again until it has ended;
    // - then the waiting user edits run in their usual order, with those posted meanwhile,
    //   for `drain_bound` at most: past it the edit under way finishes, the others are
    //   dropped, and the log says how many.
    // Returns once the worker has ended. Called on the worker (a command stopping its own
    // queue), it returns at once and the worker ends after the edits. A second call does
    // nothing.
    void stop();

    bool is_stopped() const { return stopped_; }

private:
    struct entry
    {
        int priority;
        std::uint64_t sequence;
        std::unique_ptr<command> cmd;
    };
    // Heap order: higher priority first, then the earlier post.
    static bool runs_later(const entry& a, const entry& b);

    void run();
    std::unique_ptr<command> take_next_locked();
    std::unique_ptr<command> pop_root_locked();
    // Moves every waiting command that is no user edit out of the queue.
    std::vector<entry> take_bulk_locked();
    // Deletes dropped commands outside the lock, from the root down.
    static void drop(std::vector<entry> dropped);

    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::unique_ptr<discardable_command> pending_;
    std::vector<entry> queue_;
    std::uint64_t next_sequence_ = 0;
    worker_start_hook on_worker_start_;
    interrupter_factory make_interrupter_;
    taken_hook on_taken_;
    // Set while an interruptible command runs; guarded by mutex_.
    interrupter interrupt_running_;
    const std::chrono::milliseconds drain_bound_;
    // Guarded by mutex_: the number of the command the worker has taken (counted from 1) and
    // whether it still runs; past the drain bound the worker takes no other command; the
    // worker has left its loop.
    std::uint64_t taken_ = 0;
    bool running_ = false;
    bool gave_up_ = false;
    bool ended_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable command_ended_;
    std::thread worker_;
};

} // namespace core2
