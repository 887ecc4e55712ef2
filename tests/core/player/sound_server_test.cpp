// The player's sound through a desktop's sound server (PulseAudio behind ALSA's default device)
// while every core is busy: a steady tone must come out without gaps.
#include "core/player/audio_renderer.h"
#include "support/alsa_file_device.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/event_counter.h"
#include "support/pulse_sound_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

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
    ASSERT_TRUE(end.wait_for(1, std::chrono::seconds(120)));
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

} // namespace
