// A stand-in of the service's relay (on 127.0.0.1 unless told otherwise): records the engines' PINGs (so it knows
// each user's public address and port as it saw them) and sends PONGs that tell an engine
// about a session, as the service's relay does for the sessions the service hands out.
#pragma once

#include "p2p/p2p_service.h"
#include "platform/udp_socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct recorded_ping
{
    std::string user;              // the 32 id bytes
    std::uint32_t from_address = 0; // network order, as the relay saw it
    std::uint16_t from_port = 0;    // host order, as the relay saw it
    p2p_ping ping;
};

// What the private addresses of a peer entry or PONG hold: what the PING carried, only
// 127.0.0.1, or nothing (so that all traffic takes the public address and port).
enum class relay_private_addresses { as_pinged, loopback, none };

class relay_stand_in
{
public:
    // bind_address: network order; 0 means 127.0.0.1.
    explicit relay_stand_in(relay_private_addresses mode = relay_private_addresses::none, std::uint16_t port = 0,
                            std::uint32_t bind_address = 0);
    ~relay_stand_in();
    relay_stand_in(const relay_stand_in&) = delete;
    relay_stand_in& operator=(const relay_stand_in&) = delete;

    std::uint16_t port() const { return socket_.local_port(); }

    // Every well-formed PING so far, in arrival order; other datagrams are counted only.
    std::vector<recorded_ping> pings() const;
    std::size_t ignored_datagrams() const { return ignored_; }
    bool wait_for_ping(const std::string& user_id, std::chrono::milliseconds timeout) const;

    // The user's entry as the service reports it: the public address and port of its last
    // PING, its private port and private addresses after the mode.
    std::optional<p2p_peer_entry> peer_entry(const std::string& user_id) const;

    // Sends the target user (at its last PING's address) a PONG for the session that names
    // the announced peer.
    bool send_pong(const std::string& target_user_id, const std::string& session_id, const p2p_peer_entry& announced);
    // Any bytes from the relay's address and port to the user, for malformed PONGs.
    bool send_raw(const std::string& target_user_id, const std::uint8_t* data, std::size_t size);
    // As for a session the service handed to the requester: each peer learns of the requester.
    bool announce_session(const std::string& session_id, const std::string& requester_id,
                          const std::vector<std::string>& peer_ids);

private:
    void receive_loop();
    std::optional<recorded_ping> last_ping(const std::string& user_id) const;

    relay_private_addresses mode_;
    core2::udp_socket socket_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<recorded_ping> pings_;
    std::atomic<std::size_t> ignored_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Makes a 32-byte id text from a short name, padded with '0' ("alice" -> "alice000...").
std::string p2p_test_id(const std::string& name);

} // namespace test_support
