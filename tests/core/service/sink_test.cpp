#include "core/service/data_messages.h"
#include "core/service/sink.h"
#include "core/service/upload_messages.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

class Sink : public testing::Test
{
protected:
    void SetUp() override
    {
        use_stand_in(stand_in);
        // The tests insert rows with fixed ids and count whole tables, so rows left by an earlier
        // test would spoil them.
        clear_library();
    }

    core2::core::sink& sink() { return core2::core::sink::instance(); }

    test_support::service_stand_in stand_in;
    test_support::service_links_recorder links;
    core2::communication_manager queue;
};

// A waiting artwork callback fires once, for the first result with status 0 that carries its
// key; results of recognised songs go to their own signal; a failed download keeps it waiting.
TEST_F(Sink, ArtworkCallbacksFireOnceAndOnlyForLibraryResults)
{
    std::vector<std::string> heard;
    sink().add_artwork_callback("k", [&](int status, std::int64_t id, const std::string& path) {
        heard.push_back(std::to_string(status) + ":" + std::to_string(id) + ":" + path);
    });
    int library_signals = 0, identify_signals = 0;
    // The sink outlives the test and the slots capture locals by reference, so both connections
    // are scoped to end with it.
    boost::signals2::scoped_connection a = sink().artwork_ready.connect(
        [&](int status, int tag, const core2::artwork_result_list& list) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(tag, 2);
            EXPECT_EQ(list.size(), 2u);
            ++library_signals;
        });
    boost::signals2::scoped_connection b = sink().connect_identify_artworks(
        [&](int status, int, const core2::artwork_result_list&) {
            EXPECT_EQ(status, 0);
            ++identify_signals;
        });
    const core2::artwork_result_list list = {{"other", {1, "/a/1.jpg"}}, {"k", {5, "/a/5.jpg"}}};

    // Status 1 marks recognised songs: it reaches the identify signal as status 0. Status -1
    // reaches neither signal, which leaves the counts below at 2 and 1.
    sink().on_artwork_download(1, 2, list);
    sink().on_artwork_download(-1, 2, list);
    EXPECT_TRUE(heard.empty());
    sink().on_artwork_download(0, 2, list);
    // The repeat signals the library listeners again, but the callback for "k" was used up by the
    // call before.
    sink().on_artwork_download(0, 2, list);
    EXPECT_EQ(heard, std::vector<std::string>{"0:5:/a/5.jpg"});
    EXPECT_EQ(library_signals, 2);
    EXPECT_EQ(identify_signals, 1);
}

// Each artwork of a reply is downloaded on its own, with priority 0 and the reply's tag.
TEST_F(Sink, ArtworkReplyStartsOneDownloadPerArtwork)
{
    stand_in.reply_json(7, stand_in_reply::result(7, object_of(R"({"artworks":[
        {"songIds":["s1","s2"],"urls":[{"url":"http://a/1.jpg","width":1,"height":1}]},
        {"songIds":["s3"],"urls":[{"url":"http://a/3.jpg","width":1,"height":1},{"url":"http://a/4.jpg"}]}]})")));
    auto* request = new core2::get_artwork_request(core2::core::sink::bind(&core2::core::sink::on_get_artwork), {}, 0);
    // The tag has to be set before the push; it comes back as the database of each download, 3
    // here.
    request->tag = 3;
    queue.push(request);
    // An assertion, because the lines below index both downloads.
    ASSERT_TRUE(wait_until([&] { return links.downloads().size() == 2; }));
    auto downloads = links.downloads();
    EXPECT_EQ(downloads[0].song_ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(downloads[1].urls.size(), 2u);
    EXPECT_EQ(downloads[1].urls[1].url, "http://a/4.jpg");
    EXPECT_EQ(downloads[1].priority, 0);
    EXPECT_EQ(downloads[1].database, 3);
}

// A reply with reassignments is applied by a library command; the completion handler then
// finds the list empty. The upload reply itself is handed over to the upload command.
TEST_F(Sink, ReassignmentsAndUploadRepliesBecomeLibraryCommands)
{
    ASSERT_TRUE(library().exec("INSERT INTO artists (artist_id, artist_name) VALUES (1, 'a');"
                               "INSERT INTO songs (song_id, song_title, song_filename, song_artist_id, song_server_id) "
                               "VALUES (1, 't', '/m/1.mp3', 1, 'old')"));
    stand_in.reply_json(3, stand_in_reply::result(3, object_of(
        R"({"reassign":[{"oldId":"old","uploadId":"u2","newId":"new"}],"songsIds":{"2":"other"}})")));
    // Starting values that a correct run must overwrite: 99 also stands for a null response, and
    // only the handler can turn kept to false.
    std::size_t seen_reassign = 99;
    bool kept = true;
    core2::json_callback upload = core2::core::sink::bind(&core2::core::sink::on_upload_songs);
    exchange(queue, [&](core2::json_callback done) {
        return new core2::upload_songs_request(
            [&, done, upload](core2::json_response* r, core2::json_error* e, bool& keep) {
                // The size is read before upload() runs, because that call hands the reply over
                // and r must not be used afterwards.
                seen_reassign = r ? r->reassign.size() : 99;
                upload(r, e, keep);
                kept = keep;
                bool ignored = true;
                // Called last, once both locals are written, and with a null response since the
                // reply now belongs to the upload command.
                done(nullptr, e, ignored);
            },
            core2::core::sink::bind(&core2::core::sink::on_reassign));
    });
    EXPECT_EQ(seen_reassign, 0u);
    EXPECT_FALSE(kept);
    on_library_worker();
    // Only the reassignment can produce this row: song 1 held 'old', and the reply's other entry
    // names song 2, which is not in the library.
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_server_id = 'new' AND song_upload_id = 'u2'"), 1);
}

TEST_F(Sink, ListensAndFingerprintUploads)
{
    stand_in.reply_json(6, stand_in_reply::result(6, object_of(R"({"uploadedListens":12})")));
    // Capturing starts before the push, since the handler may print as soon as the request is
    // queued.
    testing::internal::CaptureStdout();
    auto* listens =
        new core2::upload_listens_request(core2::core::sink::bind(&core2::core::sink::on_upload_listens), {});
    // Connected after the sink's handler, so it runs once the handler has.
    std::atomic<bool> answered{false};
    listens->completion_signal.connect([&](core2::json_response*, core2::json_error*, bool&) { answered = true; });
    queue.push(listens);
    ASSERT_TRUE(wait_until([&] { return answered.load(); }));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("   uploaded listens = 12\n"), std::string::npos);
    EXPECT_TRUE(links.calls().empty());

    ASSERT_TRUE(library().exec(
        "INSERT INTO artists (artist_id, artist_name) VALUES (1, 'a');"
        "INSERT INTO songs (song_id, song_title, song_filename, song_artist_id) VALUES (4, 't', '/m/4.mp3', 1);"
        "INSERT INTO song_uploads (su_type, su_start_time, su_end_time, su_song_id) VALUES (0, 0, 1, 4), (1, 0, 1, 4)"));
    sink().on_fingerprint_uploaded(-1, 0, 4);
    // Without this wait the count of 2 would prove nothing, as a wrongly posted delete might not
    // have run yet.
    on_library_worker();
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 2);
    // Status 0 removes the song's wishes of both types, 0 and 1, in one go.
    sink().on_fingerprint_uploaded(0, 0, 4);
    on_library_worker();
    EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 0);
}

} // namespace
