/*
 * Posts a multipart form to the configured upload address and passes the outcome to the callback
 * given at construction. execute() takes the address from a process-wide cache, collects the form
 * through the virtual add_fields() and signals 0 or -1 with the tag and song id. answer_failed()
 * goes through the same answered_ flag that execute() sets.
 */
#include "core/net/http_request.h"

#include "core/guarded_call.h"
#include "core/net/service_settings.h"

#include <cstdio>
#include <mutex>

namespace core2 {

namespace {

std::mutex upload_url_mutex;
bool upload_url_read = false;
std::string upload_url;

std::string cached_upload_url()
{
    std::lock_guard<std::mutex> lock(upload_url_mutex);
    if (!upload_url_read) {
        upload_url = service_setting("server_upload_url");
        upload_url_read = true;
    }
    return upload_url;
}

} // namespace

http_request::http_request(const upload_signal_t::slot_type& callback, int priority) : comm_request(priority)
{
    connection_ = upload_signal.connect(callback);
}

http_request::~http_request()
{
    connection_.disconnect();
}

void http_request::reset_cached_upload_url()
{
    // Flag and text change under one lock, so an upload on another thread sees the old address or
    // reads afresh.
    std::lock_guard<std::mutex> lock(upload_url_mutex);
    upload_url_read = false;
    upload_url.clear();
}

void http_request::add_fields(std::vector<http_multipart_form_field_base*>& fields)
{
    fields.push_back(new http_multipart_form_field_string("user", user));
    fields.push_back(new http_multipart_form_field_string("action", action));
    fields.push_back(new http_multipart_form_field_string("song", song));
}

bool http_request::execute()
{
    std::string url = cached_upload_url();
    std::vector<http_multipart_form_field_base*> fields;
    add_fields(fields);
    std::printf(">>>>> http to url = %s\n", url.c_str());
    std::string reply;
    if (http_client::instance().post_multipart(url, fields, reply) != 0) {
        std::printf("***** ERROR\n");
        // Set before the slots run, so the request counts as answered even if one throws.
        answered_ = true;
        upload_signal(-1, tag, song_id);
        return false;
    }
    std::printf("<<<<< http = %s\n", reply.c_str());
    answered_ = true;
    upload_signal(0, tag, song_id);
    return true;
}

void http_request::answer_failed() noexcept
{
    answer_once(answered_, [&] { upload_signal(-1, tag, song_id); });
}

} // namespace core2
