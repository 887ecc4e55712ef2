// Shared by the device tests: the import's settings, a one-value query and a device manager
// result awaited from another thread.
#pragma once

#include "core/db/settings_store.h"
#include "core/devices/device_manager.h"
#include "database/orm/sqlite.h"
#include "support/poll_until.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <string>
#include <sys/syscall.h>
#include <unistd.h>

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

// A call made on a thread of its own, as the window's thread makes it, watched until it returns:
// whether it returned, and whether it was ever seen waiting for a time (a sleep, or a bounded
// wait for another thread). A call that waits for nobody is never seen so. The caller lets go
// of whatever the call might wait for, then joins.
struct watched_call
{
    std::thread thread;
    bool returned = false;
    bool waited = false;

    static watched_call run(std::function<void()> work, std::chrono::seconds bound = std::chrono::seconds(60))
    {
        watched_call call;
        auto tid = std::make_shared<std::atomic<pid_t>>(0);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        call.thread = std::thread([tid, finished, work = std::move(work)] {
            *tid = static_cast<pid_t>(::syscall(SYS_gettid));
            work();
            *finished = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (!*finished && !call.waited && std::chrono::steady_clock::now() < give_up) {
            if (const pid_t id = *tid)
                call.waited =
                    test_support::sleeps_for_a_time(id) || test_support::waits_on_futex_with_bound(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        call.returned = *finished && !call.waited;
        return call;
    }
};

} // namespace devicetest
