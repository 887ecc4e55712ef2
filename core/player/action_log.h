#pragma once

#include "core/library/command.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace core2 {

// Turns each user action on the player into a stored listen and, every tenth action of a run,
// asks for the stored listens to be uploaded.
class action_log
{
public:
    // Where the listen commands go: the library command queue unless replaced.
    using command_poster = std::function<void(std::unique_ptr<sequential_command>)>;

    static action_log& instance();

    // The time zone offset is taken once, here.
    explicit action_log(command_poster poster = {});

    void record(const std::string& song, int seconds, const std::string& kind_name, const std::string& action,
                const std::string& mode_name);

    int time_zone_offset() const { return time_zone_offset_; }
    // The local standard-time offset from UTC in minutes (summer time not counted).
    static int local_time_zone_offset(std::time_t now = std::time(nullptr));

    // Replaces where the commands go (tests record them); an empty poster restores the queue.
    void set_poster(command_poster poster);

private:
    void post(std::unique_ptr<sequential_command> cmd);

    int time_zone_offset_;
    std::atomic<unsigned> counter_{0};
    std::shared_ptr<const command_poster> poster_;
};

} // namespace core2
