/*
 * Serves raw samples straight from a file descriptor, whose own offset is the only read position:
 * read advances it and seek moves it. The format and size kept by open let seek and duration
 * convert between milliseconds and bytes.
 */
#include "media/filters/pcm16_source_filter.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool PCM16SourceFilter::open(const std::string& utf8Path, int channels, int rate, bool swapBytes)
{
    if (fd_ >= 0 || channels <= 0 || rate <= 0)
        return false;
    int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    off_t end = ::lseek(fd, 0, SEEK_END);
    // Sizing left the offset at the end; without the rewind the first read would find nothing.
    if (end == -1 || ::lseek(fd, 0, SEEK_SET) == -1) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(end);
    swap_ = swapBytes;
    rate_ = rate;
    channels_ = channels;
    clearPins();
    addOutputPin(MediaFormat::audio(rate, channels));
    return true;
}

std::size_t PCM16SourceFilter::read(void* buffer, std::size_t bytes)
{
    if (fd_ < 0)
        return 0;
    ssize_t got;
    do {
        got = ::read(fd_, buffer, bytes);
    } while (got < 0 && errno == EINTR);
    // An error ends the stream just as the end of the file does.
    if (got < 1)
        return 0;
    if (swap_) {
        auto* p = static_cast<unsigned char*>(buffer);
        for (ssize_t i = 0; i + 1 < got; i += 2) {
            unsigned char t = p[i];
            p[i] = p[i + 1];
            p[i + 1] = t;
        }
    }
    return static_cast<std::size_t>(got);
}

std::int64_t PCM16SourceFilter::duration()
{
    // Bytes per millisecond, truncated: 11025 Hz mono counts 22.
    std::uint64_t perMs = std::uint64_t(rate_) * 2 * std::uint64_t(channels_) / 1000;
    // Mono below 500 Hz truncates to 0, which cannot divide.
    if (perMs == 0)
        return -1;
    return static_cast<std::int64_t>(size_ / perMs);
}

bool PCM16SourceFilter::seek(std::int64_t ms)
{
    if (fd_ < 0)
        return false;
    std::uint64_t frame = std::uint64_t(channels_) * 2;
    std::uint64_t offset =
        static_cast<std::uint64_t>(ms) * 2 * std::uint64_t(rate_) * std::uint64_t(channels_) / 1000;
    // At 44100 Hz stereo, 5 ms gives byte 882, cut to 880; starting at 882 would exchange the
    // channels.
    offset -= offset % frame;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != -1;
}

void PCM16SourceFilter::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Lets open succeed again and keeps a repeated close off a stale descriptor.
        fd_ = -1;
    }
    size_ = 0;
    clearPins();
}
