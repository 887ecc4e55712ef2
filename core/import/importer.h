// The importer framework: job sources, the importer base classes with their run thread, the
// registry that makes importers by type id, and the command that ends every import job.
#pragma once

#include "core/library/command.h"

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core2 {

// Importer type ids.
constexpr int folder_importer_id = 1;
constexpr int playlist_importer_id = 5;
constexpr int device_importer_id = 6;

// What to import, and how many found songs go into one batch command (at least 1).
struct media_source
{
    explicit media_source(int batch_size = 100) : batch_size(batch_size) {}
    virtual ~media_source() = default;
    int batch_size;
};

// Folders to walk (or single files), and folders not to enter.
struct directories_tree_source : media_source
{
    directories_tree_source() = default;
    directories_tree_source(std::vector<std::filesystem::path> roots, int batch_size,
                            std::vector<std::filesystem::path> excluded)
        : media_source(batch_size), roots(std::move(roots)), excluded(std::move(excluded))
    {
    }
    bool is_excluded(const std::filesystem::path& folder) const;

    std::vector<std::filesystem::path> roots;
    std::vector<std::filesystem::path> excluded;
};

struct playlists_source : media_source
{
    playlists_source() = default;
    playlists_source(std::vector<std::filesystem::path> playlists, int batch_size)
        : media_source(batch_size), playlists(std::move(playlists))
    {
    }
    std::vector<std::filesystem::path> playlists;
};

// The folders of a storage device, imported into the device's own database.
struct device_directories_tree_source : directories_tree_source
{
    device_directories_tree_source() = default;
    device_directories_tree_source(std::vector<std::filesystem::path> roots, int batch_size,
                                   std::vector<std::filesystem::path> excluded, int database_id,
                                   std::string name, std::string device_root = {})
        : directories_tree_source(std::move(roots), batch_size, std::move(excluded)),
          database_id(database_id), name(std::move(name)), device_root(std::move(device_root))
    {
    }
    int database_id = 0;
    std::string name;
    // The device's mount folder now; its database's rows are moved there first (empty: not).
    std::string device_root;
};

// Equal texts, where a slash and a backslash count as the same character.
bool same_path_text(const std::string& a, const std::string& b);

// The update callback gets 0 after each batch is written, or the batch's negative status
// when its writes failed.
using import_update_callback = std::function<void(int)>;
using import_finish_callback = std::function<void(int, int)>;
using job_queue = std::deque<std::unique_ptr<media_source>>;

class importer
{
public:
    explicit importer(int type_id) : type_id(type_id) {}
    virtual ~importer() = default;
    importer(const importer&) = delete;
    importer& operator=(const importer&) = delete;

    // Replaces the callbacks (also for the job in progress) and sets the job queue.
    virtual void set_callbacks(import_update_callback update, import_finish_callback finish, job_queue* jobs);
    virtual void start() {}
    virtual void stop() {}
    virtual void lock() {}
    virtual void unlock() {}

    const int type_id;
    std::atomic<bool> busy{false};
    std::atomic<bool> stopped{true};

protected:
    // Copies of the callbacks, taken under the importer's lock.
    import_update_callback update_callback_copy();
    import_finish_callback finish_callback_copy();

    job_queue* jobs = nullptr;
    import_update_callback update_callback;
    import_finish_callback finish_callback;
    // Files found new or changed, and file checks that reported back, in the current run.
    std::uint32_t changed_count = 0;
    std::uint32_t checked_count = 0;
};

// An importer that works through its jobs on a thread of its own.
class threaded_importer : public importer
{
public:
    using importer::importer;
    ~threaded_importer() override;

    // Starts a run unless one is going on; a run that is still finishing after a stop is
    // waited for first, so that one importer never has two threads.
    void start() override;
    // Asks the run to end at the job's next check point; returns at once.
    void stop() override;
    void lock() override { mutex.lock(); }
    void unlock() override { mutex.unlock(); }

    // Stops the run, wakes a job that waits and waits for the thread up to `bound`, also
    // while a job is reading a file that does not answer. True when the thread has ended
    // (the importer may then be deleted); false when it is still running and was detached:
    // the importer must then be left alive.
    bool shut_down(std::chrono::milliseconds bound);

protected:
    // The run loop on the importer's thread: each importer works through its jobs with
    // `work_through_jobs`, handing it its own job.
    virtual void run() = 0;
    // Wakes a job that waits for a result.
    virtual void wake() {}

    // Takes the queued jobs one after the other and runs `job` on each until the deque is
    // empty or the run is cancelled; then marks the run ended. A job that throws is logged
    // and ended by `end_failed_job`; the run goes on with the next one.
    void work_through_jobs(const std::function<void(media_source&)>& job);
    // Queues the end of a job that threw: its finish, with the counts so far, so that the
    // import no longer counts as running.
    virtual void end_failed_job(media_source& source);

    // Guards the job deque, the counts and the callbacks; never held while files are read.
    std::mutex mutex;
    std::atomic<bool> cancel{false};

private:
    void job_failed(media_source& source, const char* error);

    std::thread thread;
    std::mutex end_mutex;
    std::condition_variable ended;
    bool running = false;
};

// Makes importers by type id; holds the three kinds of this program.
class importer_registry
{
public:
    using factory = std::function<std::unique_ptr<importer>()>;
    static importer_registry& instance();
    // False, keeping the first factory, when the id is registered already.
    bool add(int type_id, factory make);
    // Null for an id without a factory.
    std::unique_ptr<importer> create(int type_id);

private:
    importer_registry();
    std::map<int, factory> factories_;
    std::mutex mutex_;
};

// The last command of every import job: reports the job's counts, lets the request queue
// run the song upload step for the database and lowers "importers_count".
class finish_command : public sequential_command
{
public:
    finish_command(import_finish_callback callback, std::uint32_t changed_count, std::uint32_t checked_count,
                   int database_id);
    void execute() override;
    // The import still ends: "importers_count" is lowered and the counts reported, once each.
    void answer_failed() noexcept override;

private:
    std::uint32_t changed_count, checked_count;
    boost::signals2::signal<void(int, int)> finished;
    boost::signals2::connection connection;
    bool counted = false;
    bool answered = false;
};

} // namespace core2
