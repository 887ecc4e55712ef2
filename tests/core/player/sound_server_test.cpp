// The player's sound through a desktop's sound server (PulseAudio behind ALSA's default device):
// a steady tone must come out without gaps while every core is busy, and every song of a queue
// is heard whole.
#include "core/player/audio_renderer.h"
#include "core/player/music_player.h"
#include "player_test_support.h"
#include "support/alsa_file_device.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/event_counter.h"
#include "support/pulse_sound_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr double tone_seconds = 4.0;

// In the child, whose ALSA default device is the test's sound server: plays the tone to its end
// through the player's renderer.
TEST(SoundServerChild, PlaysTheTone)
{
    const std::filesystem::path home = test_support::alsa_file_device::child_home();
    if (!test_support::alsa_file_device::in_child() || home.empty())
        GTEST_SKIP() << "runs only inside SoundServer.AToneComesOutWithoutGapsOnABusyMachine";
    test_support::event_counter end;
    core2::ffmpeg_renderer renderer([&end] { end.add(); });
    ASSERT_TRUE(renderer.open((home / "tone.wav").string()));
    renderer.set_volume(1.0);
    ASSERT_TRUE(renderer.play());
    ASSERT_TRUE(end.wait_for(1, 120s));
    // Closing lets the server play out the end of the tone.
    renderer.close();
}

TEST(SoundServer, AToneComesOutWithoutGapsOnABusyMachine)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    const std::filesystem::path home = server.device().home();
    ASSERT_TRUE(audio_test::makeSong(home / "tone.wav", {.rate = 48000, .seconds = tone_seconds, .codec = {"-c:a", "pcm_s16le"}}));

    test_support::cpu_load load;
    ASSERT_TRUE(load.running());
    ASSERT_TRUE(server.start_recording(home / "heard.raw"));
    ASSERT_TRUE(server.device().run_child("SoundServerChild.PlaysTheTone")) << server.device().child_log();
    server.stop_recording();

    const std::vector<std::int16_t> heard = audio_test::readRaw(home / "heard.raw");
    ASSERT_GE(heard.size(), std::size_t(tone_seconds * 0.9 * test_support::pulse_sound_server::rate * 2));
    const double silent = test_support::silent_block_share(heard, test_support::pulse_sound_server::rate,
                                                           test_support::pulse_sound_server::channels);
    EXPECT_LE(silent, 0.05) << "silent 10 ms blocks: " << silent * 100 << "%, "
                            << test_support::silent_gaps(heard, test_support::pulse_sound_server::rate,
                                                         test_support::pulse_sound_server::channels);
}

// Songs of about 2.5 s, each a sine of its own pitch on the first channel, so that the recording
// tells them apart. Their lengths end inside the device's buffers. The user presses Next during
// the third, a second into it.
struct QueuedSong
{
    const char* file;
    double pitch;
    double seconds;
    bool skipped = false;
};
constexpr QueuedSong queued_songs[] = {{"first.wav", 600.0, 2.5},
                                       {"second.wav", 1000.0, 2.513},
                                       {"skipped.wav", 1400.0, 2.5, true},
                                       {"last.wav", 1800.0, 2.527}};
constexpr std::int64_t skipped_at_ms = 1000;

// In the child: the player plays the queue until it stops at the queue's end, with a Next during
// the song to skip.
TEST(SoundServerChild, PlaysAQueueToItsEnd)
{
    const std::filesystem::path home = test_support::alsa_file_device::child_home();
    if (!test_support::alsa_file_device::in_child() || home.empty())
        GTEST_SKIP() << "runs only inside SoundServer.EverySongOfAQueueIsHeardToItsLastSample";
    playertest::recorded_actions actions;
    core2::music_player player;
    test_support::event_counter stopped;
    player.connect_paused([&stopped] { stopped.add(); });
    player.create_renderer(core2::ffmpeg_renderer_kind);
    player.set_volume(1.0);
    std::vector<core2::song_metadata> songs;
    for (const QueuedSong& s : queued_songs)
        songs.push_back(playertest::song((home / s.file).string()));
    player.jump(new playertest::memory_source(songs));
    player.play();
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    // Its play is the player's fifth action (after play, complete, play, complete): from then on
    // the position is the song's.
    while (!(actions.actions().size() >= 5 && player.position() >= skipped_at_ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the song to skip never played a second";
        std::this_thread::sleep_for(2ms);
    }
    player.skip();
    // The player stops once the queue has ended and its output has played out.
    ASSERT_TRUE(stopped.wait_for(1, 120s));
    EXPECT_EQ(actions.actions(),
              (std::vector<std::string>{"play", "complete", "play", "complete", "play", "skip", "play", "complete"}));
    player.shutdown();
}

// The end of a song is what the device still holds when the song's last buffer was handed over:
// it must be heard at every change of song and at the end of the queue, not dropped with the
// stream. Each song's tone is heard for the song's decoded length; a Next during a song still
// cuts it at once.
TEST(SoundServer, EverySongOfAQueueIsHeardToItsLastSample)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    constexpr int rate = test_support::pulse_sound_server::rate;
    constexpr int channels = test_support::pulse_sound_server::channels;
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    const std::filesystem::path home = server.device().home();
    std::vector<double> pitches;
    std::vector<double> decoded_ms;
    for (const QueuedSong& s : queued_songs) {
        ASSERT_TRUE(audio_test::makeSong(home / s.file, {.rate = rate, .seconds = s.seconds, .frequency = s.pitch,
                                                         .codec = {"-c:a", "pcm_s16le"}}));
        pitches.push_back(s.pitch);
        decoded_ms.push_back(double(audio_test::ffmpegDecode(home / s.file, channels).size()) / channels * 1000.0 / rate);
    }

    // A stream that joins the sink makes the server render again what it had rendered ahead;
    // the monitor keeps the first rendering, so the recording lacks about the sink's latency of
    // each song's start. A short recording latency keeps the sink's short.
    ASSERT_TRUE(server.start_recording(home / "heard.raw", 5));
    ASSERT_TRUE(server.device().run_child("SoundServerChild.PlaysAQueueToItsEnd")) << server.device().child_log();
    server.stop_recording();

    const std::vector<std::int16_t> left = audio_test::channel(audio_test::readRaw(home / "heard.raw"), channels, 0);
    const std::vector<audio_test::HeardTone> heard = audio_test::heardTones(left, rate, pitches);
    std::string figures;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double heard_ms = double(heard[i].samples) * 1000.0 / rate;
        figures += std::string(queued_songs[i].file) + ": heard " + std::to_string(heard_ms) + " ms of " +
                   std::to_string(decoded_ms[i]) + " ms";
        if (i > 0)
            figures += ", after a gap of " +
                       std::to_string((double(heard[i].first) - double(heard[i - 1].end)) * 1000.0 / rate) + " ms";
        figures += "; ";
        if (queued_songs[i].skipped)
            EXPECT_LT(heard_ms, decoded_ms[i] - 500.0) << queued_songs[i].file << ": cut by the Next";
        else
            EXPECT_NEAR(heard_ms, decoded_ms[i], 20.0) << queued_songs[i].file;
    }
    std::printf("%s\n", figures.c_str());
}

// Songs after which the user acts while the end of the first one still plays: each a sine of its
// own pitch. The control is named in the child's environment.
struct EndingSong
{
    const char* file;
    double pitch;
    double seconds;
};
constexpr EndingSong ending_songs[] = {{"a.wav", 600.0, 2.0}, {"b.wav", 1000.0, 1.0}, {"c.wav", 1400.0, 1.0}};
constexpr const char* control_variable = "TAVROLINDE_TEST_CONTROL";

// In the child: plays the three songs and uses the control as soon as the end of the first has
// been reported (its last sound handed to the output, which still plays it).
TEST(SoundServerChild, UsesAControlWhileASongsEndPlays)
{
    const std::filesystem::path home = test_support::alsa_file_device::child_home();
    const char* control = std::getenv(control_variable);
    if (!test_support::alsa_file_device::in_child() || home.empty() || control == nullptr)
        GTEST_SKIP() << "runs only inside SoundServer.AControlUsedWhileASongsEndPlaysActsOnThatSong";
    playertest::recorded_actions actions;
    core2::music_player player;
    test_support::event_counter stopped;
    player.connect_paused([&stopped] { stopped.add(); });
    player.create_renderer(core2::ffmpeg_renderer_kind);
    player.set_volume(1.0);
    std::vector<core2::song_metadata> songs;
    for (const EndingSong& s : ending_songs)
        songs.push_back(playertest::song((home / s.file).string()));
    player.jump(new playertest::memory_source(songs));
    player.play();
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (actions.actions().size() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the first song never ended";
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(actions.actions(), (std::vector<std::string>{"play", "complete"}));
    const std::string what = control;
    if (what == "next") {
        EXPECT_EQ(player.current_song().file_name, (home / "a.wav").string());
        player.skip();
        ASSERT_TRUE(stopped.wait_for(1, 120s));
        EXPECT_EQ(actions.actions(),
                  (std::vector<std::string>{"play", "complete", "skip", "play", "complete", "play", "complete"}));
    } else if (what == "pause") {
        player.pause();
        EXPECT_EQ(player.current_song().file_name, (home / "a.wav").string());
    }
    player.shutdown();
}

// A control used while the end of a song still plays acts on that song, the one heard: a Next
// gives the next song whole, and a Pause or a quit lets nothing of the next song out.
TEST(SoundServer, AControlUsedWhileASongsEndPlaysActsOnThatSong)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    constexpr int rate = test_support::pulse_sound_server::rate;
    constexpr int channels = test_support::pulse_sound_server::channels;
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    const std::filesystem::path home = server.device().home();
    std::vector<double> pitches;
    std::vector<double> decoded_ms;
    for (const EndingSong& s : ending_songs) {
        ASSERT_TRUE(audio_test::makeSong(home / s.file, {.rate = rate, .seconds = s.seconds, .frequency = s.pitch,
                                                         .codec = {"-c:a", "pcm_s16le"}}));
        pitches.push_back(s.pitch);
        decoded_ms.push_back(double(audio_test::ffmpegDecode(home / s.file, channels).size()) / channels * 1000.0 / rate);
    }
    for (const std::string control : {"next", "pause", "quit"}) {
        SCOPED_TRACE(control);
        const std::filesystem::path raw = home / (control + ".raw");
        ASSERT_TRUE(server.start_recording(raw, 5));
        ASSERT_TRUE(server.device().run_child("SoundServerChild.UsesAControlWhileASongsEndPlays",
                                              {std::string(control_variable) + "=" + control}))
            << server.device().child_log();
        server.stop_recording();

        const std::vector<std::int16_t> left = audio_test::channel(audio_test::readRaw(raw), channels, 0);
        const std::vector<audio_test::HeardTone> heard = audio_test::heardTones(left, rate, pitches);
        ASSERT_EQ(heard.size(), std::size(ending_songs));
        std::string figures = control + ":";
        for (std::size_t i = 0; i < heard.size(); ++i)
            figures += " " + std::string(ending_songs[i].file) + " heard " +
                       std::to_string(double(heard[i].samples) * 1000.0 / rate) + " ms of " +
                       std::to_string(decoded_ms[i]) + " ms;";
        std::printf("%s\n", figures.c_str());
        // The end of the first song is heard whatever the control.
        EXPECT_NEAR(double(heard[0].samples) * 1000.0 / rate, decoded_ms[0], 20.0) << figures;
        for (std::size_t i = 1; i < heard.size(); ++i) {
            if (control == "next")
                EXPECT_NEAR(double(heard[i].samples) * 1000.0 / rate, decoded_ms[i], 20.0) << figures;
            else
                EXPECT_EQ(heard[i].samples, 0u) << figures;
        }
    }
}

} // namespace
