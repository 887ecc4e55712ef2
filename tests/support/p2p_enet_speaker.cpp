/*
 * All traffic is taken in by service_until(), which copies received packets and notes disconnects
 * in two lists. connect() runs it to complete a handshake, and the query methods only read what it
 * has gathered. Between such calls nothing arrives and no acknowledgement is seen. The free
 * functions at the end build the messages a test sends.
 */
#include "support/p2p_enet_speaker.h"

#include "platform/udp_socket.h"
#include "support/relay_stand_in.h"

#include <algorithm>
#include <cstring>

namespace test_support {

p2p_enet_speaker::p2p_enet_speaker()
{
    enet_initialize();
    // The port stays zero, so the system picks a free one.
    ENetAddress local{};
    local.host = core2::ipv4_loopback();
    host_ = enet_host_create(&local, 8, 2, 0, 0);
}

p2p_enet_speaker::~p2p_enet_speaker()
{
    enet_host_destroy(host_);
    enet_deinitialize();
}

ENetPeer* p2p_enet_speaker::connect(std::uint16_t port)
{
    ENetAddress to{};
    to.host = core2::ipv4_loopback();
    to.port = port;
    ENetPeer* peer = enet_host_connect(host_, &to, 2, 0);
    if (!peer)
        return nullptr;
    // enet_host_connect only begins the handshake; servicing the host completes it.
    if (!service_until([&] { return peer->state == ENET_PEER_STATE_CONNECTED; })) {
        enet_peer_reset(peer); // no attempt left behind to get through later
        return nullptr;
    }
    // ENet reuses its peer records: forget what happened to an earlier connection here.
    std::erase(disconnected_, peer);
    std::erase_if(received_, [peer](const auto& entry) { return entry.first == peer; });
    return peer;
}

// Writes to the host's socket directly, past ENet's protocol, so no connection is needed and
// nothing is resent. The const_cast is there because ENetBuffer takes a plain pointer; sending
// only reads the bytes.
void p2p_enet_speaker::send_raw(std::uint16_t port, const bytes& data)
{
    ENetAddress to{};
    to.host = core2::ipv4_loopback();
    to.port = port;
    ENetBuffer buffer{const_cast<std::uint8_t*>(data.data()), data.size()};
    enet_socket_send(host_->socket, &to, &buffer, 1);
}

void p2p_enet_speaker::send(ENetPeer* peer, std::uint8_t channel, const bytes& data)
{
    ENetPacket* packet = enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_RELIABLE);
    // A connection that is no longer up takes nothing: the packet stays ours.
    if (packet && enet_peer_send(peer, channel, packet) < 0)
        enet_packet_destroy(packet);
    // Flushing sends what is queued but takes in nothing, so delivered() needs servicing
    // afterwards.
    enet_host_flush(host_);
}

// The first list holds commands not yet sent, the second reliable ones sent but not acknowledged.
bool p2p_enet_speaker::delivered(ENetPeer* peer) const
{
    return enet_list_empty(&peer->outgoingCommands) && enet_list_empty(&peer->sentReliableCommands);
}

// The condition is tested before any servicing, so one that already holds returns true at once,
// with no packets taken in. It is tested again only when no more events are waiting, and before
// the deadline, so success in the last round still counts.
bool p2p_enet_speaker::service_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ENetEvent event;
        while (enet_host_service(host_, &event, 10) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                // The bytes are copied because a received packet belongs to the receiver, who must
                // destroy it.
                received_.push_back({event.peer, bytes(event.packet->data, event.packet->data + event.packet->dataLength)});
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                disconnected_.push_back(event.peer);
            }
        }
    }
    return true;
}

// A disconnect stays noted until connect() hands out the same peer record again.
bool p2p_enet_speaker::disconnected(ENetPeer* peer) const
{
    return std::find(disconnected_.begin(), disconnected_.end(), peer) != disconnected_.end();
}

std::vector<p2p_data> p2p_enet_speaker::data_of(ENetPeer* peer) const
{
    return parsed_of<p2p_data>(peer, p2p_parse_data);
}

std::vector<p2p_resource_request> p2p_enet_speaker::requests_of(ENetPeer* peer) const
{
    return parsed_of<p2p_resource_request>(peer, p2p_parse_resource_request);
}

p2p_enet_speaker::bytes p2p_hole_punch_message(const std::string& session, const std::string& sender)
{
    p2p_session_hello hello;
    std::memcpy(hello.session, p2p_test_id(session).data(), p2p_id_size);
    std::memcpy(hello.sender, p2p_test_id(sender).data(), p2p_id_size);
    p2p_enet_speaker::bytes out(p2p_hole_punch_size);
    p2p_build_hole_punch(hello, out.data());
    return out;
}

p2p_enet_speaker::bytes p2p_enet_connected_message(const std::string& session, const std::string& sender)
{
    p2p_enet_speaker::bytes out = p2p_hole_punch_message(session, sender);
    // The two messages differ only in this byte, the kind.
    out[3] = p2p_kind_enet_connected;
    return out;
}

// The id is copied whole, so it must fit in request.id.
p2p_enet_speaker::bytes p2p_resource_request_message(std::uint32_t offset, std::uint32_t length, const std::string& id)
{
    p2p_resource_request request;
    request.offset = offset;
    request.length = length;
    request.id_length = std::uint8_t(id.size());
    std::memcpy(request.id, id.data(), id.size());
    p2p_enet_speaker::bytes out(p2p_resource_request_max);
    // The buffer starts at the largest size and is cut to the length the builder returns.
    out.resize(p2p_build_resource_request(request, out.data()));
    return out;
}

// The offset is written as given, so chunks can be sent in any order; empty content gives a header
// alone.
p2p_enet_speaker::bytes p2p_data_message(std::uint32_t offset, const std::string& content)
{
    p2p_enet_speaker::bytes out(p2p_data_header_size + content.size());
    p2p_build_data_header(offset, std::uint32_t(content.size()), out.data());
    std::memcpy(out.data() + p2p_data_header_size, content.data(), content.size());
    return out;
}

} // namespace test_support
