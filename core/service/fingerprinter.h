// Fingerprints of library songs and of microphone clips, computed on the fingerprinter's own
// threads and sent to the service as multipart uploads: a library song's fingerprint that the
// service asked for, a library song to recognise, and a recorded clip to identify.
#pragma once

#include <boost/signals2.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core2 {

struct song_row;
struct fingerprinter_state;

// One fingerprint job: computed, then sent, on a fingerprinter thread.
class fp_request
{
public:
    fp_request(int priority_, std::string path_, std::int64_t song_id_, int tag_)
        : priority(priority_), path(std::move(path_)), song_id(song_id_), tag(tag_)
    {
    }
    virtual ~fp_request() = default;

    // Runs the file through a fingerprint graph; leaves the fingerprint empty when nothing usable
    // came out. The computation ends early once `stop` is set.
    virtual void compute(const std::atomic<bool>* stop);
    virtual void send() = 0;

    int priority;
    std::vector<unsigned char> fingerprint;
    std::string path;
    std::int64_t song_id;
    int tag;

protected:
    // Raw recordings override this; library songs are decoded files.
    virtual bool raw() const { return false; }
    int sample_rate = 0;
    int channels = 0;
    bool swap_bytes = false;
};

class fingerprinter
{
    // Shared with the threads; first, because busy_signal refers into it.
    std::shared_ptr<fingerprinter_state> state_;

public:
    // (status, id, caller's tag): 0 and the recognised song's id, or a negative status.
    using identify_callback = std::function<void(int, std::int64_t, int)>;
    // (status, tag, song id or pending identification key) of a finished upload.
    using upload_handler = std::function<void(int, int, std::int64_t)>;

    // Where the outcome of each kind of upload is reported. They run on the request queue's
    // thread. The song fingerprint upload and the recognition handlers are the response sink's.
    struct upload_handlers
    {
        upload_handler fingerprint_uploaded;
        upload_handler recognize_uploaded;
        upload_handler identify_uploaded;
    };

    // The process-wide fingerprinter, built on first use.
    static fingerprinter& instance();

    fingerprinter();
    // Stops the threads.
    ~fingerprinter();
    fingerprinter(const fingerprinter&) = delete;
    fingerprinter& operator=(const fingerprinter&) = delete;

    // Queues the upload of the song's fingerprint (priority 0).
    void fingerprint_song(const song_row& row, int tag);
    // Queues the recognition of the song by the service (priority 100).
    void recognize_song(const song_row& row, int tag);
    // Starts identifying a raw recording on the identification thread; false while another
    // identification is pending. The callback gets (-1, -1, caller_tag) when no fingerprint
    // could be computed, otherwise the service's answer through the pending identifications.
    bool identify(const std::string& path, int sample_rate, int channels, bool swap_bytes,
                  identify_callback callback, int caller_tag, int tag);
    // Ends the threads: each gets at most 500 ms to finish its current step and is then left to
    // end on its own; the queued jobs are dropped unsent. Jobs queued later stay queued.
    void stop();

    void set_upload_handlers(upload_handlers handlers);
    // Jobs waiting in the queue.
    std::size_t queued() const;
    // Whether a worker runs: from the queueing that starts it until it ends.
    bool busy() const;
    // Whether a recognition of a library song is queued or being computed and sent.
    bool recognizing() const;

    // True when a worker starts, false when it ends after finding the queue empty.
    boost::signals2::signal<void(bool)>& busy_signal;

    // The worker's pause before each library job.
    static constexpr std::chrono::milliseconds job_pause{1000};

private:
    void queue_job(fp_request* job);

    // The thread objects; only the fingerprinter's own calls touch them.
    std::mutex threads_mutex_;
    std::thread worker_;
    std::thread identification_;
};

} // namespace core2
