#include "core/devices/device_import_port.h"

#include <cstdio>

namespace core2 {

namespace {

// Stands in while this build has no device importer: every import is refused.
class no_device_importer : public device_import_port
{
public:
    bool is_busy() override { return false; }
    void add_source(const device_import_job&) override {}
    bool start(progress_callback, finish_callback) override
    {
        std::printf("device_manager::import: ERROR: no device importer\n");
        return false;
    }
    void stop() override {}
};

} // namespace

device_import_port& default_device_import_port()
{
    static no_device_importer port;
    return port;
}

} // namespace core2
