#pragma once

#include "media/graph/base_filter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

// A source filter (type id 2) over samples held in memory: 16-bit interleaved frames at a given
// rate. It seeks by time like a decoder does (a seek at or past the end fails after flushing) and
// can be told to deliver at most a few bytes per read.
class MemorySourceFilter : public BaseFilter
{
public:
    MemorySourceFilter(int rate, int channels, std::vector<std::int16_t> samples);
    ~MemorySourceFilter() override { MemorySourceFilter::close(); }

    std::size_t read(void* buffer, std::size_t bytes) override;
    bool seek(std::int64_t ms) override;
    std::int64_t duration() override;
    void close() override { clearPins(); }
    int typeId() const override { return SourceTypeId; }

    // Caps every read (0 = no cap), to stand for a source that delivers in small pieces.
    void setMaxReadBytes(std::size_t bytes) { maxRead_ = bytes; }
    // Makes every read take at least this long, as decoding does.
    void setReadDelay(std::chrono::microseconds delay) { delay_ = delay; }
    std::uint64_t frameOffset() const;
    std::size_t readCount() const { return reads_.load(); }

    const std::vector<std::int16_t>& samples() const { return samples_; }
    int sampleRate() const { return rate_; }
    int channels() const { return channels_; }

private:
    int rate_;
    int channels_;
    std::vector<std::int16_t> samples_;
    std::size_t offset_ = 0; // in bytes
    std::size_t maxRead_ = 0;
    std::chrono::microseconds delay_{0};
    std::atomic<std::size_t> reads_{0};
    mutable std::mutex lock_;
};
