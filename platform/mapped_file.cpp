/*
 * Opens a regular file, records its identity and maps it read-only. open() takes the descriptor,
 * size and identity from one fstat and passes the size to map(), which later calls can use to
 * choose a shorter view. The object is either closed, with all fields reset, or holds a descriptor
 * with a view or none. A failed mapping also closes the file, so after open() is_open() tells
 * whether it worked.
 */
#include "platform/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace core2 {

namespace {

file_identity identity_from(const struct stat& st)
{
    file_identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return id;
}

} // namespace

bool identity_of(const std::string& path, file_identity& out)
{
    // Uses stat, so a symbolic link yields the identity of its target, just as open() follows it.
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out = identity_from(st);
    return true;
}

memory_mapped_file_posix::~memory_mapped_file_posix()
{
    close();
}

memory_mapped_file_posix::memory_mapped_file_posix(memory_mapped_file_posix&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), flags_(std::exchange(other.flags_, 0)),
      view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0)),
      file_size_(std::exchange(other.file_size_, 0)), identity_(std::exchange(other.identity_, {}))
{
}

memory_mapped_file_posix& memory_mapped_file_posix::operator=(memory_mapped_file_posix&& other) noexcept
{
    if (this != &other) {
        // Lets go of this object's own view and descriptor before the fields are overwritten, or
        // both would leak.
        close();
        fd_ = std::exchange(other.fd_, -1);
        flags_ = std::exchange(other.flags_, 0);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        file_size_ = std::exchange(other.file_size_, 0);
        identity_ = std::exchange(other.identity_, {});
    }
    return *this;
}

void memory_mapped_file_posix::open(const std::string& path, int flags)
{
    // The previous file goes first, so a failed open leaves the object closed rather than on the
    // old file.
    close();
    if (flags != read)
        return;
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the interface thread.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
        return;
    struct stat st
    {
    };
    // Checked on the descriptor, not the path, so the type, size and identity belong to the very
    // file that gets mapped.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    flags_ = flags;
    identity_ = identity_from(st);
    file_size_ = static_cast<std::size_t>(st.st_size);
    map(file_size_);
}

bool memory_mapped_file_posix::map(std::size_t size)
{
    // Comes before the descriptor check: releasing the view succeeds on a closed object too, and
    // mmap would refuse a length of 0.
    if (size == 0) {
        unmap();
        return true;
    }
    if (fd_ == -1)
        return false;
    // The old view goes before the new one is made, so pointers from data() end here even when the
    // new mapping fails.
    unmap();
    // Mapping past the end of the file would fault on access instead of failing here.
    void* view = size <= file_size_ ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0) : MAP_FAILED;
    if (view == MAP_FAILED) {
        close();
        return false;
    }
    view_ = view;
    size_ = size;
    return true;
}

void memory_mapped_file_posix::unmap()
{
    if (view_ != nullptr)
        ::munmap(view_, size_);
    view_ = nullptr;
    size_ = 0;
}

void memory_mapped_file_posix::close()
{
    // Needs size_ for munmap, so it runs before the fields are reset.
    unmap();
    if (fd_ != -1)
        ::close(fd_);
    fd_ = -1;
    flags_ = 0;
    file_size_ = 0;
    identity_ = {};
}

} // namespace core2
