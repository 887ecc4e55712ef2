// The receiver of the service's answers for the library side of the program: its handlers
// are bound to the requests of the session, the library upload, the artwork download and the
// listens upload, log each outcome and post the library commands that apply an answer.
#pragma once

#include "core/library/core.h"

namespace core2 {

class json_response;
class json_error;

class core::sink
{
public:
    static sink& instance();

    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    // Completion handlers of the requests (response, error, delete_response).
    void on_upload_songs(json_response* response, json_error* error, bool& delete_response);
    // The reassign handler every request is given: applies the service's id changes.
    void on_reassign(json_response* response, json_error* error, bool& delete_response);

private:
    sink() = default;
};

} // namespace core2
