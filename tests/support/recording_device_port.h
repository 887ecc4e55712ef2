// A stand-in for the device services the storage-device dialog uses: it records every call
// in order, hands out the slots a test chooses and keeps the callbacks so that a test can
// end an import or a sync when it likes. Installed for its lifetime.
#pragma once

#include "desktop/devices/device_dialog_port.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace tavrolinde_test {

class recording_device_port : public DeviceDialogPort
{
public:
    struct import_call
    {
        int slot;
        std::string database_path;
        std::vector<std::string> roots;
        int batch_size;
        std::vector<std::string> excluded;
        callback on_finished;
    };
    struct sync_call
    {
        int slot;
        callback on_result;
    };

    recording_device_port() { DeviceDialogPort::use(this); }
    ~recording_device_port() override { DeviceDialogPort::use(nullptr); }

    int add_device(const core2::usb_device& device) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("add_device " + device.id());
        const int slot = next_slots.empty() ? 0 : next_slots.front();
        if (!next_slots.empty())
            next_slots.erase(next_slots.begin());
        return slot;
    }
    void remove_device(int slot) override { record("remove_device " + std::to_string(slot)); }
    void add_importer(int type) override { record("add_importer " + std::to_string(type)); }
    core2::device_import_result import_device(int slot, const std::string& database_path,
                                              const std::vector<std::string>& roots, int batch_size,
                                              const std::vector<std::string>& excluded,
                                              callback on_finished) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("import_device " + std::to_string(slot));
        imports.push_back({slot, database_path, roots, batch_size, excluded, std::move(on_finished)});
        if (next_import_answers.empty())
            return core2::device_import_result::started;
        const core2::device_import_result answer = next_import_answers.front();
        next_import_answers.erase(next_import_answers.begin());
        return answer;
    }
    bool sync_device(int slot, callback on_result) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("sync_device " + std::to_string(slot));
        syncs.push_back({slot, std::move(on_result)});
        return true;
    }
    void library_changed() override { ++library_changes; }

    void record(const std::string& call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }

    std::mutex mutex;
    // The slots add_device returns, first to last; 0 once they are used up.
    std::vector<int> next_slots;
    // What import_device answers, first to last; "started" once they are used up.
    std::vector<core2::device_import_result> next_import_answers;
    std::vector<std::string> calls;
    std::vector<import_call> imports;
    std::vector<sync_call> syncs;
    std::atomic<int> library_changes{0};
};

} // namespace tavrolinde_test
