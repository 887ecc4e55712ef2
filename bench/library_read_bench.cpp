// Library read commands on the command worker against the plain SQL of the same queries
// through the SQLite C API, over a generated library of 100,000 songs, 8,000 albums and
// 3,000 artists: the count and the first, a middle and the last 500-row window of all
// songs by title, of all albums and of all artists.
#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "core/library/read_commands.h"
#include "core/library/statement_cache.h"
#include "support/library_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <sqlite3.h>
#include <string>

namespace {

using core2::async_queue;
using kind = statement_cache::view_kind;

constexpr int window = 500;

struct bench_library
{
    bench_library()
    {
        libtest::use_temporary_library();
        libtest::library_shape shape;
        shape.artists = 3000;
        shape.albums = 8000;
        shape.songs = 100000;
        shape.playlists = 0;
        shape.recognized_songs = 0;
        libtest::seed_library(*core2::dbo_manager::instance().dbo(0), shape);
        statement_cache::instance().reset(0);
        sqlite3_open_v2(libtest::use_temporary_library().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
        queue = std::make_unique<async_queue>();
    }
    ~bench_library() { shutdown(); }
    // Ends the worker and closes the plain connection before the process-wide services go.
    void shutdown()
    {
        queue.reset();
        if (plain)
            sqlite3_close(plain);
        plain = nullptr;
    }
    sqlite3* plain = nullptr;
    std::unique_ptr<async_queue> queue;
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
    return where == 0 ? 0 : where == 1 ? n / 2 : n - window;
}

// ---- through the commands -------------------------------------------------------------------

template <class Cmd> void command_count(benchmark::State& state)
{
    int n = -1;
    for (auto _ : state) {
        std::promise<int> done;
        library().queue->push_discardable(new Cmd([&](int s, int&) { done.set_value(s); }, n, 0));
        if (done.get_future().get() != 0)
            state.SkipWithError("count failed");
    }
    state.counters["rows"] = n;
}

template <class Cmd, class Record> void command_window(benchmark::State& state, kind k)
{
    const int offset = offset_of(k, static_cast<int>(state.range(0)));
    std::vector<Record> records;
    for (auto _ : state) {
        records.clear();
        std::promise<int> done;
        library().queue->push_discardable(new Cmd(
            offset, window, [&](int s, std::vector<Record>&) { done.set_value(s); }, records, 0));
        if (done.get_future().get() != 0 || records.size() != window)
            state.SkipWithError("window failed");
    }
}

// ---- plain SQL ---------------------------------------------------------------------------------

void plain_count(benchmark::State& state, kind k)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(library().plain, ("SELECT COUNT(*) FROM (" + statement_cache::text(k) + ")").c_str(),
                       -1, &st, nullptr);
    int n = 0;
    for (auto _ : state) {
        sqlite3_step(st);
        n = sqlite3_column_int(st, 0);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.counters["rows"] = n;
}

// The window's rows with every column read, as a caller of the C API would.
void plain_window(benchmark::State& state, kind k)
{
    const int offset = offset_of(k, static_cast<int>(state.range(0)));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(library().plain, (statement_cache::text(k) + " LIMIT ?,?").c_str(), -1, &st, nullptr);
    for (auto _ : state) {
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
        if (rows != window)
            state.SkipWithError("plain window failed");
    }
    sqlite3_finalize(st);
}

// The album window with the album artist lookup that the album records carry, in plain SQL.
void plain_album_window_with_artists(benchmark::State& state)
{
    const int offset = offset_of(kind::albums, static_cast<int>(state.range(0)));
    sqlite3_stmt* st = nullptr;
    sqlite3_stmt* artist = nullptr;
    sqlite3_prepare_v2(library().plain, (statement_cache::text(kind::albums) + " LIMIT ?,?").c_str(), -1, &st,
                       nullptr);
    sqlite3_prepare_v2(library().plain,
                       "SELECT artists.artist_id FROM artists INNER JOIN songs ON songs.song_artist_id = "
                       "artists.artist_id INNER JOIN albums ON songs.song_album_id = albums.album_id WHERE "
                       "songs.song_album_id = ?",
                       -1, &artist, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, offset);
        sqlite3_bind_int64(st, 2, window);
        std::int64_t sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0, n = sqlite3_column_count(st); c < n; ++c)
                sum += sqlite3_column_type(st, c) == SQLITE_TEXT ? sqlite3_column_bytes(st, c)
                                                                 : sqlite3_column_int64(st, c);
            sqlite3_bind_int64(artist, 1, sqlite3_column_int64(st, 0));
            if (sqlite3_step(artist) == SQLITE_ROW)
                sum += sqlite3_column_int64(artist, 0);
            sqlite3_reset(artist);
        }
        sqlite3_reset(st);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(artist);
    sqlite3_finalize(st);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("seeding the library...\n");
    library();
    using namespace core2;
    // Wall-clock times throughout: the commands' work runs on the worker thread.
    auto windows = [](benchmark::internal::Benchmark* b) {
        b->ArgName("first|middle|last")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    benchmark::RegisterBenchmark("songs/count/command", command_count<get_songs_count_command>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("songs/count/plain", plain_count, kind::songs)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("songs/window/command",
                                 command_window<get_songs_by_interval_command, song_metadata>, kind::songs)
        ->Apply(windows);
    benchmark::RegisterBenchmark("songs/window/plain", plain_window, kind::songs)->Apply(windows);
    benchmark::RegisterBenchmark("albums/count/command", command_count<get_albums_count_command>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("albums/count/plain", plain_count, kind::albums)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("albums/window/command",
                                 command_window<get_albums_by_interval_command, album_metadata>, kind::albums)
        ->Apply(windows);
    benchmark::RegisterBenchmark("albums/window/plain", plain_window, kind::albums)->Apply(windows);
    benchmark::RegisterBenchmark("albums/window/plain_with_artist", plain_album_window_with_artists)
        ->Apply(windows);
    benchmark::RegisterBenchmark("artists/count/command", command_count<get_artists_count_command>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("artists/count/plain", plain_count, kind::artists)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("artists/window/command",
                                 command_window<get_artists_by_interval_command, artist_metadata>,
                                 kind::artists)
        ->Apply(windows);
    benchmark::RegisterBenchmark("artists/window/plain", plain_window, kind::artists)->Apply(windows);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    library().shutdown();
    return 0;
}
