#include "core/library/async_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using core2::async_queue;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// What the commands of one test did, in the order they did it.
struct journal
{
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> destroyed{0};
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};

    void add(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

struct seq_cmd : core2::sequential_command
{
    seq_cmd(journal& j, std::string name, int priority = 0, std::function<void()> body = {})
        : sequential_command(0, priority), j(j), name(std::move(name)), body(std::move(body))
    {
    }
    ~seq_cmd() override { ++j.destroyed; }
    void execute() override
    {
        if (j.running.fetch_add(1) != 0)
            ++j.overlaps;
        j.add(name);
        if (body)
            body();
        j.running.fetch_sub(1);
    }
    journal& j;
    std::string name;
    std::function<void()> body;
};

// A command that stores what the user did: a stop still runs it.
seq_cmd* edit(journal& j, std::string name, int priority = 0, std::function<void()> body = {})
{
    auto* cmd = new seq_cmd(j, std::move(name), priority, std::move(body));
    cmd->user_edit = true;
    return cmd;
}

// Reports like a read: status 0 from execute, status 1 from discard, with the thread it ran on.
struct read_cmd : core2::discardable_command
{
    read_cmd(journal& j, std::string name, std::function<void(int)> on_result = {})
        : discardable_command(0, 0), j(j), name(std::move(name)), on_result(std::move(on_result))
    {
    }
    ~read_cmd() override { ++j.destroyed; }
    void execute() override { report(0); }
    void discard() override { report(1); }
    void report(int status)
    {
        j.add(name + ":" + std::to_string(status));
        thread = std::this_thread::get_id();
        if (on_result)
            on_result(status);
    }
    journal& j;
    std::string name;
    std::function<void(int)> on_result;
    std::thread::id thread;
};

// Keeps the worker busy until released, so that the test can line commands up behind it.
struct blocker
{
    std::latch entered{1};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    seq_cmd* command(journal& j)
    {
        return new seq_cmd(j, "block", 1000, [this] {
            entered.count_down();
            released.wait();
        });
    }
};

// Waits for the queue to run every command given so far: a final command of the lowest
// priority signals when it has run.
void drain(async_queue& queue, journal& j)
{
    std::promise<void> done;
    queue.push(new seq_cmd(j, "drain", -1000, [&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

} // namespace

TEST(AsyncQueue, RunsByPriorityThenInPostingOrderOneAtATimeOnTheWorker)
{
    journal j;
    async_queue queue;
    blocker b;
    std::thread::id worker;
    queue.push(b.command(j));
    b.entered.wait();
    for (int i = 1; i <= 8; ++i)
        queue.push(
            new seq_cmd(j, "p0-" + std::to_string(i), 0, [&] { worker = std::this_thread::get_id(); }));
    queue.push(new seq_cmd(j, "p10-a", 10));
    queue.push(new seq_cmd(j, "p-5", -5));
    queue.push(new seq_cmd(j, "p10-b", 10));
    b.release.set_value();
    drain(queue, j);

    EXPECT_THAT(j.snapshot(), ElementsAre("block", "p10-a", "p10-b", "p0-1", "p0-2", "p0-3", "p0-4", "p0-5",
                                          "p0-6", "p0-7", "p0-8", "p-5", "drain"));
    EXPECT_EQ(j.overlaps, 0);
    EXPECT_NE(worker, std::this_thread::get_id());
    queue.stop(); // joins the worker, which deletes each command after it ran
    EXPECT_EQ(j.destroyed, 13);
}

TEST(AsyncQueue, ManyEqualCommandsFromSeveralThreadsKeepEachPostersOrder)
{
    journal j;
    async_queue queue;
    constexpr int posters = 4, per_poster = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_poster; ++i)
                queue.push(new seq_cmd(j, std::to_string(t) + ":" + std::to_string(i)));
        });
    for (auto& thread : threads)
        thread.join();
    drain(queue, j);

    auto events = j.snapshot();
    ASSERT_EQ(events.size(), posters * per_poster + 1u);
    std::vector<int> next(posters, 0);
    for (std::size_t k = 0; k + 1 < events.size(); ++k) {
        const auto colon = events[k].find(':');
        const int t = std::stoi(events[k].substr(0, colon));
        EXPECT_EQ(std::stoi(events[k].substr(colon + 1)), next[t]++) << events[k];
    }
    EXPECT_EQ(j.overlaps, 0);
}

TEST(AsyncQueue, NewerDiscardableReplacesTheWaitingOneAndRunsBeforeSequentials)
{
    journal j;
    async_queue queue;
    blocker b;
    queue.push(b.command(j));
    b.entered.wait();
    queue.push(new seq_cmd(j, "seq-high", 50));
    queue.push(new seq_cmd(j, "seq-low", 0));
    auto* first = new read_cmd(j, "first");
    std::thread::id first_reported_on;
    first->on_result = [&](int) { first_reported_on = std::this_thread::get_id(); };
    queue.push_discardable(first);
    EXPECT_EQ(j.destroyed, 0);
    queue.push_discardable(new read_cmd(j, "second"));

    // The replaced command reported 1 on this (the posting) thread and is already gone.
    EXPECT_EQ(first_reported_on, std::this_thread::get_id());
    EXPECT_EQ(j.destroyed, 1);
    b.release.set_value();
    drain(queue, j);
    EXPECT_THAT(j.snapshot(), ElementsAre("block", "first:1", "second:0", "seq-high", "seq-low", "drain"));
}

TEST(AsyncQueue, CallbacksMayPostWithoutDeadlock)
{
    journal j;
    async_queue queue;
    blocker b;
    std::promise<void> done;
    queue.push(b.command(j));
    b.entered.wait();
    // A discarded read's callback posts again from inside push_discardable.
    queue.push_discardable(new read_cmd(j, "stale", [&](int status) {
        if (status == 1)
            queue.push(new seq_cmd(j, "posted-by-discard"));
    }));
    // A command posts from execute on the worker, both kinds.
    queue.push_discardable(new read_cmd(j, "fresh", [&](int) {
        queue.push(new seq_cmd(j, "posted-by-execute", 0, [&] { done.set_value(); }));
        queue.push_discardable(new read_cmd(j, "follow-up"));
    }));
    b.release.set_value();
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    drain(queue, j);
    EXPECT_THAT(j.snapshot(), ElementsAre("block", "stale:1", "fresh:0", "follow-up:0", "posted-by-discard",
                                          "posted-by-execute", "drain"));
}

TEST(AsyncQueue, StopLetsTheRunningCommandFinishAndDropsWaitingOnesSilently)
{
    journal j;
    auto queue = std::make_unique<async_queue>();
    blocker b;
    queue->push(b.command(j));
    b.entered.wait();
    for (int i = 0; i < 5; ++i)
        queue->push(new seq_cmd(j, "waiting"));
    queue->push_discardable(new read_cmd(j, "pending"));

    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        b.release.set_value();
    });
    queue->stop();
    releaser.join();
    EXPECT_THAT(j.snapshot(), ElementsAre("block")); // nothing ran or reported after it
    EXPECT_EQ(j.destroyed, 7);
    EXPECT_TRUE(queue->is_stopped());

    // Posts after the stop are deleted at once, never run or reported.
    queue->push(new seq_cmd(j, "late"));
    queue->push_discardable(new read_cmd(j, "late-read"));
    EXPECT_EQ(j.destroyed, 9);

    queue->stop(); // the second stop does nothing
    testing::internal::CaptureStdout();
    queue.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "async_queue::~async_queue\n");
    EXPECT_THAT(j.snapshot(), ElementsAre("block"));
}

TEST(AsyncQueue, DestroyingAnIdleQueueStopsItAndSaysSo)
{
    journal j;
    testing::internal::CaptureStdout();
    {
        async_queue queue;
        queue.push(new seq_cmd(j, "one"));
        drain(queue, j);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "async_queue::~async_queue\n");
    EXPECT_EQ(j.destroyed, 2);
}

TEST(AsyncQueue, WorkerRunsItsStartHookBeforeTheFirstCommand)
{
    journal j;
    std::thread::id hook_thread, command_thread;
    std::latch hook_may_finish{1};
    async_queue queue([&] {
        hook_thread = std::this_thread::get_id();
        hook_may_finish.wait();
        j.add("start");
    });
    queue.push(new seq_cmd(j, "first", 0, [&] { command_thread = std::this_thread::get_id(); }));
    hook_may_finish.count_down();
    drain(queue, j);
    EXPECT_THAT(j.snapshot(), ElementsAre("start", "first", "drain"));
    EXPECT_EQ(hook_thread, command_thread);
}

TEST(AsyncQueue, ACommandMayStopItsOwnQueue)
{
    journal j;
    async_queue queue;
    std::promise<void> stopped;
    blocker b;
    queue.push(b.command(j));
    b.entered.wait();
    queue.push(new seq_cmd(j, "stopper", 0, [&] {
        queue.stop();
        stopped.set_value();
    }));
    queue.push(new seq_cmd(j, "after"));
    std::promise<void> edited;
    queue.push(edit(j, "edit", 0, [&] { edited.set_value(); }));
    b.release.set_value();
    ASSERT_EQ(stopped.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(queue.is_stopped());
    // The worker still stores the waiting edit after the stopping command.
    ASSERT_EQ(edited.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_THAT(j.snapshot(), ElementsAre("block", "stopper", "edit"));
}

// A command that runs until it has been interrupted `needed` times (an interrupt that falls
// between two statements of a real command is lost, so the queue must repeat it), or until
// a long time ran out.
struct cuttable
{
    explicit cuttable(int needed) : needed(needed) {}
    int needed;
    std::latch entered{1};
    std::mutex mutex;
    std::condition_variable changed;
    int interrupts = 0;
    bool cut = false;

    async_queue::interrupter interrupter()
    {
        return [this] {
            std::lock_guard lock(mutex);
            ++interrupts;
            changed.notify_all();
        };
    }
    std::function<void()> body()
    {
        return [this] {
            entered.count_down();
            std::unique_lock lock(mutex);
            cut = changed.wait_for(lock, 60s, [this] { return interrupts >= needed; });
        };
    }
};

// At stop a running command marked interruptible is interrupted, again until it has ended;
// one that is not marked runs to its end, uninterrupted, as before.
TEST(AsyncQueue, StopInterruptsOnlyARunningCommandMarkedInterruptible)
{
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        journal j;
        cuttable running(marked ? 3 : 1);
        int made = 0;
        async_queue queue({}, [&](const core2::command&) {
            ++made;
            return running.interrupter();
        });
        auto* cmd = new seq_cmd(j, "long", 0, running.body());
        cmd->interruptible_at_stop = marked;
        queue.push(cmd);
        running.entered.wait();
        queue.push(new seq_cmd(j, "waiting"));

        std::thread releaser;
        if (!marked) // nothing will interrupt it: it ends on its own a little later
            releaser = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                running.interrupter()();
            });
        queue.stop();
        if (releaser.joinable())
            releaser.join();

        EXPECT_TRUE(running.cut);
        EXPECT_EQ(made, marked ? 1 : 0);
        if (marked)
            EXPECT_GE(running.interrupts, 3);
        else
            EXPECT_EQ(running.interrupts, 1);
        EXPECT_THAT(j.snapshot(), ElementsAre("long"));
        EXPECT_EQ(j.destroyed, 2);
    }
}

// An interruptible command that stops its own queue is not interrupted by that stop (it
// could never end while the stop waited for it); the queue ends after it.
TEST(AsyncQueue, AnInterruptibleCommandMayStopItsOwnQueue)
{
    journal j;
    std::atomic<int> interrupts{0};
    async_queue queue({}, [&](const core2::command&) { return [&] { ++interrupts; }; });
    std::promise<void> stopped;
    auto* stopper = new seq_cmd(j, "stopper", 0, [&] {
        queue.stop();
        stopped.set_value();
    });
    stopper->interruptible_at_stop = true;
    queue.push(stopper);
    ASSERT_EQ(stopped.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(queue.is_stopped());
    EXPECT_EQ(interrupts, 0);
    EXPECT_THAT(j.snapshot(), ElementsAre("stopper"));
}

// What a stop did to a command cut short, around the command's deletion.
struct deletion_watch
{
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool interrupted = false;
    bool freed = false;
    // The queue let go of the command's interrupter.
    bool released = false;
    int interrupts_after_free = 0;
};
deletion_watch* watched = nullptr;

// A command cut short at stop. Once its memory is freed, it holds the worker until the queue
// has let go of its interrupter, or until the stop has interrupted it again: a stop that can
// still reach the command then writes into the freed command.
struct watched_cmd : core2::sequential_command
{
    watched_cmd() : sequential_command(0, 0) { interruptible_at_stop = true; }
    void execute() override
    {
        std::unique_lock lock(watched->mutex);
        watched->running = true;
        watched->changed.notify_all();
        watched->changed.wait_for(lock, 60s, [] { return watched->interrupted; });
    }
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* memory)
    {
        ::operator delete(memory);
        std::unique_lock lock(watched->mutex);
        watched->freed = true;
        watched->changed.wait_for(lock, 60s,
                                  [] { return watched->released || watched->interrupts_after_free > 0; });
    }
};

// A quit during a merge: the stop interrupts the command again and again until it has ended,
// and never once it is deleted.
TEST(AsyncQueue, AStopNeverInterruptsADeletedCommand)
{
    deletion_watch w;
    watched = &w;
    async_queue queue({}, [&w](const core2::command&) -> async_queue::interrupter {
        // Deleted with the last copy of the interrupter the queue keeps.
        std::shared_ptr<void> held(nullptr, [&w](void*) {
            std::lock_guard lock(w.mutex);
            w.released = true;
            w.changed.notify_all();
        });
        return [held, &w] {
            std::lock_guard lock(w.mutex);
            w.interrupted = true;
            if (w.freed)
                ++w.interrupts_after_free;
            w.changed.notify_all();
        };
    });
    queue.push(new watched_cmd);
    {
        std::unique_lock lock(w.mutex);
        ASSERT_TRUE(w.changed.wait_for(lock, 60s, [&w] { return w.running; }));
    }
    // The command runs until the stop interrupts it.
    queue.stop();
    watched = nullptr;
    std::lock_guard lock(w.mutex);
    EXPECT_TRUE(w.interrupted);
    EXPECT_TRUE(w.freed);
    EXPECT_TRUE(w.released);
    EXPECT_EQ(w.interrupts_after_free, 0);
}

// Waits (bounded) until `n` commands of the journal have been deleted.
void wait_destroyed(journal& j, int n)
{
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (j.destroyed.load() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(j.destroyed.load(), n);
}

// A stop keeps what the user did: the command under way finishes, the other work waiting and
// the pending read go unrun at once, then the waiting edits run in the queue's own order
// (priority, then posting), with an edit posted meanwhile; other work posted meanwhile goes at
// once. After the stop nothing runs any more.
TEST(AsyncQueue, StopRunsTheWaitingEditsInOrderAndDropsTheOtherWork)
{
    journal j;
    async_queue queue;
    blocker b;
    queue.push(b.command(j));
    b.entered.wait();
    queue.push(new seq_cmd(j, "batch-1"));
    queue.push(edit(j, "listen-1", 0, [&] {
        queue.push(edit(j, "listen-late"));
        queue.push(new seq_cmd(j, "batch-late"));
    }));
    queue.push(new seq_cmd(j, "merge", 10));
    queue.push(edit(j, "playlist-edit", 10));
    queue.push(new seq_cmd(j, "batch-2"));
    queue.push(edit(j, "listen-2"));
    queue.push_discardable(new read_cmd(j, "page"));

    std::thread stopper([&] { queue.stop(); });
    // batch-1, merge, batch-2 and the read are gone before the running command ends.
    wait_destroyed(j, 4);
    EXPECT_THAT(j.snapshot(), ElementsAre("block"));
    b.release.set_value();
    stopper.join();

    EXPECT_THAT(j.snapshot(), ElementsAre("block", "playlist-edit", "listen-1", "listen-2", "listen-late"));
    EXPECT_EQ(j.destroyed, 10);
    EXPECT_EQ(j.overlaps, 0);

    testing::internal::CaptureStdout();
    queue.push(edit(j, "too-late"));
    queue.push(new seq_cmd(j, "batch-too-late"));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(j.destroyed, 12);
    EXPECT_THAT(said, testing::HasSubstr("came after the library stopped"));
    EXPECT_THAT(j.snapshot(), ElementsAre("block", "playlist-edit", "listen-1", "listen-2", "listen-late"));
}

// Edits waiting behind a command that is cut short at stop run after it; an edit marked
// interruptible is never cut.
TEST(AsyncQueue, EditsWaitingBehindACutCommandRunAfterIt)
{
    journal j;
    cuttable running(2);
    std::atomic<int> made{0};
    async_queue queue({}, [&](const core2::command&) {
        ++made;
        return running.interrupter();
    });
    auto* long_read = new seq_cmd(j, "long-read", 0, running.body());
    long_read->interruptible_at_stop = true;
    queue.push(long_read);
    running.entered.wait();
    auto* marked_edit = edit(j, "edit");
    marked_edit->interruptible_at_stop = true;
    queue.push(marked_edit);
    queue.stop();
    EXPECT_TRUE(running.cut);
    EXPECT_EQ(made, 1);
    EXPECT_THAT(j.snapshot(), ElementsAre("long-read", "edit"));
}

// The edits have a bound: past it the edit under way finishes, the others are dropped, and
// the log says so; the stop then returns.
TEST(AsyncQueue, EditsThatOutlastTheBoundAreDroppedAndTheLogSaysSo)
{
    journal j;
    async_queue queue({}, {}, 50ms);
    blocker b;
    queue.push(b.command(j));
    b.entered.wait();
    // The first edit runs until the stop has given up on the edits: an edit posted from then
    // on is deleted at once.
    queue.push(edit(j, "slow-edit", 0, [&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            const int before = j.destroyed.load();
            queue.push(edit(j, "probe", -100));
            if (j.destroyed.load() > before)
                break;
            std::this_thread::sleep_for(2ms);
        }
    }));
    queue.push(edit(j, "next-edit"));
    queue.push(new seq_cmd(j, "batch"));
    testing::internal::CaptureStdout();
    std::thread stopper([&] { queue.stop(); });
    // The batch is dropped as the stop begins, before the edits' time starts.
    wait_destroyed(j, 1);
    b.release.set_value();
    stopper.join();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_THAT(j.snapshot(), ElementsAre("block", "slow-edit"));
    EXPECT_THAT(said, testing::HasSubstr("did not run within 50 ms"));
}

namespace {

// Answers once, like a library command: from execute, or as failed when execute threw.
struct answering_cmd : core2::sequential_command
{
    answering_cmd(journal& j, std::string name, std::function<void(answering_cmd&)> body)
        : sequential_command(0, 0), j(j), name(std::move(name)), body(std::move(body))
    {
    }
    ~answering_cmd() override { ++j.destroyed; }
    void execute() override { body(*this); }
    void answer(int status)
    {
        answered = true;
        j.add(name + ":" + std::to_string(status));
    }
    void answer_failed() noexcept override
    {
        if (!answered)
            answer(-1);
    }
    journal& j;
    std::string name;
    std::function<void(answering_cmd&)> body;
    bool answered = false;
};

} // namespace

TEST(AsyncQueue, ACommandThatThrowsIsLoggedAndAnsweredAsFailedAndTheWorkerGoesOn)
{
    journal j;
    async_queue queue;
    blocker b;
    queue.push(b.command(j));
    b.entered.wait();
    queue.push(new answering_cmd(j, "disk", [](answering_cmd&) { throw std::runtime_error("disk on fire"); }));
    queue.push(new answering_cmd(j, "odd", [](answering_cmd&) { throw 7; }));
    // Answered before it threw: not answered again.
    queue.push(new answering_cmd(j, "late", [](answering_cmd& cmd) {
        cmd.answer(0);
        throw std::logic_error("after the answer");
    }));
    queue.push(new answering_cmd(j, "next", [](answering_cmd& cmd) { cmd.answer(0); }));
    testing::internal::CaptureStdout();
    b.release.set_value();
    drain(queue, j);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_THAT(j.snapshot(), ElementsAre("block", "disk:-1", "odd:-1", "late:0", "next:0", "drain"));
    EXPECT_THAT(said, testing::HasSubstr("the command (anonymous namespace)::answering_cmd failed: disk on fire"));
    EXPECT_THAT(said, testing::HasSubstr("failed: an exception of unknown type"));
    EXPECT_THAT(said, testing::HasSubstr("failed: after the answer"));
    wait_destroyed(j, 6);
}

// Work the worker took just before the stop came, and had not begun, goes unrun as the work
// still waiting does: the quit never waits for a whole merge, nor for a read, that was only
// taken; the edit behind it is still stored.
TEST(AsyncQueue, WorkTakenJustBeforeTheStopIsDroppedUnrun)
{
    for (const bool interruptible : {false, true}) {
        SCOPED_TRACE(interruptible ? "a read, which a stop may cut short"
                                   : "a merge, which a stop may not cut");
        journal j;
        std::latch taken{1};
        async_queue* running = nullptr;
        // The worker is held between the take and the run until the stop has begun: work posted
        // from then on is deleted at once.
        auto hold_until_stopping = [&](const core2::command& cmd) {
            const auto* named = dynamic_cast<const seq_cmd*>(&cmd);
            if (named == nullptr || named->name != "merge")
                return;
            taken.count_down();
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < until) {
                const int before = j.destroyed.load();
                running->push(new seq_cmd(j, "probe", -100));
                if (j.destroyed.load() > before)
                    break;
                std::this_thread::sleep_for(2ms);
            }
        };
        async_queue queue(
            {}, [](const core2::command&) { return [] {}; }, async_queue::default_drain_bound,
            hold_until_stopping);
        running = &queue;
        auto* merge = new seq_cmd(j, "merge");
        merge->interruptible_at_stop = interruptible;
        queue.push(merge);
        taken.wait();
        queue.push(edit(j, "listen"));
        queue.stop();
        EXPECT_THAT(j.snapshot(), ElementsAre("listen"));
    }
}
