/*
 * Feeds a usb_device_monitor hand-made device lists and checks what a UsbDialogManager listening
 * to it prints, which dialogs it keeps and what reaches the recording port. Attaches and detaches
 * come from the difference between one list passed to update and the next. A dialog appears only
 * for a device attached after onFirstScanFinished, so the order of that call and the updates
 * decides what a test sees. Dialogs are deleted later than they are dropped, so tests that check
 * for the deletion pump events first.
 */
#include "core/devices/usb_monitor.h"
#include "desktop/devices/dialog_usb_storage_detected.h"
#include "desktop/devices/usb_dialog_manager.h"
#include "desktop/test_application.h"
#include "support/desktop/modal_closer.h"
#include "support/recording_device_port.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using tavrolinde_test::recording_device_port;
using tavrolinde_test::temp_dir;

namespace {

// Every device in the list shares the one mount point. An empty list stands for a scan that finds
// nothing, which detaches whatever the scan before it held. The list comes from new and goes
// straight into monitor.update; the tests keep no pointer to it.
core2::usb_devices_list* scan_of(const std::vector<std::pair<std::string, std::string>>& devices,
                                 const std::string& mount)
{
    auto* list = new core2::usb_devices_list;
    for (const auto& [id, name] : devices) {
        core2::usb_storage_info info;
        info.id = id;
        info.friendly_name = name;
        info.mount_point = mount;
        list->add(UsbDeviceLinux(info));
    }
    return list;
}

bool wait_until(const std::function<bool()>& done)
{
    // The minute is only a ceiling: the loop ends as soon as the condition holds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        QCoreApplication::processEvents();
        // Outside an event loop, objects given to deleteLater wait for this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked afresh, so a condition met in the last round counts even if the time is up.
    return done();
}

// Clicks the dialog's "Select" button. The click can end in the dialog's deletion (a detach
// while a nested dialog is open), so nothing of the dialog is read after it.
void click_select(QWidget& dialog)
{
    QPushButton* select = nullptr;
    for (auto* button : dialog.findChildren<QPushButton*>())
        if (button->text() == "Select")
            select = button;
    // A fatal assertion leaves only this helper; the calling test goes on after it.
    ASSERT_NE(select, nullptr);
    select->click();
}

class UsbListener : public ::testing::Test
{
protected:
    // Qt needs its application object before the first widget is made.
    void SetUp() override { test_app(); }

    // Not handed to the listener here: tests set next_slots before an import and read imports and
    // calls afterwards.
    recording_device_port port;
    temp_dir mount;
    // Each listener is local to a test body, so it is destroyed before the monitor it was given.
    core2::usb_device_monitor monitor;
};

} // namespace

TEST_F(UsbListener, DevicesPresentAtStartAreOnlyLogged)
{
    // Runs before the listener exists, so both devices are already known when its constructor
    // looks.
    monitor.update(scan_of({{"a", "Alpha"}, {"b", "Beta"}}, mount.path().string()));
    testing::internal::CaptureStdout();
    UsbDialogManager listener(monitor);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "USB device was attached before usb_printer start: Alpha\n"
                   "USB device was attached before usb_printer start: Beta\n");
    EXPECT_EQ(listener.dialog("a"), nullptr);
    EXPECT_EQ(listener.dialog("b"), nullptr);
}

TEST_F(UsbListener, OnlyDevicesAttachedAfterTheFirstScanGetADialog)
{
    UsbDialogManager listener(monitor);
    testing::internal::CaptureStdout();
    monitor.update(scan_of({{"a", "Alpha"}}, mount.path().string()));
    listener.onFirstScanFinished();
    // "a" is in both lists, so only "b" counts as new and just one more line is printed.
    monitor.update(scan_of({{"a", "Alpha"}, {"b", "Beta"}}, mount.path().string()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "attached usb device with friendly name Alpha and path: " + mount.path().string() +
                       "\nattached usb device with friendly name Beta and path: " + mount.path().string() + "\n");
    EXPECT_EQ(listener.dialog("a"), nullptr);
    ASSERT_NE(listener.dialog("b"), nullptr);
    EXPECT_TRUE(listener.dialog("b")->isVisible());
    EXPECT_TRUE(listener.dialog("b")->isWindow());
}

TEST_F(UsbListener, ADetachClosesTheDialogKeptForTheDevice)
{
    UsbDialogManager listener(monitor);
    listener.onFirstScanFinished();
    // The import gets slot 6, which is why the detach must end in "remove_device 6".
    port.next_slots = {6};
    monitor.update(scan_of({{"b", "Beta"}}, mount.path().string()));
    // QPointer turns null when the dialog is destroyed, so the deletion can be watched without a
    // dangling pointer.
    QPointer<DialogUsbStorageDetected> dialog = listener.dialog("b");
    ASSERT_TRUE(dialog);
    dialog->findChildren<QRadioButton*>().at(0)->setChecked(true);
    click_select(*dialog);
    ASSERT_EQ(port.imports.size(), 1u);

    testing::internal::CaptureStdout();
    monitor.update(scan_of({}, mount.path().string()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "detached usb device with friendly name Beta\n");
    // The manager lets go of the dialog within update, before any events run; the object itself
    // may go later, hence the wait below.
    EXPECT_EQ(listener.dialog("b"), nullptr);
    EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
    EXPECT_EQ(port.calls.back(), "remove_device 6");
}

TEST_F(UsbListener, ADetachWhileTheFolderDialogIsOpenEndsBoth)
{
    UsbDialogManager listener(monitor);
    listener.onFirstScanFinished();
    monitor.update(scan_of({{"b", "Beta"}}, mount.path().string()));
    QPointer<DialogUsbStorageDetected> dialog = listener.dialog("b");
    ASSERT_TRUE(dialog);
    dialog->findChildren<QRadioButton*>().at(1)->setChecked(true);

    // The device goes away while the user is choosing a folder.
    bool chooser_seen = false;
    desktop_test::modal_closer closer;
    // Set up before the click, which does not return while the folder dialog is open. The detach
    // therefore happens inside the click's own call.
    closer.then([&](QWidget* modal) {
        chooser_seen = qobject_cast<QFileDialog*>(modal) != nullptr;
        monitor.update(scan_of({}, mount.path().string()));
    });
    click_select(*dialog);
    EXPECT_TRUE(chooser_seen);
    EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(port.imports.empty());
}

TEST_F(UsbListener, ADetachWithoutADialogOnlyLogs)
{
    // onFirstScanFinished is not called, so "a" gets no dialog and its detach has nothing to
    // close.
    UsbDialogManager listener(monitor);
    monitor.update(scan_of({{"a", "Alpha"}}, mount.path().string()));
    testing::internal::CaptureStdout();
    monitor.update(scan_of({}, mount.path().string()));
    QCoreApplication::processEvents();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "detached usb device with friendly name Alpha\n");
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(UsbListener, ASecondShutdownLogsAnError)
{
    UsbDialogManager listener(monitor);
    testing::internal::CaptureStdout();
    listener.shutdown();
    listener.shutdown();
    // The exact comparison below also shows that a listener that was shut down prints nothing for
    // a new device.
    monitor.update(scan_of({{"a", "Alpha"}}, mount.path().string()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: usb_printer was shutdowned before!\n");
}

TEST_F(UsbListener, NewsFromTheDeviceThreadStillQueuedWhenTheListenerEndsIsDropped)
{
    {
        UsbDialogManager listener(monitor);
        listener.onFirstScanFinished();
        testing::internal::CaptureStdout();
        std::thread device_thread([&] {
            monitor.update(scan_of({{"b", "Beta"}}, mount.path().string()));
            monitor.update(scan_of({}, mount.path().string()));
        });
        // Both updates are finished here, but this thread runs no events before the block ends, so
        // their news is still queued when the listener is destroyed.
        device_thread.join();
        testing::internal::GetCapturedStdout();
    }
    // The queued attach and detach come after their listener has gone.
    QCoreApplication::processEvents();
    // Flushes pending deletions, so a dialog already given to deleteLater is not counted below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A device's dialog is a window of its own, so one opened by the late attach would be listed
    // here.
    const QWidgetList windows = QApplication::topLevelWidgets();
    EXPECT_TRUE(std::none_of(windows.begin(), windows.end(),
                             [](QWidget* widget) { return qobject_cast<DialogUsbStorageDetected*>(widget); }));
}
