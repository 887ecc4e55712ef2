#include "media/output/portaudio_output.h"

#include <portaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The longest a stream that has ended waits for its device to play out what it holds beyond
// the moment it should have been heard: a device that stopped asking (its server went away)
// holds up the next start no longer than that.
constexpr auto playOutSlack = std::chrono::milliseconds(500);
// And never longer than this in all: more than any latency a stream is opened with.
constexpr auto longestPlayOut = std::chrono::seconds(2);

Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The buffer's frames up to its last one that is not silent.
unsigned long soundingFrames(const void* output, unsigned long frames, int channels)
{
    const auto* samples = static_cast<const std::int16_t*>(output);
    std::size_t n = std::size_t(frames) * std::size_t(channels);
    while (n > 0 && samples[n - 1] == 0)
        --n;
    return static_cast<unsigned long>((n + std::size_t(channels) - 1) / std::size_t(channels));
}

// How long a call is waited for once the process ends, and how often a wait looks whether it does.
constexpr auto endingBound = std::chrono::milliseconds(100);
constexpr auto endingPoll = std::chrono::milliseconds(10);

// What was given up when a call into PortAudio did not come back: kept for the process's life,
// since a call still inside PortAudio may use it.
std::mutex lostLock;
std::vector<std::shared_ptr<PortAudioOutput::Entry>>& lostThings()
{
    static auto* things = new std::vector<std::shared_ptr<PortAudioOutput::Entry>>; // never freed: see above
    return *things;
}
std::atomic<int> lostCount{0};

// Gives up a stream whose call into PortAudio did not come back: its callback hands over only
// silence from now on (one in progress ends before this returns), what it uses is kept for the
// process's life, and the log says so.
void giveUp(const std::shared_ptr<PortAudioOutput::Entry>& entry, const char* call)
{
    entry->lost.store(true);
    {
        std::lock_guard guard(entry->lock);
    }
    ++lostCount;
    std::printf("ERROR: the sound device did not answer a stream's %s in time; the stream is given up\n", call);
    std::fflush(stdout);
    std::lock_guard guard(lostLock);
    lostThings().push_back(entry);
}

// PortAudio drops what the device still holds when a stream ends, whether the callback completed
// it or it was stopped (its ALSA host never drains). So the callback's end does not end the
// stream: the device gets silence until it has played the last sound handed over, and only then
// does the stream complete, dropping nothing but silence.
//
// What the device has played is counted in frames, never by the callbacks' number: a new stream's
// first callbacks fill the device's whole buffer at once, and a sound server asks for more before
// it has played that. So the device has played no more than what it was handed, less what it
// holds: a buffer's worth at least, or, when it tells its output time, what that puts ahead of the
// listener. A device that plays in real time asks at the pace it plays; one that plays faster than
// that (a file) asks faster, and is not held up.
int renderCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags, void* user)
{
    auto* entry = static_cast<PortAudioOutput::Entry*>(user);
    const std::size_t bytes = std::size_t(frames) * std::size_t(entry->channels) * sizeof(std::int16_t);
    // The callback reports the end of the stream before it returns: abort() reads whether the
    // stream ended only after a callback in progress is done.
    std::lock_guard guard(entry->lock);
    if (entry->lost.load()) {
        std::memset(output, 0, bytes);
        return paAbort;
    }
    const Clock::time_point now = Clock::now();
    const std::uint64_t before = entry->asked;
    entry->asked += frames;
    // How long until the first frame of this buffer is heard, when the device tells.
    const bool timed = time != nullptr && time->outputBufferDacTime > time->currentTime &&
                       time->outputBufferDacTime - time->currentTime < 1.0;
    const double ahead = timed ? time->outputBufferDacTime - time->currentTime : 0.0;
    const auto aheadFrames = static_cast<std::uint64_t>(ahead * entry->rate);
    std::uint64_t played = entry->asked > entry->bufferFrames ? entry->asked - entry->bufferFrames : 0;
    if (timed)
        played = std::min(played, before > aheadFrames ? before - aheadFrames : 0);

    bool ended = entry->completing;
    if (!ended) {
        if (entry->callback(output, frames) == AudioOutput::Continue) {
            // The stream's last buffer ends with the silence that fills it up: its end is heard
            // with its last sound.
            entry->soundEnd = before + soundingFrames(output, frames, entry->channels);
        } else {
            // This buffer holds no more of the stream.
            entry->completing = true;
            ended = true;
        }
    }
    // When the last sound is heard. While the device's buffer is first filled it has not begun
    // to play: it is heard no sooner than a buffer's worth later.
    if (!timed) {
        entry->heardEnd = now + seconds(double(entry->soundEnd > played ? entry->soundEnd - played : 0) / entry->rate);
        entry->heardEndKnown = true;
    } else if (before >= entry->bufferFrames) {
        const double left = (double(entry->soundEnd) - double(before)) / entry->rate + ahead;
        entry->heardEnd = now + seconds(std::max(0.0, left));
        entry->heardEndKnown = true;
    } else {
        const double left = (double(entry->soundEnd) - double(before)) / entry->rate + entry->latency;
        entry->heardEnd = now + seconds(std::max(0.0, left));
        entry->heardEndKnown = false;
    }
    if (!ended)
        return paContinue;
    std::memset(output, 0, bytes);
    if (played < entry->soundEnd)
        return paContinue;
    entry->drained = true;
    entry->drainedChanged.notify_all();
    return paComplete;
}

// Until the device has played the end of a stream whose callback ended it (bounded): until it
// says so, or until the end is heard by the device's own time.
void waitForPlayOut(PortAudioOutput::Entry& entry)
{
    std::unique_lock guard(entry.lock);
    if (!entry.completing || entry.lost.load())
        return;
    const Clock::time_point giveUp = Clock::now() + longestPlayOut;
    for (;;) {
        if (entry.drained)
            return;
        const Clock::time_point now = Clock::now();
        // A device that stopped asking (its server went away) is waited for a little past the
        // moment its end should have been heard.
        if (now >= giveUp || now >= entry.heardEnd + (entry.heardEndKnown ? Clock::duration{} : playOutSlack))
            return;
        // The callback refines the moment as the device plays.
        entry.drainedChanged.wait_until(guard, std::min({giveUp, entry.heardEnd, now + std::chrono::milliseconds(5)}));
    }
}

} // namespace

// Makes the PortAudio calls of every output, one at a time, in the order given. A call that does
// not come back within its bound leaves the thread stuck: it is given up, and later calls go to
// a new one. The thread is never joined: at exit a stuck one stays where it is.
class PortAudioOutput::DeviceThread
{
public:
    // The thread calls go to now.
    static std::shared_ptr<DeviceThread> current()
    {
        static std::mutex lock;
        static auto* thread = new std::shared_ptr<DeviceThread>; // never freed: see above
        std::lock_guard guard(lock);
        if (!*thread || (*thread)->stuck()) {
            auto fresh = std::make_shared<DeviceThread>();
            std::thread([fresh] { fresh->loop(); }).detach();
            *thread = std::move(fresh);
        }
        return *thread;
    }

    bool stuck() const { return stuck_.load(); }

    // Runs `call` on the thread; false when it did not come back within `bound` (or the thread
    // was already stuck), in which case it may still run, or be running, later. What the call
    // touches must therefore be its own (captured by value or shared).
    bool run(std::function<void()> call, Clock::duration bound)
    {
        struct Done
        {
            std::mutex lock;
            std::condition_variable changed;
            bool finished = false;
        };
        auto done = std::make_shared<Done>();
        {
            std::lock_guard guard(lock_);
            if (stuck())
                return false;
            tasks_.push_back([call = std::move(call), done] {
                call();
                std::lock_guard finished(done->lock);
                done->finished = true;
                done->changed.notify_all();
            });
        }
        changed_.notify_all();
        // Once the process ends, a call that takes longer than a working device ever does is not
        // waited for to its bound: the program's end would wait with it.
        const Clock::time_point asked = Clock::now();
        std::unique_lock guard(done->lock);
        for (;;) {
            const Clock::time_point giveUp =
                asked + (audioDevicesAbandoned() ? std::min<Clock::duration>(bound, endingBound) : bound);
            if (done->changed.wait_until(guard, std::min(giveUp, Clock::now() + endingPoll),
                                         [&done] { return done->finished; }))
                return true;
            if (Clock::now() >= giveUp)
                break;
        }
        stuck_.store(true);
        return false;
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> stuck_{false};
};

namespace {

// Halts, closes and terminates a stream on its device thread; false when that did not come back.
bool closeOnDevice(PortAudioOutput::DeviceThread& thread, PaStream* stream,
                   const std::shared_ptr<PortAudioOutput::Entry>& entry)
{
    return thread.run(
        [stream, entry] {
            Pa_AbortStream(stream);
            Pa_CloseStream(stream);
            {
                std::lock_guard guard(entry->lock);
                entry->callback = nullptr;
            }
            Pa_Terminate();
        },
        PortAudioOutput::callBound);
}

} // namespace

int PortAudioOutput::lostStreams()
{
    return lostCount.load();
}

bool PortAudioOutput::open(int& rate, int& channels, Callback callback)
{
    if (stream_ != nullptr || rate <= 0 || channels <= 0)
        return false;
    // What the opening call works on: its own, since it may come back after its caller gave up.
    struct Opening
    {
        Latency latencyChoice;
        int rate = 0;
        int channels = 0;
        std::shared_ptr<Entry> entry;
        PaStream* stream = nullptr;
        double latency = 0.0;
    };
    auto opening = std::make_shared<Opening>();
    opening->latencyChoice = latencyChoice_;
    opening->entry = std::make_shared<Entry>();
    opening->entry->callback = std::move(callback);
    const int asked = rate;
    const int askedChannels = channels;
    auto openOnDevice = [opening, asked, askedChannels] {
        if (Pa_Initialize() != paNoError)
            return;
        opening->channels = askedChannels;
        PaStreamParameters params{};
        params.device = Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info = params.device != paNoDevice ? Pa_GetDeviceInfo(params.device) : nullptr;
        if (info != nullptr && info->maxOutputChannels < opening->channels)
            opening->channels = info->maxOutputChannels;
        params.channelCount = opening->channels;
        params.sampleFormat = paInt16;
        if (opening->latencyChoice == Latency::DeviceLow)
            params.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0.1;
        else
            params.suggestedLatency =
                std::max(playbackLatency, info != nullptr ? info->defaultHighOutputLatency : playbackLatency);
        params.hostApiSpecificStreamInfo = nullptr;
        auto openAt = [&](int r) {
            return Pa_OpenStream(&opening->stream, nullptr, &params, r, paFramesPerBufferUnspecified,
                                 paClipOff | paDitherOff, renderCallback, opening->entry.get());
        };
        opening->rate = asked;
        PaError error = opening->channels > 0 ? openAt(opening->rate) : paInvalidChannelCount;
        if (error != paNoError && info != nullptr && opening->channels > 0) {
            // The device may not run at the song's rate; its own rate then needs a converter.
            opening->rate = static_cast<int>(info->defaultSampleRate);
            error = openAt(opening->rate);
        }
        if (error != paNoError) {
            opening->stream = nullptr;
            Pa_Terminate();
            return;
        }
        opening->latency = params.suggestedLatency;
        if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(opening->stream)) {
            opening->rate = static_cast<int>(streamInfo->sampleRate);
            if (streamInfo->outputLatency > 0.0)
                opening->latency = streamInfo->outputLatency;
        }
    };

    std::shared_ptr<DeviceThread> thread = DeviceThread::current();
    bool answered = thread->run(openOnDevice, openBound);
    if (answered && opening->stream == nullptr && ending_ != nullptr) {
        // A device that takes one stream at a time is free once the previous one has ended.
        finishEnding();
        thread = DeviceThread::current();
        answered = thread->run(openOnDevice, openBound);
    }
    if (!answered) {
        // The stream it may still open is never started; the call keeps the rest of what it uses.
        giveUp(opening->entry, "open");
        return false;
    }
    if (opening->stream == nullptr)
        return false;
    rate = opening->rate;
    channels = opening->channels;
    latency_ = opening->latency;
    entry_ = opening->entry;
    entry_->channels = channels;
    entry_->rate = rate;
    entry_->latency = latency_;
    entry_->bufferFrames = static_cast<std::uint64_t>(latency_ * rate + 0.5);
    thread_ = std::move(thread);
    stream_ = opening->stream;
    return true;
}

bool PortAudioOutput::start()
{
    if (stream_ == nullptr)
        return false;
    // The previous song is heard to its end before this one begins.
    finishEnding();
    // A stream that ended by itself is stopped before it starts again.
    waitForPlayOut(*entry_);
    auto* stream = static_cast<PaStream*>(stream_);
    auto started = std::make_shared<bool>(false);
    std::shared_ptr<Entry> entry = entry_;
    const bool answered = thread_->run(
        [stream, entry, started] {
            if (Pa_IsStreamStopped(stream) != 1)
                Pa_AbortStream(stream);
            {
                std::lock_guard guard(entry->lock);
                entry->completing = false;
                entry->drained = false;
                entry->heardEnd = {};
                entry->heardEndKnown = false;
                entry->asked = 0;
                entry->soundEnd = 0;
            }
            *started = Pa_StartStream(stream) == paNoError;
        },
        callBound);
    if (!answered) {
        loseStream();
        return false;
    }
    return *started;
}

void PortAudioOutput::abort()
{
    // The end of the last stream, still playing out beside this one (not started yet), is what
    // the listener hears: halting means it too.
    finishEnding(false);
    if (stream_ == nullptr)
        return;
    // A stream that has played its end lets the device play out what it still holds: with a
    // player's latency that is the last fraction of a second of the song. Halting the stream
    // drops what it holds, so it goes on, with silence, and is halted once that has been heard
    // (by itself, or by the next start or close).
    {
        std::lock_guard guard(entry_->lock);
        if (entry_->completing)
            return;
    }
    auto* stream = static_cast<PaStream*>(stream_);
    if (!thread_->run(
            [stream] {
                if (Pa_IsStreamStopped(stream) != 1)
                    Pa_AbortStream(stream);
            },
            callBound))
        loseStream();
}

bool PortAudioOutput::isActive() const
{
    return stream_ != nullptr && Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1;
}

double PortAudioOutput::untilHeard() const
{
    if (stream_ == nullptr)
        return 0.0;
    std::lock_guard guard(entry_->lock);
    const Clock::time_point now = Clock::now();
    return entry_->heardEnd > now ? std::chrono::duration<double>(entry_->heardEnd - now).count() : 0.0;
}

void PortAudioOutput::close()
{
    if (stream_ == nullptr)
        return;
    bool playingOut = false;
    {
        std::lock_guard guard(entry_->lock);
        playingOut = entry_->completing && !entry_->drained;
    }
    if (playingOut) {
        // The device plays out the end while the next stream opens.
        finishEnding();
        ending_ = std::exchange(stream_, nullptr);
        endingEntry_ = std::move(entry_);
        endingThread_ = std::move(thread_);
        latency_ = 0.0;
        return;
    }
    if (!closeOnDevice(*thread_, static_cast<PaStream*>(stream_), entry_)) {
        loseStream();
        return;
    }
    stream_ = nullptr;
    entry_.reset();
    thread_.reset();
    latency_ = 0.0;
}

void PortAudioOutput::finishEnding(bool playOut)
{
    if (ending_ == nullptr)
        return;
    auto* stream = static_cast<PaStream*>(std::exchange(ending_, nullptr));
    std::shared_ptr<Entry> entry = std::move(endingEntry_);
    std::shared_ptr<DeviceThread> thread = std::move(endingThread_);
    if (playOut)
        waitForPlayOut(*entry);
    if (!closeOnDevice(*thread, stream, entry))
        giveUp(entry, "close");
}

void PortAudioOutput::loseStream()
{
    // Nothing touches the stream again.
    giveUp(entry_, "start or halt");
    stream_ = nullptr;
    entry_.reset();
    thread_.reset();
    latency_ = 0.0;
}
