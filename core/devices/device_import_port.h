// What the device manager needs of the import manager's device importer (importer type 6):
// whether it is busy, handing it a job and starting and stopping it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace core2 {

// One device import: the folders of the device to scan into the device database that is
// registered under `database_id`. The importer makes its device_directories_tree_source
// of it.
struct device_import_job
{
    int database_id = 0;
    std::string device_id;
    std::vector<std::string> roots;
    int batch_size = 20;
    std::vector<std::string> excluded;
    // The device's mount folder now: the database's rows follow the device there.
    std::string device_root;
};

// What the device manager's import_device answers: the import started, or why it did not.
enum class device_import_result : int {
    started = 0,
    // Another device's import runs: one device is imported at a time.
    another_import_runs,
    // The device's own earlier import (it was pulled out and put back) is still ending.
    earlier_import_ending,
    // The device's database cannot be opened or read: nothing is imported.
    database_unusable,
    // No database id is free, the slot is empty or busy, or the importer could not start.
    not_possible,
};

class device_import_port
{
public:
    using progress_callback = std::function<void(int)>;
    // (files found new or changed, files checked); called once when the import has ended,
    // also after a stop.
    using finish_callback = std::function<void(int, int)>;

    virtual ~device_import_port() = default;
    // True while the device importer's run loop is working.
    virtual bool is_busy() = 0;
    // Creates the device importer when there is none and queues the job for it.
    virtual void add_source(const device_import_job& job) = 0;
    // Starts the importer on its queued jobs; false when no import can run.
    virtual bool start(progress_callback progress, finish_callback finish) = 0;
    // Asks the importer to stop; it still calls the finish callback.
    virtual void stop() = 0;
};

} // namespace core2
