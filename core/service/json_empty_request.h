// Placeholder of the empty request until the service messages land: the end of an import
// pushes it so that the request queue runs the song upload step; it does nothing yet.
#pragma once

#include "core/net/comm_request.h"
#include "core/service/upload_songs_request.h"

namespace core2 {

class json_empty_request : public comm_request
{
public:
    json_empty_request(json_response_callback on_answer, json_response_callback on_reassign)
        : on_answer(std::move(on_answer)), on_reassign(std::move(on_reassign))
    {
    }
    bool execute() override { return true; }

    json_response_callback on_answer, on_reassign;
};

} // namespace core2
