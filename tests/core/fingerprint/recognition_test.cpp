#include "fingerprint_test_support.h"

#include "core/service/data_messages.h"
#include "core/service/fingerprint_uploads.h"
#include "core/service/recognition.h"
#include "core/service/sink.h"
#include "support/service_stand_in_recognition.h"

#include <atomic>

namespace {

using core2::pending_identifications;
using core2::recognition;
using result = fingerprint_test::results::result;

class RecognitionTest : public fingerprint_test::with_service
{
protected:
    void TearDown() override { recognition::set_handlers(nullptr, nullptr); }
};

TEST(SongRecognizeKey, PadsTheLocalIdToThirtyTwoDigits)
{
    EXPECT_EQ(core2::song_recognize_key(1234), std::string(28, '0') + "1234");
    EXPECT_EQ(core2::song_recognize_key(7), std::string(31, '0') + "7");
    EXPECT_EQ(core2::song_recognize_key(0).size(), 32u);
}

// A library song: the call carries its key, "fp", little-endian and no frequency; a song without
// an artist changes nothing, a recognised one goes to the tags command with the request's tag.
TEST_F(RecognitionTest, LibrarySongIsAskedForByItsKey)
{
    std::atomic<int> applied{0};
    std::atomic<int> database{-1};
    recognition::set_handlers(
        [&](std::unique_ptr<core2::song_recognize_response> response, int db) {
            EXPECT_EQ(response->song.title, "Known");
            database = db;
            ++applied;
        },
        nullptr);
    std::atomic<int> asked{0};
    test_support::answer_recognitions(stand_in, [&](const std::string&, const std::string&) {
        return ++asked == 1 ? test_support::recognized_song{"Known", "", "", "", "s1"}
                            : test_support::recognized_song{"Known", "Artist", "", "", "s1"};
    });

    core2::core::sink::on_recognize_uploaded(-1, 0, 1234); // a failed upload asks for nothing
    core2::core::sink::on_recognize_uploaded(0, 0, 1234);
    ASSERT_TRUE(service_test::wait_until([&] { return stand_in.received(10).size() == 1; }));
    json_object params = service_test::params_of(stand_in.received(10)[0]);
    EXPECT_EQ(params["songId"].as_string(), std::string(28, '0') + "1234");
    EXPECT_EQ(params["media_type"].as_string(), "fp");
    EXPECT_EQ(params["endian"].as_string(), "L");
    EXPECT_EQ(params.count("frequency"), 0u);
    EXPECT_EQ(params["userId"].as_string(), "user-1");

    core2::core::sink::on_recognize_uploaded(0, 3, 1234);
    ASSERT_TRUE(service_test::wait_until([&] { return applied.load() == 1; }));
    EXPECT_EQ(database.load(), 3);
    EXPECT_TRUE(stand_in.shape_errors().empty());
}

// The outcomes of a clip's identification, each told to the identification the answer is for
// (the upload's key, or the call's), which leaves the registry; the others wait on.
TEST_F(RecognitionTest, ClipOutcomes)
{
    auto& pending = pending_identifications::instance();
    fingerprint_test::results older, newer;
    std::int64_t first = pending.add("hash-a", "/c/a.raw", "raw", "", 11025, older.callback(), 42);

    // A failed upload of the newer clip: it is told -1 and leaves.
    std::int64_t second = pending.add("hash-b", "/c/b.raw", "raw", "", 11025, newer.callback(), 42);
    core2::core::sink::on_identify_uploaded(-1, 0, second);
    EXPECT_EQ(newer.now(), std::vector<result>{result(-1, -1, -1)});
    EXPECT_EQ(pending.size(), 1u);

    // An error answer to the newer clip's call: it is told -1 and leaves.
    second = pending.add("hash-c", "/c/c.raw", "raw", "", 11025, newer.callback(), 42);
    stand_in.script_json(10, {test_support::stand_in_reply::error(7, "busy")});
    core2::core::sink::on_identify_uploaded(0, 0, second);
    ASSERT_EQ(newer.wait(2).size(), 2u);
    EXPECT_EQ(newer.now()[1], result(-1, -1, -1));
    EXPECT_TRUE(service_test::wait_until([&] { return pending.size() == 1; }));
    json_object params = service_test::params_of(stand_in.received(10).at(0));
    EXPECT_EQ(params["songId"].as_string(), "hash-c");
    EXPECT_EQ(params.count("endian"), 0u);
    EXPECT_EQ(params.count("frequency"), 0u);

    // An answer that cannot be read: the newer is told -2 and leaves.
    second = pending.add("hash-d", "/c/d.raw", "raw", "", 11025, newer.callback(), 42);
    stand_in.script_json(10, {test_support::stand_in_reply::empty()});
    core2::core::sink::send_identify_song(second, 0);
    ASSERT_EQ(newer.wait(3).size(), 3u);
    EXPECT_EQ(newer.now()[2], result(-2, -1, -1));
    EXPECT_TRUE(service_test::wait_until([&] { return pending.size() == 1; }));

    // An answer about another clip than the call asked for: the asking one is told -2.
    second = pending.add("hash-e", "/c/e.raw", "raw", "", 11025, newer.callback(), 42);
    bool delete_response = true;
    auto* other = new core2::song_recognize_response;
    other->uploadedSongId = "hash-a";
    other->song.title = "T";
    other->song.artist = "A";
    core2::core::sink::on_identify_song(second, other, nullptr, delete_response);
    EXPECT_TRUE(delete_response);
    delete other;
    EXPECT_EQ(newer.now().back(), result(-2, -1, -1));
    EXPECT_EQ(pending.size(), 1u);

    // An unknown key sends nothing.
    std::size_t calls = stand_in.received(10).size();
    core2::core::sink::send_identify_song(99, 0);
    core2::core::sink::on_identify_uploaded(0, 0, 98);
    core2::core::sink::on_identify_uploaded(-1, 0, 97);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stand_in.received(10).size(), calls);

    // The older clip has been told nothing all along, and still waits.
    EXPECT_TRUE(older.now().empty());
    EXPECT_TRUE(pending.find(first));
}

// Two clips out, and the service does not recognise the newer: the newer is told "not
// recognised" and leaves; the older, still waiting, hears nothing.
TEST_F(RecognitionTest, NotRecognisedReachesTheClipItNames)
{
    auto& pending = pending_identifications::instance();
    fingerprint_test::results older, newer;
    const std::int64_t first = pending.add("hash-old", "/c/old.raw", "raw", "", 11025, older.callback(), 42);
    const std::int64_t second = pending.add("hash-new", "/c/new.raw", "raw", "", 11025, newer.callback(), 42);
    test_support::answer_recognitions(stand_in, [](const std::string&, const std::string&) { return std::nullopt; });

    core2::core::sink::on_identify_uploaded(0, 0, second);
    ASSERT_EQ(newer.wait(1).size(), 1u);
    EXPECT_EQ(newer.now()[0], result(-10, -1, -1));
    EXPECT_TRUE(service_test::wait_until([&] { return pending.size() == 1; }));
    EXPECT_FALSE(pending.find(second));
    EXPECT_TRUE(pending.find(first));
    EXPECT_TRUE(older.now().empty());
}

} // namespace
