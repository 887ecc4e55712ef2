/*
 * Converts audio on demand: read hands out bytes of the current converted block and, once that is
 * used up, has the kernel pull input through the pin and convert the next. init has to succeed
 * first, as read returns 0 without a kernel. init, read, flush and close share one lock, recursive
 * because init calls close while holding it.
 */
#include "media/resample/audio_resample_filter.h"

#include <algorithm>
#include <cstring>
#include <new>

bool AudioResampleFilter::init(int quality, int inputRate, int outputRate, int channels)
{
    std::lock_guard guard(lock_);
    close();
    if (inputRate <= 0 || outputRate <= 0 || channels <= 0)
        return false;
    InputPin& input = addInputPin(MediaFormat::audio(inputRate, channels));
    addOutputPin(MediaFormat::audio(outputRate, channels));
    const double factor = double(outputRate) / double(inputRate);
    switch (quality) {
    case Linear:
        kernel_ = std::make_unique<CLinearFilter>(factor, &input, channels, BlockFrames);
        break;
    case SmallKaiser:
        kernel_ = std::make_unique<CSmallKaiserFilter>(factor, &input, channels, BlockFrames);
        break;
    case LargeKaiser:
        kernel_ = std::make_unique<CLargeKaiserFilter>(factor, &input, channels, BlockFrames);
        break;
    default:
        break;
    }
    // A little slack past the block for the rounding of the last output frame.
    output_.reset(new (std::nothrow) std::int16_t[std::size_t(BlockFrames + 16) * std::size_t(channels)]);
    // An unknown quality arrives here without a kernel; closing also removes the pins added above.
    if (!kernel_ || !kernel_->init() || !output_) {
        close();
        return false;
    }
    return true;
}

std::size_t AudioResampleFilter::read(void* buffer, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    if (!kernel_)
        return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t copied = 0;
    while (copied < bytes) {
        if (offset_ >= available_) {
            offset_ = 0;
            // Frames to bytes: 100 stereo frames give 100 * 2 * 2 = 400. A read of 300 then leaves
            // the last 100 for the next call.
            available_ = std::size_t(kernel_->process(output_.get())) * 2 * std::size_t(kernel_->channels());
            if (available_ == 0)
                break;
        }
        std::size_t n = std::min(available_ - offset_, bytes - copied);
        std::memcpy(out + copied, reinterpret_cast<const unsigned char*>(output_.get()) + offset_, n);
        offset_ += n;
        copied += n;
    }
    return copied;
}

void AudioResampleFilter::flush()
{
    std::lock_guard guard(lock_);
    offset_ = 0;
    available_ = 0;
    if (kernel_)
        kernel_->reset();
}

void AudioResampleFilter::close()
{
    std::lock_guard guard(lock_);
    // The kernel goes before the pins because it holds a pointer to the input pin.
    kernel_.reset();
    output_.reset();
    offset_ = 0;
    available_ = 0;
    clearPins();
}
