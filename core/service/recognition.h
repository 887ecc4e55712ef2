// Recognition by the service of an uploaded fingerprint: once the upload has succeeded, the call
// song_recognize asks for the song under the same key. A library song's key is its local id
// (song_recognize_key); a recorded clip's is the random hash of its pending identification, and
// the answer reaches the caller waiting in pending_identifications.
//
// These are the response sink's handlers for recognition; the fingerprinter binds the two upload
// handlers to its uploads. Storing a recognised song and applying a library song's tags are the
// library commands' work: they are handed the response through the handlers set below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace core2 {

class json_response;
class json_error;
class song_recognize_response;

struct recognition
{
    // Given the response (owned from then on) and the database index its tag names.
    using response_handler = std::function<void(std::unique_ptr<song_recognize_response>, int database)>;

    // A library song's fingerprint upload ended (status 0 done, -1 failed): asks for the song.
    static void on_recognize_uploaded(int status, int tag, std::int64_t song_id);
    // A clip's fingerprint upload ended: asks for the song, or reports the failure.
    static void on_identify_uploaded(int status, int tag, std::int64_t key);
    static void send_song_recognize(std::int64_t song_id, int tag);
    // Sends nothing when the key is not pending.
    static void send_identify_song(std::int64_t key, int tag);
    // Completion handlers of song_recognize.
    static void on_song_recognize(json_response* response, json_error* error, bool& delete_response);
    static void on_identify_song(json_response* response, json_error* error, bool& delete_response);
    // The byte order announced for library songs' fingerprints: always little-endian.
    static bool is_big_endian() { return false; }

    // Where a recognised library song goes (by default the server tags command, posted to the
    // library command queue; an empty handler restores that) and where a recognised clip goes
    // (the command that stores it and tells the waiting identification). Until the second is
    // set, a recognised clip is reported as -3 (could not be stored) to its identification.
    static void set_handlers(response_handler update_server_tags, response_handler add_recognized_song);
};

} // namespace core2
