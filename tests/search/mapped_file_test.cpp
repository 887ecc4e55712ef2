/*
 * Checks on real files that a mapping reports the right state after each step. Closed, open but
 * empty (no data pointer) and open with a view are three different states. Steps inside a test
 * build on the state left by the one before, so their order matters.
 */
#include "platform/mapped_file.h"
#include "search_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using core2::memory_mapped_file_base;
using core2::memory_mapped_file_posix;

TEST(MappedFile, AbsentFileStaysClosed)
{
    search_test::temp_dir dir;
    memory_mapped_file_posix f;
    f.open(dir.file("missing"), memory_mapped_file_base::read);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.data(), nullptr);
    EXPECT_EQ(f.size(), 0u);
    f.open(dir.path().string(), memory_mapped_file_base::read); // a folder is not a file
    EXPECT_FALSE(f.is_open());
    // Closing an object that is already closed must be harmless, also twice in a row.
    f.close();
    f.close();
}

TEST(MappedFile, EmptyFileIsOpenWithoutView)
{
    search_test::temp_dir dir;
    search_test::write_file(dir.file("empty"), "");
    memory_mapped_file_posix f;
    f.open(dir.file("empty"), memory_mapped_file_base::read);
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.data(), nullptr);
    EXPECT_EQ(f.size(), 0u);
}

TEST(MappedFile, MapsTheWholeFileAndMoves)
{
    search_test::temp_dir dir;
    // 70000 bytes reach into an 18th page of 4096 bytes, so a view of the first page alone would
    // not pass.
    std::string bytes(70000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    search_test::write_file(dir.file("data"), bytes);

    memory_mapped_file_posix f;
    f.open(dir.file("data"), memory_mapped_file_base::read);
    ASSERT_TRUE(f.is_open());
    ASSERT_EQ(f.size(), bytes.size());
    EXPECT_EQ(std::memcmp(f.data(), bytes.data(), bytes.size()), 0);

    core2::file_identity id;
    ASSERT_TRUE(core2::identity_of(dir.file("data"), id));
    EXPECT_EQ(id, f.identity());

    // After the move g alone holds the mapping; if f still counted as open, both would release it.
    memory_mapped_file_posix g(std::move(f));
    EXPECT_FALSE(f.is_open());
    ASSERT_TRUE(g.is_open());
    EXPECT_EQ(std::memcmp(g.data(), bytes.data(), bytes.size()), 0);

    // Mapping more than the file holds fails and closes rather than faulting later.
    EXPECT_FALSE(g.map(bytes.size() + 4096 * 4));
    EXPECT_FALSE(g.is_open());
    g.close();
}
