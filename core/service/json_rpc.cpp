/*
 * Sends service calls as JSON over HTTP and turns each reply into a response or error object for
 * the caller's handlers. A request's execute() serialises itself, posts the text, picks the
 * response class from the reply's id through the registry, then fires the reassign and completion
 * signals. Reading and writing go through virtual hooks (read_params, write_result and the like),
 * so a derived message adds its members without touching the envelope. Error code 1001 wipes the
 * account data in the database first and then in memory. A wipe the database refuses sets a
 * pending flag, and the next execute() tries again before it builds its text.
 */
#include "core/service/json_rpc.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/net/http_client.h"
#include "core/net/service_settings.h"
#include "core/service/core_session.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace core2 {

// Registers the responses of the message classes (ids 1 to 16).
void add_message_responses(response_registry& registry);

namespace {

// Guards both the flag and the text below. The flag is separate from the text so that an empty
// setting also counts as read and is not looked up again.
std::mutex server_url_mutex;
bool server_url_read = false;
std::string server_url;

// Reads the setting on the first call and serves later calls from the cache. It returns a copy, so
// the caller can go on using the address after the lock is released, even if
// reset_cached_server_url() clears the cache meanwhile.
std::string cached_server_url()
{
    std::lock_guard<std::mutex> lock(server_url_mutex);
    if (!server_url_read) {
        server_url = service_setting("server_url");
        server_url_read = true;
    }
    return server_url;
}

// Text without a leading number gives 0, and parsing stops at the first character that is not a
// digit: "12b" gives 12.
int setting_int(const std::string& key)
{
    return static_cast<int>(std::strtol(service_setting(key).c_str(), nullptr, 10));
}

std::string text_of(const json_object& o)
{
    std::string text;
    json_value(o).serialize(text);
    return text;
}

// POSTs the request text to the service; false after a failed transfer.
bool post_json(const std::string& request_text, const std::string& logged_text, std::string& reply)
{
    const std::string url = cached_server_url();
    std::printf(">>>>> json = %s\n", logged_text.c_str());
    // Any result other than 0 counts as a failed transfer; the reply is then neither logged nor
    // used.
    if (http_client::instance().post(url, "application/json", request_text, reply) != 0) {
        std::printf("***** ERROR\n");
        return false;
    }
    std::printf("<<<<< json = %s\n", reply.c_str());
    return true;
}

// The match is exact and case-sensitive, so a message with a new secret member needs its key added
// here before it is logged.
bool is_secret_key(const std::string& key)
{
    return key == "password" || key == "oldPassword" || key == "newPassword" || key == "response";
}

// Works in turn with mask_secrets() to reach every depth: objects go back to it, array items come
// through here again, and plain values stay as they are because only a key can mark them secret.
void mask_value(json_value& value)
{
    if (value.is_object()) {
        mask_secrets(value.make_object());
    } else if (value.is_array()) {
        for (json_value& item : value.make_array())
            mask_value(item);
    }
}

} // namespace

// Works in place, so pass a copy of anything still to be sent. A secret key loses its whole value,
// even an object or array. For example, {"params":{"password":"x","userId":"7"}} becomes
// {"params":{"password":"***","userId":"7"}}.
void mask_secrets(json_object& o)
{
    for (auto& [key, value] : o) {
        if (is_secret_key(key))
            value = json_value("***");
        else
            mask_value(value);
    }
}

// ---- envelope -------------------------------------------------------------------------------

void json_base::from_json(const json_object& o)
{
    read_string(o, "jsonrpc", jsonrpc);
    // Starts from the current id, which is replaced only when read_int reports a value.
    int32_t value = id;
    if (read_int(o, "id", value))
        id = value;
}

void json_base::to_json(json_object& o)
{
    write_string(o, "jsonrpc", jsonrpc);
    write_int(o, "id", id);
}

void read_reassign_entry(const json_object& o, reassign_json_t& entry)
{
    read_string(o, "oldId", entry.oldId);
    read_string(o, "uploadId", entry.uploadId);
    read_string(o, "newId", entry.newId);
}

void write_reassign_entry(json_object& o, const reassign_json_t& entry)
{
    write_string(o, "oldId", entry.oldId);
    write_string(o, "uploadId", entry.uploadId);
    write_string(o, "newId", entry.newId);
}

void read_reassign_list(const json_object& o, const std::string& key, std::vector<reassign_json_t>& list)
{
    read_record_list(o, key, list, read_reassign_entry);
}

void write_reassign_list(json_object& o, const std::string& key, const std::vector<reassign_json_t>& list)
{
    write_record_list(o, key, list, write_reassign_entry);
}

// ---- requests -------------------------------------------------------------------------------

json_request_base::json_request_base(const json_callback& completion, const json_callback& reassign,
                                     int priority)
    : comm_request(priority),
      product(service_setting("product")),
      productVersion(setting_int("product_version")),
      APIVersion(setting_int("api_version"))
{
    // An empty callback must not be connected: firing the signal would call an empty
    // std::function, which throws.
    if (completion)
        completion_signal.connect(completion);
    if (reassign)
        reassign_signal.connect(reassign);
}

void json_request_base::reset_cached_server_url()
{
    // An exchange that has already taken its copy of the address finishes with the old one.
    std::lock_guard<std::mutex> lock(server_url_mutex);
    server_url_read = false;
    server_url.clear();
}

// Keeps the whole params object in the member before the virtual read_params() picks out the known
// entries, so a derived class sees all of it.
void json_request_base::from_json(const json_object& o)
{
    json_base::from_json(o);
    read_string(o, "method", method);
    read_object(o, "params", params);
    read_params(params);
}

// Not const, because write_params() fills the params member first; the finished object is then
// written under "params". Derived members must therefore be written in write_params() to be part
// of the text.
void json_request_base::to_json(json_object& o)
{
    json_base::to_json(o);
    write_params(params);
    write_string(o, "method", method);
    write_object(o, "params", params);
}

// Entries that are absent leave the values the constructor took from the service settings.
void json_request_base::read_params(const json_object& p)
{
    read_string(p, "product", product);
    int32_t value = productVersion;
    if (read_int(p, "productVersion", value))
        productVersion = value;
    value = APIVersion;
    if (read_int(p, "APIVersion", value))
        APIVersion = value;
}

void json_request_base::write_params(json_object& p)
{
    write_string(p, "product", product);
    write_int(p, "productVersion", productVersion);
    write_int(p, "APIVersion", APIVersion);
}

void json_request_base::complete(json_response* response, json_error* error, bool& delete_response)
{
    // Set before the signal fires, so the request already counts as answered if a handler throws;
    // answer_failed() hands the same flag to answer_once().
    answered_ = true;
    completion_signal(response, error, delete_response);
}

void json_request_base::answer_failed() noexcept
{
    answer_once(answered_, [&] {
        bool delete_response = true;
        complete(nullptr, nullptr, delete_response);
    });
}

// Reports through complete() on every return path. The result is true when the reply could be
// read, even if it was an error reply, and false when the transfer failed or the reply was
// unusable.
bool json_request_base::execute()
{
    // An account reset the library refused earlier goes first, so that the table and memory
    // reach the reset once writes work again.
    apply_pending_account_reset();
    json_object request;
    to_json(request);
    const std::string text = text_of(request);
    // The text to send is already built, so masking this copy changes only what the log shows.
    json_object logged = request;
    mask_secrets(logged);

    std::this_thread::yield();
    std::string reply;
    bool delete_response = true;
    if (!post_json(text, text_of(logged), reply) || reply.empty()) {
        complete(nullptr, nullptr, delete_response);
        return false;
    }

    json_value value;
    std::string parse_error;
    parse_json(reply.data(), reply.data() + reply.size(), value, &parse_error);
    if (!value.is_object()) {
        // Nothing of the reply can be read: like a reply that never came.
        std::printf("   reply is not a JSON object\n");
        complete(nullptr, nullptr, delete_response);
        return false;
    }
    const json_object& reply_object = value.as_object();

    // An id that is missing or 0 marks an error reply; the presence of an "error" member is not
    // what decides. With request id 3, a reply with id 3 becomes the response class registered for
    // 3, one with id 5 is refused, and one without an id is read as json_error.
    int32_t reply_id = 0;
    read_int(reply_object, "id", reply_id);

    std::unique_ptr<json_response> response;
    std::unique_ptr<json_error> error;
    if (reply_id != 0) {
        // Only the reply to this very request may pick the response class the handlers
        // expect; a reply of another call is not usable.
        if (reply_id == id)
            response.reset(response_registry::instance().create(reply_id));
        // Also reached when the ids match but no class is registered for the id.
        if (!response) {
            std::printf("   reply id %d does not answer request id %d\n", reply_id, id);
            complete(nullptr, nullptr, delete_response);
            return false;
        }
        {
            // What the reply's lists may hold is bounded; a reply beyond it is not usable.
            json_record_budget budget;
            response->from_json(reply_object);
            // Checked before any signal fires, so handlers never see lists from a refused reply.
            if (budget.exceeded()) {
                std::printf("   reply holds more records than a reply may: refused\n");
                complete(nullptr, nullptr, delete_response);
                return false;
            }
        }
        response->tag = tag;
        // Fires before completion, so the changed song ids are handled before the completion
        // handlers run. Both signals share one flag, so a handler here can also take the response
        // over.
        if (!response->reassign.empty())
            reassign_signal(response.get(), nullptr, delete_response);
    } else {
        error = std::make_unique<json_error>();
        error->from_json(reply_object);
        // Runs before the completion handlers, which therefore find the account already reset
        // unless the library refused it.
        if (error->code == 1001)
            wipe_account_data();
    }

    // At most one of the two pointers is set. The error is freed when this function returns, so a
    // handler must copy what it wants to keep.
    complete(response.get(), error.get(), delete_response);
    if (!delete_response)
        (void)response.release(); // a handler owns it now
    return true;
}

void json_request::read_params(const json_object& p)
{
    json_request_base::read_params(p);
    read_string(p, "userId", userId);
}

void json_request::write_params(json_object& p)
{
    json_request_base::write_params(p);
    write_string(p, "userId", userId);
}

// Completes through the same path as a real exchange, so handlers run in queue order and may take
// the response over in the same way. No text is built and the network is not used.
bool json_empty_request::execute()
{
    bool delete_response = true;
    auto response = std::make_unique<json_empty_response>();
    response->tag = tag;
    complete(response.get(), nullptr, delete_response);
    if (!delete_response)
        (void)response.release();
    return true;
}

// ---- responses and errors -------------------------------------------------------------------

void json_response::from_json(const json_object& o)
{
    json_base::from_json(o);
    read_object(o, "result", result);
    read_result(result);
}

void json_response::to_json(json_object& o)
{
    json_base::to_json(o);
    // Fills the result member through the virtual hook before it is copied into the envelope, as
    // the requests do with params.
    write_result(result);
    write_object(o, "result", result);
}

void json_response::read_result(const json_object& r)
{
    read_string(r, "userId", userId);
    read_reassign_list(r, "reassign", reassign);
}

void json_response::write_result(json_object& r)
{
    write_string(r, "userId", userId);
    write_reassign_list(r, "reassign", reassign);
}

void json_error::from_json(const json_object& o)
{
    json_base::from_json(o);
    read_object(o, "error", error);
    read_error(error);
}

void json_error::to_json(json_object& o)
{
    json_base::to_json(o);
    write_error(error);
    write_object(o, "error", error);
}

void json_error::read_error(const json_object& e)
{
    // A reply without a code leaves the default 0, which does not trigger the account reset.
    int32_t value = code;
    if (read_int(e, "code", value))
        code = value;
    read_string(e, "message", message);
}

void json_error::write_error(json_object& e)
{
    write_int(e, "code", code);
    write_string(e, "message", message);
}

int log_reply_outcome(const char* call, json_response* response, json_error* error)
{
    if (response)
        return 0;
    if (error) {
        std::printf("   %s error: message = %s\n", call, error->message.c_str());
        return -1;
    }
    std::printf("   %s internal error\n", call);
    return -2;
}

// ---- registry -------------------------------------------------------------------------------

response_registry::response_registry()
{
    // Passes this object along because instance() is still initialising its static while the
    // constructor runs, and entering it again from here would be undefined behaviour.
    add_message_responses(*this);
}

response_registry& response_registry::instance()
{
    // Never destroyed: the request queue's thread may still read a reply while the process's
    // other single instances go at exit.
    static response_registry* registry = new response_registry;
    return *registry;
}

// The first factory for an id stays; a duplicate is ignored and gives false. The map has no lock,
// so additions must be over before requests start calling create() on another thread.
bool response_registry::add(int id, factory make)
{
    return factories_.emplace(id, make).second;
}

// The caller owns the new object; execute() puts it straight into a unique_ptr.
json_response* response_registry::create(int id) const
{
    auto it = factories_.find(id);
    return it == factories_.end() ? nullptr : it->second();
}

// ---- account reset --------------------------------------------------------------------------

namespace {

// Set while an account reset the service asked for has not reached the library yet.
std::atomic<bool> account_reset_pending{false};

// Returns true only once the table is committed and memory has followed; on false the values in
// memory are untouched.
bool reset_account()
{
    static const char* const statements[] = {
        "UPDATE songs SET song_server_id = NULL, song_upload_id = NULL "
        "WHERE song_server_id NOTNULL AND song_sp_id NOTNULL",
        "DELETE FROM song_uploads",
        "DELETE FROM recognized_songs",
        // The peers' songs go before their sync points: removing a sync point sets its
        // songs' link to NULL, which would turn them into songs of this library.
        "DELETE FROM songs WHERE song_sp_id NOTNULL",
        "DELETE FROM sync_points",
        "DELETE FROM kv_store WHERE kv_key = 'user_id'",
        "DELETE FROM kv_store WHERE kv_key = 'account'",
        "UPDATE kv_store SET kv_value = 'false' WHERE kv_key = 'is_trusted'",
        "UPDATE kv_store SET kv_value = 'false' WHERE kv_key = 'is_registered_account'",
        "UPDATE kv_store SET kv_value = 'false' WHERE kv_key = 'is_logged_account'",
        "DELETE FROM change_log",
    };
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    {
        // All of the reset or nothing of it: a library that refuses a write (a full disk)
        // keeps the account whole, in the table and in memory, and the reset is tried again.
        orm::transaction_guard transaction(db);
        if (!transaction.began()) {
            std::printf("ERROR: account reset: the library cannot be written\n");
            return false;
        }
        for (const char* sql : statements) {
            std::string error_text;
            // The first statement that fails undoes those before it and ends the reset, so the
            // order of the list is also the order of execution.
            if (!db.exec(sql, &error_text)) {
                std::printf("ERROR: account reset: %s: %s\n", sql, error_text.c_str());
                transaction.rollback();
                return false;
            }
        }
        if (!transaction.commit()) {
            std::printf("ERROR: account reset: the library refused the commit\n");
            return false;
        }
    }

    // The values held in memory follow the table, so that no later request carries the
    // forgotten account.
    settings_store& settings = settings_store::instance();
    // Reached only after the commit and after the transaction's block has closed. Rows deleted
    // from the table become empty texts here, and the three flags become "false" as in the table.
    settings.set("user_id", "");
    settings.set("account", "");
    settings.set("is_trusted", "false");
    settings.set("is_registered_account", "false");
    settings.set("is_logged_account", "false");
    core_session::instance().set_logged_in(false);
    return true;
}

} // namespace

// Serves both the first attempt and the retries. exchange() returns the previous state, so the
// "kept pending" line is printed only by the failure that sets the flag: three failures in a row
// print it once, and a success clears the flag so that a later failure prints it again.
void wipe_account_data()
{
    std::printf("   account reset\n");
    if (reset_account())
        account_reset_pending.store(false);
    else if (!account_reset_pending.exchange(true))
        std::printf("   account reset: kept pending until the library can be written\n");
}

// Costs one atomic read when nothing is pending. If the retry fails, the flag stays set and the
// calling request still goes out.
void apply_pending_account_reset()
{
    if (account_reset_pending.load())
        wipe_account_data();
}

} // namespace core2
