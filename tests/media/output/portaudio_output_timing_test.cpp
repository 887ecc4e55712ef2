// The next song's stream starts while the last one's end still plays out, and its sound begins
// once that end is heard, by what each stream's device tells of when its frames are heard. A
// device may tell that wrongly: a sound server's client library takes a stream's start from when
// it heard of it, which a busy machine puts off, and then tells every frame of the stream that
// much later than it is heard. And a Pause tells where the song was heard, by what the device
// holds ahead. Here PortAudio is a device of the test's own, which plays each stream's frames from
// the moment the first of them is handed over, after a delay of its own (a sink's latency), at its
// rate, in buffers of a size of the test's choosing, and tells each stream's times off by a bias
// of the test's choosing.
#include "core/player/audio_renderer.h"
#include "core/player/music_player.h"
#include "core/player/player_test_support.h"
#include "media/filters/audio_render_filter.h"
#include "media/graph/media_graph.h"
#include "media/output/portaudio_device.h"
#include "media/output/portaudio_output.h"
#include "fake_portaudio_device.h"
#include "support/audio_files.h"
#include "support/audio_memory_source.h"
#include "support/event_counter.h"
#include "support/poll_until.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double device_rate = 48000.0;
constexpr int device_channels = 2;
constexpr double device_latency = 0.2; // seconds the device holds
constexpr unsigned long ten_ms = 480;

// What a stream played, by the device's own clock (what the test is told of it: its record).
struct played : fake_portaudio_device::stream_record
{
    std::mutex lock;
    std::int64_t written = 0;

    // When the frame is heard, in seconds of the clock (the record tells it as a moment).
    double heard_at(std::int64_t frame) const
    {
        return std::chrono::duration<double>(first_call.time_since_epoch()).count() + delay + double(frame) / device_rate;
    }
    // The frames heard by the moment (a fraction of the frame heard last, too).
    double heard_by(Clock::time_point moment) const
    {
        return std::chrono::duration<double>(moment - first_call).count() * device_rate - delay * device_rate;
    }
};

struct fake_stream
{
    PaStreamCallback* callback = nullptr;
    void* user = nullptr;
    PaStreamFinishedCallback* finished = nullptr;
    double bias = 0.0;
    double delay = 0.0;
    unsigned long frames_per_call = ten_ms;
    std::chrono::milliseconds halt_takes{0};
    std::shared_ptr<played> out;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    // The stream ended by itself (its callback completed it, or its server went away) and has not
    // been halted since: PortAudio's ALSA host reads it as not stopped until then.
    std::atomic<bool> ended_itself{false};
    std::thread driver;
    PaStreamInfo info{};
};

// The bias of the times told for the streams opened from now on (seconds; positive: later than
// heard), the device's own delay, the frames of its buffers, and how long a halt takes after the
// sound stopped (as a sound server stops a stream at once, while PortAudio waits for the
// callback's thread).
std::atomic<double> next_bias{0.0};
std::atomic<double> device_delay{0.0};
std::atomic<unsigned long> next_frames_per_call{ten_ms};
std::atomic<std::chrono::milliseconds> next_halt_takes{std::chrono::milliseconds(0)};
// How long after the device asks its stream's callback runs, and how many opens are refused.
std::atomic<std::chrono::milliseconds> callbacks_late{std::chrono::milliseconds(0)};
std::atomic<int> opens_refused{0};
std::mutex started_lock;
std::vector<std::shared_ptr<played>> started_streams;
// What fails in the device now, and what fails from the first buffer of silence a stream is handed
// after its sound (its end) on, for how long (0: until the test says), or once a stream has played
// that many frames of its sound.
using fake_portaudio_device::fault;
std::atomic<fault> device_fault{fault::none};
std::atomic<fault> fault_at_end{fault::none};
std::atomic<std::chrono::milliseconds> fault_at_end_lasts{std::chrono::milliseconds(0)};
std::atomic<fault> fault_after_played{fault::none};
std::atomic<std::int64_t> fault_after_frames{0};
// When the fault began, and when it ends by itself (the clock's count; 0: it does not).
std::atomic<Clock::rep> fault_began_at{0};
std::atomic<Clock::rep> fault_ends_at{0};
// Streams started so far, and the first whose end sets fault_at_end, or whose sound played sets
// fault_after_played (one started before, still playing out as an earlier test left it, does not).
std::atomic<int> streams_started_ever{0};
std::atomic<int> fault_from_stream{0};
std::atomic<int> fault_after_played_from{0};

void begin_fault(fault f, std::chrono::milliseconds lasting)
{
    const Clock::time_point now = Clock::now();
    fault_began_at.store(now.time_since_epoch().count());
    fault_ends_at.store(lasting.count() > 0 ? (now + lasting).time_since_epoch().count() : 0);
    device_fault.store(f);
}

// A fault that lasts a while is over once that while has passed.
void end_fault_in_time()
{
    Clock::rep ends = fault_ends_at.load();
    if (ends != 0 && Clock::now().time_since_epoch().count() >= ends && fault_ends_at.compare_exchange_strong(ends, 0))
        device_fault.store(fault::none);
}

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Hands the device's buffer over to the callback as the device plays it, every millisecond.
void drive(fake_stream* stream)
{
    played& out = *stream->out;
    const unsigned long frames_per_call = stream->frames_per_call;
    std::vector<std::int16_t> buffer(frames_per_call * device_channels);
    const auto held = static_cast<std::int64_t>(device_latency * device_rate);
    while (!stream->stop.load()) {
        end_fault_in_time();
        // A server that hangs asks for nothing; one that went away ends its streams.
        if (device_fault.load() == fault::hang) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (device_fault.load() == fault::gone)
            break;
        std::int64_t queued = 0;
        // When it has room for the next buffer: it asks then, as a device that plays in real time
        // does, not up to a millisecond later.
        Clock::time_point room{};
        {
            std::lock_guard guard(out.lock);
            if (out.written > 0) {
                const auto playedFrames = static_cast<std::int64_t>(
                    std::chrono::duration<double>(Clock::now() - out.first_call).count() * device_rate);
                queued = out.written - playedFrames;
                if (queued < 0)
                    out.starved = true;
                room = out.first_call + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            double(out.written + std::int64_t(frames_per_call) - held) / device_rate));
            }
        }
        if (queued + std::int64_t(frames_per_call) > held) {
            std::this_thread::sleep_until(std::min(room, Clock::now() + 1ms));
            continue;
        }
        bool fails_now = false;
        {
            std::lock_guard guard(out.lock);
            const Clock::time_point now = Clock::now();
            if (out.written == 0)
                out.first_call = now;
            // What the device has played by its clock, and what it tells of that as it asks.
            const auto by_clock =
                std::clamp(static_cast<std::int64_t>(out.heard_by(now)), std::int64_t(0), out.written);
            if (out.first_sound >= 0 && out.number >= fault_after_played_from.load() &&
                fault_after_played.load() != fault::none && by_clock - out.first_sound >= fault_after_frames.load())
                fails_now = true;
            else
                out.played_told = std::max(std::int64_t(0), std::min(out.written + std::int64_t(frames_per_call) - held,
                                                                     by_clock));
        }
        // The request it would make now is not made.
        if (fails_now) {
            begin_fault(fault_after_played.exchange(fault::none), std::chrono::milliseconds(0));
            continue;
        }
        // The buffer's first frame is heard by the device's own clock, from its first frame on, as
        // a sound card or server tells it: the time the device tells stays right however late this
        // thread runs after it counted what it holds.
        PaStreamCallbackTimeInfo time{};
        bool filled = false;
        {
            std::lock_guard guard(out.lock);
            time.currentTime = monotonic_seconds();
            out.asked_at = Clock::now();
            time.outputBufferDacTime = std::max(out.heard_at(out.written), time.currentTime + stream->delay) + stream->bias;
            filled = out.written >= held;
        }
        if (const std::chrono::milliseconds late = callbacks_late.load(); late.count() > 0 && filled)
            std::this_thread::sleep_for(late);
        const int result = stream->callback(nullptr, buffer.data(), frames_per_call, &time, 0, stream->user);
        if (result != paContinue) {
            std::lock_guard guard(out.lock);
            out.ended = Clock::now();
            break;
        }
        std::lock_guard guard(out.lock);
        bool silent = true;
        for (unsigned long f = 0; f < frames_per_call; ++f) {
            out.left.push_back(buffer[f * device_channels]);
            out.right.push_back(buffer[f * device_channels + 1]);
            if (buffer[f * device_channels] == 0)
                continue;
            silent = false;
            if (out.first_sound < 0)
                out.first_sound = out.written + std::int64_t(f);
            out.sound_end = out.written + std::int64_t(f) + 1;
        }
        out.written += frames_per_call;
        if (silent && out.sound_end >= 0 && out.number >= fault_from_stream.load() &&
            fault_at_end.load() != fault::none)
            begin_fault(fault_at_end.exchange(fault::none), fault_at_end_lasts.load());
    }
    const bool by_itself = !stream->stop.load();
    if (by_itself)
        stream->ended_itself.store(true);
    stream->running.store(false);
    if (stream->finished != nullptr)
        stream->finished(stream->user);
    if (by_itself && device_fault.load() == fault::gone) {
        std::lock_guard guard(out.lock);
        out.gone = Clock::now();
    }
}

void halt(fake_stream* stream)
{
    stream->stop.store(true);
    if (stream->driver.joinable())
        stream->driver.join();
    stream->ended_itself.store(false);
    if (stream->out != nullptr) {
        std::lock_guard guard(stream->out->lock);
        if (stream->out->halted == Clock::time_point{})
            stream->out->halted = Clock::now();
    }
}

} // namespace

namespace fake_portaudio_device {

void reset()
{
    next_bias.store(0.0);
    device_delay.store(0.0);
    next_frames_per_call.store(ten_ms);
    next_halt_takes.store(std::chrono::milliseconds(0));
    callbacks_late.store(std::chrono::milliseconds(0));
    opens_refused.store(0);
    fault_ends_at.store(0);
    device_fault.store(fault::none);
    fault_at_end.store(fault::none);
    fault_after_played.store(fault::none);
    std::lock_guard guard(started_lock);
    started_streams.clear();
}

void set_fault(fault f)
{
    fault_ends_at.store(0);
    if (f != fault::none)
        fault_began_at.store(Clock::now().time_since_epoch().count());
    device_fault.store(f);
}

void set_fault_at_next_end(fault f, std::chrono::milliseconds lasting)
{
    fault_from_stream.store(streams_started_ever.load() + 1);
    fault_at_end_lasts.store(lasting);
    fault_at_end.store(f);
}

void set_fault_after_played(fault f, std::chrono::milliseconds played)
{
    fault_after_played_from.store(streams_started_ever.load() + 1);
    fault_after_frames.store(static_cast<std::int64_t>(double(played.count()) / 1000.0 * device_rate));
    fault_after_played.store(f);
}

void set_frames_per_call(unsigned long frames)
{
    next_frames_per_call.store(frames);
}

void set_delay(std::chrono::milliseconds delay)
{
    device_delay.store(double(delay.count()) / 1000.0);
}

void set_callbacks_late_by(std::chrono::milliseconds late)
{
    callbacks_late.store(late);
}

void refuse_opens(int count)
{
    opens_refused.store(count);
}

void set_halts_take(std::chrono::milliseconds takes)
{
    next_halt_takes.store(takes);
}

bool faulty()
{
    end_fault_in_time();
    return device_fault.load() != fault::none;
}

std::chrono::steady_clock::time_point fault_began()
{
    return Clock::time_point(Clock::duration(fault_began_at.load()));
}

std::vector<stream_record> streams()
{
    std::lock_guard guard(started_lock);
    std::vector<stream_record> records;
    for (const std::shared_ptr<played>& out : started_streams) {
        std::lock_guard stream_guard(out->lock);
        records.push_back(*out);
    }
    return records;
}

int streams_started()
{
    std::lock_guard guard(started_lock);
    return int(started_streams.size());
}

double rate()
{
    return device_rate;
}

} // namespace fake_portaudio_device

// The PortAudio calls of the output, answered by the device above.
extern "C" {

PaError Pa_Initialize(void)
{
    return paNoError;
}

PaError Pa_Terminate(void)
{
    return paNoError;
}

const char* Pa_GetErrorText(PaError)
{
    return "the test's device failed";
}

PaDeviceIndex Pa_GetDefaultOutputDevice(void)
{
    return 0;
}

const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex)
{
    static PaDeviceInfo info = [] {
        PaDeviceInfo i{};
        i.name = "the test's device";
        i.maxOutputChannels = device_channels;
        i.defaultLowOutputLatency = 0.01;
        i.defaultHighOutputLatency = device_latency;
        i.defaultSampleRate = device_rate;
        return i;
    }();
    return &info;
}

PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters*, const PaStreamParameters*, double rate,
                      unsigned long, PaStreamFlags, PaStreamCallback* callback, void* user)
{
    if (rate != device_rate)
        return paInvalidSampleRate;
    // A server that hangs takes the stream (it asks it for nothing); one gone refuses it.
    if (device_fault.load() == fault::gone)
        return paDeviceUnavailable;
    for (int refused = opens_refused.load(); refused > 0;)
        if (opens_refused.compare_exchange_weak(refused, refused - 1))
            return paDeviceUnavailable;
    auto* s = new fake_stream;
    s->callback = callback;
    s->user = user;
    s->bias = next_bias.load();
    s->delay = device_delay.load();
    s->frames_per_call = next_frames_per_call.load();
    s->halt_takes = next_halt_takes.load();
    s->info.structVersion = 1;
    s->info.outputLatency = device_latency;
    s->info.sampleRate = device_rate;
    *stream = s;
    return paNoError;
}

PaError Pa_SetStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* finished)
{
    static_cast<fake_stream*>(stream)->finished = finished;
    return paNoError;
}

const PaStreamInfo* Pa_GetStreamInfo(PaStream* stream)
{
    return &static_cast<fake_stream*>(stream)->info;
}

PaError Pa_StartStream(PaStream* stream)
{
    auto* s = static_cast<fake_stream*>(stream);
    halt(s);
    if (device_fault.load() == fault::gone)
        return paDeviceUnavailable;
    s->stop.store(false);
    s->out = std::make_shared<played>();
    s->out->delay = s->delay;
    s->out->number = ++streams_started_ever;
    {
        std::lock_guard guard(started_lock);
        started_streams.push_back(s->out);
    }
    s->running.store(true);
    s->driver = std::thread(drive, s);
    return paNoError;
}

PaError Pa_AbortStream(PaStream* stream)
{
    auto* s = static_cast<fake_stream*>(stream);
    if (s->running.load() && s->out != nullptr) {
        {
            std::lock_guard guard(s->out->lock);
            if (s->out->halted == Clock::time_point{})
                s->out->halted = Clock::now();
        }
        std::this_thread::sleep_for(s->halt_takes);
    }
    halt(s);
    return paNoError;
}

PaError Pa_StopStream(PaStream* stream)
{
    return Pa_AbortStream(stream);
}

PaError Pa_CloseStream(PaStream* stream)
{
    auto* s = static_cast<fake_stream*>(stream);
    halt(s);
    delete s;
    return paNoError;
}

PaError Pa_IsStreamStopped(PaStream* stream)
{
    const auto* s = static_cast<fake_stream*>(stream);
    return s->running.load() || s->ended_itself.load() ? 0 : 1;
}

} // extern "C"

namespace {

double frames_ms_of(std::int64_t frames)
{
    return double(frames) * 1000.0 / device_rate;
}

// A song of `frames` frames of a constant level, then its end.
AudioOutput::Callback song(std::int64_t frames, std::shared_ptr<std::atomic<bool>> ended)
{
    auto left = std::make_shared<std::int64_t>(frames);
    return [left, ended](void* output, unsigned long count) {
        if (*left <= 0) {
            ended->store(true);
            return AudioOutput::Complete;
        }
        auto* samples = static_cast<std::int16_t*>(output);
        for (unsigned long f = 0; f < count; ++f) {
            const std::int16_t level = *left > 0 ? 1000 : 0;
            samples[f * device_channels] = level;
            samples[f * device_channels + 1] = level;
            *left -= *left > 0 ? 1 : 0;
        }
        return AudioOutput::Continue;
    };
}

struct biases
{
    const char* what;
    double last; // the bias of the times told for the stream whose end plays out
    double next; // and for the next one
    double delay; // the device's own delay
};

void PrintTo(const biases& b, std::ostream* os)
{
    *os << b.what;
}

// Each test begins with the device as it is by default, and none of its streams started: a call
// an earlier test gave up (a machine too busy for the output's bounds) has come back, so that a
// late start of that test's stream is not taken for this one's.
// Plays the samples through a graph of their own into the PortAudio output, on the test's device.
void play_samples(MediaGraph& graph, const std::vector<std::int16_t>& samples)
{
    auto* source = new MemorySourceFilter(int(device_rate), device_channels, samples);
    auto* render = new AudioRenderFilter(std::make_unique<PortAudioOutput>());
    graph.addFilter(source);
    graph.addFilter(render);
    ASSERT_TRUE(render->init(int(device_rate), device_channels));
    ASSERT_TRUE(graph.connect(0, 0, 1, 0));
    graph.chain = {source, render};
    graph.prepare();
    ASSERT_TRUE(graph.play());
}

template <class Param> class fake_device_test : public ::testing::TestWithParam<Param>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::poll_until(
            [] { return portaudio_device::run([] {}, 1s) == portaudio_device::Answer::Done; }, 60s, 10ms));
        fake_portaudio_device::reset();
    }
};

class PortAudioOutputTiming : public fake_device_test<biases>
{
};

// Whatever the device tells of when each stream's frames are heard, the next song's first sound
// is heard after the last song's end, and soon after it when the times told are right.
TEST_P(PortAudioOutputTiming, TheNextSongIsHeardAfterTheLastOnesEnd)
{
    PortAudioOutput output;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    int rate = int(device_rate);
    int channels = device_channels;
    device_delay.store(GetParam().delay);
    next_bias.store(GetParam().last);
    ASSERT_TRUE(output.open(rate, channels, song(std::int64_t(0.3 * device_rate), ended)));
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(test_support::poll_until([&] { return ended->load(); }, 30s));
    // As the player does when a song's decoder ends: the next song opens and starts while the
    // device plays out the last one's end.
    output.close();
    auto next_ended = std::make_shared<std::atomic<bool>>(false);
    next_bias.store(GetParam().next);
    ASSERT_TRUE(output.open(rate, channels, song(std::int64_t(0.3 * device_rate), next_ended)));
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(test_support::poll_until([&] { return next_ended->load(); }, 30s));
    output.close();

    std::shared_ptr<played> last, next;
    {
        std::lock_guard guard(started_lock);
        ASSERT_GE(started_streams.size(), 2u);
        last = started_streams[started_streams.size() - 2];
        next = started_streams.back();
    }
    std::lock_guard last_guard(last->lock);
    std::lock_guard next_guard(next->lock);
    if (last->starved || next->starved)
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    ASSERT_GE(last->sound_end, 0);
    ASSERT_GE(next->first_sound, 0);
    const double end = last->heard_at(last->sound_end);
    const double begins = next->heard_at(next->first_sound);
    EXPECT_GE(begins, end) << "the next song was heard " << (end - begins) * 1000.0 << " ms over the last one's end";
    // The silence between them: the output's margin, and no more than a few milliseconds besides
    // when the times are told right, whatever the device's delay. Only where the next stream began
    // before the last end was heard: a machine too busy to open it in time leaves a gap of its own.
    const bool in_time = next->heard_at(0) < end;
    if (GetParam().last == 0.0 && GetParam().next == 0.0 && in_time) {
        EXPECT_LE(begins - end, 0.006) << "silence of " << (begins - end) * 1000.0 << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Biases, PortAudioOutputTiming,
                         ::testing::Values(biases{"TimesRight", 0.0, 0.0, 0.0},
                                           // The next stream's start taken late: its frames told
                                           // late, by as much as a busy machine makes it.
                                           biases{"NextToldLate", 0.0, 0.005, 0.0},
                                           // The last stream's frames told early, as a
                                           // client library that drifted over a song tells them.
                                           biases{"LastToldEarly", -0.005, 0.0, 0.0},
                                           biases{"LastToldFarTooEarly", -0.015, 0.0, 0.0},
                                           // The same behind a sound card's latency.
                                           biases{"TimesRightBehindALatency", 0.0, 0.0, 0.03},
                                           biases{"NextToldLateBehindALatency", 0.0, 0.005, 0.03},
                                           biases{"LastToldEarlyBehindALatency", -0.005, 0.0, 0.03}),
                         [](const ::testing::TestParamInfo<biases>& info) { return info.param.what; });

// A song of a second of tone at a constant level, then `after` frames of silence or of more tone,
// paused as a second's 909.6 ms is heard: the last tone then still plays, and what the device
// holds ahead (200 ms) is all silence when silence follows.
struct pause_case
{
    const char* what;
    unsigned long frames_per_call;
    std::int64_t after;
    bool tone_after;
    std::chrono::milliseconds halt_takes{0};
};

void PrintTo(const pause_case& c, std::ostream* os)
{
    *os << c.what;
}

class PortAudioOutputPause : public fake_device_test<pause_case>
{
};

// Play resumes where the pause tells the song was heard: that is the first frame not heard,
// whatever the frames handed over after it hold. Within 2 ms: the position is told in whole
// milliseconds, and the device's clock may be 0.02% off the system's; a position one device
// buffer (10 or 50 ms) too far would resume past sound never heard, one too near would play
// again what was heard. Where the pause finds the song's end played out (no more frames handed
// over), the silence that fills up the last buffer is not the song's. Where the halt goes on after
// the sound stopped, the listener heard nothing after its beginning.
TEST_P(PortAudioOutputPause, TellsTheFirstFrameNotHeard)
{
    const pause_case& c = GetParam();
    constexpr std::int64_t second = std::int64_t(device_rate);
    std::vector<std::int16_t> samples(std::size_t(second + c.after) * device_channels, 0);
    std::fill(samples.begin(),
              samples.begin() + std::ptrdiff_t((c.tone_after ? second + c.after : second) * device_channels),
              std::int16_t(1000));
    constexpr double tolerance_ms = 2.0;
    // The window of the moments the position may stand for (from the pause to the moment the
    // sound stopped, or to the read of the position of a stream that plays its end out): wider
    // only on a machine too busy to tell a buffer's worth of difference, where the pause is tried
    // again.
    constexpr auto narrow = std::chrono::milliseconds(4);
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        next_frames_per_call.store(c.frames_per_call);
        next_halt_takes.store(c.halt_takes);
        MediaGraph graph;
        ASSERT_NO_FATAL_FAILURE(play_samples(graph, samples));
        std::shared_ptr<played> out;
        {
            std::lock_guard guard(started_lock);
            ASSERT_FALSE(started_streams.empty());
            out = started_streams.back();
        }
        // The song's milliseconds heard at a moment, by the device.
        const auto heard_ms = [&out](Clock::time_point moment) {
            std::lock_guard guard(out->lock);
            return out->first_sound < 0
                       ? -1.0
                       : (out->heard_by(moment) - double(out->first_sound)) * 1000.0 / device_rate;
        };
        ASSERT_TRUE(test_support::poll_until([&] { return heard_ms(Clock::now()) >= 909.6; }, 30s, 100us));
        const Clock::time_point paused = Clock::now();
        ASSERT_TRUE(graph.stop());
        const std::int64_t told = graph.position();
        const Clock::time_point read = Clock::now();
        bool starved = false;
        Clock::time_point stopped = read;
        {
            std::lock_guard guard(out->lock);
            starved = out->starved;
            if (out->halted != Clock::time_point{})
                stopped = out->halted;
        }
        const double from = heard_ms(paused);
        const double to = heard_ms(stopped);
        if (starved || stopped - paused > narrow) {
            if (attempt < 5)
                continue;
            GTEST_SKIP() << "the machine was too busy for the test's device to tell where the pause came";
        }
        std::printf("told %lld ms, heard %.1f to %.1f ms\n", static_cast<long long>(told), from, to);
        EXPECT_GE(double(told), from - tolerance_ms) << "heard " << from << " to " << to << " ms";
        EXPECT_LE(double(told), to + tolerance_ms) << "heard " << from << " to " << to << " ms";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, PortAudioOutputPause,
    ::testing::Values(pause_case{"TenMsBeforeSilence", ten_ms, std::int64_t(device_rate), false},
                      pause_case{"FiftyMsBeforeSilence", 5 * ten_ms, std::int64_t(device_rate), false},
                      pause_case{"FiftyMsInTone", 5 * ten_ms, std::int64_t(device_rate), true},
                      pause_case{"FiftyMsBeforeSilenceSlowHalt", 5 * ten_ms, std::int64_t(device_rate), false,
                                 std::chrono::milliseconds(30)},
                      // The song ends with its tone: its end plays out.
                      pause_case{"FiftyMsAtTheSongsEnd", 5 * ten_ms, 0, false}),
    [](const ::testing::TestParamInfo<pause_case>& info) { return info.param.what; });


// The device as it is by default, none of its streams started; each song played is handed over
// to its end (bounded).
class PortAudioOutputEnds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard guard(started_lock);
            started_streams.clear();
        }
        device_delay.store(0.0);
        next_bias.store(0.0);
    }
    // Opens and starts a song of that many seconds on the output, and waits until its last
    // buffer has been handed over (its end plays out).
    static bool hand_over(PortAudioOutput& output, double seconds)
    {
        int rate = int(device_rate);
        int channels = device_channels;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        return output.open(rate, channels, song(std::int64_t(seconds * device_rate), ended)) && output.start() &&
               test_support::poll_until([&] { return ended->load(); }, 30s);
    }
};

// A song shorter than the device's buffer is handed over whole while the end of the song before it
// still plays out; the player then opens the next song, halting its graph first and closing the
// short song's stream. Neither end is dropped: each stream is halted only once its end was heard.
TEST_F(PortAudioOutputEnds, TheNextOpenAfterAShortSongCutsNoEndStillPlayingOut)
{
    auto output = std::make_unique<PortAudioOutput>();
    ASSERT_TRUE(hand_over(*output, 0.3));
    output->close();
    ASSERT_TRUE(hand_over(*output, 0.03));
    // As the player's graph does as it opens the next song.
    output->abort();
    output->close();
    // The output goes at once; the stream whose end still plays out is closed once it was heard.
    output.reset();
    ASSERT_TRUE(test_support::poll_until(
        [] {
            std::lock_guard guard(started_lock);
            std::lock_guard stream_guard(started_streams.back()->lock);
            return started_streams.back()->halted != Clock::time_point{};
        },
        std::chrono::seconds(30)))
        << "the end that played out as the output went was never closed";

    std::lock_guard guard(started_lock);
    ASSERT_GE(started_streams.size(), 2u);
    for (std::size_t i = started_streams.size() - 2; i < started_streams.size(); ++i) {
        played& stream = *started_streams[i];
        std::lock_guard stream_guard(stream.lock);
        if (stream.starved)
            GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
        ASSERT_GE(stream.sound_end, 0);
        ASSERT_NE(stream.halted, Clock::time_point{});
        const double halted = std::chrono::duration<double>(stream.halted.time_since_epoch()).count();
        EXPECT_GE(halted, stream.heard_at(stream.sound_end))
            << (i + 2 == started_streams.size() ? "the long" : "the short") << " song's end was dropped "
            << (stream.heard_at(stream.sound_end) - halted) * 1000.0 << " ms before it was heard";
    }
}

// A control (a pause, a seek, Next) as the last song's end plays out, nothing opened after it:
// the end is cut at once, and the song played next does not wait for it.
// An output that goes as its end plays out (the player's graph goes with it when the next song
// cannot be read) leaves that end to play out on its own: a control then cuts it all the same.
TEST_F(PortAudioOutputEnds, AControlCutsTheEndOfAnOutputThatWent)
{
    auto output = std::make_unique<PortAudioOutput>();
    ASSERT_TRUE(hand_over(*output, 0.3));
    output->abort();
    output->close();
    output.reset();
    const double cut_at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    cutEndsPlayingOut();

    std::lock_guard guard(started_lock);
    ASSERT_FALSE(started_streams.empty());
    played& last = *started_streams.back();
    std::lock_guard last_guard(last.lock);
    ASSERT_GE(last.sound_end, 0);
    const double end_heard = last.heard_at(last.sound_end);
    if (last.starved || end_heard < cut_at + 0.05)
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    ASSERT_NE(last.halted, Clock::time_point{}) << "the end was not cut";
    const double halted = std::chrono::duration<double>(last.halted.time_since_epoch()).count();
    EXPECT_LT(halted, end_heard) << "the end played out " << (halted - cut_at) * 1000.0 << " ms after the control";
}

TEST_F(PortAudioOutputEnds, AControlCutsTheEndThatPlaysOut)
{
    auto output = std::make_unique<PortAudioOutput>();
    ASSERT_TRUE(hand_over(*output, 0.3));
    const double cut_at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    output->cut();
    output->close();
    ASSERT_TRUE(hand_over(*output, 0.1));
    output->close();
    output.reset();

    std::lock_guard guard(started_lock);
    ASSERT_GE(started_streams.size(), 2u);
    played& last = *started_streams[started_streams.size() - 2];
    played& next = *started_streams.back();
    std::lock_guard last_guard(last.lock);
    std::lock_guard next_guard(next.lock);
    ASSERT_GE(last.sound_end, 0);
    ASSERT_GE(next.first_sound, 0);
    const double end_heard = last.heard_at(last.sound_end);
    // The device holds 200 ms: the end was still to be heard when the control came, unless the
    // machine was too busy to hand it over in time.
    if (last.starved || next.starved || end_heard < cut_at + 0.05)
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    ASSERT_NE(last.halted, Clock::time_point{});
    const double halted = std::chrono::duration<double>(last.halted.time_since_epoch()).count();
    EXPECT_LT(halted, end_heard) << "the end played out " << (halted - cut_at) * 1000.0 << " ms after the control";
    if (next.heard_at(0) < end_heard) {
        EXPECT_LT(next.heard_at(next.first_sound), end_heard) << "the next song waited for the end cut";
    }
}

// A stream started with its sound held back hands the device silence for as long as the hold
// lasts, however long that is, and its sound, whole, once the hold is let go.
TEST_F(PortAudioOutputEnds, AStreamHeldBackHandsOverSilenceUntilTheHoldIsLetGo)
{
    PortAudioOutput output;
    const auto frames = std::int64_t(0.3 * device_rate);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto hold = std::make_shared<std::atomic<bool>>(true);
    int rate = int(device_rate);
    int channels = device_channels;
    output.holdBack(hold);
    ASSERT_TRUE(output.open(rate, channels, song(frames, ended)));
    ASSERT_TRUE(output.start());
    std::shared_ptr<played> out;
    {
        std::lock_guard guard(started_lock);
        ASSERT_FALSE(started_streams.empty());
        out = started_streams.back();
    }
    // Twice what the device holds: its first fill and the stream's lead-in are long past.
    const auto held = std::int64_t(2 * device_latency * device_rate);
    ASSERT_TRUE(test_support::poll_until(
        [&out, held] {
            std::lock_guard guard(out->lock);
            return out->written >= held;
        },
        30s));
    std::int64_t let_go_at = 0;
    {
        std::lock_guard guard(out->lock);
        EXPECT_LT(out->first_sound, 0) << "sound handed over at frame " << out->first_sound << " while held back";
        let_go_at = out->written;
    }
    hold->store(false);
    ASSERT_TRUE(test_support::poll_until([&] { return ended->load(); }, 30s));
    output.close();
    std::lock_guard guard(out->lock);
    EXPECT_GE(out->first_sound, let_go_at);
    EXPECT_EQ(out->sound_end - out->first_sound, frames);
}

// ---- the player's last song on this device ---------------------------------------------------

// The FFmpeg renderer under a kind of its own, which tells the test of each end it reports, once
// it has reported it to the player.
constexpr int counted_ffmpeg_kind = 61;

struct last_song_control
{
    const char* what;
    std::function<void(core2::music_player&)> use;
};

void PrintTo(const last_song_control& c, std::ostream* os)
{
    *os << c.what;
}

class TheLastSongsEnd : public PortAudioOutputEnds, public ::testing::WithParamInterface<last_song_control>
{
};

// A list of one song, played by the player through the FFmpeg renderer and this output: its end
// has been reported, and the device plays it out (it holds 200 ms), when a control comes. Nothing
// is opened ahead of it, the renderer's own stream plays the end: the control cuts it there and
// then, none of it is heard after the control.
TEST_P(TheLastSongsEnd, IsCutByAControlAsItPlaysOut)
{
    tavrolinde_test::temp_dir dir;
    const std::string file = dir.file("last.flac");
    ASSERT_TRUE(audio_test::makeSong(file, {.rate = int(device_rate), .seconds = 0.5, .codec = {"-c:a", "flac"}}));
    auto ends = std::make_shared<test_support::event_counter>();
    core2::register_renderer(counted_ffmpeg_kind, [ends](std::function<void()> on_finished) {
        return std::make_unique<core2::ffmpeg_renderer>([ends, on_finished] {
            on_finished();
            ends->add();
        });
    });
    playertest::recorded_actions actions;
    core2::music_player player;
    player.create_renderer(counted_ffmpeg_kind);
    player.set_volume(1.0);
    player.jump(new playertest::memory_source({playertest::song(file)}));
    player.play();
    ASSERT_TRUE(ends->wait_for(1, 30s));
    // The player has taken the end: it handles what was handed to it in order.
    player.create_renderer(counted_ffmpeg_kind);
    const double control_at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    GetParam().use(player);

    std::shared_ptr<played> out;
    {
        std::lock_guard guard(started_lock);
        ASSERT_FALSE(started_streams.empty());
        out = started_streams.front();
    }
    const auto now = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
    // Halted, or its end heard (well past when it was to be heard).
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            std::lock_guard guard(out->lock);
            return out->halted != Clock::time_point{} || now() > out->heard_at(out->sound_end) + 0.1;
        },
        30s));
    player.shutdown();
    std::lock_guard guard(out->lock);
    ASSERT_GE(out->sound_end, 0);
    const double end_heard = out->heard_at(out->sound_end);
    if (out->starved || end_heard < control_at + 0.05)
        GTEST_SKIP() << "the machine was too busy for the end to be still playing out at the control";
    ASSERT_NE(out->halted, Clock::time_point{}) << "the end played out after the control";
    const double halted = std::chrono::duration<double>(out->halted.time_since_epoch()).count();
    EXPECT_LT(halted, end_heard) << "the end played out " << (halted - control_at) * 1000.0
                                 << " ms after the control";
}

INSTANTIATE_TEST_SUITE_P(
    Controls, TheLastSongsEnd,
    ::testing::Values(last_song_control{"Pause", [](core2::music_player& p) { p.pause(); }},
                      last_song_control{"Seek", [](core2::music_player& p) { p.seek(100); }},
                      last_song_control{"Quit", [](core2::music_player& p) { p.shutdown(); }}),
    [](const ::testing::TestParamInfo<last_song_control>& info) { return info.param.what; });

} // namespace

// ---- whether the stream sounds ---------------------------------------------------------------

namespace {

struct sounding_case
{
    const char* what;
    // Started as the end of the stream before plays out; else held back until the test lets it go.
    bool behind_an_end;
    // How much later than they are heard the stream's own times are told (seconds): a sound
    // server's client library that fixes a new stream's timeline late.
    double own_times_late;
};

void PrintTo(const sounding_case& c, std::ostream* os)
{
    *os << c.what;
}

class PortAudioOutputSounding : public fake_device_test<sounding_case>
{
};

// A stream sounds from the moment the listener hears its first sound, not once it was handed over
// (about the device's latency before), nor by the stream's own times where those run late: behind
// an end, on the timeline of the stream before, which placed that sound.
TEST_P(PortAudioOutputSounding, SaysItSoundsFromTheMomentItsFirstSoundIsHeard)
{
    PortAudioOutput output;
    int rate = int(device_rate);
    int channels = device_channels;
    auto hold = std::make_shared<std::atomic<bool>>(!GetParam().behind_an_end);
    if (GetParam().behind_an_end) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(output.open(rate, channels, song(std::int64_t(0.3 * device_rate), ended)));
        ASSERT_TRUE(output.start());
        ASSERT_TRUE(test_support::poll_until([&] { return ended->load(); }, 30s));
        output.close();
    } else {
        output.holdBack(hold);
    }
    next_bias.store(GetParam().own_times_late);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    rate = int(device_rate);
    channels = device_channels;
    ASSERT_TRUE(output.open(rate, channels, song(std::int64_t(0.3 * device_rate), ended)));
    ASSERT_TRUE(output.start());
    std::shared_ptr<played> out;
    {
        std::lock_guard guard(started_lock);
        ASSERT_FALSE(started_streams.empty());
        out = started_streams.back();
    }
    if (!GetParam().behind_an_end) {
        // Held back well past the device's first fill and the stream's lead-in: only silence.
        const auto held = std::int64_t(2 * device_latency * device_rate);
        ASSERT_TRUE(test_support::poll_until(
            [&] {
                std::lock_guard guard(out->lock);
                return out->written >= held;
            },
            30s, 1ms));
        EXPECT_FALSE(output.sounding()) << "a stream held back tells it sounds";
        hold->store(false);
    }
    // Once its first sound was handed over, and before the device played it.
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            std::lock_guard guard(out->lock);
            return out->first_sound >= 0;
        },
        30s, 1ms));
    Clock::time_point heard;
    {
        std::lock_guard guard(out->lock);
        heard = out->first_call + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      out->delay + double(out->first_sound) / device_rate));
    }
    const bool early = Clock::now() + 5ms < heard;
    const bool told_early = output.sounding();
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() > heard + 20ms; }, 30s, 1ms));
    {
        std::lock_guard guard(out->lock);
        if (out->starved)
            GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    }
    if (early)
        EXPECT_FALSE(told_early) << "the stream tells it sounds as its first sound is handed over, before it is heard";
    EXPECT_FALSE(output.soundingAt(heard - 2ms)) << "the stream tells it sounds before its first sound is heard";
    EXPECT_TRUE(output.soundingAt(heard + 2ms)) << "the listener hears the stream's first sound, and it tells it does not sound";
    ASSERT_TRUE(test_support::poll_until([&] { return ended->load(); }, 30s));
    output.close();
}

INSTANTIATE_TEST_SUITE_P(Starts, PortAudioOutputSounding,
                         ::testing::Values(sounding_case{"BehindTheEndOfTheStreamBefore", true, 0.0},
                                           sounding_case{"BehindAnEndWithItsOwnTimesLate", true, 0.005},
                                           sounding_case{"HeldBack", false, 0.0}),
                         [](const ::testing::TestParamInfo<sounding_case>& info) { return info.param.what; });

// ---- halts that take a while, or hang ----------------------------------------------------------

// The device as it is by default, none of its streams started; left so, its thread free again, for
// whatever test comes next (a halt here may hold it up past the output's bound).
class PortAudioOutputSlowHalt : public fake_device_test<int>
{
protected:
    void TearDown() override
    {
        fake_portaudio_device::reset();
        ASSERT_TRUE(test_support::poll_until(
            [] { return portaudio_device::run([] {}, 1s) == portaudio_device::Answer::Done; }, 60s, 10ms));
    }
};

// The next song's stream starts as the last song's end plays out, its sound to begin once that end
// is heard (told here 300 ms late: a busy machine put the last stream's timeline off), and the
// device takes a while to close the stream of that end (as a PortAudio close can on a slow
// machine). A control halts the next stream first: nothing of its sound is handed over after the
// control, however long the close of the end takes.
TEST_F(PortAudioOutputSlowHalt, AControlHaltsTheNextStreamBeforeTheEndPlayingOutIsClosed)
{
    constexpr auto late_by = 300ms;
    PortAudioOutput output;
    int rate = int(device_rate);
    int channels = device_channels;
    auto last_ended = std::make_shared<std::atomic<bool>>(false);
    next_bias.store(std::chrono::duration<double>(late_by).count());
    next_halt_takes.store(std::chrono::milliseconds(600));
    ASSERT_TRUE(output.open(rate, channels, song(std::int64_t(0.3 * device_rate), last_ended)));
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(test_support::poll_until([&] { return last_ended->load(); }, 30s));
    output.close();
    next_bias.store(0.0);
    next_halt_takes.store(std::chrono::milliseconds(0));
    auto next_ended = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(output.open(rate, channels, song(std::int64_t(device_rate), next_ended)));
    ASSERT_TRUE(output.start());
    std::shared_ptr<played> last, next;
    {
        std::lock_guard guard(started_lock);
        ASSERT_GE(started_streams.size(), 2u);
        last = started_streams[started_streams.size() - 2];
        next = started_streams.back();
    }
    // The next stream has filled the device's buffer, with silence: the end before it is still
    // heard. Its sound is handed over about a buffer ahead of the moment that end is told heard.
    const auto held = std::int64_t(device_latency * device_rate);
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            std::lock_guard guard(next->lock);
            return next->written >= held;
        },
        30s));
    {
        std::lock_guard last_guard(last->lock);
        std::lock_guard next_guard(next->lock);
        const double sound_due =
            last->heard_at(last->sound_end) + std::chrono::duration<double>(late_by).count() - device_latency;
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        if (last->starved || next->starved || next->first_sound >= 0 || sound_due < now + 0.1)
            GTEST_SKIP() << "the machine was too busy to give the control well before the next stream's sound";
    }
    output.cut();
    {
        std::lock_guard guard(next->lock);
        ASSERT_NE(next->halted, Clock::time_point{}) << "the control did not halt the next stream";
        EXPECT_LT(next->first_sound, 0) << "the next stream handed over its sound after the control, "
                                        << frames_ms_of(next->written - next->first_sound) << " ms of it before its halt";
    }
    output.close();
}

// A sound server that hangs: the device stops asking for sound, and the halt that follows does not
// come back (PortAudio waits for the stream's thread) within the output's bound, which gives the
// stream up. The place heard stays where the device had played the song at its last request, by
// its own account, as before the halt: not what was handed over less the stream's latency (the
// device holds more than that: its sink's own delay too).
TEST_F(PortAudioOutputSlowHalt, AStreamGivenUpInAHaltThatHungStandsWhereTheDevicePlayedIt)
{
    device_delay.store(0.05);
    next_frames_per_call.store(5 * ten_ms);
    next_halt_takes.store(PortAudioOutput::callBound + 1000ms);
    const auto frames = std::int64_t(2 * device_rate);
    std::vector<std::int16_t> samples(std::size_t(frames) * device_channels, std::int16_t(1000));
    fake_portaudio_device::set_fault_after_played(fault::hang, 500ms);
    MediaGraph graph;
    ASSERT_NO_FATAL_FAILURE(play_samples(graph, samples));
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::faulty(); }, 30s)) << "the device never hung";
    // Well past the request the device did not make.
    const Clock::time_point hung = fake_portaudio_device::fault_began();
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= hung + 200ms; }, 30s));
    const std::int64_t before = graph.position();
    const int given_up = PortAudioOutput::lostStreams();
    ASSERT_TRUE(graph.stop());
    ASSERT_GT(PortAudioOutput::lostStreams(), given_up) << "the halt came back: the stream was not given up";
    const std::int64_t after = graph.position();

    std::lock_guard guard(started_lock);
    ASSERT_FALSE(started_streams.empty());
    played& out = *started_streams.back();
    std::lock_guard out_guard(out.lock);
    if (out.starved)
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    ASSERT_GE(out.first_sound, 0);
    const double told = frames_ms_of(out.played_told - out.first_sound);
    // In whole ms; and the device's clock may be 0.02% off the system's.
    EXPECT_NEAR(double(after), told, 3.0) << "before the halt: " << before << " ms";
    EXPECT_NEAR(double(before), told, 3.0);
}

// ---- the player on a device that pauses as an end plays out ----------------------------------

// A sound server held up for a while, for less than a stream may go without asking (its latency
// and the output's stall bound), as the end of a song plays out: the device then goes on, plays
// that end, and the next song follows. The player completes the song and plays the next one; it
// does not take the pause for a stream lost.
class PlayerOnAPausingDevice : public fake_device_test<std::chrono::milliseconds>
{
protected:
    void SetUp() override
    {
        fake_device_test::SetUp();
        for (const char* name : {"a.wav", "b.wav"}) {
            audio_test::SongFile tone;
            tone.rate = int(device_rate);
            tone.seconds = 1.0;
            ASSERT_TRUE(audio_test::makeSong(dir.path() / name, tone));
        }
        player.create_renderer(core2::ffmpeg_renderer_kind);
    }
    void TearDown() override
    {
        player.shutdown();
        fake_portaudio_device::reset();
    }
    bool recorded(const std::string& file, const std::string& action)
    {
        for (const playertest::listen& l : actions.listens())
            if (l.song == "s" + dir.file(file) && l.action == action)
                return true;
        return false;
    }

    tavrolinde_test::temp_dir dir;
    playertest::recorded_actions actions;
    core2::music_player player;
};

TEST_P(PlayerOnAPausingDevice, CompletesTheSongWhoseEndThePauseHeldUpAndPlaysTheNext)
{
    const Clock::time_point before = Clock::now();
    fake_portaudio_device::set_fault_at_next_end(fault::hang, GetParam());
    player.jump(new playertest::memory_source({playertest::song(dir.file("a.wav")), playertest::song(dir.file("b.wav"))}));
    player.play();
    ASSERT_TRUE(test_support::poll_until(
        [this] { return recorded("b.wav", "play") || !player.is_playing(); }, 60s))
        << "the player neither went on nor stopped";
    EXPECT_GT(fake_portaudio_device::fault_began(), before) << "the device never paused";
    EXPECT_TRUE(recorded("a.wav", "complete")) << "the song whose end the device paused in was not completed";
    EXPECT_TRUE(recorded("b.wav", "play")) << "the next song did not play";
    EXPECT_EQ(player.current_song().file_name, dir.file("b.wav"));
}

INSTANTIATE_TEST_SUITE_P(Pauses, PlayerOnAPausingDevice, ::testing::Values(500ms, 1500ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return std::to_string(info.param.count()) + "Ms";
                         });

} // namespace
