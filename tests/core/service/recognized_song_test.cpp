// A recognised clip becomes a row of recognized_songs and the identification waiting for it
// hears of the outcome; start-up's links route the service's answer there.
#include "core/db/settings_store.h"
#include "core/engine_links.h"
#include "core/service/data_messages.h"
#include "core/service/pending_identifications.h"
#include "core/service/recognition.h"
#include "core/service/sink.h"
#include "core/service/server_tags.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

using namespace service_test;

namespace {

using result = std::tuple<int, std::int64_t, int>;

// The results one identification's callback received.
struct heard
{
    // The returned function keeps a bare pointer to this object, so the object must still exist
    // whenever an identification added with it is answered.
    std::function<void(int, std::int64_t, int)> callback()
    {
        return [this](int code, std::int64_t id, int tag) {
            std::lock_guard guard(mutex);
            got.emplace_back(code, id, tag);
        };
    }
    // Returns a copy taken under the lock, because the callback may append from another thread
    // while the test reads.
    std::vector<result> results()
    {
        std::lock_guard guard(mutex);
        return got;
    }
    std::mutex mutex;
    std::vector<result> got;
};

class RecognizedSong : public testing::Test
{
protected:
    void SetUp() override
    {
        libtest::use_temporary_library();
        clear_library();
        pending().clear();
    }
    void TearDown() override
    {
        // The waiting identifications and the handlers belong to the process, not to the fixture;
        // an entry left behind would carry a callback into a finished test's locals.
        pending().clear();
        core2::recognition::set_handlers(nullptr, nullptr);
    }

    static core2::pending_identifications& pending() { return core2::pending_identifications::instance(); }

    static core2::song_recognize_response* answer(const std::string& hash,
                                                  const core2::recognized_song_json_t& song)
    {
        auto* response = new core2::song_recognize_response;
        response->uploadedSongId = hash;
        response->song = song;
        return response;
    }
    // Runs the command on the library worker, as the sink's handler has it run.
    static void store(const std::string& hash, const core2::recognized_song_json_t& song)
    {
        core2::async_queue::instance().push(new core2::add_recognized_song_command(answer(hash, song), 0));
        // Pushing only queues the command. Waiting for a probe queued after it means the row and
        // the callback's results can be checked as soon as store returns.
        on_library_worker();
    }
    static std::string stored_row()
    {
        std::string row;
        // In SQLite one NULL operand makes the whole || chain NULL, so a missing artwork name is
        // turned into '' and the expected text then ends in a bar.
        library().query_string(
            "SELECT rs_server_id || '|' || rs_title || '|' || rs_file_name || '|' || "
            "rs_album_name || '|' || rs_artist_name || '|' || coalesce(rs_artwork_file_name, '') "
            "FROM recognized_songs",
            row);
        return row;
    }

    test_support::service_links_recorder links;
};

TEST_F(RecognizedSong, IsStoredWithItsClipAndTheCallerGetsItsRowId)
{
    // Two identifications wait so that matching by hash shows: the one added second is answered,
    // while the first must hear nothing and stay waiting.
    heard older, caller;
    pending().add("hash-old", "/clips/old.raw", "raw", "", 11025, older.callback(), 5);
    pending().add("hash-new", "/clips/new.raw", "raw", "", 11025, caller.callback(), 42);

    // The values are title, artist, album, genre and server id. The stored file name is not among
    // them: it comes from the waiting entry with the same hash.
    store("hash-new", {"Title", "Artist", "Album", "Rock", "s-1"});
    EXPECT_EQ(stored_row(), "s-1|Title|/clips/new.raw|Album|Artist|");
    std::int64_t rs_id = 0;
    library().query_int64("SELECT rs_id FROM recognized_songs", rs_id);
    EXPECT_EQ(caller.results(), std::vector<result>{result(0, rs_id, 42)});
    EXPECT_TRUE(older.results().empty());
    EXPECT_EQ(links.calls(), std::vector<std::string>{"request_artwork_high_priority"});
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().find_by_hash("hash-new"), -1);
}

// An answer that names no waiting identification (it ended meanwhile) tells nobody else and
// stores nothing; a song the library refuses (no server id) is reported -3.
TEST_F(RecognizedSong, UnknownHashesAndRefusedRowsAreReported)
{
    heard first, second;
    pending().add("hash-1", "/clips/1.raw", "raw", "", 11025, first.callback(), 7);
    pending().add("hash-2", "/clips/2.raw", "raw", "", 11025, second.callback(), 7);
    // This song has a server id and would be stored if its hash matched, so the unknown hash alone
    // accounts for the empty table.
    store("hash-unknown", {"Title", "Artist", "", "", "s-1"});
    EXPECT_TRUE(first.results().empty());
    EXPECT_TRUE(second.results().empty());
    EXPECT_EQ(pending().size(), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM recognized_songs"), 0);
    pending().clear();

    heard refused;
    pending().add("hash-3", "/clips/3.raw", "raw", "", 11025, refused.callback(), 7);
    testing::internal::CaptureStdout();
    // Only the empty last value, the server id, differs from the song sent above.
    store("hash-3", {"Title", "Artist", "", "", ""});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("couldn't insert recognized song: title = Title, path = /clips/3.raw"),
              std::string::npos);
    // The refused caller gets -1 for both the row id and the tag, not the 7 it was added with, and
    // its entry is removed all the same.
    EXPECT_EQ(refused.results(), std::vector<result>{result(-3, -1, -1)});
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM recognized_songs"), 0);
    EXPECT_TRUE(links.calls().empty());
}

// With start-up's links the service's answer for a clip reaches the library, the import state
// the session asks for is the import manager's and a mood map refresh asks the service.
TEST_F(RecognizedSong, StartUpLinksStoreTheServicesAnswer)
{
    heard caller;
    const std::int64_t key = pending().add("hash-a", "/clips/a.raw", "raw", "", 11025, caller.callback(), 3);
    core2::connect_engine_links();
    // Starts as true so that false afterwards shows the handler kept the response, which the
    // queued command still needs once on_identify_song has returned.
    bool delete_response = true;
    core2::core::sink::on_identify_song(key, answer("hash-a", {"T", "A", "B", "", "s-9"}), nullptr,
                                         delete_response);
    EXPECT_FALSE(delete_response);
    on_library_worker();
    EXPECT_EQ(stored_row(), "s-9|T|/clips/a.raw|B|A|");
    ASSERT_EQ(caller.results().size(), 1u);
    EXPECT_EQ(std::get<0>(caller.results()[0]), 0);

    auto& settings = core2::settings_store::instance();
    const core2::service_links& engine = core2::service_links::instance();
    // Ends the test if a link is empty, before the calls below use it; shutdown_player is only
    // checked for presence.
    ASSERT_TRUE(engine.is_importing && engine.refresh_mood_map && engine.shutdown_player);
    settings.set("importers_count", "1");
    EXPECT_TRUE(engine.is_importing());
    settings.set("importers_count", "0");
    EXPECT_FALSE(engine.is_importing());

    test_support::service_stand_in stand_in;
    use_stand_in(stand_in);
    engine.refresh_mood_map({"s-1", "s-2"});
    // The request is sent asynchronously, hence the polling; the two ids passed in must arrive as
    // a "songs" array of two.
    ASSERT_TRUE(wait_until([&] { return stand_in.received(5).size() == 1; }));
    EXPECT_EQ(params_of(stand_in.received(5)[0])["songs"].as_array().size(), 2u);
}

} // namespace
