/*
 * Keeps a fixed table of device slots and runs two background jobs on them: an import that fills a
 * device's own database, and a sync that merges that database into the library. A device gets a
 * slot first, then an import, which records the database path the sync later needs. Both jobs
 * finish through callbacks that put the slot back to idle, usually on another thread, so slot
 * states are atomic and the table has a mutex. The callbacks share ownership of the slot, so
 * removing a device does not pull it from under a running job.
 */
#include "core/devices/device_manager.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/devices/device_sync_command.h"
#include "core/devices/import_manager_device_port.h"
#include "core/library/async_queue.h"

#include <cstdio>

namespace core2 {

device_wrapper::device_wrapper(int slot, const usb_device& device)
    : slot(slot), device(create_usb_device(device))
{
}

void device_wrapper::on_import_finished(int status)
{
    // The slot is idle again before the caller hears of it, so that it can sync at once.
    state = idle;
    // Taking the id and leaving 0 in one atomic step means a second pass through here would find
    // nothing to release.
    const int id = database_id.exchange(0);
    if (id != 0)
        dbo_manager::instance().release_device(id);
    done = true;
    finished(status, slot);
}

device_manager& device_manager::instance()
{
    // The monitor and the port are constructed as arguments, before the manager, so at exit they
    // are destroyed after it and the destructor's disconnects still have a live monitor.
    static device_manager manager(usb_device_monitor::instance(), import_manager_device_port::instance(),
                                  async_queue::instance());
    return manager;
}

device_manager::device_manager(usb_device_monitor& monitor, device_import_port& importer, async_queue& queue)
    : monitor_(monitor), importer_(importer), queue_(queue)
{
    attached_ = monitor_.connect_attached([this](const usb_device& d) { on_device_attached(d); });
    detached_ = monitor_.connect_detached([this](const usb_device& d) { on_device_detached(d); });
}

device_manager::~device_manager()
{
    // Both slots capture `this`, so they must go before the members do. A running import needs no
    // such step: its callback holds the table and the wrapper, not the manager.
    attached_.disconnect();
    detached_.disconnect();
}

int device_manager::add_device(const usb_device& device)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    for (int slot = 0; slot < slot_count; ++slot) {
        if (!table_->slots[slot]) {
            table_->slots[slot] = std::make_shared<device_wrapper>(slot, device);
            // Overwrites an earlier mapping of the same id. With one device in slots 0 and 1,
            // slot_of answers 1, and freeing slot 0 later leaves that answer alone because
            // unmap_locked compares slot numbers.
            table_->slot_by_id[device.id()] = slot;
            return slot;
        }
    }
    return -1;
}

// Claims the slot, opens the device database, then queues the job and starts the importer, all
// under the lock. From use_device on, this call owes a release of the id: the early exits pay it
// themselves, while a started import leaves it to on_import_finished.
device_import_result device_manager::start_import(int slot, const std::string& database_path,
                                                  const std::vector<std::string>& roots, int batch_size,
                                                  const std::vector<std::string>& excluded,
                                                  callback on_finished)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    const std::shared_ptr<device_wrapper> wrapper = used_slot_locked(slot);
    if (!wrapper || wrapper->state != device_wrapper::idle)
        return device_import_result::not_possible;
    // Example: a device is pulled out of slot 0 during its import and put back into slot 1. Slot 0
    // is still occupied with removal_pending set and the same device id, so importing slot 1
    // answers earlier_import_ending.
    if (importer_.is_busy()) {
        // The import still running may be this device's own, of a slot removed when the
        // device was pulled out and now ending.
        for (const std::shared_ptr<device_wrapper>& other : table_->slots)
            if (other && other != wrapper && other->removal_pending && !other->done &&
                other->device->id() == wrapper->device->id())
                return device_import_result::earlier_import_ending;
        return device_import_result::another_import_runs;
    }

    wrapper->state = device_wrapper::importing;
    const int id = dbo_manager::instance().use_device(database_path);
    if (id == didNone) {
        std::printf("device_manager::import: ERROR: dbo_manager::instance ().use_device returned didNone!\n");
        wrapper->state = device_wrapper::idle;
        return device_import_result::not_possible;
    }
    // Opening the connection creates a new device database with its schema and store id. A
    // database that cannot be opened (a link in its place, an unreadable file) gets no import:
    // it would find every song new and store none of them.
    if (dbo_manager::instance().dbo(id)->failed()) {
        std::printf(
            "device_manager::import: ERROR: the device database %s cannot be used; nothing is imported\n",
            database_path.c_str());
        dbo_manager::instance().release_device(id);
        wrapper->state = device_wrapper::idle;
        return device_import_result::database_unusable;
    }
    prepared_statements::instance().prepare(id);
    // Must be stored before the importer starts, since the import may end on its own thread before
    // start returns and on_import_finished releases the id it finds here.
    wrapper->database_id = id;
    // Stays set after the import has ended; sync_device refuses a slot whose path is empty.
    wrapper->database_path = database_path;

    // Drops the callback of the slot's previous import, which would otherwise be called again when
    // this one ends.
    wrapper->finished_connection.disconnect();
    if (on_finished)
        wrapper->finished_connection = wrapper->finished.connect(std::move(on_finished));
    wrapper->done = false;

    device_import_job job;
    job.database_id = id;
    job.device_id = wrapper->device->id();
    job.roots = roots;
    job.batch_size = batch_size;
    job.excluded = excluded;
    job.device_root = wrapper->device->mount_point();
    importer_.add_source(job);
    // The callback holds the wrapper, so that it outlives a removal during the import. It runs
    // on the thread that ends the import; the caller's callback runs without the lock.
    const bool started = importer_.start([](int) {},
                                         [table = table_, wrapper](int status, int) {
                                             wrapper->on_import_finished(status);
                                             complete_removal(*table, wrapper);
                                         });
    // A refused start brings no finish callback, so the claim is undone here: the caller's
    // callback is dropped, the id released and the slot made idle for another try.
    if (!started) {
        wrapper->finished_connection.disconnect();
        wrapper->database_id = 0;
        dbo_manager::instance().release_device(id);
        wrapper->state = device_wrapper::idle;
        wrapper->done = true;
        return device_import_result::not_possible;
    }
    return device_import_result::started;
}

// A true return means that `on_result` gets an answer, which may be an error; after false it is
// not called.
bool device_manager::sync_device(int slot, callback on_result)
{
    {
        std::lock_guard<std::recursive_mutex> lock(table_->mutex);
        const std::shared_ptr<device_wrapper> wrapper = used_slot_locked(slot);
        if (!wrapper || wrapper->state != device_wrapper::idle || wrapper->database_path.empty())
            return false;
        // The import gave its database id back; the command holds an id of its own.
        const int id = dbo_manager::instance().use_device(wrapper->database_path);
        if (id != didNone) {
            // Set before the push, because the queue may run the command at once; set afterwards,
            // it could overwrite the command's idle and leave the slot syncing for good.
            wrapper->state = device_wrapper::syncing;
            queue_.push(new device_sync_command(
                slot, id, wrapper->device->id(),
                [wrapper, on_result = std::move(on_result)](int result, int slot) {
                    wrapper->state = device_wrapper::idle;
                    if (on_result)
                        on_result(result, slot);
                },
                monitor_));
            return true;
        }
    }
    std::printf(
        "device_manager::sync_device: ERROR: dbo_manager::instance ().use_device returned didNone!\n");
    // Reached with the lock released, so the callback does not hold up other threads. `on_result`
    // is still intact, as it is moved from only on the path that returned above.
    if (on_result)
        on_result(device_sync_no_database_id, slot);
    return true;
}

void device_manager::remove_device(int slot)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    const std::shared_ptr<device_wrapper> wrapper = used_slot_locked(slot);
    if (!wrapper || wrapper->removal_pending)
        return;
    if (wrapper->state == device_wrapper::importing && !wrapper->done) {
        // The import's end frees the slot (complete_removal, under this lock, after `done`
        // is set); the device id no longer names it, so that the device put back gets a
        // slot of its own.
        wrapper->removal_pending = true;
        // The slot itself stays occupied, so add_device cannot hand it out before the import has
        // ended, while slot_of already answers -1 for the device.
        table_->unmap_locked(*wrapper);
        // Looks at `done` again because the import can end between the two checks. Whichever side
        // frees the slot first, complete_removal sees that the table no longer holds this wrapper
        // and leaves it alone.
        if (!wrapper->done) {
            importer_.stop();
            std::printf(
                "device_manager::remove_device: the import of slot %d is stopped; the slot is freed when "
                "it has ended\n",
                slot);
            return;
        }
    }
    table_->free_slot_locked(slot);
}

std::shared_ptr<device_wrapper> device_manager::used_slot_locked(int slot)
{
    // Accepts 0 to 8; the -1 that slot_of gives for an unknown device ends here as null, like a
    // free slot.
    if (slot < 0 || slot >= slot_count)
        return nullptr;
    return table_->slots[slot];
}

void device_manager::slot_table::unmap_locked(const device_wrapper& wrapper)
{
    auto it = slot_by_id.find(wrapper.device->id());
    if (it != slot_by_id.end() && it->second == wrapper.slot)
        slot_by_id.erase(it);
}

void device_manager::slot_table::free_slot_locked(int slot)
{
    // After a removal during an import the id is already unmapped or names a newer slot, and the
    // repeated call then changes nothing.
    unmap_locked(*slots[slot]);
    slots[slot]->finished_connection.disconnect();
    slots[slot].reset();
}

void device_manager::complete_removal(slot_table& table, const std::shared_ptr<device_wrapper>& wrapper)
{
    // Runs on the thread that ended the import, after `done` is set. Comparing the wrapper, not
    // just the slot number, protects a device that has since taken the same slot.
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    if (wrapper->removal_pending && table.slots[wrapper->slot] == wrapper)
        table.free_slot_locked(wrapper->slot);
}

void device_manager::on_device_attached(const usb_device& device)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    (void)table_->slot_by_id.find(device.id());
}

void device_manager::on_device_detached(const usb_device& device)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    // The slot number is passed by value, so remove_device may erase this map entry. It also locks
    // the mutex held here, which is why that mutex is recursive.
    auto it = table_->slot_by_id.find(device.id());
    if (it != table_->slot_by_id.end())
        remove_device(it->second);
}

int device_manager::state(int slot)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    const std::shared_ptr<device_wrapper> wrapper = used_slot_locked(slot);
    return wrapper ? wrapper->state.load() : -1;
}

int device_manager::slot_of(const std::string& device_id)
{
    std::lock_guard<std::recursive_mutex> lock(table_->mutex);
    auto it = table_->slot_by_id.find(device_id);
    return it == table_->slot_by_id.end() ? -1 : it->second;
}

} // namespace core2
