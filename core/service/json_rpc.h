// The JSON-RPC envelope of the service calls: the members every request, response and error
// shares, the exchange of one request on the request queue's thread, and the registry that
// maps message ids to response classes.
#pragma once

#include "core/net/comm_request.h"
#include "core/net/json.h"

#include <boost/signals2.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace core2 {

class json_response;
class json_error;

// A handler of an exchange's outcome: (response, none) for an answer, (none, error) for an
// error reply, (none, none) when nothing usable came back. Setting the flag to false takes
// the response over; the error is never kept.
using json_callback = std::function<void(json_response*, json_error*, bool&)>;
using json_signal = boost::signals2::signal<void(json_response*, json_error*, bool&)>;

class json_base
{
public:
    json_base() = default;
    virtual ~json_base() = default;

    json_base(const json_base&) = default;
    json_base& operator=(const json_base&) = default;

    // Reads "jsonrpc" and "id", each only when present.
    virtual void from_json(const json_object& o);
    virtual void to_json(json_object& o);

    std::string jsonrpc = "2.0";
    int id = 0;
};

// "oldId", "uploadId", "newId": a song's server id changed.
struct reassign_json_t
{
    std::string oldId;
    std::string uploadId;
    std::string newId;

    friend bool operator==(const reassign_json_t&, const reassign_json_t&) = default;
};

void read_reassign_entry(const json_object& o, reassign_json_t& entry);
void write_reassign_entry(json_object& o, const reassign_json_t& entry);
void read_reassign_list(const json_object& o, const std::string& key, std::vector<reassign_json_t>& list);
void write_reassign_list(json_object& o, const std::string& key, const std::vector<reassign_json_t>& list);

class json_request_base : public json_base, public comm_request
{
public:
    json_request_base(const json_callback& completion, const json_callback& reassign, int priority);

    void from_json(const json_object& o) override;
    void to_json(json_object& o) override;
    virtual void read_params(const json_object& p);
    virtual void write_params(json_object& p);

    // The exchange: send, log, parse, pick the response class, fire the signals.
    bool execute() override;
    // The completion handlers get (none, none), as when nothing usable came back.
    void answer_failed() noexcept override;

    std::string method;
    std::string product;
    int productVersion = 0;
    int APIVersion = 0;
    json_object params;

    json_signal completion_signal;
    json_signal reassign_signal;

    // Forgets the cached service address, so that the next exchange reads the setting again.
    // For tests that run several service stand-ins in one process.
    static void reset_cached_server_url();

protected:
    // Fires the completion signal: the request has answered.
    void complete(json_response* response, json_error* error, bool& delete_response);

private:
    bool answered_ = false;
};

// A request of a signed-in user: its params carry "userId".
class json_request : public json_request_base
{
public:
    using json_request_base::json_request_base;

    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::string userId;
};

class json_response : public json_base
{
public:
    json_response() = default;

    void from_json(const json_object& o) override;
    void to_json(json_object& o) override;
    virtual void read_result(const json_object& r);
    virtual void write_result(json_object& r);

    std::string userId;
    std::vector<reassign_json_t> reassign;
    // The request's tag, copied by the exchange.
    int tag = 0;
    json_object result;
};

class json_error : public json_base
{
public:
    json_error() = default;

    void from_json(const json_object& o) override;
    void to_json(json_object& o) override;
    virtual void read_error(const json_object& e);
    virtual void write_error(json_object& e);

    int code = 0;
    std::string message;
    json_object error;
};

// A point in the request queue: nothing is sent; its completion handlers get an empty
// response carrying the request's tag.
class json_empty_request : public json_request_base
{
public:
    using json_request_base::json_request_base;
    bool execute() override;
};

class json_empty_response : public json_response
{
};

// Message ids of the service calls.
enum json_message_id {
    login_id = 1,
    login_challenge_id = 2,
    upload_songs_id = 3,
    upload_playlists_id = 4,
    get_mood_map_id = 5,
    upload_listens_id = 6,
    get_artwork_id = 7,
    get_artwork_high_priority_id = 8,
    artwork_preference_id = 9,
    song_recognize_id = 10,
    get_tags_id = 11,
    account_register_id = 12,
    account_set_features_id = 13,
    account_get_features_id = 14,
    account_change_password_id = 15,
    get_account_online_peers_id = 16,
    get_song_peers_id = 17
};

// The process-wide map from message id to a factory of its response class. The responses of
// ids 1 to 16 are in it from its first use; other calls add theirs during start-up.
class response_registry
{
public:
    using factory = json_response* (*)();

    static response_registry& instance();

    // Inserts only when the id is not yet present.
    bool add(int id, factory make);
    // A new response, or null for an id without a class.
    json_response* create(int id) const;

private:
    response_registry();
    std::map<int, factory> factories_;
};

template <class Response> json_response* make_response()
{
    return new Response;
}

// Prints the line of a handler's outcome that is not a response ("   CALL error: message =
// ..." or "   CALL internal error"). Returns 0 for a response, -1 for an error reply and -2
// when nothing usable came back.
int log_reply_outcome(const char* call, json_response* response, json_error* error);

// The account reset of error 1001: forgets the account's uploads, recognitions, sync points
// and peer songs in the library database, resets the account settings and signs the session
// out. When the library refuses the reset, nothing of it is done (memory stays as the table
// is) and it stays pending.
void wipe_account_data();
// Runs a pending account reset again; every request does so before it is sent.
void apply_pending_account_reset();

// The copy of a JSON text that may be written to the log: the values of "password",
// "oldPassword", "newPassword" and "response" read "***".
void mask_secrets(json_object& o);

} // namespace core2
