#include "core/import/directory_importer.h"

#include "core/db/settings_store.h"
#include "core/import/song_batch_commands.h"
#include "core/library/async_queue.h"
#include "core/sync/clean_duplicates_command.h"

#include <cctype>
#include <cstdio>
#include <deque>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace core2 {

namespace fs = std::filesystem;

bool is_supported_extension(const std::string& extension, const std::string& supported)
{
    if (extension.size() < 2)
        return false;
    std::string lower = extension;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return supported.find(lower) != std::string::npos;
}

bool is_supported_extension(const std::string& extension)
{
    return is_supported_extension(extension, settings_store::instance().get("supported_extensions"));
}

import_job::import_job(int batch_size, int database_id)
    : tags(database_id), batch_size(batch_size > 0 ? batch_size : 1), database_id(database_id),
      extensions(settings_store::instance().get("supported_extensions"))
{
}

void import_job::queue_batch(const import_update_callback& update)
{
    if (new_songs.empty() && changed_songs.empty())
        return;
    std::size_t before = new_songs.size() + changed_songs.size();
    tags.fill_all(new_songs);
    tags.fill_all(changed_songs);
    failed += static_cast<std::uint32_t>(before - new_songs.size() - changed_songs.size());
    import_update_callback progress =
        batch_progress(update, written, static_cast<int>(new_songs.size() + changed_songs.size()));
    async_queue::instance().push(
        new update_and_insert_songs_command(std::move(changed_songs), std::move(new_songs), progress, database_id));
    new_songs.clear();
    changed_songs.clear();
}

void import_job::log_summary(const char* what) const
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("INFO: %s import: %u files seen, %u new, %u changed, %u failed, %.1f s\n", what, seen, new_count,
                changed, failed, seconds);
}

std::int64_t file_write_time(const fs::path& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

void file_check_importer::on_check_result(int result)
{
    std::lock_guard lock(mutex);
    if (result == 1 || result == 2)
        ++changed_count;
    ++checked_count;
    results_ready.notify_all();
}

bool file_check_importer::check_file(job_state& job, const fs::path& path)
{
    if (!is_supported_extension(path.extension().string(), job.extensions))
        return true;
    async_queue& queue = async_queue::instance();
    std::uint32_t noted_changed, noted_checked;
    {
        std::lock_guard lock(mutex);
        noted_changed = changed_count;
        noted_checked = checked_count;
    }
    ++job.seen;
    std::size_t new_before = job.new_songs.size();
    // The check writes into the job's lists: the job goes on only once the command is gone,
    // run to its end or dropped unrun by a stopping queue, never while it may still run.
    bool check_gone = false;
    std::shared_ptr<void> check_alive(nullptr, [this, &check_gone](void*) {
        std::lock_guard lock(mutex);
        check_gone = true;
        results_ready.notify_all();
    });
    queue.push(new is_mod_time_different_command(
        [this, check_alive](int result) { on_check_result(result); }, path.string(), file_write_time(path),
        &job.new_songs, &job.changed_songs, 0));
    check_alive.reset();
    std::unique_lock lock(mutex);
    results_ready.wait(lock, [&check_gone] { return check_gone; });
    if (checked_count == noted_checked) {
        job.queue_stopped = true;
        return false;
    }
    if (changed_count > noted_changed)
        ++(job.new_songs.size() > new_before ? job.new_count : job.changed);
    if (cancel)
        return false;
    if (changed_count > noted_changed && changed_count % static_cast<std::uint32_t>(job.batch_size) == 0)
        job.queue_batch(update_callback);
    return true;
}

void file_check_importer::end_job(job_state& job, const char* what, bool clean_duplicates)
{
    std::uint32_t changed, checked;
    {
        std::lock_guard lock(mutex);
        if (!job.queue_stopped)
            job.queue_batch(update_callback);
        changed = changed_count;
        checked = checked_count;
    }
    job.log_summary(what);
    if (job.queue_stopped)
        return;
    if (clean_duplicates)
        async_queue::instance().push(new clean_duplicates_from_sync_command(0));
    async_queue::instance().push(new finish_command(finish_callback_copy(), changed, checked, 0));
}

void directory_importer::run_job(media_source& source)
{
    scan(static_cast<directories_tree_source&>(source));
}

void directory_importer::scan(directories_tree_source& source)
{
    job_state job(source.batch_size);
    walk_tree(
        source, [this] { return cancel.load(); },
        [this, &job](const fs::path& file) { return check_file(job, file); });
    end_job(job, "folder", true);
}

void walk_tree(const directories_tree_source& source, const std::function<bool()>& cancelled,
               const std::function<bool(const fs::path&)>& on_file)
{
    std::deque<fs::path> folders;
    std::vector<fs::path> root_files;
    for (const auto& root : source.roots) {
        std::error_code ec;
        if (fs::is_directory(fs::status(root, ec)))
            folders.push_back(root);
        else
            root_files.push_back(root);
    }
    std::set<std::pair<dev_t, ino_t>> entered;
    for (; !folders.empty(); folders.pop_front()) {
        std::this_thread::yield();
        if (cancelled())
            return;
        const fs::path folder = folders.front();
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) {
            std::printf("INFO: unknown file: %s", folder.c_str());
            continue;
        }
        // A link back to a folder already walked (an ancestor, say) is not entered again.
        if (!entered.emplace(st.st_dev, st.st_ino).second)
            continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            std::printf("INFO: cannot list folder: %s (%s)\n", folder.c_str(), ec.message().c_str());
            continue;
        }
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            std::this_thread::yield();
            if (cancelled())
                return;
            const fs::path entry = it->path();
            std::error_code status_error;
            fs::file_status status = fs::status(entry, status_error);
            if (fs::is_regular_file(status)) {
                if (!on_file(entry))
                    return;
            } else if (fs::is_directory(status)) {
                if (!source.is_excluded(entry))
                    folders.push_back(entry);
            } else {
                std::printf("INFO: unknown file: %s", entry.c_str());
            }
        }
        if (ec)
            std::printf("INFO: cannot list folder to its end: %s (%s)\n", folder.c_str(), ec.message().c_str());
    }
    for (const auto& file : root_files) {
        std::this_thread::yield();
        if (cancelled())
            return;
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(file, ec))) {
            std::printf("INFO: unknown file: %s", file.c_str());
            continue;
        }
        if (!on_file(file))
            return;
    }
}

} // namespace core2
