// The process-wide holder of the last device scan. Each new scan is compared with it and
// the differences are reported, synchronously on the scanning thread, through three signals.
#pragma once

#include "core/devices/usb_device.h"

#include <boost/signals2.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace core2 {

class usb_device_monitor
{
public:
    using signal_type = boost::signals2::signal<void(const usb_device&)>;
    using slot_type = signal_type::slot_type;

    static usb_device_monitor& instance();

    usb_device_monitor();
    ~usb_device_monitor();
    usb_device_monitor(const usb_device_monitor&) = delete;
    usb_device_monitor& operator=(const usb_device_monitor&) = delete;

    // Takes ownership of `devices`, the complete result of a scan, which becomes the current
    // list; then emits changed (a listed device now mounted elsewhere) and detached, in id
    // order, then attached, in id order. No lock is held while the slots run: they may ask
    // for the devices. A record passed to a slot is valid during its call only.
    void update(usb_devices_list* devices);
    // A copy of the current list; the caller deletes it.
    usb_devices_list* devices();

    boost::signals2::connection connect_attached(const slot_type& slot) { return attached_.connect(slot); }
    boost::signals2::connection connect_detached(const slot_type& slot) { return detached_.connect(slot); }
    boost::signals2::connection connect_changed(const slot_type& slot) { return changed_.connect(slot); }

private:
    std::shared_ptr<usb_devices_list> current_;
    std::mutex mutex_;
    signal_type attached_;
    signal_type detached_;
    signal_type changed_;
};

} // namespace core2
