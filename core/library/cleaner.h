// The library cleaner: on a thread of its own it removes the songs that the chain of tests
// says must go (the session's chain: songs whose files are definitely gone), then the
// artworks no song uses any more, with their image files in the artworks folder.
//
// A song whose file is not found is kept while the drive it lies on is away: a folder where a
// drive is mounted (by the system's table, or where the cleaner found the library's songs on
// a mounted drive before) holds nothing while the drive is not mounted. The chain and every
// other look at a file run on a helper thread, so that a stop is heard while a file system
// does not answer. Deletions are made in short transactions, so that the edits and reads of
// other connections never wait long for the cleaner.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace core2 {

class has_to_be_cleaned;

class cleaner
{
public:
    static cleaner& instance();
    // Stops a run first.
    ~cleaner();

    cleaner(const cleaner&) = delete;
    cleaner& operator=(const cleaner&) = delete;

    // Starts a run over the database when the cleaner is stopped; otherwise does nothing
    // (a finished run counts as started until stop()). The chain must outlive the run, and
    // a look at a file that a stop left behind: the chain's test may still run on the helper
    // thread until the file system answers.
    void start(has_to_be_cleaned& chain, int database_id);
    // Cancels the run and waits for the cleaner's thread, which ends soon after: a wait for a
    // file is left to the helper thread (which ends on its own when the file system answers),
    // every statement of the cleaner ends (a read, a wait for another connection's lock), and
    // a batch of deletions under way is rolled back; the batches committed before stay, each
    // whole (a song with its playlist entries and its journal rows; an artwork row, whose
    // file is removed after its commit).
    void stop();

    // Whether the cleaner thread is still at work.
    bool busy() const { return busy_.load(); }
    // Whether a stop has been asked for and the work is being cut.
    bool stopping() const { return cancel_.load(); }

    // The helper threads that a stop left waiting on a file and that have not ended yet.
    static int helpers_left();
    // Where the tables of the mounted file systems and of the system's mounts are read (for
    // tests); empty texts: the system's own ("/proc/self/mountinfo", "/etc/fstab").
    static void use_mount_tables(const std::string& mountinfo, const std::string& fstab);
    // Called on the cleaner's thread with its connection when a run begins (for tests, which
    // watch what the connection does); null: nothing.
    static void watch_connection(void (*watch)(sqlite3*));

    // What the cleaner's thread shares with the helper thread that looks at files for it.
    struct helper;

private:
    cleaner() = default;
    void run(int database_id);

    std::atomic<bool> cancel_{false};
    std::atomic<bool> stopped_{true};
    std::atomic<bool> busy_{false};
    // Held by start() and stop(), which may come from different threads: one of them at a
    // time touches the thread and the flags.
    std::mutex control_;
    std::thread thread_;
    has_to_be_cleaned* chain_ = nullptr;
    // The helper of the run under way, so that stop() wakes the cleaner's wait for it.
    std::mutex helper_mutex_;
    std::shared_ptr<helper> helper_;
};

} // namespace core2
