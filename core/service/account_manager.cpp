/*
 * Turns account operations into JSON requests and hands their replies to the callers' callbacks.
 * An operation first connects the callback to the signal of its kind, then fills a request from
 * make_request and pushes it to the communication manager. The reply reaches the matching on_
 * method, which derives a status and passes it on through give_answer; that also empties the
 * signal, so a connected callback hears one answer. Signing in and creating an account share one
 * signal and one reply method, which also stores the account in the settings.
 */
#include "core/service/account_manager.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/net/communication_manager.h"
#include "core/service/account_messages.h"
#include "core/service/core_session.h"
#include "core/service/service_links.h"
#include "core/service/sink.h"

#include <cstdio>

namespace core2 {

namespace {

// The lambda holds only the member pointer and looks the manager up when a reply arrives, which
// lets one adapter serve all the reply methods, as they share this signature.
json_callback handler(void (account_manager::*member)(json_response*, json_error*, bool&))
{
    return [member](json_response* response, json_error* error, bool& delete_response) {
        (account_manager::instance().*member)(response, error, delete_response);
    };
}

// Reassignments go to core::sink, so the reply methods of this class do not have to deal with
// them.
json_callback reassign_handler()
{
    return core::sink::bind(&core::sink::on_reassign);
}

// Works for a request class whose constructor takes the two callbacks. Nothing here deletes the
// returned object: the caller sets the remaining fields and hands it to push. The fields have to
// be complete by then, because the queue has a thread of its own.
template <class Request> Request* make_request(void (account_manager::*member)(json_response*, json_error*, bool&))
{
    auto* request = new Request(handler(member), reassign_handler());
    // With a stored user id, account_set_features_request names the user by it; with an empty one
    // it sends the account name instead.
    request->userId = settings_store::instance().get("user_id");
    return request;
}

} // namespace

// Sign-in, account creation and password changes must all hash through here, or the same password
// would travel as different values. The cast fits the hash to the int fields of the messages.
int password_hash(const std::string& password)
{
    return static_cast<int>(sign_in_hash(password));
}

account_manager::account_manager()
{
    // The request queue's thread keeps database connections; what they release at its end
    // must be built before the queue, so that it is destroyed after it.
    dbo_manager::instance();
    prepared_statements::instance();
    communication_manager::instance();
}

account_manager& account_manager::instance()
{
    // Built on the first call; C++ lets one thread run the initialisation of a local static while
    // others wait for it.
    static account_manager manager;
    return manager;
}

void account_manager::sign_in(const std::string& account, const std::string& password,
                              const register_signal::slot_type& callback)
{
    // Connected before the push, because the reply may be handled on another thread as soon as the
    // request is queued, and give_answer would then miss this callback.
    connect_answer(register_result, callback);
    auto* request = make_request<account_register_request>(&account_manager::on_account_register);
    if (!account.empty())
        request->account = account;
    request->password = password_hash(password);
    // This flag is what tells signing in from creating an account, as both send the same request
    // class.
    request->login = true;
    communication_manager::instance().push(request);
}

// Ends in the same reply method as sign_in, so a successful creation also stores the new account
// and marks it as logged in.
void account_manager::create_account(const std::string& account, const std::string& password,
                                     const std::string& email, const register_signal::slot_type& callback)
{
    connect_answer(register_result, callback);
    auto* request = make_request<account_register_request>(&account_manager::on_account_register);
    request->account = account;
    request->password = password_hash(password);
    request->email = email;
    request->login = false;
    communication_manager::instance().push(request);
}

void account_manager::change_password(const std::string& account, const std::string& old_password,
                                      const std::string& new_password,
                                      const change_password_signal::slot_type& callback)
{
    connect_answer(change_password_result, callback);
    auto* request = make_request<account_change_password_request>(&account_manager::on_change_password);
    // The empty old password alone selects the reset, whatever new_password holds. Both hash
    // fields then stay 0, and write_params leaves them out of the message.
    if (old_password.empty()) {
        request->resetPassword = 1;
    } else {
        request->oldPassword = password_hash(old_password);
        request->newPassword = password_hash(new_password);
        request->resetPassword = 0;
    }
    if (!account.empty())
        request->account = account;
    communication_manager::instance().push(request);
}

// Puts the one feature, as decimal text, into one of the two lists: feature 7 with add true gives
// add = {"7"} and an empty remove, which is then not written.
void account_manager::set_features(const std::string& account, int feature, bool add,
                                   const set_features_signal::slot_type& callback)
{
    connect_answer(set_features_result, callback);
    auto* request = make_request<account_set_features_request>(&account_manager::on_set_features);
    request->account = account;
    (add ? request->add : request->remove).push_back(std::to_string(feature));
    communication_manager::instance().push(request);
}

void account_manager::add_feature(const std::string& account, int feature,
                                  const set_features_signal::slot_type& callback)
{
    set_features(account, feature, true, callback);
}

void account_manager::remove_feature(const std::string& account, int feature,
                                     const set_features_signal::slot_type& callback)
{
    set_features(account, feature, false, callback);
}

void account_manager::get_features(const get_features_signal::slot_type& callback)
{
    connect_answer(get_features_result, callback);
    communication_manager::instance().push(
        make_request<account_get_features_request>(&account_manager::on_get_features));
}

void account_manager::get_online_peers(const online_peers_signal::slot_type& callback)
{
    connect_answer(online_peers_result, callback);
    communication_manager::instance().push(
        make_request<get_account_online_peers_request>(&account_manager::on_online_peers));
}

// Answers sign_in and create_account alike, without knowing which of them asked.
void account_manager::on_account_register(json_response* response, json_error* error, bool&)
{
    const int status = log_reply_outcome("account_register", response, error);
    auto* result = dynamic_cast<account_register_response*>(response);
    // The cast gives null for a missing reply and for one of another class, so success needs both
    // tests. Status 0 without a fitting reply falls through to the end and is reported as -1.
    if (status == 0 && result) {
        // The second write is tried only after the first succeeded, so the logged-in mark is never
        // set when storing the account failed.
        settings_store& settings = settings_store::instance();
        // Registered only when the account is kept: a library that refuses the write (a
        // full disk) makes it a failure.
        if (!settings.set("account", result->account, true) || !settings.set("is_logged_account", "true", true)) {
            std::printf("ERROR: account_register: the account could not be stored\n");
            give_answer(register_result, -1, std::string());
            return;
        }
        // The settings are already written when the callbacks run, so they can read the account
        // there. The peer-to-peer start follows once they have returned, and is skipped when no
        // function is set.
        give_answer(register_result, 0, result->account);
        if (service_links::instance().start_p2p)
            service_links::instance().start_p2p();
        return;
    }
    // Registration reports 1 for an error reply and -1 when nothing came back.
    give_answer(register_result, status == -1 ? 1 : -1, error ? error->message : std::string());
}

// A reply of the wrong class turns status 0 into -2. On failure added and removed are both -1,
// which keeps it distinct from a success that changed nothing.
void account_manager::on_set_features(json_response* response, json_error* error, bool&)
{
    const int status = log_reply_outcome("account_set_features", response, error);
    auto* result = dynamic_cast<account_set_features_response*>(response);
    if (status == 0 && result)
        give_answer(set_features_result, 0, result->added, result->removed, result->account);
    else
        give_answer(set_features_result, status == 0 ? -2 : status, -1, -1,
                    error ? error->message : std::string());
}

// The feature list is empty on failure but may be empty on success too, so a callback has to go by
// the status.
void account_manager::on_get_features(json_response* response, json_error* error, bool&)
{
    const int status = log_reply_outcome("account_get_features", response, error);
    auto* result = dynamic_cast<account_get_features_response*>(response);
    if (status == 0 && result)
        give_answer(get_features_result, 0, result->features, result->account);
    else
        give_answer(get_features_result, status == 0 ? -2 : status, std::vector<std::string>(),
                    error ? error->message : std::string());
}

// Serves changes and resets alike; a success passes on only the account, so the callback must know
// itself which one it asked for.
void account_manager::on_change_password(json_response* response, json_error* error, bool&)
{
    const int status = log_reply_outcome("account_change_password", response, error);
    auto* result = dynamic_cast<account_change_password_response*>(response);
    if (status == 0 && result)
        give_answer(change_password_result, 0, result->account);
    else
        give_answer(change_password_result, status == 0 ? -2 : status,
                    error ? error->message : std::string());
}

// On failure the text is the error message, if there is one, and the relay address and port are
// -1. On success the strings and peers are references into the reply, so a callback that needs
// them after it returns must copy them.
void account_manager::on_online_peers(json_response* response, json_error* error, bool&)
{
    const int status = log_reply_outcome("get_account_online_peers", response, error);
    auto* result = dynamic_cast<get_account_online_peers_response*>(response);
    if (status == 0 && result)
        give_answer(online_peers_result, 0, result->account, result->p2pSessionId, result->relayAddress,
                    result->relayPort, result->peers);
    else
        give_answer(online_peers_result, status == 0 ? -2 : status, error ? error->message : std::string(),
                    std::string(), -1, -1, std::vector<peer_json_t>());
}

} // namespace core2
