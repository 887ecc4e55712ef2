#include "artwork_test_support.h"
#include "support/poll_until.h"

#include "core/db/dbo_manager.h"
#include "core/library/cleaner.h"
#include "core/library/statement_cache.h"
#include "core/service/core_session.h"
#include "core/service/server_tags.h"
#include "core/service/service_links.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

using namespace artwork_test;
using namespace service_test;

namespace {

void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "data";
}

class Cleaner : public library_with_artworks
{
protected:
    void SetUp() override
    {
        library_with_artworks::SetUp();
        artist = add_artist("Artist");
        core2::settings_store::instance().set("import_scan_dirs", music().string() + ";" + mount().string() + ";");
    }
    void TearDown() override
    {
        core2::cleaner::instance().stop();
        std::error_code ec;
        fs::permissions(music() / "locked", fs::perms::owner_all, ec);
        core2::service_links::instance().is_importing = nullptr;
    }

    fs::path music() const { return home.path() / "music"; }
    // A scan folder on a drive that is not mounted now.
    fs::path mount() const { return home.path() / "mnt"; }

    bool song_exists(std::int64_t id) { return count("SELECT count(*) FROM songs WHERE song_id = " + std::to_string(id)) == 1; }
    bool artwork_exists(std::int64_t id)
    {
        return count("SELECT count(*) FROM artworks WHERE artwork_id = " + std::to_string(id)) == 1;
    }
    void wait_for_the_run()
    {
        ASSERT_TRUE(wait_until([] { return !core2::cleaner::instance().busy(); }));
    }
    // `songs` songs "Song 0000", "Song 0001", ... of the artist, in that order of title and of
    // id, with the files 0000.mp3, 0001.mp3, ... in the music folder, but for those of `gone`
    // (and all of them when `files` is false).
    void add_numbered_songs(int songs, const std::set<int>& gone, bool files = true)
    {
        ASSERT_TRUE(service_test::library().exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(songs - 1) +
            ") INSERT INTO songs (song_title, song_filename, song_artist_id) SELECT printf('Song %04d', i), '" +
            music().string() + "/' || printf('%04d', i) || '.mp3', " + std::to_string(artist) + " FROM n"));
        ASSERT_EQ(count("SELECT count(*) FROM songs"), songs);
        fs::create_directories(music());
        for (int i = 0; files && i < songs; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%04d.mp3", i);
            if (!gone.count(i))
                touch(music() / name);
        }
    }
    bool numbered_song_exists(int place)
    {
        return count("SELECT count(*) FROM songs WHERE song_title = printf('Song %04d', " +
                     std::to_string(place) + ")") == 1;
    }

    std::int64_t artist = 0;
};

// Songs whose files are definitely gone go, with the artworks no song uses and their files;
// songs whose state cannot be told (their folder gone too, as with a drive that is not
// mounted) stay, and only regular files inside the artworks folder are removed.
TEST_F(Cleaner, RemovesGoneSongsAndUnusedArtworksOnly)
{
    touch(music() / "a.mp3");
    touch(music() / "sub" / "other.mp3");
    touch(music() / "locked" / "c.mp3");
    fs::create_directory_symlink("loop", music() / "loop");
    touch(artworks() / "b.jpg");
    touch(artworks() / "a.jpg");
    touch(home.path() / "outside.jpg");
    touch(home.path() / "outside-2.jpg");
    fs::create_symlink(home.path() / "outside.jpg", artworks() / "link.jpg");

    const std::int64_t cover_a = add_artwork((artworks() / "a.jpg").string());
    const std::int64_t cover_b = add_artwork((artworks() / "b.jpg").string());
    const std::int64_t gone_file = add_artwork((artworks() / "gone.jpg").string());
    const std::int64_t planted_link = add_artwork((artworks() / "link.jpg").string());
    const std::int64_t outside = add_artwork((home.path() / "outside-2.jpg").string());
    const std::int64_t climbing = add_artwork((artworks() / ".." / "outside.jpg").string());

    const std::int64_t present = add_song(artist, (music() / "a.mp3").string(), "", cover_a);
    const std::int64_t deleted = add_song(artist, (music() / "b.mp3").string(), "", cover_b);
    const std::int64_t deleted_too = add_song(artist, (music() / "sub" / "d.mp3").string(), "");
    const std::int64_t unreadable = add_song(artist, (music() / "locked" / "c.mp3").string(), "");
    const std::int64_t undeterminable = add_song(artist, (music() / "loop" / "e.mp3").string(), "");
    const std::int64_t unmounted = add_song(artist, (mount() / "f.mp3").string(), "");
    const std::int64_t folder_gone = add_song(artist, (music() / "gone-folder" / "g.mp3").string(), "");
    fs::permissions(music() / "locked", fs::perms::none);

    // Not while an import runs.
    auto& links = core2::service_links::instance();
    links.is_importing = [] { return true; };
    core_session::instance().start_cleaners();
    EXPECT_FALSE(core2::cleaner::instance().busy());
    EXPECT_TRUE(song_exists(deleted));

    links.is_importing = [] { return false; };
    core_session::instance().start_cleaners();
    wait_for_the_run();

    EXPECT_TRUE(song_exists(present));
    EXPECT_FALSE(song_exists(deleted));
    EXPECT_FALSE(song_exists(deleted_too));
    EXPECT_TRUE(song_exists(unreadable));
    EXPECT_TRUE(song_exists(undeterminable));
    EXPECT_TRUE(song_exists(unmounted));
    EXPECT_TRUE(song_exists(folder_gone));

    EXPECT_TRUE(artwork_exists(cover_a));
    for (std::int64_t unused : {cover_b, gone_file, planted_link, outside, climbing})
        EXPECT_FALSE(artwork_exists(unused)) << unused;
    EXPECT_TRUE(fs::exists(artworks() / "a.jpg"));
    EXPECT_FALSE(fs::exists(artworks() / "b.jpg"));
    EXPECT_TRUE(fs::is_symlink(artworks() / "link.jpg"));
    EXPECT_TRUE(fs::exists(home.path() / "outside.jpg"));
    EXPECT_TRUE(fs::exists(home.path() / "outside-2.jpg"));
}

// A chain step that holds the first song until the test has asked the cleaner to stop.
class held_step : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        if (!entered.exchange(true)) {
            reached.set_value();
            for (int i = 0; i < 500 && !stopping.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> stopping{false};
    std::promise<void> reached;
};

// stop() during the song pass deletes nothing; a finished run leaves the cleaner started
// until stop(), and the next start runs a full pass.
TEST_F(Cleaner, StopDuringThePassDeletesNothingAndOnlyStopAllowsTheNextRun)
{
    touch(music() / "a.mp3");
    const std::int64_t first = add_song(artist, (music() / "a.mp3").string(), "");
    const std::int64_t second = add_song(artist, (music() / "b.mp3").string(), "");
    auto& cleaner = core2::cleaner::instance();

    held_step held;
    auto reached = held.reached.get_future();
    cleaner.start(held, 0);
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    held.stopping = true;
    cleaner.stop();
    EXPECT_TRUE(song_exists(first));
    EXPECT_TRUE(song_exists(second));

    core2::file_cleaner files;
    cleaner.start(files, 0);
    wait_for_the_run();
    EXPECT_TRUE(song_exists(first));
    EXPECT_FALSE(song_exists(second));

    fs::remove(music() / "a.mp3");
    cleaner.start(files, 0);
    EXPECT_FALSE(cleaner.busy());
    EXPECT_TRUE(song_exists(first));
    cleaner.stop();
    cleaner.start(files, 0);
    wait_for_the_run();
    EXPECT_FALSE(song_exists(first));
}

// Notes, from the cleaner's own thread, how many rows of the list it had read when it came to
// judge its first song (where it first looks at a stop); judges no song missing.
class first_song_reader : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        if (++judged == 1)
            rows_read_first = statement_cache::instance().library_songs(0)->size();
        return false;
    }
    int judged = 0;
    std::int32_t rows_read_first = -1;
};

// A library larger than the cleaner's window: it comes to its first song, and so to its first
// look at a stop, having read only part of the list. A pass meets the missing songs across
// the windows' edges at their places in the list, and prints and deletes what one window over
// the whole list did.
TEST_F(Cleaner, ALargeLibraryIsJudgedAWindowAtATime)
{
    constexpr int songs = 2500;
    const std::set<int> gone = {0, 999, 1000, 1001, 2000, 2499};
    add_numbered_songs(songs, gone);
    auto& cleaner = core2::cleaner::instance();

    first_song_reader reader;
    cleaner.start(reader, 0);
    wait_for_the_run();
    cleaner.stop();
    EXPECT_EQ(reader.judged, songs);
    EXPECT_GT(reader.rows_read_first, 0);
    EXPECT_LT(reader.rows_read_first, songs);
    EXPECT_EQ(count("SELECT count(*) FROM songs"), songs);

    core2::file_cleaner files;
    testing::internal::CaptureStdout();
    cleaner.start(files, 0);
    wait_for_the_run();
    std::istringstream printed(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(printed, line);)
        if (line.rfind("missing song", 0) == 0 || line.rfind("erase", 0) == 0)
            lines.push_back(line);
    std::vector<std::string> expected;
    for (int place : gone)
        expected.push_back("missing song " + std::to_string(place));
    expected.push_back("erase songs");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(count("SELECT count(*) FROM songs"), songs - static_cast<int>(gone.size()));
    for (int place : gone)
        EXPECT_FALSE(numbered_song_exists(place)) << place;
}

// A chain step that, when it judges the last song of the cleaner's first window, has a song
// met before it deleted on the library's worker, as a merge or the duplicate clean does while
// the cleaner works; it judges no song missing itself.
class deleting_at_the_first_edge : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        if (++judged == 1000)
            deleted = libtest::on_library_worker(
                [](orm::dbo& db) { db.exec("DELETE FROM songs WHERE song_title = 'Song 0010'"); });
        return false;
    }
    int judged = 0;
    bool deleted = false;
};

// A song deleted before a window's edge while the pass runs moves no other song out of it:
// the songs whose files are gone on either side of later edges are all removed.
TEST_F(Cleaner, ASongDeletedDuringThePassMovesNoSongOutOfIt)
{
    constexpr int songs = 2500;
    add_numbered_songs(songs, {1000, 2000});
    deleting_at_the_first_edge deleting;
    core2::file_cleaner files;
    deleting.set_next(&files);

    auto& cleaner = core2::cleaner::instance();
    cleaner.start(deleting, 0);
    wait_for_the_run();
    cleaner.stop();
    EXPECT_TRUE(deleting.deleted);
    EXPECT_FALSE(numbered_song_exists(10));
    EXPECT_FALSE(numbered_song_exists(1000));
    EXPECT_FALSE(numbered_song_exists(2000));
    EXPECT_EQ(count("SELECT count(*) FROM songs"), songs - 3);
}

// What a connection does after the test asked for a stop: installed by a chain step on the
// cleaner's own connection, it counts the statements begun and the rows read there after the
// stop was asked for, and holds the connection, until then, at the first row read after it
// is armed, or at the start of the first statement that begins with `held_statement`. It
// outlives the connection, which may close late.
struct work_after_stop
{
    static work_after_stop& instance()
    {
        static work_after_stop watch;
        return watch;
    }
    static int on_event(unsigned type, void*, void* statement, void*)
    {
        work_after_stop& w = instance();
        std::unique_lock lock(w.mutex);
        if (!w.armed)
            return 0;
        if (w.stop_asked) {
            ++w.events;
            return 0;
        }
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        const bool hold = w.held_statement.empty() ? type == SQLITE_TRACE_ROW
                                                   : type == SQLITE_TRACE_STMT && sql &&
                                                         std::string_view(sql).starts_with(w.held_statement);
        if (hold && !w.held && w.skip > 0) {
            --w.skip;
            return 0;
        }
        if (hold && !w.held) {
            w.held = true;
            w.changed.notify_all();
            w.changed.wait_for(lock, std::chrono::seconds(120), [&] { return w.stop_asked; });
        }
        return 0;
    }
    void reset(const std::string& statement, int skipped = 0)
    {
        std::lock_guard lock(mutex);
        armed = held = stop_asked = false;
        held_statement = statement;
        skip = skipped;
        events = 0;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string held_statement;
    // Matching events let through before the one held.
    int skip = 0;
    bool armed = false;
    bool held = false;
    bool stop_asked = false;
    long events = 0;
};

// Judges every song missing; on the first, arms the watch on the cleaner's connection.
class watching_the_connection : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        if (!installed) {
            installed = true;
            sqlite3_trace_v2(core2::dbo_manager::instance().dbo(0)->connection().handle(),
                             SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &work_after_stop::on_event, nullptr);
            std::lock_guard lock(work_after_stop::instance().mutex);
            work_after_stop::instance().armed = true;
        }
        return true;
    }
    bool installed = false;
};

// A stop while the cleaner reads the songs of a large library, while it deletes the missing
// ones, or while it waits for another connection's write to end, cuts that work short: the
// cleaner does no more than finish the step it was in (it never reads the whole list again),
// deletes no song and removes no artwork.
TEST_F(Cleaner, AStopDuringAReadTheDeletionOrALockWaitCutsItAndDeletesNothing)
{
    constexpr int songs = 20000;
    add_numbered_songs(songs, {}, false);
    touch(artworks() / "unused.jpg");
    const std::int64_t unused = add_artwork((artworks() / "unused.jpg").string());
    struct stop_case
    {
        const char* name;
        // Empty: the first row read after the first song is judged.
        std::string held_statement;
        // Whether another connection holds a write transaction all along.
        bool writer;
        // Matching statements let through first (rows already deleted when the stop comes).
        int skipped = 0;
    };
    const stop_case cases[] = {
        {"a read", "", false},
        {"the deletion", "DELETE FROM songs", false},
        {"the deletion of a row after others", "DELETE FROM songs", false, 31},
        {"a wait for another connection's write", "BEGIN IMMEDIATE", true},
    };
    auto& cleaner = core2::cleaner::instance();
    work_after_stop& watch = work_after_stop::instance();
    for (const stop_case& c : cases) {
        SCOPED_TRACE(std::string("stop during ") + c.name);
        watch.reset(c.held_statement, c.skipped);
        // The other connection's write transaction, ended when the case ends.
        struct write_transaction
        {
            bool open = false;
            ~write_transaction()
            {
                if (open)
                    service_test::library().exec("ROLLBACK");
            }
        } writing;
        if (c.writer) {
            writing.open = service_test::library().exec("BEGIN IMMEDIATE");
            ASSERT_TRUE(writing.open);
        }
        watching_the_connection chain;
        cleaner.start(chain, 0);
        {
            std::unique_lock lock(watch.mutex);
            ASSERT_TRUE(watch.changed.wait_for(lock, std::chrono::seconds(120), [&] { return watch.held; }));
        }
        // The stop is asked for while the cleaner is held in that step, which goes on only then.
        auto stopped = std::async(std::launch::async, [&] { cleaner.stop(); });
        ASSERT_TRUE(test_support::poll_until([&] { return cleaner.stopping(); }, std::chrono::seconds(120),
                                             std::chrono::milliseconds(1)));
        {
            std::lock_guard lock(watch.mutex);
            watch.stop_asked = true;
            watch.changed.notify_all();
        }
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        stopped.get();
        long events;
        {
            std::lock_guard lock(watch.mutex);
            events = watch.events;
            watch.armed = false;
        }
        EXPECT_LT(events, songs / 4);
        EXPECT_EQ(count("SELECT count(*) FROM songs"), songs);
        EXPECT_TRUE(artwork_exists(unused));
        EXPECT_TRUE(fs::exists(artworks() / "unused.jpg"));
    }
}

} // namespace
