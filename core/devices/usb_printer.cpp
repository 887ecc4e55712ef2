/*
 * Ties three print handlers to the signals of a device monitor; the connections last until
 * shutdown, which the destructor runs if nobody has.
 */
#include "core/devices/usb_printer.h"

#include <cstdio>
#include <memory>

namespace core2 {

usb_printer& usb_printer::instance()
{
    static usb_printer printer(usb_device_monitor::instance());
    return printer;
}

usb_printer::usb_printer(usb_device_monitor& monitor)
{
    // Connected before the present devices are read, so that one arriving in between is not
    // missed; it may be printed twice instead.
    attached_ = monitor.connect_attached([this](const usb_device& d) { on_attached(d); });
    detached_ = monitor.connect_detached([this](const usb_device& d) { on_detached(d); });
    changed_ = monitor.connect_changed([this](const usb_device& d) { on_changed(d); });
    // The monitor hands out a copy, which is deleted here.
    std::unique_ptr<usb_devices_list> present(monitor.devices());
    for (const auto& [id, device] : *present)
        std::printf("USB device was attached before usb_printer start: '%s'\n", device->friendly_name().c_str());
}

usb_printer::~usb_printer()
{
    // The slots capture this, so they must be disconnected before the object goes.
    if (!shut_down_)
        shutdown();
}

void usb_printer::shutdown()
{
    if (shut_down_)
        std::printf("ERROR: usb_printer was shutdowned before!\n");
    // Disconnecting a connection that is already cut has no effect, so a repeated call passes
    // through here harmlessly.
    attached_.disconnect();
    detached_.disconnect();
    changed_.disconnect();
    shut_down_ = true;
}

void usb_printer::on_attached(const usb_device& device)
{
    std::printf("attached usb device with friendly name '%s' and path: %s\n", device.friendly_name().c_str(),
                device.mount_point().c_str());
}

void usb_printer::on_detached(const usb_device& device)
{
    std::printf("detached usb device with friendly name '%s'\n", device.friendly_name().c_str());
}

void usb_printer::on_changed(const usb_device& device)
{
    std::printf("attached usb device with friendly name '%s'\n", device.friendly_name().c_str());
}

} // namespace core2
