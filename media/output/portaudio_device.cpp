#include "media/output/portaudio_device.h"

#include "media/output/audio_output.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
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
    // Set when its caller stopped waiting while it ran.
    bool late = false;
};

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

    std::atomic<bool> busy{false};
    std::atomic<int> lateCalls{0};

private:
    void loop()
    {
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            {
                std::lock_guard guard(task->lock);
                if (task->state == Task::Dropped)
                    continue;
                task->state = Task::Running;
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
};

Worker& worker()
{
    static auto* w = new Worker; // never freed: see Worker
    return *w;
}

// Touched on PortAudio's thread only, but read by callers.
std::atomic<bool> initialised{false};
std::atomic<bool> initialising{false};

void initialise()
{
    if (initialised.load())
        return;
    const PaError error = Pa_Initialize();
    if (error == paNoError)
        initialised.store(true);
    else
        std::printf("ERROR: PortAudio did not initialise: %s\n", Pa_GetErrorText(error));
}

} // namespace

Answer run(std::function<void()> call, Clock::duration bound)
{
    Worker& w = worker();
    if (w.busy.load())
        return Answer::Busy;
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    const Clock::time_point asked = Clock::now();
    w.post(task);
    std::unique_lock guard(task->lock);
    for (;;) {
        // Once the process ends, a call that takes longer than a working device ever does is not
        // waited for to its bound: the program's end would wait with it.
        const Clock::time_point giveUp =
            asked + (audioDevicesAbandoned() ? std::min<Clock::duration>(bound, endingBound) : bound);
        if (task->changed.wait_until(guard, std::min(giveUp, Clock::now() + endingPoll),
                                     [&task] { return task->state == Task::Finished; }))
            return Answer::Done;
        if (Clock::now() >= giveUp)
            break;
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

void post(std::function<void()> call)
{
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    worker().post(std::move(task));
}

bool busy()
{
    return worker().busy.load();
}

bool prepare(bool wait)
{
    if (initialised.load())
        return true;
    if (!wait) {
        if (!initialising.exchange(true))
            post([] {
                initialise();
                initialising.store(false);
            });
        return false;
    }
    run(initialise, scanBound);
    return initialised.load();
}

int lateCalls()
{
    return worker().lateCalls.load();
}

} // namespace portaudio_device
