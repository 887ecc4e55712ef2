// The device manager's way to the import manager's device importer (importer type 6): each
// job becomes a device_directories_tree_source for the device's database id.
#pragma once

#include "core/devices/device_import_port.h"

#include <atomic>

namespace core2 {

class import_manager_device_port : public device_import_port
{
public:
    // The port of the process-wide device manager.
    static import_manager_device_port& instance();

    // Busy from start until the finish callback has run, not only while the importer's
    // thread walks the folders: its last batches and its end are written after that.
    bool is_busy() override;
    void add_source(const device_import_job& job) override;
    bool start(progress_callback progress, finish_callback finish) override;
    void stop() override;

private:
    std::atomic<bool> running_{false};
};

} // namespace core2
