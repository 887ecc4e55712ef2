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
    return true;
}

std::size_t AudioVolumeFilter::read(void* buffer, std::size_t bytes)
{
    std::size_t got = readInput(buffer, bytes);
    const std::int64_t gain = gain_.load(std::memory_order_relaxed);
    if (gain == 256)
        return got;
    auto* p = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i + 1 < got; i += 2) {
        std::int16_t s;
        std::memcpy(&s, p + i, 2);
        std::int64_t v = (s * gain + 128) >> 8;
        s = static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
        std::memcpy(p + i, &s, 2);
    }
    return got;
}
