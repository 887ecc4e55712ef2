/*
 * Posts each recorded action as a listen command, then advances an atomic counter and posts an
 * upload command when it wraps. Both go through post(), which takes an atomic snapshot of the
 * poster, so set_poster can replace it during a call.
 */
#include "core/player/action_log.h"

#include "core/library/async_queue.h"
#include "core/player/listens.h"

#include <ctime>

namespace core2 {

action_log& action_log::instance()
{
    static action_log log;
    return log;
}

action_log::action_log(command_poster poster) : time_zone_offset_(local_time_zone_offset())
{
    set_poster(std::move(poster));
}

int action_log::local_time_zone_offset(std::time_t now)
{
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Read back as local standard time: the broken-down UTC time says no summer time.
    utc.tm_isdst = 0;
    // mktime reads the UTC fields as local time: at UTC+2 the result lies 7200 seconds before
    // `now`, giving 120 minutes.
    std::time_t back = std::mktime(&utc);
    return static_cast<int>(std::difftime(now, back) / 60.0);
}

void action_log::set_poster(command_poster poster)
{
    std::atomic_store(&poster_, std::make_shared<const command_poster>(std::move(poster)));
}

void action_log::post(std::unique_ptr<sequential_command> cmd)
{
    auto poster = std::atomic_load(&poster_);
    if (poster && *poster)
        (*poster)(std::move(cmd));
    else
        async_queue::instance().push(cmd.release());
}

void action_log::record(const std::string& song, int seconds, const std::string& kind_name,
                        const std::string& action, const std::string& mode_name)
{
    post(std::make_unique<add_listen_command>(song, seconds, kind_name, action, mode_name, time_zone_offset_, 0));
    unsigned now = counter_.load();
    unsigned after;
    do {
        // From 9 the count wraps to 0. A failed exchange reloads `now`, so `after` is computed
        // again and concurrent calls each count once.
        after = now + 1 == 10 ? 0 : now + 1;
    } while (!counter_.compare_exchange_weak(now, after));
    if (after == 0)
        post(std::make_unique<upload_listens_command>(0));
}

} // namespace core2
