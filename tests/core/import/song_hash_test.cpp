/*
 * Checks `get_song_hash` against `murmur_hash2` with seed 0, run by the test itself over the 1024
 * bytes that should be chosen. Small files are patterned throughout, while the huge ones are holes
 * except for the window, so a shifted window changes the result. A file too short for a window and
 * a missing file must both give 0.
 */
#include "core/import/song_hash.h"

#include "database/orm/mhash.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Bytes whose value depends on their offset, so that a window at a wrong offset hashes
// differently.
std::vector<unsigned char> pattern(std::size_t size, std::size_t from = 0)
{
    std::vector<unsigned char> bytes(size);
    // Multiplying by 31 alone would repeat every 256 bytes; the division by 251 breaks that:
    // offset 0 gives 0, offset 256 gives 1.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((from + i) * 31 + (from + i) / 251);
    return bytes;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(SongHash, HashesTheKilobyteAroundTheMiddle)
{
    tavrolinde_test::temp_dir dir;
    // The window starts at size / 2 - 512 in whole numbers: 3000 gives 988, 1024 and 1025 both
    // give 0.
    struct
    {
        std::size_t size;
        std::size_t window_start; // SIZE_MAX: no hash
    } cases[] = {{0, SIZE_MAX}, {1023, SIZE_MAX}, {1024, 0}, {1025, 0}, {3000, 988}};
    for (const auto& c : cases) {
        std::string path = dir.file("f" + std::to_string(c.size));
        auto bytes = pattern(c.size);
        write_file(path, bytes);
        std::uint32_t expected =
            c.window_start == SIZE_MAX ? 0 : murmur_hash2(bytes.data() + c.window_start, 1024, 0);
        EXPECT_EQ(get_song_hash(path), expected) << c.size;
    }
    EXPECT_EQ(get_song_hash(dir.file("missing")), 0u);
}

// A sparse file past 2 GiB (no disk use): the window is taken at the true middle.
TEST(SongHash, LargeFilesHashAroundTheirRealMiddle)
{
    tavrolinde_test::temp_dir dir;
    // 3 GiB + 6 overflows a signed 32-bit size; 5 GiB overflows an unsigned one too.
    for (off_t size : {off_t(3) * 1024 * 1024 * 1024 + 6, off_t(5) * 1024 * 1024 * 1024}) {
        std::string path = dir.file("big");
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        const off_t start = size / 2 - 512;
        auto window = pattern(1024, 17);
        ASSERT_EQ(::pwrite(fd, window.data(), window.size(), start), 1024);
        ::close(fd);
        EXPECT_EQ(get_song_hash(path), murmur_hash2(window.data(), window.size(), 0)) << size;
    }
}

} // namespace
