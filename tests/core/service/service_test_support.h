// Shared by the service tests: the library and settings of this test process pointed at a
// service stand-in, and exchanges run through a request queue of the test's own.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "core/db/settings_store.h"
#include "core/net/communication_manager.h"
#include "core/net/service_settings.h"
#include "core/service/json_rpc.h"
#include "support/library_fixture.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace service_test {

// The settings the requests read, in the settings store of this process, with the store as
// the service client's reader. The library database is a private temporary file.
inline void use_stand_in(const test_support::service_stand_in& stand_in)
{
    libtest::use_temporary_library();
    auto& settings = core2::settings_store::instance();
    settings.set("product", "desktop.windows");
    settings.set("product_version", "0");
    settings.set("api_version", "0");
    settings.set("server_url", stand_in.json_url());
    settings.set("server_upload_url", stand_in.upload_url());
    core2::set_service_setting_reader(
        [](const std::string& key) { return core2::settings_store::instance().get(key); });
    core2::json_request_base::reset_cached_server_url();
}

// What a completion handler was given.
struct outcome
{
    bool called = false;
    // Both null when nothing usable came back.
    std::shared_ptr<core2::json_response> response;
    bool error = false;
    int code = 0;
    std::string message;
    // The response as the class writes it back.
    json_object response_json;
};

// Runs the request through the queue; the response is kept for the test.
inline outcome exchange(core2::communication_manager& queue,
                        const std::function<core2::json_request_base*(core2::json_callback)>& make)
{
    auto done = std::make_shared<std::promise<outcome>>();
    core2::json_request_base* request = make([done](core2::json_response* response, core2::json_error* error,
                                                    bool& delete_response) {
        outcome o;
        o.called = true;
        if (response) {
            response->to_json(o.response_json);
            o.response.reset(response);
            delete_response = false;
        }
        if (error) {
            o.error = true;
            o.code = error->code;
            o.message = error->message;
        }
        done->set_value(std::move(o));
    });
    auto result = done->get_future();
    queue.push(request);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return outcome{};
    }
    return result.get();
}

inline json_object object_of(const std::string& text)
{
    json_value value;
    parse_json(text.data(), text.data() + text.size(), value);
    return value.as_object();
}

inline json_object params_of(const json_object& request)
{
    auto it = request.find("params");
    return it == request.end() ? json_object() : it->second.as_object();
}

// Polls until the condition holds or the time is up; returns the condition.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a function on the library command worker and waits for it: everything posted before
// has run by then.
inline void on_library_worker(const std::function<void()>& work = {})
{
    struct probe : core2::sequential_command
    {
        probe(std::function<void()> w, std::promise<void>& d) : sequential_command(0, -1000), work(std::move(w)), done(d) {}
        void execute() override
        {
            if (work)
                work();
            done.set_value();
        }
        std::function<void()> work;
        std::promise<void>& done;
    };
    std::promise<void> done;
    core2::async_queue::instance().push(new probe(work, done));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

inline orm::dbo& library()
{
    return *core2::dbo_manager::instance().dbo(0);
}

// While it lives, every write to the library's tables fails as on a full disk ("database or
// disk is full"), from any connection; with a setting's key, only the writes of that setting.
class refused_writes
{
public:
    explicit refused_writes(const std::string& only_setting = std::string())
    {
        if (!only_setting.empty()) {
            names_.push_back("kv_store");
        } else {
            orm::statement tables(library().connection(),
                                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
            while (tables.step() == 100)
                names_.push_back(tables.get_column<std::string>(0));
        }
        for (const std::string& table : names_)
            for (const char* what : {"INSERT", "UPDATE", "DELETE"}) {
                const std::string when =
                    only_setting.empty() || std::string(what) == "DELETE"
                        ? std::string()
                        : " WHEN NEW.kv_key = '" + only_setting + "'";
                EXPECT_TRUE(library().exec("CREATE TRIGGER \"refuse_" + std::string(what) + "_" + table +
                                           "\" BEFORE " + what + " ON \"" + table + "\"" + when +
                                           " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
            }
    }
    ~refused_writes()
    {
        for (const std::string& table : names_)
            for (const char* what : {"INSERT", "UPDATE", "DELETE"})
                EXPECT_TRUE(library().exec("DROP TRIGGER IF EXISTS \"refuse_" + std::string(what) + "_" + table + "\""));
    }
    refused_writes(const refused_writes&) = delete;
    refused_writes& operator=(const refused_writes&) = delete;

private:
    std::vector<std::string> names_;
};

inline std::int64_t count(const std::string& sql)
{
    std::int64_t n = -1;
    EXPECT_TRUE(library().query_int64(sql, n)) << sql;
    return n;
}

// Empties the library of this process.
inline void clear_library()
{
    ASSERT_TRUE(library().exec("DELETE FROM song_uploads; DELETE FROM recognized_songs; DELETE FROM playlist_songs;"
                               "DELETE FROM playlists; DELETE FROM songs; DELETE FROM albums; DELETE FROM artists;"
                               "DELETE FROM artworks; DELETE FROM sync_points; DELETE FROM change_log;"
                               "DELETE FROM deleted_server_songs"));
}

} // namespace service_test
