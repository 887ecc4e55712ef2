// An upload of the request queue: a multipart form POSTed to the upload endpoint. The
// concrete uploads add their own fields and set their action.
#pragma once

#include "core/net/comm_request.h"
#include "core/net/http_client.h"

#include <boost/signals2.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace core2 {

class http_request : public comm_request
{
public:
    // Status 0 when the upload succeeded, -1 when it failed; the request's tag; the song id.
    using upload_signal_t = boost::signals2::signal<void(int, int, int64_t)>;

    http_request(const upload_signal_t::slot_type& callback, int priority);
    ~http_request() override;

    // Uploads the form to the setting "server_upload_url", read on the first upload of the
    // process, and reports the outcome through upload_signal.
    bool execute() override;
    // Reports -1 unless it has reported.
    void answer_failed() noexcept override;

    // Appends "user", "action" and "song", in this order. A subclass appends its own fields
    // first and then calls this one.
    virtual void add_fields(std::vector<http_multipart_form_field_base*>& fields);

    // Forgets the cached upload address, so that the next upload reads the setting again.
    // For tests that run several service stand-ins in one process.
    static void reset_cached_upload_url();

    std::string user;
    std::string song;
    int64_t song_id = 0;
    std::string action;
    upload_signal_t upload_signal;

private:
    boost::signals2::connection connection_;
    bool answered_ = false;
};

} // namespace core2
