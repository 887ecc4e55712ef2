#pragma once

#include "media/graph/base_filter.h"

#include <cstdint>
#include <string>

// A source of raw signed 16-bit interleaved PCM read from a file (the microphone recordings).
class PCM16SourceFilter : public BaseFilter
{
public:
    ~PCM16SourceFilter() override { PCM16SourceFilter::close(); }

    // Fails when a file is already open, the file cannot be opened or sized, or the format is
    // empty (no channels or no rate).
    bool open(const std::string& utf8Path, int channels, int rate, bool swapBytes);

    std::size_t read(void* buffer, std::size_t bytes) override;
    // Lands on the frame at or before the time asked for.
    bool seek(std::int64_t ms) override;
    std::int64_t duration() override;
    void close() override;
    int typeId() const override { return SourceTypeId; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    int rate_ = 0;
    int channels_ = 0;
    bool swap_ = false;
};
