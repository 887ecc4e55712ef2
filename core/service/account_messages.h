// The account calls: register or sign in (id 12), change features (13), list features (14),
// change or reset a password (15). Passwords travel as 32-bit hashes, never as text.
#pragma once

#include "core/service/json_rpc.h"

namespace core2 {

class account_register_request : public json_request
{
public:
    account_register_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::string account;
    int password = 0;
    // "e-mail", written only when not empty.
    std::string email;
    // True to sign in to an existing account, false to create one.
    bool login = false;
};

class account_register_response : public json_response
{
public:
    account_register_response() { id = account_register_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string account;
};

// Carries either "userId" (when set) or "account", never both.
class account_set_features_request : public json_request
{
public:
    account_set_features_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::string account;
    std::vector<std::string> add;
    std::vector<std::string> remove;
};

class account_set_features_response : public json_response
{
public:
    account_set_features_response() { id = account_set_features_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string account;
    int added = 0;
    int removed = 0;
};

class account_get_features_request : public json_request
{
public:
    account_get_features_request(const json_callback& completion, const json_callback& reassign);
};

class account_get_features_response : public json_response
{
public:
    account_get_features_response() { id = account_get_features_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string account;
    std::vector<std::string> features;
};

class account_change_password_request : public json_request
{
public:
    account_change_password_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    int oldPassword = 0;
    int newPassword = 0;
    // 1 asks for a reset (no passwords sent), 0 changes the password.
    int resetPassword = 0;
    std::string account;
};

class account_change_password_response : public json_response
{
public:
    account_change_password_response() { id = account_change_password_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string account;
};

} // namespace core2
