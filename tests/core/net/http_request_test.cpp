#include "core/net/communication_manager.h"
#include "core/net/http_request.h"
#include "core/net/service_settings.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using test_support::service_stand_in;
using namespace std::chrono_literals;

namespace {

// An upload with a field of its own, as the fingerprint uploads have.
class clip_upload : public core2::http_request
{
public:
    using core2::http_request::http_request;
    void add_fields(std::vector<core2::http_multipart_form_field_base*>& fields) override
    {
        // Set before the base call, which adds the common parts; "fp" is pushed before it too, so
        // it comes first in the form.
        action = "identify";
        fields.push_back(new core2::http_multipart_form_field_binary("fp", {1, 2, 3}));
        core2::http_request::add_fields(fields);
    }
};

struct outcome
{
    // Starts at a value that is neither success (0) nor failure (-1), so a callback that did not
    // run shows.
    int status = 99;
    int tag = 0;
    int64_t song_id = 0;
    int calls = 0;
};

class http_request_test : public testing::Test
{
protected:
    void SetUp() override { core2::http_request::reset_cached_upload_url(); }
    void TearDown() override
    {
        core2::set_service_setting_reader({});
        core2::http_request::reset_cached_upload_url();
    }

    void use_upload_url(const std::string& url)
    {
        core2::set_service_setting_reader(
            [url](const std::string& key) { return key == "server_upload_url" ? url : std::string(); });
    }

    // The callback keeps a reference to out, so out must outlive the request.
    std::unique_ptr<clip_upload> make_upload(outcome& out)
    {
        auto request = std::make_unique<clip_upload>(
            [&out](int status, int tag, int64_t song_id) {
                out.status = status;
                out.tag = tag;
                out.song_id = song_id;
                ++out.calls;
            },
            1000);
        request->user = "user-7";
        request->song = "4711";
        // Too large for 32 bits, so a narrowing on the way to the callback would show.
        request->song_id = 1234567890123LL;
        request->tag = 2;
        return request;
    }
};

TEST_F(http_request_test, uploads_own_fields_first_and_reports_success)
{
    service_stand_in service;
    use_upload_url(service.upload_url());
    outcome out;
    auto request = make_upload(out);
    EXPECT_EQ(request->priority, 1000);
    EXPECT_TRUE(request->execute());
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.tag, 2);
    EXPECT_EQ(out.song_id, 1234567890123LL);

    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& part : uploads[0].parts)
        parts.emplace_back(part.name, part.content);
    // Order counts in this comparison. The tag and song_id are not among the parts; they come back
    // through the callback alone.
    EXPECT_EQ(
        parts,
        (std::vector<std::pair<std::string, std::string>>{
            {"fp", std::string("\1\2\3")}, {"user", "user-7"}, {"action", "identify"}, {"song", "4711"}}));
}

TEST_F(http_request_test, failed_upload_reports_minus_one)
{
    service_stand_in service;
    use_upload_url(service.status_url(500));
    outcome out;
    auto request = make_upload(out);
    EXPECT_FALSE(request->execute());
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.status, -1);
    // A failure still hands back tag and song_id, so the receiver can tell which request it was.
    EXPECT_EQ(out.tag, 2);
    EXPECT_EQ(out.song_id, 1234567890123LL);
}

TEST_F(http_request_test, upload_address_is_read_once)
{
    service_stand_in first;
    service_stand_in second;
    use_upload_url(first.upload_url());
    outcome out;
    EXPECT_TRUE(make_upload(out)->execute());
    use_upload_url(second.upload_url());
    EXPECT_TRUE(make_upload(out)->execute());
    EXPECT_EQ(first.uploads().size(), 2u);
    EXPECT_TRUE(second.uploads().empty());
}

TEST_F(http_request_test, runs_on_the_queue_and_a_destroyed_request_calls_nobody)
{
    service_stand_in service;
    use_upload_url(service.upload_url());
    std::promise<int> done;
    // Declared after the promise and so destroyed before it; the callback uses the promise from
    // the queue.
    core2::communication_manager manager;
    auto* request = new clip_upload([&](int status, int, int64_t) { done.set_value(status); }, 0);
    manager.push(request);
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);

    // Its connection goes with it: a request deleted unexecuted reports nothing.
    std::atomic<int> calls{0};
    {
        clip_upload unexecuted([&](int, int, int64_t) { ++calls; }, 0);
    }
    EXPECT_EQ(calls, 0);
}

TEST(service_settings, defaults_come_from_the_environment)
{
    setenv("TAVROLINDE_SERVER_URL", "http://127.0.0.1:1/json-rpc", 1);
    setenv("TAVROLINDE_UPLOAD_URL", "http://127.0.0.1:1/upload", 1);
    EXPECT_EQ(core2::service_setting("server_url"), "http://127.0.0.1:1/json-rpc");
    EXPECT_EQ(core2::service_setting("server_upload_url"), "http://127.0.0.1:1/upload");
    EXPECT_EQ(core2::service_setting("product"), "");
    unsetenv("TAVROLINDE_SERVER_URL");
    unsetenv("TAVROLINDE_UPLOAD_URL");
    // rfind with position 0 tests for a prefix: with the variables gone, the default address is an
    // https one.
    EXPECT_EQ(core2::default_server_url().rfind("https://", 0), 0u);
    // A reader, once set, answers in place of the defaults.
    core2::set_service_setting_reader([](const std::string& key) { return "from store: " + key; });
    EXPECT_EQ(core2::service_setting("server_url"), "from store: server_url");
    core2::set_service_setting_reader({});
}

} // namespace
