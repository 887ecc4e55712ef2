#include "media/resample/fir_filter.h"

#include "media/graph/pin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

CBaseFIRFilter::CBaseFIRFilter(double factor, InputPin* input, int channels, int outputFrames)
    : factor_(factor), channels_(channels), dtb_(static_cast<int>(32768.0 / factor + 0.5)), input_(input),
      outputFrames_(outputFrames), inputFrames_(static_cast<int>(outputFrames / factor - 2))
{
}

CBaseFIRFilter::~CBaseFIRFilter() = default;

double CBaseFIRFilter::besselI0(double x)
{
    double sum = 1.0;
    double u = 1.0;
    double n = 1.0;
    double t;
    do {
        t = (x / 2.0) / n;
        n += 1.0;
        u *= t * t;
        sum += u;
    } while (u >= 1e-21 * sum);
    return sum;
}

void CBaseFIRFilter::designLowPass(double* c, int length, double frequency, double beta, int pointsPerPeriod)
{
    const double pi = std::acos(-1.0);
    c[0] = 2.0 * frequency;
    for (int i = 1; i < length; ++i) {
        double x = pi * double(i) / pointsPerPeriod;
        c[i] = std::sin(2.0 * x * frequency) / x;
    }
    const double ibeta = 1.0 / besselI0(beta);
    const double inm1 = 1.0 / double(length - 1);
    for (int i = 1; i < length; ++i) {
        double r = double(i) * inm1;
        c[i] *= besselI0(beta * std::sqrt(1.0 - r * r)) * ibeta;
    }
}

bool CBaseFIRFilter::setUp(int reach)
{
    xoff_ = reach;
    if (channels_ <= 0 || inputFrames_ < 2 * xoff_ + 1)
        return false;
    // Room past the buffer for the look-ahead of the last block of a stream.
    const std::size_t samples = std::size_t(inputFrames_ + xoff_ + 2) * std::size_t(channels_);
    x_.reset(new (std::nothrow) std::int16_t[samples]);
    if (!x_)
        return false;
    reset();
    return true;
}

void CBaseFIRFilter::reset()
{
    if (!x_)
        return;
    std::memset(x_.get(), 0, std::size_t(inputFrames_ + xoff_ + 2) * std::size_t(channels_) * 2);
    valid_ = xoff_;
    time_ = std::uint64_t(xoff_) << Np;
    nx_ = inputFrames_ - 2 * xoff_;
    ended_ = false;
    drained_ = false;
}

void CBaseFIRFilter::readInput()
{
    const std::size_t frameBytes = std::size_t(channels_) * 2;
    auto* base = reinterpret_cast<unsigned char*>(x_.get());
    // Sources may deliver pieces that end inside a frame: the bytes of a partial frame wait
    // after the valid frames until the rest of the frame comes (the buffer is filled to the
    // byte, so none are left over once it is full). Only an empty read ends the input.
    std::size_t partial = 0;
    while (!ended_ && valid_ < inputFrames_) {
        std::size_t at = std::size_t(valid_) * frameBytes + partial;
        std::size_t want = std::size_t(inputFrames_) * frameBytes - at;
        std::size_t got = input_ != nullptr ? input_->read(base + at, want) : 0;
        if (got == 0) {
            ended_ = true;
            // A last, partial frame is dropped.
            std::memset(base + std::size_t(valid_) * frameBytes, 0, partial);
            break;
        }
        partial += got;
        valid_ += static_cast<int>(partial / frameBytes);
        partial %= frameBytes;
    }
}

int CBaseFIRFilter::process(std::int16_t* output)
{
    if (!x_ || drained_)
        return 0;
    readInput();
    const int nx = nx_;
    std::uint64_t end = time_ + (std::uint64_t(nx) << Np);
    if (ended_) {
        // The last block runs up to the end of the valid input; past it the filter sees silence.
        const std::size_t total = std::size_t(inputFrames_ + xoff_ + 2) * std::size_t(channels_);
        std::fill(x_.get() + std::size_t(valid_) * channels_, x_.get() + total, std::int16_t(0));
        end = std::uint64_t(valid_) << Np;
        drained_ = true;
        if (end <= time_)
            return 0;
    }

    const std::uint64_t start = time_;
    int written = 0;
    for (int c = 0; c < channels_; ++c) {
        std::uint64_t time = start;
        written = convert(x_.get() + c, output + c, time, end);
        time_ = time;
    }
    if (drained_)
        return written;

    // Move the time back by the block and keep the frames the next block still looks back at.
    time_ -= std::uint64_t(nx) << Np;
    int xp = xoff_ + nx;
    int creep = static_cast<int>(time_ >> Np) - xoff_;
    if (creep != 0) {
        time_ -= std::uint64_t(creep) << Np;
        xp += creep;
    }
    const int from = xp - xoff_;
    const int keep = std::max(0, valid_ - from);
    std::memmove(x_.get(), x_.get() + std::size_t(from) * channels_, std::size_t(keep) * channels_ * 2);
    valid_ = keep;
    return written;
}

int CLinearFilter::convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    const int ch = channels_;
    int n = 0;
    while (time < end) {
        const std::int64_t f = static_cast<std::int64_t>(time & 32767);
        const std::int16_t* p = x + (time >> Np) * std::uint64_t(ch);
        y[n * ch] = roundToSample(p[0] * (32768 - f) + p[ch] * f, Np);
        ++n;
        time += std::uint64_t(dtb_);
    }
    return n;
}

bool CBaseKaiserFilter::init()
{
    gain_ = gainScale();
    nwing_ = wingLength();
    table_ = coefficients();
    deltas_ = coefficientDeltas();
    const int reach = static_cast<int>((filterSpan() + 1) / 2.0 * std::max(1.0, 1.0 / factor_) + 10);
    if (factor_ < 1.0)
        gain_ = static_cast<int>(factor_ * gain_ + 0.5);
    dhb_ = static_cast<int>(std::min(256.0, factor_ * 256.0) * 128 + 0.5);
    return setUp(reach);
}

int CBaseKaiserFilter::convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    return factor_ >= 1.0 ? convertUp(x, y, time, end) : convertDown(x, y, time, end);
}

inline std::int32_t CBaseKaiserFilter::filterUp(const std::int16_t* x, int phase, int step) const
{
    int h = phase >> Na;
    const int a = phase & ((1 << Na) - 1);
    int end = nwing_;
    if (step > 0) {
        // The right wing drops its last entry and, at phase 0, starts one period out.
        --end;
        if (phase == 0)
            h += Npc;
    }
    std::int32_t sum = 0;
    for (; h < end; h += Npc, x += step) {
        std::int32_t t = table_[h] + ((deltas_[h] * a) >> Na);
        t *= *x;
        if (t & (1 << (Nhxn - 1)))
            t += 1 << (Nhxn - 1);
        sum += t >> Nhxn;
    }
    return sum;
}

inline std::int32_t CBaseKaiserFilter::filterDown(const std::int16_t* x, int phase, int step) const
{
    auto ho = static_cast<std::uint32_t>((std::uint32_t(phase) * std::uint32_t(dhb_)) >> Np);
    int end = nwing_;
    if (step > 0) {
        --end;
        if (phase == 0)
            ho += std::uint32_t(dhb_);
    }
    std::int32_t sum = 0;
    for (; static_cast<int>(ho >> Na) < end; ho += std::uint32_t(dhb_), x += step) {
        const int h = static_cast<int>(ho >> Na);
        std::int32_t t = table_[h] + ((deltas_[h] * static_cast<std::int32_t>(ho & ((1 << Na) - 1))) >> Na);
        t *= *x;
        if (t & (1 << (Nhxn - 1)))
            t += 1 << (Nhxn - 1);
        sum += t >> Nhxn;
    }
    return sum;
}

int CBaseKaiserFilter::convertUp(const std::int16_t* x, std::int16_t* y, std::uint64_t& time,
                                 std::uint64_t end)
{
    const int ch = channels_;
    int n = 0;
    while (time < end) {
        const std::int16_t* p = x + (time >> Np) * std::uint64_t(ch);
        std::int32_t v = filterUp(p, static_cast<int>(time & 32767), -ch);
        v += filterUp(p + ch, static_cast<int>((0 - time) & 32767), ch);
        y[n * ch] = roundToSample(std::int64_t(v >> Nhg) * gain_, NLpScl);
        ++n;
        time += std::uint64_t(dtb_);
    }
    return n;
}

int CBaseKaiserFilter::convertDown(const std::int16_t* x, std::int16_t* y, std::uint64_t& time,
                                   std::uint64_t end)
{
    const int ch = channels_;
    int n = 0;
    while (time < end) {
        const std::int16_t* p = x + (time >> Np) * std::uint64_t(ch);
        std::int32_t v = filterDown(p, static_cast<int>(time & 32767), -ch);
        v += filterDown(p + ch, static_cast<int>((0 - time) & 32767), ch);
        y[n * ch] = roundToSample(std::int64_t(v >> Nhg) * gain_, NLpScl);
        ++n;
        time += std::uint64_t(dtb_);
    }
    return n;
}
