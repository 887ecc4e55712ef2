#pragma once

#include "media/fingerprint/fp_processor.h"

#include <array>
#include <cstdint>

// A 2048-point real FFT: power spectra of the analysis windows. Plans are shared by every
// instance; each instance owns its buffers, so instances may run on several threads at once.
//
// The transform is FFTW's real-input plan for 2048 points. That plan splits into a 1024-point
// complex transform of the samples taken in pairs and a final step that combines bins k and
// 1024 - k; the final step is done here, fused with the power and limited to the bins asked
// for, with the same float operations as FFTW's, so the spectrum is bit for bit FFTW's. Where
// FFTW plans the transform in another way (another machine, another FFTW), a check when the
// plans are made finds the difference and the whole real-input plan is used instead.
class RealFft
{
public:
    static constexpr int Length = 2048;
    static constexpr int Bits = 11;

    RealFft() = default;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
    ~RealFft() { release(); }

    bool init();
    // Frees the buffers.
    void release();
    bool ready() const { return in_ != nullptr; }

    // The window to transform, filled by the caller.
    float* input() { return in_; }
    // power[k] = Re(X[k])^2 + Im(X[k])^2 for k = first .. last (0 <= first <= last <= 1024), X
    // unnormalised. power has room for 1025 values; bins outside first .. last may be written too.
    void powerSpectrum(float* power, int first, int last);

private:
    const struct RealFftPlans* plans_ = nullptr; // shared by every instance, never freed
    float* in_ = nullptr;
    void* out_ = nullptr; // fftwf_complex[1025]
};

// Turns each window of 2048 samples at 5512.5 Hz into a 32-bit sub-fingerprint: bit j is set
// when the energy difference of bands j and j+1 grew since the previous window. The mask marks
// the ten bits whose differences were closest to zero.
class SpectralFrameAnalyzer
{
public:
    static constexpr int FrameSize = RealFft::Length;
    static constexpr int Bands = 33;
    static constexpr int Bits = Bands - 1;
    static constexpr int MaskBits = 10;
    static constexpr double SampleRate = 5512.5;

    SpectralFrameAnalyzer() = default;
    SpectralFrameAnalyzer(const SpectralFrameAnalyzer&) = delete;
    SpectralFrameAnalyzer& operator=(const SpectralFrameAnalyzer&) = delete;

    // False when the transform cannot be set up or the limits make no bands.
    bool init(FPProcessor* processor, bool mask, int lowHz, int highHz);
    // Analyses one window and pushes its sub-fingerprint and mask.
    void processFrame(const float* samples);
    void release() { fft_.release(); }

    // The upper band edges in Hz.
    const std::array<double, Bands>& bandEdges() const { return edges_; }
    // The band energies of the last window.
    const std::array<float, Bands>& energies() const { return previous_; }

    // The energy of a band of the power spectrum, between lo and hi Hz: whole bins inside the
    // band, less the part of the lowest bin below lo, plus the top bin weighted by 1 - frac(hi).
    static float bandEnergy(const float* power, float lo, float hi);

private:
    FPProcessor* processor_ = nullptr;
    bool mask_ = false;
    int low_ = 0;
    int high_ = 0;
    std::array<float, FrameSize> window_{};
    std::array<double, Bands> edges_{};
    std::array<float, Bands> energy_{};
    std::array<float, Bands> previous_{};
    std::array<float, Bits> differences_{};
    std::array<int, Bits> bitPosition_{};
    std::array<float, FrameSize / 2 + 1> power_{};
    // Per band, from the band edges: the bins [ia, ib], the share of bin ia below the band and
    // the weight of bin ib.
    struct BandBins
    {
        int ia = 0;
        int ib = 0;
        float below = 0.0f;
        float top = 0.0f;
    };
    static BandBins binsOf(float lo, float hi);
    static float bandEnergy(const float* power, const BandBins& bins);
    std::array<BandBins, Bands> bins_{};
    int firstBin_ = 0;
    int lastBin_ = FrameSize / 2;
    RealFft fft_;
};
