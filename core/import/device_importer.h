// The device importer (type id 6): brings the music files of a storage device into the
// device's own database. It looks files up itself, on its own thread, instead of waiting
// for check commands.
#pragma once

#include "core/import/directory_importer.h"

namespace core2 {

class device_importer : public threaded_importer
{
public:
    device_importer() : threaded_importer(device_importer_id) {}

    void import(device_directories_tree_source& source);

protected:
    void run() override;
    // Reports (-1, 0): the device's import failed.
    void end_failed_job(media_source& source) override;
};

} // namespace core2
