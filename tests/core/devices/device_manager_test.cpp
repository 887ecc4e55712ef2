// The device manager over a folder that stands for a mounted drive: import into the
// device's own database, sync into the library, and what detaching does meanwhile.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/devices/device_manager.h"
#include "core/devices/device_sync_command.h"
#include "core/devices/usb_monitor.h"
#include "core/library/async_queue.h"
#include "support/diverging_libraries.h"
#include "support/fake_device_importer.h"
#include "support/fake_usb_scanner.h"
#include "support/poll_until.h"
#include "support/temp_dir.h"

#include "device_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using devicetest::awaited;
using devicetest::count;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrolinde_test::fake_device_importer;
using tavrolinde_test::temp_dir;

// Blocks the command worker until released, so that later commands wait.
class gate_command : public core2::sequential_command
{
public:
    explicit gate_command(std::shared_future<void> open) : sequential_command(0, 10), open_(std::move(open)) {}
    void execute() override { open_.wait(); }

private:
    std::shared_future<void> open_;
};

class DeviceManager : public testing::Test
{
protected:
    DeviceManager()
    {
        libtest::use_temporary_library();
        core2::settings_store::instance().set("user_id", "0123456789abcdef0123456789abcdef");
        core2::settings_store::instance().set("p2p_path", transfers.path().string());
        for (const char* table : {"songs", "artists", "sync_points"})
            library().exec(std::string("DELETE FROM ") + table);
        for (const char* song : {"music/one.mp3", "music/two.flac", "music/deeper/three.mp3"})
            write(song, std::string("audio of ") + song);
        write("music/cover.jpg", "not music");
        fs::create_directories(drive.path() / ".Tavrolinde");
    }

    void write(const std::string& name, const std::string& bytes)
    {
        fs::create_directories((drive.path() / name).parent_path());
        std::ofstream(drive.path() / name, std::ios::binary) << bytes;
    }
    orm::dbo& library() { return *core2::dbo_manager::instance().dbo(0); }
    std::string database_file() const { return (drive.path() / ".Tavrolinde" / "tavrolinde.db").string(); }
    std::vector<std::string> music() const { return {(drive.path() / "music").string()}; }

    UsbDeviceLinux stick(const std::string& id = "Stick_1234-0:0-part1")
    {
        core2::usb_storage_info info = tavrolinde_test::usb_volume(id, drive.path().string());
        return UsbDeviceLinux(info);
    }
    // Lists `devices` as the current scan of the monitor.
    void scan(const std::vector<UsbDeviceLinux>& devices)
    {
        auto* list = new core2::usb_devices_list;
        for (const auto& d : devices)
            list->add(d);
        monitor.update(list);
    }
    bool import(int slot, awaited& done)
    {
        return manager.import_device(slot, database_file(), music(), 20, {}, done.callback());
    }

    temp_dir drive;
    temp_dir transfers;
    core2::usb_device_monitor monitor;
    fake_device_importer importer;
    core2::async_queue queue;
    core2::device_manager manager{monitor, importer, queue};
};

TEST_F(DeviceManager, ImportsIntoTheDeviceDatabaseThenSyncsItsSongsIntoTheLibraryOnce)
{
    const UsbDeviceLinux device = stick();
    const int slot = manager.add_device(device);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(manager.slot_of(device.id()), 0);

    awaited imported;
    ASSERT_TRUE(import(slot, imported));
    EXPECT_EQ(imported.get(), 0);
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::idle);
    {
        auto on_device = libtest::open_library(database_file());
        EXPECT_EQ(count(*on_device, "SELECT COUNT(*) FROM songs"), 3);
    }
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 0);

    // The caller syncs once the import has finished with 0.
    awaited first, second;
    ASSERT_TRUE(manager.sync_device(slot, first.callback()));
    EXPECT_EQ(first.get(), core2::device_sync_merged);
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 3);
    EXPECT_EQ(count(library(), "SELECT COUNT(DISTINCT song_content_hash) FROM songs"), 3);
    // Every sync merges a whole copy; with nothing changed it changes nothing.
    const std::int64_t journal = count(library(), "SELECT MAX(cl_id) FROM change_log");
    ASSERT_TRUE(manager.sync_device(slot, second.callback()));
    EXPECT_EQ(second.get(), core2::device_sync_merged);
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 3);
    EXPECT_EQ(count(library(), "SELECT MAX(cl_id) FROM change_log"), journal);
    EXPECT_FALSE(fs::exists(transfers.path() / "db.get"));
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::idle);

    manager.remove_device(slot);
    EXPECT_EQ(manager.state(slot), -1);
    EXPECT_EQ(manager.slot_of(device.id()), -1);
    EXPECT_FALSE(manager.sync_device(slot, {}));
}

// The diff of a sync lies in the program's own transfer folder, which the user may reach
// through a link (a data folder moved to another disk): the sync still merges it.
TEST_F(DeviceManager, SyncsThroughATransferFolderReachedByALink)
{
    temp_dir elsewhere;
    const fs::path linked = elsewhere.path() / "transfers";
    fs::create_directory_symlink(transfers.path(), linked);
    core2::settings_store::instance().set("p2p_path", linked.string());
    const int slot = manager.add_device(stick());
    awaited imported, synced;
    ASSERT_TRUE(import(slot, imported));
    ASSERT_EQ(imported.get(), 0);
    ASSERT_TRUE(manager.sync_device(slot, synced.callback()));
    EXPECT_EQ(synced.get(), core2::device_sync_merged);
    EXPECT_FALSE(fs::exists(transfers.path() / "db.get"));
}

// The detach runs on the window's thread: it asks the import to stop and returns, and the
// import's end frees the slot. Meanwhile the device, put back, is told its earlier import is
// still ending, and another device that another import runs.
TEST_F(DeviceManager, ADetachDuringAnImportReturnsAtOnceAndTheImportsEndFreesTheSlot)
{
    const UsbDeviceLinux device = stick(), other = stick("Other_99-0:0-part1");
    scan({device, other});
    const int slot = manager.add_device(device), other_slot = manager.add_device(other);
    importer.hold();
    awaited imported, refused;
    ASSERT_TRUE(import(slot, imported));
    EXPECT_EQ(manager.start_import(other_slot, database_file(), music(), 20, {}, refused.callback()),
              core2::device_import_result::another_import_runs);
    EXPECT_EQ(manager.state(other_slot), core2::device_wrapper::idle);
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::importing);

    // The device is pulled out; the dialog that took its slot goes with it and gives the slot
    // back too. The import cannot end before both calls have returned.
    devicetest::watched_call detach = devicetest::watched_call::run([&] {
        scan({other});
        manager.remove_device(slot);
    });
    importer.release();
    detach.thread.join();
    ASSERT_TRUE(detach.returned) << "the detach waited for the import's end";
    EXPECT_EQ(importer.stops, 1);
    EXPECT_EQ(manager.slot_of(device.id()), -1);

    ASSERT_TRUE(importer.wait_finished());
    EXPECT_EQ(imported.get(), 0);
    EXPECT_TRUE(test_support::poll_until([&] { return manager.state(slot) == -1; }, 60s));
    EXPECT_EQ(manager.add_device(device), slot);
    EXPECT_EQ(manager.state(other_slot), core2::device_wrapper::idle);
}

TEST_F(DeviceManager, ADevicePutBackWhileItsImportEndsIsToldSo)
{
    const UsbDeviceLinux device = stick();
    scan({device});
    const int slot = manager.add_device(device);
    importer.hold();
    awaited imported, refused, again;
    ASSERT_TRUE(import(slot, imported));
    scan({});
    scan({device});
    const int back = manager.add_device(device);
    ASSERT_NE(back, slot);
    EXPECT_EQ(manager.start_import(back, database_file(), music(), 20, {}, refused.callback()),
              core2::device_import_result::earlier_import_ending);
    EXPECT_EQ(manager.state(back), core2::device_wrapper::idle);
    importer.release();
    ASSERT_TRUE(importer.wait_finished());
    EXPECT_TRUE(test_support::poll_until([&] { return manager.state(slot) == -1; }, 60s));
    EXPECT_EQ(manager.start_import(back, database_file(), music(), 20, {}, again.callback()),
              core2::device_import_result::started);
    EXPECT_EQ(again.get(), 0);
}

// A device database that is no database (a damaged file): nothing is imported, the caller
// hears why, and the file is left as it was.
TEST_F(DeviceManager, ADamagedDeviceDatabaseIsRefused)
{
    {
        std::ofstream damaged(database_file(), std::ios::binary);
        damaged << std::string(4096, '\x5a');
    }
    const int slot = manager.add_device(stick());
    awaited refused;
    EXPECT_EQ(manager.start_import(slot, database_file(), music(), 20, {}, refused.callback()),
              core2::device_import_result::database_unusable);
    EXPECT_EQ(manager.state(slot), core2::device_wrapper::idle);
    EXPECT_EQ(std::filesystem::file_size(database_file()), 4096u);
}

TEST_F(DeviceManager, ADeviceDetachedBeforeItsSyncRunsIsNotMerged)
{
    const UsbDeviceLinux device = stick();
    scan({device});
    const int slot = manager.add_device(device);
    awaited imported;
    ASSERT_TRUE(import(slot, imported));
    ASSERT_EQ(imported.get(), 0);

    std::promise<void> open;
    queue.push(new gate_command(open.get_future().share()));
    awaited synced;
    ASSERT_TRUE(manager.sync_device(slot, synced.callback()));
    scan({});
    EXPECT_EQ(manager.state(slot), -1);
    open.set_value();
    EXPECT_EQ(synced.get(), core2::device_sync_detached);
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM songs"), 0);
    EXPECT_EQ(count(library(), "SELECT COUNT(*) FROM sync_points"), 0);
}

TEST_F(DeviceManager, RunsOutOfSlotsAndDatabaseIds)
{
    std::vector<UsbDeviceLinux> devices;
    for (int i = 0; i < 10; ++i)
        devices.push_back(stick("Stick_" + std::to_string(i)));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(manager.add_device(devices[i]), i);
    EXPECT_EQ(manager.add_device(devices[9]), -1);
    // The same id again, after a slot was freed, maps to the newer slot.
    manager.remove_device(4);
    EXPECT_EQ(manager.add_device(devices[0]), 4);
    EXPECT_EQ(manager.slot_of(devices[0].id()), 4);

    awaited imported;
    ASSERT_TRUE(import(1, imported));
    ASSERT_EQ(imported.get(), 0);
    std::vector<int> taken;
    for (int id; (id = core2::dbo_manager::instance().use_device(transfers.file("x.db"))) != core2::didNone;)
        taken.push_back(id);
    awaited no_id, no_import;
    EXPECT_TRUE(manager.sync_device(1, no_id.callback()));
    EXPECT_EQ(no_id.get(), core2::device_sync_no_database_id);
    EXPECT_FALSE(import(2, no_import));
    EXPECT_EQ(manager.state(2), core2::device_wrapper::idle);
    for (int id : taken)
        core2::dbo_manager::instance().release_device(id);
}

} // namespace
