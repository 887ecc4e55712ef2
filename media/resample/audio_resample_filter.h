#pragma once

#include "media/graph/base_filter.h"
#include "media/resample/fir_filter.h"

#include <cstdint>
#include <memory>
#include <mutex>

// Converts 16-bit interleaved PCM from one rate to another between the source side and the
// buffering filter of a player graph.
class AudioResampleFilter : public BaseFilter
{
public:
    static constexpr int Linear = 0;
    static constexpr int SmallKaiser = 1; // what the player uses
    static constexpr int LargeKaiser = 2;
    static constexpr int BlockFrames = 8192;

    ~AudioResampleFilter() override { AudioResampleFilter::close(); }

    // False for a zero rate or channel count, an unknown quality or a kernel that cannot be set
    // up; the filter then has no pins.
    bool init(int quality, int inputRate, int outputRate, int channels);

    std::size_t read(void* buffer, std::size_t bytes) override;
    // Drops the converted output and restarts the kernel, so that audio after a seek is
    // converted afresh, also when the input had ended before.
    void flush() override;
    void close() override;

    CBaseFIRFilter* kernel() { return kernel_.get(); }

private:
    std::unique_ptr<CBaseFIRFilter> kernel_;
    std::unique_ptr<std::int16_t[]> output_;
    std::size_t offset_ = 0;    // bytes
    std::size_t available_ = 0; // bytes
    std::recursive_mutex lock_;
};
