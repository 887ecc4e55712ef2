/*
 * Runs known signals through the resampler and compares the output with exact samples, levels,
 * frequencies and lengths. The small fixture joins an in-memory source to a resampler in a graph,
 * and the tests pull converted samples from the resampler's output pin, which draws on the source.
 * Other tests check the kernels' tables and derived constants directly, without any audio. The
 * last test builds a whole playback chain on a virtual device whose rate differs from the song's.
 * Sizes need care throughout: pins count bytes, the helpers count 16-bit samples, and rates and
 * durations count frames.
 */
#include "media/filters/audio_render_filter.h"
#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"
#include "media/graph/media_graph.h"
#include "media/resample/audio_resample_filter.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using Samples = std::vector<std::int16_t>;

// A source feeding a resampler, chained so that a graph seek reaches both.
struct Conversion
{
    // The filters are initialised before they are connected, because a resampler whose init failed
    // has no pins. The outcome is kept in ok, so a test must check it before reading.
    Conversion(int quality, int from, int to, int channels, Samples samples)
    {
        source = new MemorySourceFilter(from, channels, std::move(samples));
        resampler = new AudioResampleFilter;
        graph.addFilter(source);
        graph.addFilter(resampler);
        ok = resampler->init(quality, from, to, channels) && graph.connect(0, 0, 1, 0);
        graph.chain = {source, resampler};
        graph.prepare();
    }
    // Reads in pieces of an odd size, as a consumer that does not follow the blocks.
    Samples read(std::size_t samples)
    {
        // Counts here are samples, not frames. The result is shorter than asked only when the pin
        // returned nothing, which the callers take as the end of the input.
        Samples out(samples);
        std::size_t done = 0;
        while (done < samples) {
            // 3331 frames per piece: in stereo that is 6662 samples, or 13324 bytes. A request for
            // 65536 samples thus takes nine full pieces and one of 5578 when each read is filled.
            std::size_t piece = std::min<std::size_t>(samples - done, 3331 * std::size_t(source->channels()));
            std::size_t got = resampler->outputPin(0)->read(out.data() + done, piece * 2) / 2;
            done += got;
            if (got == 0)
                break;
        }
        out.resize(done);
        return out;
    }
    Samples readAll()
    {
        Samples all;
        // A short part does not stop the loop, only an empty one does, so the resampler is read
        // once more after its end and must again give nothing.
        for (Samples part = read(65536); !part.empty(); part = read(65536))
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    MediaGraph graph;
    MemorySourceFilter* source;
    AudioResampleFilter* resampler;
    bool ok = false;
};

struct Kernel
{
    int quality;
    const char* name;
};
// The first number is the quality passed to init; the name only labels failures.
const Kernel kernels[] = {{0, "linear"}, {1, "small Kaiser"}, {2, "large Kaiser"}};

TEST(KaiserTables, FollowTheDesignRule)
{
    CSmallKaiserFilter small(1.0, nullptr, 1, 8192);
    const std::int16_t* s = small.coefficients();
    EXPECT_EQ((Samples{s, s + 5}), (Samples{32767, 32766, 32764, 32760, 32755}));
    // The wing first crosses zero between entries 284 and 285; the loop below checks that it stays
    // positive up to there.
    EXPECT_GT(s[284], 0);
    EXPECT_LT(s[285], 0);
    for (int i = 1; i < 284; ++i)
        ASSERT_GT(s[i], 0) << i;
    const std::int16_t* d = small.coefficientDeltas();
    // A delta is the next coefficient minus this one: 32766 - 32767 = -1. The last entry has no
    // successor, so its delta falls to zero, which makes it the negated coefficient.
    EXPECT_EQ(d[0], -1);
    EXPECT_EQ(d[100], s[101] - s[100]);
    EXPECT_EQ(d[1535], -s[1535]);

    CLargeKaiserFilter large(1.0, nullptr, 1, 8192);
    const std::int16_t* l = large.coefficients();
    EXPECT_EQ((Samples{l, l + 5}), (Samples{32767, 32766, 32764, 32761, 32756}));
    EXPECT_EQ(large.coefficientDeltas()[8191], -l[8191]);

    EXPECT_DOUBLE_EQ(CBaseFIRFilter::besselI0(0.0), 1.0);
    // The tolerance is about one part in 10^12 of the value, so a series cut off too early fails
    // here.
    EXPECT_NEAR(CBaseFIRFilter::besselI0(9.0), 1093.5883545113746, 1e-9);
}

TEST(AudioResampleFilter, KernelConstants)
{
    struct Case
    {
        int quality, from, to;
        // dtb is from / to in 1/32768 units, rounded: 48000 / 44100 * 32768 = 35666. dhb is to /
        // from in the same units but at most 32768, so lowering the rate gives 30106 and raising
        // it 32768. The gain shrinks by the same ratio: 13128 * 0.91875 = 12061. The smaller step
        // through the wing also makes it cover more input, hence the large kernel's reach of 45
        // instead of 43.
        int reach, inputFrames, dtb, dhb, gain;
    } cases[] = {
        {1, 48000, 44100, 17, 8914, 35666, 30106, 12061},
        {1, 44100, 48000, 17, 7524, 30106, 32768, 13128},
        {2, 44100, 48000, 43, 7524, 30106, 32768, 14746},
        {2, 48000, 44100, 45, 8914, 35666, 30106, 13548},
    };
    for (const auto& c : cases) {
        AudioResampleFilter filter;
        ASSERT_TRUE(filter.init(c.quality, c.from, c.to, 2));
        // The cast also proves that the quality selected a Kaiser kernel, and it gives access to
        // the step and gain checked below.
        auto* kernel = dynamic_cast<CBaseKaiserFilter*>(filter.kernel());
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(kernel->reach(), c.reach) << c.from << "->" << c.to;
        EXPECT_EQ(kernel->inputFrames(), c.inputFrames);
        EXPECT_EQ(kernel->timeStep(), c.dtb);
        EXPECT_EQ(kernel->coefficientStep(), c.dhb);
        EXPECT_EQ(kernel->gain(), c.gain);
        EXPECT_EQ(filter.inputPin(0)->format().sampleRate, c.from);
        EXPECT_EQ(filter.outputPin(0)->format().sampleRate, c.to);
        EXPECT_EQ(filter.typeId(), 0);
    }
    AudioResampleFilter linear;
    ASSERT_TRUE(linear.init(0, 44100, 48000, 1));
    EXPECT_EQ(linear.kernel()->reach(), 10);
}

TEST(AudioResampleFilter, RefusesBadSettings)
{
    AudioResampleFilter filter;
    // Only the first entry names its type; the others take theirs from it, so one must stay
    // spelled out. In the last case 32768 * 1 / 100000 is about 0.33, which rounds to 0.
    for (auto [quality, from, to, channels] : {std::tuple{3, 44100, 48000, 2},
                                               {-1, 44100, 48000, 2},
                                               {1, 0, 48000, 2},
                                               {1, 44100, 0, 2},
                                               {1, 44100, 48000, 0},
                                               // the step through the wing rounds to zero
                                               {1, 100000, 1, 2}}) {
        // The same filter object is used for each case, so a refused init must leave neither pins
        // nor a kernel behind.
        EXPECT_FALSE(filter.init(quality, from, to, channels));
        EXPECT_EQ(filter.inputPinCount(), 0u);
        EXPECT_EQ(filter.outputPinCount(), 0u);
        EXPECT_EQ(filter.kernel(), nullptr);
    }
}

TEST(AudioResampleFilter, ConstantInputSettlesAtTheKernelsGain)
{
    // Each wing rounds its products, so the level moves a little with the phase between input
    // frames; at phase 0 (equal rates) it is exact.
    struct Case
    {
        int quality, from, to;
        // Levels are for a constant input of 10000. Only the linear kernel returns it unchanged;
        // the small one settles at 8904 and the large one at 10008.
        int level, spread;
    } cases[] = {{1, 22050, 22050, 8904, 0}, {2, 22050, 22050, 10008, 0},  {0, 22050, 22050, 10000, 0},
                 {1, 44100, 48000, 8904, 4}, {2, 44100, 48000, 10008, 12}, {0, 44100, 48000, 10000, 0},
                 {0, 48000, 44100, 10000, 0}};
    for (const auto& c : cases) {
        Conversion conversion(c.quality, c.from, c.to, 1, Samples(20000, 10000));
        ASSERT_TRUE(conversion.ok);
        Samples out = conversion.readAll();
        ASSERT_GT(out.size(), 10000u);
        // The first 2000 frames are skipped because the kernel still reaches back before the
        // input's start there. Frame 10000 lies well before the tail: even 48000 to 44100 turns
        // 20000 frames into about 18375.
        for (std::size_t i = 2000; i < 10000; ++i) {
            ASSERT_NEAR(out[i], c.level, c.spread)
                << "quality " << c.quality << " " << c.from << "->" << c.to << " at " << i;
        }
    }
}

TEST(AudioResampleFilter, KeepsFrequencyLengthAndChannels)
{
    const double frequency = 997.0;
    for (const auto& kernel : kernels) {
        for (auto [from, to] : {std::pair{44100, 48000}, {48000, 44100}, {44100, 22050}, {8000, 44100}}) {
            // Left: a sine; right: silence.
            Samples input(std::size_t(from) * 2, 0);
            Samples tone = audio_test::sine(from, 1, std::size_t(from), frequency, 0.5);
            // The tone is mono, so frame f goes to sample 2 * f and the odd samples stay zero.
            for (std::size_t f = 0; f < tone.size(); ++f)
                input[2 * f] = tone[f];
            Conversion conversion(kernel.quality, from, to, 2, input);
            ASSERT_TRUE(conversion.ok);
            Samples out = conversion.readAll();
            SCOPED_TRACE(std::string(kernel.name) + " " + std::to_string(from) + "->" + std::to_string(to));

            // The kernel steps through the input by a whole number of 1/32768 frames, so rate and
            // length are exact to that step.
            const double step = conversion.resampler->kernel()->timeStep() / 32768.0;
            EXPECT_NEAR(double(out.size()) / 2, double(from) / step, 1.0);
            // For 8000 to 44100 the step is 5944.31, kept as 5944, so one second becomes 44102.3
            // frames, within the 8.8 allowed.
            EXPECT_NEAR(double(out.size()) / 2, double(to), 0.0002 * to);
            Samples right = audio_test::channel(out, 2, 1);
            EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](std::int16_t s) { return s == 0; }));
            Samples left = audio_test::channel(out, 2, 0);
            const double measured = audio_test::zeroCrossingFrequency(left, to);
            // The rounded step shifts the pitch too: at 8000 to 44100 the expected value is about
            // 996.95 Hz, not 997.
            EXPECT_NEAR(measured, frequency * step * to / from, 0.03);
            EXPECT_NEAR(measured, frequency, 0.1);

            // No delay: the output follows the sine from its first sample (the first crossing is at 0).
            const std::size_t quarter = std::size_t(to / frequency / 4); // near the first peak
            EXPECT_GT(left[quarter], 10000);
            // Half a period at 48000 Hz is 24.07 samples, so sample 24 lies almost on the zero
            // crossing. One sample of delay would move it by about 0.13 of the peak, more than
            // 1300, and fail.
            EXPECT_LT(std::abs(left[std::size_t(to / frequency / 2 + 0.5)]), 600);
        }
    }
}

TEST(AudioResampleFilter, SourcesDeliveringPiecesOfFramesComeOutExact)
{
    Samples tone = audio_test::sine(44100, 2, 20000, 997.0, 0.5);
    for (const auto& kernel : kernels) {
        Conversion whole(kernel.quality, 44100, 48000, 2, tone);
        ASSERT_TRUE(whole.ok);
        const Samples expected = whole.readAll();
        // Pieces shorter than a frame, and pieces that end inside a frame.
        for (std::size_t piece : {2u, 6u, 1234u}) {
            // A stereo frame is 4 bytes: pieces of 2 hold half a frame, 6 one and a half, 1234 308
            // and a half. The resampler has to join the halves across reads, or channels would
            // swap or samples go missing.
            SCOPED_TRACE(std::string(kernel.name) + ", pieces of " + std::to_string(piece) + " bytes");
            Conversion pieces(kernel.quality, 44100, 48000, 2, tone);
            pieces.source->setMaxReadBytes(piece);
            EXPECT_EQ(pieces.readAll(), expected);
        }
    }
}

TEST(AudioResampleFilter, SeekAndFlushLeaveNoStaleSamples)
{
    Samples tone = audio_test::sine(44100, 2, 44100 * 3, 997.0, 0.5);
    for (const auto& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        Conversion playing(kernel.quality, 44100, 48000, 2, tone);
        // A third of a second, 16000 frames, is read first so that the resampler holds old input
        // when the seek comes.
        ASSERT_EQ(playing.read(48000 * 2 / 3).size(), 48000u * 2 / 3);
        ASSERT_TRUE(playing.graph.seek(2000));
        Samples afterSeek = playing.read(20000);

        // A fresh conversion of the song from 2 s gives the very same samples.
        Conversion fresh(kernel.quality, 44100, 48000, 2, tone);
        // Seeking the source alone is enough here, since this resampler has not read anything yet.
        ASSERT_TRUE(fresh.source->seek(2000));
        EXPECT_EQ(afterSeek, fresh.read(20000));

        // Once the input has ended, reads give nothing, also after a flush alone.
        playing.readAll();
        EXPECT_TRUE(playing.read(100).empty());
        // Flushing the resampler does not move the source, which is still at its end.
        playing.resampler->flush();
        EXPECT_TRUE(playing.read(100).empty());
        // A seek after the end converts again, from the new place.
        ASSERT_TRUE(playing.graph.seek(1000));
        Conversion fromOne(kernel.quality, 44100, 48000, 2, tone);
        ASSERT_TRUE(fromOne.source->seek(1000));
        EXPECT_EQ(playing.read(30000), fromOne.read(30000));
    }
}

TEST(AudioResampleFilter, PlayerGraphOnADeviceOfAnotherRate)
{
    // source 44100 -> resample -> buffering -> volume -> a device that only runs at 48000
    auto device = VirtualAudioDevice::create({.rate = 48000, .framesPerBuffer = 1024, .threaded = false});
    Samples song = audio_test::sine(44100, 2, 44100 * 2, 997.0, 0.5);
    MediaGraph graph;
    auto* source = new MemorySourceFilter(44100, 2, song);
    auto* volume = new AudioVolumeFilter;
    auto* render = new AudioRenderFilter(device->makeOutput());
    auto* buffering = new AudioBufferingFilter;
    auto* resampler = new AudioResampleFilter;
    for (BaseFilter* f : std::initializer_list<BaseFilter*>{source, volume, render, buffering, resampler})
        graph.addFilter(f);
    // The renderer is initialised first, because only then is the device's rate known; the
    // resampler's target is taken from it.
    ASSERT_TRUE(render->init(44100, 2));
    ASSERT_EQ(render->sampleRate(), 48000);
    ASSERT_TRUE(resampler->init(AudioResampleFilter::SmallKaiser, 44100, render->sampleRate(), 2));
    // Filters are named by the order they were added: 0 source, 1 volume, 2 render, 3 buffering, 4
    // resampler. The chain below lists them in the order data flows instead.
    ASSERT_TRUE(graph.connect(0, 0, 4, 0));
    ASSERT_TRUE(buffering->init(2, 48000, 5));
    ASSERT_TRUE(graph.connect(4, 0, 3, 0));
    ASSERT_TRUE(volume->init(2, 48000));
    ASSERT_TRUE(graph.connect(3, 0, 1, 0));
    ASSERT_TRUE(graph.connect(1, 0, 2, 0));
    graph.chain = {source, resampler, buffering, volume, render};
    graph.prepare();

    auto playToEnd = [&] {
        device->clearPlayed();
        int result = AudioOutput::Continue;
        // The bound turns a graph that never completes into a failed check rather than a hang.
        for (int i = 0; i < 1000 && result == AudioOutput::Continue; ++i)
            result = device->pump();
        EXPECT_EQ(result, AudioOutput::Complete);
        return device->played();
    };
    ASSERT_TRUE(graph.play());
    Samples all = playToEnd();
    EXPECT_NEAR(double(graph.position()), 2000.0, 1.0);
    Samples left = audio_test::channel(all, 2, 0);
    // Two seconds at 48000 Hz; this cuts off the trailing silence, which would disturb the
    // frequency measurement.
    left.resize(96000);
    EXPECT_NEAR(audio_test::zeroCrossingFrequency(left, 48000), 997.0, 0.05);

    // The song ended within the last seconds of the ring; a seek there plays again.
    ASSERT_TRUE(graph.stop());
    ASSERT_TRUE(graph.seek(1500));
    ASSERT_TRUE(graph.play());
    Samples tail = playToEnd();
    EXPECT_NEAR(double(graph.position()), 2000.0, 1.0);
    // Half a second at 48000 Hz, then the silence of the last two buffers.
    auto lastSound = std::find_if(tail.rbegin(), tail.rend(), [](std::int16_t s) { return s != 0; });
    // The reverse distance counts the samples up to and including the last non-zero one: if that
    // is index 47999, the result is 48000 samples, or 24000 frames.
    const auto frames = static_cast<double>(tail.rend() - lastSound) / 2;
    EXPECT_NEAR(frames, 24000.0, 30.0);
    EXPECT_LE(tail.size() / 2, 24000u + 2 * 1024);
    ASSERT_TRUE(graph.stop());
}

} // namespace
