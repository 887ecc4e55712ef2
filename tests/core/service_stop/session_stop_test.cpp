// In a program of its own: stopping the session ends the process-wide request queue.
#include "core/net/communication_manager.h"
#include "core/service/core_session.h"
#include "support/library_fixture.h"
#include "support/service_links_recorder.h"
#include "support/service_test_home.h"

#include <gtest/gtest.h>

namespace {

testing::Environment* const test_home = testing::AddGlobalTestEnvironment(new test_support::service_test_home);

// Every step runs, in order, also for a session that never signed in: the request queue has
// stopped before the library commands stop; the cleaner comes last.
TEST(SessionStop, StopsTheEngineInOrder)
{
    libtest::use_temporary_library();
    test_support::service_links_recorder links;
    bool queue_stopped_first = false;
    core2::service_links::instance().stop_library = [&] {
        queue_stopped_first = core2::communication_manager::instance().is_stopped();
    };
    core_session& session = core_session::instance();
    session.set_logged_in(true);
    session.stop();
    EXPECT_FALSE(session.is_logged_in());
    EXPECT_TRUE(queue_stopped_first);
    EXPECT_EQ(links.calls(), (std::vector<std::string>{"shutdown_player", "shutdown_p2p", "stop_cleaner"}));

    session.stop();
    EXPECT_EQ(links.calls().size(), 6u);
}

} // namespace
