// Watches for USB storage coming, going and being mounted elsewhere: a udev monitor on
// block devices of the USB bus and the mount table, both read through the Qt event loop of
// the thread that makes the watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace core2 {

class usb_storage_watcher
{
public:
    // `on_change` runs on the watcher's thread after each udev event of a USB block device
    // and after each change of the mount table at `mountinfo_path` (a file that is not a
    // mount table never reports one).
    explicit usb_storage_watcher(std::function<void()> on_change,
                                 const std::string& mountinfo_path = "/proc/self/mountinfo");
    ~usb_storage_watcher();
    usb_storage_watcher(const usb_storage_watcher&) = delete;
    usb_storage_watcher& operator=(const usb_storage_watcher&) = delete;

    // False when udev's monitor could not be set up; then only the mount table is watched.
    bool watching_devices() const { return monitor_ != nullptr; }

private:
    void read_device_events();

    std::function<void()> on_change_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::unique_ptr<QSocketNotifier> device_notifier_;
    int mounts_fd_ = -1;
    std::unique_ptr<QSocketNotifier> mounts_notifier_;
};

} // namespace core2
