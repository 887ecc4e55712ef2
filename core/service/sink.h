// The receiver of the service's answers for the library side of the program: its handlers
// are bound to the requests of the session, the library upload, the artwork download and the
// listens upload, log each outcome and post the library commands that apply an answer. They
// run on the request queue's thread.
#pragma once

#include "core/library/core.h"
#include "core/service/json_rpc.h"
#include "core/service/service_links.h"

#include <boost/signals2.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace core2 {

class core::sink
{
public:
    using artwork_signal = boost::signals2::signal<void(int, int, const artwork_result_list&)>;
    // (status, id, artwork file path)
    using artwork_callback = std::function<void(int, std::int64_t, const std::string&)>;
    using handler = void (sink::*)(json_response*, json_error*, bool&);

    static sink& instance();

    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    // A handler of this sink as a request's callback.
    static json_callback bind(handler member);

    // Sign-in (see core_session).
    void connect_login_callback(const std::function<void(int)>& callback);
    void report_logged_in();
    void on_login(json_response* response, json_error* error, bool& delete_response);
    void on_login_challenge(json_response* response, json_error* error, bool& delete_response);
    // Answers the challenge stored by on_login.
    void answer_challenge();

    void on_upload_songs(json_response* response, json_error* error, bool& delete_response);
    void on_get_artwork(json_response* response, json_error* error, bool& delete_response);
    void on_upload_listens(json_response* response, json_error* error, bool& delete_response);
    // The reassign handler every request is given: applies the service's id changes.
    void on_reassign(json_response* response, json_error* error, bool& delete_response);
    // The marker request that closes an import: the upload of the new songs follows.
    void on_import_finished(json_response* response, json_error* error, bool& delete_response);

    // The artwork download's report: 0 for library songs, 1 for recognised songs.
    void on_artwork_download(int status, int tag, const artwork_result_list& list);
    // A song's fingerprint upload ended (0 done, -1 failed).
    void on_fingerprint_uploaded(int status, int tag, std::int64_t song_id);

    // Recognition of an uploaded fingerprint (see recognition.h). A library song's
    // fingerprint upload ended (status 0 done, -1 failed): asks for the song.
    static void on_recognize_uploaded(int status, int tag, std::int64_t song_id);
    // A clip's fingerprint upload ended: asks for the song, or reports the failure.
    static void on_identify_uploaded(int status, int tag, std::int64_t key);
    static void send_song_recognize(std::int64_t song_id, int tag);
    // Sends nothing when the key is not pending.
    static void send_identify_song(std::int64_t key, int tag);
    // Completion handlers of song_recognize: for a library song, and for the clip of the
    // pending identification under the key (the call that asked about it binds the key).
    static void on_song_recognize(json_response* response, json_error* error, bool& delete_response);
    static void on_identify_song(std::int64_t key, json_response* response, json_error* error,
                                 bool& delete_response);

    // Calls the callback once, when an artwork result with status 0 carries the key; replaces
    // a callback stored under the same key.
    void add_artwork_callback(const std::string& key, artwork_callback callback);
    boost::signals2::connection connect_identify_artworks(const artwork_signal::slot_type& slot);

    // Outcome of one sign-in: 0 signed in, 1 not trusted, -1 error reply, -2 nothing usable.
    boost::signals2::signal<void(int)> login_status;
    artwork_signal artwork_ready;
    artwork_signal identified_artwork_ready;

private:
    sink();
    void emit_login_status(int status);

    std::mutex login_mutex_;
    // The latest start's callback: it hears that start's outcome once, and no later status.
    std::function<void(int)> login_callback_;
    std::mutex artwork_mutex_;
    std::map<std::string, artwork_callback> artwork_callbacks_;
};

} // namespace core2
