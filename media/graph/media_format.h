#pragma once

#include <cstdint>

// What a pin carries. Audio inside the graphs is always signed 16-bit interleaved PCM.
struct MediaFormat
{
    enum MajorType : std::int32_t { None = 0, Other = 1, Audio = 2 };

    std::int32_t majorType = Audio;
    std::int32_t sampleRate = -1; // frames per second; -1 = any
    std::int32_t channels = -1;   // -1 = any
    std::int32_t bitsPerSample = -1;
    std::int32_t reserved1 = 0;
    std::int32_t reserved2 = 0;
    std::int32_t subtype = 0; // only meaningful for major type Other; 0 = any

    static MediaFormat audio(std::int32_t rate, std::int32_t channels)
    {
        MediaFormat f;
        f.sampleRate = rate;
        f.channels = channels;
        f.bitsPerSample = 16;
        return f;
    }

    static bool isCompatible(const MediaFormat& a, const MediaFormat& b);
};
