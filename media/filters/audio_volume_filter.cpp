#include "media/filters/audio_volume_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

bool AudioVolumeFilter::init(int channels, int rate)
{
    clearPins();
    addInputPin(MediaFormat::audio(rate, channels));
    addOutputPin(MediaFormat::audio(rate, channels));
    gain_.store(256);
    hasCarry_ = false;
    return true;
}

std::size_t AudioVolumeFilter::read(void* buffer, std::size_t bytes)
{
    if (bytes == 0)
        return 0;
    auto* p = static_cast<unsigned char*>(buffer);
    // The first byte of a sample that the previous read ended in comes first.
    std::size_t got = 0;
    if (hasCarry_) {
        p[0] = carry_;
        hasCarry_ = false;
        got = 1;
    }
    bool ended = false;
    while (got < bytes) {
        std::size_t more = readInput(p + got, bytes - got);
        if (more == 0) {
            ended = true;
            break;
        }
        got += more;
        if (got % 2 == 0)
            break;
    }
    const std::size_t whole = got & ~std::size_t(1);
    scale(p, whole);
    // A read that ends inside a sample keeps its last byte back until the sample is whole,
    // unless that byte is all it has (a one-byte read, or the end of the stream).
    if (got % 2 != 0 && whole > 0 && !ended) {
        carry_ = p[whole];
        hasCarry_ = true;
        return whole;
    }
    return got;
}

void AudioVolumeFilter::scale(unsigned char* p, std::size_t bytes) const
{
    const std::int64_t gain = gain_.load(std::memory_order_relaxed);
    if (gain == 256)
        return;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::int16_t s;
        std::memcpy(&s, p + i, 2);
        std::int64_t v = (s * gain + 128) >> 8;
        s = static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
        std::memcpy(p + i, &s, 2);
    }
}
