#include "graph_test_support.h"

#include "media/filters/audio_render_filter.h"
#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Samples = std::vector<std::int16_t>;
constexpr int Rate = 44100;

// source -> buffering -> volume -> output, as the player builds it.
struct PlayerGraph
{
    PlayerGraph(const std::shared_ptr<VirtualAudioDevice>& device, Samples samples, int seconds = 5)
        : graph(&sink)
    {
        source = new MemorySourceFilter(Rate, 2, std::move(samples));
        buffering = new AudioBufferingFilter;
        volume = new AudioVolumeFilter;
        render = new AudioRenderFilter(device->makeOutput());
        graph.addFilter(source);
        graph.addFilter(volume);
        graph.addFilter(render);
        graph.addFilter(buffering);
        EXPECT_TRUE(render->init(Rate, 2));
        EXPECT_TRUE(buffering->init(2, Rate, seconds));
        EXPECT_TRUE(graph.connect(0, 0, 3, 0));
        EXPECT_TRUE(volume->init(2, Rate));
        EXPECT_TRUE(graph.connect(3, 0, 1, 0));
        EXPECT_TRUE(graph.connect(1, 0, 2, 0));
        graph.chain = {source, buffering, volume, render};
        graph.prepare();
    }

    RecordingSink sink;
    MediaGraph graph;
    MemorySourceFilter* source;
    AudioBufferingFilter* buffering;
    AudioVolumeFilter* volume;
    AudioRenderFilter* render;
};

Samples scaled(const Samples& in, int gain)
{
    Samples out(in.size());
    std::transform(in.begin(), in.end(), out.begin(), [gain](std::int16_t s) {
        return static_cast<std::int16_t>(std::clamp((s * gain + 128) >> 8, -32768, 32767));
    });
    return out;
}

TEST(PlayerGraph, DeliversExactlyTheSamplesWithTheVolumeApplied)
{
    auto device = VirtualAudioDevice::create({.framesPerBuffer = 441});
    Samples song = audio_test::ramp(2, Rate * 3 + 100);
    PlayerGraph p(device, song);
    EXPECT_EQ(p.graph.duration(), 3002);
    p.graph.setVolume(0.5);
    ASSERT_TRUE(p.graph.play());
    ASSERT_TRUE(p.sink.waitForEnd());
    ASSERT_TRUE(device->waitUntilInactive(std::chrono::seconds(60)));
    EXPECT_FALSE(p.graph.isRunning());

    Samples played = device->played();
    ASSERT_GE(played.size(), song.size());
    Samples head(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(song.size()));
    EXPECT_EQ(head, scaled(song, 128));
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(song.size()), played.end(),
                            [](std::int16_t s) { return s == 0; }));

    auto positions = p.sink.positionsSeen();
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.front(), 10);
    EXPECT_EQ(positions.back(), (Rate * 3 + 100) * 1000LL / Rate);
    EXPECT_EQ(p.graph.position(), positions.back());
    EXPECT_EQ(p.sink.ends(), 1);
    EXPECT_TRUE(p.graph.stop());
}

TEST(PlayerGraph, PauseKeepsTheBufferAndSeekMovesThePosition)
{
    auto device = VirtualAudioDevice::create({.framesPerBuffer = 1000, .threaded = false});
    Samples song = audio_test::ramp(2, Rate * 4);
    PlayerGraph p(device, song, 1);
    ASSERT_TRUE(p.graph.play());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(device->pump(), AudioOutput::Continue);
    // Pause and play again: the audio continues after the last buffer handed to the device.
    ASSERT_TRUE(p.graph.stop());
    ASSERT_TRUE(p.graph.play());
    ASSERT_EQ(device->pump(), AudioOutput::Continue);
    Samples played = device->played();
    EXPECT_EQ(played, Samples(song.begin(), song.begin() + 8000));

    // Seek to 2 s while paused, then while playing.
    ASSERT_TRUE(p.graph.stop());
    ASSERT_TRUE(p.graph.seek(2000));
    EXPECT_EQ(p.graph.position(), 2000);
    ASSERT_TRUE(p.graph.play());
    device->clearPlayed();
    ASSERT_EQ(device->pump(), AudioOutput::Continue);
    const auto at2s = static_cast<std::ptrdiff_t>(Rate * 2 * 2);
    EXPECT_EQ(device->played(), Samples(song.begin() + at2s, song.begin() + at2s + 2000));
    EXPECT_EQ(p.sink.positionsSeen().back(), 2000 + 1000 * 1000 / Rate);

    ASSERT_TRUE(p.graph.seek(1000));
    device->clearPlayed();
    ASSERT_EQ(device->pump(), AudioOutput::Continue);
    const auto at1s = static_cast<std::ptrdiff_t>(Rate * 2);
    EXPECT_EQ(device->played(), Samples(song.begin() + at1s, song.begin() + at1s + 2000));
    EXPECT_EQ(p.graph.position(), 1000 + 1000 * 1000 / Rate);

    // A seek at the end of the song fails and leaves the position counting from the last seek.
    EXPECT_FALSE(p.graph.seek(4000));
    EXPECT_GE(p.graph.position(), 1000);
    EXPECT_TRUE(p.graph.stop());
}

TEST(PlayerGraph, SeekAfterTheEndRefillsAndPlaysAgain)
{
    auto device = VirtualAudioDevice::create({.framesPerBuffer = 4410, .threaded = false});
    Samples song = audio_test::ramp(2, Rate);
    PlayerGraph p(device, song);
    ASSERT_TRUE(p.graph.play());
    int result = AudioOutput::Continue;
    for (int i = 0; i < 20 && result == AudioOutput::Continue; ++i)
        result = device->pump();
    ASSERT_EQ(result, AudioOutput::Complete);
    EXPECT_EQ(p.sink.ends(), 1);
    EXPECT_TRUE(p.buffering->endOfStream());

    ASSERT_TRUE(p.graph.stop());
    ASSERT_TRUE(p.graph.seek(500));
    EXPECT_FALSE(p.buffering->endOfStream());
    ASSERT_TRUE(p.graph.play());
    device->clearPlayed();
    ASSERT_EQ(device->pump(), AudioOutput::Continue);
    const auto half = static_cast<std::ptrdiff_t>(Rate);
    EXPECT_EQ(device->played(), Samples(song.begin() + half, song.begin() + half + 4410 * 2));
    EXPECT_EQ(p.sink.positionsSeen().back(), 600);
    EXPECT_TRUE(p.graph.stop());
}

// Stereo frames that name their own index: the low 16 bits on the left, the high bits on the right.
Samples numberedFrames(std::size_t frames)
{
    Samples out(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        out[2 * f] = static_cast<std::int16_t>(static_cast<std::uint16_t>(f));
        out[2 * f + 1] = static_cast<std::int16_t>(static_cast<std::uint16_t>(f >> 16));
    }
    return out;
}

std::size_t frameIndex(const Samples& played, std::size_t frame)
{
    return static_cast<std::uint16_t>(played[2 * frame]) |
           std::size_t(static_cast<std::uint16_t>(played[2 * frame + 1])) << 16;
}

TEST(PlayerGraph, SeeksWhilePlayingOnTheDeviceThread)
{
    // A paced device, so that seeks land while the callback and the filler are busy. At 20 times
    // real time a second of song lasts 50 ms; the song is long enough that it cannot run out
    // while this thread waits to be scheduled, which would complete the stream.
    constexpr std::size_t Buffer = 256;
    auto device = VirtualAudioDevice::create({.framesPerBuffer = Buffer, .speed = 20.0});
    PlayerGraph p(device, numberedFrames(std::size_t(Rate) * 120), 1);
    // A source that decodes in small, slow steps keeps the filler busy when the seeks come.
    p.source->setMaxReadBytes(4096);
    p.source->setReadDelay(std::chrono::microseconds(100));

    // Where each seek went, and how many frames the device had pulled before the call and after
    // it returned.
    struct Seek
    {
        std::size_t target, before, after;
    };
    std::vector<Seek> seeks;
    auto seekTo = [&](std::int64_t ms) {
        Seek s{static_cast<std::size_t>(ms * Rate / 1000), device->framesPulled(), 0};
        EXPECT_TRUE(p.graph.seek(ms));
        s.after = device->framesPulled();
        seeks.push_back(s);
        EXPECT_GE(p.graph.position(), ms);
    };

    ASSERT_TRUE(p.graph.play());
    ASSERT_TRUE(device->waitForFrames(2048, std::chrono::seconds(60)));
    for (int i = 0; i < 20; ++i) {
        seekTo((i * 7919) % 19000);
        ASSERT_TRUE(device->waitForFrames(device->framesPulled() + 2048, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(p.graph.stop());
    Samples played = device->played();
    const std::size_t frames = played.size() / 2;

    // Audio from before a seek may still arrive after the seek returned, but only the buffer the
    // device had in flight; from then on the song plays on from the target without a gap.
    std::vector<std::size_t> starts{0};
    for (const Seek& s : seeks) {
        std::size_t at = s.before;
        std::size_t last = std::min(s.after + Buffer, frames - 1);
        while (at <= last && frameIndex(played, at) != s.target)
            ++at;
        ASSERT_LE(at, last) << "seek to frame " << s.target << " returned at frame " << s.after;
        starts.push_back(at);
    }
    starts.push_back(frames);
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t from = k == 0 ? 0 : seeks[k - 1].target;
        for (std::size_t f = starts[k]; f < starts[k + 1]; ++f)
            ASSERT_EQ(frameIndex(played, f), from + (f - starts[k])) << "frame " << f << " after seek " << k;
    }
}

} // namespace
