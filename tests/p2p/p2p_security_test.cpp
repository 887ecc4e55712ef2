// What outsiders and peers of other sessions can make the engine do: nothing, unless they
// are the relay or a peer of the session they speak for.
#include "p2p/p2p_service.h"
#include "platform/udp_socket.h"
#include "support/p2p_enet_speaker.h"
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using test_support::p2p_loopback_peer;
using test_support::p2p_test_engine;
using test_support::p2p_test_id;
using test_support::relay_stand_in;
using bytes = std::vector<std::uint8_t>;

namespace {

bytes hole_punch(const std::string& session, const std::string& sender)
{
    return test_support::p2p_hole_punch_message(session, sender);
}

bytes enet_connected(const std::string& session, const std::string& sender)
{
    return test_support::p2p_enet_connected_message(session, sender);
}

bytes pong(const std::string& session, const std::string& user, std::uint16_t port)
{
    p2p_pong message;
    message.public_address = core2::ipv4_loopback();
    message.public_port = p2p_port_to_network(port);
    std::memcpy(message.session, p2p_test_id(session).data(), p2p_id_size);
    std::memcpy(message.user, p2p_test_id(user).data(), p2p_id_size);
    bytes out(p2p_pong_size);
    p2p_build_pong(message, out.data());
    return out;
}

bytes resource_request(std::uint32_t offset, std::uint32_t length, const std::string& id)
{
    return test_support::p2p_resource_request_message(offset, length, id);
}

bytes resized(bytes b, std::size_t size)
{
    b.resize(size, 0x41);
    return b;
}

bool is_punch_for(const std::uint8_t* data, long size, const std::string& session)
{
    p2p_session_hello hello;
    return size > 0 && p2p_parse_hole_punch(data, std::size_t(size), hello)
           && std::memcmp(hello.session, p2p_test_id(session).data(), p2p_id_size) == 0;
}

using enet_speaker = test_support::p2p_enet_speaker;

class Security : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.wait_for_ping(server.id(), 60s));
        ASSERT_TRUE(outsider.open(core2::ipv4_loopback(), 0));
        server.serve("r1", std::string(3000, 'a'));
        server.serve("r2", std::string(3000, 'b'));
    }

    // The relay tells the server of a session with `user` at the outsider's socket, and
    // inside its network at the speaker's port, from where it may open connections; true
    // once the server punches it.
    bool announce(const std::string& session, const std::string& user)
    {
        p2p_peer_entry entry = p2p_loopback_peer(user, outsider.local_port());
        entry.private_addresses[0] = core2::ipv4_loopback();
        entry.private_port = p2p_port_to_network(speaker.port());
        if (!relay.send_pong(server.id(), p2p_test_id(session), entry))
            return false;
        return wait_for_datagram([&](const std::uint8_t* d, long n) { return is_punch_for(d, n, session); });
    }

    // Reads what reaches the outsider's socket until `wanted` matches; every other datagram
    // goes to `others`.
    bool wait_for_datagram(const std::function<bool(const std::uint8_t*, long)>& wanted,
                           std::vector<bytes>* others = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            const long n = outsider.receive(buffer, sizeof(buffer), 100);
            if (n < 0)
                continue;
            if (wanted(buffer, n))
                return true;
            if (others)
                others->emplace_back(buffer, buffer + n);
        }
        return false;
    }

    void send_to_server(const bytes& datagram)
    {
        outsider.send_to(core2::ipv4_loopback(), server.port(), datagram.data(), datagram.size());
    }

    relay_stand_in relay;
    p2p_test_engine server{"server", relay.port()};
    core2::udp_socket outsider;
    enet_speaker speaker;
};

TEST_F(Security, RawDatagramsOfWrongShapeOrFromStrangersChangeNothing)
{
    ASSERT_TRUE(announce("known", "bob"));
    struct raw_case
    {
        const char* name;
        bytes datagram;
        bool from_relay;
    };
    bytes ping(p2p_ping_size);
    p2p_build_ping(p2p_ping{}, ping.data());
    const raw_case cases[] = {
        {"hole punch one byte short", resized(hole_punch("known", "bob"), p2p_hole_punch_size - 1), false},
        {"hole punch one byte long", resized(hole_punch("known", "bob"), p2p_hole_punch_size + 1), false},
        {"hole punch of a foreign session", hole_punch("foreign", "bob"), false},
        {"hole punch of a foreign sender", hole_punch("known", "mallory"), false},
        {"pong from a stranger on the relay's host", pong("strange", "carol", outsider.local_port()), false},
        {"pong from the relay one byte short", resized(pong("short", "carol", outsider.local_port()), p2p_pong_size - 1), true},
        {"pong from the relay one byte long", resized(pong("long", "carol", outsider.local_port()), p2p_pong_size + 1), true},
        {"stop from another socket", {0, 0, 0, p2p_kind_stop}, false},
        {"request notification from another socket", {0, 0, 0, p2p_kind_request}, false},
        {"ping", ping, false},
        {"unknown kind", {0, 0, 0, 8, 1, 2}, false},
        {"header with a non-zero third byte", {0, 0, 0x10, p2p_kind_hole_punch}, false},
    };
    for (const auto& c : cases) {
        if (c.from_relay)
            ASSERT_TRUE(relay.send_raw(server.id(), c.datagram.data(), c.datagram.size())) << c.name;
        else
            send_to_server(c.datagram);
    }
    // Datagrams are handled in order: once the server punches for a later session, it has
    // seen all of the above.
    std::vector<bytes> meanwhile;
    ASSERT_TRUE(relay.send_pong(server.id(), p2p_test_id("marker"), p2p_loopback_peer("dave", outsider.local_port())));
    ASSERT_TRUE(wait_for_datagram([](const std::uint8_t* d, long n) { return is_punch_for(d, n, "marker"); }, &meanwhile));
    for (const auto& datagram : meanwhile)
        EXPECT_TRUE(is_punch_for(datagram.data(), long(datagram.size()), "known"))
            << "the server sent something else: " << datagram.size() << " bytes";
    EXPECT_TRUE(p2p_service_is_running(server.service()));

    // The one well-formed punch from a peer of the session starts an ENet connection to it.
    send_to_server(hole_punch("known", "bob"));
    EXPECT_TRUE(wait_for_datagram([](const std::uint8_t* d, long n) { return !p2p_is_engine_datagram(d, std::size_t(n)); }));
}

TEST_F(Security, ConnectionsServeOnlyPeersOfTheirSessionAndItsResource)
{
    ASSERT_TRUE(announce("bobs", "bob"));
    ASSERT_TRUE(announce("carols", "carol"));

    // Speaking for a session that does not exist, or for one that is not ours: cut off.
    ENetPeer* foreign = speaker.connect(server.port());
    ENetPeer* stranger = speaker.connect(server.port());
    ASSERT_TRUE(foreign && stranger);
    speaker.send(foreign, 0, enet_connected("nosuch", "bob"));
    speaker.send(stranger, 0, enet_connected("bobs", "mallory"));
    EXPECT_TRUE(speaker.service_until([&] { return speaker.disconnected(foreign) && speaker.disconnected(stranger); }));

    // Carol's session serves r2 to her.
    ENetPeer* carol = speaker.connect(server.port());
    ASSERT_TRUE(carol);
    speaker.send(carol, 0, enet_connected("carols", "carol"));
    speaker.send(carol, 0, resource_request(0, 1024, "r2"));
    ASSERT_TRUE(speaker.service_until([&] { return speaker.data_of(carol).size() == 1; }));

    // Bob: a malformed hello leaves the connection outside any session, so its request gets
    // nothing; then a proper one, a first request, and requests that must get nothing.
    ENetPeer* bob = speaker.connect(server.port());
    ASSERT_TRUE(bob);
    speaker.send(bob, 0, resized(enet_connected("bobs", "bob"), p2p_enet_connected_size - 1));
    speaker.send(bob, 0, resized(enet_connected("bobs", "bob"), p2p_enet_connected_size + 1));
    speaker.send(bob, 0, resource_request(0, 1024, "r1"));
    speaker.send(bob, 0, enet_connected("bobs", "bob"));
    speaker.send(bob, 0, resource_request(0, 5000, "r1"));           // asks too much: one chunk
    speaker.send(bob, 0, resource_request(0, 1024, "r2"));           // carol's resource
    speaker.send(bob, 0, enet_connected("carols", "carol"));         // already in a session
    speaker.send(bob, 0, resource_request(0, 1024, "r2"));
    speaker.send(bob, 0, resized(resource_request(0, 1024, "r1"), 12)); // no id
    speaker.send(bob, 0, resized(resource_request(0, 1024, "r1"), p2p_resource_request_max + 1));
    speaker.send(bob, 0, {0, 0, 0});                                  // shorter than a header
    speaker.send(bob, 1, {0, 0, 0, 0, 0, 0, 4, 1});                   // DATA shorter than it says
    speaker.send(bob, 0, resource_request(1024, 1024, "r1"));
    ASSERT_TRUE(speaker.service_until([&] {
        const auto data = speaker.data_of(bob);
        return !data.empty() && data.back().offset == 1024;
    }));
    const auto data = speaker.data_of(bob);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].offset, 0u);
    EXPECT_EQ(data[0].length, p2p_chunk_size);
    EXPECT_EQ(data[0].bytes[0], 'a');
    EXPECT_FALSE(speaker.disconnected(bob));

    // A second connection as bob joins his slot; a third is refused.
    ENetPeer* second = speaker.connect(server.port());
    ENetPeer* third = speaker.connect(server.port());
    ASSERT_TRUE(second && third);
    speaker.send(second, 0, enet_connected("bobs", "bob"));
    speaker.send(third, 0, enet_connected("bobs", "bob"));
    EXPECT_TRUE(speaker.service_until([&] { return speaker.disconnected(third); }));
    EXPECT_FALSE(speaker.disconnected(second));
    EXPECT_TRUE(p2p_service_is_running(server.service()));
}

TEST_F(Security, AConnectionThatNeverSaysWhoItIsIsCutOff)
{
    // From where a peer of a session may connect, but it never says who it is.
    ASSERT_TRUE(announce("bobs", "bob"));
    ENetPeer* idle = speaker.connect(server.port());
    ASSERT_TRUE(idle);
    // ENet alone keeps an idle connection up for good; the engine ends it after a few seconds.
    EXPECT_TRUE(speaker.service_until([&] { return speaker.disconnected(idle); }, 60s));
    EXPECT_TRUE(p2p_service_is_running(server.service()));
}

// A router may give a peer's flow to us another port than the one the relay saw: the peer
// may connect from where its punches came from, and nobody else from that host may.
TEST_F(Security, APeerConnectsFromWhereItsPunchCameFromAndAStrangerNot)
{
    ASSERT_TRUE(relay.send_pong(server.id(), p2p_test_id("moved"), p2p_loopback_peer("bob", outsider.local_port())));
    ASSERT_TRUE(wait_for_datagram([](const std::uint8_t* d, long n) { return is_punch_for(d, n, "moved"); }));
    enet_speaker elsewhere;
    elsewhere.send_raw(server.port(), hole_punch("moved", "mallory")); // not a peer of the session
    elsewhere.send_raw(server.port(), hole_punch("nosuch", "bob"));
    speaker.send_raw(server.port(), hole_punch("moved", "bob"));

    ENetPeer* bob = speaker.connect(server.port());
    ASSERT_TRUE(bob);
    speaker.send(bob, 0, enet_connected("moved", "bob"));
    speaker.send(bob, 0, resource_request(0, 1024, "r1"));
    EXPECT_TRUE(speaker.service_until([&] { return speaker.data_of(bob).size() == 1; }));
    EXPECT_FALSE(elsewhere.connect(server.port())) << "a punch that names no peer of a session opened the way";
}

// A stranger on a port no session named: opens connections to the server as fast as they
// fail, `width` at a time, and keeps those that are made (ENet answers their keep-alives).
class connection_flood
{
public:
    connection_flood(std::uint16_t target_port, std::size_t width) : width_(width)
    {
        enet_initialize();
        ENetAddress local{};
        local.host = core2::ipv4_loopback();
        host_ = enet_host_create(&local, width, 2, 0, 0);
        target_.host = core2::ipv4_loopback();
        target_.port = target_port;
    }
    ~connection_flood()
    {
        if (host_)
            enet_host_destroy(host_);
        enet_deinitialize();
    }

    // Floods until `done` or the time is up; false when the time ran out.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (!host_ || std::chrono::steady_clock::now() >= deadline)
                return false;
            top_up();
            ENetEvent event;
            while (enet_host_service(host_, &event, 5) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                    ++connections_made_;
                else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
        }
        return true;
    }
    std::size_t attempts() const { return attempts_; }
    std::size_t connections_made() const { return connections_made_; }

private:
    // An attempt not answered within a second is dropped and made again at once, so that a
    // record the server frees is asked for again straight away.
    void top_up()
    {
        const auto now = std::chrono::steady_clock::now();
        for (ENetPeer* peer = host_->peers; peer < host_->peers + host_->peerCount; ++peer) {
            const std::size_t index = std::size_t(peer - host_->peers);
            if (peer->state == ENET_PEER_STATE_CONNECTING && now - dialled_[index] > 1s)
                enet_peer_reset(peer);
            if (peer->state != ENET_PEER_STATE_DISCONNECTED)
                continue;
            ENetPeer* made = enet_host_connect(host_, &target_, 2, 0);
            if (!made)
                break;
            dialled_[std::size_t(made - host_->peers)] = now;
            ++attempts_;
        }
        enet_host_flush(host_);
    }

    std::size_t width_;
    ENetHost* host_ = nullptr;
    ENetAddress target_{};
    std::map<std::size_t, std::chrono::steady_clock::time_point> dialled_;
    std::size_t attempts_ = 0;
    std::size_t connections_made_ = 0;
};

// A stranger who keeps every connection record of the server busy would keep the account's
// computers from reaching it: connections are taken only from where a session's peers are
// known to be, so the stranger gets none and the transfer goes through meanwhile.
TEST_F(Security, AStrangerFloodingThePortWithConnectionsKeepsNoPeerOut)
{
    p2p_test_engine client{"client", relay.port()};
    ASSERT_TRUE(relay.wait_for_ping(client.id(), 60s));
    connection_flood stranger(server.port(), 160); // more than the server has records
    ASSERT_TRUE(stranger.run_until([&] { return stranger.attempts() >= 320; }, 60s));

    const std::string session = p2p_test_id("flooded");
    ASSERT_TRUE(relay.announce_session(session, client.id(), {server.id()}));
    ASSERT_TRUE(client.request(session, {"r1"}, {*relay.peer_entry(server.id())}));
    stranger.run_until([&] { return !client.results().empty(); }, 90s);

    const auto result = client.wait_result("r1", 0ms);
    ASSERT_TRUE(result) << "no result while the stranger flooded";
    EXPECT_EQ(result->status, p2p_status_completed);
    EXPECT_TRUE(client.received("r1") == std::string(3000, 'a')) << "bytes differ";
    EXPECT_EQ(stranger.connections_made(), 0u);
    EXPECT_TRUE(p2p_service_is_running(server.service()));
}

// A peer of a session that asks for chunk after chunk without taking what it was sent gets a
// bounded share of the server and is then cut off; a transfer beside it goes on and completes.
TEST_F(Security, APeerThatAsksWithoutBoundIsCutOffAndATransferBesideItCompletes)
{
    const std::string big = test_support::p2p_test_bytes(1 << 20, 21);
    server.serve("big", big);
    p2p_test_engine client{"client", relay.port()};
    ASSERT_TRUE(relay.wait_for_ping(client.id(), 60s));
    const std::string honest = p2p_test_id("honest");
    ASSERT_TRUE(relay.announce_session(honest, client.id(), {server.id()}));
    ASSERT_TRUE(client.request(honest, {"big"}, {*relay.peer_entry(server.id())}));

    ASSERT_TRUE(announce("floods", "mallory"));
    ENetPeer* mallory = speaker.connect(server.port());
    ASSERT_TRUE(mallory);
    speaker.send(mallory, 0, enet_connected("floods", "mallory"));
    constexpr std::size_t asked = 5000;
    for (std::size_t i = 0; i < asked; ++i)
        speaker.send(mallory, 0, resource_request(std::uint32_t(i % 1000) * 1024, 1024, "big"));
    ASSERT_TRUE(speaker.service_until([&] { return speaker.disconnected(mallory); }, 120s))
        << "served " << speaker.data_of(mallory).size() << " chunks and still connected";
    EXPECT_LT(speaker.data_of(mallory).size(), asked);

    const auto result = client.wait_result("big", 120s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_completed);
    EXPECT_TRUE(client.received("big") == big) << "bytes differ";
    EXPECT_TRUE(p2p_service_is_running(server.service()));
}

TEST_F(Security, AResourceIdAPeerSendsReachesTheLogOnlyAsPrintableText)
{
    ASSERT_TRUE(announce("carols", "carol"));
    ENetPeer* carol = speaker.connect(server.port());
    ASSERT_TRUE(carol);
    const int level = p2p_get_log_level();
    p2p_set_log_level(p2p_log_debug);
    testing::internal::CaptureStderr();
    speaker.send(carol, 0, enet_connected("carols", "carol"));
    // An id nothing serves: the session ends once it is logged.
    speaker.send(carol, 0, resource_request(0, 1024, "r9\n(forged) WARNING: \x1b[2J"));
    const bool ended = speaker.service_until([&] { return speaker.disconnected(carol); });
    p2p_set_log_level(level);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(log.find("resource id: r9?(forged) WARNING: ?[2J"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

} // namespace
