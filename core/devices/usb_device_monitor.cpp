#include "core/devices/usb_device_monitor.h"

namespace core2 {

usb_device_monitor& usb_device_monitor::instance()
{
    static usb_device_monitor monitor;
    return monitor;
}

usb_device_monitor::usb_device_monitor() : current_(std::make_unique<usb_devices_list>()) {}

usb_device_monitor::~usb_device_monitor() = default;

void usb_device_monitor::update(usb_devices_list* devices)
{
    std::unique_ptr<usb_devices_list> next(devices ? devices : new usb_devices_list);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, old_device] : *current_) {
        if (const usb_device* now = next->find(id)) {
            const std::string mount = now->mount_point();
            if (!mount.empty() && mount != old_device->mount_point())
                changed_(*now);
        } else {
            detached_(*old_device);
        }
    }
    for (const auto& [id, new_device] : *next)
        if (!current_->find(id))
            attached_(*new_device);
    current_ = std::move(next);
}

usb_devices_list* usb_device_monitor::devices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return new usb_devices_list(*current_);
}

} // namespace core2
