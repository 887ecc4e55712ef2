#include "core/player/audio_renderer.h"
#include "core/library/async_queue.h"
#include "core/player/music_player.h"
#include "player_test_support.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Samples = std::vector<std::int16_t>;

class FfmpegRenderer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Frame f of the song holds the ramp value of its place, so that any sample tells where
        // in the song it came from.
        audio_test::writeRaw(dir.file("ramp.raw"), audio_test::ramp(1, 44100 * 2));
        ASSERT_TRUE(audio_test::runFfmpeg({"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", dir.file("ramp.raw"),
                                           "-c:a", "flac", dir.file("ramp.flac")}));
        device->install();
    }

    tavrolinde_test::temp_dir dir;
    std::shared_ptr<VirtualAudioDevice> device =
        VirtualAudioDevice::create({.framesPerBuffer = 441, .threaded = false});
    std::atomic<int> ends{0};
    core2::ffmpeg_renderer renderer{[this] { ++ends; }};
};

TEST_F(FfmpegRenderer, EndsOnceAfterTheLastBufferAndKeepsTheLastPosition)
{
    ASSERT_TRUE(renderer.open(dir.file("ramp.flac")));
    renderer.set_volume(1.0);
    ASSERT_TRUE(renderer.play());
    int result;
    while ((result = device->pump()) == AudioOutput::Continue) {
    }
    EXPECT_EQ(result, AudioOutput::Complete);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(renderer.position(), 2000);
    EXPECT_EQ(device->pump(), -1);
    EXPECT_EQ(ends.load(), 1);
    Samples played = device->played();
    played.resize(44100 * 2);
    EXPECT_EQ(played, audio_test::ramp(1, 44100 * 2));

    // Stop keeps the position reported; playing again starts from the top.
    renderer.stop();
    EXPECT_EQ(renderer.position(), 2000);
    device->clearPlayed();
    ASSERT_TRUE(renderer.play());
    device->pump();
    EXPECT_EQ(device->played()[0], 0);
    EXPECT_EQ(device->played()[440], 440);
}

TEST_F(FfmpegRenderer, PauseContinuesAfterTheLastBufferAndSeekReportsTheTimeSought)
{
    ASSERT_TRUE(renderer.open(dir.file("ramp.flac")));
    renderer.set_volume(1.0);
    ASSERT_TRUE(renderer.play());
    device->pump();
    device->pump();
    renderer.pause();
    EXPECT_EQ(renderer.position(), 20);
    device->clearPlayed();
    ASSERT_TRUE(renderer.play());
    device->pump();
    EXPECT_EQ(device->played().front(), 882); // the frame after the last one handed over

    EXPECT_TRUE(renderer.seek(1000));
    EXPECT_EQ(renderer.position(), 1000);
    device->clearPlayed();
    device->pump();
    EXPECT_EQ(device->played().front(), static_cast<std::int16_t>(44100));
    EXPECT_EQ(renderer.position(), 1010);

    // At or past the end: the song is not moved, and its stream plays on.
    EXPECT_FALSE(renderer.seek(2000));
    EXPECT_FALSE(renderer.seek(90000));
    EXPECT_EQ(renderer.position(), 1010);
    device->clearPlayed();
    device->pump();
    EXPECT_EQ(device->played().front(), static_cast<std::int16_t>(44100 + 441));
}

TEST_F(FfmpegRenderer, AFailedOpenLeavesNoGraph)
{
    ASSERT_TRUE(renderer.open(dir.file("ramp.flac")));
    renderer.set_volume(0.3);
    EXPECT_FALSE(renderer.open(dir.file("missing.flac")));
    EXPECT_FALSE(renderer.play());
    renderer.set_volume(1.0);
    renderer.pause();
    renderer.seek(500);
    EXPECT_EQ(renderer.position(), 0);
    EXPECT_EQ(device->pump(), -1);
    // The next graph starts at the first graph's volume of one half again.
    ASSERT_TRUE(renderer.open(dir.file("ramp.flac")));
    ASSERT_TRUE(renderer.play());
    device->pump();
    EXPECT_EQ(device->played()[400], (400 * 128 + 128) >> 8);
}

TEST_F(FfmpegRenderer, ReportsAStreamTheDeviceLostOnceForEachPlay)
{
    std::atomic<int> lost{0};
    renderer.connect_lost([&lost] { ++lost; });
    ASSERT_TRUE(renderer.open(dir.file("ramp.flac")));
    ASSERT_TRUE(renderer.play());
    device->pump();
    device->loseStream();
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(ends.load(), 0) << "a lost stream is no end of the song";
    device->loseStream();
    EXPECT_EQ(lost.load(), 1);

    // Played again, the stream is watched again.
    renderer.pause();
    ASSERT_TRUE(renderer.play());
    device->pump();
    device->loseStream();
    EXPECT_EQ(lost.load(), 2);
}

TEST(FfmpegRendererDevice, PlayReportsAStreamThatDidNotStart)
{
    tavrolinde_test::temp_dir dir;
    ASSERT_TRUE(audio_test::makeSong(dir.file("a.flac"), {.seconds = 0.2, .codec = {"-c:a", "flac"}}));
    auto device = VirtualAudioDevice::create({.failStart = true});
    device->install();
    core2::ffmpeg_renderer renderer({});
    ASSERT_TRUE(renderer.open(dir.file("a.flac")));
    EXPECT_FALSE(renderer.play());
}

TEST(RendererRegistry, KnowsTheFfmpegKindAndNothingElseUntilRegistered)
{
    EXPECT_NE(core2::make_renderer(core2::ffmpeg_renderer_kind, {}), nullptr);
    EXPECT_EQ(core2::make_renderer(77, {}), nullptr);
    core2::renderer_pool pool({});
    pool.create(77);
    pool.create(core2::ffmpeg_renderer_kind);
    std::vector<int> kinds{9, 9, 9};
    pool.created_kinds(kinds);
    EXPECT_EQ(kinds, (std::vector<int>{1, 77}));
    EXPECT_EQ(pool.get(77), nullptr);
    EXPECT_NE(pool.get(1), nullptr);
    pool.release_all();
    pool.created_kinds(kinds);
    EXPECT_TRUE(kinds.empty());
}

// The process-wide pool is the process-wide player's: what that player creates is found there.
TEST(RendererPool, InstanceIsThePoolOfTheProcessWidePlayer)
{
    // The process-wide player brings the library's command queue with it.
    libtest::use_temporary_library();
    auto log = playertest::use_fake_renderers();
    core2::renderer_pool& pool = core2::renderer_pool::instance();
    EXPECT_EQ(&pool, &core2::renderer_pool::instance());
    core2::music_player::instance().create_renderer(playertest::fake_kind);
    std::vector<int> kinds;
    pool.created_kinds(kinds);
    EXPECT_EQ(kinds, std::vector<int>{playertest::fake_kind});
    EXPECT_NE(pool.get(playertest::fake_kind), nullptr);
    core2::music_player::instance().shutdown();
    pool.created_kinds(kinds);
    EXPECT_TRUE(kinds.empty());
    // The queue's worker opens the library as it starts: it ends here, not during the exit.
    core2::async_queue::instance().stop();
}

} // namespace
