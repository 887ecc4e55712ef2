/*
 * Wraps a file descriptor as a stream that FFmpeg pulls from through callbacks. A FileInput exists
 * only once opening has succeeded, so its other methods can count on an open descriptor. The
 * AVIOContext made on demand carries the object's address, and the free functions below cast it
 * back to reach read, write and seek. Reads also keep a running byte count, which an optional
 * limit turns into an error.
 */
#include "media/decoder/file_input.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int BufferSize = 64 * 1024;

int readPacket(void* opaque, std::uint8_t* buffer, int size)
{
    return static_cast<FileInput*>(opaque)->read(buffer, size);
}

int writePacket(void* opaque, std::uint8_t* buffer, int size)
{
    return static_cast<FileInput*>(opaque)->write(buffer, size);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence)
{
    return static_cast<FileInput*>(opaque)->seek(offset, whence);
}

} // namespace

std::string FileInput::pathOf(const std::string& url)
{
    // Searching backwards from position 0 can match only at the very start, so "fileutf:/a.mp3"
    // gives "/a.mp3" while a prefix further inside the path is left alone.
    const std::string prefix = Prefix;
    return url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : url;
}

std::unique_ptr<FileInput> FileInput::open(const std::string& url, int flags, int& error)
{
    int mode = O_RDONLY;
    if (flags & ReadWrite)
        mode = O_RDWR | O_CREAT | O_TRUNC;
    else if (flags & WriteOnly)
        mode = O_WRONLY | O_CREAT | O_TRUNC;
    const std::string path = pathOf(url);
    // Opened without blocking: a FIFO without a writer would otherwise hold the caller for ever.
    int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IRGRP | S_IROTH);
    if (fd < 0) {
        error = AVERROR(ENOENT);
        return nullptr;
    }
    struct stat info{};
    // Only a regular file is a song: a folder has no bytes, a FIFO may never deliver any, and a
    // device such as /dev/zero never ends.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = AVERROR(ENOENT);
        return nullptr;
    }
    // Non-blocking mode was needed only until the file type was known. Clearing just that bit
    // keeps the other status flags as they were.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        error = AVERROR(EIO);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<FileInput>(new FileInput(fd));
}

FileInput::~FileInput()
{
    // FFmpeg may have replaced the buffer it was given, so the one freed is the one the context
    // holds now. It must go first, because avio_context_free does not free it.
    if (context_ != nullptr) {
        av_freep(&context_->buffer);
        avio_context_free(&context_);
    }
    ::close(fd_);
}

AVIOContext* FileInput::context()
{
    if (context_ == nullptr) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(BufferSize));
        if (buffer == nullptr)
            return nullptr;
        // From here the context owns the buffer; only if the allocation fails is it still ours to
        // free. The context stores `this`, so it must not be used after the input is destroyed.
        context_ = avio_alloc_context(buffer, BufferSize, 0, this, readPacket, writePacket, seekTo);
        if (context_ == nullptr)
            av_free(buffer);
    }
    return context_;
}

int FileInput::read(std::uint8_t* buffer, int size)
{
    // The last read within the limit is shortened: with a limit of 100 and 80 bytes read, a
    // request for 64 gets at most 20, and the next one fails. Seeking back does not lower the
    // count, so bytes read twice count twice.
    if (readLimit_ >= 0) {
        if (bytesRead_ >= readLimit_) {
            overrun_ = true;
            return AVERROR(EIO);
        }
        if (readLimit_ - bytesRead_ < size)
            size = static_cast<int>(readLimit_ - bytesRead_);
    }
    ssize_t got;
    do {
        got = ::read(fd_, buffer, static_cast<std::size_t>(size));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return AVERROR(errno);
    bytesRead_ += got;
    // FFmpeg expects the end of the file as an error code, not as a count of zero.
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int FileInput::write(const std::uint8_t* buffer, int size)
{
    ssize_t put;
    do {
        put = ::write(fd_, buffer, static_cast<std::size_t>(size));
    } while (put < 0 && errno == EINTR);
    return put < 0 ? AVERROR(errno) : static_cast<int>(put);
}

std::int64_t FileInput::seek(std::int64_t offset, int whence)
{
    // The size request leaves the file position where it is.
    if (whence & AVSEEK_SIZE) {
        struct stat info{};
        return ::fstat(fd_, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(ENOSYS);
    }
    // The force flag is only a hint; left in, it would make a valid whence fail the comparison
    // below.
    whence &= ~AVSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return AVERROR(ENOSYS);
    off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}
