// The process-wide import manager: at most one importer of each kind, with its queue of
// pending jobs, and the count of running imports ("importers_count").
#pragma once

#include "core/import/importer.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace core2 {

class import_manager
{
public:
    static import_manager& instance();
    ~import_manager();
    import_manager(const import_manager&) = delete;
    import_manager& operator=(const import_manager&) = delete;

    void add_importer(int type_id);
    // Takes ownership of the source.
    void add_source(int type_id, media_source* source);
    void start(int type_id, import_update_callback update, import_finish_callback finish);
    // Starts the held importers in ascending id order with the callback pair of the same
    // position.
    void start_all(const std::vector<std::pair<import_update_callback, import_finish_callback>>& callbacks);
    void stop(int type_id);
    void stop_all();
    bool is_busy(int type_id);
    bool is_importing() const;
    // Stops the importer, waits for its thread and deletes it with its queued sources.
    void remove_importer(int type_id);
    void remove_all_importers();
    std::vector<int> type_ids() const { return {folder_importer_id, device_importer_id, playlist_importer_id}; }
    std::vector<int> importer_ids();

private:
    import_manager() = default;

    struct entry
    {
        std::unique_ptr<importer> worker;
        std::unique_ptr<job_queue> jobs;
    };
    // Null (with a message) when the id is not held.
    importer* find_locked(int type_id, const char* operation);
    static void dispose(entry removed);

    std::map<int, entry> importers_;
    std::mutex mutex_;
};

} // namespace core2
