// An ENet host of a test's own on loopback that speaks to an engine as a peer would: it
// connects, sends what the test gives it, keeps every packet it receives and notes every
// disconnect. It answers nothing by itself.
#pragma once

#include "p2p/p2p_wire.h"

#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class p2p_enet_speaker
{
public:
    using bytes = std::vector<std::uint8_t>;

    p2p_enet_speaker();
    ~p2p_enet_speaker();
    p2p_enet_speaker(const p2p_enet_speaker&) = delete;
    p2p_enet_speaker& operator=(const p2p_enet_speaker&) = delete;

    std::uint16_t port() const { return host_->address.port; }

    // A connection to 127.0.0.1:port, made; null when it was not made within a minute.
    ENetPeer* connect(std::uint16_t port);
    // A datagram of our own from the host's port, as a peer's engine sends its punches.
    void send_raw(std::uint16_t port, const bytes& data);
    // A reliable packet, sent at once; nothing on a connection that is no longer up.
    void send(ENetPeer* peer, std::uint8_t channel, const bytes& data);
    // Whether everything sent on the connection has been acknowledged (the other side's
    // host has taken it in; servicing brings the acknowledgements).
    bool delivered(ENetPeer* peer) const;
    // Services the host (keeping its connections up) until `done`; false when the time ran out.
    bool service_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool disconnected(ENetPeer* peer) const;
    // The DATA packets and the resource requests a connection received so far.
    std::vector<p2p_data> data_of(ENetPeer* peer) const;
    std::vector<p2p_resource_request> requests_of(ENetPeer* peer) const;

private:
    // The packets a connection received that `parse` reads as a message.
    template <typename Message, typename Parse>
    std::vector<Message> parsed_of(ENetPeer* peer, Parse parse) const
    {
        std::vector<Message> found;
        for (const auto& [from, packet] : received_) {
            Message message;
            if (from == peer && parse(packet.data(), packet.size(), message))
                found.push_back(message);
        }
        return found;
    }

    ENetHost* host_ = nullptr;
    std::vector<std::pair<ENetPeer*, bytes>> received_;
    std::vector<ENetPeer*> disconnected_;
};

// The engine's messages as a peer sends them, for the test ids of `session` and `sender`.
p2p_enet_speaker::bytes p2p_hole_punch_message(const std::string& session, const std::string& sender);
p2p_enet_speaker::bytes p2p_enet_connected_message(const std::string& session, const std::string& sender);
p2p_enet_speaker::bytes p2p_resource_request_message(std::uint32_t offset, std::uint32_t length, const std::string& id);
// A DATA packet: the header and the bytes.
p2p_enet_speaker::bytes p2p_data_message(std::uint32_t offset, const std::string& content);

} // namespace test_support
