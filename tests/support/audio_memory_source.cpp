/*
 * Plays a fixed sample vector as a byte stream, with reads, seeks and position queries sharing one
 * byte offset under a mutex.
 */
#include "support/audio_memory_source.h"

#include <algorithm>
#include <cstring>
#include <thread>

MemorySourceFilter::MemorySourceFilter(int rate, int channels, std::vector<std::int16_t> samples)
    : rate_(rate), channels_(channels), samples_(std::move(samples))
{
    addOutputPin(MediaFormat::audio(rate, channels));
}

std::size_t MemorySourceFilter::read(void* buffer, std::size_t bytes)
{
    // Sleeps before taking the lock, so a seek isn't held up by the delay.
    if (delay_.count() > 0)
        std::this_thread::sleep_for(delay_);
    std::lock_guard guard(lock_);
    ++reads_;
    std::size_t total = samples_.size() * 2;
    // The offset never passes the end, so this can't wrap; at the end it gives 0.
    std::size_t n = std::min(bytes, total - offset_);
    if (maxRead_ != 0)
        n = std::min(n, maxRead_);
    std::memcpy(buffer, reinterpret_cast<const unsigned char*>(samples_.data()) + offset_, n);
    offset_ += n;
    return n;
}

bool MemorySourceFilter::seek(std::int64_t ms)
{
    std::lock_guard guard(lock_);
    // A negative time casts to a huge value and is refused too, leaving the position unchanged.
    if (static_cast<std::uint64_t>(ms) >= static_cast<std::uint64_t>(duration()))
        return false;
    // Rounds down to a whole frame: 15 ms at 44100 Hz stereo gives frame 661, byte 2644.
    std::uint64_t frame = static_cast<std::uint64_t>(ms) * static_cast<std::uint64_t>(rate_) / 1000;
    offset_ = static_cast<std::size_t>(frame) * static_cast<std::size_t>(channels_) * 2;
    return true;
}

std::int64_t MemorySourceFilter::duration()
{
    // Takes no lock, since seek calls it while holding the mutex.
    return static_cast<std::int64_t>(samples_.size() / static_cast<std::size_t>(channels_) * 1000 /
                                     static_cast<std::size_t>(rate_));
}

std::uint64_t MemorySourceFilter::frameOffset() const
{
    std::lock_guard guard(lock_);
    return offset_ / (static_cast<std::size_t>(channels_) * 2);
}
