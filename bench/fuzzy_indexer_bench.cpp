// The fuzzy index build of a generated library (25,000 songs by default): the wall time of
// one whole build on the indexer thread (read, write, swap), how long of it the build reads
// (the read transaction the library's writers wait for) and the size of the index, against a
// baseline in the same run that only reads the same names through the SQLite C API.
//
// Run: bench/fuzzy_indexer_bench [songs]
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/search_index/fuzzy_indexer.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double since(clock_type::time_point began)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - began).count();
}

// The four name queries through the C API: how long reading alone takes.
double read_names_only(const std::string& path, std::size_t& bytes)
{
    const auto began = clock_type::now();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (const char* sql : {"SELECT song_id, song_title FROM songs", "SELECT artist_id, artist_name FROM artists",
                            "SELECT album_id, album_name FROM albums",
                            "SELECT playlist_id, playlist_name FROM playlists"}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return since(began);
}

} // namespace

int main(int argc, char** argv)
{
    const int songs = argc > 1 ? std::atoi(argv[1]) : 25000;
    const std::string library = libtest::use_temporary_library();
    const libtest::library_shape shape = libtest::shape_of(songs, std::max(1, songs / 20), std::max(1, songs / 10), 100, 20);
    libtest::seed_library(*core2::dbo_manager::instance().dbo(0), shape);

    tavrolinde_test::temp_dir data;
    auto& settings = core2::settings_store::instance();
    settings.set("tavrolinde_path", data.path().string());
    settings.set("fuzzy_search_directory", (data.path() / "search").string());
    settings.set("fuzzy_search_filename", "fuzzy.dat");

    std::vector<double> builds, reads, held;
    std::size_t name_bytes = 0;
    for (int round = 0; round < 5; ++round) {
        name_bytes = 0;
        reads.push_back(read_names_only(library, name_bytes));
        core2::fuzzy_indexer_thread indexer;
        const auto began = clock_type::now();
        indexer.start();
        indexer.wait_idle(std::chrono::minutes(10));
        builds.push_back(since(began));

        // The builder alone, timed to the last window of playlists: its read transaction.
        const std::string base = (data.path() / "held.dat").string();
        core2::fuzzy_index_builder builder(base);
        double last_window = 0;
        const auto read_began = clock_type::now();
        builder.set_window_listener([&](std::uint32_t kind, std::int64_t) {
            if (kind == 8)
                last_window = since(read_began);
        });
        builder.build(*core2::dbo_manager::instance().dbo(0));
        held.push_back(last_window);
    }
    std::sort(builds.begin(), builds.end());
    std::sort(reads.begin(), reads.end());
    std::sort(held.begin(), held.end());

    std::uintmax_t index_bytes = 0;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(data.path() / "search")) {
        index_bytes += entry.file_size();
        ++files;
    }
    const int names = songs + shape.artists + shape.albums + shape.playlists;
    std::printf("%d names (%d songs), %.1f KiB of name text\n", names, songs, static_cast<double>(name_bytes) / 1024.0);
    std::printf("index build on the indexer thread: median %.1f ms (min %.1f, max %.1f) of 5\n", builds[2],
                builds.front(), builds.back());
    std::printf("of it the read (writers wait):     median %.1f ms\n", held[2]);
    std::printf("baseline, reading the names only:  median %.1f ms\n", reads[2]);
    std::printf("index: %d files, %.1f KiB (%.1f bytes per name)\n", files, static_cast<double>(index_bytes) / 1024.0,
                static_cast<double>(index_bytes) / names);
    return 0;
}
