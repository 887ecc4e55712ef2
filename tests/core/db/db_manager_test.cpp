#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "database/library/tables.h"
#include "support/file_bytes.h"
#include "support/poll_until.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

using namespace core2;
using testing::HasSubstr;

namespace {

tavrolinde_test::temp_dir& folder()
{
    static tavrolinde_test::temp_dir dir;
    return dir;
}

// Start-up's first writes: the memory-only settings the database manager reads.
void init_settings()
{
    static bool done = [] {
        settings_store::instance().set("db_print_debug_info", "false");
        settings_store::instance().set("db_file_name", folder().file("library.db"));
        return true;
    }();
    (void)done;
}

template <class F> auto on_thread(F f)
{
    auto task = std::async(std::launch::async, f);
    return task.get();
}

std::int32_t table_count(orm::dbo& db)
{
    std::int32_t n = -1;
    db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", n);
    return n;
}

std::string store_of(orm::dbo& db)
{
    std::string id;
    db.query_string("SELECT kv_value FROM kv_store WHERE kv_key = 'store_id'", id);
    return id;
}

struct ManagerTest : testing::Test
{
    void SetUp() override { init_settings(); }
    dbo_manager& manager = (init_settings(), dbo_manager::instance());
};

} // namespace

TEST_F(ManagerTest, EachThreadHasItsOwnConnection)
{
    orm::dbo* mine = manager.dbo(0);
    EXPECT_EQ(manager.dbo(0), mine);
    testing::internal::CaptureStdout();
    orm::dbo* theirs = on_thread([&] {
        orm::dbo* first = manager.dbo(0);
        EXPECT_EQ(manager.dbo(0), first);
        return first;
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(out, "   NULL == _tls.get ()\ndbo_holder::dbo_holder\n   NULL == _tls -> dbo ( 0 )\n"
                   "dbo_holder::~dbo_holder\n");
    EXPECT_EQ(table_count(*mine), 15);
    EXPECT_THAT(store_of(*mine),
                testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    std::int32_t fk = 0;
    mine->query_int("PRAGMA foreign_keys", fk);
    EXPECT_EQ(fk, 1);
    std::int64_t h = 0;
    EXPECT_TRUE(mine->query_int64("SELECT mhash('abc')", h));
}

TEST_F(ManagerTest, MissingAndEmptyFilesGetTheSchemaOnce)
{
    std::string missing = folder().file("missing.db");
    std::string empty = folder().file("empty.db");
    std::ofstream(empty).close();
    for (const std::string& path : {missing, empty}) {
        int id = manager.use_device(path);
        ASSERT_NE(id, didNone);
        // several threads open the new file at once
        std::vector<std::future<std::string>> opened;
        for (int t = 0; t < 4; ++t)
            opened.push_back(std::async(std::launch::async, [&] {
                orm::dbo& db = *manager.dbo(id);
                return std::to_string(table_count(db)) + " " + store_of(db);
            }));
        std::set<std::string> seen;
        for (auto& f : opened)
            seen.insert(f.get());
        ASSERT_EQ(seen.size(), 1u) << path;
        EXPECT_EQ(seen.begin()->substr(0, 3), "15 ");
        std::int32_t identities = 0;
        manager.dbo(id)->query_int("SELECT COUNT(*) FROM kv_store", identities);
        // The store's id and type, and the mark of a store that keeps its files' own times.
        EXPECT_EQ(identities, 3);
        manager.release_device(id);
    }

    // a file that is not a database is left alone
    std::string junk = folder().file("junk.db");
    std::ofstream(junk) << std::string(2048, 'x');
    int id = manager.use_device(junk);
    EXPECT_EQ(table_count(*manager.dbo(id)), -1);
    manager.release_device(id);
    std::ifstream in(junk);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(2048, 'x'));
}

// A registered file lies on a drive others may write to. A link put in its place or on its
// path after it was checked and first opened is refused at every later open, on any thread:
// nothing is read from the file behind it nor written to it.
TEST_F(ManagerTest, ARegisteredFileIsNeverOpenedThroughALink)
{
    namespace fs = std::filesystem;
    tavrolinde_test::temp_dir drive, outside;
    const std::string elsewhere = outside.file("elsewhere.db");
    {
        int id = manager.use_device(elsewhere);
        ASSERT_FALSE(manager.dbo(id)->failed());
        manager.release_device(id);
    }
    const std::string before = tavrolinde_test::read_file(elsewhere);

    const fs::path file = drive.path() / "tavrolinde.db";
    int id = manager.use_device(file.string());
    ASSERT_FALSE(manager.dbo(id)->failed());
    fs::rename(file, drive.path() / "moved.db");
    fs::create_symlink(elsewhere, file);
    fs::create_directory_symlink(outside.path(), drive.path() / "linked");
    const int linked_folder = manager.use_device((drive.path() / "linked" / "elsewhere.db").string());

    testing::internal::CaptureStdout();
    for (int one : {id, linked_folder}) {
        const std::string seen = on_thread([&] {
            orm::dbo& db = *manager.dbo(one);
            const bool failed = db.failed();
            return std::to_string(failed) + " " + store_of(db);
        });
        EXPECT_EQ(seen, "1 ") << one;
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("ERROR: the database " + file.string() + " cannot be opened"));
    manager.release_device(id);
    manager.release_device(linked_folder);
    EXPECT_TRUE(tavrolinde_test::read_file(elsewhere) == before) << "the file behind the link changed";
}

TEST_F(ManagerTest, DeviceIdsAreHandedOutAndReused)
{
    std::vector<int> ids;
    for (int i = 0; i < 9; ++i)
        ids.push_back(manager.use_device(folder().file("dev" + std::to_string(i) + ".db")));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(manager.use_device(folder().file("more.db")), didNone);
    manager.release_device(3);
    EXPECT_EQ(manager.use_device(folder().file("again.db")), 3);
    for (int id = 1; id < 10; ++id)
        manager.release_device(id);
}

TEST_F(ManagerTest, UnusedIdGivesTheFallback)
{
    testing::internal::CaptureStdout();
    orm::dbo* db = manager.dbo(4);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(db, &dbo_manager::fallback_dbo());
    EXPECT_THAT(out, HasSubstr("dbo_manager::dbo: ERROR: wrong id = 4 requested!\n"));
    std::vector<song_row> songs;
    EXPECT_FALSE(db->query_all("SELECT * FROM songs", songs));
    EXPECT_TRUE(db->failed());
}

TEST_F(ManagerTest, ReusedIdReachesTheNewFileFromEveryThread)
{
    int id = manager.use_device(folder().file("first.db"));
    std::string first = store_of(*manager.dbo(id));

    std::promise<std::string> before, after;
    std::promise<void> reregistered;
    auto released = reregistered.get_future();
    std::thread other([&] {
        before.set_value(store_of(*manager.dbo(id))); // keeps its connection to the first file
        released.wait();
        after.set_value(store_of(*manager.dbo(id)));
    });
    EXPECT_EQ(before.get_future().get(), first);
    manager.release_device(id);
    ASSERT_EQ(manager.use_device(folder().file("second.db")), id);
    std::string second = store_of(*manager.dbo(id));
    EXPECT_NE(second, first);
    reregistered.set_value();
    EXPECT_EQ(after.get_future().get(), second);
    other.join();
    manager.release_device(id);
}

TEST_F(ManagerTest, TracingFollowsTheSettingWhenTheConnectionOpens)
{
    int id = manager.use_device(folder().file("traced.db"));
    settings_store::instance().set("db_print_debug_info", "true");
    testing::internal::CaptureStderr();
    std::string err = on_thread([&] {
        manager.dbo(id)->exec("SELECT 1");
        return std::string();
    });
    settings_store::instance().set("db_print_debug_info", "false");
    manager.dbo(id)->exec("SELECT 2"); // opened after the switch went off
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("): SELECT 1\n"));
    EXPECT_THAT(err, testing::Not(HasSubstr("SELECT 2")));
    manager.release_device(id);
}

// ---- prepared statement set ------------------------------------------------------------------

TEST_F(ManagerTest, StatementSetsArePreparedFinalizedAndReplaced)
{
    auto& sets = prepared_statements::instance();
    int id = manager.use_device(folder().file("sets.db"));
    EXPECT_EQ(sets.artist_id_by_name(id), nullptr);
    sets.prepare(id);
    sets.prepare(id); // the first set is finalized
    sqlite3* handle = manager.dbo(id)->connection().handle();
    int live = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(handle, nullptr); st; st = sqlite3_next_stmt(handle, st))
        ++live;
    EXPECT_EQ(live, 8);

    ASSERT_TRUE(manager.dbo(id)->exec("INSERT INTO artists (artist_name) VALUES ('')"));
    {
        auto lock = sets.lock(id);
        orm::statement* st = sets.artist_id_by_name(id);
        ASSERT_NE(st, nullptr);
        st->bind_string(1, ""); // an empty text is text here, not NULL
        EXPECT_EQ(st->step(), SQLITE_ROW);
        st->reset();
    }

    // released: finalized first, so the connection really closes
    manager.release_device(id);
    EXPECT_EQ(sets.song_by_file_name(id), nullptr);

    // a set prepared on a thread's connection goes when that thread ends
    id = manager.use_device(folder().file("sets2.db"));
    on_thread([&] {
        sets.prepare(id);
        EXPECT_NE(sets.song_by_id(id), nullptr);
        return 0;
    });
    EXPECT_EQ(sets.song_by_id(id), nullptr);
    manager.release_device(id);

    // an id not in use: the fallback has no tables, nothing prepares
    sets.prepare(7);
    ASSERT_NE(sets.album_id_by_name(7), nullptr);
    EXPECT_FALSE(sets.album_id_by_name(7)->is_prepared());
    EXPECT_EQ(sets.album_id_by_name(7)->step(), SQLITE_MISUSE);
    sets.finalize(7);
}

// ---- settings ----------------------------------------------------------------------------------

TEST(SettingsDeath, ReadBeforeTheFirstWriteEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(settings_store::instance().get("anything"), "");
    EXPECT_DEATH(settings_store::instance().add_int("importers_count", 1), "");
}

struct SettingsTest : ManagerTest
{
    settings_store& settings = settings_store::instance();
    std::string stored(const std::string& key)
    {
        // another connection, as after a restart
        orm::proxied_dbo<orm::sqlite_copy_proxy> db(-1, folder().file("library.db"), false, 30000);
        kv_store table(db);
        return table.find(key);
    }
};

TEST_F(SettingsTest, ValuesRoundTripWithAndWithoutPersist)
{
    EXPECT_EQ(settings.get("never written"), "");
    EXPECT_TRUE(settings.set("memory key", "in memory"));
    EXPECT_EQ(settings.get("memory key"), "in memory");
    EXPECT_EQ(stored("memory key"), "");

    EXPECT_TRUE(settings.set("persisted key", "on disk", true));
    EXPECT_EQ(settings.get("persisted key"), "on disk");
    EXPECT_EQ(stored("persisted key"), "on disk");

    std::string big(5000, 'v');
    big += "'); DROP TABLE kv_store; --";
    std::string quoted_key = "it's a key";
    EXPECT_TRUE(settings.set(quoted_key, big, true));
    EXPECT_EQ(stored(quoted_key), big);
    EXPECT_EQ(stored("store_type"), "2");

    // stored but not cached: read from the table, then kept
    kv_store::instance().write("only stored", "from the table");
    EXPECT_EQ(settings.get("only stored"), "from the table");
    kv_store::instance().write("only stored", "changed later");
    EXPECT_EQ(settings.get("only stored"), "from the table");
}

TEST_F(SettingsTest, WritesInsideACallersTransactionStandOrFallWithIt)
{
    orm::dbo& db = *manager.dbo(0);
    ASSERT_TRUE(settings.set("tx key", "before", true));
    settings.set("tx memory", "in memory only");
    {
        orm::transaction_guard guard(db);
        ASSERT_TRUE(guard.began());
        EXPECT_TRUE(settings.set("tx key", "inside", true));
        EXPECT_TRUE(settings.set("tx new", "fresh", true));
        EXPECT_TRUE(settings.set("tx memory", "inside too", true));
        EXPECT_EQ(settings.get("tx key"), "inside");
        EXPECT_TRUE(guard.rollback());
    }
    EXPECT_EQ(stored("tx key"), "before");
    EXPECT_EQ(settings.get("tx key"), "before");
    EXPECT_EQ(stored("tx new"), "");
    EXPECT_EQ(settings.get("tx new"), "");
    EXPECT_EQ(settings.get("tx memory"), "in memory only");

    {
        orm::transaction_guard guard(db);
        EXPECT_TRUE(settings.set("tx key", "committed", true));
    }
    EXPECT_EQ(stored("tx key"), "committed");
    // A later rollback leaves what an earlier transaction committed.
    {
        orm::transaction_guard guard(db);
        guard.rollback();
    }
    EXPECT_EQ(settings.get("tx key"), "committed");
}

TEST_F(SettingsTest, NumbersAndFlags)
{
    struct
    {
        const char* value;
        int number;
    } ints[] = {{"42", 42}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"-7", -7}, {" 5", 5}};
    for (const auto& c : ints) {
        settings.set("n", c.value);
        EXPECT_EQ(settings.get_int("n"), c.number) << c.value;
    }
    settings.set_int("n", -5);
    EXPECT_EQ(settings.get("n"), "-5");

    for (const char* no : {"TRUE", "1", "", "yes", "true "}) {
        settings.set("flag", no);
        EXPECT_FALSE(settings.get_bool("flag")) << no;
    }
    settings.set_bool("flag", true);
    EXPECT_TRUE(settings.get_bool("flag"));
    EXPECT_EQ(settings.get("flag"), "true");
}

TEST_F(SettingsTest, AddIntCountsInMemoryOnly)
{
    settings.set("cached count", "3");
    EXPECT_TRUE(settings.add_int("cached count", 1));
    EXPECT_EQ(settings.get("cached count"), "4");

    kv_store::instance().write("stored count", "7");
    EXPECT_TRUE(settings.add_int("stored count", 1));
    EXPECT_EQ(settings.get("stored count"), "8");
    EXPECT_EQ(stored("stored count"), "7");

    EXPECT_FALSE(settings.add_int("no count", 1));
    EXPECT_EQ(settings.get_int("no count"), 0);
    EXPECT_EQ(settings.get("no count"), "");
}

TEST_F(SettingsTest, ThreadsHammeringSettingsAndTheStatementSet)
{
    orm::dbo& db = *manager.dbo(0);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO artists (artist_name) VALUES ('artist " +
                            std::to_string(i) + "')"));
    std::map<std::string, std::int64_t> expected;
    ASSERT_TRUE(db.query_string_int64_map("SELECT artist_name, artist_id FROM artists", expected));
    auto& sets = prepared_statements::instance();
    sets.prepare(0);
    settings.set("hammer count", "0");

    std::atomic<int> wrong{0}, lookups{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            int i = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                std::string key = "hammer " + std::to_string(t);
                settings.set(key, std::to_string(i), i % 50 == 0);
                if (settings.get(key) != std::to_string(i))
                    ++wrong;
                settings.add_int("hammer count", 1);
                std::string name = "artist " + std::to_string((i + t) % 20);
                {
                    auto lock = sets.lock(0);
                    orm::statement* st = sets.artist_id_by_name(0);
                    st->bind_string(1, name);
                    if (st->step() != SQLITE_ROW || st->column_int64(0) != expected[name])
                        ++wrong;
                    st->reset();
                }
                ++lookups;
                ++i;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(settings.get_int("hammer count"), lookups.load());
    EXPECT_GT(lookups.load(), 100);
}

// ---- connections that are given up while in use ------------------------------------------------

namespace {

std::string file_of(const orm::sqlite_connection& connection)
{
    const char* name = sqlite3_db_filename(connection.handle(), "main");
    return name ? name : "";
}

std::int32_t artists_named(const std::string& file, const std::string& name)
{
    orm::proxied_dbo<orm::sqlite_copy_proxy> db(-1, file, false, 30000);
    std::int32_t n = -1;
    db.query_int("SELECT COUNT(*) FROM artists WHERE artist_name = '" + name + "'", n);
    return n;
}

} // namespace

TEST_F(ManagerTest, ViewsAndWritesOutliveTheReleaseOfTheirConnection)
{
    // A view loaded on a device id keeps working across a release and a new registration of
    // the id, and then reads the new file.
    int id = manager.use_device(folder().file("view-first.db"));
    ASSERT_TRUE(manager.dbo(id)->exec("INSERT INTO artists (artist_name) VALUES ('first')"));
    orm::interval_view<artist_row> view(*manager.dbo(id), "SELECT * FROM artists", false);
    ASSERT_EQ(view.set_interval(0, -1), 1);
    manager.release_device(id);
    ASSERT_EQ(manager.use_device(folder().file("view-second.db")), id);
    ASSERT_TRUE(manager.dbo(id)->exec("INSERT INTO artists (artist_name) VALUES ('second a'), ('second b')"));
    ASSERT_EQ(view.load(), 2);
    EXPECT_EQ(view.at(1).artist_name, "second b");
    manager.release_device(id);

    // A thread inside a transaction keeps its connection while another thread releases the
    // id and registers it again; its next use after the transaction reaches the new file.
    const std::string first = folder().file("tx-first.db"), second = folder().file("tx-second.db");
    id = manager.use_device(first);
    orm::dbo* db = manager.dbo(id);
    {
        orm::transaction_guard guard(*db);
        ASSERT_TRUE(guard.began());
        on_thread([&] {
            manager.release_device(id);
            EXPECT_EQ(manager.use_device(second), id);
            return 0;
        });
        artist_row row;
        row.artist_name = "kept";
        EXPECT_TRUE(db->insert(row, true)); // reaches the connection through its proxy too
        EXPECT_EQ(manager.dbo(id), db);
        EXPECT_TRUE(guard.commit());
    }
    EXPECT_EQ(file_of(manager.dbo(id)->connection()), second);
    EXPECT_EQ(artists_named(first, "kept"), 1);
    EXPECT_EQ(artists_named(second, "kept"), 0);
    manager.release_device(id);
}

TEST_F(ManagerTest, AStatementSetIsNeverBuiltOnAReleasedFile)
{
    auto& sets = prepared_statements::instance();
    const std::string old_file = folder().file("set-old.db");
    int id = manager.use_device(old_file);
    std::promise<void> checked;
    std::thread preparer;
    {
        // The other thread has its connection to the old file and waits for the set while the
        // id is released.
        auto held = sets.lock(id);
        std::promise<pid_t> connected;
        preparer = std::thread([&, done = checked.get_future()] {
            manager.dbo(id);
            connected.set_value(gettid());
            sets.prepare(id);
            done.wait(); // its connection stays open meanwhile
        });
        const pid_t tid = connected.get_future().get();
        EXPECT_TRUE(test_support::poll_until([&] { return test_support::waits_on_futex(tid); }, std::chrono::seconds(30)))
            << "the preparing thread never waited for the set";
        manager.release_device(id);
    }
    ASSERT_EQ(manager.use_device(folder().file("set-new.db")), id);
    {
        auto held = sets.lock(id);
        // Not built at all, or on the connection for unused ids: never on the old file.
        orm::statement* st = sets.update_server_id_by_song_id(id);
        if (st != nullptr && st->is_prepared())
            EXPECT_NE(file_of(st->connection()), old_file);
    }
    checked.set_value();
    preparer.join();
    sets.finalize(id);
    manager.release_device(id);
}

TEST_F(ManagerTest, ASetPreparedWhileTheIdIsFreeDoesNotServeItsNextFile)
{
    // An importer prepares the set just after its device was removed: the id is free, so
    // the set is built on that thread's fallback connection, which stays open while the
    // thread runs. The id then goes to another device's file.
    auto& sets = prepared_statements::instance();
    int id = manager.use_device(folder().file("free-first.db"));
    manager.release_device(id);
    std::promise<void> prepared, checked;
    std::thread importer([&, done = checked.get_future()] {
        sets.prepare(id);
        prepared.set_value();
        done.wait();
    });
    prepared.get_future().wait();
    const std::string next = folder().file("free-next.db");
    ASSERT_EQ(manager.use_device(next), id);
    {
        // No statement on the fallback's empty database is left for the new file: users
        // that find the set empty prepare it again.
        auto held = sets.lock(id);
        for (orm::statement* st : {sets.song_by_file_name(id), sets.song_by_id(id), sets.artist_id_by_name(id)})
            EXPECT_EQ(st, nullptr);
    }
    sets.prepare(id);
    {
        auto held = sets.lock(id);
        orm::statement* st = sets.song_by_id(id);
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(st->is_prepared());
        EXPECT_EQ(file_of(st->connection()), next);
    }
    checked.set_value();
    importer.join();
    manager.release_device(id);
}

TEST_F(ManagerTest, EachThreadHasItsOwnFallbackConnection)
{
    orm::dbo* mine = manager.dbo(6);
    std::vector<song_row> songs;
    EXPECT_FALSE(mine->query_all("SELECT * FROM songs", songs));
    ASSERT_TRUE(mine->failed());
    orm::dbo* theirs = on_thread([&] {
        orm::dbo* db = manager.dbo(6);
        EXPECT_TRUE(db->exec("SELECT 1"));
        return db;
    });
    EXPECT_NE(theirs, mine);
    // Another thread's success does not turn this thread's failure into one.
    EXPECT_TRUE(mine->failed());
    EXPECT_EQ(&dbo_manager::fallback_dbo(), mine);

    // Threads failing and succeeding at once each read their own outcome.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                orm::dbo* db = manager.dbo(6);
                bool ok = t % 2 == 0 ? db->exec("SELECT 1") : !db->exec("SELECT * FROM songs");
                if (!ok || db->failed() != (t % 2 == 1))
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ManagerTest, AThreadHoldingTheSetKeepsItsStatementsWhenItReachesTheRenewedId)
{
    // A user holds the set and reads a song; the device is released and its id registered
    // again meanwhile (both wait for the set). Loading the song's artist link then reaches
    // the id through its connection proxy, which renews the thread's connection: the
    // statement the user still holds has to stay usable until it lets the set go.
    auto& sets = prepared_statements::instance();
    static int round = 0;
    const std::string tag = std::to_string(++round);
    const std::string first = folder().file("held-first" + tag + ".db");
    const std::string second = folder().file("held-second" + tag + ".db");
    const int id = manager.use_device(first);
    ASSERT_TRUE(manager.dbo(id)->exec("INSERT INTO artists (artist_name) VALUES ('held');"
                                      "INSERT INTO songs (song_filename, song_artist_id) VALUES ('a.mp3', "
                                      "(SELECT artist_id FROM artists WHERE artist_name = 'held'))"));
    manager.release_device(id);
    ASSERT_EQ(manager.use_device(first), id);
    const std::uint64_t registered = manager.generation(id);

    auto wait_for = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };

    std::promise<void> holding, renewed;
    std::promise<int> again;
    struct outcome
    {
        bool artist_read = false, reread = false;
        std::string file_after;
    };
    auto user = std::async(std::launch::async, [&, go = renewed.get_future()]() mutable {
        outcome out;
        orm::dbo& db = *manager.dbo(id);
        sets.prepare(id);
        {
            auto lock = sets.lock(id);
            orm::statement* st = sets.song_by_file_name(id);
            song_row song;
            st->bind_string(1, "a.mp3");
            const bool found = db.fetch(*st, song, false);
            holding.set_value();
            go.wait();
            // The artist is loaded through the proxy, on the id's current file.
            out.artist_read = found && !song.artist_link.empty() && song.artist() == nullptr;
            st->reset();
            out.reread = st->step() == SQLITE_ROW && st->column_int64(0) == song.song_id;
            st->reset();
        }
        out.file_after = file_of(manager.dbo(id)->connection());
        return out;
    });
    holding.get_future().wait();
    std::thread releaser([&] { manager.release_device(id); });
    EXPECT_TRUE(wait_for([&] { return manager.generation(id) == registered + 1; }));
    std::thread registrar([&] { again.set_value(manager.use_device(second)); });
    EXPECT_TRUE(wait_for([&] { return manager.generation(id) == registered + 2; }));
    renewed.set_value();
    outcome out = user.get();
    releaser.join();
    registrar.join();
    EXPECT_EQ(again.get_future().get(), id);
    EXPECT_TRUE(out.artist_read);
    EXPECT_TRUE(out.reread);
    EXPECT_EQ(out.file_after, second);
    // The set the user held is gone once it let it go: it never serves the new file.
    EXPECT_EQ(sets.song_by_file_name(id), nullptr);
    manager.release_device(id);
}
