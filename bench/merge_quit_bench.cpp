// How long a quit takes while a first sync's merge runs, against the idle quit in the same run.
//
//   merge_quit_bench [SONGS] [ROUNDS]   the other computer's library of SONGS songs (100,000 by
//                                       default), ROUNDS quits of each kind (5 by default); the
//                                       quits during the merge fall from 5 % to 60 % of the whole
//                                       merge's time after it began (a quit that comes after the
//                                       merge has ended is told and not counted).
//
// The other computer's library is made once, with the diff a first sync sends (a whole copy).
// Each quit runs in a child process of its own, on a fresh library: for the merge kind, the
// merge of a copy of that diff is queued as a received sync queues it, and the session is stopped
// once the merge has begun and the delay has passed. The time is from the stop to its end. The
// child tells how many songs the library holds after the quit (the merge cut short leaves none)
// and, in the first round, how many the next sync's merge brings. Also timed once: the whole
// merge, uncut.
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/service/core_session.h"
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "core/sync/peer_sync_commands.h"
#include "support/diverging_libraries.h"
#include "support/library_file_value.h"
#include "support/library_fixture.h"
#include "support/service_doubles.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point began)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - began).count();
}

// Whether another connection holds the library's write lock.
bool write_lock_held(const std::string& path)
{
    sqlite3* probe = nullptr;
    bool held = false;
    if (sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        held = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
        if (!held)
            sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(probe);
    return held;
}

// In the child: one quit; written to `out` as "ms songs_after_quit songs_after_next_sync running"
// (running: 1 when the merge still held the library at the quit).
[[noreturn]] void one_quit(const std::string& diff, bool merging, int delay_ms, bool sync_again, int out)
{
    const std::string path = libtest::use_temporary_library();
    tavrolinde_test::recording_services services;
    core2::core::instance();
    tavrolinde_test::temp_dir work;
    const std::string received = work.file("received.db");
    if (merging) {
        std::filesystem::copy_file(diff, received);
        core2::async_queue::instance().push(new core2::merge_db_command(received, 0));
        const auto until = clock_type::now() + 120s;
        while (!write_lock_held(path) && clock_type::now() < until)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }

    const bool running = merging && write_lock_held(path);
    const auto began = clock_type::now();
    core_session::instance().stop();
    const double ms = ms_since(began);

    const std::string after_quit = test_support::first_value(path, "SELECT count(*) FROM songs", "-1");
    std::string after_sync = "-";
    if (sync_again) {
        std::filesystem::copy_file(diff, received, std::filesystem::copy_options::overwrite_existing);
        libtest::library_db library(0, path, false, 30000);
        libtest::library_db source(-1, received, false, 30000);
        core2::sync_manager::merger merger(source, library);
        after_sync = merger.merge() ? test_support::first_value(path, "SELECT count(*) FROM songs", "-1") : "failed";
    }
    const std::string line =
        std::to_string(ms) + " " + after_quit + " " + after_sync + " " + (running ? "1" : "0") + "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(5);
    std::fflush(stdout);
    _exit(0);
}

struct outcome
{
    double ms = -1;
    std::string after_quit, after_sync;
    bool running = false;
};

outcome run_child(const std::string& diff, bool merging, int delay_ms, bool sync_again)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The library's log of the child stays out of the report.
        if (!freopen("/dev/null", "w", stdout))
            _exit(6);
        one_quit(diff, merging, delay_ms, sync_again, fds[1]);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome result;
    char quit[64] = {0}, sync[64] = {0};
    int running = 0;
    if (std::sscanf(text.c_str(), "%lf %63s %63s %d", &result.ms, quit, sync, &running) == 4) {
        result.after_quit = quit;
        result.after_sync = sync;
        result.running = running == 1;
    } else {
        std::fprintf(stderr, "a quit's child failed (status %d)\n", status);
    }
    return result;
}

// The whole merge, uncut, in a child of its own; its time in ms.
double whole_merge_ms(const std::string& diff)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (!freopen("/dev/null", "w", stdout))
            _exit(6);
        tavrolinde_test::temp_dir work;
        std::filesystem::copy_file(diff, work.file("received.db"));
        std::unique_ptr<libtest::library_db> library = libtest::open_library(work.file("library.db"));
        libtest::library_db source(-1, work.file("received.db"), false, 30000);
        const auto began = clock_type::now();
        core2::sync_manager::merger merger(source, *library);
        const bool merged = merger.merge();
        const std::string line = std::to_string(merged ? ms_since(began) : -1.0) + "\n";
        if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(5);
        _exit(0);
    }
    close(fds[1]);
    char buffer[64] = {0};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return n > 0 ? std::atof(buffer) : -1;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int songs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    tavrolinde_test::temp_dir dir;
    const std::string diff = dir.file("first-sync.db");
    {
        std::unique_ptr<libtest::library_db> peer = libtest::open_library(dir.file("peer.db"));
        libtest::seed_library(*peer, libtest::shape_of(songs, std::max(1, songs / 20), std::max(1, songs / 10), 20,
                                                        std::min(songs, 50)));
        if (core2::sync_manager::db_diff(*peer, diff, 0, false) != 1) {
            std::fprintf(stderr, "the diff cannot be made\n");
            return 2;
        }
    }
    const double whole = whole_merge_ms(diff);
    std::printf("the whole first merge of %d songs: %.1f ms\n", songs, whole);

    std::vector<double> idle, merging;
    bool kept = true;
    int cut = 0;
    for (int round = 0; round < rounds; ++round) {
        // From a twentieth of the whole merge's time to three fifths of it (the time counts from
        // the merge's start, the delay from its transaction's).
        const int delay_ms = static_cast<int>(whole * (0.05 + 0.55 * round / std::max(1, rounds - 1)));
        for (const bool with_merge : {false, true}) {
            const outcome o = run_child(diff, with_merge, delay_ms, with_merge && round == 0);
            if (with_merge && !o.running) {
                std::printf("round %d during a merge: the merge had ended before the quit (%d ms after its start); "
                            "not counted\n",
                            round, delay_ms);
                continue;
            }
            (with_merge ? merging : idle).push_back(o.ms);
            cut += with_merge ? 1 : 0;
            const bool as_before = o.after_quit == "0";
            kept = kept && as_before && (o.after_sync == "-" || o.after_sync == std::to_string(songs));
            std::printf("round %d %-14s quit %8.1f ms (%d ms after the start), songs after the quit %s, after the "
                        "next sync %s\n",
                        round, with_merge ? "during a merge" : "idle", o.ms, delay_ms, o.after_quit.c_str(),
                        o.after_sync.c_str());
        }
    }
    if (merging.empty())
        merging.push_back(-1);
    std::printf("median quit: idle %.1f ms, during a merge %.1f ms (difference %.1f ms, goal under 100 ms); max during "
                "a merge %.1f ms\n",
                median(idle), median(merging), median(merging) - median(idle),
                *std::max_element(merging.begin(), merging.end()));
    std::printf("library as before the merge after every quit during it (%d), and the next sync bringing every "
                "song: %s\n",
                cut, kept ? "yes" : "NO");
    return kept ? 0 : 1;
}
