/*
 * Polls SQLite's data version from a background thread and calls the listener when it differs from
 * the last one read. The constructor starts run(), which repeats look() until stop() raises the
 * flag and wakes it. The connection and its statement are opened, used and closed on that thread,
 * so the mutex covers just the stop flag and the wait.
 */
#include "core/library/library_watcher.h"

#include <cstdio>
#include <sqlite3.h>

namespace core2 {

library_watcher::library_watcher(std::string path, std::function<void()> changed,
                                 std::chrono::milliseconds interval, std::chrono::milliseconds gap)
    : path_(std::move(path)), changed_(std::move(changed)), interval_(interval), gap_(gap)
{
    thread_ = std::thread([this] { run(); });
}

library_watcher::~library_watcher()
{
    stop();
}

void library_watcher::stop()
{
    {
        // Set under the lock, so the flag cannot change between the watcher's check and its sleep,
        // where the notification would be lost.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void library_watcher::run()
{
    // The version last read; versions of one connection only are compared.
    std::int64_t seen = -1;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        const std::int64_t version = look();
        // The first good look sets the baseline, and a failed one (-1) leaves it alone: readings
        // 5, -1, 7 report one change, at the 7.
        const bool changed = version >= 0 && seen >= 0 && version != seen;
        if (version >= 0) {
            seen = version;
            watching_ = true;
        }
        if (changed && changed_)
            changed_();
        lock.lock();
        wake_.wait_for(lock, changed ? gap_ : interval_, [this] { return stop_.load(); });
    }
    lock.unlock();
    sqlite3_finalize(version_);
    version_ = nullptr;
    if (connection_ != nullptr) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
    }
}

std::int64_t library_watcher::look()
{
    if (connection_ == nullptr) {
        // Read-only, and no file is made when there is none yet; without a busy timeout a
        // look never waits for a writer.
        const int code =
            sqlite3_open_v2(path_.c_str(), &connection_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (code != SQLITE_OK) {
            if (!open_failure_logged_)
                std::printf("ERROR: the library %s cannot be watched for changes (%s); tried again\n",
                            path_.c_str(),
                            connection_ != nullptr ? sqlite3_errmsg(connection_) : sqlite3_errstr(code));
            open_failure_logged_ = true;
            // A failed open can still hand back a handle, which has to be closed; null makes the
            // next look open again.
            sqlite3_close_v2(connection_);
            connection_ = nullptr;
            return -1;
        }
        open_failure_logged_ = false;
    }
    // Prepared once, for every look the connection makes.
    if (version_ == nullptr &&
        sqlite3_prepare_v2(connection_, "PRAGMA data_version", -1, &version_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(version_);
        version_ = nullptr;
        return -1;
    }
    const std::int64_t version =
        sqlite3_step(version_) == SQLITE_ROW ? sqlite3_column_int64(version_, 0) : -1;
    sqlite3_reset(version_);
    return version;
}

} // namespace core2
