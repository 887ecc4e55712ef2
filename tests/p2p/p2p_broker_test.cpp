// The service's answers to the peer calls, from the service and relay stand-ins, carry what
// an engine needs to reach the other computer: a transfer built from them goes through.
#include "core/service/peer_messages.h"
#include "core/service/service_test_support.h"
#include "p2p/p2p_service.h"
#include "support/p2p_test_engine.h"
#include "support/peer_session_broker.h"
#include "support/relay_stand_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>

using namespace std::chrono_literals;
using test_support::p2p_test_engine;

namespace {

// A peer of the answer as an engine entry: the numbers go in unchanged, ports by their low
// 16 bits.
p2p_peer_entry entry_of(const core2::peer_json_t& peer)
{
    p2p_peer_entry entry;
    // The four bytes are copied as they are, with no byte swap; the ports below are not swapped
    // either.
    std::memcpy(&entry.public_address, &peer.publicAddress, 4);
    entry.public_port = std::uint16_t(peer.publicPort);
    entry.private_port = std::uint16_t(peer.privatePort);
    // An entry has room for four private addresses; further ones in the answer are dropped.
    for (std::size_t i = 0; i < peer.privateAddresses.size() && i < 4; ++i)
        std::memcpy(&entry.private_addresses[i], &peer.privateAddresses[i], 4);
    // A longer id is cut to the field's size, and a shorter one is not read past its end.
    std::memcpy(entry.hole_punch_id, peer.userId.data(), std::min(peer.userId.size(), p2p_id_size));
    return entry;
}

class Broker : public testing::Test
{
protected:
    void SetUp() override
    {
        service_test::use_stand_in(service);
        // Both engines must have reached the relay before a test asks for peers, since the relay
        // has to tell the office about each new session.
        ASSERT_TRUE(relay.wait_for_ping(home.id(), 60s));
        ASSERT_TRUE(relay.wait_for_ping(office.id(), 60s));
    }

    // Sends one request in home's name through the queue and returns its outcome. The response
    // pointers the tests cast belong to that outcome, so it has to stay alive while they are used.
    template <class Request> service_test::outcome ask(const std::string& song = {})
    {
        return service_test::exchange(queue, [&](core2::json_callback done) {
            auto* request = new Request(done, {});
            request->userId = home.id();
            // Decided at compile time, so a request type without a song id still compiles; for
            // those the argument is ignored.
            if constexpr (std::is_same_v<Request, core2::get_song_peers_request>)
                request->songId = song;
            return request;
        });
    }

    test_support::service_stand_in service;
    test_support::relay_stand_in relay;
    test_support::peer_session_broker broker{service, relay};
    core2::communication_manager queue;
    p2p_test_engine home{"home", relay.port()};
    p2p_test_engine office{"office", relay.port()};
};

TEST_F(Broker, OnlinePeersAnswerLeadsToTheOtherComputer)
{
    office.serve("library", std::string(5000, 'L'));
    const auto answer = ask<core2::get_account_online_peers_request>();
    auto* peers = dynamic_cast<core2::get_account_online_peers_response*>(answer.response.get());
    ASSERT_TRUE(peers);
    // Both computers are known to the relay, yet only the office is listed: the asker is left out
    // of its own answer.
    ASSERT_EQ(peers->peers.size(), 1u);
    EXPECT_EQ(peers->peers[0].userId, office.id());
    // The session id goes into the engine's request unchanged, so it must have exactly the
    // engine's id size.
    ASSERT_EQ(peers->p2pSessionId.size(), p2p_id_size);
    // The relay already told the office about the session; home asks it.
    ASSERT_TRUE(home.request(peers->p2pSessionId, {"library"}, {entry_of(peers->peers[0])}));
    const auto result = home.wait_result("library", 60s);
    // An empty result means that nothing finished within the 60 seconds; the status is only read
    // after this check.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, p2p_status_completed);
    EXPECT_TRUE(home.received("library") == std::string(5000, 'L')) << "bytes differ";
}

TEST_F(Broker, SongPeersAreTheComputersHoldingTheSong)
{
    // A song without holders still gets a proper response with an empty list, not a failure.
    broker.set_song_holders("srv1", {});
    const auto none = ask<core2::get_song_peers_request>("srv1");
    auto* empty = dynamic_cast<core2::get_song_peers_response*>(none.response.get());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->peers.empty());

    broker.set_song_holders("srv2", {office.id()});
    const auto some = ask<core2::get_song_peers_request>("srv2");
    auto* holders = dynamic_cast<core2::get_song_peers_response*>(some.response.get());
    ASSERT_TRUE(holders);
    ASSERT_EQ(holders->peers.size(), 1u);
    EXPECT_EQ(holders->peers[0].userId, office.id());
    // Each of the two requests opened a session, including the one that found no peers.
    EXPECT_EQ(broker.sessions().size(), 2u);
}

} // namespace
