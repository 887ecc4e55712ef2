// USB storage detection: every udev event of a USB block device and every change of the
// mount table runs a full scan, whose list goes to the device monitor.
#pragma once

#include "core/devices/usb_device.h"
#include "core/devices/usb_device_monitor.h"
#include "platform/usb_storage.h"
#include "platform/usb_watcher.h"

#include <memory>
#include <optional>
#include <string>

// The record of a scanned volume.
class UsbDeviceLinux : public core2::usb_device
{
public:
    UsbDeviceLinux() = default;
    explicit UsbDeviceLinux(core2::usb_storage_info info) : info_(std::move(info)) {}
    explicit UsbDeviceLinux(const core2::usb_device& other) { assign(other); }

    std::string friendly_name() const override { return info_.friendly_name; }
    std::string vendor_name() const override { return info_.vendor_name; }
    std::string product_name() const override { return info_.product_name; }
    std::string mount_point() const override { return info_.mount_point; }
    std::int32_t vendor_number() const override { return info_.vendor_number; }
    std::int32_t product_number() const override { return info_.product_number; }
    std::string id() const override { return info_.id; }
    void assign(const core2::usb_device& other) override;

private:
    core2::usb_storage_info info_;
};

class UsbMonitor
{
public:
    // Scans with `scanner` (udev over /proc/self/mountinfo when null) into `monitor`. With
    // `watched_mount_table`, device events and changes of that mount table start scans on
    // the calling thread's event loop; without it, only scanUsbDevices does.
    explicit UsbMonitor(std::unique_ptr<core2::usb_storage_scanner> scanner = nullptr,
                        core2::usb_device_monitor& monitor = core2::usb_device_monitor::instance(),
                        std::optional<std::string> watched_mount_table = std::string("/proc/self/mountinfo"));
    ~UsbMonitor();
    UsbMonitor(const UsbMonitor&) = delete;
    UsbMonitor& operator=(const UsbMonitor&) = delete;

    // One full scan ending in the monitor's update; a failed enumeration keeps the previous
    // list in force.
    void scanUsbDevices();

private:
    std::unique_ptr<core2::usb_storage_scanner> scanner_;
    core2::usb_device_monitor& monitor_;
    std::unique_ptr<core2::usb_storage_watcher> watcher_;
};
