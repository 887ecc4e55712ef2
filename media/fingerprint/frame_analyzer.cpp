#include "media/fingerprint/frame_analyzer.h"
#include "media/fingerprint/simd_clones.h"

#include <fftw3.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

namespace {

constexpr int Half = RealFft::Length / 2;

using float8 = float __attribute__((vector_size(32)));

// Filled through a reference: a 256-bit vector returned by value would change the calling
// convention between the builds for different processors.
inline void load8(float8& v, const float* p)
{
    std::memcpy(&v, p, sizeof v);
}

} // namespace

// The plans and tables every instance shares. FFTW's planner is not thread-safe; executing a
// plan on new buffers of the same alignment is.
struct RealFftPlans
{
    // FFTW's real-input transform of 2048 points.
    fftwf_plan whole = nullptr;
    // The complex transform of 1024 points inside it, and the twiddles of its final step.
    fftwf_plan half = nullptr;
    float cosine[Half / 2] = {};
    float sine[Half / 2] = {};
    bool split = false;
};

namespace {

using Plans = RealFftPlans;

std::mutex planLock;
Plans* sharedPlans = nullptr;

// X[k] from Z, the 1024-point transform of the sample pairs, for 1 <= k < 512 together with
// X[1024 - k]: with A = Z[k], B = Z[1024 - k],
//   E = A + conj(B), D = A - conj(B), T = W^k * D / i (W = e^(-2 pi i / 2048)),
//   X[k] = (E + T) / 2, X[1024 - k] = conj(E - T) / 2,
// each operation rounded to float in this order, as FFTW's own final step does. Built for 256-bit
// vectors too, chosen when the program is loaded (never for fused multiply-add, which would round
// differently).
SIMD_CLONES("avx2", "default")
void splitPower(const Plans& plans, const fftwf_complex* z, float* power, int first, int last)
{
    if (first == 0 || last == Half) {
        const float x0 = z[0][0] + z[0][1];
        const float xn = z[0][0] - z[0][1];
        power[0] = x0 * x0;
        power[Half] = xn * xn;
    }
    if (first <= Half / 2 && last >= Half / 2) {
        // X[512] = conj(Z[512]).
        const float re = z[Half / 2][0];
        const float im = -z[Half / 2][1];
        power[Half / 2] = re * re + im * im;
    }
    // The pairs that reach first .. last from below 512 or from above.
    int from = Half / 2;
    int to = 0;
    if (first < Half / 2 && last > 0) {
        from = std::max(first, 1);
        to = std::min(last, Half / 2 - 1);
    }
    if (last > Half / 2 && first < Half) {
        from = std::min(from, std::max(Half - last, 1));
        to = std::max(to, std::min(Half - first, Half / 2 - 1));
    }
    int k = from;
    // Eight pairs at a time, lane by lane the same operations as below.
    for (; k + 7 <= to; k += 8) {
        float8 a0, a1, b0, b1, c, s;
        load8(a0, &z[k][0]);
        load8(a1, &z[k + 4][0]);
        const float8 ar = __builtin_shufflevector(a0, a1, 0, 2, 4, 6, 8, 10, 12, 14);
        const float8 ai = __builtin_shufflevector(a0, a1, 1, 3, 5, 7, 9, 11, 13, 15);
        // Z[1024 - k - 7] .. Z[1024 - k], taken in reverse.
        load8(b0, &z[Half - k - 7][0]);
        load8(b1, &z[Half - k - 3][0]);
        const float8 br = __builtin_shufflevector(b0, b1, 14, 12, 10, 8, 6, 4, 2, 0);
        const float8 bi = __builtin_shufflevector(b0, b1, 15, 13, 11, 9, 7, 5, 3, 1);
        const float8 er = ar + br, ei = ai - bi;
        const float8 dr = ar - br, di = ai + bi;
        load8(c, plans.cosine + k);
        load8(s, plans.sine + k);
        const float8 tr = c * di - s * dr;
        const float8 u = c * dr + s * di; // ti = -u
        const float8 lr = 0.5f * (er + tr), li = 0.5f * (ei - u);
        const float8 hr = 0.5f * (er - tr), hi = 0.5f * (ei + u);
        const float8 low = lr * lr + li * li;
        const float8 high = hr * hr + hi * hi;
        std::memcpy(power + k, &low, sizeof low);
        const float8 reversed = __builtin_shufflevector(high, high, 7, 6, 5, 4, 3, 2, 1, 0);
        std::memcpy(power + Half - k - 7, &reversed, sizeof reversed);
    }
    for (; k <= to; ++k) {
        const float ar = z[k][0], ai = z[k][1];
        const float br = z[Half - k][0], bi = z[Half - k][1];
        const float er = ar + br, ei = ai - bi;
        const float dr = ar - br, di = ai + bi;
        const float c = plans.cosine[k], s = plans.sine[k];
        const float tr = c * di - s * dr;
        const float u = c * dr + s * di; // ti = -u
        const float lr = 0.5f * (er + tr), li = 0.5f * (ei - u);
        const float hr = 0.5f * (er - tr), hi = 0.5f * (ei + u);
        power[k] = lr * lr + li * li;
        power[Half - k] = hr * hr + hi * hi;
    }
}

// out[i] = a[i] * b[i]; built for 256-bit vectors too, chosen when the program is loaded.
SIMD_CLONES("avx", "default") void multiply(const float* a, const float* b, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] * b[i];
}

void wholePower(const fftwf_complex* out, float* power, int first, int last)
{
    for (int k = first; k <= last; ++k)
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
}

// Whether the split transform gives FFTW's spectrum in every bin, on a window of noise.
bool splitMatches(const Plans& plans)
{
    float* in = fftwf_alloc_real(RealFft::Length);
    fftwf_complex* out = fftwf_alloc_complex(Half + 1);
    auto* whole = static_cast<float*>(fftwf_malloc(sizeof(float) * (Half + 1)));
    auto* split = static_cast<float*>(fftwf_malloc(sizeof(float) * (Half + 1)));
    bool same = in != nullptr && out != nullptr && whole != nullptr && split != nullptr;
    if (same) {
        std::uint32_t noise = 12345;
        for (int i = 0; i < RealFft::Length; ++i) {
            noise = noise * 1664525u + 1013904223u;
            in[i] = static_cast<float>(noise >> 8) / float(1u << 24) - 0.5f;
        }
        fftwf_execute_dft_r2c(plans.whole, in, out);
        wholePower(out, whole, 0, Half);
        fftwf_execute_dft(plans.half, reinterpret_cast<fftwf_complex*>(in), out);
        splitPower(plans, out, split, 0, Half);
        same = std::memcmp(whole, split, sizeof(float) * (Half + 1)) == 0;
    }
    fftwf_free(in);
    fftwf_free(out);
    fftwf_free(whole);
    fftwf_free(split);
    return same;
}

// The ten smallest of 32 magnitudes (the bit patterns of non-negative floats, which order like
// the floats), ties to the lower index, as bit i for magnitude i: a magnitude is among them when
// fewer than ten are smaller, or as small and before it. Counted for all 32 without a branch, as
// the order of the magnitudes cannot be predicted.
std::uint32_t smallestTenPlain(const std::int32_t* magnitude)
{
    std::uint32_t chosen = 0;
    for (int j = 0; j < 32; ++j) {
        int before = 0;
        for (int i = 0; i < 32; ++i)
            before += int(magnitude[i] < magnitude[j]) | (int(magnitude[i] == magnitude[j]) & int(i < j));
        chosen |= std::uint32_t(before < 10) << j;
    }
    return chosen;
}

#if defined(__x86_64__)
// The same with 256-bit integer vectors: the comparisons with magnitude j become two words of
// 32 bits (smaller, equal), and the count is their population.
__attribute__((target("avx2,popcnt"))) std::uint32_t smallestTenWide(const std::int32_t* magnitude)
{
    __m256i all[4];
    for (int r = 0; r < 4; ++r)
        all[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitude + 8 * r));
    std::uint32_t chosen = 0;
    for (int j = 0; j < 32; ++j) {
        const __m256i v = _mm256_set1_epi32(magnitude[j]);
        std::uint32_t smaller = 0;
        std::uint32_t equal = 0;
        for (int r = 0; r < 4; ++r) {
            smaller |= std::uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v, all[r])))) << (8 * r);
            equal |= std::uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, all[r])))) << (8 * r);
        }
        const std::uint32_t earlier = (std::uint32_t(1) << j) - 1;
        chosen |= std::uint32_t(_mm_popcnt_u32(smaller | (equal & earlier)) < 10) << j;
    }
    return chosen;
}
#endif

std::uint32_t smallestTen(const std::int32_t* magnitude)
{
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    if (wide)
        return smallestTenWide(magnitude);
#endif
    return smallestTenPlain(magnitude);
}

const Plans* plans()
{
    std::lock_guard guard(planLock);
    if (sharedPlans == nullptr) {
        auto* made = new Plans;
        float* in = fftwf_alloc_real(RealFft::Length);
        fftwf_complex* out = fftwf_alloc_complex(Half + 1);
        if (in != nullptr && out != nullptr) {
            // Planned from the transform's size alone, never by timing candidates: a plan chosen
            // by timing differs from run to run, and with it the rounding of the spectrum and so
            // some bits of the fingerprint. The same build gives the same fingerprint every run.
            made->whole = fftwf_plan_dft_r2c_1d(RealFft::Length, in, out, FFTW_ESTIMATE);
            made->half =
                fftwf_plan_dft_1d(Half, reinterpret_cast<fftwf_complex*>(in), out, FFTW_FORWARD, FFTW_ESTIMATE);
        }
        fftwf_free(in);
        fftwf_free(out);
        for (int k = 0; k < Half / 2; ++k) {
            made->cosine[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * k / RealFft::Length));
            made->sine[k] = static_cast<float>(std::sin(2.0 * std::numbers::pi * k / RealFft::Length));
        }
        if (made->whole == nullptr) {
            delete made;
            return nullptr;
        }
        made->split = made->half != nullptr && splitMatches(*made);
        sharedPlans = made;
    }
    return sharedPlans;
}

} // namespace

bool RealFft::init()
{
    release();
    plans_ = plans();
    if (plans_ == nullptr)
        return false;
    in_ = fftwf_alloc_real(Length);
    out_ = fftwf_alloc_complex(Length / 2 + 1);
    if (in_ == nullptr || out_ == nullptr) {
        release();
        return false;
    }
    std::fill_n(in_, Length, 0.0f);
    return true;
}

void RealFft::release()
{
    fftwf_free(in_);
    fftwf_free(out_);
    in_ = nullptr;
    out_ = nullptr;
}

void RealFft::powerSpectrum(float* power, int first, int last)
{
    const Plans& p = *plans_;
    auto* out = static_cast<fftwf_complex*>(out_);
    if (p.split) {
        fftwf_execute_dft(p.half, reinterpret_cast<fftwf_complex*>(in_), out);
        splitPower(p, out, power, first, last);
    } else {
        fftwf_execute_dft_r2c(p.whole, in_, out);
        wholePower(out, power, first, last);
    }
}

bool SpectralFrameAnalyzer::init(FPProcessor* processor, bool mask, int lowHz, int highHz)
{
    if (processor == nullptr || lowHz <= 0 || highHz <= lowHz || highHz >= SampleRate / 2)
        return false;
    processor_ = processor;
    mask_ = mask;
    low_ = lowHz;
    high_ = highHz;
    for (int i = 0; i < FrameSize; ++i)
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (FrameSize - 1)));
    double r = std::pow(double(high_) / double(low_), 1.0 / Bands);
    for (int j = 0; j < Bands; ++j)
        edges_[j] = low_ * std::pow(r, j + 1);
    for (int j = 0; j < Bands; ++j) {
        auto lo = static_cast<float>(j == 0 ? double(low_) : edges_[j - 1]);
        auto hi = static_cast<float>(edges_[j]);
        bins_[j] = binsOf(lo, hi);
    }
    previous_.fill(0.0f);
    // The bins the bands reach: from the one holding the low limit to the one past the high.
    firstBin_ = static_cast<int>(low_ * 2048.0 / SampleRate);
    lastBin_ = std::min(FrameSize / 2, static_cast<int>(edges_[Bands - 1] * 2048.0 / SampleRate) + 1);
    power_.fill(0.0f);
    std::iota(bitPosition_.begin(), bitPosition_.end(), 0);
    return fft_.init();
}

SpectralFrameAnalyzer::BandBins SpectralFrameAnalyzer::binsOf(float lo, float hi)
{
    auto a = static_cast<float>(lo * 2048.0 / SampleRate);
    auto b = static_cast<float>(hi * 2048.0 / SampleRate);
    BandBins bins;
    bins.ia = static_cast<int>(a);
    bins.ib = static_cast<int>(b);
    bins.below = static_cast<float>(a - bins.ia);
    bins.top = static_cast<float>(std::trunc(double(b) + 1.0) - b);
    return bins;
}

inline float SpectralFrameAnalyzer::bandEnergy(const float* power, const BandBins& bins)
{
    // Summed in four independent runs (the order changes the result only by float rounding),
    // so that the additions do not wait for each other.
    double lanes[4] = {};
    int k = bins.ia;
    for (; k + 4 <= bins.ib; k += 4) {
        for (int l = 0; l < 4; ++l)
            lanes[l] += power[k + l];
    }
    for (; k < bins.ib; ++k)
        lanes[0] += power[k];
    auto s = static_cast<float>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    auto t = static_cast<float>(double(s) - double(bins.below) * power[bins.ia]);
    return static_cast<float>(double(t) + double(bins.top) * power[bins.ib]);
}

float SpectralFrameAnalyzer::bandEnergy(const float* power, float lo, float hi)
{
    return bandEnergy(power, binsOf(lo, hi));
}

void SpectralFrameAnalyzer::processFrame(const float* samples)
{
    if (!fft_.ready())
        return;
    multiply(samples, window_.data(), fft_.input(), FrameSize);
    fft_.powerSpectrum(power_.data(), firstBin_, lastBin_);

    for (int j = 0; j < Bands; ++j)
        energy_[j] = bandEnergy(power_.data(), bins_[j]);
    std::uint32_t bits = 0;
    for (int j = 0; j < Bits; ++j) {
        differences_[j] = static_cast<float>((double(energy_[j]) - energy_[j + 1]) -
                                             (double(previous_[j]) - previous_[j + 1]));
        // Without a branch: the signs follow the music and cannot be predicted.
        bits |= std::uint32_t(differences_[j] > 0.0f) << bitPosition_[j];
    }
    std::uint32_t mask = 0;
    if (mask_) {
        std::int32_t magnitude[Bits];
        for (int j = 0; j < Bits; ++j) {
            float m = std::fabs(differences_[j]);
            std::memcpy(&magnitude[j], &m, sizeof m);
        }
        const std::uint32_t chosen = smallestTen(magnitude);
        for (int j = 0; j < Bits; ++j)
            mask |= ((chosen >> j) & 1u) << bitPosition_[j];
    }
    processor_->push(bits, mask);
    previous_ = energy_;
}
