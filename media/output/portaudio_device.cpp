#include "media/output/portaudio_device.h"

#include "media/output/audio_output.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace portaudio_device {

namespace {

// How long a call is waited for once the process ends, and how often a wait looks whether it does.
constexpr auto endingBound = std::chrono::milliseconds(100);
constexpr auto endingPoll = std::chrono::milliseconds(10);

struct Task
{
    enum State
    {
        Queued,
        Running,
        Finished,
        Dropped, // its caller stopped waiting before it began: it is not made
    };
    std::function<void()> call;
    std::mutex lock;
    std::condition_variable changed;
    State state = Queued;
    // Set when its caller stopped waiting while it ran (or, for a posted call, when it outlasted
    // its bound).
    bool late = false;
    // A posted call's: how long it may run, what it is (for the log), and when it began.
    bool posted = false;
    Clock::duration bound{};
    const char* what = "";
    Clock::time_point began{};
};

// The bound a wait uses: a tenth of a second at most once the process ends.
Clock::duration effectiveBound(Clock::duration bound)
{
    // Once the process ends, a call that takes longer than a working device ever does is not
    // waited for to its bound: the program's end would wait with it.
    return audioDevicesAbandoned() ? std::min<Clock::duration>(bound, endingBound) : bound;
}

// PortAudio's thread: never joined and never freed, since a call that does not come back keeps it
// for the process's life.
class Worker
{
public:
    Worker()
    {
        std::thread([this] { loop(); }).detach();
    }

    void post(std::shared_ptr<Task> task)
    {
        {
            std::lock_guard guard(lock_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_one();
    }

    // True while a call given up has not come back. A posted call that has outlasted its bound is
    // given up here: nobody waits for it, so it is noticed by the next caller that asks.
    bool checkBusy()
    {
        if (busy.load())
            return true;
        std::shared_ptr<Task> task;
        {
            std::lock_guard guard(lock_);
            task = current_;
        }
        if (task == nullptr || !task->posted)
            return false;
        std::lock_guard guard(task->lock);
        if (task->state != Task::Running || task->late || Clock::now() < task->began + effectiveBound(task->bound))
            return busy.load();
        task->late = true;
        busy.store(true);
        ++lateCalls;
        std::printf("ERROR: the sound device did not answer %s in time; it takes no calls until it does\n", task->what);
        std::fflush(stdout);
        return true;
    }

    std::atomic<bool> busy{false};
    std::atomic<int> lateCalls{0};

private:
    void loop()
    {
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock guard(lock_);
                current_.reset();
                changed_.wait(guard, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
                current_ = task;
            }
            {
                std::lock_guard guard(task->lock);
                if (task->state == Task::Dropped)
                    continue;
                task->state = Task::Running;
                task->began = Clock::now();
            }
            task->call();
            bool late = false;
            {
                std::lock_guard guard(task->lock);
                task->state = Task::Finished;
                late = task->late;
            }
            task->changed.notify_all();
            if (late) {
                std::printf("the sound device answered a call given up earlier; it takes calls again\n");
                std::fflush(stdout);
                busy.store(false);
            }
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Task>> tasks_;
    // The call on PortAudio's thread now, if any.
    std::shared_ptr<Task> current_;
};

// The scan of the devices and the process's end: never freed, since the process's exit still uses
// them.
struct Scans
{
    std::mutex lock;
    std::condition_variable ended;
    bool asked = false;   // a scan was posted and has not ended
    bool running = false; // it is under way
    bool ending = false;  // no scan begins any more
    // Until when the process's end waits for a scan in progress: set by the first end, and kept by
    // every later one (the program's own end path, then the process's exit), so that all of them
    // together wait no longer than endBound.
    std::optional<Clock::time_point> endBy;
    bool toldGivenUp = false;
};

Scans& scans()
{
    static auto* s = new Scans;
    return *s;
}

Worker& worker()
{
    static auto* w = [] {
        scans();
        // Whatever way the process ends normally (the program's end path, the end of a test
        // program), it waits for a scan in progress.
        std::atexit([] { finish(); });
        return new Worker; // never freed: see Worker
    }();
    return *w;
}

// Set once, on PortAudio's thread, under the scans' lock; read by callers without it.
std::atomic<bool> initialised{false};

// On PortAudio's thread: the scan of the devices, which initialises PortAudio for the process's life.
void scan()
{
    Scans& s = scans();
    bool begins = false;
    {
        std::lock_guard guard(s.lock);
        begins = !s.ending && !audioDevicesAbandoned();
        s.running = begins;
        s.asked = begins;
    }
    if (!begins) {
        s.ended.notify_all();
        return;
    }
    const PaError error = Pa_Initialize();
    {
        // What the scan gave is there before anyone waiting hears that it ended.
        std::lock_guard guard(s.lock);
        if (error == paNoError)
            initialised.store(true);
        s.running = false;
        s.asked = false;
    }
    s.ended.notify_all();
    if (error != paNoError) {
        std::printf("ERROR: PortAudio did not initialise: %s\n", Pa_GetErrorText(error));
        std::fflush(stdout);
    }
}

void postTask(std::function<void()> call, Clock::duration bound, const char* what)
{
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    task->posted = true;
    task->bound = bound;
    task->what = what;
    worker().post(std::move(task));
}

} // namespace

Answer run(std::function<void()> call, Clock::duration bound)
{
    Worker& w = worker();
    if (w.checkBusy())
        return Answer::Busy;
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    const Clock::time_point asked = Clock::now();
    w.post(task);
    std::unique_lock guard(task->lock);
    for (;;) {
        const Clock::time_point giveUp = asked + effectiveBound(bound);
        if (task->changed.wait_until(guard, std::min(giveUp, Clock::now() + endingPoll),
                                     [&task] { return task->state == Task::Finished; }))
            return Answer::Done;
        if (Clock::now() >= giveUp)
            break;
        // A call still waiting behind one that has outlasted its bound is not made.
        if (task->state == Task::Queued) {
            guard.unlock();
            const bool busy = w.checkBusy();
            guard.lock();
            if (busy && task->state == Task::Queued) {
                task->state = Task::Dropped;
                return Answer::Busy;
            }
        }
    }
    if (task->state == Task::Queued) {
        // Behind a call that has outlasted its bound by now, it is turned away for that call.
        guard.unlock();
        w.checkBusy();
        guard.lock();
    }
    if (task->state == Task::Queued) {
        task->state = Task::Dropped;
        return Answer::Busy;
    }
    task->late = true;
    w.busy.store(true);
    ++w.lateCalls;
    return Answer::Late;
}

void post(std::function<void()> call, Clock::duration bound)
{
    postTask(std::move(call), bound, "a call made in the background");
}

bool busy()
{
    return worker().checkBusy();
}

bool prepare(bool wait)
{
    if (initialised.load())
        return true;
    Worker& w = worker();
    Scans& s = scans();
    const Clock::time_point asked = Clock::now();
    bool post = false;
    {
        std::lock_guard guard(s.lock);
        if (s.ending || audioDevicesAbandoned())
            return initialised.load();
        post = !s.asked;
        s.asked = true;
    }
    if (post)
        postTask(scan, scanBound, "the scan of the devices");
    if (!wait)
        return false;
    // Until the scan has ended, or PortAudio is found busy: the scan outlasted its bound (it is
    // late from that moment on, for this caller too), or a call before it did. The scan waits
    // behind a call made before it for that call's bound at most.
    std::unique_lock guard(s.lock);
    while (s.asked && !initialised.load()) {
        guard.unlock();
        const bool busy = w.checkBusy();
        guard.lock();
        if (busy || Clock::now() >= asked + postBound + scanBound)
            break;
        s.ended.wait_for(guard, endingPoll, [&s] { return !s.asked; });
    }
    return initialised.load();
}

bool ready()
{
    return initialised.load();
}

bool scanPending()
{
    if (initialised.load())
        return false;
    {
        Scans& s = scans();
        std::lock_guard guard(s.lock);
        if (!s.asked)
            return false;
    }
    // A scan that outlasted its bound is late from then on: nobody waits for it any more.
    return !worker().checkBusy();
}

void finish()
{
    Scans& s = scans();
    std::unique_lock guard(s.lock);
    s.ending = true;
    if (!s.endBy)
        s.endBy = Clock::now() + endBound;
    if (!s.running || Clock::now() >= *s.endBy)
        return;
    std::printf("the process waits for the scan of the sound devices to end (%lld s at most)\n",
                static_cast<long long>(
                    std::chrono::ceil<std::chrono::seconds>(*s.endBy - Clock::now()).count()));
    std::fflush(stdout);
    if (s.ended.wait_until(guard, *s.endBy, [&s] { return !s.running; })) {
        std::printf("the scan of the sound devices has ended; the process ends\n");
        std::fflush(stdout);
        return;
    }
    if (s.toldGivenUp)
        return;
    s.toldGivenUp = true;
    std::printf("ERROR: the scan of the sound devices did not end within %lld s; the process ends while it "
                "runs\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(endBound).count()));
    std::fflush(stdout);
}

int lateCalls()
{
    return worker().lateCalls.load();
}

bool scanning()
{
    Scans& s = scans();
    std::lock_guard guard(s.lock);
    return s.running;
}

} // namespace portaudio_device
