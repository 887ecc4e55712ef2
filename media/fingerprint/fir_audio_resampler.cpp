#include "media/fingerprint/fir_audio_resampler.h"
#include "media/fingerprint/simd_clones.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>
#include <numeric>

namespace {

using float4 = float __attribute__((vector_size(16)));
using float8 = float __attribute__((vector_size(32)));

// The four sums of four lanes of a dot product, kept as two vectors of eight lanes: on a
// processor with 256-bit vectors each is one register, else two. The operations per lane are
// the same either way.
struct DotSums
{
    float8 s01 = {};
    float8 s23 = {};

    // Adds a[q .. q + 15] * b[q .. q + 15].
    inline void add(const float* a, const float* b, int q)
    {
        float8 a0, a1, b0, b1;
        std::memcpy(&a0, a + q, sizeof a0);
        std::memcpy(&a1, a + q + 8, sizeof a1);
        std::memcpy(&b0, b + q, sizeof b0);
        std::memcpy(&b1, b + q + 8, sizeof b1);
        s01 += a0 * b0;
        s23 += a1 * b1;
    }

    // sums[o].add(a, b + o * stride, q) for o = 0 .. 3, each run of a loaded once.
    static inline void addFour(DotSums* sums, const float* a, const float* b, std::ptrdiff_t stride, int q)
    {
        float8 a0, a1;
        std::memcpy(&a0, a + q, sizeof a0);
        std::memcpy(&a1, a + q + 8, sizeof a1);
        for (int o = 0; o < 4; ++o) {
            float8 b0, b1;
            std::memcpy(&b0, b + o * stride + q, sizeof b0);
            std::memcpy(&b1, b + o * stride + q + 8, sizeof b1);
            sums[o].s01 += a0 * b0;
            sums[o].s23 += a1 * b1;
        }
    }

    // The four sums meet in double.
    inline double total() const
    {
        const float4 s0 = {s01[0], s01[1], s01[2], s01[3]}, s1 = {s01[4], s01[5], s01[6], s01[7]};
        const float4 s2 = {s23[0], s23[1], s23[2], s23[3]}, s3 = {s23[4], s23[5], s23[6], s23[7]};
        const float4 s = (s0 + s1) + (s2 + s3);
        return (double(s[0]) + double(s[1])) + (double(s[2]) + double(s[3]));
    }
};

} // namespace

Fir::Fir(int order) : order_(order), coefficients_(static_cast<std::size_t>(order) + 1, 0.0f) {}

void Fir::pushHistory(const float* input, int count)
{
    if (history_.empty() || count <= 0)
        return;
    std::size_t keep = history_.size();
    auto n = static_cast<std::size_t>(count);
    if (n >= keep) {
        std::copy(input + (n - keep), input + n, history_.begin());
    } else {
        std::move(history_.begin() + static_cast<std::ptrdiff_t>(n), history_.end(), history_.begin());
        std::copy(input, input + n, history_.end() - static_cast<std::ptrdiff_t>(n));
    }
}

int Fir::drain(float*)
{
    return 0;
}

void Fir::clearHistory()
{
    std::fill(history_.begin(), history_.end(), 0.0f);
}

void Fir::setCoefficients(const std::vector<float>& coefficients)
{
    coefficients_ = coefficients;
    order_ = static_cast<int>(coefficients_.size()) - 1;
}

int Fir::filter(const float* input, int count, float* output)
{
    for (int m = 0; m < count; ++m) {
        double sum = 0.0;
        for (int k = 0; k <= order_; ++k) {
            int i = m - k;
            float x = 0.0f;
            if (i >= 0)
                x = input[i];
            else if (static_cast<std::size_t>(-i) <= history_.size())
                x = history_[history_.size() - static_cast<std::size_t>(-i)];
            sum += double(coefficients_[static_cast<std::size_t>(k)]) * x;
        }
        output[m] = static_cast<float>(sum);
    }
    pushHistory(input, count);
    return count;
}

ResampleFilter::ResampleFilter(int up, int down) : Fir(16 * std::max(up, down) - 2), up_(up), down_(down)
{
    const int L = std::max(up, down);
    const int n = order_;
    const int c = n / 2;
    for (int k = 0; k < c; ++k) {
        auto x = static_cast<float>(c - k);
        coefficients_[static_cast<std::size_t>(k)] =
            static_cast<float>(std::sin(std::numbers::pi * x / L) / (std::numbers::pi * x));
    }
    coefficients_[static_cast<std::size_t>(c)] = 1.0f / static_cast<float>(L);
    for (int k = c + 1; k <= n; ++k)
        coefficients_[static_cast<std::size_t>(k)] = coefficients_[static_cast<std::size_t>(n - k)];

    // Rounded up to whole lanes of the dot product; the extra leading taps are zero.
    taps_ = (n + 1 + up_ - 1) / up_;
    taps_ = (taps_ + Lanes - 1) / Lanes * Lanes;
    phases_.resize(static_cast<std::size_t>(up_));
    for (int p = 0; p < up_; ++p) {
        auto& taps = phases_[static_cast<std::size_t>(p)];
        // Output of phase p with newest input x[j] is sum_i h[p + i*up] * x[j - i]; stored so that
        // taps[q] multiplies x[j - taps_ + 1 + q].
        taps.assign(static_cast<std::size_t>(taps_), 0.0f);
        for (int i = 0; p + i * up_ <= n; ++i)
            taps[static_cast<std::size_t>(taps_ - 1 - i)] = coefficients_[static_cast<std::size_t>(p + i * up_)];
    }
    history_.assign(static_cast<std::size_t>(taps_ - 1), 0.0f);
    next_ = 8 * static_cast<std::int64_t>(L) - 1;
}

void ResampleFilter::clearHistory()
{
    Fir::clearHistory();
    next_ = 8 * static_cast<std::int64_t>(std::max(up_, down_)) - 1;
    inputs_ = 0;
}

std::size_t ResampleFilter::maxOutput(int count) const
{
    if (count <= 0)
        return 0;
    return static_cast<std::size_t>(std::int64_t(count) * up_ / down_ + 2);
}

// A dot product of taps_ floats (a multiple of 16) is summed in four independent runs of four
// lanes, so that the additions do not wait for each other; two or four outputs are worked out
// side by side for the same reason. Built twice: for processors with 256-bit vectors and for any
// other, the choice made when the program is loaded. Both give the same bits (neither build uses
// fused multiply-add, which would round differently).
SIMD_CLONES("avx", "default") int ResampleFilter::outputs(const float* block, std::int64_t end, float* output)
{
    const float gain = static_cast<float>(up_);
    int written = 0;
    // Output needs x_up[next_], that is input sample j = next_ / up at phase p = next_ % up; both
    // advance by whole steps (down = step * up + rest), without a division per output.
    const int step = down_ / up_;
    const int rest = down_ % up_;
    std::int64_t j = next_ / up_;
    int p = static_cast<int>(next_ % up_);
    auto advance = [&](std::int64_t& at, int& phase) {
        at += step;
        phase += rest;
        if (phase >= up_) {
            phase -= up_;
            ++at;
        }
    };
    auto put = [&](double sum) { output[written++] = std::clamp(static_cast<float>(sum * gain), -1.0f, 1.0f); };
    if (rest == 0) {
        // A single phase (a plain decimation): four outputs at a time, each run of taps loaded
        // once for all four.
        const float* taps = phases_[static_cast<std::size_t>(p)].data();
        while (j + 3 * step < end) {
            DotSums sums[4];
            const float* x = block + (j - inputs_) - (taps_ - 1);
            for (int q = 0; q < taps_; q += 16)
                DotSums::addFour(sums, taps, x, step, q);
            for (const DotSums& sum : sums)
                put(sum.total());
            j += 4 * step;
        }
    }
    while (j < end) {
        std::int64_t j2 = j;
        int p2 = p;
        advance(j2, p2);
        const float* taps = phases_[static_cast<std::size_t>(p)].data();
        const float* x = block + (j - inputs_) - (taps_ - 1);
        DotSums first;
        if (j2 < end) {
            const float* taps2 = phases_[static_cast<std::size_t>(p2)].data();
            const float* x2 = block + (j2 - inputs_) - (taps_ - 1);
            DotSums second;
            for (int q = 0; q < taps_; q += 16) {
                first.add(taps, x, q);
                second.add(taps2, x2, q);
            }
            put(first.total());
            put(second.total());
            j = j2;
            p = p2;
        } else {
            for (int q = 0; q < taps_; q += 16)
                first.add(taps, x, q);
            put(first.total());
        }
        advance(j, p);
    }
    next_ = j * up_ + p;
    return written;
}

int ResampleFilter::process(const float* input, int count, float* output)
{
    if (count <= 0)
        return 0;
    // The first outputs of the block reach back into the history: they read the history
    // followed by the block's first samples. The others read the block where it is.
    const std::size_t h = history_.size();
    const std::size_t head = std::min(h, static_cast<std::size_t>(count));
    work_.resize(h + head);
    std::copy(history_.begin(), history_.end(), work_.begin());
    std::copy(input, input + head, work_.begin() + static_cast<std::ptrdiff_t>(h));

    const std::int64_t end = inputs_ + count;
    int written = outputs(work_.data() + h, inputs_ + static_cast<std::int64_t>(head), output);
    written += outputs(input, end, output + written);
    pushHistory(input, count);
    inputs_ = end;
    return written;
}

bool FirAudioResampler::init(float inputRate, float outputRate)
{
    filter_.reset();
    if (!(inputRate >= 1.0f) || !(outputRate >= 1.0f) || inputRate > 1e9f || outputRate > 1e9f)
        return false;
    int up = 1;
    int down = 1;
    if (std::fmod(inputRate, outputRate) == 0.0f) {
        down = static_cast<int>(inputRate / outputRate);
    } else {
        auto i = static_cast<unsigned>(inputRate);
        auto o = static_cast<unsigned>(outputRate);
        unsigned g = std::gcd(i, o);
        up = static_cast<int>(o / g);
        down = static_cast<int>(i / g);
    }
    if (std::max(up, down) > MaxFactor)
        return false;
    filter_ = std::make_unique<ResampleFilter>(up, down);
    return true;
}

int FirAudioResampler::process(int count, const float* input, const float*, float* output)
{
    return filter_ ? filter_->process(input, count, output) : 0;
}

std::size_t FirAudioResampler::maxOutput(int count) const
{
    return filter_ ? filter_->maxOutput(count) : 0;
}
