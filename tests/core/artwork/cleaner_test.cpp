#include "artwork_test_support.h"
#include "support/poll_until.h"

#include "core/db/dbo_manager.h"
#include "core/library/cleaner.h"
#include "core/library/cleaner_drives.h"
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
        core2::settings_store::instance().set("import_scan_dirs",
                                              music().string() + ";" + mount().string() + ";");
        core2::settings_store::instance().set("music_mount_points", "");
    }
    void TearDown() override
    {
        core2::cleaner::instance().stop();
        // A look at a file that a stop left behind ends before what it uses goes.
        EXPECT_TRUE(wait_until([] { return core2::cleaner::helpers_left() == 0; }));
        core2::cleaner::use_mount_tables("", "");
        core2::cleaner::watch_connection(nullptr);
        std::error_code ec;
        fs::permissions(music() / "locked", fs::perms::owner_all, ec);
        core2::service_links::instance().is_importing = nullptr;
    }

    fs::path music() const { return home.path() / "music"; }
    // A scan folder on a drive that is not mounted now.
    fs::path mount() const { return home.path() / "mnt"; }

    bool song_exists(std::int64_t id)
    {
        return count("SELECT count(*) FROM songs WHERE song_id = " + std::to_string(id)) == 1;
    }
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
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(songs - 1) +
            ") INSERT INTO songs (song_title, song_filename, song_artist_id) SELECT printf('Song %04d', i), "
            "'" +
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
    ASSERT_TRUE(wait_until([] { return core2::cleaner::helpers_left() == 0; }));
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

// The rows the cleaner's connection has read since its run began.
std::atomic<long> rows_read{0};

int count_rows(unsigned, void*, void*, void*)
{
    ++rows_read;
    return 0;
}

void count_the_cleaners_rows(sqlite3* connection)
{
    rows_read = 0;
    sqlite3_trace_v2(connection, SQLITE_TRACE_ROW, &count_rows, nullptr);
}

// Notes how many rows of the list the cleaner had read when it came to judge its first song
// (where it first looks at a stop); judges no song missing.
class first_song_reader : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        if (++judged == 1)
            rows_read_first = rows_read.load();
        return false;
    }
    int judged = 0;
    long rows_read_first = -1;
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
    core2::cleaner::watch_connection(&count_the_cleaners_rows);
    cleaner.start(reader, 0);
    wait_for_the_run();
    cleaner.stop();
    core2::cleaner::watch_connection(nullptr);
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

// Installed on the cleaner's connection when its run begins.
void watch_the_cleaners_connection(sqlite3* connection)
{
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &work_after_stop::on_event, nullptr);
}

// Judges every song missing; on the first, arms the watch on the cleaner's connection.
class watching_the_connection : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        if (!armed.exchange(true)) {
            std::lock_guard lock(work_after_stop::instance().mutex);
            work_after_stop::instance().armed = true;
        }
        return true;
    }
    std::atomic<bool> armed{false};
};

// A stop while the cleaner reads the songs of a large library, while it deletes the missing
// ones, or while it waits for another connection's write to end, cuts that work short: the
// cleaner does no more than finish the step it was in (it never reads the whole list again),
// deletes no song but those of the short transactions it committed before, each whole, and
// removes no artwork.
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
    core2::cleaner::watch_connection(&watch_the_cleaners_connection);
    for (const stop_case& c : cases) {
        SCOPED_TRACE(std::string("stop during ") + c.name);
        const std::int64_t songs_before = count("SELECT count(*) FROM songs");
        const char* const journaled =
            "SELECT count(*) FROM change_log WHERE cl_object_type = 3 AND cl_operation = 3";
        const std::int64_t journaled_before = count(journaled);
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
        // The transaction under way went back whole: every song deleted has its journal row.
        const std::int64_t deleted = songs_before - count("SELECT count(*) FROM songs");
        if (c.skipped == 0)
            EXPECT_EQ(deleted, 0);
        else
            EXPECT_LE(deleted, c.skipped);
        EXPECT_EQ(count(journaled) - journaled_before, deleted);
        EXPECT_TRUE(artwork_exists(unused));
        EXPECT_TRUE(fs::exists(artworks() / "unused.jpg"));
    }
}

// A table of mounted file systems as the kernel writes it: the system's own, then `extra`
// mounts (point, type).
void write_mountinfo(const fs::path& file, const std::vector<std::pair<fs::path, std::string>>& extra)
{
    std::ifstream system("/proc/self/mountinfo");
    std::ofstream out(file);
    out << system.rdbuf();
    int id = 9000;
    for (const auto& [point, type] : extra) {
        std::string escaped;
        for (char c : point.string())
            escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        ++id;
        out << id << " 1 0:" << id << " / " << escaped << " rw,relatime shared:1 - " << type << " " << type
            << " rw\n";
    }
}

// The music on a drive of its own. While the drive is not mounted its folder is there, empty
// (so are a point of the system's table and an automount point that nothing is mounted over):
// no song of it is cleaned, and nothing the user made with them goes (playlist entries, the
// journal the other computer reads, the service's copy). A file really deleted from a folder
// that is no drive's (the folder emptied), or from the drive while it is mounted, is cleaned.
TEST_F(Cleaner, ASongOnADriveThatIsNotMountedIsKeptUntilItIsBack)
{
    const fs::path drive = home.path() / "drive";
    const fs::path plain = home.path() / "plain";
    const fs::path system_table_drive = home.path() / "nas";
    const fs::path automount = home.path() / "auto";
    const fs::path mounted = home.path() / "mounted.txt";
    const fs::path not_mounted = home.path() / "not-mounted.txt";
    const fs::path fstab = home.path() / "fstab";
    write_mountinfo(mounted, {{drive, "ext4"}, {automount, "autofs"}});
    write_mountinfo(not_mounted, {{automount, "autofs"}});
    std::ofstream(fstab) << "# the system's table\n/dev/sdz1 " << system_table_drive.string()
                         << " nfs noauto 0 0\n/dev/sdz2 none swap sw 0 0\n";
    core2::settings_store::instance().set("import_scan_dirs", drive.string() + ";" + plain.string() + ";");

    const std::vector<fs::path> on_drive = {drive / "a.mp3", drive / "b.mp3", drive / "sub" / "c.mp3"};
    for (const fs::path& file : on_drive)
        touch(file);
    touch(plain / "x.mp3");
    fs::create_directories(system_table_drive);
    fs::create_directories(automount);
    std::vector<std::int64_t> ids;
    int server_id = 0;
    for (const fs::path& file : {on_drive[0], on_drive[1], on_drive[2], plain / "x.mp3",
                                 system_table_drive / "y.mp3", automount / "z.mp3"})
        ids.push_back(add_song(artist, file.string(), "server-" + std::to_string(server_id++)));
    ASSERT_TRUE(service_test::library().exec("INSERT INTO playlists (playlist_name) VALUES ('Kept')"));
    for (int i : {0, 1, 2})
        ASSERT_TRUE(service_test::library().exec(
            "INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, pls_song_order) SELECT playlist_id, " +
            std::to_string(ids[static_cast<std::size_t>(i)]) + ", " + std::to_string(i + 1) +
            " FROM playlists WHERE playlist_name = 'Kept'"));
    const char* const gone_journal =
        "SELECT count(*) FROM change_log WHERE cl_object_type = 3 AND cl_operation = 3";

    auto& cleaner = core2::cleaner::instance();
    core2::file_cleaner files;
    const auto pass = [&](const fs::path& mountinfo) {
        core2::cleaner::use_mount_tables(mountinfo.string(), fstab.string());
        cleaner.stop();
        cleaner.start(files, 0);
        wait_for_the_run();
    };

    // Mounted: the drive holding songs is remembered.
    pass(mounted);
    EXPECT_EQ(count("SELECT count(*) FROM songs"), 6);
    EXPECT_NE(core2::settings_store::instance().get("music_mount_points").find(drive.string()),
              std::string::npos);

    // Not mounted: the drive's folder is there, empty; the plain folder was really emptied.
    fs::remove_all(drive);
    fs::create_directories(drive);
    fs::remove(plain / "x.mp3");
    pass(not_mounted);
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u})
        EXPECT_TRUE(song_exists(ids[i])) << i;
    EXPECT_FALSE(song_exists(ids[3]));
    EXPECT_EQ(count("SELECT count(*) FROM playlist_songs"), 3);
    EXPECT_EQ(count(gone_journal), 1);
    EXPECT_EQ(count("SELECT count(*) FROM deleted_server_songs"), 1);

    // Mounted again, with b.mp3 deleted from the drive meanwhile: all as before but b.
    for (const fs::path& file : {on_drive[0], on_drive[2]})
        touch(file);
    pass(mounted);
    for (std::size_t i : {0u, 2u, 4u, 5u})
        EXPECT_TRUE(song_exists(ids[i])) << i;
    EXPECT_FALSE(song_exists(ids[1]));
    EXPECT_EQ(count("SELECT count(*) FROM playlist_songs"), 2);
    EXPECT_EQ(count(gone_journal), 2);
}

// The tables as the system writes them: a mount point with a space is written "\040", a later
// mount at a point lies over an earlier one, and swap and comments of the system's table name
// no point.
TEST(CleanerDrives, ReadTheTablesAsTheSystemWritesThem)
{
    tavrolinde_test::temp_dir dir;
    const fs::path mountinfo = dir.path() / "mountinfo";
    const fs::path fstab = dir.path() / "fstab";
    std::ofstream(mountinfo)
        << "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
           "40 27 0:40 / /media/My\\040Disk rw,relatime shared:7 master:1 - vfat /dev/sdb1 rw\n"
           "41 27 0:41 / /net rw,relatime - autofs systemd-1 rw\n"
           "42 27 0:42 / /stacked rw,relatime - autofs systemd-1 rw\n"
           "43 42 0:43 / /stacked rw,relatime - nfs server:/music rw\n"
           "malformed line\n";
    std::ofstream(fstab) << "# comment\n/dev/sdz1 /mnt/nas nfs noauto 0 0\nUUID=1 none swap sw 0 0\n"
                            "/dev/sdz2 /mnt/with\\040space ext4 noauto 0 0\n";
    const core2::cleaner_drives drives =
        core2::cleaner_drives::read(mountinfo.string(), fstab.string(), {"/srv/music/", "relative", "/"});
    struct case_
    {
        const char* path;
        const char* mounted_at;
        const char* away;
    };
    const case_ cases[] = {
        {"/media/My Disk/a.mp3", "/media/My Disk", ""},
        {"/media/Other/a.mp3", "/", ""},
        {"/net/share/a.mp3", "/net", "/net"},
        {"/stacked/a.mp3", "/stacked", ""},
        {"/mnt/nas/a.mp3", "/", "/mnt/nas"},
        {"/mnt/with space/a.mp3", "/", "/mnt/with space"},
        {"/srv/music/sub/a.mp3", "/", "/srv/music"},
        {"/srv/musical/a.mp3", "/", ""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(drives.mounted_at(c.path).point, fs::path(c.mounted_at));
        EXPECT_EQ(drives.away(c.path), fs::path(c.away));
    }
    EXPECT_EQ(drives.remembered(), (std::set<fs::path>{"/srv/music"}));
}

// A file system that stopped answering: its first look at a file waits until the process
// ends. Never destroyed: the wait outlives the test.
class unanswered_step : public core2::has_to_be_cleaned
{
public:
    bool test(const std::string&) override
    {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answered; });
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool answered = false;
};

// Run in a child: the quit while the cleaner waits on a file; prints whether it ended while
// the file system still held the look, and what the library kept.
void quit_while_a_file_is_unanswered(std::int64_t songs_before)
{
    auto& unanswered = *new unanswered_step;
    core2::cleaner::instance().start(unanswered, 0);
    {
        std::unique_lock lock(unanswered.mutex);
        if (!unanswered.changed.wait_for(lock, std::chrono::seconds(60), [&] { return unanswered.entered; }))
            std::exit(3);
    }
    auto quit = std::async(std::launch::async, [] { core_session::instance().stop(); });
    const bool ended = quit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool still_held = !unanswered.answered;
    if (!ended) {
        std::lock_guard lock(unanswered.mutex);
        unanswered.answered = true;
        unanswered.changed.notify_all();
    }
    quit.wait();
    std::fprintf(stderr, "quit ended while the file was held: %d, songs kept: %d\n",
                 ended && still_held ? 1 : 0, count("SELECT count(*) FROM songs") == songs_before ? 1 : 0);
    std::fflush(stderr);
}

// The program's way out while the cleaner waits on a share that stopped answering ends
// without that answer, and the cleaner deleted nothing.
TEST_F(Cleaner, AQuitWhileAFileIsUnansweredEndsAndDeletesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::create_directories(music());
    add_song(artist, (music() / "a.mp3").string(), "");
    add_song(artist, (music() / "b.mp3").string(), "");
    EXPECT_EXIT(
        {
            quit_while_a_file_is_unanswered(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "quit ended while the file was held: 1, songs kept: 1");
}

// While the cleaner deletes many songs (and their entries in a long playlist), another
// connection edits a song, reads a page of the list and adds a playlist entry, again and
// again: every one of them is done, none meets "database is locked".
TEST_F(Cleaner, ABigCleanLetsAnotherConnectionEditMeanwhile)
{
    constexpr int songs = 1000;
    constexpr int entries = 1000;
    add_numbered_songs(songs, {}, false);
    touch(music() / "kept.mp3");
    const std::int64_t kept = add_song(artist, (music() / "kept.mp3").string(), "");
    ASSERT_TRUE(service_test::library().exec("INSERT INTO playlists (playlist_name) VALUES ('Long'); INSERT "
                                             "INTO playlists (playlist_name) VALUES ('Edited');"
                                             "INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, "
                                             "pls_song_order) SELECT (SELECT playlist_id FROM "
                                             "playlists WHERE playlist_name = 'Long'), song_id, song_id FROM "
                                             "songs WHERE song_id <= (SELECT min(song_id) "
                                             "FROM songs) + " +
                                             std::to_string(entries - 1)));
    ASSERT_EQ(count("SELECT count(*) FROM playlist_songs"), entries);

    const std::string path = sqlite3_db_filename(service_test::library().connection().handle(), "main");
    std::atomic<bool> cleaning{true};
    std::vector<std::string> failures;
    int edits = 0;
    int edits_during_the_clean = 0;
    std::thread other([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            failures.push_back("open");
            sqlite3_close(db);
            return;
        }
        // Far longer than one of the cleaner's transactions, far shorter than all of them.
        sqlite3_busy_timeout(db, 2000);
        for (int n = 0; cleaning.load(); ++n) {
            const std::string edit = "BEGIN IMMEDIATE; UPDATE songs SET song_title = 'Edit " +
                                     std::to_string(n) + "' WHERE song_id = " + std::to_string(kept) +
                                     "; INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, "
                                     "pls_song_order) SELECT playlist_id, " +
                                     std::to_string(kept) + ", " + std::to_string(n + 1) +
                                     " FROM playlists WHERE playlist_name = 'Edited'; COMMIT";
            const char* read =
                "SELECT song_id, song_title FROM songs ORDER BY song_title LIMIT 50 OFFSET 100";
            char* error = nullptr;
            for (const std::string& sql : {edit, std::string(read)}) {
                if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) {
                    edits += sql == edit ? 1 : 0;
                } else {
                    failures.push_back(error ? error : "failed");
                    sqlite3_free(error);
                    error = nullptr;
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                }
            }
            if (cleaning.load())
                ++edits_during_the_clean;
            // A user's pace, far quicker than a user's.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sqlite3_close(db);
    });

    core2::file_cleaner files;
    auto& cleaner = core2::cleaner::instance();
    cleaner.start(files, 0);
    wait_for_the_run();
    cleaning = false;
    other.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(edits_during_the_clean, 0);
    EXPECT_EQ(count("SELECT count(*) FROM songs"), 1);
    EXPECT_EQ(count("SELECT playlist_song_count FROM playlists WHERE playlist_name = 'Edited'"), edits);
}

// Installed on the cleaner's connection: when its artwork pass is about to delete (the
// unused covers read), an import links a song to one of them on another connection.
struct linking_import
{
    static linking_import& instance()
    {
        static linking_import the_import;
        return the_import;
    }
    static int on_statement(unsigned, void*, void* statement, void*)
    {
        linking_import& self = instance();
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (!sql)
            return 0;
        const std::string_view text(sql);
        if (text.starts_with("SELECT * FROM artworks WHERE artwork_song_count = 0"))
            self.covers_read = true;
        else if (self.covers_read && !self.linked && text.starts_with("BEGIN")) {
            self.linked = true;
            sqlite3* other = nullptr;
            if (sqlite3_open_v2(self.path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
                self.link_done =
                    sqlite3_exec(other, self.link.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(other);
        }
        return 0;
    }
    static void install(sqlite3* connection)
    {
        sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &on_statement, nullptr);
    }

    std::string path;
    std::string link;
    bool covers_read = false;
    bool linked = false;
    bool link_done = false;
};

// An import links a song to a cover no song used, after the cleaner read the unused covers and
// before it deleted them: that cover stays, file and row, and the song keeps it; the cover no
// song took goes with its file.
TEST_F(Cleaner, ACoverAnImportLinksMeanwhileStays)
{
    touch(artworks() / "taken.jpg");
    touch(artworks() / "unused.jpg");
    touch(music() / "song.mp3");
    const std::int64_t taken = add_artwork((artworks() / "taken.jpg").string());
    const std::int64_t unused = add_artwork((artworks() / "unused.jpg").string());
    const std::int64_t song = add_song(artist, (music() / "song.mp3").string(), "");

    linking_import& import = linking_import::instance();
    import.path = sqlite3_db_filename(service_test::library().connection().handle(), "main");
    import.link = "UPDATE songs SET song_artwork_id = " + std::to_string(taken) +
                  " WHERE song_id = " + std::to_string(song);
    core2::cleaner::watch_connection(&linking_import::install);
    core2::file_cleaner files;
    auto& cleaner = core2::cleaner::instance();
    cleaner.start(files, 0);
    wait_for_the_run();

    EXPECT_TRUE(import.link_done);
    EXPECT_TRUE(artwork_exists(taken));
    EXPECT_TRUE(fs::exists(artworks() / "taken.jpg"));
    EXPECT_EQ(count("SELECT song_artwork_id FROM songs WHERE song_id = " + std::to_string(song)), taken);
    EXPECT_FALSE(artwork_exists(unused));
    EXPECT_FALSE(fs::exists(artworks() / "unused.jpg"));
}

} // namespace
