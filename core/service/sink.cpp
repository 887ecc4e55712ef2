#include "core/service/sink.h"

#include "core/service/json_rpc.h"

#include <cstdio>

namespace core2 {

namespace {

// The log line of an outcome that is not a response; true when it was one.
bool log_outcome(const char* call, json_response* response, json_error* error)
{
    if (response)
        return true;
    if (error)
        std::printf("   %s error: message = %s\n", call, error->message.c_str());
    else
        std::printf("   %s internal error\n", call);
    return false;
}

} // namespace

core::sink& core::sink::instance()
{
    static sink the_sink;
    return the_sink;
}

void core::sink::on_upload_songs(json_response* response, json_error* error, bool& /*delete_response*/)
{
    if (!log_outcome("upload_songs", response, error))
        return;
}

void core::sink::on_reassign(json_response* response, json_error* error, bool& /*delete_response*/)
{
    if (!log_outcome("reassign", response, error))
        return;
}

} // namespace core2
