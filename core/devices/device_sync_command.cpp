#include "core/devices/device_sync_command.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/import/device_paths.h"
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"

#include <cstdio>
#include <filesystem>

namespace core2 {

device_sync_command::device_sync_command(int slot, int database_id, const std::string& device_id, callback on_result,
                                         usb_device_monitor& monitor)
    : sequential_command(database_id, 0), slot_(slot), device_id_(device_id)
{
    result_connection_ = result_.connect(std::move(on_result));
    detached_connection_ = monitor.connect_detached(
        [cancelled = cancelled_, id = device_id_](const usb_device& device) {
            if (device.id() == id)
                *cancelled = true;
        });
}

device_sync_command::~device_sync_command()
{
    detached_connection_.disconnect();
    result_connection_.disconnect();
    if (!released_)
        dbo_manager::instance().release_device(database_id);
}

void device_sync_command::on_device_detached(const usb_device& device)
{
    if (device.id() == device_id_)
        *cancelled_ = true;
}

void device_sync_command::execute()
{
    const int result = *cancelled_ ? int(device_sync_detached) : sync();
    dbo_manager::instance().release_device(database_id);
    released_ = true;
    answered_ = true;
    result_(result, slot_);
}

void device_sync_command::answer_failed() noexcept
{
    answer_once(answered_, [&] { result_(device_sync_merge_failed, slot_); });
}

int device_sync_command::sync()
{
    orm::dbo& device = *dbo_manager::instance().dbo(database_id);
    // Always a whole copy of the device's database: its journal may have moved on by other
    // routes than this library's merges (another computer, a new database), and a diff since
    // a mark would then miss changes. The merge itself still takes only the device's journal
    // rows after this library's mark for it as deletions, so the result is the same.
    const std::int64_t since_id = 0;
    std::error_code ec;
    // The diff is opened as a registered database, which is never reached through a link:
    // its folder, the program's own, is named by its real path, so that a link on the way to
    // the user's data folder (a home moved to another disk) still works.
    std::filesystem::path folder = settings_store::instance().get("p2p_path");
    if (std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec); !ec)
        folder = real;
    const std::filesystem::path path = folder / "db.get";
    // A file left by an interrupted sync would make the diff fail.
    std::filesystem::remove(path, ec);

    int result;
    const int diff = sync_manager::db_diff(device, path.string(), since_id, true);
    if (diff < 0) {
        std::printf("device_sync_command::execute: ERROR: sync_manager::db_diff returned %i!\n", diff);
        result = device_sync_diff_failed;
    } else if (diff == 0) {
        std::printf("device_sync_command::execute: sync_manager::db_diff: db is empty!\n");
        result = device_sync_nothing_to_merge;
    } else {
        const int diff_id = dbo_manager::instance().use_device(path.string());
        if (diff_id == didNone) {
            std::printf("device_sync_command::execute: ERROR: dbo_manager::instance ().use_device returned didNone!\n");
            result = device_sync_no_database_id;
        } else {
            orm::dbo& source = *dbo_manager::instance().dbo(diff_id);
            prepared_statements::instance().prepare(diff_id);
            {
                sync_manager::merger merger(source, *dbo_manager::instance().dbo(0));
                if (merger.merge()) {
                    std::printf("   device_sync_command::execute: merged OK\n");
                    result = device_sync_merged;
                } else {
                    std::printf("   device_sync_command::execute: ERROR: merge failed!\n");
                    result = device_sync_merge_failed;
                }
            }
            dbo_manager::instance().release_device(diff_id);
            // The songs the library took from the device earlier lie where the device is mounted
            // now: the merge keeps the path a song came with.
            if (result == device_sync_merged)
                follow_device_paths(device, *dbo_manager::instance().dbo(0));
        }
    }
    if (std::filesystem::exists(path, ec))
        std::filesystem::remove(path, ec);
    return result;
}

} // namespace core2
