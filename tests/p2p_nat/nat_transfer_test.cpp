// Two engines, each in a home behind its own NAT router, meet through the relay on the wan
// and move a resource through both routers. Skipped where network namespaces cannot be made.
#include "p2p/p2p_service.h"
#include "platform/udp_socket.h"
#include "support/netns_network.h"
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using test_support::netns_network;
using test_support::netns_thread;
using test_support::p2p_test_bytes;
using test_support::p2p_test_engine;
using test_support::p2p_test_id;
using test_support::relay_stand_in;

namespace {

class BehindRouters : public testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = netns_network::unavailable_reason();
        if (!why.empty())
            GTEST_SKIP() << "network namespaces cannot be made here (" << why << "); NAT tests skipped";
        network = std::make_unique<netns_network>();
        ASSERT_TRUE(network->ok()) << "the test network could not be made";
        // Home routers: nothing unsolicited from outside gets in or reaches the router itself.
        // (On a bare masquerade an early punch leaves a flow on the peer's router that makes
        // the peer's own punches to us leave from another port, and no punch ever meets.)
        ASSERT_TRUE(network->guard('a', "established"));
        ASSERT_TRUE(network->guard('b', "established"));
        wan = std::make_unique<netns_thread>(network->name("wan"));
        home_a = std::make_unique<netns_thread>(network->name("ha"));
        home_b = std::make_unique<netns_thread>(network->name("hb"));
        wan->run([this] {
            relay = std::make_unique<relay_stand_in>(test_support::relay_private_addresses::as_pinged, 0,
                                                     test_support::netns_wan_address());
        });
        const std::uint16_t relay_port = relay->port();
        home_a->run([&] {
            alice =
                std::make_unique<p2p_test_engine>("alice", relay_port, nullptr, test_support::netns_wan_host);
        });
        home_b->run([&] {
            bob = std::make_unique<p2p_test_engine>("bob", relay_port, nullptr, test_support::netns_wan_host);
        });
        ASSERT_TRUE(relay->wait_for_ping(alice->id(), 60s));
        ASSERT_TRUE(relay->wait_for_ping(bob->id(), 60s));
    }

    void TearDown() override
    {
        if (home_c)
            home_c->run([this] { carol.reset(); });
        home_c.reset();
        // Each engine stops from its own home: the stop wakes it over that home's loopback.
        if (home_a)
            home_a->run([this] { alice.reset(); });
        if (home_b)
            home_b->run([this] {
                bob.reset();
                dave.reset();
                erin.reset();
            });
        if (wan)
            wan->run([this] { relay.reset(); });
        home_a.reset();
        home_b.reset();
        wan.reset();
        network.reset();
    }

    // Alice asks the server (Bob unless named) for the resource in a session the relay
    // announced to the server.
    void fetch(const std::string& session, const std::string& resource, p2p_test_engine* server = nullptr)
    {
        server = server ? server : bob.get();
        ASSERT_TRUE(relay->announce_session(p2p_test_id(session), alice->id(), {server->id()}));
        const auto entry = relay->peer_entry(server->id());
        ASSERT_TRUE(entry);
        home_a->run([&] { ASSERT_TRUE(alice->request(p2p_test_id(session), {resource}, {*entry})); });
    }

    void expect_fetched(const std::string& resource, const std::string& bytes,
                        std::chrono::seconds timeout = 60s)
    {
        const auto result = alice->wait_result(resource, timeout);
        ASSERT_TRUE(result) << "no result; received " << alice->received(resource).size() << " bytes";
        EXPECT_EQ(result->status, p2p_status_completed);
        EXPECT_TRUE(alice->received(resource) == bytes) << "bytes differ";
    }

    void one_side_punches_first(bool requester_first)
    {
        const std::string bytes = p2p_test_bytes(100000, 2);
        bob->serve("song", bytes);
        const std::string session = p2p_test_id("order");
        const auto bob_entry = relay->peer_entry(bob->id());
        ASSERT_TRUE(bob_entry);
        const std::function<void()> request = [&] {
            home_a->run([&] { EXPECT_TRUE(alice->request(session, {"song"}, {*bob_entry})); });
        };
        const std::function<void()> announce = [&] {
            EXPECT_TRUE(relay->announce_session(session, alice->id(), {bob->id()}));
        };
        const char other_router = requester_first ? 'b' : 'a';
        const long dropped_before = network->dropped(other_router);
        (requester_first ? request : announce)();
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (network->dropped(other_router) == dropped_before && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(10ms);
        EXPECT_GT(network->dropped(other_router), dropped_before) << "the first punch was not dropped";
        (requester_first ? announce : request)();
        expect_fetched("song", bytes);
    }

    std::unique_ptr<netns_network> network;
    std::unique_ptr<netns_thread> wan, home_a, home_b, home_c;
    std::unique_ptr<relay_stand_in> relay;
    std::unique_ptr<p2p_test_engine> alice, bob, carol, dave, erin;
};

// The relay sees each engine at its router's outside address, and the PING still tells
// the address inside the home.
TEST_F(BehindRouters, RelaySeesEachHomeAtItsRouter)
{
    for (char home : {'a', 'b'}) {
        const auto entry = relay->peer_entry(home == 'a' ? alice->id() : bob->id());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->public_address, test_support::netns_router_address(home)) << home;
        EXPECT_EQ(entry->private_addresses[0], test_support::netns_home_address(home)) << home;
        EXPECT_EQ(entry->private_addresses[1], 0u) << home;
    }
}

TEST_F(BehindRouters, TwentyMegabytesCrossBothRouters)
{
    const std::string bytes = p2p_test_bytes(20 * 1024 * 1024, 29);
    bob->serve("song", bytes);
    fetch("big", "song");
    expect_fetched("song", bytes, 120s);
    EXPECT_TRUE(bob->wait_finished(1, 60s)) << "the serving session did not end";
}

// Whoever punches first is dropped by the other's router; the other's punch then finds the
// mapping open and gets in, and its receiver opens the connection: the requester in one
// order, the serving side in the other.
TEST_F(BehindRouters, RequesterPunchesFirst)
{
    one_side_punches_first(true);
}

TEST_F(BehindRouters, ServingSidePunchesFirst)
{
    one_side_punches_first(false);
}

// Two computers in one home: the router does not loop datagrams for its own outside
// address back inside, so only the punches to the private address can meet.
TEST_F(BehindRouters, ComputersOfOneHomeMeetOverTheirNetwork)
{
    home_c = std::make_unique<netns_thread>(network->name("hc"));
    const std::uint16_t relay_port = relay->port();
    home_c->run([&] {
        carol = std::make_unique<p2p_test_engine>("carol", relay_port, nullptr, test_support::netns_wan_host);
    });
    ASSERT_TRUE(relay->wait_for_ping(carol->id(), 60s));
    const auto carol_entry = relay->peer_entry(carol->id());
    ASSERT_TRUE(carol_entry);
    EXPECT_EQ(carol_entry->public_address, test_support::netns_router_address('a'));
    EXPECT_EQ(carol_entry->private_addresses[0], test_support::netns_home_address('c'));

    const std::string bytes = p2p_test_bytes(100000, 3);
    carol->serve("song", bytes);
    fetch("lan", "song", carol.get());
    expect_fetched("song", bytes);
}

// The PING keeps the home router's mapping to the relay open, so the relay's PONG still
// gets in long after the first PING. Router b forgets idle mappings after 4 s here; Dave's
// engine runs on a clock ten times as fast (woken every 50 ms), so his PINGs come every
// 2.5 s, while Erin's, on the real clock 25 s apart, let her mapping lapse.
TEST_F(BehindRouters, PingsKeepTheMappingToTheRelayOpen)
{
    ASSERT_TRUE(network->set_idle_timeout('b', 4));
    const auto start = std::chrono::steady_clock::now();
    auto fast = [start] {
        return std::uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count() *
            10);
    };
    const std::uint16_t relay_port = relay->port();
    core2::udp_socket poker;
    home_b->run([&] {
        dave = std::make_unique<p2p_test_engine>("dave", relay_port, fast, test_support::netns_wan_host);
        erin = std::make_unique<p2p_test_engine>("erin", relay_port, nullptr, test_support::netns_wan_host);
        ASSERT_TRUE(poker.open(core2::ipv4_loopback(), 0));
    });
    // Any datagram wakes the service thread, which then runs its due timers.
    const std::uint8_t junk[4] = {0, 0, 0, 0x09};
    for (int i = 0; i < 160; ++i) {
        poker.send_to(core2::ipv4_loopback(), dave->port(), junk, sizeof(junk));
        std::this_thread::sleep_for(50ms);
    }
    std::size_t dave_pings = 0;
    for (const auto& ping : relay->pings())
        dave_pings += ping.user == dave->id();
    EXPECT_GE(dave_pings, 3u);
    ASSERT_TRUE(relay->wait_for_ping(erin->id(), 0ms));
    const std::string flows = network->flows('b');
    const std::string relay_flow = "dport=" + std::to_string(relay_port) + " ";
    EXPECT_NE(flows.find("sport=" + std::to_string(dave->port()) + " " + relay_flow), std::string::npos)
        << flows;
    EXPECT_EQ(flows.find("sport=" + std::to_string(erin->port()) + " " + relay_flow), std::string::npos)
        << flows;

    const std::string bytes = p2p_test_bytes(100000, 5);
    dave->serve("song", bytes);
    fetch("kept", "song", dave.get());
    expect_fetched("song", bytes);
}

// Bob's router drops everything: Alice punches in vain, gives up after her attempts and
// reports the transfer failed, with nothing saved.
TEST_F(BehindRouters, UnreachablePeerFailsAfterTheAttempts)
{
    bob->serve("song", p2p_test_bytes(5000, 1));
    ASSERT_TRUE(network->guard('b', "drop-all"));
    const auto started = std::chrono::steady_clock::now();
    fetch("lost", "song");
    const auto result = alice->wait_result("song", 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_failed);
    EXPECT_EQ(result->peer, bob->id());
    // Ten attempts three seconds apart: not given up before the last one was due.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3 * (p2p_punch_attempts - 1)));
    EXPECT_FALSE(alice->first_data("song"));
    EXPECT_TRUE(alice->received("song").empty());
    EXPECT_EQ(bob->feeder_calls(), 0u);
    EXPECT_EQ(alice->results().size(), 1u);
}

} // namespace
