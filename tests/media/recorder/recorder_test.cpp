#include "media/output/portaudio_device.h"
#include "media/recorder/audio_recorder.h"
#include "media/recorder/portaudio_recorder.h"
#include "support/alsa_file_device.h"
#include "support/audio_signals.h"
#include "support/audio_test_recorders.h"
#include "support/poll_until.h"
#include "support/pulse_sound_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

// PortAudio's stream calls in this test program go through these and are passed on: a call on a
// stream PortAudio has already closed (and freed) is counted. PortAudio itself is not built with
// the sanitizer, which would not see its reads of the freed stream.
namespace {
std::mutex watched_lock;
std::set<PaStream*> closed_streams;
int calls_on_closed_streams = 0;

template <typename Call> Call passed_on(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

void watch_call(PaStream* stream)
{
    std::lock_guard guard(watched_lock);
    calls_on_closed_streams += closed_streams.count(stream) > 0 ? 1 : 0;
}
} // namespace

extern "C" PaError Pa_OpenDefaultStream(PaStream** stream, int inputs, int outputs, PaSampleFormat format,
                                        double rate, unsigned long frames, PaStreamCallback* callback, void* user)
{
    static const auto call =
        passed_on<PaError (*)(PaStream**, int, int, PaSampleFormat, double, unsigned long, PaStreamCallback*, void*)>(
            "Pa_OpenDefaultStream");
    const PaError error = call(stream, inputs, outputs, format, rate, frames, callback, user);
    if (error == paNoError) {
        std::lock_guard guard(watched_lock);
        closed_streams.erase(*stream); // a new stream where a closed one was
    }
    return error;
}

extern "C" PaError Pa_AbortStream(PaStream* stream)
{
    static const auto call = passed_on<PaError (*)(PaStream*)>("Pa_AbortStream");
    watch_call(stream);
    return call(stream);
}

extern "C" PaError Pa_CloseStream(PaStream* stream)
{
    static const auto call = passed_on<PaError (*)(PaStream*)>("Pa_CloseStream");
    watch_call(stream);
    const PaError error = call(stream);
    if (error == paNoError) {
        std::lock_guard guard(watched_lock);
        closed_streams.insert(stream);
    }
    return error;
}

namespace {

using test_support::alsa_file_device;

// A recorder that counts its calls, to see what the manager does with it.
struct counted_recorder : core2::audio_recorder
{
    static inline int starts = 0, stops = 0, alive = 0;
    counted_recorder() { ++alive; }
    ~counted_recorder() override { --alive; }
    bool start(const std::filesystem::path&) override { return ++starts > 0; }
    void stop() override { ++stops; }
    int sample_rate() const override { return 11025; }
    int channels() const override { return 1; }
};
constexpr int counted_type = 201;

TEST(RecorderManager, SelectStartStop)
{
    test_support::register_test_recorders();
    core2::register_recorder(counted_type, [] { return std::make_unique<counted_recorder>(); });
    EXPECT_FALSE(core2::register_recorder(core2::recorder_manager::portaudio_type,
                                          [] { return std::unique_ptr<core2::audio_recorder>(); }));

    core2::recorder_manager manager;
    EXPECT_FALSE(manager.start("/tmp/none.raw"));
    EXPECT_EQ(manager.sample_rate(), 0);
    EXPECT_EQ(manager.channels(), 0);
    manager.select_recorder(999);
    EXPECT_FALSE(manager.start("/tmp/none.raw"));
    EXPECT_EQ(manager.sample_rate(), 0);

    manager.select_recorder(counted_type);
    EXPECT_EQ(manager.sample_rate(), 11025);
    EXPECT_EQ(manager.channels(), 1);
    EXPECT_TRUE(manager.start("/tmp/a.raw"));
    EXPECT_TRUE(manager.is_recording());
    EXPECT_FALSE(manager.start("/tmp/b.raw")); // the first recording goes on untouched
    EXPECT_EQ(counted_recorder::starts, 1);
    EXPECT_EQ(counted_recorder::stops, 0);
    manager.stop();
    manager.stop();
    EXPECT_FALSE(manager.is_recording());

    // Selecting while recording deletes the running recorder and clears the flag.
    EXPECT_TRUE(manager.start("/tmp/a.raw"));
    manager.select_recorder(test_support::failing_recorder_type);
    EXPECT_EQ(counted_recorder::alive, 0);
    EXPECT_FALSE(manager.is_recording());
    EXPECT_FALSE(manager.start("/tmp/a.raw"));
    EXPECT_FALSE(manager.is_recording());

    tavrolinde_test::temp_dir dir;
    test_support::set_recorded_clip(audio_test::music(11025, 1, 11025));
    manager.select_recorder(test_support::file_recorder_type);
    EXPECT_TRUE(manager.start(dir.file("clip.raw")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("clip.raw")), 11025u * 2);
}

// The stream calls of the PortAudio recorder, scripted: no real device is touched.
class scripted_recorder : public core2::portaudio_recorder
{
public:
    bool open_ok = true, start_ok = true;
    int closes = 0;

protected:
    bool open_stream() override
    {
        if (open_ok)
            stream_ = this;
        return open_ok;
    }
    bool start_stream() override { return start_ok; }
    void stop_stream() override {}
    void close_stream() override { ++closes; }
};

TEST(PortAudioRecorder, FailuresLeaveNothingOpenAndARetryWritesAFreshFile)
{
    tavrolinde_test::temp_dir dir;
    scripted_recorder recorder;
    EXPECT_EQ(recorder.sample_rate(), 11025);
    EXPECT_EQ(recorder.channels(), 1);

    EXPECT_FALSE(recorder.start(dir.path() / "missing-folder" / "a.raw"));
    EXPECT_FALSE(recorder.file_open());

    recorder.open_ok = false; // no input device
    EXPECT_FALSE(recorder.start(dir.path() / "no-device.raw"));
    EXPECT_FALSE(recorder.file_open());
    EXPECT_FALSE(recorder.stream_open());

    recorder.open_ok = true;
    recorder.start_ok = false; // the stream opens but will not start
    EXPECT_FALSE(recorder.start(dir.path() / "no-start.raw"));
    EXPECT_FALSE(recorder.file_open());
    EXPECT_FALSE(recorder.stream_open());
    EXPECT_EQ(recorder.closes, 1);

    recorder.start_ok = true;
    ASSERT_TRUE(recorder.start(dir.path() / "retry.raw"));
    const std::int16_t samples[] = {1, -2, 3};
    EXPECT_EQ(recorder.on_captured(samples, 3), 0);
    EXPECT_EQ(recorder.on_captured(nullptr, 3), 1); // no input ends the stream
    recorder.stop();
    EXPECT_FALSE(recorder.captured_nothing());
    recorder.stop();
    EXPECT_EQ(recorder.closes, 2);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "retry.raw"), 6u);
    // A failed start leaves no clip file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-device.raw"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-start.raw"));

    // A start while recording first ends the earlier recording.
    ASSERT_TRUE(recorder.start(dir.path() / "one.raw"));
    ASSERT_TRUE(recorder.start(dir.path() / "two.raw"));
    EXPECT_EQ(recorder.closes, 3);
    // A stream that opened and gave no sound captured nothing.
    recorder.stop();
    EXPECT_TRUE(recorder.captured_nothing());
}

// Until PortAudio has scanned the devices (bounded).
bool devices_scanned()
{
    return test_support::poll_until([] { return portaudio_device::prepare(true); }, std::chrono::seconds(300),
                                    std::chrono::milliseconds(50));
}

// In the child: the default device is the ALSA file device, or a card that does not exist.
TEST(PortAudioRecorderChild, RecordsTheDefaultInput)
{
    if (!alsa_file_device::in_child())
        GTEST_SKIP() << "runs only inside PortAudioRecorder.RecordsThroughAlsa";
    std::filesystem::path home = alsa_file_device::child_home();
    // Once the devices are scanned (bounded), a start opens the stream itself.
    ASSERT_TRUE(devices_scanned());
    core2::portaudio_recorder recorder;
    if (std::getenv("TAVROLINDE_NO_CARD") != nullptr) {
        EXPECT_FALSE(recorder.start(home / "mic.raw"));
        EXPECT_FALSE(recorder.file_open());
        EXPECT_FALSE(recorder.stream_open());
        return;
    }
    ASSERT_TRUE(recorder.start(home / "mic.raw"));
    // The file device delivers without pacing: the clip is there almost at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::filesystem::file_size(home / "mic.raw", ec) < std::filesystem::file_size(home / "in.raw") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder.stop();
    EXPECT_FALSE(recorder.stream_open());
}

TEST(PortAudioRecorder, RecordsThroughAlsa)
{
    if (alsa_file_device::in_child())
        GTEST_SKIP();
    const auto clip = audio_test::music(11025, 1, 11025 * 2);
    {
        alsa_file_device device;
        audio_test::writeRaw(device.input(), clip);
        ASSERT_TRUE(device.run_child("PortAudioRecorderChild.RecordsTheDefaultInput")) << device.child_log();
        auto recorded = audio_test::readRaw(device.home() / "mic.raw");
        ASSERT_GE(recorded.size(), clip.size());
        EXPECT_TRUE(std::equal(clip.begin(), clip.end(), recorded.begin()));
    }
    {
        alsa_file_device device;
        std::filesystem::remove(device.input());
        std::ofstream(device.home() / ".asoundrc") << "pcm.!default {\n  type hw\n  card 7\n}\n";
        ASSERT_TRUE(device.run_child("PortAudioRecorderChild.RecordsTheDefaultInput", {"TAVROLINDE_NO_CARD=1"}))
            << device.child_log();
        // The start failed: no clip file is left.
        EXPECT_FALSE(std::filesystem::exists(device.home() / "mic.raw"));
    }
}

// In the child, whose default device is a sound server: the server hangs as the recording
// ends. The recording's stop is left out, so that its close is the call that meets the server.
class hanging_close_recorder : public core2::portaudio_recorder
{
public:
    bool hung = false;

protected:
    void stop_stream() override { hung = test_support::pulse_sound_server::signal_from_child(SIGSTOP); }
};

TEST(PortAudioRecorderChild, ClosesAStreamOnceWhenItsCloseComesBackLate)
{
    if (!alsa_file_device::in_child())
        GTEST_SKIP() << "runs only inside PortAudioRecorder.ClosesAStreamOnceWhenItsCloseComesBackLate";
    using namespace std::chrono_literals;
    {
        // Lets the server go on, also when a check failed.
        struct resume_server
        {
            ~resume_server() { test_support::pulse_sound_server::signal_from_child(SIGCONT); }
        } resumed;
        ASSERT_TRUE(devices_scanned());
        hanging_close_recorder recorder;
        ASSERT_TRUE(recorder.start(alsa_file_device::child_home() / "mic.raw"));
        recorder.stop();
        ASSERT_TRUE(recorder.hung);
        EXPECT_FALSE(recorder.stream_open());
        EXPECT_EQ(portaudio_device::lateCalls(), 1) << "the close did not outlast its bound";
    }
    // The late close comes back and frees the stream; what is asked after it runs once PortAudio
    // has made the calls posted before, which do not touch the stream again.
    EXPECT_TRUE(test_support::poll_until([] { return !portaudio_device::busy(); }, 60s, 10ms));
    EXPECT_EQ(portaudio_device::run([] {}, 60s), portaudio_device::Answer::Done);
    std::lock_guard guard(watched_lock);
    EXPECT_EQ(closed_streams.size(), 1u);
    EXPECT_EQ(calls_on_closed_streams, 0) << "a stream was closed again";
}

// In the child, whose default device is a sound server that hangs from before the start, as one
// can at login: a recording started then (the window is up, the scan of the devices waits on the
// server) neither waits for the scan nor fails; it records once the server answers and the scan
// has ended, and its stream is closed once as it stops.
TEST(PortAudioRecorderChild, StartsWithoutWaitingForTheScanAndRecordsOnceItHasEnded)
{
    if (!alsa_file_device::in_child())
        GTEST_SKIP() << "runs only inside PortAudioRecorder.StartsWithoutWaitingForTheScanAndRecordsOnceItHasEnded";
    using namespace std::chrono_literals;
    struct resume_server
    {
        ~resume_server() { test_support::pulse_sound_server::signal_from_child(SIGCONT); }
    } resumed;
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));
    // The program's start asks for the scan, and makes the recorder as it builds the window.
    EXPECT_FALSE(portaudio_device::prepare(false));
    ASSERT_TRUE(test_support::poll_until([] { return portaudio_device::scanning(); }, 60s, 1ms));
    {
        core2::portaudio_recorder recorder;
        const std::filesystem::path clip = alsa_file_device::child_home() / "mic.raw";
        // One stopped before the scan has ended captured nothing, and says so.
        ASSERT_TRUE(recorder.start(clip));
        recorder.stop();
        EXPECT_TRUE(recorder.captured_nothing());
        ASSERT_TRUE(recorder.start(clip));
        EXPECT_FALSE(recorder.captured_nothing());
        EXPECT_TRUE(recorder.file_open());
        // Nothing waited for the scan: it still runs, and no call was given up.
        EXPECT_TRUE(portaudio_device::scanning());
        EXPECT_EQ(portaudio_device::lateCalls(), 0);

        ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGCONT));
        std::error_code ec;
        EXPECT_TRUE(test_support::poll_until([&] { return std::filesystem::file_size(clip, ec) > 0 && !ec; }, 60s, 10ms))
            << "nothing was recorded once the scan had ended";
        recorder.stop();
        EXPECT_FALSE(recorder.file_open());
        EXPECT_FALSE(recorder.captured_nothing());
    }
    // Once the calls asked for before it are made, the stream is closed, once.
    EXPECT_EQ(portaudio_device::run([] {}, 60s), portaudio_device::Answer::Done);
    EXPECT_EQ(portaudio_device::lateCalls(), 0);
    std::lock_guard guard(watched_lock);
    EXPECT_EQ(closed_streams.size(), 1u);
    EXPECT_EQ(calls_on_closed_streams, 0);
}

// Runs the child test with the tests' own sound server as its default device.
void run_with_sound_server(const std::string& child)
{
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    bool timed_out = false;
    EXPECT_TRUE(server.device().run_child("PortAudioRecorderChild." + child, server.restart_environment(),
                                          std::chrono::seconds(300), &timed_out))
        << server.device().child_log() << server.log();
    EXPECT_FALSE(timed_out) << "the child hung";
}

TEST(PortAudioRecorder, ClosesAStreamOnceWhenItsCloseComesBackLate)
{
    if (alsa_file_device::in_child())
        GTEST_SKIP();
    run_with_sound_server("ClosesAStreamOnceWhenItsCloseComesBackLate");
}

TEST(PortAudioRecorder, StartsWithoutWaitingForTheScanAndRecordsOnceItHasEnded)
{
    if (alsa_file_device::in_child())
        GTEST_SKIP();
    run_with_sound_server("StartsWithoutWaitingForTheScanAndRecordsOnceItHasEnded");
}

} // namespace
