// The library cleaner: on a thread of its own it removes the songs that the chain of tests
// says must go (the session's chain: songs whose files are definitely gone), then the
// artworks no song uses any more, with their image files in the artworks folder.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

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
    // (a finished run counts as started until stop()). The chain must outlive the run.
    void start(has_to_be_cleaned& chain, int database_id);
    // Cancels the run and waits for the thread: every statement of the cleaner ends soon after
    // (a read, a wait for another connection's lock), a deletion of songs under way is rolled
    // back, and an artwork pass not yet begun is skipped (one that has begun runs to its end).
    void stop();

    // Whether the cleaner thread is still at work.
    bool busy() const { return busy_.load(); }
    // Whether a stop has been asked for and the work is being cut.
    bool stopping() const { return cancel_.load(); }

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
};

} // namespace core2
