// Shared by the device tests: the import's settings, a one-value query and a device manager
// result awaited from another thread.
#pragma once

#include "core/db/settings_store.h"
#include "core/devices/device_manager.h"
#include "database/orm/sqlite.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

namespace devicetest {

// The settings a device's import reads: the user, where transfers and artworks go, and the
// extensions imported.
inline void set_import_settings(const std::string& user_id, const std::filesystem::path& transfers)
{
    auto& settings = core2::settings_store::instance();
    settings.set("user_id", user_id);
    settings.set("p2p_path", transfers.string());
    std::filesystem::create_directories(transfers / "artworks");
    settings.set("artworks_path", (transfers / "artworks").string());
    settings.set("supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
}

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
