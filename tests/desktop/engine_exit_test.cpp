#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/net/comm_request.h"
#include "core/net/communication_manager.h"
#include "core/service/sink.h"
#include "desktop/startup.h"
#include "media/output/audio_output.h"
#include "media/output/portaudio_device.h"
#include "media/recorder/audio_recorder.h"
#include "support/alsa_file_device.h"
#include "support/audio_test_recorders.h"
#include "support/library_fixture.h"
#include "support/poll_until.h"
#include "support/pulse_sound_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace {

// A request whose handler is still running as the program ends, and then reaches the sink.
struct late_request : core2::comm_request
{
    explicit late_request(std::promise<void>& started) : started_(started) {}
    bool execute() override
    {
        started_.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool delete_response = true;
        core2::core::sink::bind(&core2::core::sink::on_login)(nullptr, nullptr, delete_response);
        return true;
    }
    std::promise<void>& started_;
};

// A statement that takes many seconds on its own.
const char* const long_count = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
                               "SELECT count(*) FROM c";

// A long library command that may be cut short at stop: a read, or a change made in one
// transaction (its first row written before the long statement). It records how the long
// statement ended.
struct long_library_command : core2::sequential_command
{
    long_library_command(bool write, std::promise<void>& started, int& code)
        : sequential_command(0, 0), write_(write), started_(started), code_(code)
    {
        interruptible_at_stop = true;
    }
    void execute() override
    {
        sqlite3* db = core2::dbo_manager::instance().dbo(0)->connection().handle();
        if (write_)
            sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO probe VALUES (2)", nullptr, nullptr, nullptr);
        started_.set_value();
        code_ = sqlite3_exec(db, write_ ? (std::string("INSERT INTO probe ") + long_count).c_str() : long_count,
                             nullptr, nullptr, nullptr);
        if (write_)
            sqlite3_exec(db, code_ == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool write_;
    std::promise<void>& started_;
    int& code_;
};

// Every value of the first column of `sql` on a connection of its own, joined by spaces.
std::string column_text(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string text;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            text += (text.empty() ? "" : " ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

// The program's end as main has it: the library facade was made first, a request's handler
// is still running, and the process-wide services are destroyed as the process exits. The
// request queue ends first, so the handler finishes while what it uses is alive.
TEST(EngineExit, TheRequestQueueEndsBeforeWhatItsHandlersUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            libtest::use_temporary_library();
            core2::core::instance();
            std::promise<void> started;
            core2::communication_manager::instance().push(new late_request(started));
            started.get_future().wait();
            std::exit(stop_engine_at_exit(0));
        },
        testing::ExitedWithCode(0), "");
}

// A quit while a long library read or transaction runs does not wait for it: the program's
// exit interrupts it, and the library is left as it was before the cut command (the
// transaction rolled back whole, the database sound).
TEST(EngineExit, ALongLibraryCommandRunningAtExitIsCutShortAndTheLibraryStaysIntact)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "transaction" : "read");
        EXPECT_EXIT(
            {
                const std::string path = libtest::use_temporary_library();
                // The library is made here first, before the worker opens it.
                core2::dbo_manager::instance().dbo(0)->connection().exec(
                    "CREATE TABLE probe (x INTEGER); INSERT INTO probe VALUES (1)");
                core2::core::instance();
                std::promise<void> started;
                int code = -1;
                core2::async_queue::instance().push(new long_library_command(write, started, code));
                started.get_future().wait();
                stop_engine_at_exit(0);
                const std::string rows = column_text(path, "SELECT x FROM probe ORDER BY x");
                const std::string check = column_text(path, "PRAGMA integrity_check");
                std::fprintf(stderr, "code %d, rows %s, check %s\n", code, rows.c_str(), check.c_str());
                std::exit(code == SQLITE_INTERRUPT && rows == "1" && check == "ok" ? 0 : 1);
            },
            testing::ExitedWithCode(0), "code 9, rows 1, check ok");
    }
}

// The program ends while the microphone records: the session's stop turns it off.
TEST(EngineExit, ARecordingRunningAtExitIsStopped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tavrolinde_test::temp_dir dir;
            libtest::use_temporary_library();
            core2::core::instance();
            test_support::register_test_recorders();
            test_support::set_recorded_clip(std::vector<std::int16_t>(1102, 1000));
            auto& recorder = core2::recorder_manager::instance();
            recorder.select_recorder(test_support::file_recorder_type);
            const bool started = recorder.start(std::filesystem::path(dir.file("clip.raw")));
            stop_engine_at_exit(0);
            const bool recording = recorder.is_recording();
            std::fprintf(stderr, "started %d, recording %d\n", started ? 1 : 0, recording ? 1 : 0);
            std::filesystem::remove_all(dir.path()); // exit runs no destructors of this scope
            std::exit(started && !recording ? 0 : 1);
        },
        testing::ExitedWithCode(0), "started 1, recording 0");
}

// A request whose handler runs far longer than the program's end waits for it.
struct endless_request : core2::comm_request
{
    explicit endless_request(std::promise<void>& started) : started_(started) {}
    bool execute() override
    {
        started_.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return true;
    }
    std::promise<void>& started_;
};

// In the child, whose sound server hangs from before the start: the program's end gives up a
// request that does not end and ends the process there, with _exit, which runs no exit handler.
// The server goes on only once that end waits for the scan of the sound devices.
TEST(EngineExitChild, AQuitThatLeavesARequestRunningEndsOnlyOnceTheScanHasEnded)
{
    if (!test_support::alsa_file_device::in_child())
        GTEST_SKIP() << "runs only inside EngineExit.AQuitThatLeavesARequestRunningEndsOnlyOnceTheScanHasEnded";
    using namespace std::chrono_literals;
    // The sound libraries find the server through the home's configuration: this test program
    // moves HOME as it starts.
    setenv("HOME", test_support::alsa_file_device::child_home().c_str(), 1);
    libtest::use_temporary_library();
    core2::core::instance();
    ASSERT_TRUE(test_support::pulse_sound_server::signal_from_child(SIGSTOP));
    prepareAudioDevices();
    ASSERT_TRUE(test_support::poll_until([] { return portaudio_device::scanning(); }, 60s, 1ms));
    std::promise<void> started;
    core2::communication_manager::instance().push(new endless_request(started));
    started.get_future().wait();
    std::thread([] {
        const std::filesystem::path log = test_support::alsa_file_device::child_home() / "child.log";
        test_support::poll_until(
            [&log] {
                std::ifstream in(log);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return text.find("the process waits for the scan of the sound devices") != std::string::npos;
            },
            120s, 10ms);
        test_support::pulse_sound_server::signal_from_child(SIGCONT);
    }).detach();
    stop_engine_at_exit(0);
    ADD_FAILURE() << "the request was not left running";
}

// A process that ends inside the scan of the sound devices can leave a lock that the user's
// processes share held for good: the end that leaves a request running waits for the scan too.
TEST(EngineExit, AQuitThatLeavesARequestRunningEndsOnlyOnceTheScanHasEnded)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    bool timed_out = false;
    // The child ends with _exit, before its test could pass.
    server.device().run_child("EngineExitChild.AQuitThatLeavesARequestRunningEndsOnlyOnceTheScanHasEnded",
                              server.restart_environment(), std::chrono::seconds(300), &timed_out);
    EXPECT_FALSE(timed_out) << "the child hung";
    const std::string log = server.device().child_log();
    const std::size_t left = log.find("the program ends without releasing its services");
    ASSERT_NE(left, std::string::npos) << log;
    EXPECT_NE(log.find("the scan of the sound devices has ended; the process ends", left), std::string::npos) << log;
}

} // namespace
