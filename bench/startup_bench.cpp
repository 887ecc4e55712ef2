// Start-up of the program to its first painted library page, with a generated library of
// 100,000 songs in a fresh profile (goal: 300 ms offscreen). Each start runs with
// "--quit-when-shown" (a switch of the test builds): the program writes the moment of the
// first paint of the library menu and then ends. Two times are taken from the launch: to
// the first paint (the figure of the goal) and to the end of the process (the shut-down
// included), with the peak resident memory, as medians of ten starts.
// Baselines in the same run: the same start with an empty library,
// and the crash uploader's start (the application object and the data folders only).
// The way out: "--close-when-shown" closes the window as its close button does once the
// page is painted; the time from that close to the end of the process is taken on a fresh
// profile (no account, the service unreachable), once more with host name lookups that take
// 3 s each as without a network (bench/slow_lookup.cpp), and on the big library.
//
// Run from the build folder: bench/startup_bench [songs] [--keep-profile FOLDER] [--compare PROGRAM]
// --keep-profile makes the big library's profile in FOLDER and keeps it, for profiling single
// starts by hand (desktop/tavrolinde with HOME and the XDG folders set below it).
// --compare starts another build of the program (an earlier one, say) on the same profiles
// in the same run.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_figures
{
    double to_paint_ms = -1; // -1: the program wrote no first paint
    double to_exit_ms = 0;
    double close_to_exit_ms = -1; // -1: the program did not close its window
    long max_rss_kib = 0;
};

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The moment the program wrote for `what` ("first page painted", "window closed"), or -1.
long long moment_of(const fs::path& error_output, const std::string& what)
{
    std::ifstream in(error_output);
    const std::string mark = what + " at ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(mark, 0) == 0)
            return std::atoll(line.c_str() + mark.size());
    return -1;
}

fs::path program_path()
{
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "desktop" / "tavrolinde";
}

// Preloaded for the starts without a network (bench/slow_lookup.cpp).
fs::path slow_lookup_path()
{
    return fs::canonical("/proc/self/exe").parent_path() / "libslow_lookup.so";
}

volatile sig_atomic_t running_child = 0;

void kill_running_child(int)
{
    if (running_child > 0)
        kill(running_child, SIGKILL);
}

run_figures run_once(const fs::path& program, const fs::path& root, const char* argument, bool slow_lookup)
{
    std::fflush(stdout); // the child must not write the parent's buffered lines again
    const fs::path error_output = root / "stderr.txt";
    const long long began = monotonic_ns();
    const pid_t child = fork();
    if (child == 0) {
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Nothing leaves the machine.
        setenv("TAVROLINDE_ERROR_URL", "http://127.0.0.1:9/error_service.php", 1);
        if (slow_lookup)
            setenv("LD_PRELOAD", slow_lookup_path().c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen(error_output.c_str(), "w", stderr) == nullptr)
            _exit(126);
        execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // A program that does not know the switch (an earlier build, say) never ends by itself.
    running_child = child;
    alarm(30);
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    alarm(0);
    const long long ended = monotonic_ns();
    run_figures figures;
    figures.to_exit_ms = static_cast<double>(ended - began) / 1e6;
    if (const long long painted = moment_of(error_output, "first page painted"); painted >= 0)
        figures.to_paint_ms = static_cast<double>(painted - began) / 1e6;
    if (const long long closed = moment_of(error_output, "window closed"); closed >= 0)
        figures.close_to_exit_ms = static_cast<double>(ended - closed) / 1e6;
    figures.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "the program ended with status %d\n", status);
    return figures;
}

struct series
{
    const char* name;
    fs::path program;
    std::vector<double> to_paint, to_exit, close_to_exit;
    std::vector<long> memory;
};

void print(series& s)
{
    for (auto* sorted : {&s.to_paint, &s.to_exit, &s.close_to_exit})
        std::sort(sorted->begin(), sorted->end());
    std::sort(s.memory.begin(), s.memory.end());
    const auto median = [](const auto& sorted) { return (sorted[4] + sorted[5]) / 2.0; };
    std::printf("%-34s", s.name);
    if (s.to_paint.front() >= 0)
        std::printf(" first paint median %6.1f ms (min %6.1f, max %6.1f),", median(s.to_paint), s.to_paint.front(),
                    s.to_paint.back());
    if (s.close_to_exit.front() >= 0)
        std::printf(" close to process end median %6.1f ms (min %6.1f, max %6.1f),", median(s.close_to_exit),
                    s.close_to_exit.front(), s.close_to_exit.back());
    std::printf(" exit median %6.1f ms (min %6.1f, max %6.1f), peak RSS median %5.1f MiB\n", median(s.to_exit),
                s.to_exit.front(), s.to_exit.back(), median(s.memory) / 1024.0);
}

// Ten starts of each program on one profile, taken in turns so that a change of the
// machine's load meets them all alike. `fresh`: every start on a new profile of its own;
// `slow_lookup`: host name lookups that take 3 s and fail.
void report(std::vector<series> programs, const fs::path& root, const char* argument, bool fresh = false,
            bool slow_lookup = false)
{
    for (const series& s : programs)
        if (!fresh)
            run_once(s.program, root, argument, slow_lookup); // the first start makes the folders and settings
    for (int i = 0; i < 10; ++i)
        for (series& s : programs) {
            if (fresh) {
                std::error_code ec;
                fs::remove_all(root, ec);
                for (const char* sub : {"home", "cache", "config", "data"})
                    fs::create_directories(root / sub);
            }
            const run_figures f = run_once(s.program, root, argument, slow_lookup);
            s.to_paint.push_back(f.to_paint_ms);
            s.to_exit.push_back(f.to_exit_ms);
            s.close_to_exit.push_back(f.close_to_exit_ms);
            s.memory.push_back(f.max_rss_kib);
        }
    for (series& s : programs)
        print(s);
}

} // namespace

int main(int argc, char** argv)
{
    int songs = 100000;
    fs::path kept_profile, other_program;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--keep-profile" && i + 1 < argc)
            kept_profile = fs::absolute(argv[++i]);
        else if (argument == "--compare" && i + 1 < argc)
            other_program = fs::absolute(argv[++i]);
        else
            songs = std::atoi(argv[i]);
    }
    const fs::path program = program_path();
    struct sigaction on_alarm{};
    on_alarm.sa_handler = kill_running_child;
    sigaction(SIGALRM, &on_alarm, nullptr);
    tavrolinde_test::temp_dir big_temporary, empty_temporary;
    const fs::path big = kept_profile.empty() ? big_temporary.path() : kept_profile;
    const fs::path empty = empty_temporary.path();
    for (const fs::path& root : {big, empty})
        for (const char* sub : {"home", "cache", "config", "data/Tavrolinde"})
            fs::create_directories(root / sub);

    // The library where the program will look for it, made by the schema code and seeded.
    const fs::path library = big / "data/Tavrolinde/tavrolinde.db";
    core2::settings_store::instance().set("db_print_debug_info", "false");
    core2::settings_store::instance().set("db_file_name", library.string());
    const auto seeding = std::chrono::steady_clock::now();
    libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::shape_of(songs, songs / 20, songs / 10, 200, 50));
    std::printf("library of %d songs seeded in %.1f s, %.1f MiB\n", songs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - seeding).count(),
                static_cast<double>(fs::file_size(library)) / (1024.0 * 1024.0));

    const auto both = [&](const char* name) {
        std::vector<series> programs{{name, program}};
        if (!other_program.empty())
            programs.push_back({"  the same, compared program", other_program});
        return programs;
    };
    report(both("start to library page, big library"), big, "--quit-when-shown");
    report(both("start to library page, no library"), empty, "--quit-when-shown");
    report({{"crash uploader (application only)", program}}, empty, "--upload-crash-reports");
    tavrolinde_test::temp_dir fresh;
    report(both("close after first paint, fresh profile"), fresh.path(), "--close-when-shown", true);
    report(both("  the same, lookups of 3 s (no network)"), fresh.path(), "--close-when-shown", true, true);
    report(both("close after first paint, big library"), big, "--close-when-shown");
    return 0;
}
