// The program ends while a first sync's merge of the other computer's library runs: the program's
// way out after a quit (shut_down_program) cuts the merge short instead of waiting for it, the
// library is left as it was before the merge, with its sync marks, and the next sync makes the
// whole merge again. In a child process of its own: the library's queue stops once per process.
#include "core/db/dbo_manager.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/net/communication_manager.h"
#include "core/service/core_session.h"
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "core/sync/peer_sync_commands.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/startup.h"
#include "support/desktop/wait_until.h"
#include "program_bridge.h"
#include "support/diverging_libraries.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using desktop_test::wait_until;

// The first value of `sql` on a connection of its own, as the next start would read it.
std::string value_of(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string text = "(none)";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 60000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

// Run in the child: writes what the quit left and what the next sync made. The quit comes while
// the merge works, or once it waits to commit.
void quit_while_merging(bool at_commit)
{
    // A wait for a lock that no stop ends outlasts the test's own bound below.
    core2::dbo_manager::set_busy_timeout(10 * 60 * 1000);
    const std::string path = libtest::use_temporary_library();
    static tavrolinde_test::temp_dir work;
    std::filesystem::create_directories(work.path() / "music");
    core2::settings_store::instance().set("import_scan_dirs", (work.path() / "music").string());
    // The library's facade, as the program makes it first: its stop is the library's, in the
    // session's stop.
    core2::core::instance();
    // The import of the empty music folder, which the bridge starts, ends first.
    if (!desktop_test::start_program_bridge())
        std::exit(2);

    // The other computer's library, as a first sync sends it (a whole copy), kept twice: the
    // merge removes its file.
    const std::string diff = work.file("received.db"), diff_again = work.file("received-again.db");
    std::string store;
    {
        std::unique_ptr<libtest::library_db> peer = libtest::open_library(work.file("peer.db"));
        libtest::seed_library(*peer, libtest::shape_of(300, 20, 40, 2, 10));
        if (core2::sync_manager::db_diff(*peer, diff, 0, false) != 1)
            std::exit(3);
        store = libtest::store_id_of(*peer);
    }
    std::filesystem::copy_file(diff, diff_again);
    const std::string songs_before = value_of(path, "SELECT count(*) FROM songs");
    // The sync point an earlier attempt left, with no marks yet: the merge writes nothing before
    // its own transaction.
    if (!core2::dbo_manager::instance().dbo(0)->exec(
            "INSERT INTO sync_points (sp_name, sp_type, sp_last_sync_local, sp_last_sync_remote) VALUES ('" + store +
            "', 2, 0, 0)"))
        std::exit(4);

    // A reader of the library holds the merge's commit back until the quit has ended (or, if the
    // quit waits for the merge, until a bound far past any quit).
    sqlite3* reader = nullptr;
    sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
    if (sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM songs", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::exit(5);
    core2::async_queue::instance().push(new core2::merge_db_command(diff, 0));
    // The merge runs once it holds the library's write lock; it has done its work and waits to
    // commit once a new reader is refused.
    sqlite3* probe = nullptr;
    sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr);
    const bool reached = wait_until([probe, at_commit] {
        if (at_commit)
            return sqlite3_exec(probe, "SELECT count(*) FROM songs", nullptr, nullptr, nullptr) == SQLITE_BUSY;
        if (sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY)
            return true;
        sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    });
    sqlite3_close(probe);
    if (!reached)
        std::exit(6);

    std::atomic<bool> quit_ended{false};
    std::thread letting_go([&] {
        for (int waited = 0; waited < 60000 && !quit_ended; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    });
    shut_down_program([] {}, 0);
    quit_ended = true;
    letting_go.join();
    sqlite3_close(reader);

    const std::string marks_sql = "SELECT sp_last_sync_local || ' ' || sp_last_sync_remote FROM sync_points WHERE "
                                  "sp_name = '" +
                                  store + "'";
    const std::string songs_at_quit = value_of(path, "SELECT count(*) FROM songs");
    const std::string marks_at_quit = value_of(path, marks_sql);
    const std::string check = value_of(path, "PRAGMA integrity_check");

    bool merged_again = false;
    {
        libtest::library_db library(0, path, false, 30000);
        libtest::library_db source(-1, diff_again, false, 30000);
        core2::sync_manager::merger merger(source, library);
        merged_again = merger.merge();
    }
    std::fprintf(stderr, "at the quit: songs %s (before %s), marks %s, check %s; next sync: %s, songs %s\n",
                 songs_at_quit.c_str(), songs_before.c_str(), marks_at_quit.c_str(), check.c_str(),
                 merged_again ? "merged" : "failed", value_of(path, "SELECT count(*) FROM songs").c_str());
}

TEST(QuitDuringMerge, TheMergeIsCutShortUndoneAndMadeAgainByTheNextSync)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool at_commit : {false, true}) {
        SCOPED_TRACE(at_commit ? "waiting to commit" : "working");
        EXPECT_EXIT(
            {
                quit_while_merging(at_commit);
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            "at the quit: songs 0 \\(before 0\\), marks 0 0, check ok; next sync: merged, songs 300\n");
    }
}

} // namespace
