// The interface's listener of USB storage devices: it logs every attach and detach, asks
// about each device plugged in while the program runs (devices found by the first scan are
// only logged) and closes that question when the device goes away.
#pragma once

#include "core/devices/usb_device_monitor.h"

#include <QObject>
#include <QPointer>

#include <boost/signals2.hpp>

#include <map>
#include <string>

class DialogUsbStorageDetected;

class UsbDialogManager
{
public:
    // The listener of the process-wide device monitor, made on first call. The main window
    // makes it before the first device scan.
    static UsbDialogManager& instance();

    // Subscribes to `monitor` and logs the devices it lists already.
    explicit UsbDialogManager(core2::usb_device_monitor& monitor = core2::usb_device_monitor::instance());
    ~UsbDialogManager();
    UsbDialogManager(const UsbDialogManager&) = delete;
    UsbDialogManager& operator=(const UsbDialogManager&) = delete;

    void onAttached(const core2::usb_device& device);
    void onDetached(const core2::usb_device& device);
    // Stops listening; a second call logs an error and does nothing else.
    void shutdown();

    // Devices attached from now on get the storage-device dialog; until then attaches (those
    // of the start-up scan) are only logged.
    void onFirstScanFinished();

    // The dialog kept for a device id, or null.
    DialogUsbStorageDetected* dialog(const std::string& device_id) const;

private:
    bool m_shutdown = false;
    boost::signals2::connection m_attached;
    boost::signals2::connection m_detached;
    std::map<std::string, QPointer<DialogUsbStorageDetected>> m_dialogs;
    bool m_opensDialogs = false;
    // What the device threads' news is queued to: a call still queued when this listener
    // ends is dropped with it.
    QObject m_context;
};
