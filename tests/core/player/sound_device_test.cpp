// PortAudio is entered by one thread at a time. A call that outlasts its bound (a sound server
// that hangs) keeps PortAudio to itself until it comes back, and what it opened meanwhile is
// closed then; so does the scan of the devices at the start, which nobody waits for. A stream
// whose server went away after it was opened fails its start and leaves PortAudio free for the
// next stream. A process does not end inside the scan.
#include "media/output/portaudio_device.h"
#include "media/output/portaudio_output.h"
#include "sound_test_support.h"
#include "support/child_process.h"
#include "support/poll_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using SoundDevice = playertest::sound_server_test;
using SoundDeviceChild = playertest::sound_child_test;

int silence(void* output, unsigned long frames)
{
    std::memset(output, 0, frames * 4);
    return AudioOutput::Continue;
}

// The clients of the server that are PortAudio's (through ALSA's plug-in): one a stream left open.
// -1 when the server could not be asked.
int plugin_clients(const std::filesystem::path& home)
{
    const std::filesystem::path listing = home / "clients.txt";
    if (!tavrolinde_test::run_child_process("pactl", {"-s", "unix:" + (home / "native").string(), "list", "short", "clients"},
                                            listing.string()))
        return -1;
    std::ifstream in(listing);
    int clients = 0;
    for (std::string line; std::getline(in, line);)
        clients += line.find("ALSA plug-in") != std::string::npos ? 1 : 0;
    return clients;
}

// Lets a stopped server go on, also when a check failed.
struct resume_server
{
    ~resume_server() { test_support::pulse_sound_server::signal_from_child(SIGCONT); }
};

TEST_F(SoundDeviceChild, AStuckCallKeepsPortAudioUntilItComesBack)
{
    // The devices are scanned while the server answers.
    ASSERT_TRUE(playertest::sound_device_ready());
    resume_server resumed;
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));

    // The server hangs: the open does not come back in time.
    PortAudioOutput stuck;
    int rate = 48000, channels = 2;
    EXPECT_FALSE(stuck.open(rate, channels, silence));
    EXPECT_FALSE(stuck.isOpen());
    EXPECT_TRUE(portaudio_device::busy());
    // Another output, on another thread, is turned away without entering PortAudio.
    std::atomic<bool> opened{true};
    std::thread([&opened] {
        PortAudioOutput other;
        int r = 48000, c = 2;
        opened.store(other.open(r, c, silence));
    }).join();
    EXPECT_FALSE(opened.load());
    EXPECT_EQ(portaudio_device::lateCalls(), 1);

    // The server goes on: the late open comes back, and the stream it opened is closed.
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGCONT));
    EXPECT_TRUE(test_support::poll_until([] { return !portaudio_device::busy(); }, 60s, 10ms));
    EXPECT_TRUE(test_support::poll_until([this] { return plugin_clients(home) == 0; }, 60s, 50ms))
        << "a stream given up was left open: " << plugin_clients(home);

    // PortAudio takes calls again.
    PortAudioOutput again;
    rate = 48000;
    channels = 2;
    ASSERT_TRUE(again.open(rate, channels, silence));
    EXPECT_TRUE(again.start());
    again.close();
    EXPECT_TRUE(test_support::poll_until([this] { return plugin_clients(home) == 0; }, 60s, 50ms));
}

TEST_F(SoundDeviceChild, AStartAfterTheServerWentAwayFailsAndLeavesPortAudioFree)
{
    ASSERT_TRUE(playertest::sound_device_ready());
    PortAudioOutput output;
    int rate = 48000, channels = 2;
    ASSERT_TRUE(output.open(rate, channels, silence));
    // The server goes away while the stream waits to start (as the next song's does while the
    // last one's end plays out), and comes back.
    ASSERT_TRUE(test_support::pulse_sound_server::kill_from_child());
    EXPECT_FALSE(output.start());
    EXPECT_EQ(PortAudioOutput::lostStreams(), 0) << "the start did not come back";
    EXPECT_FALSE(portaudio_device::busy());
    ASSERT_TRUE(test_support::pulse_sound_server::wait_for_restart_from_child(60s));

    output.close();
    rate = 48000;
    channels = 2;
    ASSERT_TRUE(output.open(rate, channels, silence));
    EXPECT_TRUE(output.start());
    output.close();
}

TEST_F(SoundDeviceChild, AScanThatHangsKeepsPortAudioUntilItComesBack)
{
    // The server hangs before the first scan, which the program's start asks for without
    // waiting for it; a song is played at once.
    resume_server resumed;
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));
    EXPECT_FALSE(portaudio_device::prepare(false));
    PortAudioOutput output;
    int rate = 48000, channels = 2;
    EXPECT_FALSE(output.open(rate, channels, silence));

    // The open waited for the scan until it outlasted its bound: PortAudio is busy from then on,
    // and the next open is turned away at once.
    EXPECT_TRUE(portaudio_device::busy());
    EXPECT_EQ(portaudio_device::lateCalls(), 1);
    EXPECT_FALSE(output.open(rate, channels, silence));

    // The server goes on: the scan comes back, and PortAudio takes calls again.
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGCONT));
    EXPECT_TRUE(test_support::poll_until([] { return !portaudio_device::busy(); }, 60s, 10ms));
    ASSERT_TRUE(playertest::sound_device_ready());
    ASSERT_TRUE(output.open(rate, channels, silence));
    EXPECT_TRUE(output.start());
    output.close();
}

// At the child's exit, after PortAudio's own wait there: whether the scan had ended.
void report_scan_at_exit()
{
    std::printf("at the process's end the scan had %s\n",
                portaudio_device::scanning() || !portaudio_device::prepare(false) ? "not ended" : "ended");
    std::fflush(stdout);
}

// At the child's exit, before PortAudio's wait: lets the server, and with it the scan, go on.
void resume_scan_at_exit()
{
    std::printf("the exit began with the scan %s\n", portaudio_device::scanning() ? "running" : "not running");
    std::fflush(stdout);
    test_support::pulse_sound_server::signal_from_child(SIGCONT);
}

TEST_F(SoundDeviceChild, EndsOnlyOnceTheScanHasEnded)
{
    // Exit handlers run in the reverse order of their registration: this one runs after any that
    // PortAudio's thread registers as it is made.
    std::atexit(report_scan_at_exit);
    // The scan waits on the server until the process ends.
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));
    EXPECT_FALSE(portaudio_device::prepare(false));
    std::atexit(resume_scan_at_exit);
    EXPECT_TRUE(test_support::poll_until([] { return portaudio_device::scanning(); }, 60s, 1ms));
}

TEST_F(SoundDeviceChild, ScansTheDevices)
{
    EXPECT_TRUE(test_support::poll_until([] { return portaudio_device::prepare(true); }, 120s, 50ms));
}

// A stream whose callback counts its calls and the reports of its loss.
struct watched_stream
{
    explicit watched_stream(bool ends = false)
    {
        output.onLost([this] { ++lost; });
        int rate = 48000, channels = 2;
        opened = output.open(rate, channels, [this, ends](void* out, unsigned long frames) {
            ++calls;
            silence(out, frames);
            return ends ? AudioOutput::Complete : AudioOutput::Continue;
        });
    }
    bool started() { return opened && output.start() && test_support::poll_until([this] { return calls.load() > 0; }, 30s, 2ms); }

    PortAudioOutput output;
    bool opened = false;
    std::atomic<int> calls{0};
    std::atomic<int> lost{0};
};

TEST_F(SoundDeviceChild, AStreamWhoseServerHangsIsReportedLost)
{
    ASSERT_TRUE(playertest::sound_device_ready());
    // Halted on purpose, and ended by its callback: neither runs on, and neither is lost.
    watched_stream paused;
    ASSERT_TRUE(paused.started());
    paused.output.abort();
    watched_stream ended(true);
    ASSERT_TRUE(ended.started());
    ASSERT_TRUE(test_support::poll_until([&ended] { return !ended.output.isActive(); }, 30s, 5ms));
    watched_stream playing;
    ASSERT_TRUE(playing.started());

    // The server hangs: the stream is no longer asked for sound.
    resume_server resumed;
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));
    EXPECT_TRUE(test_support::poll_until([&playing] { return playing.lost.load() > 0; }, 60s, 5ms))
        << "a stream no longer asked for sound was not reported";
    EXPECT_EQ(paused.lost.load(), 0);
    EXPECT_EQ(ended.lost.load(), 0);

    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGCONT));
    EXPECT_TRUE(test_support::poll_until([] { return !portaudio_device::busy(); }, 60s, 10ms));
    playing.output.close();
    paused.output.close();
    ended.output.close();
    EXPECT_EQ(playing.lost.load(), 1);
}

TEST_F(SoundDevice, AStreamWhoseServerHangsIsReportedLost)
{
    playertest::run_sound_child(server(), "SoundDeviceChild.AStreamWhoseServerHangsIsReportedLost", false);
}

TEST_F(SoundDevice, AStuckCallKeepsPortAudioUntilItComesBack)
{
    playertest::run_sound_child(server(), "SoundDeviceChild.AStuckCallKeepsPortAudioUntilItComesBack", false);
}

TEST_F(SoundDevice, AStartAfterTheServerWentAwayFailsAndLeavesPortAudioFree)
{
    playertest::run_sound_child(server(), "SoundDeviceChild.AStartAfterTheServerWentAwayFailsAndLeavesPortAudioFree", true);
    EXPECT_EQ(server().restarts(), 1);
}

TEST_F(SoundDevice, AScanThatHangsKeepsPortAudioUntilItComesBack)
{
    const std::string log =
        playertest::run_sound_child(server(), "SoundDeviceChild.AScanThatHangsKeepsPortAudioUntilItComesBack", false);
    // The first open already tells that the scan did not answer in time.
    const std::size_t late = log.find("did not answer the scan of the devices in time");
    ASSERT_NE(late, std::string::npos) << log;
    EXPECT_LT(late, log.find("a stream's open is not made")) << log;
    EXPECT_EQ(log.find("is not ready"), std::string::npos) << log;
}

// Songs played while the scan of the devices waits on the server, and how the server is left:
// "resumes" goes on, "given_up" stays hung past the scan's bound. Named in the child's environment.
const std::vector<test_support::tone_song> scan_songs = {{"s1.wav", 600.0, 3.0}, {"s2.wav", 1000.0, 3.0}};
constexpr const char* server_variable = "TAVROLINDE_TEST_SERVER";

// In the child: the server hangs from before the start; a song is double-clicked, then Next and
// Play are used while the scan waits on the server.
TEST_F(SoundDeviceChild, UsesThePlayerWhileTheScanWaits)
{
    const char* server = std::getenv(server_variable);
    if (server == nullptr)
        GTEST_SKIP() << "runs only inside SoundDevice.NoControlWaitsOnAScanThatHangs";
    resume_server resumed;
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));
    EXPECT_FALSE(portaudio_device::prepare(false));
    test_support::event_counter playing, stopped;
    // Outlives the player.
    playertest::recorded_actions actions;
    core2::music_player player;
    player.connect_playing([&playing] { playing.add(); });
    player.connect_paused([&stopped] { stopped.add(); });
    player.create_renderer(core2::ffmpeg_renderer_kind);
    std::vector<core2::song_metadata> songs;
    for (const test_support::tone_song& tone : scan_songs)
        songs.push_back(playertest::song((home / tone.file).string()));
    player.jump(new playertest::memory_source(songs));
    player.play();
    player.skip();
    player.play();
    // The controls came back while the scan still waited, and nothing plays.
    EXPECT_FALSE(portaudio_device::ready());
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(playing.count(), 0);
    EXPECT_EQ(player.current_song().file_name, songs[1].file_name);

    if (std::string(server) == "given_up") {
        // The scan is given up once it has taken its bound: the player stops on the song.
        ASSERT_TRUE(stopped.wait_for(1, 120s)) << "the player never gave the song up";
        EXPECT_TRUE(portaudio_device::busy());
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(playing.count(), 0);
        // The server goes on, and with it the scan: Play plays the song.
        ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGCONT));
        ASSERT_TRUE(test_support::poll_until([] { return !portaudio_device::busy(); }, 60s, 10ms));
        player.play();
    } else {
        ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGCONT));
    }
    ASSERT_TRUE(playing.wait_for(1, 120s)) << "the song never played";
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(player.current_song().file_name, songs[1].file_name);
    // The server plays it. Its listen begins then; the song passed over was never heard.
    EXPECT_TRUE(test_support::poll_until([&player] { return player.position() > 500; }, 60s, 10ms));
    EXPECT_EQ(actions.actions(), std::vector<std::string>{"play"});
    player.shutdown();
}

// A sound server that hangs from before the start holds no control of the player (the window waits
// for its answer): the player answers at once, and tells that it plays only once the song does,
// after the scan has ended; a scan given up leaves it stopped on the song, as today.
TEST_F(SoundDevice, NoControlWaitsOnAScanThatHangs)
{
    ASSERT_EQ(test_support::make_tone_songs(home(), scan_songs).size(), scan_songs.size());
    for (const std::string how : {"resumes", "given_up"}) {
        SCOPED_TRACE(how);
        const std::string log = playertest::run_sound_child(server(), "SoundDeviceChild.UsesThePlayerWhileTheScanWaits",
                                                            false, {std::string(server_variable) + "=" + how});
        EXPECT_EQ(log.find("the player did not answer"), std::string::npos) << log;
    }
}

// A process that ends in the middle of the scan (a quit just after the window came up) can leave
// a lock that the user's processes share held for good, after which no scan of the user comes
// back: the process's end waits for the scan.
TEST_F(SoundDevice, EndsOnlyOnceTheScanHasEnded)
{
    const std::string log = playertest::run_sound_child(server(), "SoundDeviceChild.EndsOnlyOnceTheScanHasEnded", false);
    EXPECT_NE(log.find("the exit began with the scan running"), std::string::npos) << log;
    EXPECT_NE(log.find("at the process's end the scan had ended"), std::string::npos) << log;
    // The scans of later processes come back.
    playertest::run_sound_child(server(), "SoundDeviceChild.ScansTheDevices", false);
}

} // namespace
