#include "core/service/account_manager.h"
#include "core/service/core_session.h"
#include "database/orm/mhash.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"
#include "support/poll_until.h"
#include "support/service_stand_in_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <thread>
#include <unistd.h>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

// One result as (status, text) and whatever else the signal carried, as text.
struct result
{
    // No test expects 99, so a result that never arrived fails the status check instead of passing
    // as success.
    int status = 99;
    std::string text;
    // Session, address, port and counts are joined with commas here, so callbacks with different
    // signatures fit one type.
    std::string extra;
};

// Collects results delivered on the request queue's thread.
struct results
{
    std::mutex mutex;
    std::vector<result> seen;
    void add(result r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::move(r));
    }
    // Returns a copy made under the lock, so a caller can inspect it while later answers are still
    // being added.
    std::vector<result> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Polls until something has arrived and returns the first result, even if more have followed.
    // A timeout records a failure but does not stop the test, hence the empty check before front()
    // and the default result with status 99.
    result wait_one()
    {
        EXPECT_TRUE(wait_until([&] { return !get().empty(); }));
        auto all = get();
        return all.empty() ? result{} : all.front();
    }
};

class Accounts : public testing::Test
{
protected:
    void SetUp() override
    {
        use_stand_in(stand_in);
        // The settings store is a singleton that outlives each test, so the values the tests
        // depend on are put back here. The "account" setting is not among them; a test that checks
        // it for emptiness has to clear it first.
        auto& settings = core2::settings_store::instance();
        settings.set("user_id", "user-9");
        settings.set("sign_in_seed", "");
        settings.set("is_logged_account", "false");
        service.add_account("ann", "old secret");
    }

    // The callback holds a reference to r, so r must live until the answer has been delivered.
    std::function<void(int, const std::string&)> into(results& r)
    {
        return [&r](int status, const std::string& text) { r.add({status, text, ""}); };
    }

    // Takes the newest request with this id. At least one must have been received, since back() on
    // an empty list is undefined; tests therefore wait for a result first.
    json_object last_params(int id) { return params_of(stand_in.received(id).back()); }

    // Declared before the service, which is constructed with it; members are destroyed in reverse
    // order, so it also outlasts the service.
    test_support::service_stand_in stand_in;
    test_support::stand_in_library_service service{stand_in, {core2::default_sign_in_seed}};
    test_support::service_links_recorder links;
    // Taken after SetUp pointed the library at its temporary file.
    struct
    {
        // Looks the instance up at each use. A reference member would be bound while the fixture
        // is constructed, which is before SetUp runs.
        core2::account_manager* operator->() const { return &core2::account_manager::instance(); }
    } manager;
};

TEST_F(Accounts, SignInSendsTheHashAndMarksTheAccount)
{
    results r;
    manager->sign_in("ann", "old secret", into(r));
    result got = r.wait_one();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.text, "ann");
    // Sign-in and account creation share request id 12; "login" is true for the first and false
    // for the second, and only creation carries an e-mail.
    const json_object p = last_params(12);
    EXPECT_EQ(p.at("password"), json_value(static_cast<int>(service.hash("old secret"))));
    EXPECT_EQ(p.at("login"), json_value(true));
    EXPECT_EQ(p.at("userId").as_string(), "user-9");
    EXPECT_EQ(p.count("e-mail"), 0u);
    auto& settings = core2::settings_store::instance();
    EXPECT_EQ(settings.get("is_logged_account"), "true");
    EXPECT_EQ(settings.get("account"), "ann");
    // Polled rather than checked at once, because the peers are started after the callback has
    // run.
    EXPECT_TRUE(wait_until([&] { return links.calls() == std::vector<std::string>{"start_p2p"}; }));
}

// A sign-in the library cannot keep (a full disk) is a failure: the account is not marked
// and the peers are not started.
TEST_F(Accounts, SignInThatCannotBeKeptFails)
{
    auto& settings = core2::settings_store::instance();
    // SetUp leaves this setting alone, so an earlier test's sign-in could still have "ann" in it.
    settings.set("account", "");
    results r;
    {
        refused_writes full;
        manager->sign_in("ann", "old secret", into(r));
        // Waiting inside the block keeps the refusal in force while the reply is handled on the
        // other thread.
        EXPECT_EQ(r.wait_one().status, -1);
    }
    EXPECT_EQ(settings.get("is_logged_account"), "false");
    EXPECT_EQ(settings.get("account"), "");
    EXPECT_TRUE(links.calls().empty());
}

// Registration reports 1 for an error reply and -1 when nothing came back; the others -1 and -2.
TEST_F(Accounts, EveryOperationReportsItsCodes)
{
    results unknown;
    manager->sign_in("bob", "x", into(unknown));
    result got = unknown.wait_one();
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.text, "Account not found");

    // The scripted failure serves one request; the identical call further down gets the service's
    // own answer and succeeds.
    stand_in.script_json(12, {stand_in_reply::http_status(500)});
    results failed;
    manager->create_account("carl", "pw", "c@d.e", into(failed));
    got = failed.wait_one();
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(got.text, "");

    results created;
    manager->create_account("carl", "pw", "c@d.e", into(created));
    EXPECT_EQ(created.wait_one().status, 0);
    EXPECT_EQ(last_params(12).at("e-mail").as_string(), "c@d.e");
    EXPECT_EQ(last_params(12).at("login"), json_value(false));
    EXPECT_TRUE(service.password_is("carl", "pw"));

    results wrong, lost;
    manager->change_password("ann", "not it", "new", into(wrong));
    got = wrong.wait_one();
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(got.text, "Wrong password");
    // A reply with no content counts as no answer, so the status is -2 and not the -1 of a
    // refusal.
    stand_in.script_json(15, {stand_in_reply::text("")});
    manager->change_password("", "a", "b", into(lost));
    EXPECT_EQ(lost.wait_one().status, -2);

    // Pairs a request id with a call that folds its own callback signature into one result, so one
    // loop can check the three operations.
    struct other_case
    {
        int id;
        std::function<void(results&)> call;
    };
    const other_case others[] = {
        {13, [&](results& r) {
             manager->add_feature("ann", 7, [&r](int s, int added, int removed, const std::string& t) {
                 r.add({s, t, std::to_string(added) + "," + std::to_string(removed)});
             });
         }},
        {14, [&](results& r) {
             manager->get_features([&r](int s, const std::vector<std::string>& f, const std::string& t) {
                 r.add({s, t, std::to_string(f.size())});
             });
         }},
        {16, [&](results& r) {
             manager->get_online_peers([&r](int s, const std::string& t, const std::string& session, int address,
                                           int port, const std::vector<core2::peer_json_t>& peers) {
                 r.add({s, t, session + "," + std::to_string(address) + "," + std::to_string(port) + "," +
                                  std::to_string(peers.size())});
             });
         }},
    };
    for (const other_case& c : others) {
        SCOPED_TRACE(c.id);
        // Used in order: the first call gets the error reply and its text, the second an HTTP
        // failure without text.
        stand_in.script_json(c.id, {stand_in_reply::error(4, "refused"), stand_in_reply::http_status(503)});
        results error, nothing;
        c.call(error);
        got = error.wait_one();
        EXPECT_EQ(got.status, -1);
        EXPECT_EQ(got.text, "refused");
        c.call(nothing);
        got = nothing.wait_one();
        EXPECT_EQ(got.status, -2);
        EXPECT_EQ(got.text, "");
        if (c.id == 13)
            EXPECT_EQ(got.extra, "-1,-1");
        // The leading comma follows an empty session; address and port are -1 and the peer list
        // has 0 entries.
        if (c.id == 16)
            EXPECT_EQ(got.extra, ",-1,-1,0");
    }
    // The feature number 7 travels as the string "7" inside an array.
    EXPECT_EQ(last_params(13).at("add"), json_value(json_array{json_value("7")}));
    EXPECT_EQ(last_params(13).at("userId").as_string(), "user-9");
}

TEST_F(Accounts, PasswordChangeAndResetSendWhatTheyNeed)
{
    results changed;
    manager->change_password("ann", "old secret", "new secret", into(changed));
    EXPECT_EQ(changed.wait_one().status, 0);
    EXPECT_TRUE(service.password_is("ann", "new secret"));
    json_object p = last_params(15);
    // Change and reset share request id 15, told apart by this flag: 0 for a change, 1 for a
    // reset.
    EXPECT_EQ(p.at("resetPassword"), json_value(0));
    EXPECT_EQ(p.at("newPassword"), json_value(static_cast<int>(service.hash("new secret"))));

    results reset;
    manager->reset_password("ann", into(reset));
    EXPECT_EQ(reset.wait_one().status, 0);
    p = last_params(15);
    EXPECT_EQ(p.at("resetPassword"), json_value(1));
    // A sum of zero proves that neither password is in the request.
    EXPECT_EQ(p.count("oldPassword") + p.count("newPassword"), 0u);
    EXPECT_EQ(p.at("account").as_string(), "ann");
}

// Callbacks of one signal are all answered by its first reply and then dropped.
TEST_F(Accounts, OverlappingCallsAreAnsweredByTheFirstReply)
{
    // The delay holds the first reply back until both requests are out, so both callbacks are
    // waiting when it comes.
    stand_in.script_json(12, {stand_in_reply::error(6, "first").after(std::chrono::milliseconds(100))});
    results a, b;
    manager->sign_in("ann", "old secret", into(a));
    manager->sign_in("ann", "old secret", into(b));
    ASSERT_TRUE(wait_until([&] { return stand_in.received(12).size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return !b.get().empty(); }));
    // The second reply signs in, with no callback left to hear it; its handler has done its
    // work before the test's links go.
    ASSERT_TRUE(wait_until([&] { return links.calls() == std::vector<std::string>{"start_p2p"}; }));
    on_library_worker();
    EXPECT_EQ(a.get().size(), 1u);
    EXPECT_EQ(b.get().size(), 1u);
    // The second caller hears the refusal although its own request succeeds later.
    EXPECT_EQ(b.get()[0].text, "first");
}

// A hash with its highest bit set travels as the negative number of the same bits.
TEST_F(Accounts, HighBitHashesTravelAsNegativeNumbers)
{
    std::string password = "p";
    // Lengthens the password until its hash, read as a signed int, is negative.
    while (static_cast<int>(service.hash(password)) >= 0)
        password += "x";
    results r;
    manager->sign_in("", password, into(r));
    // The sign-in's outcome does not matter; the wait only ensures the request has been received.
    r.wait_one();
    const json_value sent = last_params(12).at("password");
    EXPECT_LT(sent.as_number(), 0);
    // Converting back restores the bits: a hash of 0x80000001 is sent as -2147483647 and becomes
    // 2147483649 again.
    EXPECT_EQ(static_cast<uint32_t>(static_cast<int32_t>(sent.as_number())), service.hash(password));
    EXPECT_EQ(core2::password_hash(""),
              static_cast<int>(murmur_hash2_published("", 0, core2::default_sign_in_seed)));
}

} // namespace

namespace {

// A caller asks as the answer to the one before is being given (the first caller's callback
// runs): its callback is not let go with the first one's, and the next answer reaches it.
TEST_F(Accounts, ACallerWhoAsksAsTheAnswerBeforeGoesOutGetsTheNextAnswer)
{
    stand_in.script_json(14, {stand_in_reply::error(4, "refused"), stand_in_reply::error(4, "refused again")});
    // Shared by the test thread, the asking thread and the thread that delivers answers, hence
    // atomic.
    std::atomic<bool> in_first{false}, second_asked{false};
    std::atomic<pid_t> second_thread{0};
    results first, second;
    manager->get_features([&](int s, const std::vector<std::string>&, const std::string& t) {
        in_first = true;
        // Until the second caller has asked, or waits to.
        test_support::poll_until(
            [&] {
                // Ends the wait whether the manager lets the second caller in during delivery or
                // makes it block on a lock. Waiting for second_asked alone would stall until the
                // time limit in the blocking case.
                return second_asked.load() ||
                       (second_thread.load() != 0 && test_support::waits_on_futex(second_thread.load()));
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1));
        first.add({s, t, ""});
    });
    ASSERT_TRUE(wait_until([&] { return in_first.load(); }));
    std::thread asking([&] {
        // Published before the call, so the first callback can see this thread blocking inside it.
        second_thread = static_cast<pid_t>(::gettid());
        manager->get_features(
            [&](int s, const std::vector<std::string>&, const std::string& t) { second.add({s, t, ""}); });
        second_asked = true;
    });
    result got = second.wait_one();
    asking.join();
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(got.text, "refused again");
    ASSERT_EQ(first.get().size(), 1u);
    EXPECT_EQ(first.get()[0].text, "refused");
}

} // namespace

namespace {

// A caller who asks again from inside its callback (a retry after a refusal) gets the next
// answer, for every kind of answer: each retry's callback is called once, with its own reply.
TEST_F(Accounts, ACallerWhoAsksAgainFromItsCallbackGetsTheNextAnswer)
{
    using answer = std::function<void(int, const std::string&)>;
    struct retry_case
    {
        int id;
        // Sign-in reports a refusal as 1, the other operations as -1.
        int refused_status;
        std::function<void(const answer&)> ask;
    };
    // Sign-in last: its handler starts the peers after its callbacks, so once they are started
    // every answer before has been given in full.
    const retry_case cases[] = {
        {15, -1, [&](const answer& a) { manager->change_password("ann", "old secret", "old secret", a); }},
        {13, -1,
         [&](const answer& a) {
             // The answer is captured by copy because the callback runs after this call has
             // returned.
             manager->add_feature("ann", 7, [a](int s, int, int, const std::string& t) { a(s, t); });
         }},
        {14, -1,
         [&](const answer& a) {
             manager->get_features([a](int s, const std::vector<std::string>&, const std::string& t) { a(s, t); });
         }},
        {16, -1,
         [&](const answer& a) {
             manager->get_online_peers([a](int s, const std::string& t, const std::string&, int, int,
                                           const std::vector<core2::peer_json_t>&) { a(s, t); });
         }},
        {12, 1, [&](const answer& a) { manager->sign_in("ann", "old secret", a); }},
    };
    constexpr std::size_t count = std::size(cases);
    // These arrays live outside the loop because the callbacks refer to their slots after the call
    // that registered them has returned.
    results seen[count];
    std::function<void()> ask[count];
    answer retry_on_refusal[count];
    for (std::size_t i = 0; i < count; ++i) {
        const retry_case& c = cases[i];
        SCOPED_TRACE(c.id);
        stand_in.script_json(c.id, {stand_in_reply::error(4, "refused"), stand_in_reply::error(4, "refused again")});
        // This callback and ask[i] call each other through their array slots. The index is
        // captured by value, since i changes with each round; ask[i] is filled in below before
        // anything can call it.
        retry_on_refusal[i] = [&, i](int s, const std::string& t) {
            seen[i].add({s, t, ""});
            // Two refusals lead to two retries and the third answer, status 0, ends the chain:
            // three answers from three requests.
            if (s != 0)
                ask[i]();
        };
        ask[i] = [&, i] { cases[i].ask(retry_on_refusal[i]); };
        ask[i]();
        ASSERT_TRUE(wait_until([&] { return seen[i].get().size() == 3; })) << seen[i].get().size() << " answers";
        const std::vector<result> got = seen[i].get();
        EXPECT_EQ(got[0].status, c.refused_status);
        EXPECT_EQ(got[0].text, "refused");
        EXPECT_EQ(got[1].status, c.refused_status);
        EXPECT_EQ(got[1].text, "refused again");
        // With the scripted errors used up, the service answers itself. The password change sets
        // the same password again, so the sign-in in the last case still matches.
        EXPECT_EQ(got[2].status, 0);
        EXPECT_EQ(stand_in.received(c.id).size(), 3u);
    }
    ASSERT_TRUE(wait_until([&] { return links.calls() == std::vector<std::string>{"start_p2p"}; }));
    // Counted again at the end, so a callback called once too often after its own round would show
    // as a fourth answer.
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(seen[i].get().size(), 3u) << cases[i].id;
}

} // namespace
