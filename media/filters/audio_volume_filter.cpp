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
    // The second byte of the sample that the previous read ended in, scaled already, comes first.
    std::size_t first = 0;
    if (hasCarry_) {
        p[0] = carry_;
        hasCarry_ = false;
        first = 1;
    }
    std::size_t got = first;
    bool ended = false;
    while (got < bytes) {
        std::size_t more = readInput(p + got, bytes - got);
        if (more == 0) {
            ended = true;
            break;
        }
        got += more;
        if ((got - first) % 2 == 0)
            break;
    }
    const std::size_t whole = (got - first) & ~std::size_t(1);
    scale(p + first, whole);
    // A read that ends inside a sample reads the sample's second byte ahead, so that the sample
    // is scaled whole; that byte comes first in the next read. A last, lone byte of the stream
    // goes as it is.
    if (first + whole < got && !ended) {
        unsigned char sample[2] = {p[got - 1], 0};
        if (readInput(sample + 1, 1) == 1) {
            scale(sample, 2);
            p[got - 1] = sample[0];
            carry_ = sample[1];
            hasCarry_ = true;
        }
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
