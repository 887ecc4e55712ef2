#pragma once

#include "media/graph/base_filter.h"

#include <cstdint>

struct AVChannelLayout;

// Channel-count conversion for an output device with fewer channels than the song: 2 to 1,
// 6 to 2 and 6 to 1. Six channels are read by the layout the decoder reports, so that the
// centre goes to both sides and the front channels keep their sides; the low-frequency and the
// rear channels are dropped.
class AudioMuxFilter : public BaseFilter
{
public:
    ~AudioMuxFilter() override { AudioMuxFilter::close(); }

    // `layout` is the decoder's channel layout of the input; null means FFmpeg's default order
    // for the channel count (front left, front right, front centre, low frequency, ...).
    // False for an unsupported pair of channel counts.
    bool init(int rate, int inputChannels, int outputChannels, const AVChannelLayout* layout = nullptr);

    std::size_t read(void* buffer, std::size_t bytes) override;
    void close() override;

private:
    enum class Conversion { None, StereoToMono, SixToStereo, SixToMono };

    std::size_t convertStereoToMono(unsigned char* dst, std::size_t bytes);
    std::size_t convertSix(unsigned char* dst, std::size_t bytes, int outputChannels);

    Conversion conversion_ = Conversion::None;
    int left_ = 0;   // index of the front left channel in an input frame
    int right_ = 1;  // front right
    int centre_ = 2; // front centre
};
