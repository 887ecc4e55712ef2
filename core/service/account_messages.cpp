/*
 * Maps the fields of the account requests and replies to JSON keys and back. A constructor sets
 * the call's id and method name, and the reply class in the header sets the same id. The read and
 * write methods run the base class's part first and then add their own keys. Both directions must
 * use the same key names and types, so a change to one has to be made in the other.
 */
#include "core/service/account_messages.h"

namespace core2 {

account_register_request::account_register_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 100)
{
    id = account_register_id;
    method = "account_register";
}

void account_register_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_string(p, "account", account);
    read_int(p, "password", password);
    read_string(p, "e-mail", email);
    read_bool(p, "login", login);
}

// The account key is written even when the account is empty, as after a sign_in without a name.
// The e-mail key is missing from sign-ins, which never fill that field.
void account_register_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_string(p, "account", account);
    write_int(p, "password", password);
    if (!email.empty())
        write_string(p, "e-mail", email);
    // Written for both values, since it alone separates a sign-in from a creation.
    write_bool(p, "login", login);
}

void account_register_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "account", account);
}

void account_register_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "account", account);
}

account_set_features_request::account_set_features_request(const json_callback& completion,
                                                           const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    id = account_set_features_id;
    method = "account_set_features";
}

void account_set_features_request::read_params(const json_object& p)
{
    json_request_base::read_params(p);
    if (userId.empty())
        read_string(p, "account", account);
    else
        read_string(p, "userId", userId);
    read_string_list(p, "add", add);
    read_string_list(p, "remove", remove);
}

// Calls json_request_base directly, passing over json_request's version, and settles here how the
// user is named. A userId of "u1" with account "a" sends only the userId; the account goes out
// when userId is empty.
void account_set_features_request::write_params(json_object& p)
{
    json_request_base::write_params(p);
    if (!userId.empty())
        write_string(p, "userId", userId);
    else
        write_string(p, "account", account);
    // Empty lists are left out, so a request that adds one feature has an "add" key and no
    // "remove" key.
    if (!add.empty())
        write_string_list(p, "add", add);
    if (!remove.empty())
        write_string_list(p, "remove", remove);
}

// Fills the two numbers that on_set_features passes to its callbacks next to the account.
void account_set_features_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "account", account);
    read_int(r, "added", added);
    read_int(r, "removed", removed);
}

void account_set_features_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "account", account);
    write_int(r, "added", added);
    write_int(r, "removed", removed);
}

// Has no fields or read and write methods of its own; its parameters are those json_request
// handles, including the userId set by make_request.
account_get_features_request::account_get_features_request(const json_callback& completion,
                                                           const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    id = account_get_features_id;
    method = "account_get_features";
}

void account_get_features_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "account", account);
    read_string_list(r, "features", features);
}

// The features stay a list of strings, the same form in which a change request carries its add and
// remove lists.
void account_get_features_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "account", account);
    write_string_list(r, "features", features);
}

account_change_password_request::account_change_password_request(const json_callback& completion,
                                                                 const json_callback& reassign)
    : json_request(completion, reassign, 90)
{
    id = account_change_password_id;
    method = "account_change_password";
}

void account_change_password_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_int(p, "oldPassword", oldPassword);
    read_int(p, "newPassword", newPassword);
    read_int(p, "resetPassword", resetPassword);
    read_string(p, "account", account);
}

// The hashes are written only when resetPassword is 0; any other value drops both. A reset thus
// sends resetPassword = 1 without password keys, while a change sends 0 with the old and the new
// hash.
void account_change_password_request::write_params(json_object& p)
{
    json_request::write_params(p);
    if (resetPassword == 0) {
        write_int(p, "oldPassword", oldPassword);
        write_int(p, "newPassword", newPassword);
    }
    write_int(p, "resetPassword", resetPassword);
    // An empty account is left out rather than sent as an empty string, unlike in the register
    // request; the header defines it as meaning the signed-in account.
    if (!account.empty())
        write_string(p, "account", account);
}

// The reply carries just the account beyond the base fields, and has the same form for a change
// and a reset.
void account_change_password_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "account", account);
}

void account_change_password_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "account", account);
}

} // namespace core2
