#include "core/devices/usb_device_monitor.h"

#include <utility>
#include <vector>

namespace core2 {

usb_device_monitor& usb_device_monitor::instance()
{
    static usb_device_monitor monitor;
    return monitor;
}

usb_device_monitor::usb_device_monitor() : current_(std::make_shared<usb_devices_list>()) {}

usb_device_monitor::~usb_device_monitor() = default;

void usb_device_monitor::update(usb_devices_list* devices)
{
    std::shared_ptr<usb_devices_list> next(devices ? devices : new usb_devices_list);
    std::shared_ptr<usb_devices_list> old;
    // The differences are worked out and the list replaced under the lock; the signals are
    // emitted after it is let go, so that a slot may take a while (or ask for the devices)
    // without holding up another thread's look at the list. Both lists live until the
    // events are out: a detached record is the old list's, the others the new one's.
    std::vector<std::pair<signal_type*, const usb_device*>> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = current_;
        for (const auto& [id, old_device] : *old) {
            if (const usb_device* now = next->find(id)) {
                const std::string mount = now->mount_point();
                if (!mount.empty() && mount != old_device->mount_point())
                    events.emplace_back(&changed_, now);
            } else {
                events.emplace_back(&detached_, old_device.get());
            }
        }
        for (const auto& [id, new_device] : *next)
            if (!old->find(id))
                events.emplace_back(&attached_, new_device.get());
        current_ = next;
    }
    for (const auto& [signal, device] : events)
        (*signal)(*device);
}

usb_devices_list* usb_device_monitor::devices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return new usb_devices_list(*current_);
}

} // namespace core2
