/*
 * Fills in the two sign-in calls and carries their fields to and from JSON. Each read or write
 * method runs its base class's version first, then handles its own fields. A field has to be read
 * and written under the same key. Both requests carry the method "login", so it is the id that
 * tells them apart.
 */
#include "core/service/login_messages.h"

namespace core2 {

login_request::login_request(const json_callback& completion, const json_callback& reassign)
    : json_request_base(completion, reassign, 110)
{
    id = login_id;
    method = "login";
}

void login_request::read_params(const json_object& p)
{
    json_request_base::read_params(p);
    read_int(p, "requestTrustedStatus", requestTrustedStatus);
}

void login_request::write_params(json_object& p)
{
    json_request_base::write_params(p);
    write_int(p, "requestTrustedStatus", requestTrustedStatus);
}

void login_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "challenge", challenge);
}

void login_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "challenge", challenge);
}

login_challenge_request::login_challenge_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    // login_challenge_response sets this same id, and add_message_responses registers that class
    // under it. The three places have to agree.
    id = login_challenge_id;
    method = "login";
}

void login_challenge_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_int(p, "debug", debug);
    read_int(p, "response", response);
}

void login_challenge_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_int(p, "debug", debug);
    write_int(p, "response", response);
}

void login_challenge_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    // Until this read, a new response holds "not trusted".
    read_string(r, "status", status);
}

void login_challenge_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "status", status);
}

} // namespace core2
