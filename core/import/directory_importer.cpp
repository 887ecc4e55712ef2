#include "core/import/directory_importer.h"

#include "core/db/settings_store.h"
#include "core/import/song_batch_commands.h"
#include "core/import/song_time_upgrade.h"
#include "core/library/async_queue.h"
#include "core/sync/clean_duplicates_command.h"

#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

import_job::import_job(int batch_size, int database_id, std::function<bool()> stop)
    : tags(database_id), batch_size(batch_size > 0 ? batch_size : 1), database_id(database_id),
      extensions(settings_store::instance().get("supported_extensions"))
{
    tags.set_stop(std::move(stop));
}

void import_job::queue_batch(const import_update_callback& update)
{
    if (new_songs.empty() && changed_songs.empty())
        return;
    std::size_t before = new_songs.size() + changed_songs.size();
    // A changed row keeps an album or artwork link only when its file names one now; the
    // batch leaves the stored link alone otherwise (it may have been assigned meanwhile).
    for (song_row& row : changed_songs) {
        row.album_link.reset();
        row.artwork_link.reset();
    }
    const int new_kept = tags.fill_all(new_songs);
    const int changed_kept = tags.fill_all(changed_songs);
    update_and_insert_songs_command* command;
    if (new_kept < 0 || changed_kept < 0) {
        // Rows linked to artists, albums or artworks that could not be committed are not
        // written; the batch reports the failure, and the files are read again by the next
        // import.
        command = new update_and_insert_songs_command({}, {}, update, database_id);
        command->fail_before_writing(-2);
        failed += static_cast<std::uint32_t>(before);
    } else {
        command = new update_and_insert_songs_command(std::move(changed_songs), std::move(new_songs), update,
                                                      database_id);
        failed += static_cast<std::uint32_t>(before) - static_cast<std::uint32_t>(new_kept + changed_kept);
    }
    async_queue::instance().push(command);
    new_songs.clear();
    changed_songs.clear();
}

void import_job::log_summary(const char* what) const
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("INFO: %s import: %u files seen, %u new, %u changed, %u failed, %.1f s\n", what, seen, new_count,
                changed, failed, seconds);
}

std::string file_extension(const fs::path& path)
{
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::int64_t file_write_time(const fs::path& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

void file_check_importer::on_check_result(int result)
{
    std::lock_guard lock(mutex);
    // 3, a row read again only for its length, is no changed file.
    if (result == 1 || result == 2)
        ++changed_count;
    ++checked_count;
    results_ready.notify_all();
}

bool file_check_importer::check_file(job_state& job, const fs::path& path)
{
    if (!is_supported_extension(file_extension(path), job.extensions))
        return true;
    async_queue& queue = async_queue::instance();
    std::uint32_t noted_changed, noted_checked;
    {
        std::lock_guard lock(mutex);
        noted_changed = changed_count;
        noted_checked = checked_count;
    }
    ++job.seen;
    const std::size_t new_before = job.new_songs.size(), listed_before = new_before + job.changed_songs.size();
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
    import_update_callback update;
    {
        std::unique_lock lock(mutex);
        results_ready.wait(lock, [&check_gone] { return check_gone; });
        if (checked_count == noted_checked) {
            job.queue_stopped = true;
            return false;
        }
        // A file read again only for the length its row lacks is listed but not counted: it
        // did not change.
        if (changed_count > noted_changed)
            ++(job.new_songs.size() > new_before ? job.new_count : job.changed);
        if (cancel)
            return false;
        const std::size_t listed = job.new_songs.size() + job.changed_songs.size();
        if (listed == listed_before || listed < static_cast<std::size_t>(job.batch_size))
            return true;
        update = update_callback;
    }
    // The tags are read without the mutex: a file that does not answer must not hold up a
    // stop, a shut-down or the callbacks' replacement. No check is queued meanwhile, so the
    // lists are the job's alone.
    job.queue_batch(update);
    return true;
}

void file_check_importer::end_job(job_state& job, const char* what, bool clean_duplicates)
{
    std::uint32_t changed, checked;
    import_update_callback update;
    {
        std::lock_guard lock(mutex);
        update = update_callback;
        changed = changed_count;
        checked = checked_count;
    }
    if (!job.queue_stopped)
        job.queue_batch(update);
    job.log_summary(what);
    if (job.queue_stopped)
        return;
    if (clean_duplicates) {
        // The clean runs in one transaction and after every folder import: cut short by a
        // shut-down it changes nothing, and the next import's clean does the work, so the
        // program's exit does not wait for it.
        auto* clean = new clean_duplicates_from_sync_command(0);
        clean->interruptible_at_stop = true;
        async_queue::instance().push(clean);
    }
    async_queue::instance().push(new finish_command(finish_callback_copy(), changed, checked, 0));
}

void directory_importer::run()
{
    work_through_jobs([this](media_source& source) { scan(static_cast<directories_tree_source&>(source)); });
}

bool file_check_importer::begin_job(job_state& job, const char* what)
{
    // Runs before the job's first check: an earlier start's upgrade of the song times that
    // did not end, and the rows whose files it did not find, which may be back now.
    struct answer_state
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool answered = false, upgraded = false, gone = false;
    };
    auto state = std::make_shared<answer_state>();
    // Gone once the answer has run or was dropped unrun by a stopping queue.
    std::shared_ptr<void> answer_alive(nullptr, [state](void*) {
        std::lock_guard lock(state->mutex);
        state->gone = true;
        state->changed.notify_all();
    });
    song_time_upgrade_command::post_and_answer(async_queue::instance(), 0, [state, answer_alive](bool upgraded) {
        std::lock_guard lock(state->mutex);
        state->answered = true;
        state->upgraded = upgraded;
        state->changed.notify_all();
    });
    answer_alive.reset();
    {
        // The answer touches only the shared state: the job may leave at a cancel without it.
        // A step of the upgrade may wait for another process's lock for the busy timeout, so
        // the cancel is looked at within a short slice.
        std::unique_lock lock(state->mutex);
        while (!state->answered && !state->gone && !cancel)
            state->changed.wait_for(lock, std::chrono::milliseconds(50));
        if (state->answered && state->upgraded)
            return true;
        if (!state->answered && !state->gone)
            return true; // cancelled: the job sees it before its first check
        if (!state->answered) {
            job.queue_stopped = true;
            return false;
        }
    }
    // Rows the upgrade did not reach keep the moment they were last written: compared with
    // their files now, a title the service gave would be replaced by the file's.
    std::uint32_t checked;
    {
        std::lock_guard lock(mutex);
        checked = checked_count;
    }
    std::printf("ERROR: %s import: the library's song times cannot be upgraded; no file is compared with its "
                "song\n",
                what);
    std::fflush(stdout);
    async_queue::instance().push(
        new finish_command(finish_callback_copy(), static_cast<std::uint32_t>(-1), checked, 0));
    return false;
}

void directory_importer::scan(directories_tree_source& source)
{
    job_state job(source.batch_size, [this] { return cancel.load(); });
    if (!begin_job(job, "folder"))
        return;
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
    // Excluded folders are known by device and inode as well as by their text, so that a
    // link to one (or another path to it) does not lead into it.
    std::set<std::pair<dev_t, ino_t>> excluded;
    for (const auto& folder : source.excluded) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            excluded.emplace(st.st_dev, st.st_ino);
    }
    auto is_excluded = [&](const fs::path& folder) {
        if (source.is_excluded(folder))
            return true;
        struct stat st{};
        return ::stat(folder.c_str(), &st) == 0 && excluded.count({st.st_dev, st.st_ino}) != 0;
    };
    std::set<std::pair<dev_t, ino_t>> entered;
    for (; !folders.empty(); folders.pop_front()) {
        std::this_thread::yield();
        if (cancelled())
            return;
        const fs::path folder = folders.front();
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) {
            std::printf("INFO: unknown file: %s\n", folder.c_str());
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
                if (!is_excluded(entry))
                    folders.push_back(entry);
            } else {
                std::printf("INFO: unknown file: %s\n", entry.c_str());
            }
        }
        if (ec)
            std::printf("INFO: cannot list folder to its end: %s (%s)\n", folder.c_str(), ec.message().c_str());
    }
    for (const auto& file : root_files) {
        std::this_thread::yield();
        if (cancelled())
            return;
        // A link goes to the check even when nothing is at its end: the check finds the
        // stored song of a file that went away; the tag reader never opens what is not a
        // regular file.
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(file, ec)) && !fs::is_symlink(fs::symlink_status(file, ec))) {
            std::printf("INFO: unknown file: %s\n", file.c_str());
            continue;
        }
        if (!on_file(file))
            return;
    }
}

} // namespace core2
