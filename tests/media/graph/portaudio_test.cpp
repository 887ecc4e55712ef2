#include "graph_test_support.h"

#include "media/filters/audio_render_filter.h"
#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"
#include "support/alsa_file_device.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Samples = std::vector<std::int16_t>;
constexpr int Rate = 44100;

Samples song()
{
    return audio_test::ramp(2, Rate);
}

// Runs in a child process whose HOME holds an ALSA configuration that makes the default output
// a file. PortAudio reads that configuration when it is initialised, so the parent process, which
// may run other tests meanwhile, never changes its own environment.
TEST(PortAudioChild, PlaysTheSongThroughTheDefaultDevice)
{
    if (!test_support::alsa_file_device::in_child())
        GTEST_SKIP() << "runs only inside PortAudioOutput.PlaysIntoTheAlsaFileDevice";
    RecordingSink sink;
    MediaGraph graph(&sink);
    auto* source = new MemorySourceFilter(Rate, 2, song());
    auto* buffering = new AudioBufferingFilter;
    auto* volume = new AudioVolumeFilter;
    auto* render = new AudioRenderFilter; // the real PortAudio output
    graph.addFilter(source);
    graph.addFilter(volume);
    graph.addFilter(render);
    graph.addFilter(buffering);
    ASSERT_TRUE(render->init(Rate, 2));
    ASSERT_EQ(render->inputPin(0)->format().sampleRate, Rate);
    ASSERT_TRUE(buffering->init(2, Rate, 5));
    ASSERT_TRUE(graph.connect(0, 0, 3, 0));
    ASSERT_TRUE(volume->init(2, Rate));
    ASSERT_TRUE(graph.connect(3, 0, 1, 0));
    ASSERT_TRUE(graph.connect(1, 0, 2, 0));
    graph.chain = {source, buffering, volume, render};
    graph.prepare();
    ASSERT_TRUE(graph.play());
    ASSERT_TRUE(sink.waitForEnd(std::chrono::seconds(60)));
    EXPECT_EQ(sink.endAt(), 1000);
    EXPECT_TRUE(graph.stop());
}

TEST(PortAudioOutput, PlaysIntoTheAlsaFileDevice)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    test_support::alsa_file_device home;
    ASSERT_TRUE(home.run_child("PortAudioChild.PlaysTheSongThroughTheDefaultDevice")) << home.child_log();

    // The file device wrote every sample played; the song must be there whole and in order.
    Samples written = audio_test::readRaw(home.output());
    Samples expected = song();
    auto it = std::search(written.begin(), written.end(), expected.begin(), expected.end());
    EXPECT_NE(it, written.end()) << "wrote " << written.size() << " samples";
}

} // namespace
