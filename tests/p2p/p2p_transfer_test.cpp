// Two engines on loopback meet through the relay stand-in and move resources.
#include "p2p/p2p_service.h"
#include "platform/udp_socket.h"
#include "support/lossy_udp_forwarder.h"
#include "support/p2p_enet_speaker.h"
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using test_support::p2p_loopback_peer;
using test_support::p2p_test_bytes;
using test_support::p2p_test_engine;
using test_support::p2p_test_id;
using test_support::relay_stand_in;

namespace {

class Transfer : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.wait_for_ping(server.id(), 60s));
        ASSERT_TRUE(relay.wait_for_ping(client.id(), 60s));
    }

    // The client fetches resources from the server in a session the relay announces.
    void fetch(const std::string& session, const std::vector<std::string>& resources)
    {
        const std::string id = p2p_test_id(session);
        ASSERT_TRUE(relay.announce_session(id, client.id(), {server.id()}));
        ASSERT_TRUE(client.request(id, resources, {*relay.peer_entry(server.id())}));
    }

    // The same through a forwarder: each side knows the other at the forwarder's port facing it.
    void fetch_through(const test_support::lossy_udp_forwarder& path, const std::string& session,
                       const std::string& resource)
    {
        const std::string id = p2p_test_id(session);
        ASSERT_TRUE(relay.send_pong(server.id(), id, p2p_loopback_peer(client.id(), path.toward_a_port())));
        ASSERT_TRUE(client.request(id, {resource}, {p2p_loopback_peer(server.id(), path.toward_b_port())}));
    }

    relay_stand_in relay;
    p2p_test_engine server{"server", relay.port()};
    p2p_test_engine client{"client", relay.port()};
};

TEST_F(Transfer, PingsCarryIdAndPortAndNoLoopbackAddress)
{
    const auto pings = relay.pings();
    ASSERT_FALSE(pings.empty());
    for (const auto& ping : pings) {
        const std::uint16_t port = ping.user == server.id() ? server.port() : client.port();
        EXPECT_EQ(p2p_port_to_host(ping.ping.private_port), port);
        EXPECT_EQ(ping.from_port, port); // sent from the engine's own socket
        for (std::uint32_t address : ping.ping.addresses)
            EXPECT_NE(address, core2::ipv4_loopback());
    }
}

// Resource sizes around the chunk size: a multiple of 1024 ends with an empty chunk.
TEST_F(Transfer, MovesResourcesOfEverySizeIntact)
{
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 100 * 1024 + 7};
    int n = 0;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string resource = "res-" + std::to_string(size);
        const std::string bytes = p2p_test_bytes(size, unsigned(size));
        server.serve(resource, bytes);
        fetch("size" + std::to_string(n++), {resource});
        const auto result = client.wait_result(resource, 60s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, p2p_status_completed);
        EXPECT_EQ(result->peer, server.id());
        EXPECT_TRUE(client.received(resource) == bytes) << "bytes differ";
    }
    // Every serving session ends with its finish callback, naming the requester.
    ASSERT_TRUE(server.wait_finished(std::size(sizes), 60s));
    for (const auto& finished : server.finished())
        EXPECT_EQ(finished.requester, client.id());
    EXPECT_EQ(client.results().size(), std::size(sizes)); // each reported once
}

TEST_F(Transfer, SeveralResourcesEachFromItsOwnPeer)
{
    p2p_test_engine third{"third", relay.port()};
    ASSERT_TRUE(relay.wait_for_ping(third.id(), 60s));
    server.serve("one", p2p_test_bytes(5000, 1));
    third.serve("two", p2p_test_bytes(3000, 2));
    const std::string id = p2p_test_id("multi");
    ASSERT_TRUE(relay.announce_session(id, client.id(), {server.id(), third.id()}));
    ASSERT_TRUE(client.request(id, {"one", "two"}, {*relay.peer_entry(server.id()), *relay.peer_entry(third.id())}));
    const auto one = client.wait_result("one", 60s);
    const auto two = client.wait_result("two", 60s);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->peer, server.id());
    EXPECT_EQ(two->peer, third.id());
    EXPECT_TRUE(client.received("one") == p2p_test_bytes(5000, 1)) << "bytes differ";
    EXPECT_TRUE(client.received("two") == p2p_test_bytes(3000, 2)) << "bytes differ";
}

// The other side's session serves one resource: a computer listed twice in one request
// gets its second resource failed once the first is done, not left waiting for good.
TEST_F(Transfer, AComputerListedTwiceHasItsSecondResourceFailedAfterTheFirst)
{
    server.serve("one", p2p_test_bytes(5000, 1));
    server.serve("two", p2p_test_bytes(3000, 2));
    const std::string id = p2p_test_id("twice");
    ASSERT_TRUE(relay.announce_session(id, client.id(), {server.id()}));
    const p2p_peer_entry entry = *relay.peer_entry(server.id());
    ASSERT_TRUE(client.request(id, {"one", "two"}, {entry, entry}));
    const auto one = client.wait_result("one", 60s);
    const auto two = client.wait_result("two", 60s);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->status, p2p_status_completed);
    EXPECT_TRUE(client.received("one") == p2p_test_bytes(5000, 1)) << "bytes differ";
    EXPECT_EQ(two->status, p2p_status_failed);
}

// One resource and several peers: every peer may serve it, one chunk in flight on each
// connection, and the end seen on one connection while others still have chunks out.
TEST_F(Transfer, OneResourceFromSeveralPeersInParallel)
{
    p2p_test_engine second{"second", relay.port()};
    p2p_test_engine third{"third", relay.port()};
    ASSERT_TRUE(relay.wait_for_ping(second.id(), 60s));
    ASSERT_TRUE(relay.wait_for_ping(third.id(), 60s));
    const std::size_t sizes[] = {5 * 1024, 200 * 1024 + 300};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string resource = "shared-" + std::to_string(size);
        const std::string bytes = p2p_test_bytes(size, 6);
        for (p2p_test_engine* peer : {&server, &second, &third})
            peer->serve(resource, bytes);
        const std::string id = p2p_test_id(resource);
        ASSERT_TRUE(relay.announce_session(id, client.id(), {server.id(), second.id(), third.id()}));
        ASSERT_TRUE(client.request(id, {resource},
                                   {*relay.peer_entry(server.id()), *relay.peer_entry(second.id()),
                                    *relay.peer_entry(third.id())}));
        const auto result = client.wait_result(resource, 60s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, p2p_status_completed);
        EXPECT_TRUE(client.received(resource) == bytes) << "bytes differ";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.results().size(), std::size(sizes)); // each reported once
    EXPECT_GT(second.feeder_calls() + third.feeder_calls(), 0u);
}

TEST_F(Transfer, RefusedResourceAndFailedSaveFailTheTransfer)
{
    fetch("unknown", {"nothing-here"});
    const auto refused = client.wait_result("nothing-here", 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, p2p_status_failed);

    server.serve("big", p2p_test_bytes(10000, 3));
    client.fail_saves();
    fetch("unsaved", {"big"});
    const auto unsaved = client.wait_result("big", 60s);
    ASSERT_TRUE(unsaved);
    EXPECT_EQ(unsaved->status, p2p_status_failed);
    // Failing stopped the requests: far fewer chunks served than the resource has.
    EXPECT_LT(server.feeder_calls(), 5u);
}

TEST_F(Transfer, PeerThatGoesAwayMidTransferFailsIt)
{
    server.serve("long", p2p_test_bytes(8 << 20, 5));
    fetch("away", {"long"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (client.received("long").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    server.destroy();
    const auto result = client.wait_result("long", 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_failed);
    EXPECT_EQ(result->peer, server.id());
    EXPECT_LT(client.received("long").size(), std::size_t(8 << 20));
}

// A session posted again under the same id replaces the first, whose transfer fails.
TEST_F(Transfer, ReplacedOrUnservableSessionReportsItsTransferFailed)
{
    const std::string id = p2p_test_id("twice");
    const auto silent = p2p_loopback_peer("nobody", 9); // nothing answers there
    ASSERT_TRUE(client.request(id, {"first"}, {silent}, "first-label"));
    ASSERT_TRUE(client.request(id, {"second"}, {silent}, "second-label"));
    const auto first = client.wait_result("first", 60s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, p2p_status_failed);
    EXPECT_EQ(first->label, "first-label");
    // A session with nobody to ask fails at once.
    ASSERT_TRUE(client.request(p2p_test_id("nobody"), {"third"}, {}));
    const auto third = client.wait_result("third", 60s);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, p2p_status_failed);
    // Shut-down reports nothing, but hands the remaining user data to the finish callback.
    client.destroy();
    EXPECT_FALSE(client.wait_result("second", 0ms));
    ASSERT_EQ(client.finished().size(), 1u);
    EXPECT_EQ(client.finished()[0].label, "second-label");
}

TEST_F(Transfer, FivePercentLossAndReorderingStillDeliverIntact)
{
    test_support::lossy_udp_forwarder path(client.port(), server.port(), {5, 5, 3, 20ms, 7});
    const std::string bytes = p2p_test_bytes(300 * 1024 + 11, 9);
    server.serve("lossy", bytes);
    fetch_through(path, "lossy", "lossy");
    const auto result = client.wait_result("lossy", 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_completed);
    EXPECT_TRUE(client.received("lossy") == bytes) << "bytes differ";
    EXPECT_GT(path.dropped(), 0u);
    EXPECT_GT(path.reordered(), 0u);
}

// Every fifth chunk's first copy is held up on the way for 150 ms, a hundred times the round
// trip. The sending side must send it again soon rather than wait for the held copy, and keep
// doing so after held copies have come in late and made the round trip look long: each held
// chunk is overtaken by a copy (the last one may be held while the transfer ends).
TEST_F(Transfer, HeldUpChunksAreSentAgainWithoutWaitingOutTheHold)
{
    test_support::lossy_path holding{0, 0, 1, 150ms, 1};
    holding.hold_every = 5;
    test_support::lossy_udp_forwarder path(client.port(), server.port(), holding);
    const std::string bytes = p2p_test_bytes(200 * 1024 + 5, 12);
    server.serve("held", bytes);
    fetch_through(path, "held", "held");
    const auto result = client.wait_result("held", 120s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_completed);
    EXPECT_TRUE(client.received("held") == bytes) << "bytes differ";
    EXPECT_GE(path.held_up(), 40u);
    EXPECT_GE(path.overtaken() + 1, path.held_up());
}

// When both sides' first punches cross, both open a connection: the second one to the same
// peer shares its slot, and the resource still comes exactly once.
TEST_F(Transfer, PunchesThatCrossGiveOneTransfer)
{
    test_support::lossy_udp_forwarder path(client.port(), server.port(), {0, 0, 1, 20ms, 1});
    path.hold(true);
    const std::string bytes = p2p_test_bytes(50000, 4);
    server.serve("crossed", bytes);
    fetch_through(path, "crossed", "crossed");
    // Both first punches wait in the path.
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while ((path.held_back_toward_a() == 0 || path.held_back_toward_b() == 0) &&
           std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(path.held_back_toward_a(), 0u);
    ASSERT_GT(path.held_back_toward_b(), 0u);
    path.hold(false);
    const auto result = client.wait_result("crossed", 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_completed);
    EXPECT_TRUE(client.received("crossed") == bytes) << "bytes differ";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client.results().size(), 1u);
}

// A peer that never answers is punched ten times, 3 s apart, then its transfer fails.
TEST(TransferTimers, UnreachablePeerFailsAfterTenAttempts)
{
    relay_stand_in relay;
    std::atomic<std::uint64_t> now{1000000};
    p2p_test_engine client{"client", relay.port(), [&now] { return now.load(); }};
    core2::udp_socket silent;
    ASSERT_TRUE(silent.open(core2::ipv4_loopback(), 0));
    core2::udp_socket poker;
    ASSERT_TRUE(poker.open(core2::ipv4_loopback(), 0));
    // Any datagram wakes the service thread, which then runs the due timers.
    const std::uint8_t junk[4] = {0, 0, 0, 0x09};

    ASSERT_TRUE(client.request(p2p_test_id("lonely"), {"res"}, {p2p_loopback_peer("silent", silent.local_port())}));
    std::uint8_t buffer[256];
    auto punched = [&](int wait_ms) {
        return silent.receive(buffer, sizeof(buffer), wait_ms) == long(p2p_hole_punch_size);
    };
    // The service thread reads the clock once per wake: a datagram that reaches it while it
    // still works on the previous one may find the time not yet moved on. So it is poked until
    // what must come has come (a loaded machine may be slow); only the checks for what must
    // not come yet are short.
    auto poke = [&] { poker.send_to(core2::ipv4_loopback(), client.port(), junk, sizeof(junk)); };
    auto poke_until_punched = [&] {
        for (int i = 0; i < 600; ++i) {
            poke();
            if (punched(100))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(punched(60000)) << "the first punch did not go out at once";
    int punches = 1;
    for (;;) {
        while (punched(0))
            ++punches;
        EXPECT_FALSE(client.wait_result("res", 0ms)) << "failed early, after " << punches << " punches";
        now += 2999;
        poke();
        EXPECT_FALSE(punched(100)) << "punched before 3 s passed";
        now += 1;
        if (punches >= p2p_punch_attempts)
            break;
        ASSERT_TRUE(poke_until_punched()) << "attempt " << punches + 1 << " never came";
        ++punches;
    }
    // The last attempt's 3 s are up: the transfer fails, and nothing more is sent.
    auto result = client.wait_result("res", 0ms);
    for (int i = 0; i < 600 && !result; ++i) {
        poke();
        result = client.wait_result("res", 100ms);
    }
    EXPECT_FALSE(punched(0)) << "punched after the last attempt";
    EXPECT_EQ(punches, p2p_punch_attempts);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_failed);
    EXPECT_EQ(result->peer, p2p_test_id("silent"));
}

// A peer that connects, takes the request and never answers: once nothing has arrived for a
// minute the transfer fails, naming that peer, and its connection ends. A slow peer that
// answers each request just inside the minute is waited for, however long it takes in all.
TEST(TransferTimers, APeerThatConnectsAndNeverAnswersFailsTheTransfer)
{
    relay_stand_in relay;
    auto now = std::make_shared<std::atomic<std::uint64_t>>(1000000);
    p2p_test_engine client{"client", relay.port(), [now] { return now->load(); }};
    test_support::p2p_enet_speaker mute;
    ASSERT_TRUE(client.request(p2p_test_id("mute"), {"res"}, {p2p_loopback_peer("mute", mute.port())}));
    ENetPeer* peer = mute.connect(client.port());
    ASSERT_TRUE(peer);
    mute.send(peer, 0, test_support::p2p_enet_connected_message("mute", "mute"));
    auto asked = [&](std::size_t count) {
        return mute.service_until([&] { return mute.requests_of(peer).size() >= count; });
    };
    ASSERT_TRUE(asked(1));

    constexpr std::uint64_t minute = 60000;
    for (std::uint32_t chunk = 0; chunk < 3; ++chunk) {
        *now += minute - 1000;
        EXPECT_EQ(mute.requests_of(peer).back().offset, chunk * p2p_chunk_size);
        mute.send(peer, 1, test_support::p2p_data_message(chunk * p2p_chunk_size, std::string(p2p_chunk_size, 'x')));
        ASSERT_TRUE(asked(chunk + 2)) << "no request after chunk " << chunk;
        EXPECT_FALSE(client.wait_result("res", 0ms)) << "failed although chunk " << chunk << " came in time";
    }
    EXPECT_EQ(client.received("res").size(), 3 * p2p_chunk_size);

    // Silence from now on: the connection stays up on ENet's side, the engine ends it.
    *now += minute;
    std::optional<test_support::p2p_result> result;
    ASSERT_TRUE(mute.service_until([&] { return (result = client.wait_result("res", 0ms)).has_value(); }));
    EXPECT_EQ(result->status, p2p_status_failed);
    EXPECT_EQ(result->peer, p2p_test_id("mute"));
    EXPECT_TRUE(mute.service_until([&] { return mute.disconnected(peer); }));
    EXPECT_EQ(client.results().size(), 1u);
}

// Only what was asked for counts as an answer: a peer that sends a chunk already taken and
// one never asked for, 50 s after its last chunk, is as silent as one that sends nothing.
TEST(TransferTimers, APeerThatAnswersOnlyWithWhatWasNotAskedForFailsTheTransfer)
{
    relay_stand_in relay;
    auto now = std::make_shared<std::atomic<std::uint64_t>>(1000000);
    p2p_test_engine client{"client", relay.port(), [now] { return now->load(); }};
    test_support::p2p_enet_speaker peer_side;
    ASSERT_TRUE(client.request(p2p_test_id("stale"), {"res"}, {p2p_loopback_peer("stale", peer_side.port())}));
    ENetPeer* peer = peer_side.connect(client.port());
    ASSERT_TRUE(peer);
    peer_side.send(peer, 0, test_support::p2p_enet_connected_message("stale", "stale"));
    auto asked = [&](std::size_t count) {
        return peer_side.service_until([&] { return peer_side.requests_of(peer).size() >= count; });
    };
    ASSERT_TRUE(asked(1));
    const std::string chunk(p2p_chunk_size, 'x');
    peer_side.send(peer, 1, test_support::p2p_data_message(0, chunk));
    ASSERT_TRUE(asked(2));

    *now += 50000;
    peer_side.send(peer, 1, test_support::p2p_data_message(0, chunk));
    peer_side.send(peer, 1, test_support::p2p_data_message(100 * p2p_chunk_size, chunk));
    // Taken in by the engine's host: it reads them before the clock moves on.
    ASSERT_TRUE(peer_side.service_until([&] { return peer_side.delivered(peer); }));
    EXPECT_FALSE(client.wait_result("res", 0ms));
    *now += 10000;
    std::optional<test_support::p2p_result> result;
    ASSERT_TRUE(peer_side.service_until([&] { return (result = client.wait_result("res", 0ms)).has_value(); }))
        << "a minute without an answer asked for, and the transfer is still open";
    EXPECT_EQ(result->status, p2p_status_failed);
    EXPECT_EQ(client.received("res").size(), p2p_chunk_size);
}

} // namespace
