// Shared by the device tests: a one-value query and a device manager result awaited from
// another thread.
#pragma once

#include "core/devices/device_manager.h"
#include "database/orm/sqlite.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace devicetest {

inline std::int64_t count(orm::dbo& db, const std::string& sql)
{
    std::int64_t n = -1;
    db.query_int64(sql, n);
    return n;
}

// A result delivered once from another thread; -100 when it did not come within a minute.
struct awaited
{
    std::promise<int> promise;
    std::future<int> future = promise.get_future();
    core2::device_manager::callback callback()
    {
        return [this](int status, int) { promise.set_value(status); };
    }
    int get()
    {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return -100;
        return future.get();
    }
};

} // namespace devicetest
