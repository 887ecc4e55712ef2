#include "core/service/core_session.h"
#include "core/service/fingerprinter.h"
#include "core/service/server_tags.h"
#include "core/service/sink.h"
#include "core/service/upload_commands.h"
#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"
#include "support/service_stand_in_library.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sqlite3.h>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

class UploadCommands : public testing::Test
{
protected:
    void SetUp() override
    {
        use_stand_in(stand_in);
        clear_library();
        core2::settings_store::instance().set("user_id", "user-1");
        core_session::instance().set_logged_in(true);
    }
    void TearDown() override { core_session::instance().set_logged_in(false); }

    // Songs with an artist and a title, none known to the service.
    std::vector<std::int64_t> add_songs(int count, int albums = 0, int artwork_every = 0)
    {
        libtest::library_shape shape;
        shape.songs = count;
        shape.albums = albums;
        shape.albumless_every = 0;
        shape.synced_every = 0;
        shape.artwork_every = artwork_every;
        shape.playlists = 0;
        shape.recognized_songs = 0;
        auto ids = libtest::seed_library(library(), shape);
        EXPECT_TRUE(library().exec("UPDATE songs SET song_server_id = NULL"));
        return ids.songs;
    }

    std::vector<std::string> sent_local_ids(int id, std::size_t request)
    {
        std::vector<std::string> local_ids;
        json_array songs;
        read_array(params_of(stand_in.received(id).at(request)), "songs", songs);
        for (const json_value& song : songs) {
            std::string local_id;
            read_string(song.as_object(), "localId", local_id);
            local_ids.push_back(local_id.empty() ? song.as_string() : local_id);
        }
        return local_ids;
    }

    test_support::service_stand_in stand_in;
    test_support::stand_in_library_service service{stand_in, {}};
    test_support::service_links_recorder links;
};

// 250 songs go out as 100, 100 and 50 in row order; the replies give every song its server
// and upload id and refresh the mood map with all of them.
TEST_F(UploadCommands, SongsGoOutInBatchesAndTheirIdsComeBack)
{
    std::vector<std::int64_t> ids = add_songs(250, 10);
    ASSERT_TRUE(library().exec("UPDATE songs SET song_title = NULL WHERE song_id = " + std::to_string(ids[0])));
    ids.erase(ids.begin());
    core2::async_queue::instance().push(new core2::upload_songs_final_command(0));
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM songs WHERE song_server_id NOTNULL") == 249; }));
    on_library_worker();

    ASSERT_EQ(stand_in.received(3).size(), 3u);
    std::vector<std::string> sent;
    for (std::size_t r = 0; r < 3; ++r) {
        auto batch = sent_local_ids(3, r);
        EXPECT_EQ(batch.size(), r < 2 ? 100u : 49u);
        sent.insert(sent.end(), batch.begin(), batch.end());
        EXPECT_EQ(params_of(stand_in.received(3)[r]).at("userId").as_string(), "user-1");
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(sent[i], std::to_string(ids[i]));
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id = 'srv-' || song_id AND "
                    "song_upload_id = 'up-' || song_id"),
              249);
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id ISNULL"), 1);

    // One record as the service sees it: artist, album and its counts, track and duration.
    json_array first;
    read_array(params_of(stand_in.received(3)[0]), "songs", first);
    const json_object& song = first[0].as_object();
    EXPECT_EQ(song.at("artist").as_string(),
              [&] {
                  std::string name;
                  library().query_string("SELECT artist_name FROM artists JOIN songs ON song_artist_id = artist_id "
                                         "WHERE song_id = " + std::to_string(ids[0]),
                                         name);
                  return name;
              }());
    EXPECT_TRUE(song.count("album") && song.count("trackCount") && song.count("duration"));
    EXPECT_EQ(song.count("composer"), 0u);

    auto moods = links.mood_refreshes();
    ASSERT_EQ(moods.size(), 3u);
    EXPECT_EQ(moods.back().size(), 249u);
    EXPECT_TRUE(stand_in.shape_errors().empty());
}

TEST_F(UploadCommands, WithoutSignInOrSongsNothingIsSentAndTheDueFlagSaysSo)
{
    auto& settings = core2::settings_store::instance();
    core2::async_queue::instance().push(new core2::upload_songs_final_command(0));
    on_library_worker();
    EXPECT_EQ(settings.get("has_to_upload_songs"), "false");

    add_songs(3);
    core_session::instance().set_logged_in(false);
    core2::async_queue::instance().push(new core2::upload_songs_final_command(0));
    on_library_worker();
    EXPECT_EQ(settings.get("has_to_upload_songs"), "true");
    EXPECT_TRUE(stand_in.received(3).empty());
}

// A quit does not wait for the read of every song to upload: the queue's stop cuts it short,
// and then nothing is sent and the due flag stays as it was.
TEST_F(UploadCommands, AStopCutsTheReadShortAndNothingIsSent)
{
    add_songs(300);
    auto& settings = core2::settings_store::instance();
    settings.set("has_to_upload_songs", "unchanged");
    // Static: the worker's connection, with the handler below, lasts until the worker ends.
    static std::atomic<bool> reading, interrupted;
    reading = false;
    interrupted = false;
    sqlite3* worker_connection = nullptr;
    // The read holds at its first step until the stop interrupts it; a command the stop waits
    // for in full would hold until the bound below runs out and then send every song.
    auto hold = [](void* flags) -> int {
        auto* f = static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(flags);
        f->first->store(true);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!f->second->load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    static std::pair<std::atomic<bool>*, std::atomic<bool>*> flags{&reading, &interrupted};
    {
        core2::async_queue queue({}, [&](const core2::command& cmd) -> core2::async_queue::interrupter {
            worker_connection = core2::dbo_manager::instance().dbo(cmd.database_id)->connection().handle();
            sqlite3_progress_handler(worker_connection, 100, hold, &flags);
            return [connection = worker_connection] {
                sqlite3_interrupt(connection);
                interrupted = true;
            };
        });
        queue.push(new core2::upload_songs_final_command(0));
        ASSERT_TRUE(wait_until([&] { return reading.load(); }));
        queue.stop();
    }
    EXPECT_TRUE(interrupted.load());
    EXPECT_TRUE(stand_in.received(3).empty());
    EXPECT_EQ(settings.get("has_to_upload_songs"), "unchanged");
}

// A reply's entries: only whole decimal local ids of existing songs are applied; an empty
// upload id is stored as NULL and adds no wish; an upload id in both lists adds a fingerprint
// and a preview wish with the window of each.
TEST_F(UploadCommands, ReplyIsAppliedStrictlyPerEntry)
{
    std::vector<std::int64_t> ids = add_songs(3);
    const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]), c = std::to_string(ids[2]);
    auto* response = new core2::upload_songs_response;
    response->songs[a] = {"s-a", ""};
    response->songs[b] = {"s-b", "u-b"};
    for (const std::string& bad : {c + "x", " " + c, std::string(""), std::string("-"), std::string("999999"),
                                   std::string("99999999999999999999")})
        response->songs[bad] = {"s-bad", "u-bad"};
    response->fingerprint = {30, 20, {"u-b"}, {}};
    response->preview = {5, 10, {"u-b"}, {}};
    core2::async_queue::instance().push(new core2::upload_songs_command(response, 0));
    on_library_worker();

    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = " + a +
                    " AND song_server_id = 's-a' AND song_upload_id ISNULL"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = " + b + " AND song_upload_id = 'u-b'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id = 's-bad' OR song_id = " + c +
                    " AND song_server_id NOTNULL"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads WHERE su_song_id = " + b +
                    " AND su_type = 0 AND su_start_time = 30 AND su_end_time = 50"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads WHERE su_song_id = " + b +
                    " AND su_type = 1 AND su_start_time = 5 AND su_end_time = 15"),
              1);
    // Neither song has an artwork: both are handed to the artwork requests.
    EXPECT_EQ(links.queued_artwork_songs(), (std::vector<std::int64_t>{ids[0], ids[1]}));

    core2::async_queue::instance().push(new core2::delete_song_upload_command(ids[1], 0));
    on_library_worker();
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 0);
}

// A window that does not fit a stored time (an end past 2^31 - 1, a negative offset or
// length) adds no wish and no fingerprint run; the ids of the song are still kept.
TEST_F(UploadCommands, WindowsThatDoNotFitAreRefused)
{
    std::vector<std::int64_t> ids = add_songs(1);
    const std::string a = std::to_string(ids[0]);
    struct window { int offset, length; };
    for (const window w : {window{2147483647, 1}, window{1, 2147483647}, window{-5, 10}, window{5, -10}}) {
        auto* response = new core2::upload_songs_response;
        response->songs[a] = {"s-a", "u-a"};
        response->fingerprint = {w.offset, w.length, {"u-a"}, {}};
        response->preview = {w.offset, w.length, {"u-a"}, {}};
        core2::async_queue::instance().push(new core2::upload_songs_command(response, 0));
        on_library_worker();
        EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 0) << w.offset << "+" << w.length;
        EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_upload_id = 'u-a'"), 1);
    }
}

// With no audio wanted, resuming the fingerprints only tells the listeners the
// fingerprinter's state.
TEST_F(UploadCommands, NothingToResumeReportsTheFingerprintersState)
{
    // Fingerprints wished by an earlier test keep the worker busy for a moment.
    ASSERT_TRUE(wait_until([] { return !core2::fingerprinter::instance().busy(); }));
    std::vector<bool> states;
    boost::signals2::scoped_connection c =
        core2::fingerprinter::instance().busy_signal.connect([&](bool busy) { states.push_back(busy); });
    core_session::instance().resume_fingerprints();
    on_library_worker();
    EXPECT_EQ(states, std::vector<bool>{false});
}

TEST(UploadLocalIds, OnlyWholeDecimalNumbersAreLocalIds)
{
    struct id_case
    {
        const char* text;
        bool ok;
        std::int64_t id;
    };
    for (const id_case& c : {id_case{"12", true, 12}, {"-3", true, -3}, {"9223372036854775807", true, INT64_MAX},
                             {"9223372036854775808", false, 0}, {"12x", false, 0}, {" 12", false, 0},
                             {"", false, 0}, {"0x10", false, 0}, {"1.5", false, 0}}) {
        std::int64_t id = 0;
        EXPECT_EQ(core2::parse_local_id(c.text, id), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(id, c.id) << c.text;
    }
}

TEST_F(UploadCommands, MissingArtworksAreAskedForInBatches)
{
    add_songs(230);
    ASSERT_TRUE(library().exec("UPDATE songs SET song_server_id = 'srv-' || song_id"));
    core2::async_queue::instance().push(new core2::get_missing_artworks_command(0));
    ASSERT_TRUE(wait_until([&] { return stand_in.received(7).size() == 3; }));
    EXPECT_EQ(sent_local_ids(7, 0).size(), 100u);
    EXPECT_EQ(sent_local_ids(7, 2).size(), 30u);
    EXPECT_EQ(sent_local_ids(7, 0).front().rfind("srv-", 0), 0u);
}

// Reassignments move every song of the old server id; an empty upload id becomes NULL.
TEST_F(UploadCommands, ReassignmentMovesServerIds)
{
    std::vector<std::int64_t> ids = add_songs(3);
    ASSERT_TRUE(library().exec("UPDATE songs SET song_server_id = 'o', song_upload_id = 'x' WHERE song_id <> " +
                               std::to_string(ids[2]) + "; UPDATE songs SET song_server_id = 'p' WHERE song_id = " +
                               std::to_string(ids[2])));
    ASSERT_TRUE(library().exec("INSERT INTO song_uploads (su_type, su_start_time, su_end_time, su_song_id) VALUES "
                               "(0, 0, 1, " + std::to_string(ids[0]) + ")"));
    core2::json_response response;
    response.reassign = {{"o", "u", "n"}, {"p", "", "q"}, {"missing", "z", "zz"}};
    auto* command = new core2::reassign_command(&response, 0);
    EXPECT_TRUE(response.reassign.empty());
    core2::async_queue::instance().push(command);
    on_library_worker();
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id = 'n' AND song_upload_id = 'u'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id = 'q' AND song_upload_id ISNULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id = 'zz'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 1);
}

TEST(Cleaners, ChainCleansOnlySongsWhoseFileIsGone)
{
    tavrolinde_test::temp_dir folder;
    const std::string kept = folder.file("kept.mp3");
    std::ofstream(kept) << "x";
    core2::file_cleaner files;
    core2::iPod_cleaner devices;
    devices.set_next(&files);
    EXPECT_FALSE(devices.check(kept));
    EXPECT_TRUE(devices.check(folder.file("gone.mp3")));
    EXPECT_FALSE(devices.test(folder.file("gone.mp3")));
    EXPECT_FALSE(core2::iPod_cleaner().check(folder.file("gone.mp3")));
}

// A song whose folder is gone too (a drive that is not mounted) cannot be judged and is
// kept; only a file missing from a folder that is still there is gone.
TEST(Cleaners, SongsOnADriveThatIsNotMountedAreKept)
{
    tavrolinde_test::temp_dir folder;
    const std::filesystem::path root = folder.file("");
    std::filesystem::create_directories(root / "mount" / "Album");
    core2::file_cleaner files;
    EXPECT_FALSE(files.test((root / "unmounted" / "Album" / "a.mp3").string()));
    std::ofstream((root / "mount" / "Album" / "b.mp3").string()) << "x";
    EXPECT_TRUE(files.test((root / "mount" / "Album" / "a.mp3").string()));
    EXPECT_FALSE(files.test((root / "mount" / "Album" / "b.mp3").string()));
}

} // namespace
