// A library of 1,000 songs against the service stand-in: sign-in, the upload in batches, tags
// and id reassignments from the service, and a service that fails in the middle.
#include "core/service/core_session.h"
#include "core/service/data_messages.h"
#include "core/service/server_tags.h"
#include "core/service/sink.h"
#include "core/service/upload_commands.h"
#include "database/orm/mhash.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"
#include "support/service_stand_in_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

// Uploads go in batches of 100, so this size makes ten upload requests; the counts in both tests
// build on that.
constexpr int library_size = 1000;

// What a song row says about its upload and tags.
struct song_state
{
    std::string server_id, upload_id, title, genre, filename;
    std::int64_t artist = 0, album = 0, duration = 0;
    // Compares all members, so a change in a column nobody meant to touch shows up too.
    bool operator==(const song_state&) const = default;
};

// Reads the whole table keyed by song_id. NULL columns covered by ifnull become empty text or 0,
// so a missing server id is an empty string. The map is ordered by id, which lets tests pick songs
// by position.
std::map<std::int64_t, song_state> songs_now()
{
    std::map<std::int64_t, song_state> songs;
    orm::statement st(library().connection(),
                      "SELECT song_id, ifnull(song_server_id, ''), ifnull(song_upload_id, ''), ifnull(song_title, ''), "
                      "ifnull(song_genre, ''), song_filename, song_artist_id, ifnull(song_album_id, 0), song_duration "
                      "FROM songs");
    // A step that returns 100 has a row to read; anything else ends the loop.
    while (st.step() == 100) {
        // Column 0 is the key, so the members take columns 1 to 8 in the order they are declared.
        // The SELECT list and the struct must be changed together.
        song_state s{st.get_column<std::string>(1), st.get_column<std::string>(2), st.get_column<std::string>(3),
                     st.get_column<std::string>(4), st.get_column<std::string>(5), st.get_column<std::int64_t>(6),
                     st.get_column<std::int64_t>(7), st.get_column<std::int64_t>(8)};
        songs[st.get_column<std::int64_t>(0)] = s;
    }
    return songs;
}

// Fixture with a freshly seeded library and a signed-out session. The service sits behind pointers
// so that a test can take it down and start another.
class EndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        open_service();
        clear_library();
        libtest::library_shape shape;
        shape.songs = library_size;
        // Songs of peers go with an account reset; these are all the library's own.
        shape.synced_every = 0;
        libtest::seed_library(library(), shape);
        // Without server ids all the songs count as not yet uploaded.
        ASSERT_TRUE(library().exec("UPDATE songs SET song_server_id = NULL"));
        // Settings and session are singletons, so what an earlier test left in them is cleared.
        auto& settings = core2::settings_store::instance();
        for (const char* key : {"user_id", "store_id", "sign_in_seed"})
            settings.set(key, "");
        for (const char* key : {"is_trusted", "is_logged_account", "has_to_upload_songs"})
            settings.set(key, "false");
        core_session::instance().set_logged_in(false);
    }
    void TearDown() override { core_session::instance().set_logged_in(false); }

    void open_service()
    {
        service.reset();
        stand_in = std::make_unique<test_support::service_stand_in>();
        service = std::make_unique<test_support::stand_in_library_service>(
            *stand_in, test_support::stand_in_library_service::options{core2::default_sign_in_seed});
        use_stand_in(*stand_in);
    }

    // Starts the session and waits for its status.
    int sign_in()
    {
        // Shared with the callback, which may still run after this function has given up waiting;
        // a local promise would be gone by then.
        auto status = std::make_shared<std::promise<int>>();
        core_session::instance().start([status](int s) { status->set_value(s); }, true);
        auto result = status->get_future();
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return 99;
        return result.get();
    }

    // The upload is due, as after an import that ended while signed out.
    void upload_due()
    {
        // While signed out, the command uploads nothing and records in the settings that an upload
        // is due; the next sign-in then starts it.
        core2::async_queue::instance().push(new core2::upload_songs_final_command(0));
        on_library_worker();
        ASSERT_EQ(core2::settings_store::instance().get("has_to_upload_songs"), "true");
    }

    std::int64_t uploaded() { return count("SELECT count(*) FROM songs WHERE song_server_id NOTNULL"); }

    // Every song with a server id carries the one the service gave it, and the service
    // acknowledged it; a song without carries none.
    void expect_only_acknowledged_songs_uploaded(const std::set<std::string>& acknowledged)
    {
        for (const auto& [id, song] : songs_now()) {
            const std::string local = std::to_string(id);
            // An upload id without a server id would mean a half-recorded upload.
            if (song.server_id.empty()) {
                EXPECT_TRUE(song.upload_id.empty()) << local;
                continue;
            }
            EXPECT_TRUE(acknowledged.count(local)) << local;
            // A service started again gives the same ids as before.
            const std::string server_id = service->server_id_of(local);
            // A restarted service does not know songs that its predecessor took, so their ids are
            // worked out: local id 42 must have "srv-42" and "up-42". For songs it does know, its
            // own record counts, which includes ids it has moved.
            EXPECT_EQ(song.server_id, server_id.empty() ? "srv-" + local : server_id) << local;
            EXPECT_EQ(song.upload_id, server_id.empty() ? "up-" + local : service->upload_id_of(local)) << local;
        }
    }

    // Declared before the service so that it is destroyed after it.
    std::unique_ptr<test_support::service_stand_in> stand_in;
    std::unique_ptr<test_support::stand_in_library_service> service;
    test_support::service_links_recorder links;
};

TEST_F(EndToEnd, LibraryIsUploadedAndTakesTheServicesTagsAndIds)
{
    // Capturing starts before any request is made, so the search at the end covers the sign-in
    // too. The timing line goes to stderr and stays visible.
    testing::internal::CaptureStdout();
    upload_due();
    const auto before = songs_now();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(library_size));

    // The measured time includes the sign-in, since that is what sets off the upload.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sign_in(), 0);
    ASSERT_TRUE(wait_until([&] { return uploaded() == library_size; }, std::chrono::seconds(120)));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::size_t requests = stand_in->json_requests().size();
    std::fprintf(stderr, "1000-song upload: %lld ms, %zu requests (%zu upload_songs)\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                 requests, stand_in->received(3).size());
    RecordProperty("upload_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("requests", static_cast<int>(requests));
    EXPECT_EQ(stand_in->received(3).size(), 10u);
    on_library_worker();
    expect_only_acknowledged_songs_uploaded(service->acknowledged());

    // The service recognises every 100th song and sends its tags.
    std::map<std::int64_t, std::string> tagged;
    // Picks positions 0, 100 and so on to 900, ten songs. From 900 the step lands exactly on
    // end(); a library size that is not a multiple of 100 would step past it.
    for (auto it = before.begin(); it != before.end(); std::advance(it, 100))
        tagged[it->first] = std::to_string(it->first);
    stand_in->on_json(10, [&](const json_object& request) {
        std::string id;
        read_string(params_of(request), "songId", id);
        json_object song;
        write_string(song, "title", "Heard " + id);
        write_string(song, "artist", "Tag Artist");
        write_string(song, "album", "Tag Album " + id);
        write_string(song, "genre", "Tagged");
        // The server id stays as it was, so only the tags change.
        write_string(song, "songId", "srv-" + id);
        json_object result;
        write_string(result, "uploadedSongId", id);
        write_object(result, "song", song);
        return stand_in_reply::result(10, result);
    });
    // Each tagged song causes one more upload request, so the wait below is for 10 + 10 = 20.
    const std::size_t uploads_before_tags = stand_in->received(3).size();
    for (const auto& [id, text] : tagged) {
        auto* request = new core2::song_recognize_request(
            [](core2::json_response* response, core2::json_error*, bool& delete_response) {
                if (auto* r = dynamic_cast<core2::song_recognize_response*>(response)) {
                    // The command uses the response after this callback has returned, so it must
                    // not be deleted here.
                    delete_response = false;
                    core2::async_queue::instance().push(new core2::update_server_tags_command(r, 0));
                }
            },
            core2::core::sink::bind(&core2::core::sink::on_reassign));
        request->songId = text;
        request->media_type = "fp";
        core2::communication_manager::instance().push(request);
    }
    ASSERT_TRUE(wait_until([&] { return stand_in->received(3).size() == uploads_before_tags + tagged.size(); }));

    // The service moves five songs to new ids with the reply to the next upload.
    std::vector<std::pair<std::string, std::string>> moves;
    // Takes positions 1, 8, 15, 22 and 29. None is a multiple of 100, so no moved song is also a
    // tagged one.
    for (auto it = std::next(before.begin(), 1); moves.size() < 5; std::advance(it, 7))
        moves.emplace_back("srv-" + std::to_string(it->first), "moved-" + std::to_string(it->first));
    // Set before the upload is pushed, since the moves travel with the next upload's reply.
    service->reassign_next(moves);
    // A new song gives that upload something to send and brings the total to 1001. It borrows an
    // existing artist.
    ASSERT_TRUE(library().exec("INSERT INTO songs (song_title, song_filename, song_artist_id) "
                               "SELECT 'Late', '/music/late.mp3', min(artist_id) FROM artists"));
    core2::async_queue::instance().push(new core2::upload_songs_final_command(0));
    ASSERT_TRUE(wait_until([&] { return uploaded() == library_size + 1; }));
    // Waited for separately, because the new song's id arriving does not show that the moves have
    // been stored.
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM songs WHERE song_server_id LIKE 'moved-%'") == 5; }));
    on_library_worker();
    const std::string log = testing::internal::GetCapturedStdout();

    const auto after = songs_now();
    expect_only_acknowledged_songs_uploaded(service->acknowledged());
    for (const auto& [id, old] : before) {
        // at() throws if a song has disappeared, which fails the test.
        song_state now = after.at(id);
        if (tagged.count(id)) {
            EXPECT_EQ(now.title, "Heard " + tagged[id]);
            EXPECT_EQ(now.genre, "Tagged");
            // New artist and album names lead to other rows, while the file name and duration
            // belong to the file and stay.
            EXPECT_NE(now.artist, old.artist);
            EXPECT_NE(now.album, old.album);
            EXPECT_EQ(now.filename, old.filename);
            EXPECT_EQ(now.duration, old.duration);
        } else {
            // Only the service's ids may differ for an untagged song; with the old ones put back,
            // the rest must be equal.
            now.server_id = old.server_id;
            now.upload_id = old.upload_id;
            EXPECT_EQ(now, old) << id;
        }
    }
    // Each tagged song was uploaded again under its own local id with its new tags.
    json_array last;
    // With ten uploads before the tags, index 10 is the first one after them. Which tagged song it
    // carries is left open.
    read_array(params_of(stand_in->received(3)[uploads_before_tags]), "songs", last);
    ASSERT_EQ(last.size(), 1u);
    const std::string local = last[0].as_object().at("localId").as_string();
    EXPECT_TRUE(tagged.count(std::stoll(local)));
    EXPECT_EQ(last[0].as_object().at("artist").as_string(), "Tag Artist");

    // The log holds no challenge answer.
    const std::string challenge = "c4a";
    const int answer = static_cast<int>(murmur_hash2_published(challenge.data(), 3, core2::default_sign_in_seed));
    // Checks that this answer really was sent; otherwise searching the log for it would prove
    // nothing.
    ASSERT_EQ(params_of(stand_in->received(2).at(0)).at("response"), json_value(answer));
    EXPECT_EQ(log.find(std::to_string(answer)), std::string::npos);
    // The same bits can be printed as a signed or an unsigned number, so both forms are searched
    // for.
    EXPECT_EQ(log.find(std::to_string(static_cast<std::uint32_t>(answer))), std::string::npos);
    EXPECT_TRUE(stand_in->shape_errors().empty());
}

// The service answers 500 to one batch and error 1001 to another, then stops answering in
// the next sign-in's upload: nothing is lost or marked uploaded without the service's answer,
// 1001 signs out, and a later sign-in finishes the upload.
TEST_F(EndToEnd, FailuresInTheMiddleLoseNothing)
{
    upload_due();
    // Uploads are counted from 0, so these are the second and fourth batches. Two lost batches of
    // 100 leave 800 songs uploaded, and all ten requests are still sent.
    service->fail_upload(1, stand_in_reply::http_status(500));
    service->fail_upload(3, stand_in_reply::error(1001, "Unknown user"));
    ASSERT_EQ(sign_in(), 0);
    ASSERT_TRUE(wait_until([&] { return service->upload_requests() == 10; }));
    ASSERT_TRUE(wait_until([&] { return uploaded() == 800; }));
    on_library_worker();
    EXPECT_FALSE(core_session::instance().is_logged_in());
    EXPECT_EQ(core2::settings_store::instance().get("user_id"), "");
    EXPECT_EQ(count("SELECT count(*) FROM songs"), library_size);
    // Kept as a copy because the service is replaced further down.
    std::set<std::string> acknowledged = service->acknowledged();
    expect_only_acknowledged_songs_uploaded(acknowledged);

    // Signed in again, the service stops answering in the middle of the upload.
    service->fail_upload(10, stand_in_reply::empty().after(std::chrono::seconds(3)));
    ASSERT_EQ(sign_in(), 0);
    ASSERT_TRUE(wait_until([&] { return service->upload_requests() == 11; }));
    stand_in.reset();
    // Nothing is supposed to change here, so there is no condition to poll for; the pause gives a
    // wrong update time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    on_library_worker();
    EXPECT_EQ(uploaded(), 800);
    expect_only_acknowledged_songs_uploaded(acknowledged);

    // A later sign-in, the service back, finishes the upload.
    core_session::instance().set_logged_in(false);
    core2::settings_store::instance().set("is_trusted", "false");
    // With the old service moved aside, open_service() has none to destroy, and the old one lives
    // until the test ends.
    auto previous = std::move(service);
    open_service();
    ASSERT_EQ(sign_in(), 0);
    ASSERT_TRUE(wait_until([&] { return uploaded() == library_size; }));
    on_library_worker();
    // The new service acknowledges only what it received, so its ids are added to those of the
    // first.
    for (const std::string& id : service->acknowledged())
        acknowledged.insert(id);
    expect_only_acknowledged_songs_uploaded(acknowledged);
    // Only the 200 missing songs are sent; the 800 already acknowledged are not uploaded again.
    EXPECT_EQ(service->songs_received(), 200u);
}

} // namespace
