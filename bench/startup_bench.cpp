// Start-up of the program to its first painted library page, with a generated library of
// 100,000 songs in a fresh profile: the wall time from launch to the first paint of the
// library menu ("--quit-when-shown", a switch of the test builds) and the peak resident
// memory, as medians of ten starts (goal: 300 ms offscreen).
// Baselines in the same run: the same start with an empty library,
// and the crash uploader's start (the application object and the data folders only).
//
// Run from the build folder: bench/startup_bench [songs]
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_figures
{
    double milliseconds = 0;
    long max_rss_kib = 0;
};

fs::path program_path()
{
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "desktop" / "tavrolinde";
}

run_figures run_once(const fs::path& program, const fs::path& root, const char* argument)
{
    std::fflush(stdout); // the child must not write the parent's buffered lines again
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Nothing leaves the machine.
        setenv("TAVROLINDE_ERROR_URL", "http://127.0.0.1:9/error_service.php", 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run_figures figures;
    figures.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    figures.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "the program ended with status %d\n", status);
    return figures;
}

void report(const char* name, const fs::path& program, const fs::path& root, const char* argument)
{
    std::vector<double> times;
    std::vector<long> memory;
    run_once(program, root, argument); // the first start makes the folders and settings
    for (int i = 0; i < 10; ++i) {
        const run_figures f = run_once(program, root, argument);
        times.push_back(f.milliseconds);
        memory.push_back(f.max_rss_kib);
    }
    std::sort(times.begin(), times.end());
    std::sort(memory.begin(), memory.end());
    const auto median = [](const auto& sorted) { return (sorted[4] + sorted[5]) / 2.0; };
    std::printf("%-34s median %7.1f ms (min %7.1f, max %7.1f), peak RSS median %6.1f MiB\n", name, median(times),
                times.front(), times.back(), median(memory) / 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    const int songs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const fs::path program = program_path();
    tavrolinde_test::temp_dir big, empty;
    for (const auto* root : {&big, &empty})
        for (const char* sub : {"home", "cache", "config", "data/Tavrolinde"})
            fs::create_directories(root->path() / sub);

    // The library where the program will look for it, made by the schema code and seeded.
    const fs::path library = big.path() / "data/Tavrolinde/tavrolinde.db";
    core2::settings_store::instance().set("db_print_debug_info", "false");
    core2::settings_store::instance().set("db_file_name", library.string());
    const auto seeding = std::chrono::steady_clock::now();
    libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::shape_of(songs, songs / 20, songs / 10, 200, 50));
    std::printf("library of %d songs seeded in %.1f s, %.1f MiB\n", songs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - seeding).count(),
                static_cast<double>(fs::file_size(library)) / (1024.0 * 1024.0));

    report("start to library page, big library", program, big.path(), "--quit-when-shown");
    report("start to library page, no library", program, empty.path(), "--quit-when-shown");
    report("crash uploader (application only)", program, empty.path(), "--upload-crash-reports");
    return 0;
}
