#include "core/import/song_hash.h"

#include "database/orm/mhash.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool is_regular_song_file(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int open_regular_song_file(const std::string& path, bool* regular)
{
    bool ignored = false;
    if (!regular)
        regular = &ignored;
    // Checked before opening, so that no device is opened at all; then opened without
    // waiting (a FIFO put in its place meanwhile would block a plain open) and checked again.
    *regular = is_regular_song_file(path);
    if (!*regular)
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *regular = false;
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::uint32_t get_song_hash(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        std::printf("get_song_hash: file does not exists: %s\n", path.c_str());
        return 0;
    }
    int fd = open_regular_song_file(path);
    if (fd < 0) {
        std::printf("get_song_hash: cannot open file: %s\n", path.c_str());
        return 0;
    }
    // The size is 64-bit so that files of 2 GiB and more hash around their real middle.
    const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    if (size < 1024) {
        ::close(fd);
        std::printf("get_song_hash: file size (%lli) is less than 1K: %s\n", static_cast<long long>(size),
                    path.c_str());
        return 0;
    }
    unsigned char buffer[1024] = {};
    std::size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = ::pread(fd, buffer + got, sizeof buffer - got, size / 2 - 512 + static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return murmur_hash2(buffer, sizeof buffer, 0);
}
