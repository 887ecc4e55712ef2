// What the storage-device dialog asks of the core: the device manager's slots, imports and
// syncs, the device importer of the import manager, and the news that the library changed.
// The program uses the process-wide services; tests put a recording double in their place.
#pragma once

#include "core/devices/device_import_port.h"
#include "core/devices/usb_device.h"

#include <functional>
#include <string>
#include <vector>

class DeviceDialogPort
{
public:
    // (status, slot), as the device manager reports an import's or a sync's end.
    using callback = std::function<void(int status, int slot)>;

    virtual ~DeviceDialogPort() = default;

    virtual int add_device(const core2::usb_device& device) = 0;
    virtual void remove_device(int slot) = 0;
    virtual void add_importer(int type) = 0;
    // Starts the import of the slot's device, or tells why it did not start.
    virtual core2::device_import_result import_device(int slot, const std::string& database_path,
                                                      const std::vector<std::string>& roots, int batch_size,
                                                      const std::vector<std::string>& excluded,
                                                      callback on_finished) = 0;
    virtual bool sync_device(int slot, callback on_result) = 0;
    // Tells the views that songs may have reached the library (an import or a merge ended);
    // called on the interface thread.
    virtual void library_changed() = 0;

    // The process-wide services (device manager, import manager, interface bridge).
    static DeviceDialogPort& standard();
    // The port dialogs use from now on; null restores the standard one. Tests only.
    static void use(DeviceDialogPort* port);
    static DeviceDialogPort& current();
};
