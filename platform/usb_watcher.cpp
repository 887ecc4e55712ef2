/*
 * Turns two kinds of event into one callback: udev events of block devices and changes of the
 * mount table. Each has a file descriptor watched by a QSocketNotifier, so the thread that made
 * the watcher must run a Qt event loop. The two halves are set up independently, and the callback
 * carries no details, so its receiver has to look up the new state itself.
 */
#include "platform/usb_watcher.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace core2 {

usb_storage_watcher::usb_storage_watcher(std::function<void()> on_change, const std::string& mountinfo_path)
    : on_change_(std::move(on_change))
{
    udev_ = udev_new();
    if (udev_)
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0 || udev_monitor_get_fd(monitor_) < 0)) {
        // A null monitor_ is the mark of failure that watching_devices() and the destructor test.
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
    if (monitor_) {
        device_notifier_ = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
        QObject::connect(device_notifier_.get(), &QSocketNotifier::activated, [this] { read_device_events(); });
    } else {
        std::printf("ERROR: usb_storage_watcher: cannot monitor udev events\n");
    }

    // The kernel flags the mount table as an exceptional condition after every change.
    mounts_fd_ = ::open(mountinfo_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mounts_fd_ >= 0) {
        mounts_notifier_ = std::make_unique<QSocketNotifier>(mounts_fd_, QSocketNotifier::Exception);
        QObject::connect(mounts_notifier_.get(), &QSocketNotifier::activated, [this] {
            if (on_change_)
                on_change_();
        });
    }
}

usb_storage_watcher::~usb_storage_watcher()
{
    // A notifier must go before the descriptor it watches is closed.
    mounts_notifier_.reset();
    if (mounts_fd_ >= 0)
        ::close(mounts_fd_);
    device_notifier_.reset();
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

void usb_storage_watcher::read_device_events()
{
    // Empties the queue first, so a stick whose disk and partition events arrive together causes
    // one callback.
    bool usb = false;
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
        const char* bus = udev_device_get_property_value(dev, "ID_BUS");
        usb = usb || (bus && std::string_view(bus) == "usb");
        udev_device_unref(dev);
    }
    if (usb && on_change_)
        on_change_();
}

} // namespace core2
