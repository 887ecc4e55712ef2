// The device list, the comparison of scans with its three signals, the event logger, and a
// scan feeding the monitor.
#include "core/devices/usb_monitor.h"
#include "core/devices/usb_printer.h"
#include "support/fake_usb_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrolinde_test::fake_usb_scanner;
using tavrolinde_test::usb_volume;

// The list is built on the heap and returned as a raw pointer. Each caller here hands it straight
// to update() and none deletes it. The result of add() is ignored, so of two infos with one id
// only the first would end up in the list.
core2::usb_devices_list* list_of(const std::vector<core2::usb_storage_info>& infos)
{
    auto* list = new core2::usb_devices_list;
    for (const auto& info : infos)
        list->add(UsbDeviceLinux(info));
    return list;
}

// Every event of a monitor as "kind id mount".
struct recorder
{
    // Events pile up in the order the signals fire, so the tests can check order as well as
    // content.
    std::vector<std::string> events;
    // The slots capture this, so a recorder must stay where it was built. Being declared after
    // events, the connections are destroyed first, and no slot can then write to a destroyed
    // vector.
    std::vector<boost::signals2::scoped_connection> connections;

    explicit recorder(core2::usb_device_monitor& m)
    {
        connections.emplace_back(m.connect_attached([this](const core2::usb_device& d) { add("attached", d); }));
        connections.emplace_back(m.connect_detached([this](const core2::usb_device& d) { add("detached", d); }));
        connections.emplace_back(m.connect_changed([this](const core2::usb_device& d) { add("changed", d); }));
    }
    // An empty mount point still leaves the separating space, which is why one expected event
    // below reads "attached d " with a trailing blank.
    void add(const char* kind, const core2::usb_device& d) { events.push_back(std::string(kind) + " " + d.id() + " " + d.mount_point()); }
    // Taking empties the vector, so each expectation sees just the events since the previous take.
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

TEST(UsbDevicesList, KeepsTheFirstRecordOfAnIdAndCopiesRecords)
{
    core2::usb_devices_list list;
    EXPECT_EQ(list.find("a"), nullptr);
    core2::usb_storage_info info = usb_volume("a", "/media/a", "first");
    info.vendor_number = 0x0781;
    info.product_number = 0x5567;
    EXPECT_TRUE(list.add(UsbDeviceLinux(info)));
    // Same id with another mount point and name: add() returns false and the first record stays as
    // it was.
    EXPECT_FALSE(list.add(UsbDeviceLinux(usb_volume("a", "/media/other", "second"))));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.find("a")->friendly_name(), "first");

    // The copy is made before "a" is removed from the original, so finding it afterwards shows
    // that the copy holds its own record.
    core2::usb_devices_list copy(list);
    EXPECT_TRUE(list.remove("a"));
    EXPECT_FALSE(list.remove("a"));
    const core2::usb_device* kept = copy.find("a");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->mount_point(), "/media/a");
    EXPECT_EQ(kept->vendor_number(), 0x0781);
    EXPECT_EQ(kept->product_number(), 0x5567);
}

TEST(UsbDeviceMonitor, ReportsTheDifferencesOfEachScan)
{
    core2::usb_device_monitor monitor;
    recorder events(monitor);

    // The scan lists c before a, yet the events are expected in id order.
    monitor.update(list_of({usb_volume("c", "/media/c"), usb_volume("a", "/media/a")}));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"attached a /media/a", "attached c /media/c"}));

    // The same ids and mount points: nothing.
    monitor.update(list_of({usb_volume("a", "/media/a"), usb_volume("c", "/media/c")}));
    EXPECT_TRUE(events.take().empty());

    // Changed and detached first, in id order, then attached; an unmounted record of a listed
    // id is no event.
    monitor.update(list_of({usb_volume("b", "/media/b"), usb_volume("c", "/media/F"), usb_volume("d", "")}));
    // Against the previous a and c: a is missing, so it is detached with its old mount point; c
    // has moved, so it is reported with the new one; b and d are new, d without a mount point.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"detached a /media/a", "changed c /media/F",
                                                         "attached b /media/b", "attached d "}));
    monitor.update(list_of({usb_volume("b", "/media/b"), usb_volume("c", "/media/F"), usb_volume("d", "")}));
    EXPECT_TRUE(events.take().empty());

    // An empty list counts as a scan that found nothing, so everything still listed is detached.
    // The event for c carries /media/F, the mount point stored by the earlier change.
    monitor.update(new core2::usb_devices_list);
    EXPECT_EQ(events.take(),
              (std::vector<std::string>{"detached b /media/b", "detached c /media/F", "detached d "}));
    // devices() returns a list the caller must free, hence the unique_ptr.
    std::unique_ptr<core2::usb_devices_list> now(monitor.devices());
    EXPECT_TRUE(now->empty());
}

// A slot runs without the monitor's lock: another thread may look at the devices meanwhile
// (the new scan's list), and a slot's work never holds that look up.
TEST(UsbDeviceMonitor, TheDevicesCanBeReadWhileASlotRuns)
{
    core2::usb_device_monitor monitor;
    monitor.update(list_of({usb_volume("a", "/media/a")}));
    std::promise<std::vector<std::string>> listed;
    std::future<std::vector<std::string>> ids = listed.get_future();
    std::thread looker;
    bool answered = false;
    std::string gone;
    boost::signals2::scoped_connection detached =
        monitor.connect_detached([&](const core2::usb_device& device) {
            // The read needs a thread of its own: one made on the slot's thread would not show
            // whether other threads are held up.
            looker = std::thread([&] {
                std::unique_ptr<core2::usb_devices_list> now(monitor.devices());
                std::vector<std::string> found;
                for (const auto& [id, record] : *now)
                    found.push_back(id);
                listed.set_value(found);
            });
            // The wait is bounded so that a monitor holding its lock here fails the test instead
            // of deadlocking: the slot returns after 60 seconds, and the looker can then finish
            // and be joined.
            answered = ids.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            gone = device.id() + " " + device.mount_point();
        });
    monitor.update(list_of({usb_volume("b", "/media/b")}));
    looker.join();
    EXPECT_TRUE(answered) << "the devices could not be read while the detach was reported";
    // The list is already replaced when the detach is reported, so the looker sees b and no longer
    // a.
    EXPECT_EQ(ids.get(), std::vector<std::string>{"b"});
    EXPECT_EQ(gone, "a /media/a");
}

TEST(UsbPrinter, LogsListedDevicesAndEventsUntilShutDown)
{
    core2::usb_device_monitor monitor;
    monitor.update(list_of({usb_volume("a", "/media/a", "Stick A"), usb_volume("b", "/media/b", "Stick B")}));

    testing::internal::CaptureStdout();
    {
        core2::usb_printer printer(monitor);
        // One scan yields all three events: a goes, b changes its mount point and c arrives. The
        // change to b is logged as "attached", but without a path.
        monitor.update(list_of({usb_volume("b", "/media/B", "Stick B"), usb_volume("c", "/media/c", "Stick C")}));
        printer.shutdown();
        // This detaches b and c after the shutdown, and neither appears in the expected output.
        monitor.update(new core2::usb_devices_list);
        // A second shutdown() only logs the error line that ends the expected text.
        printer.shutdown();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "USB device was attached before usb_printer start: 'Stick A'\n"
              "USB device was attached before usb_printer start: 'Stick B'\n"
              "detached usb device with friendly name 'Stick A'\n"
              "attached usb device with friendly name 'Stick B'\n"
              "attached usb device with friendly name 'Stick C' and path: /media/c\n"
              "ERROR: usb_printer was shutdowned before!\n");
}

TEST(UsbMonitorScan, FeedsEveryScanToTheMonitorAndKeepsTheListWhenAScanFails)
{
    core2::usb_device_monitor monitor;
    recorder events(monitor);
    auto owned = std::make_unique<fake_usb_scanner>();
    // The reference is taken before ownership moves to the UsbMonitor, so the test can still steer
    // the scanner; it is valid as long as usb lives.
    fake_usb_scanner& scanner = *owned;
    UsbMonitor usb(std::move(owned), monitor, std::nullopt);

    scanner.devices = std::vector{usb_volume("s1-part1", "/media/s1")};
    usb.scanUsbDevices();
    EXPECT_EQ(events.take(), std::vector<std::string>{"attached s1-part1 /media/s1"});

    // nullopt stands for a failed scan, unlike the empty vector further down, which is a
    // successful scan without devices and detaches what was listed.
    scanner.devices = std::nullopt;
    usb.scanUsbDevices();
    EXPECT_TRUE(events.take().empty());
    std::unique_ptr<core2::usb_devices_list> now(monitor.devices());
    EXPECT_EQ(now->size(), 1u);

    scanner.devices = std::vector<core2::usb_storage_info>{};
    usb.scanUsbDevices();
    EXPECT_EQ(events.take(), std::vector<std::string>{"detached s1-part1 /media/s1"});
    // The failed scan counts too, and the exact number shows that no scan ran besides the three
    // requested here.
    EXPECT_EQ(scanner.scans, 3);
}

} // namespace
