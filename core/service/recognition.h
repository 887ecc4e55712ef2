// Recognition by the service of an uploaded fingerprint: once the upload has succeeded, the call
// song_recognize asks for the song under the same key. A library or device song's key is its
// local id (song_recognize_key), and the tag of its upload names its database, which the answer
// is applied to; a recorded clip's is the random hash of its pending identification, and the
// answer reaches the caller waiting in pending_identifications.
//
// The handlers themselves are members of the response sink (core::sink); the fingerprinter binds
// its two upload handlers to its uploads. Storing a recognised song and applying a library song's tags are the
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

    // The byte order announced for library songs' fingerprints: always little-endian.
    static bool is_big_endian() { return false; }

    // Where a recognised library song goes (by default the server tags command, posted to the
    // library command queue; an empty handler restores that) and where a recognised clip goes
    // (the command that stores it and tells the waiting identification). Until the second is
    // set, a recognised clip is reported as -3 (could not be stored) to its identification.
    static void set_handlers(response_handler update_server_tags, response_handler add_recognized_song);
};

} // namespace core2
