/*
 * Checks the service messages on their own, without a queue or a server. Requests and responses
 * are built in memory, asked to write or read JSON, and compared with literal objects. Two small
 * helpers collect what a message writes into an empty object, so a comparison sees that message's
 * members and no others. The later tests cover the rules around the messages: the bits of peer
 * addresses, the merging of id maps, the registry that makes a response from a call id, and the
 * masking of secrets.
 */
#include "core/service/account_messages.h"
#include "core/service/data_messages.h"
#include "core/service/login_messages.h"
#include "core/service/peer_messages.h"
#include "core/service/upload_messages.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using service_test::object_of;

namespace {

// The object also receives the product and version members that requests share, which the caller
// has to remove before comparing.
json_object params_written(core2::json_request_base& request)
{
    json_object p;
    request.write_params(p);
    return p;
}

// Used after read_result to see which members a response leaves out when it is written back.
json_object result_written(core2::json_response& response)
{
    json_object r;
    response.write_result(r);
    return r;
}

// The members a request writes beyond the envelope's, for cases where what is left out
// matters.
TEST(ServiceMessages, RequestsWriteOnlyTheMembersTheirRulesAllow)
{
    struct write_case
    {
        const char* name;
        // Runs twice per case, since the read-back check needs a second request of the same class.
        std::function<core2::json_request_base*()> make;
        // Compared as a whole, so every member beyond the three shared ones has to be listed, even
        // an empty userId.
        const char* params;
    };
    using namespace core2;
    const write_case cases[] = {
        {"login has no userId", [] { return new login_request({}, {}); },
         R"({"requestTrustedStatus":1})"},
        {"challenge answer with the high bit", [] {
             auto* r = new login_challenge_request({}, {});
             r->userId = "u";
             // 4294967295 has all 32 bits set, which as an int is -1, and that is the form
             // expected in the JSON.
             r->response = static_cast<int>(4294967295u);
             return r;
         },
         R"({"userId":"u","debug":1,"response":-1})"},
        {"song with a title only", [] {
             // The track is never set and must not be written, although the local id and title
             // are. An empty list of songs, by contrast, is still written as [].
             auto* r = new upload_songs_request({}, {});
             upload_song_json_t song;
             song.localId = "1";
             song.title = "t";
             r->songs.push_back(song);
             return r;
         },
         R"({"userId":"","songs":[{"localId":"1","title":"t"}]})"},
        {"no songs", [] { return new upload_songs_request({}, {}); }, R"({"userId":"","songs":[]})"},
        {"recognition without frequency and endian", [] {
             // Frequency and endian are left out while unset, whereas the next case shows the song
             // id and media type written even when empty.
             auto* r = new song_recognize_request({}, {});
             r->songId = "9";
             r->media_type = "fp";
             return r;
         },
         R"({"userId":"","songId":"9","media_type":"fp"})"},
        {"recognition with frequency and endian", [] {
             auto* r = new song_recognize_request({}, {});
             r->frequency = 11025;
             r->endian = "L";
             return r;
         },
         R"({"userId":"","songId":"","media_type":"","frequency":11025,"endian":"L"})"},
        {"password reset", [] {
             // With resetPassword at 1 the old password is not sent although it is set here, and
             // neither is the new one.
             auto* r = new account_change_password_request({}, {});
             r->resetPassword = 1;
             r->oldPassword = 5;
             r->account = "ann";
             return r;
         },
         R"({"userId":"","resetPassword":1,"account":"ann"})"},
        {"password change without account", [] {
             // Without a reset both passwords and the zero flag are sent, and the unset account is
             // left out. 2147483648 has only the top bit set, which as an int is -2147483648.
             auto* r = new account_change_password_request({}, {});
             r->oldPassword = 5;
             r->newPassword = static_cast<int>(2147483648u);
             return r;
         },
         R"({"userId":"","oldPassword":5,"newPassword":-2147483648,"resetPassword":0})"},
        {"sign-in without e-mail", [] {
             auto* r = new account_register_request({}, {});
             r->account = "ann";
             r->password = 3;
             r->login = true;
             return r;
         },
         R"({"userId":"","account":"ann","password":3,"login":true})"},
        {"new account with e-mail", [] {
             // Only the e-mail is optional: the account, password and login flag are written with
             // their initial values, and the key is spelled "e-mail" unlike the member.
             auto* r = new account_register_request({}, {});
             r->email = "a@b.c";
             return r;
         },
         R"({"userId":"","account":"","password":0,"login":false,"e-mail":"a@b.c"})"},
        {"features by user id", [] {
             // A set user id replaces the account name, and the empty list of removals is left
             // out. The next case shows the reverse of both.
             auto* r = new account_set_features_request({}, {});
             r->userId = "u";
             r->account = "ann";
             r->add = {"3"};
             return r;
         },
         R"({"userId":"u","add":["3"]})"},
        {"features by account", [] {
             auto* r = new account_set_features_request({}, {});
             r->account = "ann";
             r->remove = {"4"};
             return r;
         },
         R"({"account":"ann","remove":["4"]})"},
        {"artwork without songs", [] { return new get_artwork_request({}, {}, 0); },
         R"({"userId":"","songs":[]})"},
    };
    for (const write_case& c : cases) {
        std::unique_ptr<json_request_base> request(c.make());
        json_object written = params_written(*request);
        // An erase count of 1 proves that the member was written, and removing it leaves just the
        // members the case lists.
        for (const char* base : {"product", "productVersion", "APIVersion"})
            EXPECT_EQ(written.erase(base), 1u) << c.name << " " << base;
        EXPECT_EQ(json_value(written), json_value(object_of(c.params))) << c.name;

        // What a request writes, its reader reads back.
        std::unique_ptr<json_request_base> again(c.make());
        json_object envelope;
        request->to_json(envelope);
        again->from_json(envelope);
        json_object again_envelope;
        again->to_json(again_envelope);
        EXPECT_EQ(json_value(again_envelope), json_value(envelope)) << c.name;
    }
}

// Members missing from a reply keep the values the response was constructed with, and numbers that
// aren't plain ints are converted in a fixed way.
TEST(ServiceMessages, ReadingKeepsInitialValuesAndTruncatesNumbers)
{
    core2::login_response login;
    login.from_json(object_of(R"({"id":1,"result":{}})"));
    EXPECT_EQ(login.challenge, "");
    core2::login_challenge_response challenge;
    // There is no "result" member at all here, unlike the empty one above, and the status must
    // still be "not trusted".
    challenge.from_json(object_of(R"({"id":2})"));
    EXPECT_EQ(challenge.status, "not trusted");

    core2::upload_listens_response listens;
    listens.read_result(object_of(R"({})"));
    EXPECT_EQ(listens.uploadedListens, 0);

    struct number_case
    {
        const char* text;
        int expected;
    };
    // Fractions are cut toward zero, so -3.9 gives -3. Values from 2^31 up to 2^32 - 1 keep their
    // low 32 bits: 4294967295 - 4294967296 is -1. The huge 1e300 gives 0.
    for (const number_case& c : {number_case{"3.9", 3}, {"-3.9", -3}, {"-1", -1}, {"4294967295", -1},
                                 {"2147483648", -2147483647 - 1}, {"1e300", 0}}) {
        core2::account_set_features_response r;
        r.read_result(object_of(std::string(R"({"added":)") + c.text + "}"));
        EXPECT_EQ(r.added, c.expected) << c.text;
    }
    json_object written;
    write_int(written, "n", -1);
    std::string text;
    json_value(written).serialize(text);
    // Integers are serialized with six decimals. The reader's cut toward zero turns such text back
    // into the same integer.
    EXPECT_EQ(text, R"({"n":-1.000000})");
}

// Every element of a list of records starts fresh: a missing key keeps the record's default,
// never the value of the element before it.
TEST(ServiceMessages, ListsOfRecordsStartEachElementFresh)
{
    core2::get_mood_map_response moods;
    // Only the middle relation has a value. The first shows the default, and the third would show
    // 0.5 if the elements shared one record while being read.
    moods.read_result(object_of(R"({"moods":[{"relations":[{"mood":1},{"mood":2,"relation":0.5},{"mood":3}]}]})"));
    ASSERT_EQ(moods.moods.size(), 1u);
    const auto& relations = moods.moods[0].relations;
    ASSERT_EQ(relations.size(), 3u);
    EXPECT_EQ(relations[0].relation, 0.0);
    EXPECT_EQ(relations[1].relation, 0.5);
    EXPECT_EQ(relations[2].relation, 0.0);

    core2::upload_listens_request listens({}, {});
    listens.read_params(object_of(R"({"listens":[{"songId":"a","mode":"m"},{"songId":"b"}]})"));
    ASSERT_EQ(listens.listens.size(), 2u);
    EXPECT_EQ(listens.listens[0].mode, "m");
    EXPECT_EQ(listens.listens[1].mode, "");

    core2::get_account_online_peers_response peers;
    // The second peer has neither ports nor addresses, so a port of 7 or the list [1,2] showing up
    // there would have come from the first.
    peers.read_result(object_of(R"({"peers":[{"userId":"a","publicPort":7,"privateAddresses":[1,2]},{"userId":"b"}]})"));
    ASSERT_EQ(peers.peers.size(), 2u);
    EXPECT_EQ(peers.peers[0].publicPort, 7);
    EXPECT_EQ(peers.peers[1].publicPort, 0);
    EXPECT_TRUE(peers.peers[1].privateAddresses.empty());

    core2::get_account_online_peers_response none;
    none.read_result(object_of(R"({"peers":[]})"));
    EXPECT_TRUE(none.peers.empty());
}

TEST(ServiceMessages, PeerAddressesKeepTheirBitsThroughJson)
{
    core2::peer_json_t peer;
    peer.userId = "p";
    peer.publicPort = 40000;
    peer.privatePort = 5000;
    // 3232235521 as an unsigned number, which is past the largest int and so is held as
    // -1062731775. The cast back to unsigned below has to give the same bits.
    peer.publicAddress = static_cast<int>(0xC0A80001u);
    peer.privateAddresses = {static_cast<int32_t>(0xFFFFFFFFu), 10};
    json_object o;
    // The default peer checks that empty and zero members survive the trip as well.
    core2::write_peers(o, "peers", {peer, core2::peer_json_t{}});
    std::string text;
    // Goes through text rather than handing the object over, so the way numbers are printed and
    // parsed is part of the check.
    json_value(o).serialize(text);
    std::vector<core2::peer_json_t> back;
    core2::read_peers(object_of(text), "peers", back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], peer);
    EXPECT_EQ(static_cast<uint32_t>(back[0].publicAddress), 0xC0A80001u);
    EXPECT_EQ(back[1], core2::peer_json_t{});
}

// The reply has two maps from local id to an id, and the response merges them into one entry per
// local id.
TEST(ServiceMessages, UploadSongsReplyMapsLocalIdsToBothIds)
{
    core2::upload_songs_response r;
    r.read_result(object_of(R"({"songsIds":{"1":"s1","2":"s2"},"songsUploadIds":{"2":"u2","3":"u3"},
                                "fingerprint":{"offset":30,"length":20,"full":["u2"]}})"));
    // The two maps name 1, 2 and 2, 3, which makes three entries. The size is checked first
    // because operator[] below would add a missing key.
    ASSERT_EQ(r.songs.size(), 3u);
    EXPECT_EQ(r.songs["1"].upload_id, "");
    EXPECT_EQ(r.songs["2"].server_id, "s2");
    EXPECT_EQ(r.songs["3"].server_id, "");
    EXPECT_EQ(r.fingerprint.offset, 30);
    EXPECT_EQ(r.fingerprint.full, std::vector<std::string>{"u2"});
    // The reply has no "preview" at all, so its block keeps the defaults.
    EXPECT_EQ(r.preview.offset, 0);
    EXPECT_TRUE(r.preview.full.empty());

    // Written back, an empty id leaves its map entry out.
    json_object written = result_written(r);
    // Song 3 has no server id and song 1 no upload id, so each is missing from one of the maps.
    EXPECT_EQ(written.at("songsIds"), json_value(object_of(R"({"1":"s1","2":"s2"})")));
    EXPECT_EQ(written.at("songsUploadIds"), json_value(object_of(R"({"2":"u2","3":"u3"})")));
}

TEST(ServiceMessages, TagsAndRecognitionReplies)
{
    core2::get_tags_response tags;
    tags.read_result(object_of(R"({"songs":{"b":{"title":"t2","artist":"a2"},"a":{"title":"t","artist":"a","album":"x","genre":"g"}}})"));
    ASSERT_EQ(tags.songs.size(), 2u);
    EXPECT_EQ(tags.songs["b"].genre, "");
    json_object written = result_written(tags);
    // Album and genre are empty for "b" and are therefore not written.
    EXPECT_EQ(written.at("songs").as_object().at("b"), json_value(object_of(R"({"title":"t2","artist":"a2"})")));

    core2::song_recognize_response recognized;
    // Without a "song" member the recognized song stays empty instead of failing the read.
    recognized.read_result(object_of(R"({"uploadedSongId":"5"})"));
    EXPECT_EQ(recognized.uploadedSongId, "5");
    EXPECT_EQ(recognized.song.title, "");
    EXPECT_EQ(recognized.song.songId, "");
}

TEST(ServiceMessages, HighPriorityArtworkIsAheadUnderTheSameMethod)
{
    core2::get_artwork_high_priority_request r({}, {}, 5);
    // The argument 5 is raised by 1000, which puts it ahead of the ordinary artwork request made
    // with the same argument.
    EXPECT_EQ(r.priority, 1005);
    EXPECT_EQ(r.id, 8);
    EXPECT_EQ(r.method, "get_artwork");
    // The method is the same as for id 7, so the response class has to be chosen by id. The caller
    // owns what create() returns.
    std::unique_ptr<core2::json_response> response(core2::response_registry::instance().create(8));
    EXPECT_NE(dynamic_cast<core2::get_artwork_high_priority_response*>(response.get()), nullptr);
}

TEST(ServiceMessages, RegistryKnowsEachCallOnceAndNothingElse)
{
    auto& registry = core2::response_registry::instance();
    for (int id = 1; id <= 16; ++id) {
        std::unique_ptr<core2::json_response> r(registry.create(id));
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->id, id);
    }
    // An unknown id gives a null pointer, not a default response.
    EXPECT_EQ(registry.create(0), nullptr);
    EXPECT_EQ(registry.create(99), nullptr);
    // Id 3 is already taken, so add() has to refuse. The registry is shared by the whole process,
    // and a replaced entry would change the class other tests receive.
    EXPECT_FALSE(registry.add(3, core2::make_response<core2::json_empty_response>));
    std::unique_ptr<core2::json_response> still(registry.create(3));
    EXPECT_NE(dynamic_cast<core2::upload_songs_response*>(still.get()), nullptr);
}

TEST(ServiceMessages, LoggedCopyHidesPasswordsAndChallengeAnswers)
{
    json_object o = object_of(R"({"params":{"password":-5,"oldPassword":1,"newPassword":2,"response":77,
                                  "account":"ann","nested":[{"password":"x"}]}})");
    // Masks the object in place and at any depth shown here, including objects inside a list.
    // Numbers and strings alike become the string "***", while the account name stays readable.
    core2::mask_secrets(o);
    EXPECT_EQ(json_value(o), json_value(object_of(R"({"params":{"password":"***","oldPassword":"***",
        "newPassword":"***","response":"***","account":"ann","nested":[{"password":"***"}]}})")));
}

} // namespace
