/*
 * Answers the two peer calls by combining the users the relay has seen pinging with the song
 * holders and routes a test has set. An answer picks the other computers, hands out a new session
 * id, tells those computers through the relay, and only then returns the reply to the caller.
 * lock_ guards the holders, sessions and routes, and is released before entry_for takes it again,
 * since the mutex is not recursive.
 */
#include "support/peer_session_broker.h"

#include "support/p2p_test_engine.h"

#include "core/service/peer_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace test_support {

namespace {

std::int32_t as_int(std::uint32_t network_order)
{
    std::int32_t value;
    std::memcpy(&value, &network_order, sizeof(value));
    return value;
}

} // namespace

peer_session_broker::peer_session_broker(service_stand_in& service, relay_stand_in& relay, std::string account)
    : relay_(relay), account_(std::move(account))
{
    // The handler holds its own reference to life, so the mutex outlasts the broker. alive is
    // tested before `this` is used, and the lock is kept through the answer, which makes the
    // destructor wait.
    for (int id : {16, 17})
        service.on_json(id, [this, life = life_, id](const json_object& request) {
            std::lock_guard<std::mutex> alive(life->mutex);
            return life->alive ? answer(id, request) : stand_in_reply::result(id, json_object());
        });
}

peer_session_broker::~peer_session_broker()
{
    std::lock_guard<std::mutex> lock(life_->mutex);
    life_->alive = false;
}

void peer_session_broker::set_song_holders(const std::string& song_id, std::vector<std::string> user_ids)
{
    std::lock_guard<std::mutex> lock(lock_);
    song_holders_[song_id] = std::move(user_ids);
}

std::vector<std::string> peer_session_broker::sessions() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return sessions_;
}

stand_in_reply peer_session_broker::answer(int id, const json_object& request)
{
    json_object params;
    read_object(request, "params", params);
    std::string caller, song;
    read_string(params, "userId", caller);
    read_string(params, "songId", song);

    std::vector<std::string> others;
    for (const auto& ping : relay_.pings())
        if (ping.user != caller && std::find(others.begin(), others.end(), ping.user) == others.end())
            others.push_back(ping.user);
    std::string session;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto holders = song_holders_.find(song);
        // A song without an entry keeps every other user; an entry with an empty list removes them
        // all.
        if (id == 17 && holders != song_holders_.end())
            std::erase_if(others, [&](const std::string& user) {
                return std::find(holders->second.begin(), holders->second.end(), user) == holders->second.end();
            });
        // Seven letters and a number padded to 25 digits give 32 characters. The number is taken
        // before the push, so the first session is 1.
        char text[p2p_id_size + 1];
        std::snprintf(text, sizeof(text), "session%025zu", sessions_.size() + 1);
        session = text;
        sessions_.push_back(session);
    }

    std::vector<core2::peer_json_t> peers;
    for (const auto& user : others) {
        const auto entry = entry_for(caller, user);
        if (!entry)
            continue;
        core2::peer_json_t peer;
        peer.userId = user;
        peer.publicAddress = as_int(entry->public_address);
        peer.publicPort = entry->public_port;
        peer.privatePort = entry->private_port;
        for (std::uint32_t address : entry->private_addresses)
            if (address != 0)
                peer.privateAddresses.push_back(as_int(address));
        peers.push_back(peer);
    }
    // The view is reversed here: each other computer is told how it should reach the caller,
    // routes included.
    for (const auto& user : others)
        if (const auto requester = entry_for(user, caller))
            relay_.send_pong(user, session, *requester);

    json_object result;
    write_string(result, "userId", caller);
    write_array(result, "reassign", json_array{});
    write_string(result, "account", account_);
    write_string(result, "p2pSessionId", session);
    write_int(result, "relayAddress", as_int(core2::ipv4_loopback()));
    write_int(result, "relayPort", relay_.port());
    core2::write_peers(result, "peers", peers);
    return stand_in_reply::result(id, result);
}

} // namespace test_support

namespace test_support {

void peer_session_broker::route(const std::string& viewer, const std::string& seen, std::uint16_t port)
{
    std::lock_guard<std::mutex> lock(lock_);
    routes_[{viewer, seen}] = port;
}

std::optional<p2p_peer_entry> peer_session_broker::entry_for(const std::string& viewer, const std::string& seen) const
{
    auto entry = relay_.peer_entry(seen);
    std::lock_guard<std::mutex> lock(lock_);
    const auto route = routes_.find({viewer, seen});
    if (entry && route != routes_.end()) {
        // A route replaces the address and ports, but the relay's hole punch id must survive, so
        // it is copied back from the saved entry.
        const p2p_peer_entry direct = *entry;
        *entry = p2p_loopback_peer("", route->second);
        std::memcpy(entry->hole_punch_id, direct.hole_punch_id, p2p_id_size);
    }
    return entry;
}

} // namespace test_support
