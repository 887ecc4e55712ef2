// What the sync commands ask of the engine for a service answer, and how the
// synchronisation manager turns the service's answers into notifications.
#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/net/service_settings.h"
#include "core/service/json_rpc.h"
#include "core/sync/p2p_manager.h"
#include "core/sync/peer_sync_commands.h"
#include "core/sync/synchronization_manager.h"
#include "database/orm/sqlite.h"
#include "support/library_fixture.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Checks the requests that the sync commands build from a service answer, and the notifications
// sent when such answers come back. The fixture opens a temporary library in which one of two
// peers has a sync point, so a built request can be compared id by id with what that row implies.
// The later tests drive the shared synchronization_manager, first by handing it answers directly
// and then through a scripted service whose replies arrive on another thread. That last test
// therefore guards its results with a mutex and waits on a condition variable.
orm::dbo& library()
{
    return *core2::dbo_manager::instance().dbo(0);
}

const std::string first_peer = "11111111111111111111111111111111";
const std::string second_peer = "22222222222222222222222222222222";

core2::peer_json_t peer(const std::string& id, int port, std::vector<std::int32_t> private_addresses)
{
    core2::peer_json_t p;
    p.userId = id;
    // Loopback in network byte order, held in a signed field. The request is expected to carry the
    // same 32 bits, unsigned and not swapped again.
    p.publicAddress = static_cast<std::int32_t>(htonl(0x7f000001));
    p.publicPort = port;
    p.privatePort = port + 1;
    p.privateAddresses = std::move(private_addresses);
    return p;
}

// Builds each string from pointer and length, so the comparison covers exactly entry.length bytes
// and needs no terminator in the id.
std::vector<std::string> ids_of(const core2::p2p_request& request)
{
    std::vector<std::string> ids;
    for (const p2p_resource_entry& entry : request.resources)
        ids.emplace_back(reinterpret_cast<const char*>(entry.id), entry.length);
    return ids;
}

// Gives each test an answer with two peers: first_peer, last synced at 42, and second_peer, which
// has no sync point.
class SyncRequests : public testing::Test
{
protected:
    void SetUp() override
    {
        libtest::use_temporary_library();
        // Built before the request thread that uses it, so that it outlives that thread.
        core2::prepared_statements::instance();
        // Leaves the row inserted next as the sole sync point, which the MIN(sp_id) lookup in the
        // last test relies on.
        ASSERT_TRUE(library().exec("DELETE FROM sync_points"));
        ASSERT_TRUE(library().exec("INSERT INTO sync_points (sp_type, sp_name, sp_last_sync_remote) VALUES (2, '" +
                                   first_peer + "', 42)"));
        answer.p2pSessionId = "session0000000000000000000000007";
        // The first peer exceeds two limits at once: its port needs more than 16 bits and it has
        // five private addresses. The second has no private address.
        answer.peers = {peer(first_peer, 0x12345, {1, 2, 3, 4, 5}), peer(second_peer, 4000, {})};
    }

    core2::get_account_online_peers_response answer;
};

TEST_F(SyncRequests, EachPeerIsAskedFromWhereThisLibraryLeftIt)
{
    const core2::sync_request start = core2::start_sync_request(answer, library());
    EXPECT_EQ(start.session_id, answer.p2pSessionId);
    EXPECT_EQ(start.kind, "d");
    // The first sync with a computer (no sync point) asks for its whole library.
    EXPECT_EQ(ids_of(start), (std::vector<std::string>{"d*sp42;rd", "d*sp0;rd"}));
    // Stops the test here if a peer is missing, because the lines below index into the list.
    ASSERT_EQ(start.peers.size(), 2u);
    const p2p_peer_entry& entry = start.peers[0];
    EXPECT_EQ(entry.public_address, htonl(0x7f000001));
    // The port keeps its low 16 bits: 0x12345 becomes 0x2345, and the private port 0x12346 becomes
    // 0x2346.
    EXPECT_EQ(entry.public_port, 0x2345);
    EXPECT_EQ(entry.private_port, 0x2346);
    // Compares the first four address slots; the fifth address given, 5, has no place among them.
    EXPECT_EQ(std::vector<std::uint32_t>(entry.private_addresses, entry.private_addresses + 4),
              (std::vector<std::uint32_t>{1, 2, 3, 4}));
    // The hole punch id is read by its fixed size, not up to a terminator.
    EXPECT_EQ(std::string(entry.hole_punch_id, p2p_id_size), first_peer);
    // With no private addresses given, the first slot must read as zero.
    EXPECT_EQ(start.peers[1].private_addresses[0], 0u);

    // Only the computers that asked, in the order they asked.
    const core2::sync_request with =
        core2::sync_with_request(answer, {second_peer, "33333333333333333333333333333333", first_peer}, library());
    // The id of threes is not among the answer's peers and is skipped without leaving a gap. The
    // other two follow the order of the asking list, not that of the answer, where first_peer
    // comes first.
    EXPECT_EQ(ids_of(with), (std::vector<std::string>{"d*sp0", "d*sp42"}));
    EXPECT_EQ(std::string(with.peers[0].hole_punch_id, p2p_id_size), second_peer);

    // Takes no library, since nothing in this request depends on a sync point: both peers get the
    // same plain entry.
    EXPECT_EQ(ids_of(core2::sync_from_request(answer)), (std::vector<std::string>{"rd", "rd"}));
}

TEST_F(SyncRequests, ASongIsAskedOfEveryPeerThatHoldsItAtMostFour)
{
    core2::get_song_peers_response song_answer;
    song_answer.p2pSessionId = answer.p2pSessionId;
    // Five holders with distinct ids, from 32 times 'a' to 32 times 'e', one more than a request
    // takes.
    for (int i = 0; i < 5; ++i)
        song_answer.peers.push_back(peer(std::string(32, static_cast<char>('a' + i)), 5000 + i, {}));
    const core2::get_song_request with_hash = core2::song_request(song_answer, "srv9", "-5");
    EXPECT_EQ(with_hash.kind, "s");
    // The hash goes into the id as signed decimal text, so -5 gives "*h-5". The same id is
    // repeated once for each of the four peers kept.
    EXPECT_EQ(ids_of(with_hash), std::vector<std::string>(4, "s*sisrv9*h-5"));
    EXPECT_EQ(ids_of(core2::song_request(song_answer, "srv9", "")), std::vector<std::string>(4, "s*sisrv9"));
}

TEST_F(SyncRequests, OnlinePeersAnswersWithoutPeersOnlyNotify)
{
    auto& sync = core2::synchronization_manager::instance();
    std::vector<int> seen;
    boost::signals2::scoped_connection c = sync.connect_p2p_notification([&](int v) { seen.push_back(v); });
    core2::get_account_online_peers_response empty;
    core2::json_error error;
    error.message = "down";
    // Starts false so that the first call is seen to set it. It is not reset afterwards, so the
    // later calls are judged by their notifications alone.
    bool delete_response = false;
    sync.on_online_peers(core2::synchronization_manager::online_peers_kind::start_sync, &empty, nullptr,
                         delete_response);
    EXPECT_TRUE(delete_response);
    sync.on_online_peers(core2::synchronization_manager::online_peers_kind::sync_with, nullptr, &error,
                         delete_response);
    sync.on_online_peers(core2::synchronization_manager::online_peers_kind::sync_from, nullptr, nullptr,
                         delete_response);
    // An answer without peers gives 1, an error gives -3, and neither answer nor error gives -2.
    // The list is read without waiting, so the notifications must be sent before on_online_peers
    // returns.
    EXPECT_EQ(seen, (std::vector<int>{1, -3, -2}));
}

TEST_F(SyncRequests, SongAnswersArePairedWithTheirRequestsInOrder)
{
    test_support::service_stand_in service;
    auto& settings = core2::settings_store::instance();
    settings.set("server_url", service.json_url());
    settings.set("product", "desktop.windows");
    settings.set("product_version", "0");
    settings.set("api_version", "0");
    settings.set("user_id", first_peer);
    core2::set_service_setting_reader([](const std::string& key) { return core2::settings_store::instance().get(key); });
    // Has to follow the change of server_url, or an address cached earlier in the process could
    // still be used.
    core2::json_request_base::reset_cached_server_url();

    // Two songs of another computer, one with a negative content hash, and a local copy.
    ASSERT_TRUE(library().exec("DELETE FROM playlist_songs; DELETE FROM const_songs; DELETE FROM songs"));
    ASSERT_TRUE(library().exec("INSERT OR IGNORE INTO artists (artist_name) VALUES ('Artist')"));
    // Inserts a song and returns its row id. A synced song points at the lowest sync point;
    // otherwise the CASE has no ELSE and yields NULL, which marks a local song.
    auto add = [](const char* server_id, std::int64_t hash, bool synced) {
        orm::statement st(library().connection(),
                          "INSERT INTO songs (song_server_id, song_filename, song_content_hash, song_sp_id, "
                          "song_artist_id) VALUES (?, 'x.mp3', ?, CASE WHEN ? THEN (SELECT MIN(sp_id) FROM "
                          "sync_points) END, (SELECT MIN(artist_id) FROM artists))");
        st.bind_text(1, server_id);
        st.bind_int64(2, hash);
        st.bind_int64(3, synced ? 1 : 0);
        // 101 is SQLITE_DONE, the result of an INSERT that ran to its end.
        EXPECT_EQ(st.step(), 101);
        return sqlite3_last_insert_rowid(library().connection().handle());
    };
    // The local copy shares server id and hash with the next song. Its row id is dropped because
    // it must not turn up in a notification or a lookup.
    add("one", -5, false);
    const std::int64_t one = add("one", -5, true);
    const std::int64_t two = add("two", 77, true);

    json_object no_peers;
    write_string(no_peers, "p2pSessionId", answer.p2pSessionId);
    core2::write_peers(no_peers, "peers", {});
    // The replies are handed out in this order, so the song asked for first meets the empty peer
    // list and the second meets the error.
    service.script_json(17, {test_support::stand_in_reply::result(17, no_peers),
                             test_support::stand_in_reply::error(-1, "no such song")});

    auto& sync = core2::synchronization_manager::instance();
    std::mutex lock;
    std::condition_variable changed;
    // Filled by the handler under the lock. It is declared before the connection, so the handler
    // is disconnected before this vector goes away.
    std::vector<std::pair<int, std::int64_t>> seen;
    boost::signals2::scoped_connection c = sync.connect_get_song_notification([&](int status, std::int64_t id) {
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(status, id);
        changed.notify_all();
    });
    sync.get_song_peers("one", -5);
    sync.get_song_peers("two", 77);
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also covers answers that came before the wait began, and the wait gives the
    // lock up so that the handler can add its entry.
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return seen.size() == 2; }));
    // No peers gives -1 and a service error gives -2. Swapped pairs would mean an answer was
    // matched to the other song.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::int64_t>>{{-1, one}, {-2, two}}));
    std::vector<std::int64_t> ids;
    // 4294967291 is -5 read as an unsigned 32-bit number (4294967296 - 5). The stored hash is
    // signed, so this form must not match.
    EXPECT_FALSE(core2::synchronization_manager::find_synced_song_ids("one", "4294967291", ids));
    EXPECT_TRUE(core2::synchronization_manager::find_synced_song_ids("one", "-5", ids));
    // The local copy with the same server id and hash is left out of the result.
    EXPECT_EQ(ids, std::vector<std::int64_t>{one});
}

} // namespace
