/*
 * Turns a service_stand_in into a small service with memory: it checks logins, keeps accounts and
 * hands out ids for uploaded songs. The constructor registers handlers for ids 1, 2, 3, 12 and 15,
 * and the other methods prepare or inspect what those handlers use. Handlers and object share one
 * state through a shared_ptr, so the handlers still work if this object goes first. Requests run
 * on the server's threads, so the changing members are guarded by the state's mutex, while the
 * options are set before the first handler is registered and only read from then on.
 */
#include "support/service_stand_in_library.h"

#include "database/orm/mhash.h"

namespace test_support {

struct stand_in_library_service::state
{
    options opts;
    mutable std::mutex mutex;
    // Account name to the hash of its password; the plain password is not stored.
    std::map<std::string, int32_t> accounts;
    // Local song id to its server id and upload id, in that order.
    std::map<std::string, std::pair<std::string, std::string>> ids;
    std::set<std::string> acknowledged;
    std::size_t received = 0;
    std::vector<std::pair<std::string, std::string>> reassign;
    // Replies that take the place of an upload's answer, keyed by the request's number counted
    // from 0.
    std::map<std::size_t, stand_in_reply> failures;
    std::size_t upload_requests = 0;

    // Signed because the protocol code reads and writes 32-bit signed numbers; the bits are
    // unchanged, so 0xFFFFFFFF becomes -1. It takes no lock and can be called with the mutex held.
    int32_t hash(const std::string& text) const
    {
        return static_cast<int32_t>(murmur_hash2_published(text.data(), text.size(), opts.seed));
    }
};

namespace {

// Returns a copy, or an empty object without params. That can happen because a body without
// "method" skips the shape check.
json_object params(const json_object& request)
{
    auto it = request.find("params");
    return it == request.end() ? json_object() : it->second.as_object();
}

} // namespace

stand_in_library_service::stand_in_library_service(service_stand_in& stand_in, options opts)
    : state_(std::make_shared<state>())
{
    state_->opts = std::move(opts);
    std::shared_ptr<state> s = state_;

    stand_in.on_json(1, [s](const json_object&) {
        json_object result;
        write_string(result, "userId", s->opts.user_id);
        write_string(result, "challenge", s->opts.challenge);
        return stand_in_reply::result(1, result);
    });
    stand_in.on_json(2, [s](const json_object& request) {
        int32_t answer = 0;
        read_int(params(request), "response", answer);
        json_object result;
        // The right answer is the hash of the challenge sent for id 1. With an empty challenge no
        // answer is trusted.
        const bool right = !s->opts.challenge.empty() && answer == s->hash(s->opts.challenge);
        write_string(result, "status", right ? "trusted" : "not trusted");
        return stand_in_reply::result(2, result);
    });
    stand_in.on_json(12, [s](const json_object& request) {
        const json_object p = params(request);
        std::string account;
        int32_t password = 0;
        bool login = false;
        read_string(p, "account", account);
        read_int(p, "password", password);
        read_bool(p, "login", login);
        // Held from the lookup to the insertion, so two registrations of one name cannot both
        // succeed.
        std::lock_guard<std::mutex> lock(s->mutex);
        auto it = s->accounts.find(account);
        // The same call logs in or registers: with login the account must exist and the hash
        // match, without it the name must be new.
        if (login) {
            if (it == s->accounts.end())
                return stand_in_reply::error(1, "Account not found");
            if (it->second != password)
                return stand_in_reply::error(2, "Wrong password");
        } else {
            if (it != s->accounts.end())
                return stand_in_reply::error(3, "Account exists");
            s->accounts[account] = password;
        }
        json_object result;
        write_string(result, "account", account);
        return stand_in_reply::result(12, result);
    });
    stand_in.on_json(15, [s](const json_object& request) {
        const json_object p = params(request);
        std::string account;
        int32_t reset = 0, old_password = 0, new_password = 0;
        read_string(p, "account", account);
        read_int(p, "resetPassword", reset);
        read_int(p, "oldPassword", old_password);
        read_int(p, "newPassword", new_password);
        std::lock_guard<std::mutex> lock(s->mutex);
        auto it = s->accounts.find(account);
        if (it == s->accounts.end())
            return stand_in_reply::error(1, "Account not found");
        // A nonzero resetPassword only confirms that the account exists: the old password is not
        // compared and the stored one stays. Otherwise the old hash must match before the new one
        // replaces it.
        if (!reset) {
            if (it->second != old_password)
                return stand_in_reply::error(2, "Wrong password");
            it->second = new_password;
        }
        json_object result;
        write_string(result, "account", account);
        return stand_in_reply::result(15, result);
    });
    stand_in.on_json(3, [s](const json_object& request) {
        json_array songs;
        read_array(params(request), "songs", songs);
        json_object server_ids, upload_ids, fingerprint;
        std::vector<std::string> full;
        std::lock_guard<std::mutex> lock(s->mutex);
        // The counter moves on for failing requests too. The lookup uses the value before the
        // increment, so the first upload is number 0.
        auto failure = s->failures.find(s->upload_requests++);
        // Returns before any song is looked at, so a failed upload assigns no ids, acknowledges
        // nothing and leaves a pending reassignment for a later request.
        if (failure != s->failures.end())
            return failure->second;
        for (const json_value& song : songs) {
            std::string local_id;
            read_string(song.as_object(), "localId", local_id);
            if (local_id.empty())
                continue;
            // Counts songs across all requests, including ones sent again.
            ++s->received;
            auto& ids = s->ids[local_id];
            // Ids are made only the first time, so a repeated upload gets the same ones. Local id
            // "42" becomes "srv-42" and "up-42".
            if (ids.first.empty())
                ids = {"srv-" + local_id, "up-" + local_id};
            write_string(server_ids, local_id, ids.first);
            write_string(upload_ids, local_id, ids.second);
            s->acknowledged.insert(local_id);
            // Testing for above zero first avoids a division by zero and lets 0 turn this off.
            // With 3, the third, sixth and ninth songs received are asked for, even when they come
            // in separate requests.
            if (s->opts.fingerprint_every > 0 && s->received % s->opts.fingerprint_every == 0)
                full.push_back(ids.second);
        }
        json_object result;
        write_object(result, "songsIds", server_ids);
        write_object(result, "songsUploadIds", upload_ids);
        write_int(fingerprint, "offset", s->opts.fingerprint_offset);
        write_int(fingerprint, "length", s->opts.fingerprint_length);
        write_string_list(fingerprint, "full", full);
        write_string_list(fingerprint, "part", {});
        write_object(result, "fingerprint", fingerprint);
        // Runs after songsIds was filled, so this reply still lists the old ids there and
        // announces the new ones under "reassign"; later uploads return the new ones.
        if (!s->reassign.empty()) {
            json_array entries;
            for (const auto& [old_id, new_id] : s->reassign) {
                json_object entry;
                write_string(entry, "oldId", old_id);
                write_string(entry, "newId", new_id);
                write_string(entry, "uploadId", "up-" + new_id);
                entries.emplace_back(std::move(entry));
                // The map is keyed by local id, so finding a server id takes a full scan. Pairs
                // apply in order: a to b followed by b to c leaves the song with c.
                for (auto& [local_id, ids] : s->ids) {
                    if (ids.first == old_id)
                        ids = {new_id, "up-" + new_id};
                }
            }
            write_array(result, "reassign", entries);
            // Cleared so that each reassignment is announced once.
            s->reassign.clear();
        }
        return stand_in_reply::result(3, result);
    });
}

// Overwrites the password of an existing account.
void stand_in_library_service::add_account(const std::string& account, const std::string& password)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->accounts[account] = state_->hash(password);
}

bool stand_in_library_service::password_is(const std::string& account, const std::string& password) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->accounts.find(account);
    return it != state_->accounts.end() && it->second == state_->hash(password);
}

// Gives the current id, after any reassignment, or an empty string for a song that was never
// accepted.
std::string stand_in_library_service::server_id_of(const std::string& local_id) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->ids.find(local_id);
    return it == state_->ids.end() ? std::string() : it->second.first;
}

std::string stand_in_library_service::upload_id_of(const std::string& local_id) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->ids.find(local_id);
    return it == state_->ids.end() ? std::string() : it->second.second;
}

std::set<std::string> stand_in_library_service::acknowledged() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->acknowledged;
}

std::size_t stand_in_library_service::songs_received() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
}

// Counts from 0 over the object's whole life: after two uploads, fail_upload(2, reply) hits the
// next one.
void stand_in_library_service::fail_upload(std::size_t nth, const stand_in_reply& reply)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failures[nth] = reply;
}

std::size_t stand_in_library_service::upload_requests() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->upload_requests;
}

// Takes effect with the next upload that is not set to fail, and replaces a list still pending.
void stand_in_library_service::reassign_next(std::vector<std::pair<std::string, std::string>> old_to_new)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reassign = std::move(old_to_new);
}

std::uint32_t stand_in_library_service::hash(const std::string& text) const
{
    return static_cast<std::uint32_t>(state_->hash(text));
}

} // namespace test_support
