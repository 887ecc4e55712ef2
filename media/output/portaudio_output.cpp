#include "media/output/portaudio_output.h"

#include "media/output/portaudio_device.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The longest anything waits for a stream that has ended to have its end played by the device:
// more than any latency a stream is opened with. A device that stopped asking (its server went
// away or hangs) is found lost sooner as a rule.
constexpr auto longestPlayOut = std::chrono::seconds(2);
// What the device tells of when a sound is heard can be a few milliseconds early. So the next
// stream's sound begins this much after the moment the stream before tells its end is heard,
// and a stream playing out its end is not halted before this much after that moment either
// (halting drops what the device still holds: the end would be cut).
constexpr auto endMargin = std::chrono::milliseconds(3);
// How much longer a stream's end is told to play while the device has not said it played it.
constexpr auto endUnconfirmed = std::chrono::milliseconds(5);
// A sound server's client library can fix a new stream's timeline late on a busy machine
// (PulseAudio's does, by when its thread heard of the start) and then tell every frame of that
// stream heard a few milliseconds later than it is; or drift, telling them heard sooner. Neither
// can go past what the device can do: a frame is heard no sooner than it was handed over plus
// the device's own delay (a sink's latency, the same for every stream of the device), and the
// device plays no faster than its rate, give or take its clock's error against the system's
// (clockTolerance, a fraction: far more than a sound card's crystal is off by). Each stream
// takes that delay from the first time its device tells (Entry::deviceDelay). So the end of a
// stream is never taken sooner than its own first times allow; and a new stream that tells a
// longer delay than the stream before it did is taken as that much late, by lateTimeline at
// most: a stream that truly began to play late (a busy sound server) then leaves that much more
// silence before its sound.
constexpr double clockTolerance = 0.0002;
constexpr auto lateTimeline = std::chrono::milliseconds(6);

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

std::atomic<int> lostCount{0};

using Entry = PortAudioOutput::Entry;

// Watches the started streams for a death of their own, on a thread of its own (never PortAudio's
// and never the callback's): PortAudio ends a stream whose device failed (its sound server went
// away) and tells only through the stream's finished callback, and a device whose server hangs
// simply stops calling back. A stream is watched while it is meant to run: from its start until
// its caller halts, closes or starts it again, and not once its callback has ended it.
class StreamWatch
{
public:
    StreamWatch()
    {
        std::thread([this] { loop(); }).detach();
    }

    void add(const std::shared_ptr<Entry>& entry)
    {
        {
            std::lock_guard guard(lock_);
            for (const std::weak_ptr<Entry>& watched : entries_)
                if (watched.lock() == entry)
                    return;
            entries_.push_back(entry);
        }
        changed_.notify_one();
    }

private:
    static constexpr auto checkEvery = std::chrono::milliseconds(50);

    void loop()
    {
        std::unique_lock guard(lock_);
        for (;;) {
            if (entries_.empty())
                changed_.wait(guard, [this] { return !entries_.empty(); });
            else
                changed_.wait_for(guard, checkEvery);
            std::vector<std::weak_ptr<Entry>> watched;
            watched.swap(entries_);
            guard.unlock();
            std::vector<std::weak_ptr<Entry>> kept;
            for (const std::weak_ptr<Entry>& weak : watched)
                if (std::shared_ptr<Entry> entry = weak.lock(); entry && watch(*entry))
                    kept.push_back(weak);
            guard.lock();
            entries_.insert(entries_.end(), kept.begin(), kept.end());
        }
    }

    // Reports the stream once it died, and again after each stallBound while it is still meant
    // to run (its listener may have taken the first report for a song it has left just then);
    // false once it is no longer watched.
    static bool watch(Entry& entry)
    {
        {
            std::lock_guard guard(entry.watchLock);
            if (!entry.reportLost)
                return false;
            if (entry.lostReported != Clock::time_point{} && Clock::now() - entry.lostReported < PortAudioOutput::stallBound)
                return true;
        }
        {
            // A callback in progress is progress. A stream whose callback ended it plays out its
            // end, until the device has played it (or its caller halts it): one that dies before
            // that, or stops asking, is reported as any other.
            std::unique_lock guard(entry.lock, std::try_to_lock);
            if (!guard.owns_lock() || (entry.completing && entry.drained))
                return true;
        }
        const bool finished = entry.finished.load();
        const auto quiet = Clock::now() - Clock::time_point(Clock::duration(entry.calledAt.load()));
        if (!finished && quiet < seconds(entry.latency) + PortAudioOutput::stallBound)
            return true;
        // Reported under the lock: whoever stops watching the stream waits for the report.
        std::lock_guard guard(entry.watchLock);
        if (!entry.reportLost)
            return false;
        const bool again = entry.lostReported != Clock::time_point{};
        entry.lostReported = Clock::now();
        if (!again && finished)
            std::printf("ERROR: the sound device ended a stream that was playing\n");
        else if (!again)
            std::printf("ERROR: the sound device stopped asking a playing stream for sound for %lld ms\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()));
        std::fflush(stdout);
        entry.reportLost();
        return true;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::weak_ptr<Entry>> entries_;
};

StreamWatch& streamWatch()
{
    static auto* w = new StreamWatch; // never freed, as PortAudio's thread
    return *w;
}

// PortAudio's finished callback: the stream is no longer active, by its caller's halt, its own
// end, or the device's failure. The watch tells them apart when it next looks. Nothing more: a
// halt runs this as PortAudio cancels the stream's thread.
void streamFinished(void* user)
{
    static_cast<Entry*>(user)->finished.store(true);
}

// The stream is no longer meant to run: its death is not reported, and a report in progress has
// been made when this returns.
void stopWatching(Entry& entry)
{
    std::lock_guard guard(entry.watchLock);
    entry.reportLost = nullptr;
}

// How long ago the device took the times it gives the callback, which may run a while later on
// a busy machine: by the clock those times are in, when that is the system's monotonic or real
// time clock (PortAudio's hosts use one or the other); 0 when it is neither.
double timesTakenAgo(double currentTime)
{
    for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
        timespec now{};
        if (clock_gettime(clock, &now) != 0)
            continue;
        const double ago = double(now.tv_sec) + double(now.tv_nsec) / 1e9 - currentTime;
        if (ago >= 0.0 && ago < 0.5)
            return ago;
    }
    return 0.0;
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
    entry->calledAt.store(Clock::now().time_since_epoch().count());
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
    entry->askedFrames = frames;
    if (before == 0)
        entry->firstHanded = now;
    // The soonest the device can play a frame: at its rate from the stream's first buffer.
    const auto soonestHeard = [entry](std::uint64_t frame) {
        return entry->firstHanded + seconds(double(frame) / entry->rate * (1.0 - clockTolerance));
    };
    // How long until the first frame of this buffer is heard, when the device tells.
    const bool timed = time != nullptr && time->outputBufferDacTime > time->currentTime &&
                       time->outputBufferDacTime - time->currentTime < 1.0;
    const double ahead = timed ? time->outputBufferDacTime - time->currentTime : 0.0;
    // The request was made when the device took its times: a callback that runs late (a busy
    // machine) has not made the device ask late, nor played more meanwhile than it tells.
    entry->askedAt = timed ? now - seconds(timesTakenAgo(time->currentTime)) : now;
    const auto aheadFrames = static_cast<std::uint64_t>(ahead * entry->rate);
    // From the moment the device told its time, this buffer's first frame is heard this soon.
    const double toldAhead = timed ? std::max(0.0, ahead - timesTakenAgo(time->currentTime)) : 0.0;
    if (timed && !entry->deviceDelay)
        entry->deviceDelay = std::max(Clock::duration::zero(),
                                      now + seconds(toldAhead) - std::max(now, soonestHeard(before)));
    std::uint64_t played = entry->asked > entry->bufferFrames ? entry->asked - entry->bufferFrames : 0;
    if (timed)
        played = std::min(played, before > aheadFrames ? before - aheadFrames : 0);
    entry->played = std::max(entry->played, played);
    // How long until this buffer's first frame is heard, from the moment the device told its time
    // (the callback may run a while after that), else by what it holds.
    const double firstAhead = timed ? toldAhead : double(before > played ? before - played : 0) / entry->rate;

    bool ended = entry->completing;
    if (!ended) {
        // Before its sound may begin (the end of the stream before it is still to be heard), the
        // stream hands over silence: up to that moment, by when this buffer's frames are heard.
        unsigned long silent = 0;
        // When this buffer's first frame is heard, on the timeline the stream's sound is placed on.
        std::optional<Clock::time_point> firstHeard;
        if (!entry->begun && entry->hold && entry->hold->load()) {
            silent = frames;
        } else if (!entry->begun) {
            // The end of the stream before may be heard later than it was when this stream
            // started (a busy machine or server): its sound begins after that end as the stream
            // before tells it now.
            std::optional<Clock::duration> delayBefore;
            if (entry->after != nullptr) {
                PortAudioOutput::Entry& before_stream = *entry->after;
                std::lock_guard afterGuard(before_stream.lock);
                if (!before_stream.lost.load() && before_stream.heardEndKnown)
                    entry->soundFrom = before_stream.heardEnd + endMargin;
                delayBefore = before_stream.deviceDelay;
            }
            // The callback may run a while after the device told its time: from the moment it told
            // it, the first frame is heard sooner than from now. A new stream's own times may run
            // late (see lateTimeline): behind a stream before, no later than that stream's device
            // can play it.
            firstHeard = now + seconds(firstAhead);
            if (timed && delayBefore) {
                const Clock::time_point soonest = std::max(now, soonestHeard(before)) + *delayBefore;
                if (*firstHeard > soonest)
                    firstHeard = std::max(soonest, *firstHeard - Clock::duration(lateTimeline));
            }
            if (entry->soundFrom != Clock::time_point{} && *firstHeard < entry->soundFrom) {
                const double early = std::chrono::duration<double>(entry->soundFrom - *firstHeard).count();
                silent = static_cast<unsigned long>(std::min<double>(double(frames), std::ceil(early * double(entry->rate))));
            }
            // And never within the stream's first moments (leadIn).
            const auto leadInFrames = static_cast<std::uint64_t>(std::ceil(PortAudioOutput::leadIn * entry->rate));
            if (before < leadInFrames)
                silent = std::max(silent, static_cast<unsigned long>(std::min<std::uint64_t>(frames, leadInFrames - before)));
        }
        const std::size_t frameSamples = std::size_t(entry->channels);
        std::memset(output, 0, std::size_t(silent) * frameSamples * sizeof(std::int16_t));
        if (silent < frames) {
            void* sound = static_cast<std::int16_t*>(output) + std::size_t(silent) * frameSamples;
            if (entry->callback(sound, frames - silent) == AudioOutput::Continue) {
                // The stream's last buffer ends with the silence that fills it up: its end is heard
                // with its last sound. Its first sound is heard where the silence before it ends.
                if (!entry->begun && firstHeard)
                    entry->soundHeardFrom = *firstHeard + seconds(double(silent) / entry->rate);
                entry->begun = true;
                entry->soundEnd = before + silent + soundingFrames(sound, frames - silent, entry->channels);
                entry->handedEnd = before + frames;
            } else {
                // This buffer holds no more of the stream.
                entry->completing = true;
                ended = true;
            }
        }
    }
    // When the last sound is heard, and the last frame handed over. While the device's buffer is
    // first filled it has not begun to play: they are heard no sooner than a buffer's worth
    // later. Once heard, the end stays where it was heard (in the past), so that a wait for it a
    // little beyond it ends however often the device asks.
    const auto framesOn = [entry](std::uint64_t frame, std::uint64_t from) {
        return seconds((double(frame) - double(from)) / entry->rate);
    };
    if (!timed) {
        entry->heardEnd = now + framesOn(entry->soundEnd, played);
        entry->heardEndKnown = true;
        entry->handedHeardAt = now + framesOn(entry->handedEnd, played);
    } else if (before >= entry->bufferFrames) {
        entry->heardEnd = now + framesOn(entry->soundEnd, before) + seconds(ahead);
        entry->heardEndKnown = true;
        // The next stream's sound may begin later for a callback that ran late, never sooner:
        // heardEnd leaves that time in. Where the listener is now does not.
        entry->handedHeardAt =
            now + framesOn(entry->handedEnd, before) + seconds(ahead - timesTakenAgo(time->currentTime));
        // A device that tells its time plays in real time: a frame is heard no sooner than it can.
        const Clock::duration delay = entry->deviceDelay.value_or(Clock::duration::zero());
        entry->heardEnd = std::max(entry->heardEnd, soonestHeard(entry->soundEnd) + delay);
        entry->handedHeardAt = std::max(entry->handedHeardAt, soonestHeard(entry->handedEnd) + delay);
    } else {
        entry->heardEnd = now + framesOn(entry->soundEnd, before) + seconds(entry->latency);
        entry->heardEndKnown = false;
        entry->handedHeardAt = now + framesOn(entry->handedEnd, before) + seconds(entry->latency);
    }
    if (!ended)
        return paContinue;
    std::memset(output, 0, bytes);
    // Played to its last sound by the device's account, at this request or an earlier one.
    if (entry->played < entry->soundEnd)
        return paContinue;
    entry->drained = true;
    entry->drainedChanged.notify_all();
    return paComplete;
}

// The device said it played the stream's end (its lock held): drained, and not by a control's cut.
bool endPlayedOut(const PortAudioOutput::Entry& entry)
{
    return entry.drained && !entry.cut;
}

// A control cuts the end short (its lock held): nothing waits for it to play out any more, and it
// is not heard by the device's word.
void cutShort(PortAudioOutput::Entry& entry)
{
    if (!entry.drained) {
        entry.drained = true;
        entry.cut = true;
    }
    entry.drainedChanged.notify_all();
}

// Where the end of a stream whose callback ended it stands (its lock held): played once the
// device says so; lost when the stream was given up, stopped before that (PortAudio ended it:
// its server went away), or its device stopped asking for longer than a running stream may.
AudioOutput::PlayOut::State playOutState(const PortAudioOutput::Entry& entry, Clock::time_point now)
{
    using State = AudioOutput::PlayOut::State;
    // The device told it played the last sound: the end was heard, whatever became of the stream
    // after (what it had not played is nothing then).
    if (endPlayedOut(entry) || (entry.completing && entry.played >= entry.soundEnd))
        return State::Heard;
    if (entry.lost.load() || entry.finished.load())
        return State::Lost;
    const auto quiet = now - Clock::time_point(Clock::duration(entry.calledAt.load()));
    if (quiet > seconds(entry.latency) + PortAudioOutput::stallBound)
        return State::Lost;
    return State::Playing;
}

// Until the device has played the end of a stream whose callback ended it, or lost it (bounded).
void waitForPlayOut(PortAudioOutput::Entry& entry)
{
    std::unique_lock guard(entry.lock);
    if (!entry.completing || entry.lost.load())
        return;
    const Clock::time_point giveUp = Clock::now() + longestPlayOut;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= giveUp || entry.drained || playOutState(entry, now) != AudioOutput::PlayOut::State::Playing)
            return;
        // The callback tells when the device has played it; a device that stopped asking is
        // looked at again now and then.
        entry.drainedChanged.wait_until(guard, std::min(giveUp, now + std::chrono::milliseconds(5)));
    }
}

// Where the listener stands in the stream, in its frames (its lock held): the one account that the
// place heard, a pause, a loss and the end's play-out are read from. By the device's clock (a
// halted stream was heard up to its halt, what it held then dropped), and no further than what the
// device was handed less what it holds when it asks again (its buffer less what it asked for
// last): a device late with its request plays silence in the gap, not the stream. Once it is askLate later still (its server hangs), or the stream was given up or
// ended by PortAudio, the device is taken to have stopped where it had played at its last request:
// the place goes back there, by takeBack at most. So a place told is never taken back further
// while the stream plays, and never stands more than a few milliseconds past what the device
// played. Before the stream's first buffer: 0.
std::uint64_t listenerFrame(PortAudioOutput::Entry& entry)
{
    if (entry.handedHeardAt == Clock::time_point{} || entry.rate <= 0)
        return 0;
    const bool halted = entry.haltedAt != Clock::time_point{};
    const Clock::time_point at = halted ? entry.haltedAt : Clock::now();
    const double rate = entry.rate;
    const double untilHanded = std::chrono::duration<double>(entry.handedHeardAt - at).count();
    const double byClock = double(entry.handedEnd) - std::max(0.0, untilHanded) * rate;
    const double since = std::max(0.0, std::chrono::duration<double>(at - entry.askedAt).count());
    const double askedFor = double(entry.askedFrames);
    const bool stopped = entry.lost.load() || (entry.finished.load() && !halted) ||
                         since * rate > askedFor + std::chrono::duration<double>(PortAudioOutput::askLate).count() * rate;
    // What it was handed less what it holds when it asks again: it asks once it has played what it
    // asked for last.
    const double reach = double(entry.asked) + askedFor - double(entry.bufferFrames);
    double frame = stopped ? double(entry.played) : std::min(byClock, reach);
    // Nothing of a halted stream is heard after its halt began, whatever the device asked for
    // while PortAudio waited for the callback's thread.
    if (halted)
        frame = std::min(frame, byClock);
    const double told = double(entry.toldHeard) -
                        std::chrono::duration<double>(PortAudioOutput::takeBack).count() * rate;
    frame = std::clamp(std::max(frame, told), 0.0, double(entry.handedEnd));
    const auto heard = static_cast<std::uint64_t>(frame);
    entry.toldHeard = std::max(entry.toldHeard, heard);
    return heard;
}

// The end of a stream as its device plays it out (see AudioOutput::PlayOut): read from what its
// callback counted, which outlives the stream.
class EntryPlayOut : public AudioOutput::PlayOut
{
public:
    explicit EntryPlayOut(std::shared_ptr<PortAudioOutput::Entry> entry) : entry_(std::move(entry)) {}

    // Everything at one moment, under the stream's lock: the state and the amounts agree.
    Reading read(bool place = true) const override
    {
        std::lock_guard guard(entry_->lock);
        Entry& entry = *entry_;
        Reading r;
        const Clock::time_point now = Clock::now();
        r.state = playOutState(entry, now);
        if (r.state != State::Heard) {
            r.untilHeard = entry.heardEnd > now ? std::chrono::duration<double>(entry.heardEnd - now).count()
                                                : std::chrono::duration<double>(endUnconfirmed).count();
            if (entry.rate > 0 && entry.played < entry.soundEnd)
                r.unplayed = double(entry.soundEnd - entry.played) / entry.rate;
        }
        if (!place)
            r.unheard = 0.0;
        else if (entry.rate > 0 && entry.handedHeardAt != Clock::time_point{})
            r.unheard = double(entry.handedEnd - std::min(entry.handedEnd, listenerFrame(entry))) / entry.rate;
        else
            r.unheard = r.unplayed;
        return r;
    }
    State state() const override { return read(false).state; }
    double untilHeard() const override { return read(false).untilHeard; }
    double unplayed() const override { return read(false).unplayed; }
    double unheard() const override { return read().unheard; }

private:

    std::shared_ptr<PortAudioOutput::Entry> entry_;
};

} // namespace

struct PortAudioOutput::Stream
{
    // Null once closed (or when opening it again failed). Changed on PortAudio's thread only.
    PaStream* pa = nullptr;
    PaStreamParameters params{};
    double rate = 0.0;
    std::shared_ptr<Entry> entry;
    // Started and not halted since (the caller's thread only).
    bool running = false;
};

namespace {

using Answer = portaudio_device::Answer;

// The threads that carry a stream's sound to the device (PortAudio's, which hands it over, and
// the ones a sound server's client library starts for the stream, which send it on) run ahead of
// every other thread of the machine where the user may give them that right: real-time
// scheduling, as a sound server's own threads have, below a sound server's mixing (PulseAudio
// runs it at 5). At a normal priority, a machine busy on all of its cores takes their turn for
// tens of milliseconds now and then: the next song's first buffers reach the server late, and it
// begins the song that much later than the output placed it. They inherit it from PortAudio's
// thread, which has it only while it opens or starts a stream (never while it scans the devices).
// Where the right is not given, the sound plays as before, and the log says why songs may then
// follow each other late.
class SoundThreadsAhead
{
public:
    SoundThreadsAhead()
    {
        sched_param param{};
        param.sched_priority = priority;
        raised_ = pthread_getschedparam(pthread_self(), &policy_, &param_) == 0 &&
                  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        static std::atomic<bool> told{false};
        if (!raised_ && !told.exchange(true)) {
            std::printf("INFO: the sound is carried to the device at a normal priority (no right to real-time "
                        "scheduling); on a busy machine the next song may begin late\n");
            std::fflush(stdout);
        }
    }
    ~SoundThreadsAhead()
    {
        if (raised_)
            pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    SoundThreadsAhead(const SoundThreadsAhead&) = delete;
    SoundThreadsAhead& operator=(const SoundThreadsAhead&) = delete;

private:
    static constexpr int priority = 3;
    bool raised_ = false;
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};

// On PortAudio's thread: opens the stream with its parameters; false (and PortAudio's
// initialisation given back) when it does not open.
bool openNow(PortAudioOutput::Stream& stream)
{
    if (Pa_Initialize() != paNoError)
        return false;
    PaStream* pa = nullptr;
    PaError opened = paNoError;
    {
        SoundThreadsAhead ahead;
        opened = Pa_OpenStream(&pa, nullptr, &stream.params, stream.rate, paFramesPerBufferUnspecified,
                               paClipOff | paDitherOff, renderCallback, stream.entry.get());
    }
    if (opened != paNoError) {
        Pa_Terminate();
        return false;
    }
    Pa_SetStreamFinishedCallback(pa, streamFinished);
    stream.pa = pa;
    return true;
}

// As a halt or close of a stream begins, on PortAudio's thread: the listener hears nothing of it
// from now on, so the place read from it after is where this left him. Only a stream that still
// plays: one whose device played its end, that was given up, or that PortAudio ended (its server
// went away) stopped before, where its device last played it (PortAudio's ALSA host reads such a
// stream as not stopped until it is halted).
void markHalted(PortAudioOutput::Entry& entry)
{
    std::lock_guard guard(entry.lock);
    if (entry.haltedAt == Clock::time_point{} && !endPlayedOut(entry) && !entry.lost.load() && !entry.finished.load())
        entry.haltedAt = Clock::now();
}

// On PortAudio's thread: halts, closes and terminates the stream; harmless when it is closed.
void closeNow(PortAudioOutput::Stream& stream)
{
    if (stream.pa == nullptr)
        return;
    markHalted(*stream.entry);
    Pa_AbortStream(stream.pa);
    Pa_CloseStream(stream.pa);
    stream.pa = nullptr;
    {
        std::lock_guard guard(stream.entry->lock);
        stream.entry->callback = nullptr;
        // The stream before no longer matters once this one is closed: songs that follow each
        // other would otherwise keep every stream before them.
        stream.entry->after.reset();
    }
    Pa_Terminate();
}

// Makes a stream's call on PortAudio's thread; false, logged, when it did not come back in time or
// could not be made, and the stream is then to be given up (abandon).
bool onDevice(const char* what, std::function<void()> call, std::chrono::milliseconds bound)
{
    switch (portaudio_device::run(std::move(call), bound)) {
    case Answer::Done:
        return true;
    case Answer::Busy:
        std::printf("ERROR: the sound device has not answered a call given up earlier; a stream's %s is not "
                    "made, and the stream is given up\n",
                    what);
        break;
    case Answer::Late:
        std::printf("ERROR: the sound device did not answer a stream's %s in time; the stream is given up\n", what);
        break;
    }
    std::fflush(stdout);
    return false;
}

// Gives up a stream whose call could not be made or did not come back: its callback hands over
// only silence from now on (one in progress ends before this returns), and PortAudio's thread
// closes it once it can.
void abandon(const std::shared_ptr<PortAudioOutput::Stream>& stream)
{
    PortAudioOutput::Entry& entry = *stream->entry;
    stopWatching(entry);
    entry.lost.store(true);
    {
        std::lock_guard guard(entry.lock);
    }
    ++lostCount;
    portaudio_device::post([stream] { closeNow(*stream); });
}

void closeOnDevice(const std::shared_ptr<PortAudioOutput::Stream>& stream)
{
    if (!onDevice("close", [stream] { closeNow(*stream); }, PortAudioOutput::callBound))
        abandon(stream);
}

// The streams whose end still played out as their output was destroyed: each is closed once its
// device has played it, on a thread of its own, so that nobody waits for that end.
struct PlayingOutAside
{
    std::mutex lock;
    std::vector<std::shared_ptr<PortAudioOutput::Stream>> streams;
};

PlayingOutAside& aside()
{
    static auto* a = new PlayingOutAside; // never freed: its threads may outlive the statics
    return *a;
}

// True for the first who takes the stream from those set aside: its closer.
bool takeAside(const std::shared_ptr<PortAudioOutput::Stream>& stream)
{
    PlayingOutAside& a = aside();
    std::lock_guard guard(a.lock);
    auto it = std::find(a.streams.begin(), a.streams.end(), stream);
    if (it == a.streams.end())
        return false;
    a.streams.erase(it);
    return true;
}

std::vector<std::shared_ptr<PortAudioOutput::Stream>> takeAllAside()
{
    std::vector<std::shared_ptr<PortAudioOutput::Stream>> streams;
    PlayingOutAside& a = aside();
    std::lock_guard guard(a.lock);
    streams.swap(a.streams);
    return streams;
}

void closeWhenPlayedOut(std::shared_ptr<PortAudioOutput::Stream> stream)
{
    {
        PlayingOutAside& a = aside();
        std::lock_guard guard(a.lock);
        a.streams.push_back(stream);
    }
    std::thread([stream = std::move(stream)] {
        waitForPlayOut(*stream->entry);
        if (takeAside(stream))
            closeOnDevice(stream);
    }).detach();
}

// Closes every stream set aside once its end has been played; true when there was one.
bool finishAside()
{
    const std::vector<std::shared_ptr<PortAudioOutput::Stream>> streams = takeAllAside();
    for (const auto& stream : streams) {
        waitForPlayOut(*stream->entry);
        closeOnDevice(stream);
    }
    return !streams.empty();
}

// Cuts every end set aside, at once: a listener's control hears nothing of it after.
void cutAside()
{
    const std::vector<std::shared_ptr<PortAudioOutput::Stream>> streams = takeAllAside();
    for (const auto& stream : streams) {
        {
            std::lock_guard guard(stream->entry->lock);
            cutShort(*stream->entry);
        }
        closeOnDevice(stream);
    }
}

} // namespace

void cutEndsPlayingOut()
{
    cutAside();
}

PortAudioOutput::~PortAudioOutput()
{
    PortAudioOutput::close();
    if (ending_ != nullptr)
        closeWhenPlayedOut(std::move(ending_));
}

std::shared_ptr<const AudioOutput::PlayOut> PortAudioOutput::playOut() const
{
    if (stream_ != nullptr) {
        std::lock_guard guard(stream_->entry->lock);
        if (stream_->entry->completing)
            return std::make_shared<EntryPlayOut>(stream_->entry);
    }
    return AudioOutput::playOut();
}

int PortAudioOutput::lostStreams()
{
    return lostCount.load();
}

bool PortAudioOutput::open(int& rate, int& channels, Callback callback)
{
    if (stream_ != nullptr || rate <= 0 || channels <= 0)
        return false;
    givenUp_.reset();
    if (!portaudio_device::prepare(true)) {
        if (portaudio_device::busy())
            std::printf("ERROR: the sound device has not answered a call given up earlier; a stream's open is not "
                        "made\n");
        else
            std::printf("ERROR: the sound device is not ready (PortAudio is not initialised)\n");
        std::fflush(stdout);
        return false;
    }
    // What the opening call works on: its own, since it may come back after its caller gave up.
    auto stream = std::make_shared<Stream>();
    stream->entry = std::make_shared<Entry>();
    stream->entry->callback = std::move(callback);
    auto chosen = std::make_shared<double>(0.0); // the latency asked for
    const Latency latencyChoice = latencyChoice_;
    const int askedRate = rate;
    const int askedChannels = channels;
    auto openOnDevice = [stream, chosen, latencyChoice, askedRate, askedChannels] {
        PaStreamParameters& params = stream->params;
        params = PaStreamParameters{};
        params.device = Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info = params.device != paNoDevice ? Pa_GetDeviceInfo(params.device) : nullptr;
        params.channelCount = askedChannels;
        if (info != nullptr && info->maxOutputChannels < params.channelCount)
            params.channelCount = info->maxOutputChannels;
        params.sampleFormat = paInt16;
        if (latencyChoice == Latency::DeviceLow)
            params.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0.1;
        else
            params.suggestedLatency =
                std::max(playbackLatency, info != nullptr ? info->defaultHighOutputLatency : playbackLatency);
        params.hostApiSpecificStreamInfo = nullptr;
        *chosen = params.suggestedLatency;
        if (params.channelCount <= 0)
            return;
        stream->rate = askedRate;
        if (!openNow(*stream) && info != nullptr) {
            // The device may not run at the song's rate; its own rate then needs a converter.
            stream->rate = info->defaultSampleRate;
            openNow(*stream);
        }
        if (stream->pa == nullptr)
            return;
        if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream->pa)) {
            stream->rate = streamInfo->sampleRate;
            if (streamInfo->outputLatency > 0.0)
                *chosen = streamInfo->outputLatency;
        }
    };

    bool answered = onDevice("open", openOnDevice, openBound);
    if (answered && stream->pa == nullptr && (ending_ != nullptr || finishAside())) {
        // A device that takes one stream at a time is free once the previous one has ended.
        finishEnding();
        answered = onDevice("open", openOnDevice, openBound);
    }
    if (!answered) {
        // A stream it may still open is never started, and is closed once the call comes back.
        abandon(stream);
        return false;
    }
    if (stream->pa == nullptr)
        return false;
    rate = static_cast<int>(stream->rate);
    channels = stream->params.channelCount;
    latency_ = *chosen;
    Entry& entry = *stream->entry;
    entry.channels = channels;
    entry.rate = rate;
    entry.latency = latency_;
    entry.bufferFrames = static_cast<std::uint64_t>(latency_ * rate + 0.5);
    stream_ = std::move(stream);
    return true;
}

bool PortAudioOutput::start()
{
    if (stream_ == nullptr)
        return false;
    // The end of the stream before, still playing out, is heard first: this stream's sound
    // begins as it ends, with silence before.
    Clock::time_point soundFrom{};
    std::shared_ptr<Entry> after;
    if (ending_ != nullptr) {
        Entry& ending = *ending_->entry;
        std::lock_guard guard(ending.lock);
        if (ending.completing && !ending.drained && !ending.lost.load()) {
            soundFrom = ending.heardEnd + endMargin;
            after = ending_->entry;
        }
    }
    stopWatching(*stream_->entry);
    // A stream that ended by itself is stopped before it starts again.
    waitForPlayOut(*stream_->entry);
    std::shared_ptr<Stream> stream = stream_;
    auto started = std::make_shared<bool>(false);
    std::shared_ptr<const std::atomic<bool>> hold = std::exchange(hold_, nullptr);
    const bool answered = onDevice(
        "start",
        [stream, started, soundFrom, after, hold] {
            if (stream->pa == nullptr)
                return;
            Pa_AbortStream(stream->pa);
            // The sound server may have gone away since the stream was opened, and a start that
            // fails would never come back. A stream opened anew fails at its open instead.
            Pa_CloseStream(stream->pa);
            stream->pa = nullptr;
            Pa_Terminate();
            if (!openNow(*stream))
                return;
            {
                Entry& entry = *stream->entry;
                std::lock_guard guard(entry.lock);
                entry.completing = false;
                entry.drained = false;
                entry.cut = false;
                entry.heardEnd = {};
                entry.handedEnd = 0;
                entry.handedHeardAt = {};
                entry.haltedAt = {};
                entry.heardEndKnown = false;
                entry.asked = 0;
                entry.deviceDelay.reset();
                entry.soundEnd = 0;
                entry.begun = false;
                entry.askedAt = {};
                entry.askedFrames = 0;
                entry.toldHeard = 0;
                entry.played = 0;
                entry.soundFrom = soundFrom;
                entry.after = after;
                entry.hold = hold;
            }
            stream->entry->finished.store(false);
            stream->entry->calledAt.store(Clock::now().time_since_epoch().count());
            SoundThreadsAhead ahead;
            *started = Pa_StartStream(stream->pa) == paNoError;
        },
        callBound);
    if (!answered) {
        loseStream();
        return false;
    }
    if (stream->pa == nullptr) {
        // It did not open again: the device is gone.
        std::printf("ERROR: the sound device did not open the stream again to start it\n");
        std::fflush(stdout);
        stream_.reset();
        latency_ = 0.0;
        return false;
    }
    stream->running = *started;
    if (*started && onLost_) {
        {
            std::lock_guard guard(stream->entry->watchLock);
            stream->entry->reportLost = onLost_;
            stream->entry->lostReported = {};
        }
        streamWatch().add(stream->entry);
    }
    return *started;
}

void PortAudioOutput::cut()
{
    // The end that plays out is not played out: nothing waits for it, and the close that
    // follows lets go of the stream at once.
    if (stream_ != nullptr) {
        std::lock_guard guard(stream_->entry->lock);
        if (stream_->entry->completing && !stream_->entry->drained)
            cutShort(*stream_->entry);
    }
    halt(false);
    cutAside();
}

void PortAudioOutput::abort()
{
    halt(true);
}

void PortAudioOutput::halt(bool playOutEnd)
{
    // A stream that has played its end lets the device play out what it still holds: with a
    // player's latency that is the last fraction of a second of the song. Halting the stream
    // drops what it holds, so it goes on, with silence, and is halted once that has been heard
    // (by itself, or by the next start or close). So does the end of the stream before it, if that
    // still plays out: it is heard first. (The player's graph is halted so as the next song opens,
    // which, after a song shorter than the device's buffer, comes as the end before it is heard.)
    if (stream_ != nullptr) {
        stopWatching(*stream_->entry);
        std::lock_guard guard(stream_->entry->lock);
        if (playOutEnd && stream_->entry->completing)
            return;
    }
    // Otherwise the end of the last stream, still playing out beside this one, is what the
    // listener hears: halting means it too. The stream that plays is halted first: its sound is the
    // next to be heard (the next song's, as that end plays out), and closing the end first would
    // let it begin meanwhile.
    if (stream_ == nullptr) {
        finishEnding(false);
        return;
    }
    std::shared_ptr<Stream> stream = stream_;
    if (!onDevice(
            "halt",
            [stream] {
                if (stream->pa != nullptr && Pa_IsStreamStopped(stream->pa) != 1) {
                    // The listener hears nothing more from the moment the halt begins: a sound
                    // server stops the stream at once, while PortAudio goes on to wait for its
                    // callback's thread (tens of milliseconds on a slow machine, more on a busy
                    // one). A buffer the callback hands over meanwhile is counted with what the
                    // stream held.
                    markHalted(*stream->entry);
                    Pa_AbortStream(stream->pa);
                }
            },
            callBound)) {
        loseStream();
        finishEnding(false);
        return;
    }
    finishEnding(false);
    stream->running = false;
}

bool PortAudioOutput::soundingAt(Clock::time_point at) const
{
    if (stream_ == nullptr)
        return false;
    std::lock_guard guard(stream_->entry->lock);
    return stream_->entry->begun && stream_->entry->soundHeardFrom <= at;
}

bool PortAudioOutput::isActive() const
{
    if (stream_ == nullptr || !stream_->running)
        return false;
    std::lock_guard guard(stream_->entry->lock);
    return !stream_->entry->drained && !stream_->entry->lost.load();
}

double PortAudioOutput::untilHeard() const
{
    if (stream_ == nullptr)
        return 0.0;
    std::lock_guard guard(stream_->entry->lock);
    const Entry& entry = *stream_->entry;
    const Clock::time_point now = Clock::now();
    if (entry.heardEnd > now)
        return std::chrono::duration<double>(entry.heardEnd - now).count();
    // The end of a stream whose callback ended it is heard once the device has played it: a
    // little more while it has not said so, up to the moment a device that stopped asking would
    // have been reported (the stream lost instead).
    if (stream_->running && entry.completing && !entry.drained && !entry.lost.load() &&
        now < entry.heardEnd + seconds(entry.latency) + stallBound + endUnconfirmed)
        return std::chrono::duration<double>(endUnconfirmed).count();
    return 0.0;
}

double PortAudioOutput::heldAhead() const
{
    // A stream given up (a call into PortAudio did not come back) still tells where its device
    // had played it at its last request, until the next open or close.
    const std::shared_ptr<Stream>& stream = stream_ != nullptr ? stream_ : givenUp_;
    if (stream == nullptr)
        return -1.0;
    std::lock_guard guard(stream->entry->lock);
    Entry& entry = *stream->entry;
    // Before its first buffer nothing was handed over.
    if (entry.handedHeardAt == Clock::time_point{} || entry.rate <= 0)
        return entry.lost.load() ? -1.0 : 0.0;
    // Counted to the last frame handed over, not to the last sound: silence handed over after it
    // is held ahead all the same.
    const std::uint64_t heard = listenerFrame(entry);
    return double(entry.handedEnd - std::min(entry.handedEnd, heard)) / entry.rate;
}

void PortAudioOutput::close()
{
    givenUp_.reset();
    if (stream_ == nullptr)
        return;
    stopWatching(*stream_->entry);
    bool playingOut = false;
    {
        std::lock_guard guard(stream_->entry->lock);
        playingOut = stream_->entry->completing && !stream_->entry->drained;
    }
    if (playingOut) {
        // The device plays out the end while the next stream opens.
        finishEnding();
        ending_ = std::move(stream_);
        latency_ = 0.0;
        return;
    }
    std::shared_ptr<Stream> stream = std::move(stream_);
    latency_ = 0.0;
    closeOnDevice(stream);
}

void PortAudioOutput::finish()
{
    close();
    finishEnding();
}

void PortAudioOutput::finishEnding(bool playOut)
{
    if (ending_ == nullptr)
        return;
    std::shared_ptr<Stream> stream = std::move(ending_);
    if (playOut)
        waitForPlayOut(*stream->entry);
    closeOnDevice(stream);
}

void PortAudioOutput::loseStream()
{
    // Nothing here touches the stream again but to read what it counted; PortAudio's thread
    // closes it once it can.
    abandon(stream_);
    givenUp_ = std::move(stream_);
    latency_ = 0.0;
}
