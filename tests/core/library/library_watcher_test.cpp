// The library's watcher: the commits of every other connection are reported, a burst of them
// once per gap with its last state among what is reported, a writer's lock is never waited for,
// and a missing library is neither made nor fatal.
#include "core/library/library_watcher.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A connection of the test's to the database file, which waits for others' locks.
struct connection
{
    explicit connection(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
        sqlite3_busy_timeout(handle, 60000);
    }
    ~connection() { sqlite3_close_v2(handle); }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    std::int64_t rows()
    {
        sqlite3_stmt* st = nullptr;
        std::int64_t count = -1;
        if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return count;
    }
    sqlite3* handle = nullptr;
};

// What the watcher reported: how often, and the rows of the table at the last report, read by
// the listener on a connection of its own.
struct reports
{
    explicit reports(std::string path) : path(std::move(path)) {}

    void changed()
    {
        connection reader(path);
        const std::int64_t rows = reader.rows();
        std::lock_guard lock(mutex);
        ++count;
        rows_seen = rows;
        cv.notify_all();
    }
    template <class Condition> bool wait(Condition condition)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return condition(); });
    }
    int counted()
    {
        std::lock_guard lock(mutex);
        return count;
    }

    const std::string path;
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    std::int64_t rows_seen = -1;
};

// Waits, with a generous bound, until the watcher has made its first look.
bool watching(const core2::library_watcher& watcher)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!watcher.watching() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return watcher.watching();
}

class LibraryWatcher : public testing::Test
{
protected:
    LibraryWatcher() { connection(path).exec("CREATE TABLE t (v INTEGER)"); }

    tavrolinde_test::temp_dir folder;
    const std::string path = folder.file("library.db");
    reports seen{path};
};

TEST_F(LibraryWatcher, ReportsTheCommitsOfEveryOtherConnection)
{
    core2::library_watcher watcher(path, [&] { seen.changed(); }, 10ms, 10ms);
    ASSERT_TRUE(watching(watcher));
    connection here(path);
    struct writer
    {
        const char* what;
        bool own_thread;
    };
    const writer writers[] = {{"a connection of this thread", false}, {"a connection of another thread", true}};
    int rows = 0;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        ++rows;
        if (w.own_thread)
            std::thread([&] { connection(path).exec("INSERT INTO t VALUES (1)"); }).join();
        else
            here.exec("INSERT INTO t VALUES (1)");
        EXPECT_TRUE(seen.wait([&] { return seen.rows_seen == rows; })) << seen.rows_seen;
    }

    // A writer holding the file: the watcher's looks give way, and its commit is reported once
    // the lock goes.
    here.exec("BEGIN EXCLUSIVE");
    here.exec("INSERT INTO t VALUES (2)");
    const int before = seen.counted();
    here.exec("COMMIT");
    EXPECT_TRUE(seen.wait([&] { return seen.count > before && seen.rows_seen == rows + 1; })) << seen.rows_seen;
}

// The commits of an import: one report per gap while they go on, and the state after the last
// one is reported. The watcher stops at once though it waits out a gap.
TEST_F(LibraryWatcher, ABurstOfCommitsIsReportedOncePerGapEndingWithItsLastState)
{
    connection here(path);
    {
        core2::library_watcher watcher(path, [&] { seen.changed(); }, 1ms, 60s);
        ASSERT_TRUE(watching(watcher));
        here.exec("INSERT INTO t VALUES (0)");
        ASSERT_TRUE(seen.wait([&] { return seen.count == 1; }));
        for (int i = 0; i < 50; ++i)
            here.exec("INSERT INTO t VALUES (1)");
        EXPECT_EQ(seen.counted(), 1);
        watcher.stop();
    }

    core2::library_watcher watcher(path, [&] { seen.changed(); }, 1ms, 20ms);
    ASSERT_TRUE(watching(watcher));
    for (int i = 0; i < 50; ++i)
        here.exec("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(seen.wait([&] { return seen.rows_seen == 101; })) << seen.rows_seen;
}

TEST_F(LibraryWatcher, AMissingLibraryIsNotMade)
{
    const std::string missing = folder.file("missing.db");
    {
        core2::library_watcher watcher(missing, [] {}, 1ms, 1ms);
        watcher.stop();
        EXPECT_FALSE(watcher.watching());
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

} // namespace
