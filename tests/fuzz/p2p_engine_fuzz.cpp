// Drives the transport engine's handlers with arbitrary sequences of datagrams, packets,
// connection events and clock steps, on a host whose socket is closed (nothing is ever
// sent). The engine's own source is compiled in, so that its handlers are reached without
// a network. After each step: every connection tag belongs to a live session, and every
// registered connection carries its session's tag.
#include "p2p/p2p_service.cpp"

#include <cstdlib>

namespace {

// Owns the single engine that serves the whole run, together with its clock and a count of user
// data still held by the engine. Because the engine outlives each input, reset() has to leave it
// without sessions or connections.
struct fuzz_engine
{
    p2p_service* service = nullptr;
    // Moves only when an input asks for it, so timers do not depend on real time. It is not
    // rewound by reset(), so the engine never sees time go backwards.
    std::uint64_t now = 1000000;
    int outstanding_user_data = 0;

    fuzz_engine()
    {
        p2p_set_log_level(-1);
        // Stands for a resource of 5000 bytes. A read of 1024 at offset 4096 yields 904 bytes, one
        // at 5000 succeeds with none, and one beyond 5000 fails.
        auto feeder = [](const std::uint8_t*, std::uint8_t, const char*, std::uint8_t* buffer, std::uint32_t offset,
                         std::uint32_t length, std::uint32_t* produced, void**) {
            if (offset > 5000)
                return false;
            *produced = std::min<std::uint32_t>(length, 5000 - offset);
            std::memset(buffer, 0x42, *produced);
            return true;
        };
        auto finish = [this](const std::uint8_t*, std::uint8_t, const char*, void** user_data) {
            release(user_data);
        };
        service = p2p_service_create("127.0.0.1", 9, 0, 8, 0, 0, feeder, finish, "ownid0000000000000000000000000000");
        if (!service)
            std::abort();
        p2p_service_set_clock(service, [this] { return now; });
        enet_socket_destroy(service->host->socket);
        // The closed descriptor's number may be handed out again by the system, so the host must
        // not keep it.
        service->host->socket = ENET_SOCKET_NULL;
    }

    // Shared by the finish and status callbacks. It clears the caller's pointer, so a second call
    // through the same pointer neither deletes twice nor lowers the count twice.
    void release(void** user_data)
    {
        if (*user_data) {
            delete static_cast<int*>(*user_data);
            *user_data = nullptr;
            --outstanding_user_data;
        }
    }

    void reset()
    {
        // Ends only because destroy_session takes the session out of the list. Sessions go before
        // the tags, which point back at them.
        while (!service->sessions.empty())
            service->destroy_session(service->sessions.front().get(), end_reason::shutdown);
        service->pending.clear();
        for (ENetPeer* peer = service->host->peers; peer < service->host->peers + service->host->peerCount; ++peer) {
            delete tag_of(peer);
            peer->data = nullptr;
            enet_peer_reset(peer);
        }
        // Checked only after the teardown, which is the last chance for user data to come back. A
        // request with two resources adds two to the count, and both must have passed through
        // release().
        if (outstanding_user_data != 0)
            std::abort(); // user data lost by the engine
    }

    // Aborts on the first broken link between sessions and connections. Tag owners are only
    // compared by address and never followed, since a stale owner would point at freed memory.
    void check() const
    {
        for (ENetPeer* peer = service->host->peers; peer < service->host->peers + service->host->peerCount; ++peer) {
            const connection_tag* tag = tag_of(peer);
            if (!tag)
                continue;
            bool live = false;
            for (const auto& s : service->sessions)
                live = live || s.get() == tag->owner;
            if (!live)
                std::abort();
        }
        for (const auto& s : service->sessions) {
            // The count is checked before it is used as the bound for indexing the slots below.
            if (s->slot_count < 0 || s->slot_count > p2p_max_slots || s->attempts_under_way < 0)
                std::abort();
            for (int i = 0; i < s->slot_count; ++i) {
                const slot& held = s->slots[std::size_t(i)];
                if (!held.first || !tag_of(held.first) || tag_of(held.first)->owner != s.get())
                    std::abort();
                // The second connection of a slot is optional, while the first must be there for
                // every slot in use.
                if (held.second && (!tag_of(held.second) || tag_of(held.second)->owner != s.get()))
                    std::abort();
            }
        }
    }
};

// Entries 0 to 2 are peers and 3 to 4 are sessions; the code below picks by these positions. Each
// is copied with p2p_id_size bytes, so none may be shorter.
const char* const ids[] = {"peerA000000000000000000000000000", "peerB000000000000000000000000000",
                           "peerC000000000000000000000000000", "sessX000000000000000000000000000",
                           "sessY000000000000000000000000000"};

// Hands out the input front to back without ever passing its end: byte() then gives 0 and take()
// gives fewer bytes, so a step cut short still runs.
class reader
{
public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Asking for 8 bytes with 3 left returns 3. The result points into the input and is not a
    // copy.
    std::size_t take(std::size_t wanted, const std::uint8_t*& out)
    {
        const std::size_t n = std::min(wanted, size_ - at_);
        out = data_ + at_;
        at_ += n;
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    static fuzz_engine fuzz;
    p2p_service* e = fuzz.service;
    reader in(input, size);

    // A request session X for resource "r" from peers A and B, and a pong session Y with C.
    p2p_session_request request;
    std::memcpy(request.session_id, ids[3], p2p_id_size);
    request.resource_count = 1 + in.byte() % 2;
    for (int i = 0; i < request.resource_count; ++i) {
        request.resources[i].id[0] = std::uint8_t('r' + i);
        request.resources[i].length = 1;
        // Each value must come back through finish or status, or reset() aborts at the end of the
        // input.
        request.resources[i].user_data = new int(1);
        ++fuzz.outstanding_user_data;
    }
    request.peer_count = 2;
    for (int i = 0; i < 2; ++i) {
        std::memcpy(request.peers[i].hole_punch_id, ids[i], p2p_id_size);
        request.peers[i].public_address = core2::ipv4_loopback();
        request.peers[i].public_port = p2p_port_to_network(9);
    }
    // Refuses the chunk at offset 7168, which the DATA step below can produce, so that a failed
    // save is exercised too.
    request.saver = [](const std::uint8_t*, std::uint8_t, const char*, const std::uint8_t*, std::uint32_t offset,
                       std::uint32_t, void**) { return offset != 7 * 1024; };
    request.status = [](const std::uint8_t*, std::uint8_t, const char*, int, void** user_data) {
        fuzz.release(user_data);
    };
    e->pending.push_back(make_session(request, false));
    e->adopt_pending();
    p2p_pong pong;
    pong.public_address = core2::ipv4_loopback();
    pong.public_port = p2p_port_to_network(9);
    std::memcpy(pong.session, ids[4], p2p_id_size);
    std::memcpy(pong.user, ids[2], p2p_id_size);
    e->on_pong(pong);
    fuzz.check();

    // Every step reads four bytes first (operation, connection, session, sender) and then whatever
    // its operation needs. Changing the order of these reads changes what an existing input does.
    while (in.more()) {
        const std::uint8_t op = in.byte();
        ENetPeer* peer = &e->host->peers[in.byte() % e->host->peerCount];
        const char* session = ids[3 + in.byte() % 2];
        const char* sender = ids[in.byte() % 3];
        // Packets come only over made connections; a free peer record stands for a
        // connection the other side opened.
        const bool packet = op % 9 == 1 || op % 9 == 5 || op % 9 == 6 || op % 9 == 7;
        if (packet && peer->state == ENET_PEER_STATE_DISCONNECTED)
            peer->state = ENET_PEER_STATE_CONNECTED;
        if (packet && peer->state != ENET_PEER_STATE_CONNECTED)
            continue;
        switch (op % 9) {
        case 0: { // raw bytes as a datagram, from the relay or not
            const std::uint8_t* data;
            const std::size_t n = in.take(in.byte(), data);
            ENetAddress from{};
            from.host = core2::ipv4_loopback();
            // The operation's top bit chooses the sender: 135 comes from the relay's port, while 9
            // comes from port 7. Both leave 0 when divided by 9.
            from.port = (op & 0x80) ? e->relay.port : 7;
            if (p2p_is_engine_datagram(data, n))
                e->on_raw_datagram(data, n, from);
            break;
        }
        case 1: { // raw bytes as a packet on channel 0 or 1
            const std::uint8_t* data;
            const std::size_t n = in.take(std::size_t(in.byte()) * 8, data);
            // Bit 4 of the operation is the channel, so 1 arrives on channel 0 and 19 on channel
            // 1.
            e->on_packet(peer, std::uint8_t((op >> 4) & 1), data, n);
            break;
        }
        case 2: { // a well-formed punch from a peer
            p2p_session_hello hello;
            std::memcpy(hello.session, session, p2p_id_size);
            std::memcpy(hello.sender, sender, p2p_id_size);
            ENetAddress from{};
            from.host = core2::ipv4_loopback();
            from.port = std::uint16_t(1000 + in.byte());
            e->on_hole_punch(hello, from);
            break;
        }
        case 3: // ENet made a connection this side opened
            if (peer->state == ENET_PEER_STATE_CONNECTING) {
                // The state is set first so that the handler sees the connection as made.
                peer->state = ENET_PEER_STATE_CONNECTED;
                e->on_connect(peer);
            }
            break;
        case 4: // ENet lost a connection
            if (peer->state != ENET_PEER_STATE_DISCONNECTED) {
                e->on_disconnect(peer);
                // Comes after the handler and frees the record, so a later step can use it as a
                // new connection.
                enet_peer_reset(peer);
            }
            break;
        case 5: { // a well-formed ENET_CONNECTED
            p2p_session_hello hello;
            std::memcpy(hello.session, session, p2p_id_size);
            std::memcpy(hello.sender, sender, p2p_id_size);
            std::uint8_t bytes[p2p_enet_connected_size];
            e->on_packet(peer, 0, bytes, p2p_build_enet_connected(hello, bytes));
            break;
        }
        case 6: { // a well-formed request
            p2p_resource_request r;
            // Offsets run in steps of 1024 up to 261120, so from the sixth value (5120) on they
            // lie past what the feeder can supply. Of the ids 'q', 'r' and 's', the session never
            // has 'q', and has 's' only when two resources were requested.
            r.offset = std::uint32_t(in.byte()) * 1024;
            r.length = std::uint32_t(in.byte()) * 16;
            r.id[0] = std::uint8_t('q' + in.byte() % 3);
            r.id_length = 1;
            std::uint8_t bytes[p2p_resource_request_max];
            e->on_packet(peer, 0, bytes, p2p_build_resource_request(r, bytes));
            break;
        }
        case 7: { // a well-formed DATA
            std::uint8_t bytes[p2p_data_max] = {};
            const std::uint32_t length = std::min<std::uint32_t>(std::uint32_t(in.byte()) * 8, p2p_chunk_size);
            const std::size_t n = p2p_build_data_header(std::uint32_t(in.byte() % 10) * 1024, length, bytes);
            e->on_packet(peer, 1, bytes, n + length);
            break;
        }
        default: // time passes
            fuzz.now += 1000 * std::uint64_t(1 + in.byte() % 8);
            e->run_due_timers();
            break;
        }
        fuzz.check();
    }
    fuzz.reset();
    return 0;
}
