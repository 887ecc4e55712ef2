/*
 * A receive thread stores each PING that parses, and the other methods answer from that store, so
 * nothing can be sent to a user before its first PING. A typical test waits with wait_for_ping,
 * then calls announce_session, which builds the requester's entry from its last PING and sends it
 * to each peer as a PONG. PONGs leave through the socket that received the PINGs. The store is
 * shared between the receive thread and the test's thread, and lock_ guards it.
 */
#include "support/relay_stand_in.h"

#include <cstring>
#include <stdexcept>

namespace test_support {

std::string p2p_test_id(const std::string& name)
{
    // A longer name is cut, so names that differ only after the first p2p_id_size bytes give the
    // same id.
    std::string id = name.substr(0, p2p_id_size);
    id.resize(p2p_id_size, '0');
    return id;
}

relay_stand_in::relay_stand_in(relay_private_addresses mode, std::uint16_t port, std::uint32_t bind_address)
    : mode_(mode)
{
    // The socket is opened before the thread starts, so a throw here leaves no thread that would
    // need joining.
    if (!socket_.open(bind_address ? bind_address : core2::ipv4_loopback(), port))
        throw std::runtime_error("relay stand-in: cannot open its socket");
    thread_ = std::thread([this] { receive_loop(); });
}

relay_stand_in::~relay_stand_in()
{
    stop_ = true;
    // The loop looks at stop_ only between two receives, so the join waits for the current one to
    // return.
    thread_.join();
}

void relay_stand_in::receive_loop()
{
    std::uint8_t buffer[2048];
    while (!stop_) {
        std::uint32_t from_address = 0;
        std::uint16_t from_port = 0;
        const long size = socket_.receive(buffer, sizeof(buffer), 20, &from_address, &from_port);
        if (size < 0)
            continue;
        recorded_ping record;
        if (!p2p_parse_ping(buffer, std::size_t(size), record.ping)) {
            ++ignored_;
            continue;
        }
        // The length is given because the id bytes need not end in a zero.
        record.user.assign(reinterpret_cast<const char*>(record.ping.user), p2p_id_size);
        record.from_address = from_address;
        record.from_port = from_port;
        {
            std::lock_guard<std::mutex> lock(lock_);
            pings_.push_back(record);
        }
        arrived_.notify_all();
    }
}

std::vector<recorded_ping> relay_stand_in::pings() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return pings_;
}

bool relay_stand_in::wait_for_ping(const std::string& user_id, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(lock_);
    // PINGs stored before the call count too. The id must have its full length: a bare "alice"
    // never equals a stored user.
    return arrived_.wait_for(lock, timeout, [&] {
        for (const auto& ping : pings_)
            if (ping.user == user_id)
                return true;
        return false;
    });
}

std::optional<recorded_ping> relay_stand_in::last_ping(const std::string& user_id) const
{
    std::lock_guard<std::mutex> lock(lock_);
    // Searched from the newest back, so a user that pings again from another port is reached at
    // the new one.
    for (auto it = pings_.rbegin(); it != pings_.rend(); ++it)
        if (it->user == user_id)
            return *it;
    return std::nullopt;
}

std::optional<p2p_peer_entry> relay_stand_in::peer_entry(const std::string& user_id) const
{
    const auto ping = last_ping(user_id);
    if (!ping)
        return std::nullopt;
    p2p_peer_entry entry;
    entry.public_address = ping->from_address;
    // The recorded port is in host order and the entry wants network order; the private port is
    // copied as the PING carried it.
    entry.public_port = p2p_port_to_network(ping->from_port);
    entry.private_port = ping->ping.private_port;
    switch (mode_) {
    case relay_private_addresses::as_pinged:
        std::memcpy(entry.private_addresses, ping->ping.addresses, sizeof(entry.private_addresses));
        break;
    case relay_private_addresses::loopback:
        entry.private_addresses[0] = core2::ipv4_loopback();
        break;
    case relay_private_addresses::none:
        break;
    }
    std::memcpy(entry.hole_punch_id, ping->user.data(), p2p_id_size);
    return entry;
}

bool relay_stand_in::send_pong(const std::string& target_user_id, const std::string& session_id,
                               const p2p_peer_entry& announced)
{
    const auto target = last_ping(target_user_id);
    // The length check protects the copy below, which reads exactly p2p_id_size bytes from the
    // session id.
    if (!target || session_id.size() != p2p_id_size)
        return false;
    p2p_pong pong;
    pong.public_address = announced.public_address;
    pong.public_port = announced.public_port;
    pong.private_port = announced.private_port;
    std::memcpy(pong.private_addresses, announced.private_addresses, sizeof(pong.private_addresses));
    std::memcpy(pong.session, session_id.data(), p2p_id_size);
    // The PONG names the announced peer, not the user it is sent to.
    std::memcpy(pong.user, announced.hole_punch_id, p2p_id_size);
    std::uint8_t bytes[p2p_pong_size];
    const std::size_t size = p2p_build_pong(pong, bytes);
    return socket_.send_to(target->from_address, target->from_port, bytes, size);
}

bool relay_stand_in::send_raw(const std::string& target_user_id, const std::uint8_t* data, std::size_t size)
{
    const auto target = last_ping(target_user_id);
    return target && socket_.send_to(target->from_address, target->from_port, data, size);
}

bool relay_stand_in::announce_session(const std::string& session_id, const std::string& requester_id,
                                      const std::vector<std::string>& peer_ids)
{
    const auto requester = peer_entry(requester_id);
    if (!requester)
        return false;
    bool all = true;
    // The send stands before `&& all` so that one failure does not skip the rest: if the first of
    // three peers never pinged, the other two still get their PONG and the result is false. An
    // empty list gives true.
    for (const auto& peer : peer_ids)
        all = send_pong(peer, session_id, *requester) && all;
    return all;
}

} // namespace test_support
