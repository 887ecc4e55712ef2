// Writes the USB device events of the monitor to standard output.
#pragma once

#include "core/devices/usb_device_monitor.h"

namespace core2 {

class usb_printer
{
public:
    // The process-wide logger of the process-wide monitor; start-up makes it once.
    static usb_printer& instance();

    // Subscribes to `monitor` and logs the devices it lists already.
    explicit usb_printer(usb_device_monitor& monitor);
    ~usb_printer();
    usb_printer(const usb_printer&) = delete;
    usb_printer& operator=(const usb_printer&) = delete;

    // Stops logging; a second call logs an error and does nothing else.
    void shutdown();

    void on_attached(const usb_device& device);
    void on_detached(const usb_device& device);
    void on_changed(const usb_device& device);

private:
    bool shut_down_ = false;
    boost::signals2::connection attached_;
    boost::signals2::connection detached_;
    boost::signals2::connection changed_;
};

} // namespace core2
