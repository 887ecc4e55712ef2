#include "platform/crash_handler.h"
#include "platform/private_folder.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

    // The text of the one dump the folder holds; empty, with a failure, when it holds
    // anything else.
    std::string the_one_dump() const
    {
        const auto found = files();
        if (found.size() != 1 || found[0].extension() != ".dmp") {
            ADD_FAILURE() << "not one whole dump: " << testing::PrintToString(found);
            return {};
        }
        std::ifstream in(found[0]);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A child installs the handler on a crash folder made anew and runs `crash`, which must end
    // it by `signal`.
    void crash_in_child(const std::function<void()>& crash, int signal) const
    {
        fs::remove_all(folder());
        const std::string dumps = crash_dump_folder();
        ASSERT_FALSE(dumps.empty());
        EXPECT_EXIT(
            {
                crash_handler handler(dumps);
                if (!handler.installed())
                    std::_Exit(3);
                crash();
            },
            testing::KilledBySignal(signal), "");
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
        crash_in_child([signal_number] { provoke_crash(signal_number); }, signal_number);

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
    crash_in_child(
        [] {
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
        SIGSEGV);
    const auto found = files();
    ASSERT_EQ(found.size(), 1u);
    std::ifstream in(found[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("signal: " + std::to_string(SIGSEGV) + "\n"));
}

// The handler's test pause: lets the second thread crash, and holds the first writer until
// that thread is in the handler too (or has ended the process).
std::atomic<bool> second_thread_may_crash{false};

void let_the_second_thread_crash()
{
    second_thread_may_crash = true;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (crash_dump_waiting_threads() > 0)
            return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 60)
            return;
        timespec step{0, 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

TEST_F(CrashFolder, ASecondCrashWhileTheDumpIsWrittenLeavesTheFirstDumpWhole)
{
    for (const int second_signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(second_signal);
        crash_in_child(
            [second_signal] {
                set_crash_dump_pause_for_tests(let_the_second_thread_crash);
                std::thread second([second_signal] {
                    while (!second_thread_may_crash)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    provoke_crash(second_signal);
                });
                second.detach();
                provoke_crash(SIGSEGV);
            },
            SIGSEGV);
        const std::string dump = the_one_dump();
        EXPECT_THAT(dump, HasSubstr("signal: " + std::to_string(SIGSEGV) + "\n"));
        EXPECT_THAT(dump, HasSubstr("[stack]"));
        EXPECT_THAT(dump, testing::ContainsRegex("backtrace:\n.*\\[0x[0-9a-f]+\\]\n"));
        EXPECT_THAT(dump, testing::Not(HasSubstr("cut short")));
    }
}

// A crash whose stack cannot be walked: the stack and frame pointers point at memory that is
// not there, and the backtrace faults in the handler.
[[noreturn]] __attribute__((noinline)) void crash_with_a_broken_stack()
{
#if defined(__x86_64__)
    asm volatile("mov $0x1000, %%rbp\n\tmov $0x1000, %%rsp\n\tpushq $0\n" ::: "memory");
#endif
    std::abort();
}

TEST_F(CrashFolder, ABrokenStackStillLeavesAWholeDumpWithoutItsBacktrace)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the broken stack is made with x86-64 instructions";
#endif
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer blocks every signal while a handler runs: a fault in the handler "
                    "ends the process before it can come back to the handler";
#endif
    crash_in_child(crash_with_a_broken_stack, SIGSEGV);
    const std::string dump = the_one_dump();
    EXPECT_THAT(dump, HasSubstr("signal: " + std::to_string(SIGSEGV) + "\n"));
    EXPECT_THAT(dump, HasSubstr("address: 0xff8\n"));
    EXPECT_THAT(dump, HasSubstr("[stack]"));
    EXPECT_THAT(dump, HasSubstr("\n(backtrace cut short: a fault while the stack was walked)\n"));
}

// A dump is written onto a file system with room for its first lines only: a small tmpfs in
// a private mount namespace of a child, where a grandchild crashes. Nothing may be left
// under the dump's final name, nor a half-written file.
TEST_F(CrashFolder, ADumpThatDoesNotFitIsNotLeft)
{
    const std::string dumps = crash_dump_folder();
    ASSERT_FALSE(dumps.empty());
    {
        std::ifstream maps("/proc/self/maps");
        std::stringstream text;
        text << maps.rdbuf();
        // The memory map alone fills the one page the file system has.
        ASSERT_GT(text.str().size(), 8192u);
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        const auto say = [&](const std::string& text) {
            [[maybe_unused]] const ssize_t n = write(pipe_fds[1], text.data(), text.size());
        };
        if (unshare(CLONE_NEWNS) != 0) {
            say(std::string("no private mount namespace (needs root): ") + std::strerror(errno));
            std::_Exit(77);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tavrolinde-small", dumps.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0700") != 0) {
            say(std::string("no small tmpfs: ") + std::strerror(errno));
            std::_Exit(77);
        }
        const pid_t crashing = fork();
        if (crashing == 0) {
            crash_handler handler(dumps);
            if (!handler.installed())
                std::_Exit(3);
            provoke_crash(SIGSEGV);
        }
        int status = 0;
        waitpid(crashing, &status, 0);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
            say("the crashing process ended otherwise: status " + std::to_string(status) + "\n");
        if (DIR* dir = opendir(dumps.c_str())) {
            while (const dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    say(std::string("left: ") + entry->d_name + "\n");
            closedir(dir);
        }
        std::_Exit(0);
    }
    close(pipe_fds[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            said.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(said, "");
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
