// A recording double of the managers the service side calls (core/service/service_links.h):
// installs itself as the process's links and records every call, in order, for tests.
// Artwork downloads answer through a callback the test may set.
#pragma once

#include "core/service/service_links.h"
#include "database/library/tables.h"

#include <mutex>
#include <string>
#include <vector>

namespace test_support {

class service_links_recorder
{
public:
    struct download
    {
        std::vector<std::string> song_ids;
        std::vector<core2::artwork_url_json_t> urls;
        int priority = 0;
        int database = 0;
        core2::artwork_download_callback callback;
    };

    // Replaces the process's links; the destructor restores empty ones.
    service_links_recorder();
    ~service_links_recorder();

    service_links_recorder(const service_links_recorder&) = delete;
    service_links_recorder& operator=(const service_links_recorder&) = delete;

    // Names of the calls in order, e.g. "start_p2p", "stop_library", "refresh_mood_map".
    std::vector<std::string> calls() const;
    std::vector<std::vector<std::string>> mood_refreshes() const;
    std::vector<download> downloads() const;
    std::vector<std::int64_t> queued_artwork_songs() const;

    // What is_importing answers.
    void set_importing(bool importing);

private:
    void note(const std::string& call);

    mutable std::mutex mutex_;
    bool importing_ = false;
    std::vector<std::string> calls_;
    std::vector<std::vector<std::string>> moods_;
    std::vector<download> downloads_;
    std::vector<std::int64_t> artwork_songs_;
};

} // namespace test_support
