/*
 * Forwards what the storage-device dialog asks for to the process-wide device manager, import
 * manager and interface bridge, and picks the port that dialogs get. A dialog takes its port from
 * current() once, when it is built, so a later use() reaches only dialogs built after it.
 */
#include "desktop/devices/device_dialog_port.h"

#include "core/devices/device_manager.h"
#include "core/import/import_manager.h"
#include "desktop/bridge/qcppcore.h"

#include <atomic>

namespace {

class standard_port : public DeviceDialogPort
{
public:
    int add_device(const core2::usb_device& device) override { return core2::device_manager::instance().add_device(device); }
    void remove_device(int slot) override { core2::device_manager::instance().remove_device(slot); }
    void add_importer(int type) override { core2::import_manager::instance().add_importer(type); }
    core2::device_import_result import_device(int slot, const std::string& database_path,
                                              const std::vector<std::string>& roots, int batch_size,
                                              const std::vector<std::string>& excluded,
                                              callback on_finished) override
    {
        return core2::device_manager::instance().start_import(slot, database_path, roots, batch_size,
                                                              excluded, std::move(on_finished));
    }
    bool sync_device(int slot, callback on_result) override
    {
        return core2::device_manager::instance().sync_device(slot, std::move(on_result));
    }
    // Reloads the lists and rebuilds the search index, as after any import.
    void library_changed() override { emit QCppCore::instance().importerFinished(); }
};

// Null stands for the standard port. The pointer is not owned: whoever sets it keeps the object
// alive as long as a dialog or a pending import callback may still call it.
std::atomic<DeviceDialogPort*> chosen{nullptr};

} // namespace

DeviceDialogPort& DeviceDialogPort::standard()
{
    static standard_port port;
    return port;
}

void DeviceDialogPort::use(DeviceDialogPort* port)
{
    chosen = port;
}

DeviceDialogPort& DeviceDialogPort::current()
{
    // Read once into a local, so that a use(nullptr) on another thread between the test and the
    // dereference cannot make the result null.
    DeviceDialogPort* port = chosen;
    return port ? *port : standard();
}
