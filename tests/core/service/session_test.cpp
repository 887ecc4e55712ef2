#include "core/service/core_session.h"
#include "core/service/sink.h"
#include "database/orm/mhash.h"
#include "service_test_support.h"
#include "support/library_fixture.h"
#include "support/service_links_recorder.h"
#include "support/service_stand_in_library.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

// The statuses a start's callback received, from whichever thread.
struct statuses
{
    std::mutex mutex;
    std::vector<int> seen;

    std::function<void(int)> callback()
    {
        return [this](int status) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(status);
        };
    }
    std::vector<int> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    bool wait_for_one() { return wait_until([&] { return !get().empty(); }); }
};

class Session : public testing::Test
{
protected:
    void SetUp() override
    {
        use_stand_in(stand_in);
        clear_library();
        auto& settings = core2::settings_store::instance();
        for (const char* key : {"user_id", "store_id", "challenge", "sign_in_seed"})
            settings.set(key, "");
        for (const char* key : {"is_trusted", "is_logged_account", "has_to_upload_songs"})
            settings.set(key, "false");
        core_session::instance().set_logged_in(false);
    }
    void TearDown() override { core_session::instance().set_logged_in(false); }

    test_support::service_stand_in stand_in;
    test_support::stand_in_library_service service{stand_in, {core2::default_sign_in_seed}};
    test_support::service_links_recorder links;
};

// Whether a start resumes the stored sign-in (status 0 at once, nothing sent) or logs in.
TEST_F(Session, StartResumesOnlyAStoredAcceptableSignIn)
{
    struct start_case
    {
        const char* user_id;
        const char* trusted;
        bool require_trusted;
        bool resumes;
    };
    const start_case cases[] = {
        {"u", "true", true, true},   {"u", "false", true, false}, {"u", "false", false, true},
        {"", "true", true, false},   {"", "false", false, false},
    };
    auto& settings = core2::settings_store::instance();
    std::size_t logins = 0;
    for (const start_case& c : cases) {
        SCOPED_TRACE(std::string(c.user_id) + " " + c.trusted + " " + (c.require_trusted ? "required" : ""));
        core_session::instance().set_logged_in(false);
        settings.set("user_id", c.user_id);
        settings.set("is_trusted", c.trusted);
        statuses got;
        core_session::instance().start(got.callback(), c.require_trusted);
        if (c.resumes) {
            EXPECT_EQ(got.get(), std::vector<int>{0});
            EXPECT_TRUE(core_session::instance().is_logged_in());
        } else {
            EXPECT_EQ(settings.get("is_trusted"), "false");
            ++logins;
            ASSERT_TRUE(got.wait_for_one());
            EXPECT_EQ(got.get(), std::vector<int>{0});
        }
        EXPECT_EQ(stand_in.received(1).size(), logins);
    }
    // Signed in and trusted: a second start does nothing, its callback is dropped.
    statuses again;
    core_session::instance().start(again.callback(), true);
    EXPECT_TRUE(again.get().empty());
    EXPECT_EQ(stand_in.received(1).size(), logins);
}

// A start that logs in stores "is_trusted" as "false" only when the table holds another
// value: on most starts it is "false" already, and the start makes no commit.
TEST_F(Session, ALoginStoresTheUntrustedFlagOnlyWhenTheTableHoldsAnotherValue)
{
    auto& settings = core2::settings_store::instance();
    for (const auto& [stored, commits] : {std::pair{"false", 0}, std::pair{"true", 1}}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(settings.set("is_trusted", stored, true));
        settings.set("user_id", "");
        core_session::instance().set_logged_in(false);
        statuses got;
        EXPECT_EQ(libtest::commits_during([&] { core_session::instance().start(got.callback(), true); }), commits);
        ASSERT_TRUE(got.wait_for_one());
    }
}

// A login with a challenge: the user id is stored (also as the store id), the session is
// signed in, the answer is MurmurHash2 of the challenge under the seed, and "trusted" gives 0.
TEST_F(Session, ChallengeIsAnsweredWithTheSeededHash)
{
    statuses got;
    core_session::instance().start(got.callback(), true);
    ASSERT_TRUE(got.wait_for_one());
    EXPECT_EQ(got.get(), std::vector<int>{0});
    auto& settings = core2::settings_store::instance();
    EXPECT_EQ(settings.get("user_id"), "user-1");
    EXPECT_EQ(settings.get("store_id"), "user-1");
    EXPECT_EQ(settings.get("is_trusted"), "true");
    EXPECT_TRUE(core_session::instance().is_logged_in());

    ASSERT_EQ(stand_in.received(2).size(), 1u);
    const json_object params = params_of(stand_in.received(2)[0]);
    const std::string challenge = "c4a";
    EXPECT_EQ(params.at("response"),
              json_value(static_cast<int>(murmur_hash2_published(challenge.data(), 3, core2::default_sign_in_seed))));
    EXPECT_EQ(params.at("debug"), json_value(1));
    EXPECT_EQ(params.at("userId").as_string(), "user-1");
    const json_object login = params_of(stand_in.received(1)[0]);
    EXPECT_EQ(login.count("userId"), 0u);
    EXPECT_EQ(login.at("requestTrustedStatus"), json_value(1));
}

// Each way a sign-in can end reaches the callback once with its status.
TEST_F(Session, OutcomesReachTheCallbackOnce)
{
    struct outcome_case
    {
        const char* name;
        std::vector<stand_in_reply> login, challenge;
        const char* seed;
        int status;
        bool signed_in;
        bool trusted;
    };
    const json_object no_challenge = object_of(R"({"userId":"user-2","challenge":""})");
    const outcome_case cases[] = {
        {"no challenge", {stand_in_reply::result(1, no_challenge)}, {}, "", 0, true, false},
        {"answered", {}, {}, "", 0, true, true},
        {"another seed", {}, {}, "12345", 1, true, false},
        {"not trusted", {}, {stand_in_reply::result(2, object_of(R"({})"))}, "", 1, true, false},
        {"login error", {stand_in_reply::error(5, "closed")}, {}, "", -1, false, false},
        {"challenge error", {}, {stand_in_reply::error(5, "closed")}, "", -1, true, false},
        {"login unusable", {stand_in_reply::text("<html>")}, {}, "", -2, false, false},
        {"challenge unusable", {}, {stand_in_reply::http_status(500)}, "", -2, true, false},
    };
    auto& settings = core2::settings_store::instance();
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        core_session::instance().set_logged_in(false);
        settings.set("user_id", "");
        settings.set("sign_in_seed", c.seed);
        stand_in.script_json(1, c.login);
        stand_in.script_json(2, c.challenge);
        statuses got;
        core_session::instance().start(got.callback(), true);
        ASSERT_TRUE(got.wait_for_one());
        // A later sign-in status is not this start's.
        core2::core::sink::instance().login_status(7);
        EXPECT_EQ(got.get(), std::vector<int>{c.status});
        EXPECT_EQ(core_session::instance().is_logged_in(), c.signed_in);
        EXPECT_EQ(settings.get("is_trusted"), c.trusted ? "true" : "false");
    }
}

// A login or trusted answer the library cannot keep (a full disk) is a failure: the session
// never signs in without the user id the service gave.
TEST_F(Session, SignInThatCannotBeKeptFails)
{
    auto& settings = core2::settings_store::instance();
    const json_object no_challenge = object_of(R"({"userId":"user-2","challenge":""})");
    struct refusal_case
    {
        const char* name;
        std::vector<stand_in_reply> login;
        const char* refused;
        int status;
        bool signed_in;
    };
    const refusal_case cases[] = {
        {"login", {stand_in_reply::result(1, no_challenge)}, "", -2, false},
        {"store id", {stand_in_reply::result(1, no_challenge)}, "store_id", -2, false},
        {"trusted answer", {}, "is_trusted", -2, true},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        core_session::instance().set_logged_in(false);
        settings.set("user_id", "");
        settings.set("is_trusted", "false");
        stand_in.script_json(1, c.login);
        statuses got;
        {
            refused_writes full(c.refused);
            core_session::instance().start(got.callback(), true);
            ASSERT_TRUE(got.wait_for_one());
        }
        EXPECT_EQ(got.get(), std::vector<int>{c.status});
        EXPECT_EQ(core_session::instance().is_logged_in(), c.signed_in);
        // Signed in means signed in with the id the service gave.
        EXPECT_EQ(settings.get("user_id").empty(), !c.signed_in);
        EXPECT_EQ(settings.get("is_trusted"), "false");
    }
}

// A due upload follows the login unless an import runs; a signed-in account starts the
// peer-to-peer service.
TEST_F(Session, LoginStartsTheDueUploadAndThePeers)
{
    auto& settings = core2::settings_store::instance();
    libtest::library_shape shape;
    shape.songs = 5;
    shape.synced_every = 0;
    libtest::seed_library(library(), shape);
    ASSERT_TRUE(library().exec("UPDATE songs SET song_server_id = NULL"));

    settings.set("has_to_upload_songs", "true");
    settings.set("is_logged_account", "true");
    links.set_importing(true);
    statuses first;
    core_session::instance().start(first.callback(), true);
    ASSERT_TRUE(first.wait_for_one());
    on_library_worker();
    EXPECT_TRUE(stand_in.received(3).empty());
    EXPECT_EQ(links.calls(), std::vector<std::string>{"start_p2p"});

    links.set_importing(false);
    core_session::instance().set_logged_in(false);
    settings.set("is_trusted", "false");
    statuses second;
    core_session::instance().start(second.callback(), true);
    ASSERT_TRUE(second.wait_for_one());
    ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM songs WHERE song_server_id NOTNULL") == 5; }));
    // The upload command has ended (it calls the test's links after storing the ids).
    on_library_worker();
    EXPECT_EQ(stand_in.received(3).size(), 1u);
}

TEST_F(Session, CleanerStartsOnlyWhenNoImportRuns)
{
    links.set_importing(true);
    core_session::instance().start_cleaners();
    EXPECT_TRUE(links.calls().empty());
    links.set_importing(false);
    core_session::instance().start_cleaners();
    EXPECT_EQ(links.calls(), std::vector<std::string>{"start_cleaner"});
}

} // namespace
