#include "media/resample/fir_filter.h"

#include "media/graph/pin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

    const int written = convert(x_.get(), output, time_, end);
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

int CLinearFilter::convertLinear(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    const int ch = channels_;
    int n = 0;
    while (time < end) {
        const std::int64_t f = static_cast<std::int64_t>(time & 32767);
        const std::int16_t* p = x + (time >> Np) * std::uint64_t(ch);
        for (int c = 0; c < ch; ++c)
            y[n * ch + c] = roundToSample(p[c] * (32768 - f) + p[ch + c] * f, Np);
        ++n;
        time += std::uint64_t(dtb_);
    }
    return n;
}

namespace {

using PhaseTablePtr = std::shared_ptr<const KaiserPhaseTable>;

// Builds the rows for a wing of `wing` entries walked in steps of `step` (1/128 entries). Row
// `phase` holds the taps the wing gives at that phase: the left wing from the phase's own offset
// backwards over the frames up to the current one, the right wing from the opposite phase's
// offset (one step out at phase 0, and never reaching the wing's last entry) forwards over the
// frames after it.
PhaseTablePtr buildPhaseTable(const std::int16_t* table, const std::int16_t* deltas, int wing, int step)
{
    constexpr int Na = CBaseFIRFilter::Na;
    constexpr int Np = CBaseFIRFilter::Np;
    const std::int64_t reachLeft = std::int64_t(wing) << Na;
    const std::int64_t reachRight = std::int64_t(wing - 1) << Na;
    const int left = static_cast<int>((reachLeft + step - 1) / step);
    const int right = static_cast<int>((reachRight + step - 1) / step);
    const int width = (left + right + 3) / 4 * 4;
    if (width > CBaseKaiserFilter::MaxPhaseTableWidth)
        return nullptr;
    auto phases = std::make_shared<KaiserPhaseTable>();
    phases->left = left;
    phases->width = width;
    phases->rows.assign(std::size_t(1 << Np) * std::size_t(width), 0);
    auto coefficient = [&](std::uint32_t offset) {
        const int h = static_cast<int>(offset >> Na);
        return static_cast<std::int16_t>(table[h] + ((deltas[h] * static_cast<std::int32_t>(offset & ((1 << Na) - 1))) >> Na));
    };
    const auto dh = static_cast<std::uint32_t>(step);
    for (int phase = 0; phase < (1 << Np); ++phase) {
        std::int16_t* row = phases->rows.data() + std::size_t(phase) * std::size_t(width);
        auto offset = static_cast<std::uint32_t>((std::uint32_t(phase) * dh) >> Np);
        for (int i = 0; static_cast<int>(offset >> Na) < wing; offset += dh, ++i)
            row[left - 1 - i] = coefficient(offset);
        const auto opposite = static_cast<std::uint32_t>((0 - phase) & ((1 << Np) - 1));
        offset = static_cast<std::uint32_t>((opposite * dh) >> Np);
        if (opposite == 0)
            offset += dh;
        for (int i = 0; static_cast<int>(offset >> Na) < wing - 1; offset += dh, ++i)
            row[left + i] = coefficient(offset);
    }
    return phases;
}

// One table per wing and step for the whole process, kept while some kernel uses it: a player
// makes a new kernel for every song.
PhaseTablePtr phaseTableFor(const std::int16_t* table, const std::int16_t* deltas, int wing, int step)
{
    static std::mutex lock;
    static std::map<std::pair<const std::int16_t*, int>, std::weak_ptr<const KaiserPhaseTable>> tables;
    std::lock_guard guard(lock);
    auto& slot = tables[{table, step}];
    PhaseTablePtr phases = slot.lock();
    if (!phases) {
        phases = buildPhaseTable(table, deltas, wing, step);
        slot = phases;
    }
    return phases;
}

#if defined(__SSE2__)
// Adds the products of the eight 16-bit lanes of x and c, each rounded away by 14 bits as the
// tap-by-tap sum does: the even lanes through one exact multiply-add with the odd coefficients
// masked to zero, the odd lanes through another.
inline __m128i addRoundedProducts(__m128i sum, __m128i x, __m128i c)
{
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i half = _mm_set1_epi32(1 << (CBaseFIRFilter::Nhxn - 1));
    __m128i even = _mm_madd_epi16(x, _mm_and_si128(c, low));
    __m128i odd = _mm_madd_epi16(x, _mm_andnot_si128(low, c));
    sum = _mm_add_epi32(sum, _mm_srai_epi32(_mm_add_epi32(even, half), CBaseFIRFilter::Nhxn));
    return _mm_add_epi32(sum, _mm_srai_epi32(_mm_add_epi32(odd, half), CBaseFIRFilter::Nhxn));
}
#endif

} // namespace

bool CBaseKaiserFilter::init()
{
    gain_ = gainScale();
    nwing_ = wingLength();
    table_ = coefficients();
    deltas_ = coefficientDeltas();
    phases_.reset();
    const int reach = static_cast<int>((filterSpan() + 1) / 2.0 * std::max(1.0, 1.0 / factor_) + 10);
    if (factor_ < 1.0)
        gain_ = static_cast<int>(factor_ * gain_ + 0.5);
    dhb_ = static_cast<int>(std::min(256.0, factor_ * 256.0) * 128 + 0.5);
    // A factor so small that the step through the wing rounds to nothing would never finish an
    // output.
    if (dhb_ <= 0 || !setUp(reach))
        return false;
    phases_ = phaseTableFor(table_, deltas_, nwing_, dhb_);
    // The padded rows read a few frames past the taps: they must stay inside the input buffer.
    if (phases_ && (phases_->left - 1 > reach || phases_->width - phases_->left > reach))
        phases_.reset();
    return true;
}

int CBaseKaiserFilter::convert(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    return factor_ >= 1.0 ? convertUp(x, y, time, end) : convertDown(x, y, time, end);
}

int CBaseKaiserFilter::convertUp(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    if (phases_)
        return convertByPhase(x, y, time, end);
    return convertByWing<&CBaseKaiserFilter::filterUp>(x, y, time, end);
}

int CBaseKaiserFilter::convertDown(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    if (phases_)
        return convertByPhase(x, y, time, end);
    return convertByWing<&CBaseKaiserFilter::filterDown>(x, y, time, end);
}

int CBaseKaiserFilter::convertByPhase(const std::int16_t* x, std::int16_t* y, std::uint64_t& time,
                                      std::uint64_t end)
{
#if defined(__SSE2__)
    if (channels_ == 1)
        return convertMono(x, y, time, end);
    if (channels_ == 2)
        return convertStereo(x, y, time, end);
#endif
    return convertByRow(x, y, time, end);
}

// Adds one tap: the coefficient times the sample, rounded away by 14 bits.
static inline std::int32_t tap(std::int32_t coefficient, std::int16_t sample)
{
    std::int32_t t = coefficient * sample;
    if (t & (1 << (CBaseFIRFilter::Nhxn - 1)))
        t += 1 << (CBaseFIRFilter::Nhxn - 1);
    return t >> CBaseFIRFilter::Nhxn;
}

inline std::int32_t CBaseKaiserFilter::filterUp(const std::int16_t* x, int phase, int step) const
{
    int h = phase >> Na;
    const std::int32_t a = phase & ((1 << Na) - 1);
    int end = nwing_;
    if (step > 0) {
        // The right wing drops its last entry and, at phase 0, starts one period out.
        --end;
        if (phase == 0)
            h += Npc;
    }
    std::int32_t sum = 0;
    for (; h < end; h += Npc, x += step)
        sum += tap(table_[h] + ((deltas_[h] * a) >> Na), *x);
    return sum;
}

inline std::int32_t CBaseKaiserFilter::filterDown(const std::int16_t* x, int phase, int step) const
{
    auto ho = static_cast<std::uint32_t>((std::uint32_t(phase) * std::uint32_t(dhb_)) >> Np);
    int end = nwing_;
    if (step > 0) {
        // The right wing drops its last entry and, at phase 0, starts one step out.
        --end;
        if (phase == 0)
            ho += std::uint32_t(dhb_);
    }
    std::int32_t sum = 0;
    for (; static_cast<int>(ho >> Na) < end; ho += std::uint32_t(dhb_), x += step) {
        const int h = static_cast<int>(ho >> Na);
        sum += tap(table_[h] + ((deltas_[h] * static_cast<std::int32_t>(ho & ((1 << Na) - 1))) >> Na), *x);
    }
    return sum;
}

template <std::int32_t (CBaseKaiserFilter::*Filter)(const std::int16_t*, int, int) const>
int CBaseKaiserFilter::convertByWing(const std::int16_t* x, std::int16_t* y, std::uint64_t& time,
                                     std::uint64_t end)
{
    const int ch = channels_;
    const std::uint64_t start = time;
    int n = 0;
    for (int c = 0; c < ch; ++c) {
        time = start;
        n = 0;
        while (time < end) {
            const std::int16_t* p = x + (time >> Np) * std::uint64_t(ch) + c;
            std::int32_t v = (this->*Filter)(p, static_cast<int>(time & 32767), -ch);
            v += (this->*Filter)(p + ch, static_cast<int>((0 - time) & 32767), ch);
            y[n * ch + c] = roundToSample(std::int64_t(v >> Nhg) * gain_, NLpScl);
            ++n;
            time += std::uint64_t(dtb_);
        }
    }
    return n;
}

int CBaseKaiserFilter::convertByRow(const std::int16_t* x, std::int16_t* y, std::uint64_t& time,
                                    std::uint64_t end)
{
    const KaiserPhaseTable& phases = *phases_;
    const int ch = channels_;
    const int width = phases.width;
    int n = 0;
    while (time < end) {
        const std::int16_t* c = phases.row(static_cast<int>(time & 32767));
        const std::int16_t* p = x + ((time >> Np) - std::uint64_t(phases.left - 1)) * std::uint64_t(ch);
        for (int k = 0; k < ch; ++k) {
            std::int32_t sum = 0;
            for (int j = 0; j < width; ++j)
                sum += (c[j] * p[j * ch + k] + (1 << (Nhxn - 1))) >> Nhxn;
            y[n * ch + k] = roundToSample(std::int64_t(sum >> Nhg) * gain_, NLpScl);
        }
        ++n;
        time += std::uint64_t(dtb_);
    }
    return n;
}

#if defined(__SSE2__)
namespace {

// Mono outputs through the phase table, eight taps at a time; `Width` as for stereo below.
template <int Width>
int convertMonoRows(const KaiserPhaseTable& phases, int gain, int step, const std::int16_t* x, std::int16_t* y,
                    std::uint64_t& time, std::uint64_t end)
{
    constexpr int Np = CBaseFIRFilter::Np;
    const int width = Width != 0 ? Width : phases.width;
    int n = 0;
    while (time < end) {
        const std::int16_t* c = phases.row(static_cast<int>(time & 32767));
        const std::int16_t* p = x + ((time >> Np) - std::uint64_t(phases.left - 1));
        __m128i sum = _mm_setzero_si128();
        int j = 0;
        for (; j + 8 <= width; j += 8)
            sum = addRoundedProducts(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
        if (j < width) // four taps left: the upper lanes load as zeros
            sum = addRoundedProducts(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j)));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
        y[n] = CBaseFIRFilter::roundToSample(std::int64_t(_mm_cvtsi128_si32(sum) >> CBaseFIRFilter::Nhg) * gain,
                                             CBaseFIRFilter::NLpScl);
        ++n;
        time += std::uint64_t(step);
    }
    return n;
}

} // namespace

int CBaseKaiserFilter::convertMono(const std::int16_t* x, std::int16_t* y, std::uint64_t& time, std::uint64_t end)
{
    switch (phases_->width) {
    case 12: // the small kernel upwards
        return convertMonoRows<12>(*phases_, gain_, dtb_, x, y, time, end);
    case 16: // the small kernel downwards from 48 kHz
        return convertMonoRows<16>(*phases_, gain_, dtb_, x, y, time, end);
    default:
        return convertMonoRows<0>(*phases_, gain_, dtb_, x, y, time, end);
    }
}

namespace {

// Stereo outputs through the phase table. `Width` is the row width when known when compiling (the
// player's kernels), so that the taps' loop unrolls; 0 takes the table's.
template <int Width>
int convertStereoRows(const KaiserPhaseTable& phases, int gain, int step, const std::int16_t* x, std::int16_t* y,
                      std::uint64_t& time, std::uint64_t end)
{
    constexpr int Np = CBaseFIRFilter::Np;
    constexpr int Nhxn = CBaseFIRFilter::Nhxn;
    const int width = Width != 0 ? Width : phases.width;
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i half = _mm_set1_epi32(1 << (Nhxn - 1));
    int n = 0;
    while (time < end) {
        const std::int16_t* c = phases.row(static_cast<int>(time & 32767));
        const std::int16_t* p = x + ((time >> Np) - std::uint64_t(phases.left - 1)) * 2;
        // Four frames at a time: each coefficient doubled to face its frame's left and right
        // sample, so the even lanes sum the left channel and the odd lanes the right.
        __m128i left = _mm_setzero_si128();
        __m128i right = _mm_setzero_si128();
        for (int j = 0; j < width; j += 4) {
            __m128i cv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j));
            cv = _mm_unpacklo_epi16(cv, cv);
            const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * j));
            const __m128i l = _mm_madd_epi16(xv, _mm_and_si128(cv, low));
            const __m128i r = _mm_madd_epi16(xv, _mm_andnot_si128(low, cv));
            left = _mm_add_epi32(left, _mm_srai_epi32(_mm_add_epi32(l, half), Nhxn));
            right = _mm_add_epi32(right, _mm_srai_epi32(_mm_add_epi32(r, half), Nhxn));
        }
        // [l0+l2, l1+l3, r0+r2, r1+r3], then each half summed.
        __m128i both = _mm_add_epi32(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
        both = _mm_add_epi32(both, _mm_shuffle_epi32(both, _MM_SHUFFLE(2, 3, 0, 1)));
        const std::int32_t l = _mm_cvtsi128_si32(both);
        const std::int32_t r = _mm_cvtsi128_si32(_mm_unpackhi_epi64(both, both));
        y[2 * n] = CBaseFIRFilter::roundToSample(std::int64_t(l >> CBaseFIRFilter::Nhg) * gain, CBaseFIRFilter::NLpScl);
        y[2 * n + 1] =
            CBaseFIRFilter::roundToSample(std::int64_t(r >> CBaseFIRFilter::Nhg) * gain, CBaseFIRFilter::NLpScl);
        ++n;
        time += std::uint64_t(step);
    }
    return n;
}

} // namespace

int CBaseKaiserFilter::convertStereo(const std::int16_t* x, std::int16_t* y, std::uint64_t& time,
                                     std::uint64_t end)
{
    switch (phases_->width) {
    case 12: // the small kernel upwards
        return convertStereoRows<12>(*phases_, gain_, dtb_, x, y, time, end);
    case 16: // the small kernel downwards from 48 kHz
        return convertStereoRows<16>(*phases_, gain_, dtb_, x, y, time, end);
    default:
        return convertStereoRows<0>(*phases_, gain_, dtb_, x, y, time, end);
    }
}
#endif
