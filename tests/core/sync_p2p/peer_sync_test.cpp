// Two players, each a child process of this test with its own library, p2p folder and user
// id of one account, sync through the service stand-in and the relay stand-in on loopback.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/song_hash.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/net/service_settings.h"
#include "core/service/core_session.h"
#include "core/service/json_rpc.h"
#include "core/sync/p2p_manager.h"
#include "core/sync/peer_sync_commands.h"
#include "core/sync/synchronization_manager.h"
#include "database/orm/sqlite.h"
#include "platform/udp_socket.h"
#include "support/child_process.h"
#include "support/diverging_libraries.h"
#include "support/file_bytes.h"
#include "support/lossy_udp_forwarder.h"
#include "support/netns_network.h"
#include "support/peer_session_broker.h"
#include "support/relay_stand_in.h"
#include "support/service_stand_in.h"
#include "support/service_test_home.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

static auto* const home = testing::AddGlobalTestEnvironment(new test_support::service_test_home);

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A song file of `size` bytes whose content follows from `seed`.
void write_song_file(const fs::path& path, std::int64_t seed, std::size_t size)
{
    std::string bytes;
    std::mt19937 random(static_cast<unsigned>(seed));
    while (bytes.size() < size)
        bytes.push_back(static_cast<char>(random()));
    std::ofstream(path, std::ios::binary) << bytes;
}

using tavrolinde_test::read_file;

std::int64_t count(orm::dbo& db, const std::string& sql)
{
    std::int64_t n = -1;
    db.query_int64(sql, n);
    return n;
}

// Gives the song the file and stores the file's real content hash and a server id made from
// it (the same song gets the same file in both libraries). Returns that server id.
std::string store_song_file(orm::dbo& db, std::int64_t id, const fs::path& file)
{
    const auto hash = static_cast<std::int32_t>(get_song_hash(file.string()));
    for (const char* sql : {"UPDATE songs SET song_filename = ?1, song_content_hash = ?2, song_server_id = "
                            "'h' || (?2 & 4294967295) WHERE song_id = ?3",
                            "UPDATE const_songs SET song_content_hash = ?2 WHERE song_id = ?3"}) {
        orm::statement update(db.connection(), sql);
        update.bind_string(1, file.string());
        update.bind_int64(2, hash);
        update.bind_int64(3, id);
        EXPECT_EQ(update.step(), 101) << sql;
    }
    return "h" + std::to_string(static_cast<std::uint32_t>(hash));
}

// Gives every local song without a file here a file, made from its stored hash.
void give_files(orm::dbo& db, const fs::path& music)
{
    fs::create_directories(music);
    orm::statement st(db.connection(), "SELECT song_id, song_content_hash, song_filename FROM songs "
                                       "WHERE song_sp_id ISNULL");
    std::vector<std::pair<std::int64_t, std::int64_t>> songs;
    while (st.step() == 100) {
        std::string file;
        st.get_string(2, file);
        if (!fs::exists(file))
            songs.emplace_back(st.column_int64(0), st.column_int64(1));
    }
    st.finalize();
    for (const auto& [id, seed] : songs) {
        const fs::path file = music / ("song " + std::to_string(seed) + ".mp3");
        write_song_file(file, seed, 2500 + static_cast<std::size_t>(seed % 7) * 700);
        store_song_file(db, id, file);
    }
}

// One player's library: a seeded import, its own changes, real files for its local songs
// and the player's user id as store id. With `big_song`, the newest song of its own gets a
// file of `big_bytes` bytes and *big_song its server id.
void make_player_library(const fs::path& db_path, const fs::path& music, const std::string& user, const char* side,
                         std::uint32_t seed, int added, std::int64_t now, std::string* big_song = nullptr,
                         std::size_t big_bytes = 0)
{
    auto db = libtest::open_library(db_path.string());
    libtest::library_shape shape = libtest::small_shape(24, 3, 6);
    // Every song of the import is this player's own, with its file here.
    shape.synced_every = 0;
    libtest::seed_library(*db, shape);
    ASSERT_TRUE(db->exec("UPDATE kv_store SET kv_value = '" + user + "' WHERE kv_key = 'store_id'"));
    give_files(*db, music);
    libtest::stamp_journal(*db, 0, now - 100000);
    libtest::change_plan plan;
    plan.seed = seed;
    plan.side = side;
    plan.added = added;
    plan.retagged = 2;
    plan.deleted = 2;
    plan.timestamp = now - 50000;
    const std::int64_t before = libtest::last_change(*db);
    libtest::change_library(*db, plan);
    if (big_song) {
        const std::int64_t id = count(*db, "SELECT max(song_id) FROM songs WHERE song_sp_id ISNULL");
        const fs::path file = music / "big song.mp3";
        write_song_file(file, id, big_bytes);
        *big_song = store_song_file(*db, id, file);
    }
    give_files(*db, music);
    libtest::stamp_journal(*db, before, now - 50000);
}

struct player_dir
{
    fs::path root;
    std::string user;
    fs::path db() const { return root / "library.db"; }
    fs::path music() const { return root / "music"; }
    fs::path p2p() const { return root / "p2p"; }
};

std::uint16_t free_udp_port()
{
    core2::udp_socket socket;
    socket.open(core2::ipv4_loopback(), 0);
    return socket.local_port();
}

// Times, from the moment the players are told to sync, the first received bytes in either
// player's p2p folder and the arrival of one song file from its first byte to its last.
class transfer_clock
{
public:
    // The song is the received file in `song_folder` whose name starts with "song.recv.<server id>.".
    transfer_clock(std::vector<fs::path> folders, fs::path song_folder, const std::string& server_id,
                   std::uintmax_t song_bytes)
        : folders_(std::move(folders)), song_folder_(std::move(song_folder)),
          song_prefix_("song.recv." + server_id + "."), song_bytes_(song_bytes),
          thread_([this] { watch(); })
    {
    }
    ~transfer_clock() { stop(); }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // Milliseconds from the start; negative when it was not seen.
    double first_data_ms = -1, song_first_ms = -1, song_last_ms = -1;

private:
    double since_start() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

    void watch()
    {
        while (!stop_ && song_last_ms < 0) {
            std::error_code ec;
            if (first_data_ms < 0)
                for (const auto& folder : folders_)
                    for (const auto& entry : fs::directory_iterator(folder, ec)) {
                        const std::string name = entry.path().filename().string();
                        if ((name.starts_with("db.recv.") || name.starts_with("song.recv.")) &&
                            entry.file_size(ec) > 0 && !ec)
                            first_data_ms = since_start();
                    }
            if (song_.empty())
                for (const auto& entry : fs::directory_iterator(song_folder_, ec))
                    if (entry.path().filename().string().starts_with(song_prefix_))
                        song_ = entry.path();
            const std::uintmax_t size = song_.empty() ? 0 : fs::file_size(song_, ec);
            if (!ec && size > 0 && song_first_ms < 0)
                song_first_ms = since_start();
            if (song_first_ms >= 0 && (ec || size == song_bytes_))
                song_last_ms = since_start();
            std::this_thread::sleep_for(1ms);
        }
    }

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const std::vector<fs::path> folders_;
    const fs::path song_folder_;
    const std::string song_prefix_;
    fs::path song_;
    const std::uintmax_t song_bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PeerSync : public testing::Test
{
protected:
    void SetUp() override
    {
        start_servers();
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        a = {dir.path() / "a", test_support::p2p_test_id("player-a")};
        b = {dir.path() / "b", test_support::p2p_test_id("player-b")};
        for (auto* p : {&a, &b}) {
            fs::create_directories(p->p2p());
        }
        make_player_library(a.db(), a.music(), a.user, "a", 11, 4, now);
        make_player_library(b.db(), b.music(), b.user, "b", 22, 3, now, big_song_bytes ? &big_song : nullptr,
                            big_song_bytes);
    }

    // The relay, the service and the broker between them; on loopback here.
    virtual void start_servers()
    {
        relay = std::make_unique<test_support::relay_stand_in>();
        service = std::make_unique<test_support::service_stand_in>();
        broker = std::make_unique<test_support::peer_session_broker>(*service, *relay);
    }

    // The network namespace a player runs in; empty for this one.
    virtual std::string home_of(const player_dir&) const { return {}; }
    virtual std::string relay_host() const { return "127.0.0.1"; }

    std::vector<std::string> environment(const player_dir& p, std::uint16_t port, bool starts)
    {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            vars.emplace_back(*e);
        vars.push_back("PEER_CHILD=1");
        vars.push_back("PEER_ROOT=" + p.root.string());
        vars.push_back("PEER_USER=" + p.user);
        vars.push_back("PEER_PORT=" + std::to_string(port));
        vars.push_back("PEER_STARTS=" + std::string(starts ? "1" : "0"));
        vars.push_back("PEER_SERVICE=" + service->json_url());
        vars.push_back("PEER_RELAY_HOST=" + relay_host());
        vars.push_back("PEER_RELAY=" + std::to_string(relay->port()));
        vars.push_back("PEER_GO=" + (dir.path() / "go").string());
        vars.push_back("PEER_STOP=" + (dir.path() / "stop").string());
        return vars;
    }

    // Runs both players until `done` (by default: until their libraries agree and no song
    // waits for its file); `at_go` runs just before they are told to sync.
    void run_players(std::uint16_t port_a, std::uint16_t port_b, const std::function<void()>& at_go = {},
                     std::function<bool()> done = {})
    {
        if (!done)
            done = [this] { return libraries_settled(); };
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        auto env_a = environment(a, port_a, true);
        auto env_b = environment(b, port_b, false);
        auto run = [&](const player_dir& p, const std::vector<std::string>& vars) {
            std::string program = self;
            std::vector<std::string> args{"--gtest_filter=PeerSyncChild.Run"};
            if (const std::string home = home_of(p); !home.empty()) {
                args.insert(args.begin(), {"netns", "exec", home, self});
                program = "ip";
            }
            const std::string log = (p.root / "log.txt").string();
            return std::async(std::launch::async, [=] {
                return tavrolinde_test::run_child_process(program, args, log, &vars);
            });
        };
        auto child_a = run(a, env_a);
        auto child_b = run(b, env_b);
        const bool pinged = relay->wait_for_ping(a.user, 60s) && relay->wait_for_ping(b.user, 60s);
        EXPECT_TRUE(pinged) << "a player did not reach the relay";
        if (pinged && at_go)
            at_go();
        std::ofstream(dir.path() / (pinged ? "go" : "stop")) << "go";

        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool settled = false;
        while (pinged && !settled && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1s);
            settled = done();
        }
        std::ofstream(dir.path() / "stop") << "stop";
        const bool ok_a = child_a.get(), ok_b = child_b.get();
        if (!env("PEER_KEEP_LOGS").empty()) {
            fs::copy_file(a.root / "log.txt", env("PEER_KEEP_LOGS") + ".a", fs::copy_options::overwrite_existing);
            fs::copy_file(b.root / "log.txt", env("PEER_KEEP_LOGS") + ".b", fs::copy_options::overwrite_existing);
        }
        EXPECT_TRUE(ok_a) << read_file(a.root / "log.txt").substr(0, 4000);
        EXPECT_TRUE(ok_b) << read_file(b.root / "log.txt").substr(0, 4000);
        EXPECT_TRUE(settled);
    }

    bool libraries_settled()
    {
        libtest::library_db da(-1, a.db().string(), false, 30000), db(-1, b.db().string(), false, 30000);
        return count(da, "SELECT count(*) FROM songs WHERE song_sp_id NOTNULL") == 0 &&
               count(db, "SELECT count(*) FROM songs WHERE song_sp_id NOTNULL") == 0 &&
               libtest::library_picture(da) == libtest::library_picture(db);
    }

    void expect_same_files()
    {
        libtest::library_db da(-1, a.db().string(), false, 30000), db(-1, b.db().string(), false, 30000);
        EXPECT_EQ(libtest::library_picture(da), libtest::library_picture(db));
        std::map<std::string, std::string> files_a, files_b;
        for (auto [lib, files] : {std::pair{&da, &files_a}, std::pair{&db, &files_b}}) {
            orm::statement st(lib->connection(), "SELECT song_server_id, song_filename FROM songs");
            while (st.step() == 100) {
                std::string id, file;
                st.get_string(0, id);
                st.get_string(1, file);
                const std::string bytes = read_file(file);
                EXPECT_FALSE(bytes.empty()) << file;
                (*files)[id] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
            }
        }
        EXPECT_EQ(files_a, files_b);
        if (big_song_bytes) {
            ASSERT_TRUE(files_a.count(big_song)) << "the big song is not in a's library";
            EXPECT_TRUE(files_a[big_song].starts_with(std::to_string(big_song_bytes) + ":"));
        }
        for (const player_dir* p : {&a, &b})
            for (const auto& entry : fs::directory_iterator(p->p2p())) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name.ends_with(".mp3")) << "left over: " << name;
            }
        EXPECT_EQ(read_file(a.root / "downloading"), "0");
        EXPECT_EQ(read_file(b.root / "downloading"), "0");
    }

    tavrolinde_test::temp_dir dir;
    std::unique_ptr<test_support::relay_stand_in> relay;
    std::unique_ptr<test_support::peer_session_broker> broker;
    // Goes first, so that no answer of its server thread reaches the broker or the relay
    // while they go.
    std::unique_ptr<test_support::service_stand_in> service;
    player_dir a, b;
    // When set, player b has a song of this size that a must fetch.
    std::size_t big_song_bytes = 0;
    std::string big_song;
};

TEST_F(PeerSync, TwoPlayersEndWithTheSameSongsPlaylistsAndFiles)
{
    run_players(free_udp_port(), free_udp_port());
    expect_same_files();
}

// After a first sync, player a makes a playlist, renames it and deletes it; makes another,
// renames it twice and keeps it; and swaps the names of two playlists through a third. Player
// b meanwhile makes its own playlists of the two first names, with songs. After the players
// sync again, b's playlists keep their songs on both computers, a's kept one comes over, and
// each swapped playlist keeps its own songs.
TEST_F(PeerSync, PlaylistsRenamedSwappedAndDeletedBetweenSyncsKeepTheirSongsOnBothComputers)
{
    run_players(free_udp_port(), free_udp_port());
    // Each playlist's songs, sorted: the order of entries is each computer's own.
    using contents = std::map<std::string, std::multiset<std::string>>;
    auto playlists_of = [](const fs::path& path) {
        libtest::library_db db(-1, path.string(), false, 30000);
        contents all;
        orm::statement st(
            db.connection(),
            "SELECT p.playlist_name, (c.song_title || COALESCE(ar.artist_name, '')) || '|' || "
            "c.song_content_hash FROM playlists p LEFT JOIN playlist_songs ps ON ps.pls_playlist_id "
            "= p.playlist_id LEFT JOIN const_songs c ON c.song_id = ps.pls_song_id LEFT JOIN artists "
            "ar ON ar.artist_id = c.song_artist_id");
        while (st.step() == 100) {
            std::string name, song;
            st.get_string(0, name);
            auto& songs = all[name];
            if (st.column_type(1) != 5) { // an entry, not the empty playlist's NULL
                st.get_string(1, song);
                songs.insert(song);
            }
        }
        return all;
    };
    auto edit = [](const fs::path& path, const std::string& sql) {
        libtest::library_db db(-1, path.string(), false, 30000);
        ASSERT_TRUE(db.exec(sql)) << sql << ": " << db.connection().error_message();
    };
    auto made_with_songs = [](const std::string& playlist, std::initializer_list<int> indexes) {
        std::string sql = "INSERT INTO playlists (playlist_name) VALUES ('" + playlist + "');";
        for (int index : indexes)
            sql +=
                "INSERT INTO playlist_songs SELECT playlist_id, (SELECT song_id FROM songs ORDER BY song_id "
                "LIMIT 1 OFFSET " +
                std::to_string(index) + "), playlist_song_count + 1 FROM playlists WHERE playlist_name = '" +
                playlist + "';";
        return sql;
    };

    const contents before = playlists_of(a.db());
    ASSERT_EQ(before, playlists_of(b.db()));
    ASSERT_GE(before.size(), 2u);
    const std::string first = before.begin()->first, second = std::next(before.begin())->first;
    edit(a.db(), made_with_songs("Untitled", {1}) +
                     "UPDATE playlists SET playlist_name = 'Road trip' WHERE playlist_name = 'Untitled';"
                     "DELETE FROM playlists WHERE playlist_name = 'Road trip';" +
                     made_with_songs("New playlist", {4}) +
                     "UPDATE playlists SET playlist_name = 'Drive' WHERE playlist_name = 'New playlist';"
                     "UPDATE playlists SET playlist_name = 'Home' WHERE playlist_name = 'Drive';"
                     "UPDATE playlists SET playlist_name = 'Swap' WHERE playlist_name = '" +
                     first + "';UPDATE playlists SET playlist_name = '" + first +
                     "' WHERE playlist_name = '" + second + "';UPDATE playlists SET playlist_name = '" +
                     second + "' WHERE playlist_name = 'Swap';");
    edit(b.db(), made_with_songs("Untitled", {2, 3}) + made_with_songs("New playlist", {5, 6}));
    contents expected = before;
    std::swap(expected[first], expected[second]);
    const contents edited_a = playlists_of(a.db()), edited_b = playlists_of(b.db());
    expected["Home"] = edited_a.at("Home");
    expected["Untitled"] = edited_b.at("Untitled");
    expected["New playlist"] = edited_b.at("New playlist");
    ASSERT_EQ(expected["Untitled"].size(), 2u);

    fs::remove(dir.path() / "go");
    fs::remove(dir.path() / "stop");
    run_players(free_udp_port(), free_udp_port());
    EXPECT_EQ(playlists_of(a.db()), expected) << "on a";
    EXPECT_EQ(playlists_of(b.db()), expected) << "on b";

    // The players exchange their diffs at once: a further sync takes neither merge's own renames
    // for the user's and changes nothing. It is over once each has merged the other's journal
    // as it stands now.
    std::int64_t end_a = 0, end_b = 0;
    std::string store_a, store_b;
    for (auto [path, end, store] : {std::tuple{a.db(), &end_a, &store_a}, std::tuple{b.db(), &end_b, &store_b}}) {
        libtest::library_db db(-1, path.string(), false, 30000);
        *end = count(db, "SELECT COALESCE(MAX(cl_id), 0) FROM change_log");
        *store = libtest::store_id_of(db);
    }
    fs::remove(dir.path() / "go");
    fs::remove(dir.path() / "stop");
    run_players(free_udp_port(), free_udp_port(), {}, [&] {
        libtest::library_db da(-1, a.db().string(), false, 30000), db(-1, b.db().string(), false, 30000);
        return libtest::sync_marks(da, store_b).second >= end_b && libtest::sync_marks(db, store_a).second >= end_a &&
               libraries_settled();
    });
    EXPECT_EQ(playlists_of(a.db()), expected) << "on a, after a further sync";
    EXPECT_EQ(playlists_of(b.db()), expected) << "on b, after a further sync";
}

TEST_F(PeerSync, SyncsThroughALossyPath)
{
    const std::uint16_t port_a = free_udp_port(), port_b = free_udp_port();
    test_support::lossy_path path;
    path.drop_percent = 5;
    test_support::lossy_udp_forwarder forwarder(port_a, port_b, path);
    broker->route(a.user, b.user, forwarder.toward_b_port());
    broker->route(b.user, a.user, forwarder.toward_a_port());
    run_players(port_a, port_b);
    expect_same_files();
    EXPECT_GT(forwarder.forwarded(), 0u);
    EXPECT_GT(forwarder.dropped(), 0u);
}

// Each player in a home of its own behind a NAT router that lets in only what answers a
// flow its home opened; the relay and the service on the wan between the routers. The
// players learn their public addresses from the relay, punch through both routers and
// move the diffs and a 20 MB song.
class PeerSyncBehindRouters : public PeerSync
{
protected:
    void SetUp() override
    {
        const std::string why = test_support::netns_network::unavailable_reason();
        if (!why.empty())
            GTEST_SKIP() << "network namespaces cannot be made here (" << why << "); NAT sync test skipped";
        network = std::make_unique<test_support::netns_network>();
        ASSERT_TRUE(network->ok()) << "the test network could not be made";
        ASSERT_TRUE(network->guard('a', "established"));
        ASSERT_TRUE(network->guard('b', "established"));
        wan = std::make_unique<test_support::netns_thread>(network->name("wan"));
        PeerSync::SetUp();
    }

    void TearDown() override
    {
        if (wan)
            wan->run([this] {
                service.reset();
                broker.reset();
                relay.reset();
            });
        wan.reset();
        network.reset();
    }

    void start_servers() override
    {
        wan->run([this] {
            relay = std::make_unique<test_support::relay_stand_in>(
                test_support::relay_private_addresses::as_pinged, 0, test_support::netns_wan_address());
            service = std::make_unique<test_support::service_stand_in>(std::string(test_support::netns_wan_host));
            broker = std::make_unique<test_support::peer_session_broker>(*service, *relay);
        });
    }

    std::string home_of(const player_dir& p) const override { return network->name(&p == &a ? "ha" : "hb"); }
    std::string relay_host() const override { return test_support::netns_wan_host; }

    std::unique_ptr<test_support::netns_network> network;
    std::unique_ptr<test_support::netns_thread> wan;
};

// Player b holds a 20 MB song of its own that a fetches through both routers.
class PeerSyncBigSongBehindRouters : public PeerSyncBehindRouters
{
protected:
    void SetUp() override
    {
        big_song_bytes = 20 * 1024 * 1024;
        PeerSyncBehindRouters::SetUp();
    }
};

TEST_F(PeerSyncBigSongBehindRouters, TwoPlayersSyncTheirLibrariesAndTheSong)
{
    std::unique_ptr<transfer_clock> clock;
    run_players(free_udp_port(), free_udp_port(), [&] {
        clock = std::make_unique<transfer_clock>(std::vector<fs::path>{a.p2p(), b.p2p()},
                                                 a.p2p(), big_song, big_song_bytes);
    });
    ASSERT_TRUE(clock);
    clock->stop();
    expect_same_files();
    // Each player was seen at its router's address, so every datagram between them crossed
    // both routers.
    for (const auto& [p, router] : {std::pair{&a, 'a'}, std::pair{&b, 'b'}}) {
        const auto entry = relay->peer_entry(p->user);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->public_address, test_support::netns_router_address(router));
    }
    EXPECT_GE(clock->first_data_ms, 0) << "no received bytes were seen";
    EXPECT_GE(clock->song_last_ms, 0) << "the big song was not seen arriving";
    if (clock->song_last_ms > clock->song_first_ms && clock->song_first_ms >= 0) {
        const double rate = big_song_bytes / 1e6 / ((clock->song_last_ms - clock->song_first_ms) / 1000);
        std::printf("sync start to first data %.1f ms; 20 MB song in %.0f ms, %.2f MB/s\n", clock->first_data_ms,
                    clock->song_last_ms - clock->song_first_ms, rate);
        RecordProperty("first_data_ms", std::to_string(clock->first_data_ms));
        RecordProperty("song_mb_per_s", std::to_string(rate));
    }
}

// Player b's router drops everything once both players have reached the relay: a punches
// in vain, gives up after its attempts and reports the failure; neither library changes
// and no partial file stays behind.
TEST_F(PeerSyncBehindRouters, UnreachablePeerFailsAndLeavesNothing)
{
    std::vector<std::string> before_a, before_b;
    {
        libtest::library_db da(-1, a.db().string(), false, 30000), db(-1, b.db().string(), false, 30000);
        before_a = libtest::library_picture(da);
        before_b = libtest::library_picture(db);
    }
    const fs::path failures = a.root / "p2p_failures";
    run_players(
        free_udp_port(), free_udp_port(), [&] { ASSERT_TRUE(network->guard('b', "drop-all")); },
        [&] { return fs::exists(failures); });
    EXPECT_GT(network->dropped('b'), 0);
    const std::string log = read_file(a.root / "log.txt");
    EXPECT_NE(log.find("(from " + b.user + ") status: 1"), std::string::npos) << "a did not report the failure";
    EXPECT_EQ(log.find(") status: 0"), std::string::npos) << "a transfer completed through a closed router";
    libtest::library_db da(-1, a.db().string(), false, 30000), db(-1, b.db().string(), false, 30000);
    EXPECT_EQ(libtest::library_picture(da), before_a);
    EXPECT_EQ(libtest::library_picture(db), before_b);
    for (const auto& entry : fs::directory_iterator(a.p2p()))
        ADD_FAILURE() << "left over: " << entry.path().filename().string();
}

// One player: signs in with the environment's settings, syncs when told to, and asks for
// every song whose file lives on the other computer until it is told to stop.
TEST(PeerSyncChild, Run)
{
    if (env("PEER_CHILD") != "1")
        GTEST_SKIP() << "runs as a child of the end-to-end tests";
    const fs::path root = env("PEER_ROOT");
    auto& settings = core2::settings_store::instance();
    settings.set("db_print_debug_info", "false");
    settings.set("db_file_name", (root / "library.db").string());
    settings.set("product", "desktop.windows");
    settings.set("product_version", "0");
    settings.set("api_version", "0");
    settings.set("server_url", env("PEER_SERVICE"));
    core2::set_service_setting_reader([](const std::string& key) { return core2::settings_store::instance().get(key); });
    core2::json_request_base::reset_cached_server_url();
    settings.set("user_id", env("PEER_USER"));
    settings.set("is_logged_account", "true");
    settings.set("p2p_path", (root / "p2p").string());
    settings.set("p2p_server_name", env("PEER_RELAY_HOST"));
    settings.set("p2p_server_port", env("PEER_RELAY"));
    settings.set("p2p_port", env("PEER_PORT"));
    // The session builds the process-wide objects in the order their threads need.
    core_session::instance();

    auto& sync = core2::synchronization_manager::instance();
    std::mutex lock;
    std::set<std::int64_t> downloading, failed;
    boost::signals2::scoped_connection c1 = sync.connect_get_song_notification([&](int status, std::int64_t id) {
        std::lock_guard<std::mutex> guard(lock);
        downloading.erase(id);
        if (status != 0)
            failed.insert(id);
    });
    // A transfer that failed (a lost path, a peer that gave up) is followed by another sync,
    // as the interface's timer would ask again later.
    std::atomic<bool> resync{false};
    boost::signals2::scoped_connection c2 = sync.connect_sync_notification([&](int value) {
        if (value < 0)
            resync = true;
    });
    boost::signals2::scoped_connection c3 = sync.connect_p2p_notification([&](int value) {
        if (value < 0) {
            resync = true;
            std::ofstream(root / "p2p_failures", std::ios::app) << value << "\n";
        }
    });
    auto& manager = core2::p2p_manager::instance();
    ASSERT_TRUE(manager.has_engine());
    manager.start();
    // A player whose test has gone (killed, timed out) ends too, instead of waiting for a
    // word that never comes.
    const pid_t test = ::getppid();
    auto told = [test](const char* name) { return fs::exists(env(name)) || ::getppid() != test; };
    // Polled often: the time from "go" to the first received bytes is measured.
    while (!told("PEER_GO"))
        std::this_thread::sleep_for(1ms);
    auto last_sync = std::chrono::steady_clock::now();
    if (env("PEER_STARTS") == "1")
        sync.get_account_online_peers();

    std::map<std::int64_t, std::chrono::steady_clock::time_point> asked;
    while (!told("PEER_STOP")) {
        std::this_thread::sleep_for(200ms);
        orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
        orm::statement st(db.connection(),
                          "SELECT song_id, song_server_id, song_content_hash FROM songs WHERE song_sp_id NOTNULL");
        const auto now = std::chrono::steady_clock::now();
        while (st.step() == 100) {
            const std::int64_t id = st.column_int64(0);
            std::string server_id;
            st.get_string(1, server_id);
            std::lock_guard<std::mutex> guard(lock);
            // A request is asked again when it failed or got no word for a while.
            auto it = asked.find(id);
            if (it != asked.end() && !failed.count(id) && now - it->second < 20s)
                continue;
            failed.erase(id);
            asked[id] = now;
            downloading.insert(id);
            sync.get_song_peers(server_id, static_cast<std::int32_t>(st.column_int64(2)));
        }
        if (resync && now - last_sync > 5s) {
            resync = false;
            last_sync = now;
            sync.get_account_online_peers();
        }
    }
    manager.shutdown();
    core2::communication_manager::instance().stop();
    core2::async_queue::instance().stop();
    std::lock_guard<std::mutex> guard(lock);
    std::ofstream(root / "downloading") << downloading.size();
}

} // namespace
