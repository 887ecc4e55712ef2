// Library lists at scale: the count and the first, a middle and the last 500-row window of
// the songs, albums, artists and playlists lists, three ways in the same run:
//   plain    the list's SQL text with " LIMIT ?,?" through the SQLite C API, every column read;
//   direct   a paged view over the same text loaded on the calling thread and its records
//            filled, which is how a window command read its list before its order was cached;
//   command  the read command on the command worker, once the list has been read since the
//            last change ("warm");
// and the first window and count after a committed change by another connection, through the
// plain text and through the command ("changed"), the resident memory the warm lists add, and
// a summary table.
//
// The library has LIBRARY_BENCH_SONGS songs (default 100,000), artists and albums in
// proportion (3 % and 8 %) and one playlist per 100 songs. With LIBRARY_BENCH_DB set, the
// library is kept in that file and reused by later runs (seeding a million songs takes
// minutes).
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/library/read_commands.h"
#include "core/library/statement_cache.h"
#include "support/library_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sqlite3.h>
#include <string>

namespace {

using core2::async_queue;
using kind = statement_cache::view_kind;
using clock_type = std::chrono::steady_clock;

constexpr int window = 500;
const char* const position_names[] = {"first", "middle", "last"};

int songs_wanted()
{
    const char* text = std::getenv("LIBRARY_BENCH_SONGS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 100000;
}

long resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

struct bench_library
{
    bench_library()
    {
        songs = songs_wanted();
        const char* kept = std::getenv("LIBRARY_BENCH_DB");
        std::string path;
        bool seed = true;
        if (kept && *kept) {
            path = kept;
            seed = !std::filesystem::exists(path);
            core2::settings_store::instance().set("db_print_debug_info", "false");
            core2::settings_store::instance().set("db_file_name", path);
        } else {
            path = libtest::use_temporary_library();
        }
        if (seed) {
            std::printf("seeding %d songs...\n", songs);
            std::fflush(stdout);
            const auto start = clock_type::now();
            libtest::library_shape shape;
            shape.artists = songs * 3 / 100;
            shape.albums = songs * 8 / 100;
            shape.songs = songs;
            shape.playlists = songs / 100;
            shape.songs_per_playlist = 2;
            shape.recognized_songs = 0;
            libtest::seed_library(*core2::dbo_manager::instance().dbo(0), shape);
            std::printf("seeded in %.1f s\n",
                        std::chrono::duration<double>(clock_type::now() - start).count());
        }
        statement_cache::instance().reset(0);
        sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(writer, 10000);
        queue = std::make_unique<async_queue>();
    }
    ~bench_library() { shutdown(); }
    // Ends the worker and closes the plain connections before the process-wide services go.
    void shutdown()
    {
        queue.reset();
        for (sqlite3** db : {&plain, &writer}) {
            if (*db)
                sqlite3_close(*db);
            *db = nullptr;
        }
    }
    int songs = 0;
    sqlite3* plain = nullptr;
    sqlite3* writer = nullptr;
    std::unique_ptr<async_queue> queue;
    std::map<std::string, double> medians;     // "list/position/way" -> ms
    std::map<std::string, double> cpu_medians; // the same in process CPU time
};

bench_library& library()
{
    static bench_library lib;
    return lib;
}

int rows_of(kind k)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(library().plain, ("SELECT COUNT(*) FROM (" + statement_cache::text(k) + ")").c_str(),
                       -1, &st, nullptr);
    sqlite3_step(st);
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

int offset_of(kind k, int where)
{
    int n = rows_of(k);
    return where == 0 ? 0 : where == 1 ? n / 2 : std::max(0, n - window);
}

const char* list_name(kind k)
{
    switch (k) {
    case kind::songs:
        return "songs";
    case kind::albums:
        return "albums";
    case kind::artists:
        return "artists";
    case kind::playlists:
        return "playlists";
    default:
        return "other";
    }
}

// Times every iteration of `body` (wall clock: commands run on the worker) and reports the
// median, which also goes into the summary under `key`.
// The process's CPU time also counts the worker's work, and not the time the machine's other
// work takes the cores: on a busy machine it shows the cost that wall time hides.
double process_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class Body> void timed(benchmark::State& state, const std::string& key, Body body)
{
    std::vector<double> ms;
    std::vector<double> cpu;
    for (auto _ : state) {
        const auto start = clock_type::now();
        const double cpu_start = process_cpu_ms();
        if (!body()) {
            state.SkipWithError("read failed");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        cpu.push_back(process_cpu_ms() - cpu_start);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["median_cpu_ms"] = cpu[cpu.size() / 2];
    library().medians[key] = ms[ms.size() / 2];
    library().cpu_medians[key] = cpu[cpu.size() / 2];
}

// A committed change by another connection: one song's title, one album's, artist's and
// playlist's name, each to a value that keeps its place in the list.
void change_library()
{
    const char* sql =
        "UPDATE songs SET song_title = song_title || '' WHERE song_id = (SELECT MAX(song_id) FROM "
        "songs); UPDATE albums SET album_name = album_name || '' WHERE album_id = (SELECT "
        "MAX(album_id) FROM albums); UPDATE artists SET artist_name = artist_name || '' WHERE "
        "artist_id = (SELECT MAX(artist_id) FROM artists); UPDATE playlists SET playlist_name = "
        "playlist_name || '' WHERE playlist_id = (SELECT MAX(playlist_id) FROM playlists)";
    sqlite3_exec(library().writer, sql, nullptr, nullptr, nullptr);
}

// A pause for a change before each read, when `after_change`.
void change_first(benchmark::State& state, bool after_change)
{
    if (after_change) {
        state.PauseTiming();
        change_library();
        state.ResumeTiming();
    }
}

// ---- through the commands -------------------------------------------------------------------

template <class Cmd> bool run_count(int& n)
{
    std::promise<int> done;
    library().queue->push_discardable(new Cmd([&](int s, int&) { done.set_value(s); }, n, 0));
    return done.get_future().get() == 0;
}

template <class Cmd, class Record> bool run_window(int offset, std::vector<Record>& records)
{
    records.clear();
    std::promise<int> done;
    library().queue->push_discardable(new Cmd(
        offset, window, [&](int s, std::vector<Record>&) { done.set_value(s); }, records, 0));
    return done.get_future().get() == 0 && records.size() == static_cast<std::size_t>(window);
}

template <class Cmd> void command_count(benchmark::State& state, kind k, bool after_change)
{
    int n = -1;
    run_count<Cmd>(n);
    timed(state, std::string(list_name(k)) + "/count/" + (after_change ? "changed" : "command"), [&] {
        change_first(state, after_change);
        return run_count<Cmd>(n);
    });
    state.counters["rows"] = n;
}

template <class Cmd, class Record> void command_window(benchmark::State& state, kind k, bool after_change)
{
    const int where = static_cast<int>(state.range(0));
    const int offset = offset_of(k, where);
    std::vector<Record> records;
    run_window<Cmd>(offset, records);
    timed(state,
          std::string(list_name(k)) + "/" + position_names[where] + (after_change ? "/changed" : "/command"),
          [&] {
              change_first(state, after_change);
              return run_window<Cmd>(offset, records);
          });
}

// ---- a paged view loaded directly ----------------------------------------------------------

template <class Records> void direct_window(benchmark::State& state, kind k)
{
    const int where = static_cast<int>(state.range(0));
    const int offset = offset_of(k, where);
    orm::interval_view<typename Records::row_type> view(*core2::dbo_manager::instance().dbo(0),
                                                        statement_cache::text(k), false);
    std::vector<typename Records::record_type> records;
    timed(state, std::string(list_name(k)) + "/" + position_names[where] + "/direct", [&] {
        records.clear();
        view.set_interval(offset, window);
        std::vector<typename Records::row_type*> rows;
        for (std::int32_t i = 0; i < view.size(); ++i)
            rows.push_back(&view.at(i));
        core2::reads::append_records<Records>(rows, records, 0);
        return records.size() == static_cast<std::size_t>(window);
    });
}

void direct_count(benchmark::State& state, kind k)
{
    orm::statement st(core2::dbo_manager::instance().dbo(0)->connection(),
                      "SELECT COUNT(*) FROM (" + statement_cache::text(k) + ")");
    timed(state, std::string(list_name(k)) + "/count/direct", [&] {
        bool ok = st.step() == 100;
        st.reset();
        return ok;
    });
}

// ---- plain SQL ---------------------------------------------------------------------------------

void plain_count(benchmark::State& state, kind k, bool after_change)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(library().plain, ("SELECT COUNT(*) FROM (" + statement_cache::text(k) + ")").c_str(),
                       -1, &st, nullptr);
    int n = 0;
    timed(state, std::string(list_name(k)) + "/count/" + (after_change ? "plain_changed" : "plain"), [&] {
        change_first(state, after_change);
        sqlite3_step(st);
        n = sqlite3_column_int(st, 0);
        sqlite3_reset(st);
        return true;
    });
    sqlite3_finalize(st);
    state.counters["rows"] = n;
}

// The window's rows with every column read, as a caller of the C API would.
void plain_window(benchmark::State& state, kind k, bool after_change)
{
    const int where = static_cast<int>(state.range(0));
    const int offset = offset_of(k, where);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(library().plain, (statement_cache::text(k) + " LIMIT ?,?").c_str(), -1, &st, nullptr);
    timed(state,
          std::string(list_name(k)) + "/" + position_names[where] +
              (after_change ? "/plain_changed" : "/plain"),
          [&] {
              change_first(state, after_change);
              sqlite3_bind_int64(st, 1, offset);
              sqlite3_bind_int64(st, 2, window);
              int rows = 0;
              std::int64_t sum = 0;
              while (sqlite3_step(st) == SQLITE_ROW) {
                  ++rows;
                  for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
                      if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                          sum += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr);
                      else
                          sum += sqlite3_column_int64(st, c);
                  }
              }
              sqlite3_reset(st);
              benchmark::DoNotOptimize(sum);
              return rows == window;
          });
    sqlite3_finalize(st);
}

template <class Records, class CountCmd, class WindowCmd> void register_list(kind k, int slow_iterations)
{
    const std::string name = list_name(k);
    auto windows = [](benchmark::internal::Benchmark* b) {
        b->ArgName("first|middle|last")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
    };
    benchmark::RegisterBenchmark((name + "/count/plain").c_str(), plain_count, k, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/count/plain_changed").c_str(), plain_count, k, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/count/direct").c_str(), direct_count, k)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/count/command").c_str(), command_count<CountCmd>, k, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(30);
    benchmark::RegisterBenchmark((name + "/count/changed").c_str(), command_count<CountCmd>, k, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/window/plain").c_str(), plain_window, k, false)
        ->Apply(windows)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/window/plain_changed").c_str(), plain_window, k, true)
        ->Apply(windows)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/window/direct").c_str(), direct_window<Records>, k)
        ->Apply(windows)
        ->Iterations(slow_iterations);
    benchmark::RegisterBenchmark((name + "/window/command").c_str(),
                                 command_window<WindowCmd, typename Records::record_type>, k, false)
        ->Apply(windows)
        ->Iterations(30);
    benchmark::RegisterBenchmark((name + "/window/changed").c_str(),
                                 command_window<WindowCmd, typename Records::record_type>, k, true)
        ->Apply(windows)
        ->Iterations(slow_iterations);
}

// The resident memory that reading every list once adds, the lists having been read by
// nothing before.
void report_memory()
{
    const long before = resident_bytes();
    using namespace core2;
    std::vector<song_metadata> songs;
    std::vector<album_metadata> albums;
    std::vector<artist_metadata> artists;
    std::vector<playlist_metadata> playlists;
    run_window<get_songs_by_interval_command>(0, songs);
    run_window<get_albums_by_interval_command>(0, albums);
    run_window<get_artists_by_interval_command>(0, artists);
    run_window<get_playlists_by_interval_command>(0, playlists);
    const long added = resident_bytes() - before;
    std::printf("resident memory added by reading every list once: %.1f MB, %.1f bytes per song\n",
                static_cast<double>(added) / 1e6, static_cast<double>(added) / library().songs);
    const double orders = static_cast<double>(statement_cache::instance().set(0)->order_bytes());
    std::printf("of which the lists' orders: %.1f MB, %.1f bytes per song\n", orders / 1e6,
                orders / library().songs);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    library();
    report_memory();
    using namespace core2;
    const int slow = library().songs > 300000 ? 3 : 7;
    register_list<reads::songs, get_songs_count_command, get_songs_by_interval_command>(kind::songs, slow);
    register_list<reads::albums, get_albums_count_command, get_albums_by_interval_command>(kind::albums,
                                                                                           slow);
    register_list<reads::artists, get_artists_count_command, get_artists_by_interval_command>(kind::artists,
                                                                                              slow);
    register_list<reads::playlists, get_playlists_count_command, get_playlists_by_interval_command>(
        kind::playlists, slow);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\n%d songs; median ms, wall (process CPU); command = warm, changed = first read after a "
                "change\n",
                library().songs);
    std::printf("%-10s %-7s %18s %18s %18s %18s %18s\n", "list", "where", "plain", "direct", "command",
                "plain changed", "command changed");
    for (const char* list : {"songs", "albums", "artists", "playlists"}) {
        for (const char* where : {"count", "first", "middle", "last"}) {
            const std::string key = std::string(list) + "/" + where + "/";
            std::printf("%-10s %-7s", list, where);
            for (const char* way : {"plain", "direct", "command", "plain_changed", "changed"}) {
                auto wall = library().medians.find(key + way);
                if (wall == library().medians.end())
                    std::printf(" %18s", "-");
                else
                    std::printf(" %9.2f (%6.2f)", wall->second, library().cpu_medians[key + way]);
            }
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    library().shutdown();
    return 0;
}
