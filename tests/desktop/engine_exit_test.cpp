#include "core/library/core.h"
#include "core/net/comm_request.h"
#include "core/net/communication_manager.h"
#include "core/service/sink.h"
#include "desktop/startup.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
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

} // namespace
