// The sign-in calls: the login (id 1) and the answer to the service's challenge (id 2), both
// under the method "login".
#pragma once

#include "core/service/json_rpc.h"

namespace core2 {

class login_request : public json_request_base
{
public:
    login_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    int requestTrustedStatus = 1;
};

class login_response : public json_response
{
public:
    login_response() { id = login_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string challenge;
};

class login_challenge_request : public json_request
{
public:
    login_challenge_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    int debug = 1;
    // The challenge answer: a 32-bit hash, sent as a signed number.
    int response = 0;
};

class login_challenge_response : public json_response
{
public:
    login_challenge_response() { id = login_challenge_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string status = "not trusted";
};

} // namespace core2
