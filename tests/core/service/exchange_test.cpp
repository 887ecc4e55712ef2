#include "core/service/account_messages.h"
#include "core/service/core_session.h"
#include "core/service/data_messages.h"
#include "core/service/login_messages.h"
#include "core/service/peer_messages.h"
#include "core/service/upload_messages.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

using maker = std::function<core2::json_request_base*(core2::json_callback)>;

// One call: how the sender builds it, what must arrive, and a reply that sets every member
// of its response in the form the response writes back.
struct call_case
{
    // Labels failures. It differs from the method where two calls share one, as login_challenge
    // does with "login".
    const char* name;
    int id;
    const char* method;
    int priority;
    // Runs several times per case, once for the probe and once for each exchange, so it has to
    // build a complete new request every time.
    maker make;
    // Compared key by key, so members left out here may still be sent: upload_playlists sets a
    // userId that its entry doesn't list. The value of a listed key has to match as a whole.
    const char* sent_params;
    // Doubles as the reply and as the expected write-back, so it has to hold what the response
    // writes, including an empty "reassign" list and the userId "u1" that the test looks for.
    const char* result;
    // A reference because std::type_info can't be copied. The object behind typeid lives until the
    // program ends, so the reference stays valid in every copy of the table.
    const std::type_info& response_type;
};

// Takes and returns the concrete request type, so a maker can go on setting members that the base
// class doesn't have.
template <class Request> Request* with_user(Request* r)
{
    r->userId = "user-7";
    return r;
}

std::vector<call_case> every_call()
{
    using namespace core2;
    return {
        {"login", 1, "login", 110, [](json_callback c) { return new login_request(c, {}); },
         R"({"requestTrustedStatus":1})", R"({"userId":"u1","reassign":[],"challenge":"abc"})",
         typeid(login_response)},
        {"login_challenge", 2, "login", 0,
         [](json_callback c) {
             // "debug":1 is expected although nothing here sets it, so it has to come from the
             // request itself.
             auto* r = with_user(new login_challenge_request(c, {}));
             r->response = -5;
             return r;
         },
         R"({"userId":"user-7","debug":1,"response":-5})", R"({"userId":"u1","reassign":[],"status":"trusted"})",
         typeid(login_challenge_response)},
        {"upload_songs", 3, "upload_songs", 0,
         [](json_callback c) {
             // The song sets three members, and the expected element holds exactly those three, so
             // a member written for an unset field would fail. In the reply, "13" has a server id
             // but no upload id, which the response has to keep apart when it writes the two maps
             // back.
             auto* r = with_user(new upload_songs_request(c, {}));
             upload_song_json_t song;
             song.localId = "12";
             song.title = "T";
             song.track = 4;
             r->songs.push_back(song);
             return r;
         },
         R"({"userId":"user-7","songs":[{"localId":"12","title":"T","track":4}]})",
         R"({"userId":"u1","reassign":[],"songsIds":{"12":"s12","13":"s13"},"songsUploadIds":{"12":"up12"},
             "fingerprint":{"offset":30,"length":20,"full":["up12"],"part":[]},
             "preview":{"offset":0,"length":0,"full":[],"part":["up12"]}})",
         typeid(upload_songs_response)},
        {"upload_playlists", 4, "upload_playlists", 0,
         [](json_callback c) {
             auto* r = with_user(new upload_playlists_request(c, {}));
             r->playlists.push_back(playlist_json_t{"P", {"a", "b"}});
             return r;
         },
         R"({"playlists":[{"name":"P","songs":["a","b"]}]})",
         R"({"userId":"u1","reassign":[],"uploadedPlaylists":1})", typeid(upload_playlists_response)},
        {"get_mood_map", 5, "get_mood_map", 50,
         [](json_callback c) {
             auto* r = with_user(new get_mood_map_request(c, {}));
             r->songs = {"s1"};
             return r;
         },
         R"({"songs":["s1"]})",
         R"({"userId":"u1","reassign":[],"moods":[{"relations":[{"mood":1,"relation":0.5}],"songs":["s1"]}]})",
         typeid(get_mood_map_response)},
        {"upload_listens", 6, "upload_listens", 0,
         [](json_callback c) {
             auto* r = with_user(new upload_listens_request(c, {}));
             // Filled by position: song id, end time, date, time zone, source type, action, mode.
             // The values all differ, so two members swapped in the record would show up in the
             // JSON.
             r->listens.push_back(listen_json_t{"s1", 100, 200, -60, "album", "play", "normal"});
             return r;
         },
         R"({"listens":[{"songId":"s1","endTime":100,"date":200,"timeZone":-60,"sourceType":"album",
             "action":"play","mode":"normal"}]})",
         R"({"userId":"u1","reassign":[],"uploadedListens":12})", typeid(upload_listens_response)},
        {"get_artwork", 7, "get_artwork", 3,
         [](json_callback c) {
             // The third argument is the priority and is taken as it is, 3 giving 3. The
             // high-priority request below turns its 5 into 1005.
             auto* r = with_user(new get_artwork_request(c, {}, 3));
             r->songs = {"s1", "s2"};
             return r;
         },
         R"({"songs":["s1","s2"]})",
         R"({"userId":"u1","reassign":[],"artworks":[{"songIds":["s1"],"urls":[{"url":"http://x/1.jpg","width":10,"height":20}]}]})",
         typeid(get_artwork_response)},
        {"get_artwork_high_priority", 8, "get_artwork", 1005,
         [](json_callback c) { return with_user(new get_artwork_high_priority_request(c, {}, 5)); },
         R"({"songs":[]})", R"({"userId":"u1","reassign":[],"artworks":[]})",
         typeid(get_artwork_high_priority_response)},
        {"artwork_preference", 9, "artwork_preference", 0,
         [](json_callback c) {
             auto* r = with_user(new artwork_preference_request(c, {}));
             r->preferences.push_back(artwork_preference_json_t{"s1", "http://x/1.jpg"});
             return r;
         },
         R"({"preferences":[{"songId":"s1","url":"http://x/1.jpg"}]})",
         R"({"userId":"u1","reassign":[],"artworkPreferences":2.5})", typeid(artwork_preference_response)},
        {"song_recognize", 10, "song_recognize", 80,
         [](json_callback c) {
             auto* r = with_user(new song_recognize_request(c, {}));
             // Frequency and endian stay unset here; the message tests cover when they are
             // written.
             r->songId = "55";
             r->media_type = "fp";
             return r;
         },
         R"({"songId":"55","media_type":"fp"})",
         R"({"userId":"u1","reassign":[],"uploadedSongId":"55",
             "song":{"title":"t","artist":"a","album":"b","genre":"g","songId":"srv"}})",
         typeid(song_recognize_response)},
        {"get_tags", 11, "get_tags", 0,
         [](json_callback c) {
             auto* r = with_user(new get_tags_request(c, {}));
             // In the reply, "s1" has no genre and "s2" no album. Both have to be missing again
             // when the response is written back, or the comparison of the whole result fails.
             r->songs = {"s1"};
             return r;
         },
         R"({"songs":["s1"]})",
         R"({"userId":"u1","reassign":[],"songs":{"s1":{"title":"t","artist":"a","album":"b"},"s2":{"title":"u","artist":"c","genre":"g"}}})",
         typeid(get_tags_response)},
        {"account_register", 12, "account_register", 100,
         [](json_callback c) {
             auto* r = with_user(new account_register_request(c, {}));
             r->account = "ann";
             r->password = -1;
             r->login = true;
             return r;
         },
         R"({"account":"ann","password":-1,"login":true})", R"({"userId":"u1","reassign":[],"account":"ann"})",
         typeid(account_register_response)},
        {"account_set_features", 13, "account_set_features", 0,
         [](json_callback c) {
             // Built without with_user: once a user id is set, this request sends that in place of
             // the account name, and the expected "account" would be missing.
             auto* r = new account_set_features_request(c, {});
             r->account = "ann";
             r->add = {"7"};
             return r;
         },
         R"({"account":"ann","add":["7"]})",
         R"({"userId":"u1","reassign":[],"account":"ann","added":1,"removed":0})",
         typeid(account_set_features_response)},
        {"account_get_features", 14, "account_get_features", 0,
         [](json_callback c) { return with_user(new account_get_features_request(c, {})); }, R"({})",
         R"({"userId":"u1","reassign":[],"account":"ann","features":["7","9"]})",
         typeid(account_get_features_response)},
        {"account_change_password", 15, "account_change_password", 90,
         [](json_callback c) {
             auto* r = with_user(new account_change_password_request(c, {}));
             r->oldPassword = 1;
             // The smallest int is written as a subtraction because 2147483648 doesn't fit an int,
             // and the minus sign applies only after the literal is read.
             r->newPassword = -2147483647 - 1;
             return r;
         },
         R"({"oldPassword":1,"newPassword":-2147483648,"resetPassword":0})",
         R"({"userId":"u1","reassign":[],"account":"ann"})", typeid(account_change_password_response)},
        {"get_account_online_peers", 16, "get_account_online_peers", 90,
         [](json_callback c) { return with_user(new get_account_online_peers_request(c, {})); }, R"({})",
         R"({"userId":"u1","reassign":[],"account":"ann","p2pSessionId":"p","relayAddress":-1062731775,
             "relayPort":4000,"peers":[{"userId":"v","publicPort":1,"privatePort":2,"publicAddress":3,
             "privateAddresses":[-1,5]}]})",
         typeid(get_account_online_peers_response)},
        {"get_song_peers", 17, "get_song_peers", 90,
         [](json_callback c) {
             auto* r = with_user(new get_song_peers_request(c, {}));
             r->songId = "srv7";
             return r;
         },
         R"({"songId":"srv7"})",
         R"({"userId":"u1","reassign":[],"account":"ann","p2pSessionId":"q","relayAddress":1,"relayPort":2,
             "peers":[{"userId":"w","publicPort":65535,"privatePort":3,"publicAddress":-1,"privateAddresses":[]}]})",
         typeid(get_song_peers_response)},
    };
}

class ServiceExchange : public testing::Test
{
protected:
    void SetUp() override { use_stand_in(stand_in); }

    test_support::service_stand_in stand_in;
    core2::communication_manager queue;
};

// Every call goes through the queue and the HTTP client to the stand-in: what arrives has the
// call's id, method and members, and each of the four kinds of reply reaches the handler as
// the response class of the call, the error, or nothing.
TEST_F(ServiceExchange, EveryCallSendsItsMembersAndReadsEachKindOfReply)
{
    for (const call_case& c : every_call()) {
        SCOPED_TRACE(c.name);
        const json_object result = object_of(c.result);
        // Picks the id of another call, never the call's own: 1 gives 2, 15 gives 16, 16 gives 1
        // and 17 gives 2. The last reply is thus well formed and wrong only in its id.
        const int foreign = c.id % 16 + 1;
        // The four replies are served in this order, one to each exchange below. An exchange added
        // or moved in this loop has to be matched here.
        stand_in.script_json(c.id, {stand_in_reply::result(c.id, result), stand_in_reply::error(7, "no such song"),
                                    stand_in_reply::text("<html>busy</html>"),
                                    stand_in_reply::result(foreign, result)});

        // The request as it arrives.
        std::unique_ptr<core2::json_request_base> probe(c.make({}));
        // The probe is never queued. It exists to read the priority, which isn't among the members
        // checked in the received JSON.
        EXPECT_EQ(probe->priority, c.priority);

        outcome answered = exchange(queue, c.make);
        // Stops the test on a null response, because the lines below dereference it. The remaining
        // calls in the table are then not run.
        ASSERT_TRUE(answered.response) << "no response";
        // typeid of the dereferenced pointer gives the dynamic type and the match is exact, so a
        // base class or the response of a sibling call would fail.
        EXPECT_EQ(typeid(*answered.response), c.response_type);
        EXPECT_FALSE(answered.error);
        // Comparing the whole result shows that reading and writing back lost no member and added
        // none.
        EXPECT_EQ(answered.response_json.at("result"), json_value(result));
        EXPECT_EQ(answered.response->userId, "u1");

        auto received = stand_in.received(c.id);
        // Checked before the other three exchanges run, while exactly one request with this id
        // should have arrived.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].at("id"), json_value(c.id));
        EXPECT_EQ(received[0].at("method").as_string(), c.method);
        EXPECT_EQ(received[0].at("jsonrpc").as_string(), "2.0");
        const json_object params = params_of(received[0]);
        EXPECT_EQ(params.at("product").as_string(), "desktop.windows");
        EXPECT_EQ(params.at("productVersion"), json_value(0));
        EXPECT_EQ(params.at("APIVersion"), json_value(0));
        // An absent key is compared as a default json_value, so it is reported under its name and
        // the loop goes on.
        for (const auto& [key, value] : object_of(c.sent_params))
            EXPECT_EQ(params.count(key) ? params.at(key) : json_value(), value) << key;

        // The second scripted reply: the handler gets the server's code and message, and no
        // response object.
        outcome error = exchange(queue, c.make);
        EXPECT_TRUE(error.called);
        EXPECT_FALSE(error.response);
        EXPECT_TRUE(error.error);
        EXPECT_EQ(error.code, 7);
        EXPECT_EQ(error.message, "no such song");

        // The strings only label a failure. Which reply is served depends on the script, whose
        // third entry is the malformed body and whose fourth is the foreign id. Both have to end
        // in a call to the handler with neither response nor error.
        for (const char* kind : {"malformed body", "foreign id"}) {
            outcome nothing = exchange(queue, c.make);
            EXPECT_TRUE(nothing.called) << kind;
            EXPECT_FALSE(nothing.response) << kind;
            EXPECT_FALSE(nothing.error) << kind;
        }
    }
    // The streamed message is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(stand_in.shape_errors().empty()) << stand_in.shape_errors().front();
}

// Only a login's params go without "userId"; the feature change names the account by user id
// when it has one, else by name.
TEST_F(ServiceExchange, UserIdIsSentByEveryCallButLogin)
{
    for (const call_case& c : every_call()) {
        exchange(queue, c.make);
        const json_object params = params_of(stand_in.received(c.id).back());
        // Id 1 is the login. Id 13 is the feature change, which the table builds with an account
        // name and no user id, so it has none to send.
        EXPECT_EQ(params.count("userId"), c.id == 1 || c.id == 13 ? 0u : 1u) << c.name;
    }
    exchange(queue, [](core2::json_callback cb) {
        auto* r = new core2::account_set_features_request(cb, {});
        // With both members set, the user id wins and the account name is left out.
        r->userId = "user-7";
        r->account = "ann";
        return r;
    });
    // The loop above has already sent one request with id 13, so the last one received is the one
    // built here.
    const json_object params = params_of(stand_in.received(13).back());
    EXPECT_EQ(params.at("userId").as_string(), "user-7");
    EXPECT_EQ(params.count("account"), 0u);
}

// An empty body and an HTTP 500 end the same way: the handler is called once per request with
// neither a response nor an error, so a caller waiting for completion isn't left hanging.
TEST_F(ServiceExchange, TransportFailureAndEmptyBodyGiveNothing)
{
    stand_in.script_json(3, {stand_in_reply::empty(), stand_in_reply::http_status(500)});
    auto make = [](core2::json_callback c) { return new core2::upload_songs_request(c, {}); };
    for (int i = 0; i < 2; ++i) {
        outcome o = exchange(queue, make);
        EXPECT_TRUE(o.called);
        EXPECT_FALSE(o.response);
        EXPECT_FALSE(o.error);
    }
}

// A reply with reassignments reaches the reassign handler first, with the same response and
// flag; a handler that takes the response keeps it alive past the exchange.
TEST_F(ServiceExchange, ReassignHandlerRunsFirstWithTheSameResponse)
{
    stand_in.reply_json(3, stand_in_reply::result(3, object_of(
                                                          R"({"reassign":[{"oldId":"o","uploadId":"u","newId":"n"}]})")));
    std::vector<std::string> order;
    core2::json_response* seen = nullptr;
    // The maker wraps exchange()'s completion in a callback of its own to record when it runs. The
    // wrapper has to pass the call on, or the outcome would never see the response.
    outcome o = exchange(queue, [&](core2::json_callback completion) {
        // The completion is captured by value because the maker's parameter is gone by the time
        // the reply arrives. The order list and the pointer are captured by reference, as both
        // outlive the exchange.
        return new core2::upload_songs_request(
            [&, completion](core2::json_response* r, core2::json_error* e, bool& keep) {
                order.push_back("completion");
                // The pointer is null until the reassign handler sets it, so this also fails if
                // the completion runs first.
                EXPECT_EQ(r, seen);
                completion(r, e, keep);
            },
            [&](core2::json_response* r, core2::json_error*, bool& keep) {
                order.push_back("reassign");
                seen = r;
                // The flag is already true when the reassign handler is entered.
                EXPECT_TRUE(keep);
                // A failed ASSERT here returns from the lambda only, not from the test; it guards
                // the index on the next line.
                ASSERT_EQ(r->reassign.size(), 1u);
                // The extra parentheses keep the macro from splitting the braced list at its
                // commas.
                EXPECT_EQ(r->reassign[0], (core2::reassign_json_t{"o", "u", "n"}));
            });
    });
    EXPECT_EQ(order, (std::vector<std::string>{"reassign", "completion"}));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->reassign.size(), 1u);

    // A result without reassignments must not call the reassign handler at all, so the cleared
    // list has to stay empty.
    stand_in.reply_json(3, stand_in_reply::result(3, json_object{}));
    order.clear();
    exchange(queue, [&](core2::json_callback completion) {
        return new core2::upload_songs_request(completion, [&](core2::json_response*, core2::json_error*, bool&) {
            order.push_back("reassign");
        });
    });
    EXPECT_TRUE(order.empty());
}

// A reply's reassignments each start fresh (a missing key is empty, never the element
// before's), and a reply whose lists would hold more than a reply may is refused whole.
TEST_F(ServiceExchange, ReplyListsStartFreshAndAreBounded)
{
    // A long id makes carried-over values costly as well as wrong: 400 later elements each holding
    // a copy of these 512 KiB would take 200 MiB.
    const std::string big(512 * 1024, 'o');
    std::string elements;
    // Adds 400 empty elements after the one with values, which makes the 401 checked below.
    for (int i = 0; i < 400; ++i)
        elements += ",{}";
    stand_in.reply_json(3, stand_in_reply::result(
                               3, object_of(R"({"reassign":[{"oldId":")" + big + R"(","newId":"n"})" + elements + "]}")));
    auto make = [](core2::json_callback c) {
        return new core2::upload_songs_request(c, [](core2::json_response*, core2::json_error*, bool&) {});
    };
    outcome o = exchange(queue, make);
    ASSERT_TRUE(o.response);
    ASSERT_EQ(o.response->reassign.size(), 401u);
    EXPECT_EQ(o.response->reassign[0].oldId.size(), big.size());
    for (std::size_t i = 1; i < o.response->reassign.size(); ++i)
        ASSERT_TRUE(o.response->reassign[i].oldId.empty() && o.response->reassign[i].newId.empty()) << i;

    // The smallest count whose records exceed the limit. With a limit of 1000 bytes and records of
    // 96, 1000 / 96 is 10, and 11 records take 1056 bytes. The bound is on the records in memory,
    // not on the text, where an element takes about three characters.
    const std::size_t too_many = json_record_bytes_limit / sizeof(core2::reassign_json_t) + 1;
    std::string many = "{}";
    // The first element takes 2 characters and each later one 3, so three per element is enough to
    // avoid regrowing the string.
    many.reserve(too_many * 3);
    for (std::size_t i = 1; i < too_many; ++i)
        many += ",{}";
    stand_in.reply_json(3, stand_in_reply::result(3, object_of(R"({"reassign":[)" + many + "]}")));
    // Nothing of the oversized list is handed over: the handler sees the same empty outcome as for
    // a malformed body.
    o = exchange(queue, make);
    EXPECT_TRUE(o.called);
    EXPECT_FALSE(o.response);
    EXPECT_FALSE(o.error);
}

TEST_F(ServiceExchange, EmptyRequestAnswersAtOnceWithItsTagAndSendsNothing)
{
    outcome o = exchange(queue, [](core2::json_callback c) {
        auto* r = new core2::json_empty_request(c, {}, 0);
        r->tag = 4;
        return r;
    });
    ASSERT_TRUE(o.response);
    EXPECT_NE(dynamic_cast<core2::json_empty_response*>(o.response.get()), nullptr);
    EXPECT_EQ(o.response->tag, 4);
    EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(ServiceExchange, ResponseCarriesTheRequestsTag)
{
    outcome o = exchange(queue, [](core2::json_callback c) {
        auto* r = new core2::get_tags_request(c, {});
        r->tag = 3;
        return r;
    });
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->tag, 3);
}

// Error 1001 forgets the account: its uploads, recognitions, sync points and peer songs go,
// the account settings are reset in the table and in memory, and the session is signed out;
// the handler still gets the error. Another code resets nothing.
TEST_F(ServiceExchange, Error1001ResetsTheAccount)
{
    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    auto& settings = core2::settings_store::instance();
    // Empties tables that other tests may have filled, so the counts at the end can be exact.
    ASSERT_TRUE(db.exec("DELETE FROM songs; DELETE FROM sync_points; DELETE FROM change_log"));
    // Song 1 is local and song 2 belongs to sync point 1. Both have a server id, so the reset has
    // to tell them apart by the sync point and remove only song 2.
    ASSERT_TRUE(db.exec(
        "INSERT OR IGNORE INTO artists (artist_id, artist_name) VALUES (1, 'a');"
        "INSERT INTO sync_points (sp_id, sp_type, sp_name) VALUES (1, 1, 'peer');"
        "INSERT INTO songs (song_id, song_title, song_filename, song_artist_id, song_server_id, song_sp_id) "
        "VALUES (1, 'local', '/m/1.mp3', 1, 's1', NULL);"
        "INSERT INTO songs (song_id, song_title, song_filename, song_artist_id, song_server_id, song_sp_id) "
        "VALUES (2, 'peer', '/m/2.mp3', 1, 's2', 1);"
        "INSERT INTO song_uploads (su_type, su_start_time, su_end_time, su_song_id) VALUES (0, 0, 1, 1);"
        "INSERT INTO recognized_songs (rs_server_id, rs_title) VALUES ('r', 't');"));
    for (const char* key : {"user_id", "account"})
        settings.set(key, "kept", true);
    for (const char* key : {"is_trusted", "is_registered_account", "is_logged_account"})
        settings.set(key, "true", true);
    core_session::instance().set_logged_in(true);
    // This table isn't cleared above, so its count is taken now and compared at the end. Removing
    // the peer song must not add its server id here.
    const std::int32_t deleted_before = [&] {
        std::int32_t n = 0;
        db.query_int("SELECT count(*) FROM deleted_server_songs", n);
        return n;
    }();

    stand_in.script_json(14, {stand_in_reply::error(1002, "other"), stand_in_reply::error(1001, "gone")});
    auto make = [](core2::json_callback c) { return new core2::account_get_features_request(c, {}); };
    // Code 1002 comes first, to show that an error alone leaves the session and settings as they
    // were.
    outcome other = exchange(queue, make);
    EXPECT_EQ(other.code, 1002);
    EXPECT_TRUE(core_session::instance().is_logged_in());
    EXPECT_EQ(settings.get("user_id"), "kept");

    // The count starts at -1, which no count(*) returns. EXPECT is used because an ASSERT can't
    // return from a lambda that yields a value.
    auto count = [&](const char* sql) {
        std::int32_t n = -1;
        EXPECT_TRUE(db.query_int(sql, n)) << sql;
        return n;
    };
    // Declared outside the block so that the error can still be checked after writes work again.
    outcome reset;
    {
        // A library that refuses the reset (a full disk) keeps the account whole, in the
        // table and in memory; the reset stays pending.
        refused_writes full;
        // Writes are refused while the guard above is in scope. The handler must get error 1001
        // even though the reset couldn't be stored.
        reset = exchange(queue, make);
        EXPECT_EQ(reset.code, 1001);
        EXPECT_TRUE(core_session::instance().is_logged_in());
        EXPECT_EQ(settings.get("user_id"), "kept");
        EXPECT_EQ(settings.get("is_logged_account"), "true");
        EXPECT_EQ(count("SELECT count(*) FROM sync_points"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM kv_store WHERE kv_key = 'is_logged_account' AND kv_value = 'true'"), 1);
    }
    // Once the library can be written, the next request applies it first.
    stand_in.script_json(14, {stand_in_reply::error(1002, "other")});
    // This reply carries 1002, which was shown above to reset nothing, so the changes checked
    // below come from the reset left pending.
    exchange(queue, make);
    EXPECT_TRUE(reset.error);
    EXPECT_FALSE(core_session::instance().is_logged_in());

    EXPECT_EQ(count("SELECT count(*) FROM song_uploads"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM recognized_songs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sync_points"), 0);
    // The change log has to end empty, so the reset's own deletes may not leave rows in it.
    EXPECT_EQ(count("SELECT count(*) FROM change_log"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM songs"), 1);
    // The local song stays and keeps its server id.
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = 1 AND song_server_id = 's1'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM deleted_server_songs"), deleted_before);
    // The rows for the user id and the account name have to be gone, while the flags below may
    // keep a row as long as it isn't 'true'.
    EXPECT_EQ(count("SELECT count(*) FROM kv_store WHERE kv_key IN ('user_id', 'account')"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM kv_store WHERE kv_value = 'true' AND kv_key IN "
                    "('is_trusted', 'is_registered_account', 'is_logged_account')"),
              0);
    // The same values are read from memory, since the table and the settings store have to agree
    // after the reset.
    EXPECT_EQ(settings.get("user_id"), "");
    EXPECT_EQ(settings.get("account"), "");
    EXPECT_FALSE(settings.get_bool("is_trusted"));
    EXPECT_FALSE(settings.get_bool("is_logged_account"));
}

TEST_F(ServiceExchange, ServerAddressIsReadOnce)
{
    exchange(queue, [](core2::json_callback c) { return new core2::get_tags_request(c, {}); });
    test_support::service_stand_in other;
    core2::settings_store::instance().set("server_url", other.json_url());
    exchange(queue, [](core2::json_callback c) { return new core2::get_tags_request(c, {}); });
    EXPECT_EQ(stand_in.received(11).size(), 2u);
    EXPECT_TRUE(other.requests().empty());
}

} // namespace
