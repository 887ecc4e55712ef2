// The stand-in's side of accounts, sign-in and the library upload: a small service that knows
// the sign-in seed, keeps accounts (register, sign in, change and reset passwords), answers
// the login with a challenge it checks, and gives every uploaded song a server id and an
// upload id. Scripted replies of the stand-in still come first, so tests can break any call.
#pragma once

#include "support/service_stand_in.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace test_support {

class stand_in_library_service
{
public:
    struct options
    {
        std::uint32_t seed = 0;
        // The user id every login returns.
        std::string user_id = "user-1";
        // Sent with every login; empty for none.
        std::string challenge = "c4a";
        // Upload ids of every n-th uploaded song go in the "full" fingerprint list; 0 none.
        int fingerprint_every = 0;
        int fingerprint_offset = 30;
        int fingerprint_length = 20;
    };

    // Installs the handlers of calls 1, 2, 3, 12 and 15 on the stand-in, which must outlive
    // this object's use.
    stand_in_library_service(service_stand_in& stand_in, options opts);

    // An account the service knows, with the password in clear (the hash is computed here).
    void add_account(const std::string& account, const std::string& password);
    bool password_is(const std::string& account, const std::string& password) const;

    // The server id and upload id the service gave a local id, if any.
    std::string server_id_of(const std::string& local_id) const;
    std::string upload_id_of(const std::string& local_id) const;
    // Local ids acknowledged by an upload_songs reply that was sent.
    std::set<std::string> acknowledged() const;
    std::size_t songs_received() const;
    // The n-th upload_songs request (from 0, counted from the start) gets this reply instead,
    // and none of its songs is acknowledged.
    void fail_upload(std::size_t nth, const stand_in_reply& reply);
    std::size_t upload_requests() const;
    // Added to the next upload_songs reply (once).
    void reassign_next(std::vector<std::pair<std::string, std::string>> old_to_new);

    std::uint32_t hash(const std::string& text) const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

} // namespace test_support
