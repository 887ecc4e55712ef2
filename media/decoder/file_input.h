#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct AVIOContext;

// The byte stream through which the decoder reads a song file named by a UTF-8 path: a custom
// FFmpeg input over the C library's open, read and lseek. Names need no conversion on this
// platform, so any UTF-8 name opens as it is.
class FileInput
{
public:
    // The prefix that marks a path for this input; a url without it is taken as a plain path.
    static constexpr const char* Prefix = "fileutf:";

    // Access modes of open(), as FFmpeg's flags give them.
    static constexpr int ReadOnly = 0;
    static constexpr int WriteOnly = 1; // created or truncated
    static constexpr int ReadWrite = 2; // created or truncated

    ~FileInput();
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    static std::string pathOf(const std::string& url);
    // Opens the file; null with `error` set to FFmpeg's negated error code when it cannot be
    // opened (AVERROR(ENOENT) for a missing file, and for anything that is not a regular file
    // once links are followed: a folder, a FIFO, a device).
    static std::unique_ptr<FileInput> open(const std::string& url, int flags, int& error);

    // The FFmpeg byte stream over the file, made on first use; owned by the input.
    AVIOContext* context();

    // The three operations FFmpeg calls, with FFmpeg's conventions: read returns AVERROR_EOF at
    // the end; seek takes SEEK_SET, SEEK_CUR or SEEK_END, answers FFmpeg's size request with the
    // file size and anything else with AVERROR(ENOSYS).
    int read(std::uint8_t* buffer, int size);
    // Bounds the bytes read through the input, counted from its opening: a read past them fails
    // (AVERROR(EIO)), inside whatever FFmpeg call makes it, and the input is marked overrun. A
    // negative limit lifts the bound.
    void limitReads(std::int64_t bytes) { readLimit_ = bytes; }
    bool overrun() const { return overrun_; }
    int write(const std::uint8_t* buffer, int size);
    std::int64_t seek(std::int64_t offset, int whence);

private:
    explicit FileInput(int fd) : fd_(fd) {}

    int fd_;
    AVIOContext* context_ = nullptr;
    std::int64_t bytesRead_ = 0;
    std::int64_t readLimit_ = -1;
    bool overrun_ = false;
};
