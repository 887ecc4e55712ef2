// Merges the changes of a device's own database into the library: a whole copy of the
// device database (written as "db.get" in the transfer folder) merged into database 0.
#pragma once

#include "core/devices/usb_device_monitor.h"
#include "core/library/command.h"

#include <boost/signals2.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orm {
class dbo;
}

namespace core2 {

// Results of a device sync.
enum device_sync_result : int {
    device_sync_merged = 0,
    device_sync_nothing_to_merge = 1,
    device_sync_detached = 2,
    device_sync_diff_failed = -1,
    device_sync_no_database_id = -2,
    device_sync_merge_failed = -3,
};

class device_sync_command : public sequential_command
{
public:
    using callback = std::function<void(int result, int slot)>;

    // `database_id` is the device database, registered for this command alone: the command
    // releases it when it has run (or is deleted unrun).
    device_sync_command(int slot, int database_id, const std::string& device_id, callback on_result,
                        usb_device_monitor& monitor = usb_device_monitor::instance());
    ~device_sync_command() override;

    void execute() override;
    // Reports device_sync_merge_failed unless it has reported.
    void answer_failed() noexcept override;
    // Cancels the sync when `device` is the command's.
    void on_device_detached(const usb_device& device);

private:
    int sync();

    int slot_;
    std::string device_id_;
    // Shared with the detach slot, which may still run while the command is deleted.
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    boost::signals2::signal<void(int, int)> result_;
    boost::signals2::scoped_connection result_connection_;
    boost::signals2::scoped_connection detached_connection_;
    bool released_ = false;
    bool answered_ = false;
};

} // namespace core2
