// The folder importer (type id 1): walks folders breadth-first and brings their music files
// into the library, and the per-file check and batching it shares with the playlist
// importer.
#pragma once

#include "core/import/importer.h"
#include "core/import/song_tags.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace core2 {

// True when the extension (with its dot) occurs in the setting "supported_extensions",
// compared in lower case; texts shorter than two characters fail.
bool is_supported_extension(const std::string& extension);
// The same against a value of the setting read before.
bool is_supported_extension(const std::string& extension, const std::string& supported);

// The file name's extension from its last dot, the dot included; empty when the name has no
// dot. A name that is only an extension (".mp3") has that extension.
std::string file_extension(const std::filesystem::path& path);

// The modification time of a file in seconds since 1970; 0 when it cannot be read.
std::int64_t file_write_time(const std::filesystem::path& path);

// One import job's lists of new and changed songs, tag reader and figures, for the songs of
// database `database_id`. `stop` is the importer's stop request, which the tag reader looks at
// between files and inside long reads.
struct import_job
{
    import_job(int batch_size, int database_id, std::function<bool()> stop = {});

    // Reads the tags of the lists and queues them as one batch command, whose writes
    // `update` hears of; the lists are empty after.
    void queue_batch(const import_update_callback& update);
    // The job's summary line; `what` names the kind of import.
    void log_summary(const char* what) const;

    std::vector<song_row> new_songs, changed_songs;
    taglib_fill_song_tags tags;
    int batch_size;
    int database_id;
    // "supported_extensions" as the job began.
    std::string extensions;
    std::uint32_t seen = 0, new_count = 0, changed = 0, failed = 0;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// An importer that checks each file with the command worker, one at a time, and writes the
// new and changed songs in batches.
class file_check_importer : public threaded_importer
{
public:
    using threaded_importer::threaded_importer;

    // The check result: 0 unchanged, 1 new, 2 changed, 3 unchanged but read again for the
    // length its row lacks. Runs on the command worker.
    void on_check_result(int result);

protected:
    struct job_state : import_job
    {
        job_state(int batch_size, std::function<bool()> stop) : import_job(batch_size, 0, std::move(stop)) {}
        bool queue_stopped = false;
    };

    // Posts, ahead of the job's checks, the library's upgrade of the song times it kept under
    // the earlier rule (its rows not looked at yet, or those whose files it did not find), and
    // waits for its end: no file is compared with its row under the new rule before the
    // upgrade is done. False when the job must end before its first check: the upgrade failed
    // (the job has been ended as failed: its finish reports -1 files changed) or the command
    // queue has stopped (`job.queue_stopped`). A cancel ends the wait with true: the job then
    // sees its cancel before its first check.
    bool begin_job(job_state& job, const char* what);
    // The per-file check: the extension test, one check command and the wait for its
    // result, then a batch once the batch size of files is listed. False when the job must end
    // (a cancel, or the command queue has stopped).
    bool check_file(job_state& job, const std::filesystem::path& path);
    // The last batch, optionally the duplicate clean-up, the finish command and the summary.
    void end_job(job_state& job, const char* what, bool clean_duplicates);

    void wake() override { results_ready.notify_all(); }

    std::condition_variable results_ready;
};

class directory_importer : public file_check_importer
{
public:
    directory_importer() : file_check_importer(folder_importer_id) {}

    // One job: the roots' folders level by level (each folder entered once, even through
    // links), then the root files.
    void scan(directories_tree_source& source);

protected:
    void run() override;
};

// The walk the folder and device importers share: every file (or link) found under the
// roots is handed to `on_file`, folders first level by level, then the root files. Folders
// are entered once each (device and inode); excluded folders below a root are not entered;
// what cannot be read is logged and skipped. Ends early when `cancelled` answers true
// (checked before each folder, entry and root file) or `on_file` returns false.
void walk_tree(const directories_tree_source& source, const std::function<bool()>& cancelled,
               const std::function<bool(const std::filesystem::path&)>& on_file);

} // namespace core2
