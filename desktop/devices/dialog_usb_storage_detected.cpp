#include "desktop/devices/dialog_usb_storage_detected.h"

#include "desktop/devices/device_dialog_port.h"
#include "desktop/look/styles.h"
#include "desktop/look/wizard_button.h"
#include "platform/private_folder.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const folder_filter =
    "All files and folders (*.*);;Music (*.mp3 *.mp4 *.wma *.wav *.ogg *.aac *.ac3 *.amr *.ape *.flac *.m4a "
    "*.m4b *.mpc *.shn *.tak *.tta *.wv)";

// Runs `work` later on the interface thread; dropped once the application has ended.
template <typename Work> void on_interface_thread(Work work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace

DialogUsbStorageDetected::DialogUsbStorageDetected(const core2::usb_device& device, QWidget* parent)
    : QDialog(parent), m_device(core2::create_usb_device(device)), m_port(DeviceDialogPort::current())
{
    m_label = new QLabel(QStringLiteral("Tavrolinde has detected a storage device: \n") +
                         QString::fromStdString(m_device->friendly_name()) +
                         QStringLiteral("\n What do you want to do?"));
    m_scanWholeDrive = new QRadioButton(tr("Scan the whole drive for music"));
    m_scanSpecificFolder = new QRadioButton(tr("Scan specific folder for music"));
    m_doNotScan = new QRadioButton(tr("Do not scan anything"));
    // The device's name is its own: shown as it is, never read as markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setStyleSheet(look::storage_dialog_label_sheet);
    m_select = new TavrolindeWizardButton;
    m_select->setText(QStringLiteral("Select"));
    m_cancel = new TavrolindeWizardButton;
    m_cancel->setText(QStringLiteral("Cancel"));

    auto* column = new QVBoxLayout;
    column->addWidget(m_label);
    column->addWidget(m_scanWholeDrive);
    column->addWidget(m_scanSpecificFolder);
    column->addWidget(m_doNotScan);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_select, 0, Qt::AlignRight);
    row->addWidget(m_cancel, 0, Qt::AlignRight);
    column->addLayout(row);
    setLayout(column);

    setStyleSheet(look::storage_dialog_sheet);
    setWindowTitle(tr("Import Music from an USB Storage"));
    connect(m_select, &TavrolindeWizardButton::pressed, this, &DialogUsbStorageDetected::onSubmit);
    connect(m_cancel, &TavrolindeWizardButton::pressed, this, &QDialog::reject);
    // Stays a window of its own even when given a parent: the stay-on-top hint alone would
    // turn a parented dialog into a child widget drawn inside its parent.
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
}

DialogUsbStorageDetected::~DialogUsbStorageDetected()
{
    if (m_folderDialog)
        m_folderDialog->reject();
    if (m_slot >= 0)
        m_port.remove_device(m_slot);
}

void DialogUsbStorageDetected::onSubmit()
{
    if (m_doNotScan->isChecked()) {
        reject();
        return;
    }
    QPointer<DialogUsbStorageDetected> self(this);
    ImportAnswer answer = ImportAnswer::Started;
    if (m_scanWholeDrive->isChecked()) {
        if (!takeSlot())
            return;
        std::string database_file;
        if (!prepareDatabase(database_file))
            return;
        answer = startImport(database_file, {m_device->mount_point()});
    } else if (m_scanSpecificFolder->isChecked()) {
        answer = scanSpecificFolder();
    }
    // The device may have gone away while a message or the folder dialog was open.
    if (!self)
        return;
    if (answer == ImportAnswer::Refused) {
        // Nothing will be imported from this device through this dialog: its slot is given back.
        if (m_slot >= 0)
            m_port.remove_device(std::exchange(m_slot, no_slot));
        reject();
    } else if (answer == ImportAnswer::Started)
        accept();
}

DialogUsbStorageDetected::ImportAnswer DialogUsbStorageDetected::scanSpecificFolder()
{
    QPointer<DialogUsbStorageDetected> self(this);
    std::unique_ptr<QFileDialog> chooser(new QFileDialog(nullptr, QString(), QString(), QString()));
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setNameFilter(tr(folder_filter));
    chooser->setViewMode(QFileDialog::List);
    chooser->setDirectory(QString::fromStdString(m_device->mount_point()));
    m_folderDialog = chooser.get();
    const int result = chooser->exec();
    if (!self)
        return ImportAnswer::Started;
    m_folderDialog = nullptr;
    if (result != QDialog::Accepted)
        return ImportAnswer::Started;
    std::vector<std::string> roots;
    for (const QString& folder : chooser->selectedFiles())
        roots.push_back(folder.toStdString());
    chooser.reset();
    if (!takeSlot() || !self)
        return ImportAnswer::Started;
    std::string database_file;
    if (!prepareDatabase(database_file))
        return ImportAnswer::Started;
    return startImport(database_file, roots);
}

bool DialogUsbStorageDetected::takeSlot()
{
    if (m_slot >= 0)
        return true;
    const int slot = m_port.add_device(*m_device);
    if (slot < 0) {
        std::printf("DialogUsbStorageDetected: no free device slot for %s\n", m_device->id().c_str());
        showMessage(QStringLiteral("Tavrolinde"),
                    QStringLiteral("All device slots are in use. Remove a device and try again."));
        return false;
    }
    m_slot = slot;
    return true;
}

bool DialogUsbStorageDetected::prepareDatabase(std::string& database_file)
{
    namespace fs = std::filesystem;
    const fs::path mount = m_device->mount_point();
    const fs::path folder = mount / ".Tavrolinde";
    const fs::path database = folder / "tavrolinde.db";
    std::error_code error;
    bool usable = !mount.empty() && fs::is_directory(mount, error);
    // The folder and the database go on the device itself: a link in their place may lead
    // anywhere, so the folder must be a real one of the user's that no other user may write
    // to (it is made private where the drive keeps modes), and the database file (with the
    // journal files the database keeps beside it) not there yet or a plain file of the
    // user's with no second link: one another user left while the folder was open to others,
    // or reaches through a link of theirs, would be read as it is and stay open to its owner's
    // writes. Every later open of the database refuses a link put there after this check.
    if (usable) {
        ::mkdir(folder.c_str(), 0700);
        usable = keep_folder_private(folder.string());
    }
    if (usable)
        usable = ::access(folder.c_str(), W_OK | X_OK) == 0;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (!usable)
            break;
        usable = own_file_or_missing(database.string() + suffix);
    }
    if (!usable) {
        std::printf(
            "DialogUsbStorageDetected: cannot write the device database %s: the folder or the file is "
            "missing, read-only, a link, not the user's, linked elsewhere too or open to others\n",
            database.c_str());
        showMessage(QStringLiteral("Tavrolinde write problem"),
                    QStringLiteral("Tavrolinde cannot write its database to the USB mass storage device. The "
                                   "operation cannot be finished"));
        return false;
    }
    database_file = database.string();
    return true;
}

DialogUsbStorageDetected::ImportAnswer
DialogUsbStorageDetected::startImport(const std::string& database_file, const std::vector<std::string>& roots)
{
    DeviceDialogPort* port = &m_port;
    QPointer<DialogUsbStorageDetected> self(this);
    port->add_importer(device_importer_type);
    // The end comes on the importer's thread and the sync's result on the library's worker;
    // both are handed to the interface thread. The sync is asked for only while this dialog
    // still holds the slot (its removal frees it).
    const core2::device_import_result result = port->import_device(
        m_slot, database_file, roots, import_batch_size, {}, [port, self](int status, int slot) {
            on_interface_thread([port, self, status, slot] {
                port->library_changed();
                if (status != 0 || !self || self->m_slot != slot)
                    return;
                port->sync_device(slot, [port](int result, int) {
                    if (result == 0)
                        on_interface_thread([port] { port->library_changed(); });
                });
            });
        });
    if (result == core2::device_import_result::started)
        return ImportAnswer::Started;
    // The import did not start: the user hears why. A busy importer or a passing failure may
    // be tried again from this dialog (which keeps its slot); a database that cannot be used
    // ends it.
    std::printf("DialogUsbStorageDetected: the import of %s did not start (%d)\n", m_device->id().c_str(),
                static_cast<int>(result));
    switch (result) {
    case core2::device_import_result::another_import_runs:
        showMessage(
            QStringLiteral("Tavrolinde"),
            QStringLiteral("Tavrolinde is importing music from another USB mass storage device. Try again "
                           "when that import has finished."));
        return ImportAnswer::TryAgain;
    case core2::device_import_result::earlier_import_ending:
        showMessage(QStringLiteral("Tavrolinde"),
                    QStringLiteral("Tavrolinde is still finishing the last import from this USB mass storage "
                                   "device. Try again in a moment."));
        return ImportAnswer::TryAgain;
    case core2::device_import_result::database_unusable:
        showMessage(QStringLiteral("Tavrolinde read problem"),
                    QStringLiteral("Tavrolinde cannot read its database on the USB mass storage device. The "
                                   "operation cannot be finished"));
        return ImportAnswer::Refused;
    default:
        showMessage(QStringLiteral("Tavrolinde"),
                    QStringLiteral(
                        "Tavrolinde cannot import from the USB mass storage device now. Try again later."));
        return ImportAnswer::TryAgain;
    }
}

void DialogUsbStorageDetected::showMessage(const QString& title, const QString& text)
{
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->exec();
    delete box.data();
}
