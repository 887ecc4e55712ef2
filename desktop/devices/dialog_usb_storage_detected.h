// The question asked when a USB storage device is plugged in: scan the whole drive, scan
// one folder of it, or nothing. A scan imports the device's music into a library database
// kept on the device itself (".Tavrolinde/tavrolinde.db" in its mount folder) through the
// device manager; when that import ends well the device is synced into the library.
#pragma once

#include "core/devices/usb_device.h"

#include <QDialog>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

class DeviceDialogPort;
class QFileDialog;
class QLabel;
class QRadioButton;
class TavrolindeWizardButton;

class DialogUsbStorageDetected : public QDialog
{
    Q_OBJECT

public:
    // No device slot has been taken yet.
    static constexpr int no_slot = -3;
    static constexpr int import_batch_size = 20;
    static constexpr int device_importer_type = 6;

    DialogUsbStorageDetected(const core2::usb_device& device, QWidget* parent = nullptr);
    // Releases the device slot the dialog took, and closes its folder dialog if open.
    ~DialogUsbStorageDetected() override;

    int slot() const { return m_slot; }

public slots:
    void onSubmit();

protected:
    // What a choice comes to: an import started (or nothing to start: the dialog closes as
    // accepted), an import refused for good (it closes as rejected), or one that may be tried
    // again (it stays open).
    enum class ImportAnswer { Started, Refused, TryAgain };
    ImportAnswer scanSpecificFolder();

private:
    // The slot taken before (after a write problem), else a new one; false with a message
    // when all slots are in use.
    bool takeSlot();
    // Creates the database folder when needed (private to the user) and gives the database
    // file; false with the write-problem message when the folder cannot be made or written,
    // or others may write to it and it cannot be made private, or the database or one of its
    // journal files is a link, another user's or has a second link.
    bool prepareDatabase(std::string& database_file);
    // Starts the import; a refusal is shown to the user in words for its reason.
    ImportAnswer startImport(const std::string& database_file, const std::vector<std::string>& roots);
    void showMessage(const QString& title, const QString& text);

    QLabel* m_label;
    QRadioButton* m_scanWholeDrive;
    QRadioButton* m_scanSpecificFolder;
    QRadioButton* m_doNotScan;
    TavrolindeWizardButton* m_select;
    TavrolindeWizardButton* m_cancel;
    std::unique_ptr<core2::usb_device> m_device;
    int m_slot = no_slot;
    DeviceDialogPort& m_port;
    QPointer<QFileDialog> m_folderDialog;
};
