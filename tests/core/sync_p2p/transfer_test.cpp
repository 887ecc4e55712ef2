// The p2p manager's callbacks and the commands that act on what arrived, on a library of
// this process: what a peer may ask for, where received bytes go, and how a transfer that
// fails or completes ends.
#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/import/song_hash.h"
#include "core/library/async_queue.h"
#include "core/sync/p2p_manager.h"
#include "core/sync/peer_sync_commands.h"
#include "core/sync/synchronization_manager.h"
#include "database/orm/sqlite.h"
#include "support/audio_files.h"
#include "support/file_bytes.h"
#include "support/library_fixture.h"
#include "support/p2p_enet_speaker.h"
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core2::p2p_manager;

orm::dbo& library()
{
    return *core2::dbo_manager::instance().dbo(0);
}

using tavrolinde_test::read_file;
using tavrolinde_test::write_file;

// The content hash of these bytes, as a received file of them gets it.
std::int32_t hash_of(const fs::path& scratch, const std::string& bytes)
{
    write_file(scratch, bytes);
    // The hash function works on a file, hence the scratch file. The result is narrowed to a
    // signed 32-bit number, the form in which ids and the songs table carry it.
    const auto hash = static_cast<std::int32_t>(get_song_hash(scratch.string()));
    fs::remove(scratch);
    return hash;
}

const std::string requester = test_support::p2p_test_id("asker");

// What the notifications reported, in order.
struct notifications
{
    // Guards songs and p2p, because the handlers can run on the engine's or the worker's thread
    // while a test reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, std::int64_t>> songs;
    std::vector<int> p2p;
    // Declared last and so destroyed first: the handlers, which hold this object's address, are
    // disconnected before the vectors and the mutex they use are gone.
    std::vector<boost::signals2::scoped_connection> connections;

    notifications()
    {
        auto& sync = core2::synchronization_manager::instance();
        connections.emplace_back(sync.connect_get_song_notification([this](int status, std::int64_t id) {
            std::lock_guard<std::mutex> guard(lock);
            songs.emplace_back(status, id);
            changed.notify_all();
        }));
        connections.emplace_back(sync.connect_p2p_notification([this](int value) {
            std::lock_guard<std::mutex> guard(lock);
            p2p.push_back(value);
            changed.notify_all();
        }));
    }
    // Takes the lock itself, so a caller must not already hold it; the mutex is not recursive.
    bool has_p2p(int value)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(p2p.begin(), p2p.end(), value) != p2p.end();
    }
    // Searches the whole history, so a notification that came before the call counts and unrelated
    // ones in between are passed over. Returns false when the time runs out.
    bool wait_song(std::pair<int, std::int64_t> wanted, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout,
                                [&] { return std::find(songs.begin(), songs.end(), wanted) != songs.end(); });
    }
};

// Each test starts with four songs: srv1 is a regular local file, srv2 a link to it, srv3 lives on
// another computer, and srv4 names a file that does not exist. Transfers use a temporary folder
// that is empty at the start.
class PeerTransfers : public testing::Test
{
protected:
    void SetUp() override
    {
        libtest::use_temporary_library();
        core2::prepared_statements::instance();
        auto& settings = core2::settings_store::instance();
        settings.set("user_id", test_support::p2p_test_id("here"));
        settings.set("p2p_path", p2p.path().string());
        settings.set("p2p_server_name", "127.0.0.1");
        settings.set("p2p_server_port", std::to_string(relay.port()));
        settings.set("p2p_port", "0");
        for (const char* table : {"playlist_songs", "const_songs", "songs", "sync_points"})
            ASSERT_TRUE(library().exec(std::string("DELETE FROM ") + table));
        ASSERT_TRUE(library().exec("INSERT OR IGNORE INTO artists (artist_name) VALUES ('Artist')"));
        // The id is fixed at 7 because add_song() binds that number and a later test expects to
        // read it back.
        ASSERT_TRUE(library().exec("INSERT INTO sync_points (sp_id, sp_type, sp_name) VALUES (7, 1, 'other')"));

        // Longer than the 1024 bytes that feed() asks for, so a served chunk comes back full.
        write_file(music.path() / "local.mp3", std::string(3000, 'l'));
        fs::create_symlink(music.path() / "local.mp3", music.path() / "link.mp3");
        // 3000 is put into the hash column as it stands; the ids in the serving test name the same
        // number.
        local = add_song("srv1", (music.path() / "local.mp3").string(), 3000, false);
        add_song("srv2", (music.path() / "link.mp3").string(), 3000, false);
        // This has to be the true hash of the bytes, since an arrived file is compared with it,
        // and it must be known before the row for srv3 is added.
        arrival_hash = hash_of(music.path() / "scratch", arrival);
        // A Windows path from the other computer. Here its bare name, track.mp3, is what the
        // arrived file is stored under.
        remote = add_song("srv3", "C:\\Users\\ann\\Music\\Album\\track.mp3", arrival_hash, true);
        add_song("srv4", (music.path() / "missing.mp3").string(), 10, false);
    }

    // A synced song gets sync point 7, which marks it as living on another computer; a local one
    // gets NULL. Returns the new row id, which the notifications are compared with.
    std::int64_t add_song(const std::string& server_id, const std::string& file, std::int32_t hash, bool synced)
    {
        orm::statement st(library().connection(),
                          "INSERT INTO songs (song_server_id, song_filename, song_content_hash, song_title, song_sp_id, "
                          "song_artist_id) VALUES (?, ?, ?, 'Title', ?, (SELECT MIN(artist_id) FROM artists))");
        st.bind_string(1, server_id);
        st.bind_string(2, file);
        st.bind_int64(3, hash);
        if (synced)
            st.bind_int64(4, 7);
        else
            st.bind_null(4);
        EXPECT_EQ(st.step(), 101);
        // Refers to the latest insert on this connection, so it has to be read before another row
        // is added.
        return sqlite3_last_insert_rowid(library().connection().handle());
    }

    // Asks the feeder for the first chunk of `id` as the requester would, then ends the
    // serving session. Empty when refused.
    std::optional<std::string> feed(const std::string& id, const std::string& who = requester)
    {
        std::uint8_t buffer[1024];
        std::uint32_t produced = 0;
        void* slot = nullptr;
        const bool ok = p2p_manager::resource_transfer_feeder_cb(reinterpret_cast<const std::uint8_t*>(id.data()),
                                                                 static_cast<std::uint8_t>(id.size()), who.c_str(),
                                                                 buffer, 0, 1024, &produced, &slot);
        // Runs after a refusal as well, because the feeder may have left state in the slot. The
        // finish callback must leave the slot null either way.
        p2p_manager::resource_transfer_finish_cb(reinterpret_cast<const std::uint8_t*>(id.data()),
                                                 static_cast<std::uint8_t>(id.size()), who.c_str(), &slot);
        EXPECT_EQ(slot, nullptr);
        if (!ok)
            return std::nullopt;
        // Copies the number of bytes produced, not the buffer size, since the last chunk of a file
        // can be shorter.
        return std::string(reinterpret_cast<char*>(buffer), produced);
    }

    // Hands one chunk to the saver as the engine would. The slot must start null and be passed
    // again for each later chunk of the same transfer; afterwards the caller ends the transfer
    // with status() or frees the slot's data.
    bool save(const std::string& id, const std::string& sender, std::uint32_t offset, const std::string& bytes,
              void** slot)
    {
        return p2p_manager::resource_transfer_saver_cb(reinterpret_cast<const std::uint8_t*>(id.data()),
                                                       static_cast<std::uint8_t>(id.size()), sender.c_str(),
                                                       reinterpret_cast<const std::uint8_t*>(bytes.data()), offset,
                                                       static_cast<std::uint32_t>(bytes.size()), slot);
    }

    // Reports the end of a transfer. Both completion and failure finish with the slot, so it must
    // not be used for further chunks.
    void status(const std::string& id, const std::string& peer, int value, void** slot)
    {
        p2p_manager::resource_transfer_status_cb(reinterpret_cast<const std::uint8_t*>(id.data()),
                                                 static_cast<std::uint8_t>(id.size()), peer.c_str(), value, slot);
    }

    std::vector<std::string> p2p_files()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(p2p.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted to let tests compare
        // whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The library's own songs and scratch files stay in music, so whatever p2p_files() lists was
    // put there by a transfer or by the test itself.
    tavrolinde_test::temp_dir p2p, music;
    test_support::relay_stand_in relay;
    std::int64_t local = 0, remote = 0;
    // The file of the song that lives on another computer, and its hash.
    const std::string arrival = std::string(5000, 's');
    // Set in SetUp, so remote_id() is meaningful from then on. The number may be negative, and
    // then the id has a minus sign after the h.
    std::int32_t arrival_hash = 0;
    std::string remote_id() const { return "s*sisrv3*h" + std::to_string(arrival_hash); }
};

TEST_F(PeerTransfers, ServesOnlyTheLibrarysOwnRegularSongFiles)
{
    // The first 1024 of local.mp3's 3000 bytes, which is one full chunk.
    const std::string bytes(1024, 'l');
    // The refused ids each break something in the served form: the hash, the number of parts, the
    // characters of the server id, the kind letter, or the file behind the row. The last ones are
    // malformed diff ids.
    const struct
    {
        const char* id;
        bool served;
    } cases[] = {
        {"s*sisrv1*h3000", true},
        {"s*h3000*sisrv1", true},       // parts in either order
        {"s*sisrv1*h3001", false},      // another hash
        {"s*sisrv1", false},            // the song token has its three parts
        {"s*sisrv2*h3000", false},      // a link, not a regular file
        {"s*sisrv3*h1", false},         // the song's file lives on another computer
        {"s*sisrv4*h10", false},        // the file is gone
        {"s*sisrv1' OR '1'='1*h3000", false},
        {"s*si../../etc/passwd*h3000", false},
        {"s*xsrv1*h3000", false},
        {"s*sisrv1*hx", false},
        {"q*sisrv1", false},
        {"", false},
        {";", false},
        {"d*spx", false},
        {"d*sp-1", false},
        {"d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto got = feed(c.id);
        EXPECT_EQ(got.has_value(), c.served);
        if (c.served)
            EXPECT_EQ(*got, bytes);
    }
    // Neither a served song nor a refused id may leave a file in the transfer folder, including
    // the diff ids that were turned down.
    EXPECT_TRUE(p2p_files().empty());
}

TEST_F(PeerTransfers, EachRequesterGetsItsOwnDiffRemovedWhenItsSessionEnds)
{
    const std::string other = test_support::p2p_test_id("second");
    std::uint8_t buffer[1024];
    std::uint32_t produced = 0;
    // One slot for each session. They are what keeps two diffs of the same id apart.
    void* first = nullptr;
    void* second = nullptr;
    const std::string id = "d*sp0";
    const auto* raw = reinterpret_cast<const std::uint8_t*>(id.data());
    // 5 is the length of "d*sp0".
    ASSERT_TRUE(p2p_manager::resource_transfer_feeder_cb(raw, 5, requester.c_str(), buffer, 0, 1024, &produced, &first));
    EXPECT_EQ(produced, 1024u);
    // The SQLite header is 16 bytes including its final NUL, so the length is given explicitly on
    // both sides.
    const std::string header(reinterpret_cast<char*>(buffer), 16);
    EXPECT_EQ(header, std::string("SQLite format 3\0", 16));
    ASSERT_TRUE(p2p_manager::resource_transfer_feeder_cb(raw, 5, other.c_str(), buffer, 0, 1024, &produced, &second));
    auto files = p2p_files();
    ASSERT_EQ(files.size(), 2u);
    // The list is sorted, so the file made for "asker" is expected before the one made for
    // "second".
    EXPECT_TRUE(files[0].starts_with("db.send." + requester + ".")) << files[0];
    EXPECT_TRUE(files[1].starts_with("db.send." + other + ".")) << files[1];

    // Ends the first session while the second is still open; just the first one's file may go.
    p2p_manager::resource_transfer_finish_cb(raw, 5, requester.c_str(), &first);
    EXPECT_EQ(p2p_files(), std::vector<std::string>{files[1]});
    // The second requester's session goes on reading its own file.
    ASSERT_TRUE(p2p_manager::resource_transfer_feeder_cb(raw, 5, other.c_str(), buffer, 1024, 1024, &produced, &second));
    // A second full chunk at offset 1024 shows that the file is still readable through the slot
    // after the other session ended.
    EXPECT_EQ(produced, 1024u);
    p2p_manager::resource_transfer_finish_cb(raw, 5, other.c_str(), &second);
    EXPECT_TRUE(p2p_files().empty());

    // Nothing changed since the newest change: nothing to send.
    std::int64_t newest = 0;
    library().query_int64("SELECT MAX(cl_id) FROM change_log", newest);
    // The number after "sp" is the last change the requester already has. With the newest change
    // named there, the diff would be empty, so the request is refused and no file stays behind.
    EXPECT_FALSE(feed("d*sp" + std::to_string(newest)).has_value());
    EXPECT_TRUE(p2p_files().empty());
}

TEST_F(PeerTransfers, ReceivedBytesGoToAFreshFileNamedByASafeId)
{
    const std::string sender = test_support::p2p_test_id("sender");
    // The program's own working files are never a received file's name.
    write_file(p2p.path() / (sender + ".db"), std::string(5000, 'x'));
    // Both decoys are far longer than the six bytes received, so writing into either of them would
    // show in the comparison below.
    write_file(p2p.path() / "db.get", std::string(5000, 'x'));
    void* slot = nullptr;
    ASSERT_TRUE(save("d*sp0", sender, 0, "abc", &slot));
    // Offset 3 continues right after "abc", and the same slot leads the saver to the file opened
    // by the first chunk.
    ASSERT_TRUE(save("d*sp0", sender, 3, "def", &slot));
    const fs::path received = static_cast<core2::p2p_request_data*>(slot)->file_path;
    EXPECT_EQ(received.parent_path(), p2p.path());
    EXPECT_EQ(read_file(received), "abcdef");
    EXPECT_EQ(read_file(p2p.path() / (sender + ".db")), std::string(5000, 'x'));
    EXPECT_EQ(read_file(p2p.path() / "db.get"), std::string(5000, 'x'));
    // No status callback runs in this part, so the test frees the transfer's data and removes the
    // file itself.
    delete static_cast<core2::p2p_request_data*>(slot);
    fs::remove(received);
    fs::remove(p2p.path() / "db.get");

    // Song ids with characters that do not belong in a server id, ids lacking one of the song's
    // parts, and ids of no known kind.
    for (const char* id : {"s*si../x*h1", "s*si'*h1", "s*h1", "s*sisrv3", "zz", ";"}) {
        SCOPED_TRACE(id);
        void* refused = nullptr;
        EXPECT_FALSE(save(id, sender, 0, "abc", &refused));
        // A chunk in mid-file must be refused too; otherwise a transfer refused at its start could
        // still create a file later.
        EXPECT_FALSE(save(id, sender, 3, "abc", &refused));
        // The saver may leave data in the slot even when it refuses. If it left none, deleting
        // null does nothing.
        delete static_cast<core2::p2p_request_data*>(refused);
    }
    EXPECT_EQ(p2p_files(), std::vector<std::string>{sender + ".db"});
}

TEST_F(PeerTransfers, AFailedWriteFailsTheTransferAndLeavesNoFile)
{
    notifications seen;
    // Points at a folder that does not exist. SetUp has already run with another path, so this
    // works because the saver reads the setting when the transfer starts.
    core2::settings_store::instance().set("p2p_path", (p2p.path() / "absent").string());
    void* slot = nullptr;
    const std::string id = remote_id();
    EXPECT_FALSE(save(id, "peer", 0, "abc", &slot));
    // The engine reports completion, yet a chunk could not be written. The earlier failure must
    // win, giving -1 for both the song and the sync instead of an arrival.
    status(id, "peer", p2p_status_completed, &slot);
    EXPECT_EQ(slot, nullptr);
    // Read without the lock: the callbacks run on this thread and notify before they return.
    EXPECT_EQ(seen.songs, (std::vector<std::pair<int, std::int64_t>>{{-1, remote}}));
    EXPECT_EQ(seen.p2p, std::vector<int>{-1});
}

TEST_F(PeerTransfers, AFailedSongTransferRemovesItsPartialFileAndNamesTheSong)
{
    notifications seen;
    void* slot = nullptr;
    const std::string id = remote_id();
    ASSERT_TRUE(save(id, "peer", 0, std::string(1024, 's'), &slot));
    EXPECT_EQ(p2p_files().size(), 1u);
    // The failure has to do two things: delete the 1024 bytes stored so far, and find the waiting
    // song's row from the server id and hash in the resource id.
    status(id, "peer", p2p_status_failed, &slot);
    EXPECT_TRUE(p2p_files().empty());
    EXPECT_EQ(seen.songs, (std::vector<std::pair<int, std::int64_t>>{{-1, remote}}));
}

TEST_F(PeerTransfers, TransfersOfOneResourceAtOnceWriteFilesOfTheirOwn)
{
    notifications seen;
    const std::string sender = test_support::p2p_test_id("sender");
    // Songs and library diffs are both tried, since each kind of resource names its received files
    // differently.
    for (const std::string& id : {remote_id(), std::string("d*sp0")}) {
        SCOPED_TRACE(id);
        // The first transfer is whole when a second one of the same resource starts.
        void* first = nullptr;
        void* second = nullptr;
        ASSERT_TRUE(save(id, sender, 0, arrival, &first));
        // Same resource, same sender and offset 0, but a fresh slot. If the file name came from
        // the id alone, this would cut the first file from 5000 bytes to 3.
        ASSERT_TRUE(save(id, sender, 0, "cut", &second));
        const fs::path first_file = static_cast<core2::p2p_request_data*>(first)->file_path;
        const fs::path second_file = static_cast<core2::p2p_request_data*>(second)->file_path;
        EXPECT_NE(first_file, second_file);
        EXPECT_EQ(read_file(first_file), arrival);
        // The second one failing removes its own file only.
        status(id, sender, p2p_status_failed, &second);
        EXPECT_EQ(read_file(first_file), arrival);
        EXPECT_EQ(p2p_files(), std::vector<std::string>{first_file.filename().string()});
        status(id, sender, p2p_status_failed, &first);
        EXPECT_TRUE(p2p_files().empty());
    }
}

TEST_F(PeerTransfers, AnArrivedSongTakesAFreeBareNameAndBecomesLocal)
{
    notifications seen;
    // Occupies the bare name of srv3's path, so the arrival has to move on to "track (1).mp3".
    write_file(p2p.path() / "track.mp3", "someone else's");
    write_file(p2p.path() / "srv3.song", arrival);
    // Executed directly instead of being queued, so the results can be checked on the next line
    // without waiting.
    core2::add_song_command(p2p.path() / "srv3.song", "srv3", 0).execute();
    // srv3.song is gone because the file was moved to its new name. "track (1).mp3" sorts first,
    // as a space comes before a dot.
    EXPECT_EQ(p2p_files(), (std::vector<std::string>{"track (1).mp3", "track.mp3"}));
    EXPECT_EQ(read_file(p2p.path() / "track.mp3"), "someone else's");
    std::string file;
    // Joins path and sync point into one string; a NULL sync point reads as 'local'.
    library().query_string("SELECT song_filename || '|' || ifnull(song_sp_id, 'local') FROM songs WHERE song_id = " +
                               std::to_string(remote),
                           file);
    EXPECT_EQ(file, (p2p.path() / "track (1).mp3").string() + "|local");
    // Status 0 with the song's row id reports an arrival.
    EXPECT_EQ(seen.songs, (std::vector<std::pair<int, std::int64_t>>{{0, remote}}));
}

// A received song takes the bare name from the peer's path, which may be longer than a file
// name can be here: it is shortened where a character begins, keeping its extension and its
// " (n)" when the name is taken. Run by the library's worker, as a received song is.
TEST_F(PeerTransfers, AReceivedSongWhoseNameDoesNotFitIsStoredUnderOneThatDoesAndBecomesLocal)
{
    auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    // Three bytes a character. Of 255 bytes ".mp3" takes 4, leaving 251, and 251 / 3 gives 83
    // whole characters. The stored name is 83 * 3 + 4 = 253 bytes long.
    const std::string cjk = repeat("\xe9\x9f\xb3", 100);           // 100 CJK characters, 300 bytes
    // With ".mp3" the name has 253 bytes and fits, but " (1)" would make it 257. The stem may then
    // have 255 - 8 = 247 bytes, which holds 123 two-byte characters (246), so the stored name has
    // 254.
    const std::string umlauts = repeat("\xc3\xbc", 124) + "x";      // 249 bytes
    // The extension is kept whole and the stem pays for it: 250 + 20 is too long, so 255 - 20 =
    // 235 letters remain.
    const std::string long_extension = ".extension-of-twenty"; // 20 bytes
    const struct
    {
        const char* what;
        std::string peer_path;
        std::string taken; // a file already in the folder
        std::string stored;
    } cases[] = {
        {"a 300-byte name", "/home/ann/Music/" + cjk + ".mp3", "", repeat("\xe9\x9f\xb3", 83) + ".mp3"},
        {"a taken 253-byte name whose (1) form does not fit", "C:\\Music\\" + umlauts + ".mp3",
         umlauts + ".mp3", repeat("\xc3\xbc", 123) + " (1).mp3"},
        {"a long extension", "/m/" + repeat("b", 250) + long_extension, "", repeat("b", 235) + long_extension},
        {"a plain name", "/m/plain.mp3", "", "plain.mp3"},
    };
    // The first arrival is a real song: the stored file is one a decoder plays.
    const fs::path song = music.path() / "tone.mp3";
    ASSERT_TRUE(tavrolinde_test::make_tagged_audio(song.string(), {}));
    const std::string song_bytes = read_file(song);
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.stored.size(), 255u);
        // Uses serial before the next line raises it, so the first case gets the real song. The
        // others get 4001, 4002 and 4003 bytes, so no two cases share their content.
        const std::string bytes = serial == 0 ? song_bytes : std::string(4000 + serial, 'r');
        const std::string server_id = "long" + std::to_string(++serial);
        // The row's hash is taken from the bytes that will arrive, or the file would be rejected
        // as another content.
        const std::int64_t id = add_song(server_id, c.peer_path, hash_of(music.path() / "scratch", bytes), true);
        if (!c.taken.empty())
            write_file(p2p.path() / c.taken, "taken");
        const fs::path received = p2p.path() / ("song.recv." + server_id + ".1");
        write_file(received, bytes);
        // Made anew for each case and connected before the command is queued, so the notification
        // can neither be missed nor confused with that of an earlier case.
        notifications seen;
        core2::async_queue::instance().push(new core2::add_song_command(received, server_id, 0));
        {
            // The block ends the lock before the library and the files are examined; the worker's
            // handler needs it to report.
            std::unique_lock<std::mutex> guard(seen.lock);
            ASSERT_TRUE(seen.changed.wait_for(guard, 60s, [&] { return !seen.songs.empty(); }));
            EXPECT_EQ(seen.songs, (std::vector<std::pair<int, std::int64_t>>{{0, id}}));
        }

        std::string file, sync_point;
        library().query_string("SELECT song_filename FROM songs WHERE song_id = " + std::to_string(id), file);
        library().query_string("SELECT ifnull(song_sp_id, 'local') FROM songs WHERE song_id = " + std::to_string(id),
                               sync_point);
        EXPECT_EQ(file, (p2p.path() / c.stored).string());
        EXPECT_EQ(sync_point, "local");
        EXPECT_EQ(read_file(file), bytes);
        // The received file was moved, not copied.
        EXPECT_FALSE(fs::exists(received));
        if (!c.taken.empty())
            EXPECT_EQ(read_file(p2p.path() / c.taken), "taken");
        // serial has already been raised, so 1 means the first case, the one with real audio.
        if (serial == 1) {
            std::printf("adopted: %s (%zu bytes in its name, %zu bytes)\n", file.c_str(),
                        fs::path(file).filename().string().size(), static_cast<std::size_t>(fs::file_size(file)));
            const fs::path decoded = music.path() / "decoded.raw";
            // With -xerror ffmpeg stops with a failure at a decoding error, so success means the
            // shortened name opens and the whole content decodes.
            EXPECT_TRUE(audio_test::runFfmpeg({"-v", "error", "-xerror", "-i", file, "-f", "s16le", decoded.string()}));
            std::error_code ec;
            EXPECT_GT(fs::file_size(decoded, ec), 0u);
        }
    }
}

// The name a received song is stored under is plain and visible whatever the peer sent: it
// never begins with a dot, keeps its extension, and a stem with nothing left to show (cut to
// nothing, or only dots and spaces) becomes "song". A taken name gets " (n)" before the
// extension.
TEST(ReceivedSongNames, AreVisibleFitAndKeepTheirExtension)
{
    tavrolinde_test::temp_dir folder;
    const long name_max = ::pathconf(folder.path().c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when there is no limit or the query fails; 255 is used then.
    const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : 255;
    // The cases below subtract up to 8 from the unsigned limit and also contain short names that
    // must fit uncut.
    ASSERT_GE(limit, 64u);
    // 0xA0 has the bit pattern of a UTF-8 continuation byte, so cutting back to where a character
    // begins passes over all 300 bytes and leaves an empty stem.
    const std::string latin1_stem(300, '\xa0'); // no UTF-8 character begins in it
    const struct
    {
        const char* what;
        // A std::string because one path contains a NUL, which has to be passed on and then
        // becomes an underscore.
        std::string peer_path;
        std::vector<std::string> taken; // files already in the folder
        // With a limit of 255, 249 letters followed by " ...tail" are cut to 251 bytes, ending in
        // a space and a dot; trimming those leaves the 249 letters. For a taken name of 251
        // letters plus ".mp3", 247 letters remain, and " (1).mp3" brings it to exactly 255.
        std::string stored;
    } cases[] = {
        {"a Latin-1 stem cut to nothing", "/home/ann/Music/" + latin1_stem + ".mp3", {}, "song.mp3"},
        {"its next copy", "/home/ann/Music/" + latin1_stem + ".mp3", {"song.mp3"}, "song (1).mp3"},
        {"dots only", "....", {}, "song"},
        {"dots only, next copy", "....", {"song"}, "song (1)"},
        {"an extension only", ".mp3", {}, "song.mp3"},
        {"an extension only, next copy", "C:\\Music\\.mp3", {"song.mp3"}, "song (1).mp3"},
        {"dots before the extension", "/m/...mp3", {}, "song.mp3"},
        {"spaces only", "/m/   .mp3", {}, "song.mp3"},
        {"dots and spaces", "/m/. . .mp3", {}, "song.mp3"},
        {"leading dots", "/m/...Baby One More Time.mp3", {}, "Baby One More Time.mp3"},
        {"a dot", ".", {}, "song"},
        {"two dots", "/m/..", {}, "song"},
        {"empty", "", {}, "song"},
        {"a folder", "C:\\Music\\", {}, "song"},
        {"a last dot with nothing after it", "/m/Track.", {}, "Track."},
        {"a NUL", std::string("/m/a\0b.mp3", 10), {}, "a_b.mp3"},
        {"a cut that ends in dots and spaces", "/m/" + std::string(limit - 6, 'a') + " ...tail.mp3", {},
         std::string(limit - 6, 'a') + ".mp3"},
        {"a stem blank where it is cut", "/m/" + std::string(300, ' ') + "x.mp3", {}, "song.mp3"},
        {"a name exactly at the limit", "/m/" + std::string(limit - 4, 'b') + ".mp3", {},
         std::string(limit - 4, 'b') + ".mp3"},
        {"a name at the limit, next copy", "/m/" + std::string(limit - 4, 'b') + ".mp3",
         {std::string(limit - 4, 'b') + ".mp3"}, std::string(limit - 8, 'b') + " (1).mp3"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, so that a name taken in one does not push another to its next
        // copy.
        const fs::path here = folder.path() / std::to_string(++serial);
        fs::create_directory(here);
        for (const std::string& name : c.taken)
            write_file(here / name, "taken");
        const fs::path stored = core2::unique_file_in(here, c.peer_path);
        EXPECT_EQ(stored.parent_path(), here);
        EXPECT_EQ(stored.filename().string(), c.stored);
        // The limit counts bytes, as size() does, not characters.
        EXPECT_LE(stored.filename().string().size(), limit);
    }
}

TEST_F(PeerTransfers, AnArrivedFileOfAnotherContentIsReportedForTheWaitingSong)
{
    notifications seen;
    // As long as the expected file, 5000 bytes, but with other content, so the length cannot give
    // the difference away.
    write_file(p2p.path() / "srv3.song", std::string(5000, 't'));
    core2::add_song_command(p2p.path() / "srv3.song", "srv3", 0).execute();
    EXPECT_EQ(seen.songs, (std::vector<std::pair<int, std::int64_t>>{{-2, remote}}));
    std::string sp;
    library().query_string("SELECT song_sp_id FROM songs WHERE song_id = " + std::to_string(remote), sp);
    // The song keeps its sync point, so it still counts as living on the other computer and can be
    // asked for again.
    EXPECT_EQ(sp, "7");
}

TEST_F(PeerTransfers, APeerGoingAwayMidTransferLeavesNoPartialFileAndTheNextTryCompletes)
{
    notifications seen;
    p2p_manager& manager = p2p_manager::instance();
    manager.init("127.0.0.1", relay.port(), 0);
    manager.start();
    ASSERT_TRUE(manager.is_running());
    const std::string here = test_support::p2p_test_id("here");
    // The relay must have heard from this engine before a session with it can be announced.
    ASSERT_TRUE(relay.wait_for_ping(here, 60s));

    // Large enough, at 6 MiB, for the first peer to be taken away while the transfer is still
    // running.
    std::string song(6 * 1024 * 1024, '\0');
    // Adding i / 1024 makes neighbouring 1024-byte blocks differ. With i * 31 alone the pattern
    // would repeat every 256 bytes, and a block stored at the wrong offset could go unnoticed.
    for (std::size_t i = 0; i < song.size(); ++i)
        song[i] = static_cast<char>(i * 31 + i / 1024);
    const std::int32_t song_hash = hash_of(music.path() / "scratch", song);
    // The request names the song by server id and hash, so the row has to carry the new hash for
    // the result to be matched to it.
    ASSERT_TRUE(library().exec("UPDATE songs SET song_content_hash = " + std::to_string(song_hash) +
                               " WHERE song_id = " + std::to_string(remote)));
    const std::string id = "s*sisrv3*h" + std::to_string(song_hash);
    // Asks for the song from one peer. The peer must be known to the relay first, and the request
    // is posted before its session is announced, so the manager already knows the session when the
    // relay speaks of it.
    auto ask = [&](test_support::p2p_test_engine& peer, const std::string& session) {
        ASSERT_TRUE(relay.wait_for_ping(peer.id(), 60s));
        core2::get_song_request request;
        request.session_id = session;
        request.add(id, test_support::p2p_loopback_peer("", peer.port()));
        // Fills in the peer's real id by its fixed size, without a terminator; it is the id under
        // which the relay knows this peer.
        std::memcpy(request.peers.back().hole_punch_id, peer.id().data(), p2p_id_size);
        manager.post_request(request);
        ASSERT_TRUE(relay.announce_session(session, here, {peer.id()}));
    };
    {
        test_support::p2p_test_engine first("first", relay.port());
        first.serve(id, song);
        ask(first, "session-gone-0000000000000000001");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The received file appears with the first stored bytes, so leaving this loop before the
        // deadline means the transfer has begun. The peer is then destroyed in the middle of it.
        while (p2p_files().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        first.destroy();
    }
    ASSERT_TRUE(seen.wait_song({-1, remote}, 60s));
    // Checked as soon as the failure is reported, so the partial file has to be removed before the
    // notification goes out.
    EXPECT_TRUE(p2p_files().empty());

    // The song is asked for again and arrives whole.
    test_support::p2p_test_engine second("second", relay.port());
    second.serve(id, song);
    ask(second, "session-back-0000000000000000001");
    ASSERT_TRUE(seen.wait_song({0, remote}, 60s));
    // The earlier failure must not have kept the bare name occupied, or the song would be called
    // "track (1).mp3".
    EXPECT_EQ(read_file(p2p.path() / "track.mp3"), song);

    // Shut-down takes every served diff with it and leaves the songs.
    write_file(p2p.path() / ("db.send." + requester + ".1"), "diff");
    manager.shutdown();
    EXPECT_FALSE(manager.has_engine());
    EXPECT_EQ(p2p_files(), std::vector<std::string>{"track.mp3"});
}

// A peer that connects, takes the request for a song and never answers: the engine gives the
// transfer up once nothing has come for a minute, and the sync hears of the failure.
TEST_F(PeerTransfers, APeerThatConnectsAndNeverAnswersFailsTheTransferAndTheSyncHearsOfIt)
{
    notifications seen;
    // The engine's clock, in milliseconds, which the test moves by hand. It is shared because the
    // manager outlives this test and may hold the function after the body has ended.
    auto now = std::make_shared<std::atomic<std::uint64_t>>(5000000);
    p2p_manager& manager = p2p_manager::instance();
    manager.init("127.0.0.1", relay.port(), 0, [now] { return now->load(); });
    manager.start();
    ASSERT_TRUE(manager.is_running());

    // A bare ENet host in place of a full engine, so it can accept a request and then stay silent.
    test_support::p2p_enet_speaker mute;
    core2::get_song_request request;
    request.session_id = test_support::p2p_test_id("mute");
    ASSERT_TRUE(request.add(remote_id(), test_support::p2p_loopback_peer("mute", mute.port())));
    manager.post_request(request);
    // The engine was started on port 0 and got a free one, so the port has to be asked for.
    ENetPeer* peer = mute.connect(manager.local_port());
    ASSERT_TRUE(peer);
    mute.send(peer, 0, test_support::p2p_enet_connected_message("mute", "mute"));
    // Keeps the mute side's network running until the request has reached it. The silence must
    // begin after the request, or the time-out below would test something else.
    ASSERT_TRUE(mute.service_until([&] { return !mute.requests_of(peer).empty(); }));
    EXPECT_FALSE(seen.has_p2p(-1));

    *now += 60000;
    EXPECT_TRUE(mute.service_until([&] { return seen.has_p2p(-1); })) << "the sync never heard of the failure";
    // Besides reporting the failure, the engine has to drop its connection to the silent peer.
    EXPECT_TRUE(mute.service_until([&] { return mute.disconnected(peer); }));
    EXPECT_TRUE(p2p_files().empty());
    manager.shutdown();
}

// Received files left by a crash go when the engine first starts on the folder; the file of
// a transfer that runs when the engine starts again is kept, and so are other files.
TEST_F(PeerTransfers, ReceivedFilesLeftByACrashGoAtTheFirstStart)
{
    const std::string sender = test_support::p2p_test_id("sender");
    // The first two names have the prefixes of received files and must go. The other two must
    // stay, although db.get also begins with "db.".
    for (const std::string& name : {"db.recv." + sender + ".4", std::string("song.recv.srv3.9"), std::string("db.get"),
                                    std::string("track.mp3")})
        write_file(p2p.path() / name, "left");
    p2p_manager& manager = p2p_manager::instance();
    manager.init("127.0.0.1", relay.port(), 0);
    manager.start();
    ASSERT_TRUE(manager.is_running());
    EXPECT_EQ(p2p_files(), (std::vector<std::string>{"db.get", "track.mp3"}));

    notifications seen;
    void* slot = nullptr;
    // Opens a transfer through the callback, so its file has the same kind of name as the
    // leftovers removed above.
    ASSERT_TRUE(save(remote_id(), sender, 0, "abc", &slot));
    const fs::path receiving = static_cast<core2::p2p_request_data*>(slot)->file_path;
    manager.shutdown();
    manager.init("127.0.0.1", relay.port(), 0);
    manager.start();
    ASSERT_TRUE(manager.is_running());
    // The restart must not take this file for a leftover: the slot still refers to it and more
    // chunks could follow.
    EXPECT_EQ(read_file(receiving), "abc");
    // Ends the transfer, which removes its file and frees the slot, so just the two unrelated
    // files remain.
    status(remote_id(), sender, p2p_status_failed, &slot);
    manager.shutdown();
    EXPECT_EQ(p2p_files(), (std::vector<std::string>{"db.get", "track.mp3"}));
}

TEST_F(PeerTransfers, NoEngineWithoutAThirtyTwoCharacterUserId)
{
    notifications seen;
    p2p_manager& manager = p2p_manager::instance();
    // The manager is shared by the whole process, so an engine left by an earlier test has to be
    // gone before has_engine() says anything.
    manager.shutdown();
    // The ids have 37, 5 and 32 characters. The last has the right length but ends in a quote, so
    // the length alone does not decide.
    for (const char* id : {"0123e4567-e89b-12d3-a456-426614174000", "short", "0123456789abcdef0123456789abcde'"}) {
        SCOPED_TRACE(id);
        core2::settings_store::instance().set("user_id", id);
        manager.init("127.0.0.1", relay.port(), 0);
        EXPECT_FALSE(manager.has_engine());
    }
    std::unique_lock<std::mutex> guard(seen.lock);
    EXPECT_TRUE(seen.changed.wait_for(guard, 60s, [&] { return seen.p2p.size() == 3; }));
    // One notification for each refused init.
    EXPECT_EQ(seen.p2p, (std::vector<int>{1, 1, 1}));
    // The handler locks the same mutex, so holding it while post_request reports on this thread
    // would block for good.
    guard.unlock();
    // Without an engine a request only reports it.
    core2::get_song_request request;
    request.add(remote_id(), test_support::p2p_loopback_peer("x", 1));
    manager.post_request(request);
    guard.lock();
    // Read at once, so the missing engine must be reported before post_request returns.
    EXPECT_EQ(seen.p2p.back(), -4);
}

} // namespace
