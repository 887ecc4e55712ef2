// Recording doubles of the services the library's import writes reach: the session's
// signed-in flag, the request queue and the fingerprinter's recognition queue. While one
// lives, import commands talk to it instead of the process-wide services.
#pragma once

#include "core/import/import_command.h"
#include "core/net/comm_request.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrolinde_test {

class recording_services
{
public:
    recording_services();
    ~recording_services();
    recording_services(const recording_services&) = delete;
    recording_services& operator=(const recording_services&) = delete;

    // What core_session::is_logged_in answers.
    std::atomic<bool> logged_in{false};

    // The requests pushed to the queue, in order; they are kept, never executed.
    std::vector<std::shared_ptr<core2::comm_request>> pushed();
    // The pushed requests of type T.
    template <class T> std::vector<std::shared_ptr<T>> pushed_of()
    {
        std::vector<std::shared_ptr<T>> found;
        for (auto& request : pushed())
            if (auto typed = std::dynamic_pointer_cast<T>(request))
                found.push_back(typed);
        return found;
    }
    // (song id, file name) of each song handed to recognition, in order.
    std::vector<std::pair<std::int64_t, std::string>> recognized();
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<core2::comm_request>> pushed_;
    std::vector<std::pair<std::int64_t, std::string>> recognized_;
};

} // namespace tavrolinde_test
