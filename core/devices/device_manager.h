// The USB storage devices the user chose to work with: up to nine slots, each with its state
// and, while it is imported, its own library database on the device; the import of a
// device's folders into that database and the sync of its changes into the library.
#pragma once

#include "core/devices/device_import_port.h"
#include "core/devices/usb_device_monitor.h"

#include <boost/signals2.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core2 {

class async_queue;

// One used slot.
class device_wrapper
{
public:
    enum slot_state : int { idle = 0, syncing = 1, importing = 2 };

    device_wrapper(int slot, const usb_device& device);

    // The importer's end: the slot goes back to idle, its database id is released and
    // `finished` is emitted with (status, slot). Runs on the thread that ends the import,
    // without the manager's lock.
    void on_import_finished(int status);

    const int slot;
    const std::unique_ptr<usb_device> device;
    std::atomic<int> state{idle};
    // The device database: its file, and its id while an import runs (0: none).
    std::string database_path;
    std::atomic<int> database_id{0};
    boost::signals2::signal<void(int, int)> finished;
    boost::signals2::connection finished_connection;
    std::atomic<bool> done{false};
    // Set (under the manager's lock) when the slot was removed while its import still ran:
    // the import's end then completes the removal.
    std::atomic<bool> removal_pending{false};
};

class device_manager
{
public:
    using callback = std::function<void(int status, int slot)>;
    static constexpr int slot_count = 9;

    static device_manager& instance();

    device_manager(usb_device_monitor& monitor, device_import_port& importer, async_queue& queue);
    ~device_manager();
    device_manager(const device_manager&) = delete;
    device_manager& operator=(const device_manager&) = delete;

    // Takes the first free slot for (a copy of) `device` and returns it; -1 when all nine
    // are used. The same id a second time takes another slot, to which the id then maps.
    int add_device(const usb_device& device);
    // Imports `roots` of the slot's device into the database file `database_path`; false
    // when the importer is busy, the slot is empty or not idle, or no database id is free.
    // `on_finished` gets (status, slot) when the import has ended, the status being the
    // importer's count of files found new or changed; the caller may then sync the device
    // with sync_device.
    bool import_device(int slot, const std::string& database_path, const std::vector<std::string>& roots,
                       int batch_size, const std::vector<std::string>& excluded, callback on_finished)
    {
        return start_import(slot, database_path, roots, batch_size, excluded, std::move(on_finished)) ==
               device_import_result::started;
    }
    // The same, telling why an import did not start.
    device_import_result start_import(int slot, const std::string& database_path,
                                      const std::vector<std::string>& roots, int batch_size,
                                      const std::vector<std::string>& excluded, callback on_finished);
    // Queues the merge of the slot's device database into the library; `on_result` gets
    // (result, slot) as device_sync_command reports it. False when the slot is empty, was
    // never imported or is not idle; -2 is reported at once when no database id is free.
    bool sync_device(int slot, callback on_result);
    // Frees the slot. A running import is asked to stop and the slot is freed by the import's
    // end, on the thread that ends it: the call never waits for it, and a second call for
    // the same slot meanwhile does nothing.
    void remove_device(int slot);

    void on_device_attached(const usb_device& device);
    void on_device_detached(const usb_device& device);

    // The slot's state, -1 for a free slot; the slot of a device id, -1 for none.
    int state(int slot);
    int slot_of(const std::string& device_id);

private:
    // The slots, shared with the end of a running import, which may come after the manager.
    struct slot_table
    {
        std::recursive_mutex mutex;
        std::vector<std::shared_ptr<device_wrapper>> slots = std::vector<std::shared_ptr<device_wrapper>>(slot_count);
        std::map<std::string, int> slot_by_id;

        void free_slot_locked(int slot);
        void unmap_locked(const device_wrapper& wrapper);
    };
    static void complete_removal(slot_table& table, const std::shared_ptr<device_wrapper>& wrapper);
    std::shared_ptr<device_wrapper> used_slot_locked(int slot);

    usb_device_monitor& monitor_;
    device_import_port& importer_;
    async_queue& queue_;
    const std::shared_ptr<slot_table> table_ = std::make_shared<slot_table>();
    boost::signals2::connection attached_;
    boost::signals2::connection detached_;
};

} // namespace core2
