#pragma once

#include "media/fingerprint/fp_processor.h"
#include "media/graph/base_filter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The end of a fingerprint graph. Its start pulls the whole input, mixes it to mono, resamples
// it to 5512.5 Hz and analyses a window of 2048 samples every 64 samples; the sub-fingerprints
// collect in its creator.
class FPRendererFilter : public BaseFilter
{
public:
    static constexpr int FingerprintTypeId = 1000;
    static constexpr double AnalysisRate = 5512.5;
    static constexpr int WindowSize = 2048;
    static constexpr int WindowStep = 64;
    static constexpr int LowHz = 300;
    static constexpr int HighHz = 2000;
    static constexpr int MaxChannels = 6;
    // The frames read and analysed at a time.
    static constexpr std::size_t BlockFrames = 2048;

    ~FPRendererFilter() override { FPRendererFilter::close(); }

    // Fails for rate 0 or a channel count outside 1 .. 6; creates input pin 0 for that format.
    bool configure(int rate, int channels);

    // The whole computation; returns when the input is exhausted or the stop flag is set.
    bool start() override;
    std::size_t read(void*, std::size_t) override { return 0; }
    void close() override;
    int typeId() const override { return FingerprintTypeId; }

    // Checked between the reads of the run: once it is true the run ends early.
    void setStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
    bool stopped() const { return stop_ != nullptr && stop_->load(); }

    const FPCreator& creator() const { return creator_; }
    // The sub-fingerprints as bytes in memory order; (nullptr, 0) when there are none.
    const std::uint8_t* data() const;
    std::size_t bytes() const { return creator_.subFingerprints.size() * sizeof(std::uint32_t); }

private:
    // The mono mix of interleaved frames at full scale 1.
    void mixDown(const std::int16_t* pcm, std::size_t frames, float* mono) const;

    int rate_ = 0;
    int channels_ = 0;
    FPCreator creator_;
    const std::atomic<bool>* stop_ = nullptr;
};
