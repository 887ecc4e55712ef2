#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class InputPin;

// Fixed-point sample-rate conversion of 16-bit interleaved PCM, one block of input at a time.
// The input buffer X holds Xoff frames of history before the block and Xoff frames of look-ahead
// after it; the time accumulator has 15 fractional bits (one input frame = 32768 units).
class CBaseFIRFilter
{
public:
    static constexpr int Np = 15;   // phase bits
    static constexpr int Npc = 256; // table entries per input sample period
    static constexpr int Na = 7;    // coefficient interpolation bits
    static constexpr int Nhxn = 14;
    static constexpr int Nhg = 2;
    static constexpr int NLpScl = 13;

    // `factor` is output rate / input rate; `outputFrames` bounds the frames one process() writes.
    CBaseFIRFilter(double factor, InputPin* input, int channels, int outputFrames);
    CBaseFIRFilter(const CBaseFIRFilter&) = delete;
    CBaseFIRFilter& operator=(const CBaseFIRFilter&) = delete;
    virtual ~CBaseFIRFilter();

    // Sets the kernel up; false when the input block would be too short for the filter's reach.
    virtual bool init() = 0;
    // Converts the next block into `output` (room for outputFrames frames); returns the frames
    // written, 0 once the input has ended.
    int process(std::int16_t* output);
    // Back to the state after init: zeroed input, positions and time, the end of input forgotten.
    void reset();

    int inputFrames() const { return inputFrames_; }
    int reach() const { return xoff_; }
    int timeStep() const { return dtb_; }
    int channels() const { return channels_; }
    double factor() const { return factor_; }

    static double besselI0(double x);
    // A Kaiser-windowed sinc low-pass wing: c[0] is the centre, `pointsPerPeriod` entries per
    // input sample period, cut-off `frequency` as a fraction of the input rate.
    static void designLowPass(double* c, int length, double frequency, double beta, int pointsPerPeriod);
    // Rounds away `shift` bits and saturates to 16 bits.
    static std::int16_t roundToSample(std::int64_t value, int shift)
    {
        value = (value + (std::int64_t(1) << (shift - 1))) >> shift;
        if (value > 32767)
            return 32767;
        if (value < -32768)
            return -32768;
        return static_cast<std::int16_t>(value);
    }

protected:
    // Converts every channel of the block: reads the interleaved frames of X, writes interleaved
    // frames to `y`, advancing `time` until it reaches `end`; returns the frames written.
    virtual int convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end) = 0;
    // Positions for a kernel whose filter reaches `reach` frames to each side.
    bool setUp(int reach);

    double factor_;
    int channels_;
    int dtb_;

private:
    // Reads input after the valid frames until the buffer is full or the input ends.
    void readInput();

    InputPin* input_;
    int outputFrames_;
    int inputFrames_; // IB
    std::unique_ptr<std::int16_t[]> x_;
    int xoff_ = 0;
    int nx_ = 0;    // frames converted per full block
    int valid_ = 0; // end of the valid input in X, in frames
    bool ended_ = false;
    bool drained_ = false; // the last block was converted
    std::uint64_t time_ = 0;
};

// Linear interpolation between neighbouring input frames.
class CLinearFilter : public CBaseFIRFilter
{
public:
    using CBaseFIRFilter::CBaseFIRFilter;
    bool init() override { return setUp(10); }

protected:
    int convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end) override
    {
        return convertLinear(x, y, time, end);
    }

private:
    // Every channel of the block, each output between the two input frames around its time.
    int convertLinear(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
};

// The interpolated coefficients of a Kaiser kernel for every phase of the time accumulator.
// Each coefficient table[h] + ((delta[h] * a) >> 7) depends only on the 15-bit phase (and on the
// coefficient step), so one row per phase holds both wings, lined up with consecutive input
// frames: row entry j multiplies frame (time >> 15) - (left - 1) + j. Rows are zero-padded to a
// multiple of four taps; a zero tap adds nothing, as (0 + 2^13) >> 14 is 0.
struct KaiserPhaseTable
{
    int left = 0;  // taps at and before the current frame
    int width = 0; // taps per row, padded
    std::vector<std::int16_t> rows;

    const std::int16_t* row(int phase) const { return rows.data() + std::size_t(phase) * std::size_t(width); }
};

// Bandlimited interpolation through one wing of a Kaiser-windowed sinc, with linear
// interpolation between table entries. Downward conversion stretches the filter to the output's
// band and scales the gain by the factor.
class CBaseKaiserFilter : public CBaseFIRFilter
{
public:
    // Rows wider than this (far downward conversions, whose table would take tens of megabytes)
    // are converted tap by tap from the wing instead.
    static constexpr int MaxPhaseTableWidth = 384;

    using CBaseFIRFilter::CBaseFIRFilter;
    bool init() override;

    int gain() const { return gain_; }
    int coefficientStep() const { return dhb_; }
    // The phase table in use; null when the kernel converts tap by tap.
    const KaiserPhaseTable* phaseTable() const { return phases_.get(); }

    virtual int gainScale() const = 0;
    virtual int wingLength() const = 0;
    virtual int filterSpan() const = 0;
    virtual const std::int16_t* coefficients() const = 0;
    virtual const std::int16_t* coefficientDeltas() const = 0;

protected:
    int convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end) override;

private:
    // The block for a factor of at least 1 and below 1. Both go through the phase table when
    // there is one, else tap by tap through filterUp or filterDown.
    int convertUp(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
    int convertDown(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
    // The sum of one wing's taps for the sample at x: the left wing (step < 0) walks back from
    // it, the right wing (step > 0) forward. filterUp steps through the table one input period
    // (Npc entries) a tap; filterDown stretches the filter by the factor (the coefficient step).
    std::int32_t filterUp(const std::int16_t* x, int phase, int step) const;
    std::int32_t filterDown(const std::int16_t* x, int phase, int step) const;
    template <std::int32_t (CBaseKaiserFilter::*Filter)(const std::int16_t*, int, int) const>
    int convertByWing(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
    int convertByPhase(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
    int convertMono(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
    int convertStereo(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);
    int convertByRow(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end);

    std::shared_ptr<const KaiserPhaseTable> phases_;
    int gain_ = 0;
    int nwing_ = 0;
    int dhb_ = 0;
    const std::int16_t* table_ = nullptr;
    const std::int16_t* deltas_ = nullptr;
};

// 13 input periods (6 to each side), 1536 table entries: the player's kernel.
class CSmallKaiserFilter : public CBaseKaiserFilter
{
public:
    using CBaseKaiserFilter::CBaseKaiserFilter;
    int gainScale() const override { return 13128; }
    int wingLength() const override { return 1536; }
    int filterSpan() const override { return 13; }
    const std::int16_t* coefficients() const override;
    const std::int16_t* coefficientDeltas() const override;
};

// 65 input periods (32 to each side), 8192 table entries.
class CLargeKaiserFilter : public CBaseKaiserFilter
{
public:
    using CBaseKaiserFilter::CBaseKaiserFilter;
    int gainScale() const override { return 14746; }
    int wingLength() const override { return 8192; }
    int filterSpan() const override { return 65; }
    const std::int16_t* coefficients() const override;
    const std::int16_t* coefficientDeltas() const override;
};
