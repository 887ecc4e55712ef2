// The device manager with the import manager's own device importer, over a folder that stands
// for a mounted drive with tagged music: the songs land in the device's database, the library
// is untouched until the device is synced into it.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/devices/device_manager.h"
#include "core/devices/device_sync_command.h"
#include "core/devices/import_manager_device_port.h"
#include "core/devices/usb_monitor.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "platform/private_folder.h"
#include "support/audio_files.h"
#include "support/diverging_libraries.h"
#include "support/fake_usb_scanner.h"
#include "support/file_bytes.h"
#include "support/fixed_mode_drive.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include "device_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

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
                                  core2::async_queue::instance(), 20s};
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
    EXPECT_EQ(manager.state(slot), -1);
    EXPECT_NE(imported.get(), -100);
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

} // namespace
