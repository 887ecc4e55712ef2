/*
 * Opens a storage dialog when a USB device is attached and drops it when the device goes, keeping
 * at most one per device id. The monitor's callbacks may arrive on another thread, so they only
 * log there and hand the work on m_dialogs to the interface thread; the map has no lock. Attached
 * devices are merely logged until onFirstScanFinished() has run.
 */
#include "desktop/devices/usb_dialog_manager.h"

#include "desktop/devices/dialog_usb_storage_detected.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

// Runs `work` on the interface thread: at once when called there, else queued to `context`,
// whose end drops it.
template <typename Work>
void on_interface_thread(QObject* context, Work work)
{
    // Without an application there is no event loop to queue to, so the work runs at once on the
    // calling thread.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

} // namespace

UsbDialogManager& UsbDialogManager::instance()
{
    static UsbDialogManager manager;
    return manager;
}

UsbDialogManager::UsbDialogManager(core2::usb_device_monitor& monitor)
{
    m_attached = monitor.connect_attached([this](const core2::usb_device& device) { onAttached(device); });
    m_detached = monitor.connect_detached([this](const core2::usb_device& device) { onDetached(device); });
    std::unique_ptr<core2::usb_devices_list> present(monitor.devices());
    for (const auto& [id, device] : *present)
        std::cout << "USB device was attached before usb_printer start: " << device->friendly_name() << std::endl;
}

UsbDialogManager::~UsbDialogManager()
{
    if (!m_shutdown) {
        m_attached.disconnect();
        m_detached.disconnect();
    }
    // Widgets can only be deleted while the application lives.
    if (QCoreApplication::instance()) {
        // An entry whose dialog is already gone holds null, which delete ignores.
        for (auto& [id, dialog] : m_dialogs)
            delete dialog.data();
    }
}

void UsbDialogManager::onAttached(const core2::usb_device& device)
{
    std::cout << "attached usb device with friendly name " << device.friendly_name()
              << " and path: " << device.mount_point() << std::endl;
    if (!m_opensDialogs)
        return;
    // The queued work may run after this handler has returned, when the caller's device may be
    // gone, so it holds a copy of its own.
    std::shared_ptr<core2::usb_device> copy(core2::create_usb_device(device));
    on_interface_thread(&m_context, [this, copy] {
        // A repeated attach of the same id shows the dialog already there; a new one is made only
        // when the entry is new or its dialog was deleted.
        QPointer<DialogUsbStorageDetected>& kept = m_dialogs[copy->id()];
        if (!kept)
            kept = new DialogUsbStorageDetected(*copy, nullptr);
        kept->show();
        kept->raise();
    });
}

void UsbDialogManager::onDetached(const core2::usb_device& device)
{
    std::cout << "detached usb device with friendly name " << device.friendly_name() << std::endl;
    on_interface_thread(&m_context, [this, id = device.id()] {
        const auto found = m_dialogs.find(id);
        if (found == m_dialogs.end())
            return;
        // Copied before the erase destroys the entry. With the entry gone at once, a device
        // plugged in again gets a fresh dialog even while the old one still waits for its
        // deletion.
        QPointer<DialogUsbStorageDetected> dialog = found->second;
        m_dialogs.erase(found);
        if (dialog) {
            // Ends the folder dialog or message it may be showing; the dialog goes when the
            // event loop comes back to it.
            dialog->hide();
            dialog->deleteLater();
        }
    });
}

// Stops further attach and detach reports but leaves open dialogs alone.
void UsbDialogManager::shutdown()
{
    if (m_shutdown)
        std::cout << "ERROR: usb_printer was shutdowned before!" << std::endl;
    m_attached.disconnect();
    m_detached.disconnect();
    m_shutdown = true;
}

// Attaches that came earlier are not replayed.
void UsbDialogManager::onFirstScanFinished()
{
    m_opensDialogs = true;
}

// Null for an unknown id and also for a dialog that has since been deleted.
DialogUsbStorageDetected* UsbDialogManager::dialog(const std::string& device_id) const
{
    const auto found = m_dialogs.find(device_id);
    return found == m_dialogs.end() ? nullptr : found->second.data();
}
