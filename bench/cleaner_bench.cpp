// The clean of a library whose songs are gone all at once (a library moved or converted in
// place): CLEANER_BENCH_SONGS songs (default 100,000) whose files are gone, one playlist of
// CLEANER_BENCH_ENTRIES of them (default 5,000, in the order the songs were added), and one
// song that stays. While the songs are deleted, another connection edits the song that stays
// and reads a page of the song list every 50 ms, as a user would; the benchmark reports how
// long the clean took and the longest wait an edit and a read met, and whether any of them
// failed ("database is locked" after the library's busy timeout of 30 s).
//
// Two ways in the same run, each on its own copy of the same library:
//   one transaction  the deletion as the cleaner made it before: every gone song deleted in one
//                    transaction, in song id order (the baseline, kept here as it was);
//   cleaner          the cleaner of this program (core2::cleaner with the session's chain),
//                    which judges the files and deletes in short transactions.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/cleaner.h"
#include "core/library/statement_cache.h"
#include "core/service/server_tags.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

int wanted(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

bool exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "SQL failed: %s: %s\n", error ? error : "?", sql.substr(0, 120).c_str());
    sqlite3_free(error);
    return false;
}

// What the user's connection met while a clean ran.
struct user_waits
{
    // The wait for the write lock; the whole edit (that wait, the change and its commit).
    double longest_lock_ms = 0;
    double longest_edit_ms = 0;
    double longest_read_ms = 0;
    int edits = 0;
    int reads = 0;
    std::vector<std::string> failures;
};

// Edits the song that stays and reads a page of the list every 50 ms until `done`.
user_waits edit_meanwhile(const std::string& path, std::int64_t kept, const std::atomic<bool>& done)
{
    user_waits waits;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        waits.failures.push_back("open");
        sqlite3_close(db);
        return waits;
    }
    sqlite3_busy_timeout(db, core2::dbo_manager::busy_timeout_ms);
    exec(db, "PRAGMA foreign_keys = ON");
    for (int n = 0; !done.load(); ++n) {
        const std::string edit = "UPDATE songs SET song_title = 'Edit " + std::to_string(n) +
                                 "' WHERE song_id = " + std::to_string(kept) + "; COMMIT";
        const char* read = "SELECT songs.song_id, song_title, artist_name FROM songs INNER JOIN artists ON "
                           "songs.song_artist_id = artists.artist_id ORDER BY song_id LIMIT 50";
        // The edit: the wait for the lock, then the whole edit with its own commit.
        const auto start = clock_type::now();
        char* error = nullptr;
        int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &error);
        waits.longest_lock_ms = std::max(waits.longest_lock_ms, ms_since(start));
        if (code == SQLITE_OK)
            code = sqlite3_exec(db, edit.c_str(), nullptr, nullptr, &error);
        waits.longest_edit_ms = std::max(waits.longest_edit_ms, ms_since(start));
        ++waits.edits;
        if (code != SQLITE_OK) {
            waits.failures.push_back(error ? error : "failed");
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_free(error);
        error = nullptr;
        const auto reading = clock_type::now();
        if (sqlite3_exec(db, read, nullptr, nullptr, &error) != SQLITE_OK)
            waits.failures.push_back(error ? error : "failed");
        sqlite3_free(error);
        waits.longest_read_ms = std::max(waits.longest_read_ms, ms_since(reading));
        ++waits.reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sqlite3_close(db);
    return waits;
}

// The deletion as it was: one transaction, every gone song in song id order.
bool one_transaction_erase(const std::string& path, std::int64_t kept)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(db, core2::dbo_manager::busy_timeout_ms);
    exec(db, "PRAGMA foreign_keys = ON");
    std::vector<std::int64_t> ids;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT song_id FROM songs WHERE song_id <> ? ORDER BY song_id", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, kept);
    while (sqlite3_step(st) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    bool ok = exec(db, "BEGIN IMMEDIATE");
    sqlite3_prepare_v2(db, "DELETE FROM songs WHERE song_id = ?", -1, &st, nullptr);
    for (std::int64_t id : ids) {
        sqlite3_bind_int64(st, 1, id);
        if (sqlite3_step(st) != SQLITE_DONE) {
            ok = false;
            break;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ok = exec(db, "COMMIT") && ok;
    sqlite3_close(db);
    return ok;
}

void report(const char* way, double clean_ms, const user_waits& waits, std::int64_t songs_left)
{
    std::printf("%-16s clean %9.1f ms; edits %4d, longest wait for the lock %8.1f ms, longest edit %8.1f ms; "
                "reads %4d, longest %8.1f ms; failed %zu%s%s; songs left %lld\n",
                way, clean_ms, waits.edits, waits.longest_lock_ms, waits.longest_edit_ms, waits.reads,
                waits.longest_read_ms, waits.failures.size(), waits.failures.empty() ? "" : " (first: ",
                waits.failures.empty() ? "" : (waits.failures.front() + ")").c_str(),
                static_cast<long long>(songs_left));
    std::fflush(stdout);
}

std::int64_t songs_in(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM songs", -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

} // namespace

int main()
{
    const int songs = wanted("CLEANER_BENCH_SONGS", 100000);
    const int entries = std::min(songs, wanted("CLEANER_BENCH_ENTRIES", 5000));
    tavrolinde_test::temp_dir dir;
    const fs::path music = dir.path() / "music";
    fs::create_directories(music);
    std::ofstream(music / "kept.mp3") << "data";

    const std::string path = libtest::use_temporary_library();
    core2::settings_store& settings = core2::settings_store::instance();
    settings.set("import_scan_dirs", music.string() + ";");
    settings.set("artworks_path", (dir.path() / "artworks").string());
    fs::create_directories(dir.path() / "artworks");
    orm::dbo& library = *core2::dbo_manager::instance().dbo(0);

    std::printf("seeding %d gone songs and a playlist of %d of them...\n", songs, entries);
    std::fflush(stdout);
    const auto seeding = clock_type::now();
    const std::string folder = music.string();
    const bool seeded =
        library.exec("BEGIN IMMEDIATE") &&
        library.exec("INSERT INTO artists (artist_name) VALUES ('Walker')") &&
        library.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(songs - 1) +
                     ") INSERT INTO songs (song_title, song_filename, song_artist_id, song_server_id) SELECT "
                     "printf('Song %06d', i), '" +
                     folder + "/' || printf('%06d', i) || '.mp3', 1, printf('server-%06d', i) FROM n") &&
        library.exec("INSERT INTO songs (song_title, song_filename, song_artist_id) VALUES ('Kept', '" +
                     folder + "/kept.mp3', 1)") &&
        library.exec("INSERT INTO playlists (playlist_name) VALUES ('Long')") &&
        library.exec(
            "INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, pls_song_order) SELECT 1, song_id, "
            "song_id FROM songs WHERE song_id <= " +
            std::to_string(entries)) &&
        library.exec("COMMIT");
    std::int64_t kept = 0;
    library.query_int64("SELECT song_id FROM songs WHERE song_title = 'Kept'", kept);
    if (!seeded || kept == 0)
        return 2;
    std::printf("seeded in %.1f s\n", ms_since(seeding) / 1000);
    const std::string baseline_path = (dir.path() / "baseline.db").string();
    fs::copy_file(path, baseline_path);

    // The baseline, on its copy.
    {
        std::atomic<bool> done{false};
        user_waits waits;
        std::thread user([&] { waits = edit_meanwhile(baseline_path, kept, done); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = clock_type::now();
        const bool ok = one_transaction_erase(baseline_path, kept);
        const double took = ms_since(start);
        done = true;
        user.join();
        report(ok ? "one transaction" : "one transaction (FAILED)", took, waits, songs_in(baseline_path));
    }

    // The cleaner, on the library.
    {
        statement_cache::instance().reset(0);
        std::atomic<bool> done{false};
        user_waits waits;
        std::thread user([&] { waits = edit_meanwhile(path, kept, done); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        core2::file_cleaner files;
        core2::cleaner& cleaner = core2::cleaner::instance();
        const auto start = clock_type::now();
        // The cleaner's line for each gone song goes nowhere.
        std::fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        cleaner.start(files, 0);
        while (cleaner.busy())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double took = ms_since(start);
        std::fflush(stdout);
        dup2(saved, 1);
        close(null);
        close(saved);
        done = true;
        user.join();
        cleaner.stop();
        report("cleaner", took, waits, songs_in(path));
    }
    return 0;
}
