/*
 * Builds the form fields of the two fingerprint uploads and the fixed-width key of a library song;
 * each upload adds its own fields before the base class appends the common ones.
 */
#include "core/service/fingerprint_uploads.h"

#include <cstdio>

namespace core2 {

fingerprint_request::fingerprint_request(const upload_signal_t::slot_type& callback, int priority)
    : http_request(callback, priority)
{
    action = "fingerprint";
}

void fingerprint_request::add_fields(std::vector<http_multipart_form_field_base*>& fields)
{
    fields.push_back(new http_multipart_form_field_string("upload_id", upload_id));
    fields.push_back(new http_multipart_form_field_string("fp", "yes"));
    fields.push_back(new http_multipart_form_field_string("type", "fingerprint"));
    fields.push_back(new http_multipart_form_field_string("media_type", "fp"));
    fields.push_back(new http_multipart_form_field_binary("data", data));
    http_request::add_fields(fields);
}

song_recognize_http_request::song_recognize_http_request(const upload_signal_t::slot_type& callback, int priority)
    : http_request(callback, priority)
{
    action = "recognize";
}

void song_recognize_http_request::add_fields(std::vector<http_multipart_form_field_base*>& fields)
{
    fields.push_back(new http_multipart_form_field_string("media_type", "fp"));
    fields.push_back(new http_multipart_form_field_binary("data", data));
    http_request::add_fields(fields);
}

// The id 1234 becomes 28 zeros followed by "1234". The padding goes before a minus sign too, so -1
// becomes 30 zeros and then "-1".
std::string song_recognize_key(std::int64_t song_id)
{
    // A 64-bit number takes at most 20 characters with its sign, so the text is not cut off and
    // its length never exceeds 32.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(song_id));
    std::string text = digits;
    if (text.size() < 32)
        text.insert(0, 32 - text.size(), '0');
    return text;
}

} // namespace core2
