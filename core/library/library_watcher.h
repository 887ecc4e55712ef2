// Learns of every change made to the library database, whoever made it: the library's command
// worker, another thread's connection, a sync's merge or another process. A thread of its own
// reads the database's data version on a read-only connection of its own, which sees every
// commit but its own (and it makes none), and calls the listener when the version moved.
//
// It looks every `interval` while the library is quiet. After a change was reported, the next
// look comes `gap` later: the many commits of an import are reported at most once per gap, and
// the last of them at most a gap (and a look) after it was made. It never waits for a lock: a
// look refused while a writer holds the file is made again at the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace core2 {

class library_watcher
{
public:
    static constexpr std::chrono::milliseconds default_interval{200};
    static constexpr std::chrono::milliseconds default_gap{500};

    // Watches the database file `path`, which it never creates nor writes. `changed` runs on the
    // watcher's thread, with no lock of the watcher's held.
    library_watcher(std::string path, std::function<void()> changed,
                    std::chrono::milliseconds interval = default_interval,
                    std::chrono::milliseconds gap = default_gap);
    // Stops.
    ~library_watcher();

    library_watcher(const library_watcher&) = delete;
    library_watcher& operator=(const library_watcher&) = delete;

    // Whether the first look has been made: changes from then on are reported.
    bool watching() const { return watching_.load(); }

    // Ends the watch at once, a wait between looks included, and joins the thread; once.
    void stop();

private:
    void run();
    // The database's data version as this connection sees it now; -1 when it cannot be read
    // now (a writer holds the file, or it cannot be opened).
    std::int64_t look();

    const std::string path_;
    const std::function<void()> changed_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds gap_;
    // The watcher thread's own.
    sqlite3* connection_ = nullptr;
    // Its data version read, finalised before the connection closes.
    sqlite3_stmt* version_ = nullptr;
    bool open_failure_logged_ = false;

    std::atomic<bool> watching_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace core2
