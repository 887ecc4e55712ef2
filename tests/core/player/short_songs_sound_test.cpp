// Songs shorter than the sound device's buffer, and the rest of a song after a seek near its end,
// through a desktop's sound server (PulseAudio behind ALSA's default device): each is heard to
// its last sample.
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

namespace {

using namespace std::chrono_literals;

constexpr int rate = test_support::pulse_sound_server::rate;
constexpr int channels = test_support::pulse_sound_server::channels;

// Each a sine of its own pitch on the first channel, so that the recording tells them apart.
struct ShortSong
{
    const char* file;
    double pitch;
    double seconds;
};
constexpr ShortSong short_songs[] = {
    {"s80.wav", 500.0, 0.08}, {"s100.wav", 700.0, 0.1}, {"s120.wav", 900.0, 0.12}, {"s150.wav", 1200.0, 0.15}};
// A song whose last part is played after a seek into it.
constexpr ShortSong sought_song = {"sought.wav", 1600.0, 1.0};
constexpr std::int64_t sought_from_ms = 850;

// In the child: the player plays the queue of short songs until it stops at its end.
TEST(ShortSongsChild, PlaysTheQueue)
{
    const std::filesystem::path home = test_support::alsa_file_device::child_home();
    if (!test_support::alsa_file_device::in_child() || home.empty())
        GTEST_SKIP() << "runs only inside ShortSongsSound.EverySongAndRestOfASongIsHeardWhole";
    playertest::recorded_actions actions;
    core2::music_player player;
    test_support::event_counter stopped;
    player.connect_paused([&stopped] { stopped.add(); });
    player.create_renderer(core2::ffmpeg_renderer_kind);
    player.set_volume(1.0);
    std::vector<core2::song_metadata> songs;
    for (const ShortSong& s : short_songs)
        songs.push_back(playertest::song((home / s.file).string()));
    player.jump(new playertest::memory_source(songs));
    player.play();
    ASSERT_TRUE(stopped.wait_for(1, 120s));
    player.shutdown();
}

// In the child: the renderer plays the last part of a song after a seek, then closes.
TEST(ShortSongsChild, PlaysTheRestAfterASeek)
{
    const std::filesystem::path home = test_support::alsa_file_device::child_home();
    if (!test_support::alsa_file_device::in_child() || home.empty())
        GTEST_SKIP() << "runs only inside ShortSongsSound.EverySongAndRestOfASongIsHeardWhole";
    test_support::event_counter end;
    core2::ffmpeg_renderer renderer([&end] { end.add(); });
    ASSERT_TRUE(renderer.open((home / sought_song.file).string()));
    renderer.set_volume(1.0);
    renderer.seek(sought_from_ms);
    ASSERT_TRUE(renderer.play());
    ASSERT_TRUE(end.wait_for(1, 120s));
    // Closing lets the server play out the end.
    renderer.close();
}

TEST(ShortSongsSound, EverySongAndRestOfASongIsHeardWhole)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    const std::filesystem::path home = server.device().home();
    std::vector<ShortSong> all(std::begin(short_songs), std::end(short_songs));
    all.push_back(sought_song);
    std::vector<double> pitches;
    std::vector<double> expected_ms;
    for (const ShortSong& s : all) {
        ASSERT_TRUE(audio_test::makeSong(home / s.file, {.rate = rate, .seconds = s.seconds, .frequency = s.pitch,
                                                         .codec = {"-c:a", "pcm_s16le"}}));
        pitches.push_back(s.pitch);
        expected_ms.push_back(double(audio_test::ffmpegDecode(home / s.file, channels).size()) / channels * 1000.0 / rate);
    }
    expected_ms.back() -= double(sought_from_ms);

    // A short recording latency keeps the sink's short: a stream that joins it loses about that
    // much of its start in the recording.
    ASSERT_TRUE(server.start_recording(home / "heard.raw", 5));
    ASSERT_TRUE(server.device().run_child("ShortSongsChild.PlaysTheQueue", {}, 300s)) << server.device().child_log();
    ASSERT_TRUE(server.device().run_child("ShortSongsChild.PlaysTheRestAfterASeek", {}, 300s))
        << server.device().child_log();
    server.stop_recording();

    const std::vector<std::int16_t> left = audio_test::channel(audio_test::readRaw(home / "heard.raw"), channels, 0);
    const std::vector<audio_test::HeardTone> heard = audio_test::heardTones(left, rate, pitches);
    std::string figures;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double heard_ms = double(heard[i].samples) * 1000.0 / rate;
        figures += std::string(all[i].file) + ": heard " + std::to_string(heard_ms) + " ms of " +
                   std::to_string(expected_ms[i]) + " ms; ";
        EXPECT_NEAR(heard_ms, expected_ms[i], 15.0) << all[i].file;
    }
    std::printf("%s\n", figures.c_str());
}

} // namespace
