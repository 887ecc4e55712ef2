#include "core/service/account_manager.h"
#include "core/service/core_session.h"
#include "core/service/data_messages.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"
#include "support/service_stand_in_library.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

// Every form in which a 32-bit secret could show up in a log line.
std::vector<std::string> spellings(std::uint32_t value)
{
    // For 0xffffffff the spellings are "-1", "4294967295", "-1.000000" and "ffffffff"; the double
    // is made from the signed value, not the unsigned one.
    const int as_signed = static_cast<int>(value);
    char fixed[64];
    std::snprintf(fixed, sizeof fixed, "%f", static_cast<double>(as_signed));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", value);
    return {std::to_string(as_signed), std::to_string(value), fixed, hex};
}

// The log of signing in (login and challenge), signing in to an account, changing its
// password and sending an identification holds neither a password hash, a challenge answer
// nor the service's cookie.
TEST(ServiceLog, HoldsNoSecrets)
{
    test_support::service_stand_in stand_in;
    use_stand_in(stand_in);
    test_support::stand_in_library_service service(stand_in, {core2::default_sign_in_seed});
    test_support::service_links_recorder links;
    service.add_account("ann", "old secret");
    auto& settings = core2::settings_store::instance();
    // With a stored user id and a trusted flag the session would resume without sending anything,
    // and no login or challenge would reach the log.
    for (const char* key : {"user_id", "sign_in_seed"})
        settings.set(key, "");
    settings.set("is_trusted", "false");
    core_session::instance().set_logged_in(false);
    const std::string cookie = "c00kie5ecret";
    stand_in.on_json(10, [&](const json_object&) {
        stand_in_reply reply = stand_in_reply::result(10, object_of(R"({"uploadedSongId":"4"})"));
        reply.headers.emplace_back("Set-Cookie", "session=" + cookie + "; Path=/");
        return reply;
    });

    testing::internal::CaptureStdout();
    // std::function needs a copyable callable and a promise cannot be copied, hence the shared
    // pointer; it also keeps the promise alive for a late status if the wait below times out.
    auto status = std::make_shared<std::promise<int>>();
    core_session::instance().start([status](int s) { status->set_value(s); }, true);
    auto signed_in = status->get_future();
    ASSERT_EQ(signed_in.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::atomic<int> answers{0};
    auto count_answer = [&](int, const std::string&) { ++answers; };
    core2::account_manager::instance().sign_in("ann", "old secret", count_answer);
    ASSERT_TRUE(wait_until([&] { return answers == 1; }));
    core2::account_manager::instance().change_password("ann", "old secret", "new secret", count_answer);
    ASSERT_TRUE(wait_until([&] { return answers == 2; }));
    std::atomic<bool> identified{false};
    auto* recognize = new core2::song_recognize_request(
        [&](core2::json_response*, core2::json_error*, bool&) { identified = true; }, {});
    recognize->songId = "4";
    recognize->media_type = "fp";
    core2::communication_manager::instance().push(recognize);
    ASSERT_TRUE(wait_until([&] { return identified.load(); }));
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(signed_in.get(), 0);
    EXPECT_TRUE(service.password_is("ann", "new secret"));
    // Shows that requests were logged at all; with an empty log every absence check below would
    // pass.
    EXPECT_NE(log.find(">>>>> json = "), std::string::npos);
    for (const std::string& secret : {std::string("c4a"), std::string("old secret"), std::string("new secret")}) {
        for (const std::string& text : spellings(service.hash(secret)))
            EXPECT_EQ(log.find(text), std::string::npos) << text << " in:\n" << log;
    }
    EXPECT_EQ(log.find(cookie), std::string::npos) << log;
}

} // namespace
