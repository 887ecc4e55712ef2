#pragma once

#include "media/fingerprint/fp_processor.h"

#include <array>
#include <cstdint>

// A 2048-point real FFT: power spectra of the analysis windows. Plans are shared by every
// instance; each instance owns its buffers, so instances may run on several threads at once.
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
    // power[k] = Re(X[k])^2 + Im(X[k])^2 for k = first .. last (at most 1024), X unnormalised.
    void powerSpectrum(float* power, int first, int last);

private:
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
    int firstBin_ = 0;
    int lastBin_ = FrameSize / 2;
    RealFft fft_;
};
