// Shared by the fingerprint tests: a service stand-in that the process's settings point at, and
// a recorder of identification results.
#pragma once

#include "core/db/settings_store.h"
#include "core/service/data_messages.h"
#include "core/service/recognition.h"
#include "media/fingerprint/fingerprint_graph.h"
#include "core/net/http_request.h"
#include "core/service/pending_identifications.h"
#include "core/service/service_test_support.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace fingerprint_test {

class with_service : public testing::Test
{
protected:
    void SetUp() override
    {
        service_test::use_stand_in(stand_in);
        core2::http_request::reset_cached_upload_url();
        core2::settings_store::instance().set("user_id", "user-1");
        core2::pending_identifications::instance().clear();
    }

    test_support::service_stand_in stand_in;
};

// Collects the (code, id, caller's tag) calls of identification callbacks.
class results
{
public:
    using result = std::tuple<int, std::int64_t, int>;

    std::function<void(int, std::int64_t, int)> callback()
    {
        return [this](int code, std::int64_t id, int tag) {
            std::lock_guard guard(mutex_);
            got_.emplace_back(code, id, tag);
            changed_.notify_all();
        };
    }
    // The first n results, waiting up to 30 s for them.
    std::vector<result> wait(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<result> now()
    {
        std::lock_guard guard(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<result> got_;
};

// The fingerprint of a raw mono recording, computed straight from the file.
inline std::string fingerprint_of_raw(const std::string& path, int rate)
{
    std::string bytes;
    fingerprintRawFile(
        path, rate, 1, false,
        [](const std::uint8_t* data, std::size_t n, void* user) {
            static_cast<std::string*>(user)->assign(reinterpret_cast<const char*>(data), n);
        },
        &bytes);
    return bytes;
}

// Plays the part of the library command that stores a recognised clip: tells the waiting
// identification the service's song id as the stored id, and removes it.
inline void store_recognized_clips()
{
    core2::recognition::set_handlers(nullptr, [](std::unique_ptr<core2::song_recognize_response> response, int) {
        auto& pending = core2::pending_identifications::instance();
        std::int64_t key = pending.find_by_hash(response->uploadedSongId);
        pending.notify(key, 0, std::stoll(response->song.songId));
        pending.erase(key);
    });
}

} // namespace fingerprint_test
