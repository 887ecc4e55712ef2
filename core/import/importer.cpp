#include "core/import/importer.h"

#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/import/device_importer.h"
#include "core/import/directory_importer.h"
#include "core/import/import_command.h"
#include "core/import/playlist_importer.h"
#include "core/library/async_queue.h"
#include "core/service/answer_databases.h"
#include "core/service/json_rpc.h"
#include "core/service/sink.h"
#include "platform/crash_handler.h"

#include <cstdio>

namespace core2 {

bool directories_tree_source::is_excluded(const std::filesystem::path& folder) const
{
    for (const auto& entry : excluded)
        if (same_path_text(entry.string(), folder.string()))
            return true;
    return false;
}

bool same_path_text(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '\\' ? '/' : a[i];
        char y = b[i] == '\\' ? '/' : b[i];
        if (x != y)
            return false;
    }
    return true;
}

void importer::set_callbacks(import_update_callback update, import_finish_callback finish, job_queue* queue)
{
    lock();
    update_callback = std::move(update);
    finish_callback = std::move(finish);
    jobs = queue;
    unlock();
}

import_update_callback importer::update_callback_copy()
{
    lock();
    import_update_callback copy = update_callback;
    unlock();
    return copy;
}

import_finish_callback importer::finish_callback_copy()
{
    lock();
    import_finish_callback copy = finish_callback;
    unlock();
    return copy;
}

threaded_importer::~threaded_importer()
{
    // Owners shut the importer down first; a thread still here would use freed members.
    if (thread.joinable())
        thread.join();
}

void threaded_importer::start()
{
    {
        std::lock_guard lock(mutex);
        if (!stopped)
            return;
    }
    // A run that was stopped may still be ending its job; it keeps its cancel until then.
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(mutex);
    stopped = false;
    cancel = false;
    changed_count = 0;
    checked_count = 0;
    {
        std::lock_guard end_lock(end_mutex);
        running = true;
    }
    thread = std::thread([this] {
        prepare_thread_for_crash_dumps();
        run();
    });
}

void threaded_importer::stop()
{
    if (stopped)
        return;
    std::lock_guard lock(mutex);
    stopped = true;
    cancel = true;
}

bool threaded_importer::shut_down(std::chrono::milliseconds bound)
{
    // The flags are atomic: no lock is taken here, so that a job that holds the mutex for a
    // moment cannot hold up the time limit.
    stopped = true;
    cancel = true;
    wake();
    if (!thread.joinable())
        return true;
    std::unique_lock end_lock(end_mutex);
    if (!ended.wait_for(end_lock, bound, [this] { return !running; })) {
        end_lock.unlock();
        std::printf("ERROR: importer %d did not end in time; its thread is left running\n", type_id);
        thread.detach();
        return false;
    }
    end_lock.unlock();
    thread.join();
    return true;
}

void threaded_importer::job_failed(media_source& source, const char* error)
{
    std::printf("ERROR: importer %d: the job failed: %s; its import ends here\n", type_id, error);
    std::fflush(stdout);
    guarded([&] { end_failed_job(source); },
            [&](const char* error) {
                std::printf("ERROR: importer %d: the failed job could not be ended: %s\n", type_id, error);
            });
}

void threaded_importer::end_failed_job(media_source&)
{
    std::uint32_t changed, checked;
    {
        std::lock_guard lock(mutex);
        changed = changed_count;
        checked = checked_count;
    }
    async_queue::instance().push(new finish_command(finish_callback_copy(), changed, checked, 0));
}

void threaded_importer::work_through_jobs(const std::function<void(media_source&)>& job)
{
    busy = type_id != playlist_importer_id;
    // A job taken after a stop still ends properly: it sees the cancel at its first check
    // point and queues its end-of-job commands.
    for (;;) {
        std::unique_ptr<media_source> source;
        {
            std::lock_guard lock(mutex);
            if (!jobs || jobs->empty()) {
                stopped = true;
                break;
            }
            source = std::move(jobs->front());
            jobs->pop_front();
        }
        guarded([&] { job(*source); }, [&](const char* error) { job_failed(*source, error); });
        if (cancel) {
            std::lock_guard lock(mutex);
            stopped = true;
            break;
        }
    }
    busy = false;
    std::lock_guard end_lock(end_mutex);
    running = false;
    ended.notify_all();
}

importer_registry& importer_registry::instance()
{
    static importer_registry registry;
    return registry;
}

importer_registry::importer_registry()
{
    add(folder_importer_id, [] { return std::make_unique<directory_importer>(); });
    add(playlist_importer_id, [] { return std::make_unique<playlist_importer>(); });
    add(device_importer_id, [] { return std::make_unique<device_importer>(); });
}

bool importer_registry::add(int type_id, factory make)
{
    std::lock_guard lock(mutex_);
    return factories_.emplace(type_id, std::move(make)).second;
}

std::unique_ptr<importer> importer_registry::create(int type_id)
{
    factory make;
    {
        std::lock_guard lock(mutex_);
        auto found = factories_.find(type_id);
        if (found == factories_.end())
            return nullptr;
        make = found->second;
    }
    return make();
}

finish_command::finish_command(import_finish_callback callback, std::uint32_t changed_count,
                               std::uint32_t checked_count, int database_id)
    : sequential_command(database_id, 0), changed_count(changed_count), checked_count(checked_count)
{
    if (callback)
        connection = finished.connect(std::move(callback));
}

void finish_command::execute()
{
    // The import no longer counts as running when its end is reported: a listener that looks
    // for running imports (to rebuild the index, start the cleaners) sees the true state.
    counted = true;
    settings_store::instance().add_int("importers_count", -1);
    // The request that tells the server the import ended is handed on before the end is
    // reported: whoever waits for the end (and then tears down the request queue or its
    // stand-in) must find the import's work complete.
    core::sink& sink = core::sink::instance();
    auto* request = new json_empty_request(
        [&sink](json_response* answer, json_error* error, bool& handled) {
            sink.on_import_finished(answer, error, handled);
        },
        [&sink](json_response* answer, json_error* error, bool& handled) {
            sink.on_reassign(answer, error, handled);
        },
        0);
    // The upload that follows reaches the songs of the database imported: a device's
    // database gives its id back when its import ends, before the request queue runs the
    // request, so it is named by its file, as the service's answers about its songs are.
    request->tag = answer_tag(database_id);
    import_upload_targets::current().push(request);
    answered = true;
    finished(static_cast<int>(changed_count), static_cast<int>(checked_count));
    connection.disconnect();
}

void finish_command::answer_failed() noexcept
{
    answer_once(counted, [] { settings_store::instance().add_int("importers_count", -1); });
    answer_once(answered,
                [&] { finished(static_cast<int>(changed_count), static_cast<int>(checked_count)); });
    connection.disconnect();
}

} // namespace core2
