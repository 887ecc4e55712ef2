// Songs shorter than the sound device's buffer, and the rest of a song after a seek near its end,
// through a desktop's sound server (PulseAudio behind ALSA's default device): each is heard to
// its last sample.
#include "sound_test_support.h"
#include "support/audio_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace std::chrono_literals;
using ShortSongsSound = playertest::sound_server_test;
using ShortSongsChild = playertest::sound_child_test;

const std::vector<test_support::tone_song> short_songs = {
    {"s80.wav", 500.0, 0.08}, {"s100.wav", 700.0, 0.1}, {"s120.wav", 900.0, 0.12}, {"s150.wav", 1200.0, 0.15}};
// A song whose last part is played after a seek into it.
const test_support::tone_song sought_song = {"sought.wav", 1600.0, 1.0};
constexpr std::int64_t sought_from_ms = 850;

// In the child: the player plays the queue of short songs until it stops at its end.
TEST_F(ShortSongsChild, PlaysTheQueue)
{
    playertest::sound_test_player p;
    p.play(home, short_songs);
    ASSERT_TRUE(p.stopped.wait_for(1, 120s));
    p.player.shutdown();
}

// In the child: the renderer plays the last part of a song after a seek, then closes.
TEST_F(ShortSongsChild, PlaysTheRestAfterASeek)
{
    playertest::play_to_end(home / sought_song.file, sought_from_ms);
}

TEST_F(ShortSongsSound, EverySongAndRestOfASongIsHeardWhole)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    std::vector<test_support::tone_song> all = short_songs;
    all.push_back(sought_song);
    std::vector<double> expected_ms = test_support::make_tone_songs(home, all);
    ASSERT_EQ(expected_ms.size(), all.size());
    expected_ms.back() -= double(sought_from_ms);

    // A short recording latency keeps the sink's short: a stream that joins it loses about that
    // much of its start in the recording.
    ASSERT_TRUE(server.start_recording(home / "heard.raw", 5));
    ASSERT_TRUE(server.device().run_child("ShortSongsChild.PlaysTheQueue", {}, 300s)) << server.device().child_log();
    ASSERT_TRUE(server.device().run_child("ShortSongsChild.PlaysTheRestAfterASeek", {}, 300s))
        << server.device().child_log();
    server.stop_recording();

    const std::vector<audio_test::HeardTone> heard = test_support::heard_tones(home / "heard.raw", all);
    std::string figures;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double heard_ms = test_support::recorded_ms(heard[i].samples);
        figures += all[i].file + ": heard " + std::to_string(heard_ms) + " ms of " +
                   std::to_string(expected_ms[i]) + " ms; ";
        EXPECT_NEAR(heard_ms, expected_ms[i], 15.0) << all[i].file;
    }
    std::printf("%s\n", figures.c_str());
}

} // namespace
