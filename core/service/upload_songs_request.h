// Placeholder of the "upload_songs" request until the service messages land: it carries
// what the import command fills and sends nothing.
#pragma once

#include "core/net/comm_request.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace core2 {

class json_response;
class json_error;

using json_response_callback = std::function<void(json_response*, json_error*, bool&)>;

// One song of the request's "songs".
struct upload_song_json_t
{
    std::string localId, title, artist, composer, album, genre;
    std::int32_t duration = 0, track = 0, trackCount = 0, discCount = 0;
    std::string copyright;
};

class upload_songs_request : public comm_request
{
public:
    upload_songs_request(json_response_callback on_answer, json_response_callback on_reassign)
        : on_answer(std::move(on_answer)), on_reassign(std::move(on_reassign))
    {
    }
    bool execute() override { return true; }

    json_response_callback on_answer, on_reassign;
    // The envelope's "userId"; the database id is the request's tag.
    std::string user_id;
    std::vector<upload_song_json_t> songs;
};

} // namespace core2
