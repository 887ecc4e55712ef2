// Library sync on a 100,000-song library, all in one run: a diff plus merge of the whole
// library (since 0) into an empty library, the same after 1% of the songs changed, and a
// plain copy of the database file with SQLite's backup API as the baseline of the whole
// sync. The cost of the incremental sync should follow the change, not the library. Each
// step shows its wall time and the process's CPU time (the steps run on one thread, and on a
// shared machine the CPU time is the steadier of the two).
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "support/diverging_libraries.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double cpu_seconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

struct timed
{
    double wall = 0, cpu = 0;
};

// The baseline: the file copied page by page, no vacuum, no sync logic.
timed backup_copy(const std::string& from, const std::string& to)
{
    auto start = clock_type::now();
    double cpu = cpu_seconds();
    sqlite3 *source = nullptr, *copy = nullptr;
    sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(to.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    int code = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    sqlite3_backup_finish(backup);
    sqlite3_close(copy);
    sqlite3_close(source);
    if (code != SQLITE_DONE)
        std::printf("backup failed: %d\n", code);
    return {seconds_since(start), cpu_seconds() - cpu};
}

struct sync_time
{
    double diff = 0, merge = 0, diff_cpu = 0, merge_cpu = 0;
    int result = 0;
    bool merged = false;
    double total() const { return diff + merge; }
    double total_cpu() const { return diff_cpu + merge_cpu; }
};

sync_time sync_once(orm::dbo& from, orm::dbo& into, const std::string& path)
{
    sync_time t;
    std::filesystem::remove(path);
    std::int64_t since = libtest::sync_marks(into, libtest::store_id_of(from)).second;
    auto start = clock_type::now();
    double cpu = cpu_seconds();
    t.result = core2::sync_manager::db_diff(from, path, since, false);
    t.diff = seconds_since(start);
    t.diff_cpu = cpu_seconds() - cpu;
    start = clock_type::now();
    cpu = cpu_seconds();
    if (t.result > 0) {
        libtest::library_db diff(-1, path, false, 30000);
        core2::sync_manager::merger merger(diff, into);
        t.merged = merger.merge();
    }
    t.merge = seconds_since(start);
    t.merge_cpu = cpu_seconds() - cpu;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    int songs = argc > 1 ? std::atoi(argv[1]) : 100000;
    tavrolinde_test::temp_dir dir;
    auto source = libtest::open_library(dir.file("source.db"));
    libtest::library_shape shape;
    shape.songs = songs;
    shape.artists = songs / 50;
    shape.albums = songs / 12;
    shape.playlists = 50;
    shape.songs_per_playlist = 200;
    shape.recognized_songs = 0;
    auto start = clock_type::now();
    libtest::seed_library(*source, shape);
    std::printf("seeded %d songs in %.2f s\n", songs, seconds_since(start));

    timed copy = backup_copy(dir.file("source.db"), dir.file("copy.db"));

    auto target = libtest::open_library(dir.file("target.db"));
    sync_time whole = sync_once(*source, *target, dir.file("diff.db"));

    // 1% of the songs retagged, with one playlist edit.
    std::int64_t before = libtest::last_change(*source);
    source->exec("BEGIN IMMEDIATE");
    source->exec("UPDATE songs SET song_title = song_title || ' (live)', song_year = song_year + 1 WHERE "
                 "song_id % 100 = 0");
    source->exec("INSERT INTO playlist_songs VALUES (1, 5, 1)");
    source->exec("COMMIT");
    libtest::stamp_journal(*source, before, std::time(nullptr) + 100);
    sync_time part = sync_once(*source, *target, dir.file("diff.db"));

    auto show = [](const char* what, const sync_time& t) {
        std::printf("%s diff %.3f s + merge %.3f s = %.3f s wall, %.3f s + %.3f s = %.3f s CPU (result %d, "
                    "merged %d)\n",
                    what, t.diff, t.merge, t.total(), t.diff_cpu, t.merge_cpu, t.total_cpu(), t.result, t.merged);
    };
    show("whole library since 0:", whole);
    show("1% changed:           ", part);
    std::printf("backup API copy:       %.3f s wall, %.3f s CPU\n", copy.wall, copy.cpu);
    std::printf("1%% sync / whole sync:  %.1f%% wall, %.1f%% CPU (goal <= 5%%)\n",
                100.0 * part.total() / whole.total(), 100.0 * part.total_cpu() / whole.total_cpu());
    std::printf("whole sync / backup:   %.1fx wall, %.1fx CPU\n", whole.total() / copy.wall,
                whole.total_cpu() / copy.cpu);
    std::printf("same songs after sync: %s\n",
                libtest::library_picture(*source) == libtest::library_picture(*target) ? "yes" : "no");
    return whole.merged && part.merged ? 0 : 1;
}
