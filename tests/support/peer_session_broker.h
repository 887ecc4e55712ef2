// The service's side of peer sessions, on the service stand-in and the relay stand-in: the
// online-peers call (id 16) and the song-peers call (id 17) are answered with a fresh p2p
// session id and the caller's other computers as the relay saw them, and the relay tells
// each of those computers about the session with a PONG naming the caller, as the service
// and its relay do. Every user that has pinged the relay counts as a computer of the one
// account. Addresses and ports travel as the relay observed them: network-order values.
#pragma once

#include "support/relay_stand_in.h"
#include "support/service_stand_in.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace test_support {

class peer_session_broker
{
public:
    // The relay must outlive the broker; the service may go before or after it.
    peer_session_broker(service_stand_in& service, relay_stand_in& relay, std::string account = "ann");
    // Waits for an answer the service's server thread is giving; later calls get an empty
    // result.
    ~peer_session_broker();

    // Only these users hold the song with this service id; without a call, every other
    // computer does.
    void set_song_holders(const std::string& song_id, std::vector<std::string> user_ids);
    // When `viewer` is told about `seen` (in an answer or a PONG), `seen` is reported at
    // 127.0.0.1:port (host order) with no private addresses: a path through a forwarder.
    void route(const std::string& viewer, const std::string& seen, std::uint16_t port);
    // The session ids handed out so far, in order.
    std::vector<std::string> sessions() const;

private:
    stand_in_reply answer(int id, const json_object& request);
    std::optional<p2p_peer_entry> entry_for(const std::string& viewer, const std::string& seen) const;

    // Shared with the handlers installed on the service, which may run after the broker went.
    struct life
    {
        std::mutex mutex;
        bool alive = true;
    };

    std::shared_ptr<life> life_ = std::make_shared<life>();
    relay_stand_in& relay_;
    std::string account_;
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::string>> song_holders_;
    std::vector<std::string> sessions_;
    std::map<std::pair<std::string, std::string>, std::uint16_t> routes_;
};

} // namespace test_support
