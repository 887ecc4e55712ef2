#include "core/service/account_messages.h"
#include "core/service/data_messages.h"
#include "core/service/login_messages.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace service_test;
using test_support::stand_in_reply;

namespace {

// Every form in which a 32-bit secret could show up in a log line.
std::vector<std::string> spellings(int value)
{
    char fixed[64];
    std::snprintf(fixed, sizeof fixed, "%f", static_cast<double>(value));
    return {std::to_string(value), std::to_string(static_cast<uint32_t>(value)), fixed};
}

// The log of signing in, changing a password and sending an identification holds neither a
// password hash, a challenge answer nor the service's cookie.
TEST(ServiceLog, HoldsNoSecrets)
{
    test_support::service_stand_in stand_in;
    use_stand_in(stand_in);
    core2::communication_manager queue;
    const std::string cookie = "session=c00kie5ecret";
    auto with_cookie = [&](stand_in_reply reply) {
        reply.headers.emplace_back("Set-Cookie", cookie + "; Path=/");
        return reply;
    };
    stand_in.reply_json(1, with_cookie(stand_in_reply::result(1, object_of(R"({"userId":"u","challenge":"abc"})"))));
    stand_in.reply_json(2, with_cookie(stand_in_reply::result(2, object_of(R"({"status":"trusted"})"))));
    stand_in.reply_json(15, with_cookie(stand_in_reply::result(15, object_of(R"({"account":"ann"})"))));
    stand_in.reply_json(12, with_cookie(stand_in_reply::result(12, object_of(R"({"account":"ann"})"))));
    stand_in.reply_json(10, with_cookie(stand_in_reply::result(10, object_of(R"({"uploadedSongId":"4"})"))));

    const int answer = -1234567891, old_hash = 987654321, new_hash = -55555, sign_in_hash = 192837465;
    testing::internal::CaptureStdout();
    exchange(queue, [](core2::json_callback c) { return new core2::login_request(c, {}); });
    exchange(queue, [&](core2::json_callback c) {
        auto* r = new core2::login_challenge_request(c, {});
        r->response = answer;
        return r;
    });
    exchange(queue, [&](core2::json_callback c) {
        auto* r = new core2::account_register_request(c, {});
        r->password = sign_in_hash;
        r->login = true;
        return r;
    });
    exchange(queue, [&](core2::json_callback c) {
        auto* r = new core2::account_change_password_request(c, {});
        r->oldPassword = old_hash;
        r->newPassword = new_hash;
        return r;
    });
    exchange(queue, [](core2::json_callback c) {
        auto* r = new core2::song_recognize_request(c, {});
        r->songId = "4";
        r->media_type = "fp";
        return r;
    });
    const std::string log = testing::internal::GetCapturedStdout();

    // The secrets did travel, so their absence from the log means something.
    ASSERT_EQ(params_of(stand_in.received(2).at(0)).at("response"), json_value(answer));
    ASSERT_EQ(params_of(stand_in.received(15).at(0)).at("newPassword"), json_value(new_hash));
    EXPECT_NE(log.find(">>>>> json = "), std::string::npos);
    for (int secret : {answer, old_hash, new_hash, sign_in_hash}) {
        for (const std::string& text : spellings(secret))
            EXPECT_EQ(log.find(text), std::string::npos) << text << " in:\n" << log;
    }
    EXPECT_EQ(log.find("c00kie5ecret"), std::string::npos) << log;
}

} // namespace
