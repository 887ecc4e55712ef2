// The Kaiser kernels convert through a table of precomputed coefficients per phase, several taps
// and both channels at a time. Their output must be exactly what converting tap by tap from the
// wing gives: the reference kernel below is that tap-by-tap conversion, one channel at a time.

#include "media/graph/pin.h"
#include "media/resample/fir_filter.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

// The reference overrides only the conversion step. Construction, init, the coefficients, gain and
// reading of the source stay the kernel's own, so a difference in output comes from how the taps
// are summed. The base is a template parameter, which is why inherited members need `this->` or
// `Base::` to be found.
template <class Kernel>
class TapByTap : public Kernel
{
public:
    using Kernel::Kernel;

protected:
    int convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end) override
    {
        const std::uint64_t start = time;
        int n = 0;
        for (int c = 0; c < this->channels(); ++c) {
            // Each channel runs over the same stretch of time, so the clock is put back before
            // each. The last channel leaves `time` advanced for the caller, and n is equal for all
            // of them because it depends on time alone.
            time = start;
            n = this->factor() >= 1.0 ? convertUp(x + c, y + c, time, end) : convertDown(x + c, y + c, time, end);
        }
        return n;
    }

private:
    using Base = CBaseFIRFilter;

    // Sums one side of the filter: a negative step walks back from the frame at or before the
    // output's time, a positive one forward from the next frame. The high bits of the phase pick
    // the coefficient, and the low Na bits interpolate towards the next one through the deltas.
    std::int32_t filterUp(const std::int16_t* x, int phase, int step) const
    {
        const std::int16_t* table = this->coefficients();
        const std::int16_t* deltas = this->coefficientDeltas();
        int h = phase >> Base::Na;
        const int a = phase & ((1 << Base::Na) - 1);
        int end = this->wingLength();
        if (step > 0) {
            --end;
            // At phase 0 the backward side has already used the centre coefficient on the frame
            // itself, so the forward side starts one whole frame out.
            if (phase == 0)
                h += Base::Npc;
        }
        std::int32_t sum = 0;
        for (; h < end; h += Base::Npc, x += step) {
            std::int32_t t = table[h] + ((deltas[h] * a) >> Base::Na);
            t *= *x;
            // Rounds to nearest: adding half when the half bit is set carries into the bits kept.
            // This is done for each tap before summing; rounding the sum instead would give other
            // low bits.
            if (t & (1 << (Base::Nhxn - 1)))
                t += 1 << (Base::Nhxn - 1);
            sum += t >> Base::Nhxn;
        }
        return sum;
    }

    // Like filterUp, but the stride through the table is coefficientStep() per input frame rather
    // than Npc, so a smaller step puts more input frames under the same wing. ho keeps Na
    // fractional bits, which serve for the interpolation.
    std::int32_t filterDown(const std::int16_t* x, int phase, int step) const
    {
        const std::int16_t* table = this->coefficients();
        const std::int16_t* deltas = this->coefficientDeltas();
        const auto dhb = static_cast<std::uint32_t>(this->coefficientStep());
        auto ho = static_cast<std::uint32_t>((std::uint32_t(phase) * dhb) >> Base::Np);
        int end = this->wingLength();
        if (step > 0) {
            --end;
            if (phase == 0)
                ho += dhb;
        }
        std::int32_t sum = 0;
        for (; static_cast<int>(ho >> Base::Na) < end; ho += dhb, x += step) {
            const int h = static_cast<int>(ho >> Base::Na);
            std::int32_t t =
                table[h] + ((deltas[h] * static_cast<std::int32_t>(ho & ((1 << Base::Na) - 1))) >> Base::Na);
            t *= *x;
            if (t & (1 << (Base::Nhxn - 1)))
                t += 1 << (Base::Nhxn - 1);
            sum += t >> Base::Nhxn;
        }
        return sum;
    }

    int convertUp(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
    {
        const int ch = this->channels();
        int n = 0;
        while (time < end) {
            // The whole part of time counts frames, so it is scaled by the channel count to index
            // interleaved samples. Both sides read around p, so x needs readable frames before and
            // after the stretch converted.
            const std::int16_t* p = x + (time >> Base::Np) * std::uint64_t(ch);
            std::int32_t v = filterUp(p, static_cast<int>(time & 32767), -ch);
            // The distance to the next frame: phase 8192 gives 24576, the two adding up to 32768.
            // Phase 0 gives 0, not 32768, which is the case filterUp treats apart.
            v += filterUp(p + ch, static_cast<int>((0 - time) & 32767), ch);
            y[n * ch] = Base::roundToSample(std::int64_t(v >> Base::Nhg) * this->gain(), Base::NLpScl);
            ++n;
            time += std::uint64_t(this->timeStep());
        }
        return n;
    }

    int convertDown(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
    {
        const int ch = this->channels();
        int n = 0;
        while (time < end) {
            const std::int16_t* p = x + (time >> Base::Np) * std::uint64_t(ch);
            std::int32_t v = filterDown(p, static_cast<int>(time & 32767), -ch);
            v += filterDown(p + ch, static_cast<int>((0 - time) & 32767), ch);
            // The guard bits are dropped before the gain is applied, and the product is taken in
            // 64 bits so that it cannot overflow.
            y[n * ch] = Base::roundToSample(std::int64_t(v >> Base::Nhg) * this->gain(), Base::NLpScl);
            ++n;
            time += std::uint64_t(this->timeStep());
        }
        return n;
    }
};

constexpr int BlockFrames = 8192;

// Full-scale noise (rounding and clipping at their limits) followed by music.
Samples signal(int rate, int channels, double seconds)
{
    // Each half gets half the duration: 8000 Hz for 0.2 s makes 800 frames of noise, then 800 of
    // music.
    const auto frames = static_cast<std::size_t>(rate * seconds / 2);
    Samples s = audio_test::fullScaleNoise(channels, frames, unsigned(rate + channels));
    Samples m = audio_test::music(rate, channels, frames, unsigned(channels));
    s.insert(s.end(), m.begin(), m.end());
    return s;
}

// Runs a kernel over the samples, its source delivering at most `piece` bytes a read.
template <class Kernel>
Samples convert(int from, int to, int channels, const Samples& samples, std::size_t piece, bool* table = nullptr)
{
    MemorySourceFilter source(from, channels, samples);
    source.setMaxReadBytes(piece);
    InputPin pin(nullptr, MediaFormat::audio(from, channels));
    pin.connect(source.outputPin(0));
    Kernel kernel(double(to) / double(from), &pin, channels, BlockFrames);
    EXPECT_TRUE(kernel.init());
    if (table != nullptr)
        *table = kernel.phaseTable() != nullptr;
    Samples out;
    Samples block(std::size_t(BlockFrames + 16) * std::size_t(channels));
    // process() returns frames, not samples, and 0 ends the loop.
    while (int n = kernel.process(block.data()))
        out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(n) * channels);
    return out;
}

template <class Kernel>
void expectSameAsTapByTap(int from, int to, int channels, double seconds, std::size_t piece, bool table)
{
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " Hz, " + std::to_string(channels) +
                 " channels, pieces of " + std::to_string(piece) + " bytes");
    const Samples in = signal(from, channels, seconds);
    bool usedTable = false;
    const Samples fast = convert<Kernel>(from, to, channels, in, piece, &usedTable);
    const Samples reference = convert<TapByTap<Kernel>>(from, to, channels, in, piece);
    // Without this check, a kernel that quietly went without its table would still pass the
    // comparison.
    EXPECT_EQ(usedTable, table);
    // Sizes must match first, as std::mismatch reads the reference for the whole length of the
    // fast output.
    ASSERT_EQ(fast.size(), reference.size());
    EXPECT_TRUE(fast == reference) << "first difference at sample "
                                   << std::mismatch(fast.begin(), fast.end(), reference.begin()).first - fast.begin();
}

const int Rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
// Whole reads, reads that end inside frames, and reads shorter than a frame.
const std::size_t Pieces[] = {0, 1234, 10, 4, 6};

TEST(KaiserPhaseTable, SmallKernelGivesTheTapByTapOutput)
{
    // k runs on across all 54 conversions. The six at each source rate go through all five piece
    // sizes, and every channel count meets each size in the course of the test.
    int k = 0;
    for (int from : Rates)
        for (int to : {44100, 48000})
            for (int channels : {1, 2, 3})
                expectSameAsTapByTap<CSmallKaiserFilter>(from, to, channels, 0.2, Pieces[k++ % 5], true);
}

TEST(KaiserPhaseTable, LargeKernelGivesTheTapByTapOutput)
{
    int k = 0;
    for (int from : Rates)
        for (int to : {44100, 48000})
            for (int channels : {1, 2, 3})
                expectSameAsTapByTap<CLargeKaiserFilter>(from, to, channels, 0.1, Pieces[k++ % 5], true);
}

TEST(KaiserPhaseTable, FarDownwardConversionGoesTapByTap)
{
    // A table for this step would take tens of megabytes.
    expectSameAsTapByTap<CLargeKaiserFilter>(768000, 22050, 2, 0.05, 0, false);
    // 96 input frames go by for each output frame here.
    expectSameAsTapByTap<CSmallKaiserFilter>(768000, 8000, 1, 0.05, 1234, false);
}

TEST(KaiserPhaseTable, KernelsOfOneStepShareTheirTable)
{
    InputPin pin(nullptr, MediaFormat::audio(44100, 2));
    CSmallKaiserFilter a(48000.0 / 44100.0, &pin, 2, BlockFrames);
    CSmallKaiserFilter b(48000.0 / 44100.0, &pin, 1, BlockFrames);
    CSmallKaiserFilter c(44100.0 / 48000.0, &pin, 2, BlockFrames);
    ASSERT_TRUE(a.init() && b.init() && c.init());
    // Stereo and mono share one table, so it depends on the step and not on the channel count.
    EXPECT_EQ(a.phaseTable(), b.phaseTable());
    EXPECT_NE(a.phaseTable(), c.phaseTable());
    // 48 -> 44.1 kHz: seven taps a side.
    EXPECT_EQ(c.phaseTable()->left, 7);
}

} // namespace
