// In a program of its own: stopping the session ends the process-wide request queue.
#include "core/net/communication_manager.h"
#include "core/service/core_session.h"
#include "core/sync/p2p_manager.h"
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

// A session that never started the peer-to-peer service has no manager to shut down: its stop
// makes none (one made then reads the settings and the library while the program ends).
TEST(SessionStop, MakesNoPeerManagerToShutDown)
{
    libtest::use_temporary_library();
    core2::service_links& links = core2::service_links::instance();
    core2::link_p2p_manager(links);
    core_session::instance().stop();
    EXPECT_EQ(core2::p2p_manager::existing(), nullptr);
    links.shutdown_p2p = nullptr;
    links.start_p2p = nullptr;
}

} // namespace
