#pragma once

#include "media/graph/base_filter.h"

#include <atomic>

// Integer gain on 16-bit samples; 256 is unity.
class AudioVolumeFilter : public BaseFilter
{
public:
    ~AudioVolumeFilter() override { AudioVolumeFilter::close(); }

    bool init(int channels, int rate);
    // Takes effect from the next read; may be called while the audio callback reads.
    void setGain(int gain) { gain_.store(gain, std::memory_order_relaxed); }
    int gain() const { return gain_.load(std::memory_order_relaxed); }

    std::size_t read(void* buffer, std::size_t bytes) override;
    void close() override { clearPins(); }
    int typeId() const override { return VolumeTypeId; }

private:
    void scale(unsigned char* samples, std::size_t bytes) const;

    std::atomic<int> gain_{256};
    unsigned char carry_ = 0;
    bool hasCarry_ = false;
};
