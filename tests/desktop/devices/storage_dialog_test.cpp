/*
 * Drives the dialog shown for a newly found USB storage device, with a temporary folder as the
 * drive and a recording port in place of the device manager and the library. A test presses the
 * dialog's own buttons and then reads which calls reached the port. Select takes a device slot,
 * prepares the database folder on the drive and starts an import, whose end leads to a sync into
 * the library. The slot goes back when the dialog is destroyed or its database proves unusable, so
 * several tests keep the dialog in an inner block and look at the calls after it. Message boxes
 * and the folder chooser block inside the click, which is why a modal_closer has to exist before
 * Select is pressed.
 */
#include "core/devices/usb_monitor.h"
#include "desktop/devices/dialog_usb_storage_detected.h"
#include "desktop/test_application.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"
#include "support/recording_device_port.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using tavrolinde_test::recording_device_port;
using tavrolinde_test::temp_dir;

namespace {

// The id is the same for all devices, so the expected calls can be written out as fixed text. The
// mount point is a real folder, or a missing one, of the caller's choice.
UsbDeviceLinux stick(const std::string& mount, const std::string& name = "Stick")
{
    core2::usb_storage_info info;
    info.id = "usb-Stick_0001-0:0-part1";
    info.friendly_name = name;
    info.mount_point = mount;
    return UsbDeviceLinux(info);
}

// Matches the whole label and gives null when no button has it, so a changed label shows up here
// first.
QPushButton* button(QWidget& dialog, const QString& text)
{
    for (auto* candidate : dialog.findChildren<QPushButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

// As button(), for the radio buttons.
QRadioButton* choice(QWidget& dialog, const QString& text)
{
    for (auto* candidate : dialog.findChildren<QRadioButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

using desktop_test::wait_until;

// Port and mount folder are new for each test. As members they outlive the dialogs in a test's
// body, so the port still records the slot a dialog gives back when it is destroyed.
class StorageDialog : public ::testing::Test
{
protected:
    // Qt needs its application object before the first widget is made.
    void SetUp() override { test_app(); }

    // An empty option leaves the radio buttons as they are. click() runs the dialog's handler
    // before it returns, including a modal box opened on the way, so the outcome can be checked
    // right after this call.
    void select(DialogUsbStorageDetected& dialog, const QString& option)
    {
        if (!option.isEmpty())
            choice(dialog, option)->setChecked(true);
        button(dialog, "Select")->click();
    }

    recording_device_port port;
    temp_dir mount;
};

// These labels are also what choice() searches by, so they must equal the dialog's texts to the
// letter.
const QString whole_drive = "Scan the whole drive for music";
const QString one_folder = "Scan specific folder for music";
const QString nothing = "Do not scan anything";

} // namespace

TEST_F(StorageDialog, ShowsTheDeviceAndItsChoicesInAWindowOfItsOwn)
{
    // A widget with a parent is normally drawn inside it; the dialog has to be a window all the
    // same.
    QWidget parent;
    DialogUsbStorageDetected dialog(stick(mount.path().string(), "Ärzte-Stick"), &parent);
    EXPECT_TRUE(dialog.isWindow());
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(dialog.windowTitle(), "Import Music from an USB Storage");
    // The umlaut shows that a device name outside ASCII reaches the label unharmed.
    EXPECT_EQ(dialog.findChild<QLabel*>()->text(),
              QString("Tavrolinde has detected a storage device: \nÄrzte-Stick\n What do you want to do?"));
    for (const QString& option : {whole_drive, one_folder, nothing}) {
        ASSERT_NE(choice(dialog, option), nullptr) << option.toStdString();
        // Nothing is chosen beforehand, so Select can be pressed without a choice. The next test
        // covers that case.
        EXPECT_FALSE(choice(dialog, option)->isChecked());
    }
    EXPECT_NE(button(dialog, "Select"), nullptr);
    EXPECT_NE(button(dialog, "Cancel"), nullptr);

    dialog.resize(dialog.sizeHint());
    dialog.show();
    // Lets the window be laid out and painted before its picture is taken.
    QCoreApplication::processEvents();
    desktop_test::save_screen(&dialog, QString("ui7-storage-dialog-%1x%2-friendly-name").arg(dialog.width()).arg(dialog.height()));
}

TEST_F(StorageDialog, CancelNothingAndNoChoiceTakeNoSlot)
{
    struct
    {
        const char* press;
        QString option;
        // Select without a choice ends as Accepted although nothing is done, whereas the explicit
        // "Do not scan anything" ends as Rejected. Callers cannot take Accepted to mean that an
        // import runs.
        int result;
    } cases[] = {{"Cancel", "", QDialog::Rejected}, {"Select", nothing, QDialog::Rejected}, {"Select", "", QDialog::Accepted}};
    for (const auto& one : cases) {
        SCOPED_TRACE(one.press + one.option.toStdString());
        {
            DialogUsbStorageDetected dialog(stick(mount.path().string()));
            dialog.show();
            if (!one.option.isEmpty())
                choice(dialog, one.option)->setChecked(true);
            button(dialog, one.press)->click();
            EXPECT_EQ(dialog.result(), one.result);
            EXPECT_FALSE(dialog.isVisible());
        }
        // Looked at after the dialog is destroyed, so this also rules out giving back a slot that
        // was never taken.
        EXPECT_TRUE(port.calls.empty());
        EXPECT_FALSE(std::filesystem::exists(mount.path() / ".Tavrolinde"));
    }
}

TEST_F(StorageDialog, WholeDriveImportsTheMountFolderIntoADatabaseOnTheDevice)
{
    // The slots the port hands out, in order, one for each add_device.
    port.next_slots = {4};
    {
        DialogUsbStorageDetected dialog(stick(mount.path().string()));
        dialog.show();
        select(dialog, whole_drive);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        // Accepting closes the window but keeps the slot: the import still needs it.
        EXPECT_EQ(dialog.slot(), 4);
        // The order counts: the slot comes first, because the import names it. The list is
        // complete, so a slot given back too early would show as a fourth call.
        ASSERT_EQ(port.calls, (std::vector<std::string>{"add_device usb-Stick_0001-0:0-part1", "add_importer 6",
                                                        "import_device 4"}));
        const auto& import = port.imports.at(0);
        // The database lies on the device itself, inside the folder that is also the import's
        // root.
        EXPECT_EQ(import.database_path, (mount.path() / ".Tavrolinde" / "tavrolinde.db").string());
        EXPECT_EQ(import.roots, std::vector<std::string>{mount.path().string()});
        EXPECT_EQ(import.batch_size, 20);
        EXPECT_TRUE(import.excluded.empty());
        EXPECT_TRUE(std::filesystem::is_directory(mount.path() / ".Tavrolinde"));
    }
    // Closing the dialog for good gives the slot back.
    EXPECT_EQ(port.calls.back(), "remove_device 4");
}

TEST_F(StorageDialog, AnExistingDatabaseFolderIsUsedAsItIs)
{
    std::filesystem::create_directory(mount.path() / ".Tavrolinde");
    // Stands for a database from an earlier visit. The text must survive, so preparing the folder
    // may neither replace nor truncate the file.
    std::ofstream(mount.path() / ".Tavrolinde" / "tavrolinde.db") << "kept";
    DialogUsbStorageDetected dialog(stick(mount.path().string()));
    select(dialog, whole_drive);
    ASSERT_EQ(port.imports.size(), 1u);
    std::ifstream kept(mount.path() / ".Tavrolinde" / "tavrolinde.db");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
}

TEST_F(StorageDialog, AnUnwritableDriveShowsTheWriteProblemAndKeepsTheDialogOpen)
{
    namespace fs = std::filesystem;
    // Each case gets a drive folder and a folder off the drive, which must stay empty.
    struct
    {
        // More than a label: the loop looks for "0555" and "another user" in it to decide whether
        // the current user can run the case. Rewording a name can change where it runs.
        const char* name;
        // Gets the drive folder and the outside folder, and returns the mount point for the
        // dialog, which may be a subfolder or a path that does not exist.
        std::function<std::string(const temp_dir&, const temp_dir&)> prepare;
    } cases[] = {
        {"database folder name taken by a file",
         [](const temp_dir& dir, const temp_dir&) {
             // A plain file holds the name, so no folder can be created there.
             std::ofstream(dir.path() / ".Tavrolinde") << "x";
             return dir.path().string();
         }},
        {"mount folder gone", [](const temp_dir& dir, const temp_dir&) { return (dir.path() / "gone").string(); }},
        {"read-only mount folder (0555)",
         [](const temp_dir& dir, const temp_dir&) {
             const auto folder = dir.path() / "ro";
             fs::create_directory(folder);
             // Read and search permission but no write permission, so an ordinary user cannot
             // create the database folder.
             fs::permissions(folder, fs::perms(0555));
             return folder.string();
         }},
        {"database folder a link to a folder off the drive",
         [](const temp_dir& dir, const temp_dir& outside) {
             // The link leads to a writable folder, so a plain attempt to write would succeed,
             // only off the drive. The refusal has to come from noticing the link.
             fs::create_directory_symlink(outside.path(), dir.path() / ".Tavrolinde");
             return dir.path().string();
         }},
        {"database file a link off the drive",
         [](const temp_dir& dir, const temp_dir& outside) {
             fs::create_directory(dir.path() / ".Tavrolinde");
             // The target does not exist: opening the database for creation through this link
             // would make the file outside the drive.
             fs::create_symlink(outside.path() / "tavrolinde.db", dir.path() / ".Tavrolinde" / "tavrolinde.db");
             return dir.path().string();
         }},
        {"database folder of another user",
         [](const temp_dir& dir, const temp_dir&) {
             fs::create_directory(dir.path() / ".Tavrolinde");
             // Only the superuser gets here, so the folder then belongs to a user other than the
             // one running the test.
             if (chown((dir.path() / ".Tavrolinde").c_str(), 65534, 65534) != 0)
                 ADD_FAILURE() << "chown";
             return dir.path().string();
         }},
        {"database journal a link off the drive",
         [](const temp_dir& dir, const temp_dir& outside) {
             fs::create_directory(dir.path() / ".Tavrolinde");
             // SQLite keeps its rollback journal beside the database under this name. A link here
             // would carry writes off the drive even with a proper database file.
             fs::create_symlink(outside.path() / "journal", dir.path() / ".Tavrolinde" / "tavrolinde.db-journal");
             return dir.path().string();
         }},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        // The superuser writes into a read-only folder all the same; only it gives a folder away.
        if (std::string(one.name).find("0555") != std::string::npos && geteuid() == 0)
            continue;
        if (std::string(one.name).find("another user") != std::string::npos && geteuid() != 0)
            continue;
        temp_dir dir;
        temp_dir outside;
        const std::string mount_point = one.prepare(dir, outside);
        port.calls.clear();
        port.imports.clear();
        // A slot is available, so the message cannot be the one about slots in use.
        port.next_slots = {1};
        DialogUsbStorageDetected dialog(stick(mount_point));
        dialog.show();
        // Has to exist before Select: the message box runs its own event loop inside the click,
        // and without something to close it the test would hang.
        desktop_test::modal_closer closer;
        select(dialog, whole_drive);
        ASSERT_EQ(closer.seen().size(), 1u);
        EXPECT_EQ(closer.seen()[0].title, "Tavrolinde write problem");
        EXPECT_EQ(closer.seen()[0].text, "Tavrolinde cannot write its database to the USB mass storage device. The operation "
                             "cannot be finished");
        // Still open and not accepted, so the user can put the drive right and press Select again.
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(port.imports.empty());
        // Nothing was written through the links, not even an empty file.
        EXPECT_TRUE(fs::is_empty(outside.path()));
        // Gives write permission back so that the folders can be removed at the end of the round.
        fs::permissions(dir.path(), fs::perms::owner_all);
        if (fs::exists(dir.path() / "ro"))
            fs::permissions(dir.path() / "ro", fs::perms::owner_all);
    }
}

// Others could put a link in place of the database in a folder they may write to: the
// folder is made private before the database is used.
TEST_F(StorageDialog, ADatabaseFolderOthersMayWriteToIsMadePrivate)
{
    namespace fs = std::filesystem;
    // Open to everyone (0777) and open to the group only (0770). Both must end as 0700.
    for (const fs::perms open : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all}) {
        temp_dir drive;
        fs::create_directory(drive.path() / ".Tavrolinde");
        fs::permissions(drive.path() / ".Tavrolinde", open);
        port.imports.clear();
        DialogUsbStorageDetected dialog(stick(drive.path().string()));
        select(dialog, whole_drive);
        // An open folder is no ground for refusal: its permissions are narrowed and the import
        // goes ahead.
        EXPECT_EQ(port.imports.size(), 1u);
        EXPECT_EQ(fs::status(drive.path() / ".Tavrolinde").permissions(), fs::perms::owner_all);
    }
    // A folder the dialog makes is private from the start.
    DialogUsbStorageDetected dialog(stick(mount.path().string()));
    select(dialog, whole_drive);
    EXPECT_EQ(fs::status(mount.path() / ".Tavrolinde").permissions(), fs::perms::owner_all);
}

// A database file someone else can still write to is refused, whatever its mode: one of
// another user's (left while the folder was open to others), or one with a second link
// elsewhere, which its owner reaches through that link. The superuser is refused alike.
TEST_F(StorageDialog, DatabaseFilesAnotherUserCanWriteToAreRefused)
{
    namespace fs = std::filesystem;
    struct
    {
        const char* name;
        // All of these are created, but only the last one is given away or linked. In the WAL case
        // the database stays the user's own and the file beside it alone must cause the refusal.
        std::vector<std::string> files;
        bool another_users = false;
        bool second_link = false;
    } cases[] = {
        {"database of another user", {"tavrolinde.db"}, true},
        {"WAL of another user beside the user's database", {"tavrolinde.db", "tavrolinde.db-wal"}, true},
        {"database with a second link off the drive", {"tavrolinde.db"}, false, true},
        {"shared memory with a second link off the drive", {"tavrolinde.db-shm"}, false, true},
        {"the user's own database and journal files",
         {"tavrolinde.db", "tavrolinde.db-journal", "tavrolinde.db-wal", "tavrolinde.db-shm"}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        // Only the superuser gives a file away.
        if (one.another_users && geteuid() != 0)
            continue;
        temp_dir drive;
        temp_dir outside;
        const fs::path folder = drive.path() / ".Tavrolinde";
        fs::create_directory(folder);
        // Already private, so a refusal can only come from the files.
        fs::permissions(folder, fs::perms::owner_all);
        const fs::path last = folder / one.files.back();
        for (const std::string& name : one.files)
            std::ofstream(folder / name) << "kept";
        if (one.another_users) {
            // Readable and writable for all, so the file could be opened without trouble. The
            // refusal must rest on its owner.
            fs::permissions(last, fs::perms(0666));
            ASSERT_EQ(chown(last.c_str(), 65534, 65534), 0);
        }
        // Owner and mode stay as they were; only the link count rises, from 1 to 2. Hard links
        // cannot cross file systems, so both temporary folders must be on the same one.
        if (one.second_link)
            fs::create_hard_link(last, outside.path() / "theirs");
        // False only for the last case, which shows that the user's own database and its side
        // files are accepted.
        const bool refused = one.another_users || one.second_link;

        port.calls.clear();
        port.imports.clear();
        port.next_slots = {1};
        DialogUsbStorageDetected dialog(stick(drive.path().string()));
        dialog.show();
        desktop_test::modal_closer closer;
        select(dialog, whole_drive);
        if (refused) {
            EXPECT_EQ(closer.seen().size(), 1u);
            for (const auto& seen : closer.seen()) {
                EXPECT_EQ(seen.title, "Tavrolinde write problem");
                EXPECT_EQ(seen.text, "Tavrolinde cannot write its database to the USB mass storage device. "
                                     "The operation cannot be finished");
            }
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_TRUE(port.imports.empty());
        } else {
            // The counterpart: with all four files present but owned by the user, no box appears
            // and the import starts.
            EXPECT_TRUE(closer.seen().empty());
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            ASSERT_EQ(port.imports.size(), 1u);
            EXPECT_EQ(port.imports[0].database_path, (folder / "tavrolinde.db").string());
        }
    }
}

TEST_F(StorageDialog, ASecondSelectAfterAWriteProblemReusesTheSlot)
{
    // A file in place of the database folder makes the first Select fail after the slot has been
    // taken.
    std::ofstream(mount.path() / ".Tavrolinde") << "x";
    // The 3 is a trap: a second add_device would receive it, and the import would then carry slot
    // 3 instead of 2.
    port.next_slots = {2, 3};
    {
        DialogUsbStorageDetected dialog(stick(mount.path().string()));
        dialog.show();
        desktop_test::modal_closer closer;
        select(dialog, whole_drive);
        ASSERT_EQ(closer.seen().size(), 1u);
        // Clears the way, as a user could do while the dialog is still open.
        std::filesystem::remove(mount.path() / ".Tavrolinde");
        select(dialog, whole_drive);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        ASSERT_EQ(port.imports.size(), 1u);
        EXPECT_EQ(port.imports[0].slot, 2);
    }
    // Counted after the dialog is gone: one slot taken over two attempts, and that same slot given
    // back.
    EXPECT_EQ(std::count(port.calls.begin(), port.calls.end(), "add_device usb-Stick_0001-0:0-part1"), 1);
    EXPECT_EQ(port.calls.back(), "remove_device 2");
}

TEST_F(StorageDialog, NoFreeSlotShowsAMessageAndImportsNothing)
{
    // A negative answer from the port means that no slot is free.
    port.next_slots = {-1};
    {
        DialogUsbStorageDetected dialog(stick(mount.path().string()));
        dialog.show();
        desktop_test::modal_closer closer;
        select(dialog, whole_drive);
        ASSERT_EQ(closer.seen().size(), 1u);
        EXPECT_EQ(closer.seen()[0].text, "All device slots are in use. Remove a device and try again.");
        EXPECT_EQ(dialog.slot(), DialogUsbStorageDetected::no_slot);
        EXPECT_TRUE(port.imports.empty());
        // The slot is asked for before the drive is touched, so a refusal leaves no folder behind
        // on the device.
        EXPECT_FALSE(std::filesystem::exists(mount.path() / ".Tavrolinde"));
    }
    // Nothing was taken, so nothing is given back.
    EXPECT_EQ(port.calls, std::vector<std::string>{"add_device usb-Stick_0001-0:0-part1"});
}

// The device manager refuses the import: the user is told why, in the dialog's own words. What
// may pass (another import, the device's own earlier import ending, no free database) leaves
// the dialog open with its slot, and a second Select tries again; a database that cannot be
// used closes it as rejected and gives the slot back.
TEST_F(StorageDialog, ARefusedImportIsToldAndLeavesTheDialogOpenOrClosesIt)
{
    using answer = core2::device_import_result;
    struct
    {
        answer refusal;
        QString title, text;
        // Decides which half of the checks applies: trying again with the same slot, or a closed
        // dialog without one.
        bool stays_open;
    } cases[] = {
        {answer::another_import_runs, "Tavrolinde",
         "Tavrolinde is importing music from another USB mass storage device. Try again when that import has "
         "finished.",
         true},
        {answer::earlier_import_ending, "Tavrolinde",
         "Tavrolinde is still finishing the last import from this USB mass storage device. Try again in a "
         "moment.",
         true},
        {answer::not_possible, "Tavrolinde",
         "Tavrolinde cannot import from the USB mass storage device now. Try again later.", true},
        {answer::database_unusable, "Tavrolinde read problem",
         "Tavrolinde cannot read its database on the USB mass storage device. The operation cannot be "
         "finished",
         false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.text.toStdString());
        port.calls.clear();
        port.imports.clear();
        port.next_slots = {6};
        // Only one refusal is queued. A second Select finds the queue empty, and the port then
        // lets the import start.
        port.next_import_answers = {one.refusal};
        {
            DialogUsbStorageDetected dialog(stick(mount.path().string()));
            dialog.show();
            desktop_test::modal_closer closer;
            // The box stays open until OK is pressed, so its picture has to be saved first.
            closer.then([&](QWidget* box) {
                desktop_test::save_screen(box, QString("ui7-storage-refusal-%1x%2-reason-%3")
                                                   .arg(box->width())
                                                   .arg(box->height())
                                                   .arg(int(one.refusal)));
                desktop_test::modal_closer::press(box, "OK");
            });
            select(dialog, whole_drive);
            ASSERT_EQ(closer.seen().size(), 1u);
            EXPECT_EQ(closer.seen()[0].title, one.title);
            EXPECT_EQ(closer.seen()[0].text, one.text);
            EXPECT_EQ(dialog.isVisible(), one.stays_open);
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            if (one.stays_open) {
                // Tried again with the slot taken before; this time it starts.
                EXPECT_EQ(dialog.slot(), 6);
                select(dialog, whole_drive);
                // Still one box: the second attempt went through without a message.
                EXPECT_EQ(closer.seen().size(), 1u);
                EXPECT_EQ(dialog.result(), QDialog::Accepted);
                // The port records refused imports too, so entry 0 is the refused one and entry 1
                // the one that started.
                ASSERT_EQ(port.imports.size(), 2u);
                EXPECT_EQ(port.imports[1].slot, 6);
            } else {
                // The slot is given back at the refusal itself, while the dialog object still
                // exists, and slot() no longer reports it.
                EXPECT_EQ(dialog.slot(), DialogUsbStorageDetected::no_slot);
                EXPECT_EQ(port.calls.back(), "remove_device 6");
            }
        }
        // Counted after the dialog is destroyed. In the case that closes it, the slot has already
        // gone back, and the destructor must not give it back again.
        EXPECT_EQ(std::count(port.calls.begin(), port.calls.end(), "add_device usb-Stick_0001-0:0-part1"), 1);
        EXPECT_EQ(std::count(port.calls.begin(), port.calls.end(), "remove_device 6"), 1);
    }
}

TEST_F(StorageDialog, AnImportEndedWellSyncsTheDeviceIntoTheLibrary)
{
    port.next_slots = {3};
    // Stays alive for the whole test. Select has closed the window, but the object is still what
    // carries the import's end on to the sync.
    DialogUsbStorageDetected dialog(stick(mount.path().string()));
    select(dialog, whole_drive);
    ASSERT_EQ(port.imports.size(), 1u);

    // The end comes from the importer's thread.
    std::thread([&] { port.imports[0].on_finished(0, 3); }).join();
    // join() only means that the callback has returned. The sync is asked for from the event loop,
    // which has to run first.
    EXPECT_TRUE(wait_until([&] { return port.syncs.size() == 1; }));
    EXPECT_EQ(port.syncs[0].slot, 3);
    // The library is announced as changed twice: once at the import's end, and again when the
    // merge has given its result.
    EXPECT_EQ(port.library_changes, 1);
    // The merge's result comes from the library's worker.
    std::thread([&] { port.syncs[0].on_result(0, 3); }).join();
    EXPECT_TRUE(wait_until([&] { return port.library_changes == 2; }));
}

TEST_F(StorageDialog, AFailedImportOrAClosedDialogSyncsNothing)
{
    // Two slots, since the first dialog still holds 3 while the second one starts its import.
    port.next_slots = {3, 5};
    // A copy held outside the block, so that it can be called once its dialog no longer exists.
    recording_device_port::callback finished_after_close;
    {
        DialogUsbStorageDetected failed(stick(mount.path().string()));
        select(failed, whole_drive);
        // A negative code is a failed import, which must not be merged into the library.
        port.imports.at(0).on_finished(-1, 3);
        DialogUsbStorageDetected closed(stick(mount.path().string()));
        select(closed, whole_drive);
        finished_after_close = port.imports.at(1).on_finished;
    }
    // The dialog that started it is gone, and its slot with it.
    finished_after_close(0, 5);
    // No condition can be waited for when the expected result is that nothing happens, so the
    // event queue is run instead, and once more for events the first round may have posted.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(port.syncs.empty());
    EXPECT_EQ(port.library_changes, 2);
}

TEST_F(StorageDialog, OneFolderIsChosenInTheFolderDialogAndImported)
{
    std::filesystem::create_directory(mount.path() / "Music");
    port.next_slots = {1};
    DialogUsbStorageDetected dialog(stick(mount.path().string()));
    dialog.show();
    QString directory;
    // Starts as a value the dialog should not use, so the check for Directory fails if the handler
    // below never ran.
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    desktop_test::modal_closer closer;
    // Runs while select() is still inside the click, with the folder chooser open. The values are
    // copied out because the chooser may be gone when the click returns.
    closer.then([&](QWidget* modal) {
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(chooser, nullptr);
        directory = chooser->directory().absolutePath();
        mode = chooser->fileMode();
        EXPECT_TRUE(desktop_test::modal_closer::choose_file(chooser, (mount.path() / "Music").string().c_str()));
    });
    select(dialog, one_folder);
    // The chooser opens at the device's mount point, not at the folder used last.
    EXPECT_EQ(directory.toStdString(), mount.path().string());
    EXPECT_EQ(mode, QFileDialog::Directory);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(port.imports.size(), 1u);
    // Only the chosen folder is scanned, while the database still goes to the top of the drive.
    EXPECT_EQ(port.imports[0].roots, std::vector<std::string>{(mount.path() / "Music").string()});
    EXPECT_EQ(port.imports[0].database_path, (mount.path() / ".Tavrolinde" / "tavrolinde.db").string());
}

TEST_F(StorageDialog, ACancelledFolderDialogClosesWithoutTakingASlot)
{
    DialogUsbStorageDetected dialog(stick(mount.path().string()));
    dialog.show();
    desktop_test::modal_closer closer;
    // The chooser is dismissed as if the user had pressed Cancel.
    closer.then_reject();
    select(dialog, one_folder);
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_EQ(closer.seen()[0].class_name, "QFileDialog");
    // As with Select and no choice, Accepted here does not mean that anything was imported.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The folder is asked for before a slot is taken, so cancelling leaves nothing to give back.
    EXPECT_TRUE(port.calls.empty());
}
