#include "media/fingerprint/frame_analyzer.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

namespace {

// FFTW's planner is not thread-safe; executing a plan on new buffers of the same alignment is.
// One plan serves every analyser of the process.
std::mutex planLock;
fftwf_plan sharedPlan = nullptr;

fftwf_plan plan()
{
    std::lock_guard guard(planLock);
    if (sharedPlan == nullptr) {
        float* in = fftwf_alloc_real(RealFft::Length);
        fftwf_complex* out = fftwf_alloc_complex(RealFft::Length / 2 + 1);
        if (in != nullptr && out != nullptr)
            // Planned from the transform's size alone, never by timing candidates: a plan chosen
            // by timing differs from run to run, and with it the rounding of the spectrum and so
            // some bits of the fingerprint. The same build gives the same fingerprint every run.
            sharedPlan = fftwf_plan_dft_r2c_1d(RealFft::Length, in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
    }
    return sharedPlan;
}

} // namespace

bool RealFft::init()
{
    release();
    if (plan() == nullptr)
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
    auto* out = static_cast<fftwf_complex*>(out_);
    fftwf_execute_dft_r2c(plan(), in_, out);
    for (int k = first; k <= last; ++k)
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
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
    previous_.fill(0.0f);
    // The bins the bands reach: from the one holding the low limit to the one past the high.
    firstBin_ = static_cast<int>(low_ * 2048.0 / SampleRate);
    lastBin_ = std::min(FrameSize / 2, static_cast<int>(edges_[Bands - 1] * 2048.0 / SampleRate) + 1);
    power_.fill(0.0f);
    std::iota(bitPosition_.begin(), bitPosition_.end(), 0);
    return fft_.init();
}

float SpectralFrameAnalyzer::bandEnergy(const float* power, float lo, float hi)
{
    auto a = static_cast<float>(lo * 2048.0 / SampleRate);
    auto b = static_cast<float>(hi * 2048.0 / SampleRate);
    int ia = static_cast<int>(a);
    int ib = static_cast<int>(b);
    // Summed in four independent runs (the order changes the result only by float rounding),
    // so that the additions do not wait for each other.
    double lanes[4] = {};
    int k = ia;
    for (; k + 4 <= ib; k += 4) {
        for (int l = 0; l < 4; ++l)
            lanes[l] += power[k + l];
    }
    for (; k < ib; ++k)
        lanes[0] += power[k];
    auto s = static_cast<float>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    auto t = static_cast<float>(double(s) - double(static_cast<float>(a - ia)) * power[ia]);
    auto u = static_cast<float>(std::trunc(double(b) + 1.0) - b);
    return static_cast<float>(double(t) + double(u) * power[ib]);
}

void SpectralFrameAnalyzer::processFrame(const float* samples)
{
    if (!fft_.ready())
        return;
    float* in = fft_.input();
    for (int i = 0; i < FrameSize; ++i)
        in[i] = samples[i] * window_[i];
    fft_.powerSpectrum(power_.data(), firstBin_, lastBin_);

    for (int j = 0; j < Bands; ++j) {
        auto lo = static_cast<float>(j == 0 ? double(low_) : edges_[j - 1]);
        auto hi = static_cast<float>(edges_[j]);
        energy_[j] = bandEnergy(power_.data(), lo, hi);
    }
    std::uint32_t bits = 0;
    for (int j = 0; j < Bits; ++j) {
        differences_[j] = static_cast<float>((double(energy_[j]) - energy_[j + 1]) -
                                             (double(previous_[j]) - previous_[j + 1]));
        if (differences_[j] > 0.0f)
            bits |= std::uint32_t(1) << bitPosition_[j];
    }
    std::uint32_t mask = 0;
    if (mask_) {
        // The ten smallest magnitudes, ties to the lower index. A non-negative float orders like
        // its bit pattern, so magnitude and index make one key per difference; the ten smallest
        // keys are kept in order while the 32 pass.
        std::uint64_t smallest[MaskBits];
        int kept = 0;
        for (int j = 0; j < Bits; ++j) {
            std::uint32_t bitsOf;
            float magnitude = std::fabs(differences_[j]);
            std::memcpy(&bitsOf, &magnitude, sizeof bitsOf);
            std::uint64_t key = (std::uint64_t(bitsOf) << 8) | std::uint64_t(j);
            if (kept == MaskBits && key >= smallest[MaskBits - 1])
                continue;
            int i = kept < MaskBits ? kept++ : MaskBits - 1;
            for (; i > 0 && smallest[i - 1] > key; --i)
                smallest[i] = smallest[i - 1];
            smallest[i] = key;
        }
        for (int i = 0; i < kept; ++i)
            mask |= std::uint32_t(1) << bitPosition_[smallest[i] & 0xff];
    }
    processor_->push(bits, mask);
    previous_ = energy_;
}
