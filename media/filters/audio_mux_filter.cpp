/*
 * Mixes 16-bit interleaved sound down to fewer channels as the next filter pulls it. init picks
 * the conversion and the channel positions, and read hands each request to the matching loop. The
 * loops turn the output size wanted into an input size, pull that much through readInput into a
 * stack buffer and write whole frames only. They return the bytes produced, which may be fewer
 * than asked for.
 */
#include "media/filters/audio_mux_filter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

std::int16_t clamp16(int v)
{
    return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}

} // namespace

bool AudioMuxFilter::init(int rate, int inputChannels, int outputChannels, const AVChannelLayout* layout)
{
    // Clears the pins and conversion of an earlier init, so pins do not pile up and a refused pair
    // of counts leaves read returning 0.
    close();
    if (inputChannels == 2 && outputChannels == 1)
        conversion_ = Conversion::StereoToMono;
    else if (inputChannels == 6 && outputChannels == 2)
        conversion_ = Conversion::SixToStereo;
    else if (inputChannels == 6 && outputChannels == 1)
        conversion_ = Conversion::SixToMono;
    else
        return false;

    left_ = 0;
    right_ = 1;
    centre_ = 2;
    if (inputChannels == 6 && layout != nullptr && layout->nb_channels == 6) {
        int left = av_channel_layout_index_from_channel(layout, AV_CHAN_FRONT_LEFT);
        int right = av_channel_layout_index_from_channel(layout, AV_CHAN_FRONT_RIGHT);
        // Both front channels must be found before the layout is used; otherwise the default
        // positions 0, 1 and 2 stand.
        if (left >= 0 && right >= 0) {
            left_ = left;
            right_ = right;
            // A layout without a centre (six channels of another kind) mixes no centre in.
            centre_ = av_channel_layout_index_from_channel(layout, AV_CHAN_FRONT_CENTER);
        }
    }
    addInputPin(MediaFormat::audio(rate, inputChannels));
    addOutputPin(MediaFormat::audio(rate, outputChannels));
    return true;
}

void AudioMuxFilter::close()
{
    conversion_ = Conversion::None;
    clearPins();
}

std::size_t AudioMuxFilter::read(void* buffer, std::size_t bytes)
{
    auto* out = static_cast<unsigned char*>(buffer);
    switch (conversion_) {
    case Conversion::StereoToMono:
        return convertStereoToMono(out, bytes);
    case Conversion::SixToStereo:
        return convertSix(out, bytes, 2);
    case Conversion::SixToMono:
        return convertSix(out, bytes, 1);
    case Conversion::None:
        break;
    }
    return 0;
}

std::size_t AudioMuxFilter::convertStereoToMono(unsigned char* dst, std::size_t bytes)
{
    std::int16_t in[8192 / 2];
    std::size_t produced = 0;
    while (bytes - produced >= 2) {
        // Mono output needs twice its size in stereo input, cut to whole 4-byte frames. A request
        // for 5 bytes gives 10, cut to 8: two frames in, 4 bytes out, and the odd byte stays
        // unfilled.
        std::size_t chunk = std::min<std::size_t>(2 * (bytes - produced), sizeof in);
        chunk -= chunk % 4;
        std::size_t got = readInput(in, chunk);
        std::size_t frames = got / 4;
        for (std::size_t f = 0; f < frames; ++f) {
            // The sum is formed as int, so it cannot overflow, and the average of two samples fits
            // 16 bits without clamping. The shift rounds down: 100 and 101 give 100.
            auto s = static_cast<std::int16_t>((in[2 * f] + in[2 * f + 1]) >> 1);
            std::memcpy(dst + produced, &s, 2);
            produced += 2;
        }
        // Input that yields no whole frame ends the loop, which would otherwise spin at the end of
        // the stream.
        if (got < 2 || frames == 0)
            break;
    }
    return produced;
}

std::size_t AudioMuxFilter::convertSix(unsigned char* dst, std::size_t bytes, int outputChannels)
{
    std::int16_t in[24576 / 2];
    const std::size_t outFrame = std::size_t(outputChannels) * 2;
    std::size_t produced = 0;
    while (bytes - produced >= outFrame) {
        // Dividing first keeps to whole frames: 10 bytes of stereo hold 2 frames, so 24 bytes are
        // read. The buffer's 24576 bytes are exactly 2048 frames, so the cap does not split one
        // either.
        std::size_t chunk = std::min<std::size_t>((bytes - produced) / outFrame * 12, sizeof in);
        std::size_t got = readInput(in, chunk);
        std::size_t frames = got / 12;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int16_t* s = in + 6 * f;
            // The centre joins each side at half strength; a negative index means the layout has
            // none.
            int c = centre_ >= 0 ? s[centre_] >> 1 : 0;
            std::int16_t v[2];
            if (outputChannels == 2) {
                // The sum can leave the 16-bit range: left 30000 with centre 20000 makes 40000,
                // held at 32767.
                v[0] = clamp16(s[left_] + c);
                v[1] = clamp16(s[right_] + c);
            } else {
                // Each side is halved before adding. Left 1000, right 2000 and centre 400 give 600
                // + 1100 = 1700. Loud input can still exceed the range, hence the clamp.
                v[0] = clamp16(((s[left_] + c) >> 1) + ((s[right_] + c) >> 1));
            }
            std::memcpy(dst + produced, v, outFrame);
            produced += outFrame;
        }
        if (got < 2 || frames == 0)
            break;
    }
    return produced;
}
