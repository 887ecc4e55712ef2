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
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

class peer_session_broker
{
public:
    peer_session_broker(service_stand_in& service, relay_stand_in& relay, std::string account = "ann");

    // Only these users hold the song with this service id; without a call, every other
    // computer does.
    void set_song_holders(const std::string& song_id, std::vector<std::string> user_ids);
    // The session ids handed out so far, in order.
    std::vector<std::string> sessions() const;

private:
    stand_in_reply answer(int id, const json_object& request);

    relay_stand_in& relay_;
    std::string account_;
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::string>> song_holders_;
    std::vector<std::string> sessions_;
};

} // namespace test_support
