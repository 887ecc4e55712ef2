#include "platform/crash_handler.h"
#include "platform/private_folder.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

class CrashFolder : public testing::Test
{
protected:
    void SetUp() override { setenv("XDG_CACHE_HOME", (root_.path() / "cache").c_str(), 1); }

    fs::path folder() const { return root_.path() / "cache" / "Tavrolinde" / "crash"; }

    static unsigned mode_of(const fs::path& path)
    {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    std::vector<fs::path> files() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder()))
            found.push_back(entry.path());
        return found;
    }

    tavrolinde_test::scoped_environment environment_{"XDG_CACHE_HOME"};
    tavrolinde_test::temp_dir root_;
};

TEST_F(CrashFolder, IsMadePrivateForTheUser)
{
    // Asked for its path only, nothing is made.
    EXPECT_EQ(crash_dump_folder(false), folder().string());
    EXPECT_FALSE(fs::exists(folder().parent_path()));
    EXPECT_EQ(crash_dump_folder(), folder().string());
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder().parent_path()), 0700u);

    // A folder of ours with a looser mode is closed.
    chmod(folder().c_str(), 0755);
    EXPECT_EQ(crash_dump_folder(), folder().string());
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(CrashFolder, ALinkOrAFolderOfSomebodyElseIsRefused)
{
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(elsewhere, folder());
    EXPECT_EQ(crash_dump_folder(), "");
    // Nor is a handler put on it.
    EXPECT_FALSE(crash_handler(folder().string()).installed());

    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    fs::remove(folder());
    fs::create_directory(folder());
    ASSERT_EQ(chown(folder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(crash_dump_folder(), "");
    EXPECT_FALSE(crash_handler(folder().string()).installed());
}

TEST_F(CrashFolder, ACrashLeavesExactlyOneCompleteDump)
{
    for (const int signal_number : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal_number);
        fs::remove_all(folder());
        const std::string dumps = crash_dump_folder();
        ASSERT_FALSE(dumps.empty());
        EXPECT_EXIT(
            {
                crash_handler handler(dumps);
                if (!handler.installed())
                    std::_Exit(3);
                provoke_crash(signal_number);
            },
            testing::KilledBySignal(signal_number), "");

        const auto found = files();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].extension(), ".dmp");
        EXPECT_EQ(found[0].stem().string().size(), 36u);
        EXPECT_EQ(mode_of(found[0]), 0600u);
        std::ifstream in(found[0]);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_THAT(text.str(), HasSubstr("signal: " + std::to_string(signal_number) + "\n"));
        EXPECT_THAT(text.str(), HasSubstr("backtrace:\n"));
        EXPECT_THAT(text.str(), HasSubstr("memory map:\n"));
        EXPECT_THAT(text.str(), HasSubstr("[stack]"));
    }
}

// A stack overflow on a thread other than the one that installed the handler still leaves a
// dump, once the thread prepared itself (a new thread has no alternate stack of its own).
int overflow(volatile int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return overflow(depth + 1) + frame[0];
}

TEST_F(CrashFolder, AStackOverflowOnAnotherThreadLeavesADump)
{
    fs::remove_all(folder());
    const std::string dumps = crash_dump_folder();
    ASSERT_FALSE(dumps.empty());
    EXPECT_EXIT(
        {
            crash_handler handler(dumps);
            if (!handler.installed())
                std::_Exit(3);
            std::thread([] {
                // As a new thread starts: no alternate stack (whatever a sanitizer gave it).
                stack_t none{};
                none.ss_flags = SS_DISABLE;
                sigaltstack(&none, nullptr);
                prepare_thread_for_crash_dumps();
                overflow(0);
            }).join();
            std::_Exit(4);
        },
        testing::KilledBySignal(SIGSEGV), "");
    const auto found = files();
    ASSERT_EQ(found.size(), 1u);
    std::ifstream in(found[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("signal: " + std::to_string(SIGSEGV) + "\n"));
}

TEST_F(CrashFolder, RemovingTheHandlerRestoresThePreviousAction)
{
    const std::string dumps = crash_dump_folder();
    struct sigaction before{};
    sigaction(SIGSEGV, nullptr, &before);
    {
        crash_handler handler(dumps);
        ASSERT_TRUE(handler.installed());
        // Only one at a time.
        EXPECT_FALSE(crash_handler(dumps).installed());
    }
    struct sigaction after{};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_TRUE(crash_handler(dumps).installed());
}

} // namespace

namespace {

TEST_F(CrashFolder, OnlyRegularDumpFilesAreListed)
{
    const std::string dumps = crash_dump_folder();
    const fs::path outside = root_.path() / "secret.txt";
    std::ofstream(outside) << "not a dump";
    std::ofstream(folder() / "a.dmp") << "dump";
    std::ofstream(folder() / "b.txt") << "other";
    std::ofstream(folder() / "c.dmp.part") << "half written";
    fs::create_symlink(outside, folder() / "link.dmp");
    fs::create_directory(folder() / "folder.dmp");
    EXPECT_EQ(crash_dumps_in(dumps), std::vector<std::string>{"a.dmp"});
}

} // namespace
