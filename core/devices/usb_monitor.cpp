/*
 * Turns the result of a storage scan into a list of device records and hands it to the device
 * monitor, which works out the differences; the mount table watcher runs the same scan through its
 * callback.
 */
#include "core/devices/usb_monitor.h"

#include <cstdio>

void UsbDeviceLinux::assign(const core2::usb_device& other)
{
    info_.id = other.id();
    info_.friendly_name = other.friendly_name();
    info_.vendor_name = other.vendor_name();
    info_.product_name = other.product_name();
    info_.mount_point = other.mount_point();
    info_.vendor_number = other.vendor_number();
    info_.product_number = other.product_number();
}

namespace core2 {

usb_device* create_usb_device()
{
    return new UsbDeviceLinux;
}

usb_device* create_usb_device(const usb_device& other)
{
    return new UsbDeviceLinux(other);
}

} // namespace core2

UsbMonitor::UsbMonitor(std::unique_ptr<core2::usb_storage_scanner> scanner, core2::usb_device_monitor& monitor,
                       std::optional<std::string> watched_mount_table)
    : scanner_(std::move(scanner)), monitor_(monitor)
{
    if (!scanner_)
        scanner_ = std::make_unique<core2::udev_usb_scanner>();
    // Made last, since its callback needs scanner_ in place.
    if (watched_mount_table)
        watcher_ = std::make_unique<core2::usb_storage_watcher>([this] { scanUsbDevices(); }, *watched_mount_table);
}

// Members go in reverse order, so the watcher ends before the scanner its callback uses.
UsbMonitor::~UsbMonitor() = default;

void UsbMonitor::scanUsbDevices()
{
    std::optional<std::vector<core2::usb_storage_info>> found = scanner_->scan();
    // Returning before the update matters: an empty list would report the listed devices as
    // detached.
    if (!found) {
        std::printf("ERROR: UsbMonitor: the USB storage scan failed\n");
        return;
    }
    auto list = std::make_unique<core2::usb_devices_list>();
    for (core2::usb_storage_info& info : *found) {
        UsbDeviceLinux device(std::move(info));
        list->add(device);
    }
    // update takes ownership, hence the release.
    monitor_.update(list.release());
}
