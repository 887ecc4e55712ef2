// Fingerprints of library songs and of microphone clips, computed on the fingerprinter's own
// threads and sent to the service as multipart uploads: a library song's fingerprint that the
// service asked for, a library song to recognise, and a recorded clip to identify.
#pragma once

#include <boost/signals2.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace core2 {

struct song_row;

class fingerprinter
{
public:
    // (status, id, caller's tag): 0 and the recognised song's id, or a negative status.
    using identify_callback = std::function<void(int, std::int64_t, int)>;

    // The process-wide fingerprinter, built on first use.
    static fingerprinter& instance();

    fingerprinter();
    ~fingerprinter();
    fingerprinter(const fingerprinter&) = delete;
    fingerprinter& operator=(const fingerprinter&) = delete;

    // Queues the upload of the song's fingerprint (priority 0).
    void fingerprint_song(const song_row& row, int tag);
    // Queues the recognition of the song by the service (priority 100).
    void recognize_song(const song_row& row, int tag);
    // Starts identifying a raw recording; false while another identification is pending.
    bool identify(const std::string& path, int sample_rate, int channels, bool swap_bytes,
                  identify_callback callback, int caller_tag, int tag);
    // Ends the threads: waits a bounded time for each, drops the queued jobs unsent.
    void stop();

    // True when a worker starts, false when it ends after finding the queue empty.
    boost::signals2::signal<void(bool)> busy_signal;

private:
    struct state;
    std::shared_ptr<state> state_;
};

} // namespace core2
