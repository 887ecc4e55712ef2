#pragma once

#include <atomic>

namespace core2 {

// The unit of library work: built by its poster with new, owned by the command queue from
// the post on, executed once on the command worker and then deleted there.
class command
{
public:
    command(int database_id, int priority) : priority(priority), database_id(database_id) {}
    virtual ~command() = default;

    command(const command&) = delete;
    command& operator=(const command&) = delete;

    // Does the work and reports it through the command's own result signal.
    virtual void execute() = 0;

    // Called by the queue, on the worker, when execute threw: a command with a result
    // answers it as failed unless it has answered already. Must not throw.
    virtual void answer_failed() noexcept {}

    // Rank in the sequential queue; larger runs first.
    int priority;
    // 0 is the library database, 1 to 9 the databases of attached devices.
    int database_id;
    // Whether stopping the queue may cut the command short while it runs: only for work
    // that leaves nothing behind when cut, a read, or a change made in one transaction that
    // is made again later. The queue interrupts such a command's database work at stop
    // instead of waiting for it to end; such a command must keep its connection open (it
    // releases no device database) while it runs.
    bool interruptible_at_stop = false;
    // Set by the queue, from the stopping thread, when it stops while such a command runs:
    // work of its own between its statements (or on a connection of its own) ends at it.
    std::atomic<bool> stop_requested{false};
    // Whether the command stores what the user did (a listen, a playlist edit): a stop of the
    // queue still runs such a command when it waits, in its turn, before the queue ends. Other
    // work (reads, an import's checks and batches, merges, the cleaner, artwork and service
    // work) is dropped unrun at stop: the next start takes it up again. Never cut short.
    bool user_edit = false;
};

// A read that matters only while it is the latest one: the queue keeps at most one of them
// waiting, and a newer one discards the older before it runs.
class discardable_command : public command
{
public:
    discardable_command(int database_id, int priority) : command(database_id, priority + 100) {}

    // Reports status 1 with the command's container untouched; called at most once, instead
    // of execute, on the thread that posted the replacing command.
    virtual void discard() = 0;
};

// Work that is never dropped while the queue runs; it waits in the priority queue.
class sequential_command : public command
{
public:
    sequential_command(int database_id, int priority) : command(database_id, priority) {}
};

} // namespace core2
