/*
 * Carries device imports over to the process-wide import manager, under one fixed importer id. A
 * job has to be added before the start, because adding it is what creates the importer and a start
 * without one is refused. An atomic flag, set at the start and cleared when the import's end is
 * reported, lets other threads see that an import is still under way.
 */
#include "core/devices/import_manager_device_port.h"

#include "core/import/import_manager.h"
#include "core/import/importer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace core2 {

namespace {

bool has_device_importer()
{
    const std::vector<int> held = import_manager::instance().importer_ids();
    return std::find(held.begin(), held.end(), device_importer_id) != held.end();
}

// The texts are read as UTF-8 whatever the platform's own narrow encoding is, so non-ASCII folder
// names survive on Windows too.
std::vector<std::filesystem::path> paths_of(const std::vector<std::string>& texts)
{
    std::vector<std::filesystem::path> paths;
    paths.reserve(texts.size());
    for (const std::string& text : texts)
        paths.push_back(std::filesystem::u8path(text));
    return paths;
}

} // namespace

import_manager_device_port& import_manager_device_port::instance()
{
    static import_manager_device_port port;
    return port;
}

bool import_manager_device_port::is_busy()
{
    if (running_)
        return true;
    // The importer's existence is checked first, so before the first job the answer is false
    // without asking the manager about an id it does not hold.
    return has_device_importer() && import_manager::instance().is_busy(device_importer_id);
}

void import_manager_device_port::add_source(const device_import_job& job)
{
    import_manager& manager = import_manager::instance();
    manager.add_importer(device_importer_id);
    // The source is handed over as a raw pointer and no copy of the pointer is kept here.
    manager.add_source(device_importer_id, new device_directories_tree_source(
                                               paths_of(job.roots), job.batch_size, paths_of(job.excluded),
                                               job.database_id, job.device_id, job.device_root));
}

bool import_manager_device_port::start(progress_callback progress, finish_callback finish)
{
    if (!has_device_importer()) {
        std::printf("device_manager::import: ERROR: no device importer\n");
        return false;
    }
    if (!progress)
        progress = [](int) {};
    // Set before the manager starts: a short import could finish before that call returns, and
    // setting the flag afterwards would leave the port busy for good.
    running_ = true;
    import_manager::instance().start(device_importer_id, std::move(progress),
                                     [this, finish = std::move(finish)](int changed, int checked) {
                                         // Cleared before the callback, so this flag no longer
                                         // blocks a caller that asks for the next import from
                                         // inside it.
                                         running_ = false;
                                         if (finish)
                                             finish(changed, checked);
                                     });
    return true;
}

void import_manager_device_port::stop()
{
    if (has_device_importer())
        import_manager::instance().stop(device_importer_id);
}

} // namespace core2
