// USB storage detection over real libudev calls, against devices of a umockdev test bed and
// an injected mount table. The test bed needs its preload library, so the test runs itself
// again under umockdev-wrapper when it is not inside one.
#include "core/devices/usb_monitor.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Holds copies of a device's values, so the checks can run after the signal's device reference is
// gone.
struct event
{
    std::string kind, id, friendly, vendor, product, mount;
    int vendor_number, product_number;
};

// Copies the environment for the wrapped child and adds one sanitizer option. AddressSanitizer
// otherwise refuses to start when another library is preloaded ahead of it, as the wrapper does.
// Options already set are kept: "ASAN_OPTIONS=detect_leaks=0" becomes
// "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0".
std::vector<std::string> wrapped_environment()
{
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = entry + ":verify_asan_link_order=0";
        else
            env.push_back(entry);
    }
    env.push_back(asan);
    return env;
}

// The test bed redirects udev's reads through the preload library of umockdev-wrapper.
bool preloaded()
{
    const char* preload = getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

bool wrapper_found()
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    // For "/usr/bin:/bin" the first pass takes positions 0 to 8, the second 9 to 13; pos then
    // becomes 14, past the length of 13, and the loop ends.
    while (pos <= dirs.size()) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        if (access((dirs.substr(pos, end - pos) + "/umockdev-wrapper").c_str(), X_OK) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

void write_file(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the caller sends an event that makes it be read.
    std::ofstream(path, std::ios::trunc) << text;
}

// Builds lines in the format of /proc/self/mountinfo. The third field is the device number, which
// ties a mount to the "dev" attribute of a test device: 8:17 is the stick's partition sdb1. A
// space in music_folder must already be written as \040, because spaces separate the fields.
std::string mount_table(const std::string& music_folder)
{
    return "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "95 22 8:32 / /media/me/WHOLE rw,nosuid shared:60 - vfat /dev/sdc rw\n"
           "96 22 8:17 / " +
           music_folder + " rw,nosuid shared:61 - vfat /dev/sdb1 rw\n";
}

// A test runs in two processes. The outer one only sets wrapped_ and starts the child; the inner
// one, with the library preloaded, creates the test bed and does the checks. Each test body must
// therefore begin with ran_wrapped().
class UdevDetection : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!preloaded()) {
            // The marker set by ran_wrapped() stops a child without the preload library from
            // starting another child, and so on without end.
            if (getenv("TAVROLINDE_UMOCKDEV_CHILD"))
                GTEST_SKIP() << "umockdev-wrapper did not give this process a test bed";
            wrapped_ = true;
            return;
        }
        int argc = 1;
        static char name[] = "udev_detection_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        bed_ = umockdev_testbed_new();
        ASSERT_NE(bed_, nullptr);
        // The slots capture this. connections_ is declared after monitor_ and so is destroyed
        // first, which disconnects them while the monitor still exists.
        connections_.emplace_back(monitor_.connect_attached([this](const core2::usb_device& d) { add("attached", d); }));
        connections_.emplace_back(monitor_.connect_detached([this](const core2::usb_device& d) { add("detached", d); }));
        connections_.emplace_back(monitor_.connect_changed([this](const core2::usb_device& d) { add("changed", d); }));
    }
    void TearDown() override
    {
        // Null in the outer process, where SetUp returned before creating a test bed.
        if (bed_)
            g_object_unref(bed_);
    }

    // Runs this test once more under umockdev-wrapper; true when it did (its result is this
    // test's, a skip included).
    bool ran_wrapped()
    {
        if (!wrapped_)
            return false;
        if (!wrapper_found()) {
            skipped_ = "umockdev-wrapper is not installed";
            return true;
        }
        // Names exactly the running test, so the child does not run the rest of the suite.
        const std::string filter = std::string("--gtest_filter=") +
                                   testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                   testing::UnitTest::GetInstance()->current_test_info()->name();
        std::vector<std::string> env = wrapped_environment();
        env.push_back("TAVROLINDE_UMOCKDEV_CHILD=1");
        const std::string log = dir_.file("child.log");
        char self[4096] = {};
        // readlink adds no terminator; the zero-filled buffer and the size less one keep self a
        // valid string.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        EXPECT_GT(n, 0);
        const bool passed = tavrolinde_test::run_child_process("umockdev-wrapper", {self, filter}, log, &env);
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A skipped test also ends with a successful exit code, so only the log tells a skip from
        // a real pass. Both conditions are needed: a failed run must be reported as a failure even
        // if its output mentions a skip.
        if (output.find("[  SKIPPED ]") != std::string::npos && passed) {
            skipped_ = "the test bed did not work under umockdev-wrapper:\n" + output;
            return true;
        }
        EXPECT_TRUE(passed) << output;
        return true;
    }

    void add(const char* kind, const core2::usb_device& d)
    {
        events_.push_back({kind, d.id(), d.friendly_name(), d.vendor_name(), d.product_name(), d.mount_point(),
                           d.vendor_number(), d.product_number()});
    }

    // Runs the event loop until an event arrived (at most 60 s), then a little longer so that
    // a repeated event would show too.
    std::vector<event> wait_for_events()
    {
        QElapsedTimer timer;
        timer.start();
        // If the time runs out, the result is an empty list, and the caller's size check fails.
        while (events_.empty() && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Hands over the events and leaves the list empty, so the next step counts only its own.
        return std::exchange(events_, {});
    }

    tavrolinde_test::temp_dir dir_;
    bool wrapped_ = false;
    // The reason for a skip is kept here because GTEST_SKIP returns from the function it stands
    // in: it has to be used in the test body to end the test.
    std::string skipped_;
    std::unique_ptr<QCoreApplication> app_;
    UMockdevTestbed* bed_ = nullptr;
    core2::usb_device_monitor monitor_;
    std::vector<boost::signals2::scoped_connection> connections_;
    std::vector<event> events_;
};

TEST_F(UdevDetection, ReportsAMountedUsbPartitionOnceForEachChange)
{
    // In the outer process the test ends here; bed_ is null there, and the code below needs it.
    if (ran_wrapped()) {
        if (!skipped_.empty())
            GTEST_SKIP() << skipped_;
        return;
    }
    const std::string mountinfo = dir_.file("mountinfo");
    write_file(mountinfo, mount_table("/media/me/MUSIC\\040STICK"));

    // A mounted disk of another bus, and a mounted USB disk without a partition or a file
    // system of its own: neither is a USB volume.
    gchar* ata = umockdev_testbed_add_device(bed_, "block", "sda", nullptr, "dev", "8:0", nullptr, "DEVTYPE", "disk",
                                             "DEVNAME", "/dev/sda", "ID_BUS", "ata", nullptr);
    // The variable arguments are two lists, each closed by a nullptr: attributes first, then udev
    // properties. The returned path serves as the parent of further devices and belongs to the
    // caller.
    gchar* ata1 = umockdev_testbed_add_device(bed_, "block", "sda1", ata, "dev", "8:1", "partition", "1", nullptr,
                                              "DEVTYPE", "partition", "DEVNAME", "/dev/sda1", "ID_BUS", "ata",
                                              "ID_FS_USAGE", "filesystem", nullptr);
    gchar* bare = umockdev_testbed_add_device(bed_, "block", "sdc", nullptr, "dev", "8:32", nullptr, "DEVTYPE", "disk",
                                              "DEVNAME", "/dev/sdc", "ID_BUS", "usb", "ID_SERIAL", "Card_Reader-0:0",
                                              nullptr);

    // The scanner and the monitor get the same mount table, so both see each rewrite of the file.
    UsbMonitor usb(std::make_unique<core2::udev_usb_scanner>(mountinfo), monitor_, mountinfo);
    usb.scanUsbDevices();
    // The event loop has not run yet, so this covers what the scan itself reports.
    EXPECT_TRUE(events_.empty());

    // The stick as a whole has no file system and no line in the mount table. Its own arrival must
    // add no event, which the count of one below checks.
    gchar* stick = umockdev_testbed_add_device(bed_, "block", "sdb", nullptr, "dev", "8:16", nullptr, "DEVTYPE", "disk",
                                               "DEVNAME", "/dev/sdb", "ID_BUS", "usb", "ID_SERIAL",
                                               "SanDisk_Cruzer_4C53-0:0", nullptr);
    gchar* part = umockdev_testbed_add_device(
        bed_, "block", "sdb1", stick, "dev", "8:17", "partition", "1", nullptr, "DEVTYPE", "partition", "DEVNAME",
        "/dev/sdb1", "ID_BUS", "usb", "ID_SERIAL", "SanDisk_Cruzer_4C53-0:0", "ID_VENDOR", "SanDisk", "ID_MODEL",
        "Cruzer", "ID_VENDOR_ID", "0781", "ID_MODEL_ID", "5567", "ID_PART_ENTRY_NUMBER", "1", "ID_FS_USAGE",
        "filesystem", "ID_FS_LABEL", "MUSIC", nullptr);
    std::vector<event> got = wait_for_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "attached");
    // The id is the serial followed by "-part" and the partition number, so partitions of one
    // stick stay distinct.
    EXPECT_EQ(got[0].id, "SanDisk_Cruzer_4C53-0:0-part1");
    EXPECT_EQ(got[0].friendly, "MUSIC");
    EXPECT_EQ(got[0].vendor, "SanDisk");
    EXPECT_EQ(got[0].product, "Cruzer");
    // The property text "0781" is read as hexadecimal, giving 1921; a decimal reading would give
    // 781.
    EXPECT_EQ(got[0].vendor_number, 0x0781);
    EXPECT_EQ(got[0].product_number, 0x5567);
    // The \040 of the mount table has been turned back into a space.
    EXPECT_EQ(got[0].mount, "/media/me/MUSIC STICK");

    // The table must change before the event is sent, since the event is what makes the new mount
    // point be looked up.
    write_file(mountinfo, mount_table("/media/me/ELSEWHERE"));
    umockdev_testbed_uevent(bed_, part, "change");
    got = wait_for_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "changed");
    EXPECT_EQ(got[0].id, "SanDisk_Cruzer_4C53-0:0-part1");
    EXPECT_EQ(got[0].mount, "/media/me/ELSEWHERE");

    // The test bed sends no event for a removal: the remove events are queued first and read
    // only once the event loop runs, when the devices are gone, as udev's are.
    umockdev_testbed_uevent(bed_, part, "remove");
    umockdev_testbed_uevent(bed_, stick, "remove");
    umockdev_testbed_remove_device(bed_, part);
    umockdev_testbed_remove_device(bed_, stick);
    got = wait_for_events();
    // Two devices went, but only the partition had been reported as attached, so only it is
    // reported as detached, still with its id and label.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "detached");
    EXPECT_EQ(got[0].id, "SanDisk_Cruzer_4C53-0:0-part1");
    EXPECT_EQ(got[0].friendly, "MUSIC");

    // The paths returned by umockdev_testbed_add_device are allocated with GLib and are released
    // with g_free.
    for (gchar* p : {ata, ata1, bare, stick, part})
        g_free(p);
}

} // namespace
