// The device manager with the import manager's own device importer, over a folder that stands
// for a mounted drive with tagged music: the songs land in the device's database, the library
// is untouched until the device is synced into it.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/devices/device_manager.h"
#include "core/devices/device_sync_command.h"
#include "core/devices/import_manager_device_port.h"
#include "core/devices/usb_monitor.h"
#include "core/import/device_paths.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "platform/private_folder.h"
#include "support/audio_files.h"
#include "support/diverging_libraries.h"
#include "support/fake_usb_scanner.h"
#include "support/file_bytes.h"
#include "support/fixed_mode_drive.h"
#include "support/poll_until.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include "device_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sqlite3.h>
#include <tuple>

namespace {

using devicetest::awaited;
using devicetest::count;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrolinde_test::temp_dir;

std::string titles(orm::dbo& db)
{
    std::string joined;
    db.query_string(
        "SELECT group_concat(song_title || '/' || artist_name, ',') FROM (SELECT song_title, artist_name "
        "FROM songs JOIN artists ON song_artist_id = artist_id ORDER BY song_title)",
        joined);
    return joined;
}

class DeviceImport : public testing::Test
{
protected:
    DeviceImport()
    {
        devicetest::set_import_settings("0123456789abcdef0123456789abcdef", transfers.path());
        for (const char* table : {"songs", "artists", "albums", "sync_points"})
            library().exec(std::string("DELETE FROM ") + table);
        fs::create_directories(drive.path() / "music" / "deeper");
        fs::create_directories(drive.path() / ".Tavrolinde");
        std::ofstream(drive.path() / "music" / "notes.txt") << "not music";
    }
    ~DeviceImport() override { core2::import_manager::instance().remove_importer(core2::device_importer_id); }

    static orm::dbo& library() { return *core2::dbo_manager::instance().dbo(0); }
    std::string database_file() const { return (drive.path() / ".Tavrolinde" / "tavrolinde.db").string(); }
    bool put(const std::string& name, const std::string& format, const std::string& title)
    {
        tavrolinde_test::tagged_audio audio;
        audio.format = format;
        audio.seconds = 1;
        audio.metadata = {{"title", title}, {"artist", "Walker"}, {"album", "Drive"}};
        return tavrolinde_test::make_tagged_audio((drive.path() / "music" / name).string(), audio);
    }
    static UsbDeviceLinux stick(const std::string& id, const fs::path& mount)
    {
        return UsbDeviceLinux(tavrolinde_test::usb_volume(id, mount.string()));
    }
    bool import(int slot, awaited& done)
    {
        return manager.import_device(slot, database_file(), {(drive.path() / "music").string()}, 20, {},
                                     done.callback());
    }

    // First: the process's library file is chosen before the command queue opens it.
    const std::string library_file = libtest::use_temporary_library();
    temp_dir drive;
    temp_dir transfers;
    core2::usb_device_monitor monitor;
    core2::device_manager manager{monitor, core2::import_manager_device_port::instance(),
                                  core2::async_queue::instance()};
};

TEST_F(DeviceImport, ImportsTheDriveIntoItsOwnDatabaseAndSyncsItIntoTheLibrary)
{
    ASSERT_TRUE(put("one.mp3", "mp3", "Drive one"));
    ASSERT_TRUE(put("deeper/two.flac", "flac", "Drive two"));
    const int slot = manager.add_device(stick("Stick_1234-0:0-part1", drive.path()));
    const int other = manager.add_device(stick("Other_99-0:0-part1", transfers.path()));

    awaited imported, refused;
    ASSERT_TRUE(import(slot, imported));
    // One device import at a time, until the running one has reported its end.
    EXPECT_FALSE(import(other, refused));
    EXPECT_EQ(manager.state(other), core2::device_wrapper::idle);
    EXPECT_EQ(imported.get(), 0); // the import's status: it succeeded
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::idle);
    EXPECT_FALSE(core2::import_manager_device_port::instance().is_busy());
    EXPECT_FALSE(core2::import_manager::instance().is_importing());
    {
        auto on_device = libtest::open_library(database_file());
        EXPECT_EQ(titles(*on_device), "Drive one/Walker,Drive two/Walker");
    }
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 0);

    awaited synced;
    ASSERT_TRUE(manager.sync_device(slot, synced.callback()));
    EXPECT_EQ(synced.get(), core2::device_sync_merged);
    EXPECT_EQ(titles(library()), "Drive one/Walker,Drive two/Walker");

    // A second import succeeds too; the unchanged files are not imported again.
    awaited again;
    ASSERT_TRUE(import(slot, again));
    EXPECT_EQ(again.get(), 0);
    {
        auto on_device = libtest::open_library(database_file());
        EXPECT_EQ(titles(*on_device), "Drive one/Walker,Drive two/Walker");
    }
}

// Removing the device stops its import; the slot goes once the importer has ended.
TEST_F(DeviceImport, RemovingTheDeviceStopsItsImport)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(put("song" + std::to_string(i) + ".mp3", "mp3", "Song " + std::to_string(i)));
    const int slot = manager.add_device(stick("Stick_1234-0:0-part1", drive.path()));
    awaited imported;
    ASSERT_TRUE(import(slot, imported));
    manager.remove_device(slot);
    EXPECT_NE(imported.get(), -100);
    EXPECT_TRUE(test_support::poll_until([&] { return manager.state(slot) == -1; }, 60s));
    EXPECT_FALSE(core2::import_manager_device_port::instance().is_busy());
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 0);
}

// The device database was checked and used; then a link to a database off the drive was put
// in its place. Every later open, on whichever thread, refuses it: the sync merges nothing
// from it and a new import does not start; the file behind the link is neither read into
// the library nor changed.
TEST_F(DeviceImport, ADatabaseReplacedByALinkAfterItsCheckIsNeverOpenedThroughIt)
{
    ASSERT_TRUE(put("one.mp3", "mp3", "Drive one"));
    const int slot = manager.add_device(stick("Stick_1234-0:0-part1", drive.path()));
    awaited imported;
    ASSERT_TRUE(import(slot, imported));
    ASSERT_EQ(imported.get(), 0);

    // A library of songs off the drive: the device's own database, moved there.
    const fs::path elsewhere = transfers.path() / "elsewhere.db";
    fs::rename(database_file(), elsewhere);
    fs::create_symlink(elsewhere, database_file());
    const std::string before = tavrolinde_test::read_file(elsewhere);

    awaited synced, refused;
    ASSERT_TRUE(manager.sync_device(slot, synced.callback()));
    EXPECT_EQ(synced.get(), core2::device_sync_diff_failed);
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 0);
    EXPECT_FALSE(import(slot, refused));
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::idle);
    EXPECT_TRUE(tavrolinde_test::read_file(elsewhere) == before) << "the file behind the link changed";
    EXPECT_TRUE(fs::is_symlink(database_file()));
}

// A drive whose file system fixes the modes at mount (exFAT here; FAT alike) shows its
// database folder as open to everybody and cannot make it private: the folder is taken as
// it is, and the import and the sync work there.
TEST_F(DeviceImport, ADriveWhoseModesAreFixedAtMountIsImportedAndSynced)
{
    const fs::path mount = drive.path() / "stick";
    fs::create_directory(mount);
    tavrolinde_test::fixed_mode_drive stick_drive(mount);
    if (!stick_drive.unavailable_reason().empty())
        GTEST_SKIP() << stick_drive.unavailable_reason();
    const fs::path folder = mount / ".Tavrolinde";
    fs::create_directories(folder);
    fs::create_directories(mount / "music");
    ASSERT_EQ(fs::status(folder).permissions(), fs::perms::all);
    ASSERT_TRUE(keep_folder_private(folder.string()));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::all);

    tavrolinde_test::tagged_audio audio;
    audio.format = "mp3";
    audio.seconds = 1;
    audio.metadata = {{"title", "Stick one"}, {"artist", "Walker"}, {"album", "Drive"}};
    ASSERT_TRUE(tavrolinde_test::make_tagged_audio((mount / "music" / "one.mp3").string(), audio));
    const int slot = manager.add_device(stick("Stick_1234-0:0-part1", mount));
    awaited imported, synced;
    ASSERT_TRUE(manager.import_device(slot, (folder / "tavrolinde.db").string(), {(mount / "music").string()},
                                      20, {}, imported.callback()));
    EXPECT_EQ(imported.get(), 0);
    ASSERT_TRUE(manager.sync_device(slot, synced.callback()));
    EXPECT_EQ(synced.get(), core2::device_sync_merged);
    EXPECT_EQ(titles(library()), "Stick one/Walker");
    manager.remove_device(slot);
    // The database the import left there is the user's own for the storage dialog's next check:
    // the drive shows every file as the mounting user's, open to all, with one link.
    ASSERT_TRUE(fs::is_regular_file(folder / "tavrolinde.db"));
    EXPECT_EQ(fs::status(folder / "tavrolinde.db").permissions(), fs::perms::all);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_TRUE(own_file_or_missing((folder / "tavrolinde.db").string() + suffix)) << suffix;
}

// A stick holding, beside a song, a schedule of binaural tones under a song's name, which FFmpeg
// would make endless sound of: its import ends and succeeds, the slot is free again, the song has
// its length in the stick's database, and the schedule none.
TEST_F(DeviceImport, AScheduleOfTonesOnTheStickLeavesTheImportToItsSong)
{
    ASSERT_TRUE(put("one.mp3", "mp3", "Drive one"));
    std::ofstream(drive.path() / "music" / "binaural.mp3") << audio_test::toneSchedule;
    const int slot = manager.add_device(stick("Stick_1234-0:0-part1", drive.path()));
    awaited imported;
    ASSERT_TRUE(import(slot, imported));
    EXPECT_EQ(imported.get(), 0);
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::idle);
    auto on_device = libtest::open_library(database_file());
    const std::string music = (drive.path() / "music").string();
    EXPECT_EQ(count(*on_device, "SELECT song_duration FROM songs WHERE song_filename = '" + music + "/one.mp3'"), 1000);
    EXPECT_EQ(count(*on_device, "SELECT coalesce(max(song_duration), 0) FROM songs WHERE song_filename = '" + music +
                                    "/binaural.mp3'"),
              0);
}

// ---- a stick mounted at another folder ----------------------------------------------------

// The songs' paths of a database, in order.
std::vector<std::string> files_of(orm::dbo& db)
{
    std::vector<std::string> files;
    orm::statement st(db.connection(), "SELECT song_filename FROM songs ORDER BY song_filename");
    while (st.step() == SQLITE_ROW)
        files.push_back(st.get_column<std::string>(0));
    return files;
}

// Adds to `db` a second row of each song, under the folder `to` instead of `from`: what an
// import (and a sync) at a second folder made of a stick before the folder was recorded.
void double_rows(orm::dbo& db, const fs::path& from, const fs::path& to)
{
    std::vector<std::string> columns;
    orm::statement info(db.connection(), "PRAGMA table_info(songs)");
    while (info.step() == SQLITE_ROW)
        if (info.get_column<std::string>(1) != "song_id")
            columns.push_back(info.get_column<std::string>(1));
    std::string names, values;
    for (const std::string& column : columns) {
        names += (names.empty() ? "" : ", ") + column;
        values += (values.empty() ? "" : ", ") +
                  (column == "song_filename"
                       ? "replace(song_filename, '" + from.string() + "/', '" + to.string() + "/')"
                       : column);
    }
    ASSERT_TRUE(db.exec("INSERT INTO songs (" + names + ") SELECT " + values + " FROM songs"));
}

class StickAtAnotherFolder : public DeviceImport
{
protected:
    StickAtAnotherFolder()
    {
        // Songs of these names deleted from the library by a test before would stay out.
        library().exec("DELETE FROM change_log");
        for (const auto& [name, format, title] : {std::tuple{"one.mp3", "mp3", "Drive one"},
                                                  std::tuple{"deeper/two.flac", "flac", "Drive two"}}) {
            tavrolinde_test::tagged_audio audio;
            audio.format = format;
            audio.seconds = 1;
            audio.metadata = {{"title", title}, {"artist", "Walker"}, {"album", "Drive"}};
            fs::create_directories((first / "music" / name).parent_path());
            EXPECT_TRUE(tavrolinde_test::make_tagged_audio((first / "music" / name).string(), audio));
        }
        fs::create_directories(first / ".Tavrolinde");
    }
    static std::string database_at(const fs::path& mount)
    {
        return (mount / ".Tavrolinde" / "tavrolinde.db").string();
    }

    // The stick at `mount`: taken, imported, synced and given back, as the storage dialog does.
    void import_and_sync(const fs::path& mount)
    {
        const int slot = manager.add_device(stick("Stick_1234-0:0-part1", mount));
        awaited imported, synced;
        ASSERT_TRUE(manager.import_device(slot, database_at(mount), {(mount / "music").string()}, 20, {},
                                          imported.callback()));
        ASSERT_EQ(imported.get(), 0);
        ASSERT_TRUE(manager.sync_device(slot, synced.callback()));
        ASSERT_EQ(synced.get(), core2::device_sync_merged);
        manager.remove_device(slot);
        ASSERT_EQ(manager.state(slot), -1);
    }
    // The stick taken out and mounted at `to`; the folder it was mounted at stays behind.
    void move_stick(const fs::path& from, const fs::path& to)
    {
        fs::rename(from, to);
        fs::create_directory(from);
    }
    void expect_once_at(const fs::path& mount)
    {
        const std::vector<std::string> expected = {(mount / "music" / "deeper" / "two.flac").string(),
                                                   (mount / "music" / "one.mp3").string()};
        EXPECT_EQ(files_of(library()), expected);
        EXPECT_EQ(titles(library()), "Drive one/Walker,Drive two/Walker");
        auto on_device = libtest::open_library(database_at(mount));
        EXPECT_EQ(files_of(*on_device), expected);
        for (const std::string& file : files_of(library()))
            EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }

    const fs::path first = drive.path() / "STICK";
    const fs::path second = drive.path() / "STICK1";
};

TEST_F(StickAtAnotherFolder, KeepsEachSongOnceAtTheFolderItIsAtNow)
{
    import_and_sync(first);
    expect_once_at(first);
    move_stick(first, second);
    import_and_sync(second);
    expect_once_at(second);
    // Back at the first folder, and synced twice there.
    fs::remove(first);
    move_stick(second, first);
    import_and_sync(first);
    import_and_sync(first);
    expect_once_at(first);
}

// A stick's database written before its folder was recorded names its songs at the folder of
// that import; one imported at two folders then holds each song twice, and so does the library.
TEST_F(StickAtAnotherFolder, ADatabaseFromBeforeFindsItsSongsAgain)
{
    for (const bool imported_twice : {false, true}) {
        SCOPED_TRACE(imported_twice ? "imported and synced at two folders"
                                    : "imported and synced at one folder");
        for (const char* table : {"songs", "artists", "albums", "sync_points", "change_log"})
            ASSERT_TRUE(library().exec(std::string("DELETE FROM ") + table));
        if (fs::exists(second))
            fs::rename(second, first);
        fs::remove(first / ".Tavrolinde" / "tavrolinde.db");
        import_and_sync(first);
        {
            auto on_device = libtest::open_library(database_at(first));
            ASSERT_TRUE(on_device->exec("DELETE FROM kv_store WHERE kv_key = 'device_root'"));
            if (imported_twice)
                double_rows(*on_device, first, drive.path() / "STICK-old");
        }
        if (imported_twice)
            double_rows(library(), first, drive.path() / "STICK-old");
        ASSERT_EQ(count(library(), "SELECT count(*) FROM songs"), imported_twice ? 4 : 2);
        fs::remove_all(second);
        fs::rename(first, second);
        import_and_sync(second);
        expect_once_at(second);
        EXPECT_EQ(count(library(), "SELECT count(*) FROM deleted_server_songs"), 0);
    }
}

// A path read from a stick's database never leads out of the stick when its rows are moved to
// the folder the stick is at now: a row naming ".." steps stays as it was.
TEST(DeviceRows, ARowWhosePathLeadsOutOfTheStickIsNotMoved)
{
    tavrolinde_test::temp_dir place;
    const fs::path stick = place.path() / "stick";
    fs::create_directories(stick / "music");
    std::ofstream(stick / "music" / "song.mp3") << "a song";
    std::ofstream(place.path() / "outside.mp3") << "not the stick's";
    auto db = libtest::open_library((place.path() / "device.db").string());
    ASSERT_TRUE(db->exec("INSERT INTO artists (artist_name) VALUES ('Walker');"
                         "INSERT INTO albums (album_name) VALUES ('One');"
                         "INSERT INTO songs (song_filename, song_artist_id, song_album_id) VALUES "
                         "('/old/music/song.mp3', 1, 1), ('/old/music/../../outside.mp3', 1, 1)"))
        << db->connection().error_message();

    const core2::device_rows_moved moved = core2::move_device_rows(*db, stick.string());
    EXPECT_TRUE(moved.ok);
    EXPECT_EQ(moved.moved, 1);
    std::string first, second;
    db->query_string("SELECT song_filename FROM songs WHERE song_id = 1", first);
    db->query_string("SELECT song_filename FROM songs WHERE song_id = 2", second);
    EXPECT_EQ(first, (stick / "music" / "song.mp3").string());
    EXPECT_EQ(second, "/old/music/../../outside.mp3");
}

// Blocks the command worker until released, so that later commands wait.
class gate_command : public core2::sequential_command
{
public:
    explicit gate_command(std::shared_future<void> open) : sequential_command(0, 10), open_(std::move(open))
    {
    }
    void execute() override { open_.wait(); }

private:
    std::shared_future<void> open_;
};

// The stick is pulled out while its import ends and the library's worker, which writes that
// end, is busy: the detach (the window's thread) and the dialog's removal of its slot return
// without waiting for the worker, and the slot goes when the import's end has been written.
TEST_F(DeviceImport, APulledStickNeverWaitsForTheBusyWorker)
{
    ASSERT_TRUE(put("one.mp3", "mp3", "Drive one"));
    const UsbDeviceLinux device = stick("Stick_1234-0:0-part1", drive.path());
    auto* listed = new core2::usb_devices_list;
    listed->add(device);
    monitor.update(listed);
    const int slot = manager.add_device(device);
    std::promise<void> open;
    core2::async_queue::instance().push(new gate_command(open.get_future().share()));
    awaited imported, refused;
    ASSERT_TRUE(import(slot, imported));
    // The walk ends (or is cut short by the detach below); the import's writes and its end
    // wait for the worker.
    EXPECT_TRUE(test_support::poll_until(
        [] { return !core2::import_manager::instance().is_busy(core2::device_importer_id); }, 60s));

    devicetest::watched_call detach = devicetest::watched_call::run([&] {
        monitor.update(new core2::usb_devices_list);
        manager.remove_device(slot);
    });
    const bool returned = detach.returned;
    // Put back meanwhile: its earlier import is still ending.
    const int back = manager.add_device(device);
    const core2::device_import_result answer = manager.start_import(
        back, database_file(), {(drive.path() / "music").string()}, 20, {}, refused.callback());
    open.set_value();
    detach.thread.join();
    EXPECT_TRUE(returned) << "the detach waited for the library's worker";
    EXPECT_EQ(answer, core2::device_import_result::earlier_import_ending);
    EXPECT_EQ(imported.get(), 0);
    EXPECT_TRUE(test_support::poll_until([&] { return manager.state(slot) == -1; }, 60s));
    EXPECT_EQ(manager.state(back), core2::device_wrapper::idle);
    EXPECT_FALSE(core2::import_manager_device_port::instance().is_busy());
}

} // namespace
