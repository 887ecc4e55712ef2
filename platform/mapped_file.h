// Read-only mapping of a whole file, for the fuzzy index reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core2 {

// What tells one file apart from another at the same path: the index folder can be swapped
// under a reader, and a reader must never mix files of two builds.
struct file_identity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    bool operator==(const file_identity&) const = default;
};

// Reads the identity of the file at a UTF-8 path; false when it cannot be read.
bool identity_of(const std::string& path, file_identity& out);

class memory_mapped_file_base
{
public:
    enum { read = 1 };
    virtual ~memory_mapped_file_base() = default;
};

// A whole file mapped read-only with mmap. Movable, not copyable: exactly one object owns
// the descriptor and the view, so nothing is unmapped twice.
class memory_mapped_file_posix : public memory_mapped_file_base
{
public:
    memory_mapped_file_posix() = default;
    ~memory_mapped_file_posix() override;
    memory_mapped_file_posix(const memory_mapped_file_posix&) = delete;
    memory_mapped_file_posix& operator=(const memory_mapped_file_posix&) = delete;
    memory_mapped_file_posix(memory_mapped_file_posix&& other) noexcept;
    memory_mapped_file_posix& operator=(memory_mapped_file_posix&& other) noexcept;

    // Opens an existing regular file for reading and maps all of it. A file that cannot be
    // opened leaves the object closed; an empty file is open with no view and size 0.
    void open(const std::string& path, int flags = read);
    // Maps the first `size` bytes of the open file (0 releases the view).
    bool map(std::size_t size);
    void close();

    bool is_open() const { return fd_ != -1; }
    const char* data() const { return static_cast<const char*>(view_); }
    std::size_t size() const { return size_; }
    // Identity of the open file as it was when opened.
    const file_identity& identity() const { return identity_; }

private:
    void unmap();

    int fd_ = -1;
    int flags_ = 0;
    void* view_ = nullptr;
    std::size_t size_ = 0;
    std::size_t file_size_ = 0;
    file_identity identity_;
};

} // namespace core2
