#include "platform/owned_temp_files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(OwnedTempFiles, PatternCarriesThisProcess)
{
    EXPECT_EQ(owned_pattern(".part-"), ".part-" + std::to_string(getpid()) + "-XXXXXX");
}

// Only "<prefix><pid>-<six characters>" of a process that no longer runs is a leftover.
TEST(OwnedTempFiles, LeftoverNames)
{
    const std::string dead = std::to_string(tavrolinde_test::ended_process_id());
    const std::string alive = std::to_string(getppid());
    const std::string self = std::to_string(getpid());
    const struct
    {
        std::string name;
        bool leftover;
    } cases[] = {
        {"cookies-" + dead + "-a1B2c3", true},
        {"cookies-" + alive + "-a1B2c3", false},
        {"cookies-" + self + "-a1B2c3", false},
        {"cookies-" + dead + "-a1B2c", false},
        {"cookies-" + dead + "-a1B2c3d", false},
        {"cookies-" + dead + "a1B2c3", false},
        {"cookies--a1B2c3", false},
        {"cookies-1x2-a1B2c3", false},
        {"cookies-0-a1B2c3", false},
        {"cookies-99999999999-a1B2c3", false},
        {"session-" + dead + "-a1B2c3", false},
        {"cookies-", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(left_by_ended_process(c.name, "cookies-"), c.leftover) << c.name;
}

// A crashed process's partial files are removed, once per folder; a running process's
// files, other names, and what is not a regular file are kept.
TEST(OwnedTempFiles, LeftoversBesideAFileAreRemovedOnce)
{
    tavrolinde_test::temp_dir dir;
    const std::string dead = std::to_string(tavrolinde_test::ended_process_id());
    const std::string alive = std::to_string(getppid());
    const fs::path stale = dir.path() / ("a.jpg.part-" + dead + "-Zz9Yy8");
    const fs::path live = dir.path() / ("a.jpg.part-" + alive + "-Zz9Yy8");
    const fs::path other = dir.path() / ("notes.part-" + dead + "-x");
    const fs::path stale_folder = dir.path() / ("b.png.part-" + dead + "-Qq1Ww2");
    const fs::path stale_link = dir.path() / ("c.png.part-" + dead + "-Ee3Rr4");
    for (const fs::path& p : {stale, live, other})
        std::ofstream(p) << "bytes";
    fs::create_directory(stale_folder);
    fs::create_symlink(live, stale_link);

    remove_leftovers_beside(dir.file("new.jpg"), ".part-");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(stale_folder));
    EXPECT_TRUE(fs::is_symlink(stale_link));

    // The folder was swept already in this run.
    std::ofstream(stale) << "bytes";
    remove_leftovers_beside(dir.file("other.jpg"), ".part-");
    EXPECT_TRUE(fs::exists(stale));
}

// A partial file beside a target is created after the folder's leftovers went: named for
// this process, readable by its owner only, and not handed to child processes.
TEST(OwnedTempFiles, PartialFileBesideATarget)
{
    tavrolinde_test::temp_dir dir;
    const fs::path stale =
        dir.path() / ("a.jpg.part-" + std::to_string(tavrolinde_test::ended_process_id()) + "-Zz9Yy8");
    std::ofstream(stale) << "bytes";
    const std::string target = dir.file("a.jpg");
    std::string partial;
    const int fd = create_owned_beside(target, ".part-", partial);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(partial.substr(0, partial.size() - 6), target + ".part-" + std::to_string(getpid()) + "-");
    struct stat st
    {
    };
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_TRUE(fs::is_regular_file(partial));
}

} // namespace
