// The multipart uploads of fingerprints: a library song's fingerprint that the service asked for
// (action "fingerprint"), and a fingerprint to recognise (action "recognize"), for a library song
// or a recorded clip. The data is the fingerprint as computed: 32-bit words, little-endian.
#pragma once

#include "core/net/http_request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace core2 {

class fingerprint_request : public http_request
{
public:
    fingerprint_request(const upload_signal_t::slot_type& callback, int priority);
    // "upload_id", "fp" = "yes", "type" = "fingerprint", "media_type" = "fp", "data", then the
    // common fields.
    void add_fields(std::vector<http_multipart_form_field_base*>& fields) override;

    std::string upload_id;
    std::vector<unsigned char> data;
};

class song_recognize_http_request : public http_request
{
public:
    song_recognize_http_request(const upload_signal_t::slot_type& callback, int priority);
    // "media_type" = "fp", "data", then the common fields.
    void add_fields(std::vector<http_multipart_form_field_base*>& fields) override;

    std::vector<unsigned char> data;
};

// The key a library song's fingerprint is recognised under: its local id in decimal, padded on
// the left with '0' to 32 characters.
std::string song_recognize_key(std::int64_t song_id);

} // namespace core2
