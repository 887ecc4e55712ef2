// The interface's sync bridge: when it asks for a sync, how the core's notifications drive
// the sync indicator, and which songs it shows as on their way or arrived.
#include "desktop/sync_manager.h"

#include "core/db/settings_store.h"
#include "core/net/service_settings.h"
#include "core/service/json_rpc.h"
#include "core/sync/synchronization_manager.h"
#include "desktop/bridge/qcppcore.h"
#include "support/bridge_services_double.h"
#include "support/library_fixture.h"
#include "support/service_stand_in.h"
#include "test_application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalBlocker>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

class TestSyncManager : public SyncManager
{
public:
    using SyncManager::onTimerExpired;
    using SyncManager::started_;
    using SyncManager::timer_;
    TestSyncManager() = default;
};

template <class Done> bool process_until(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class SyncBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        test_app();
        libtest::use_temporary_library();
        test_support::use_bridge_double();
        // The program's own bridge, made by any earlier test that painted a song row or built
        // the window, hears the same notifications and refreshes the views too: it is held
        // quiet, so that the refreshes counted are this bridge's.
        program_bridge.emplace(&SyncManager::instance());
        auto& settings = core2::settings_store::instance();
        settings.set("server_url", service.json_url());
        settings.set("product", "desktop.windows");
        settings.set("product_version", "0");
        settings.set("api_version", "0");
        settings.set("user_id", "0123456789abcdef0123456789abcdef");
        core2::set_service_setting_reader([](const std::string& key) { return core2::settings_store::instance().get(key); });
        core2::json_request_base::reset_cached_server_url();
        // The views repaint when the bridge says so.
        refresh_connection = QObject::connect(&QCppCore::instance(), &QCppCore::updateView, [this] { ++refreshed; });
        QObject::connect(&bridge, &SyncManager::syncStarted, [this] { events.push_back("started"); });
        QObject::connect(&bridge, &SyncManager::syncFinished, [this] { events.push_back("finished"); });
        QObject::connect(&bridge, &SyncManager::libraryMerged, [this] { events.push_back("merged"); });
    }

    // Emits on another thread, as the core does.
    template <class F> void from_core(F f)
    {
        std::thread(f).join();
    }

    void TearDown() override
    {
        QObject::disconnect(refresh_connection);
        program_bridge.reset();
    }

    test_support::service_stand_in service;
    std::optional<QSignalBlocker> program_bridge;
    QMetaObject::Connection refresh_connection;
    TestSyncManager bridge;
    std::vector<std::string> events;
    int refreshed = 0;
};

TEST_F(SyncBridge, NotificationsDriveTheSyncIndicator)
{
    auto& core = core2::synchronization_manager::instance();
    from_core([&] { core.notify_sync(1); });
    from_core([&] { core.notify_p2p(1); });   // no computer online: nothing to show
    from_core([&] { core.notify_sync(2); });  // not a value of the indicator
    from_core([&] { core.notify_sync(0); }); // the merge committed
    ASSERT_TRUE(process_until([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"started", "merged", "finished"}));
    EXPECT_EQ(refreshed, 1);

    // A transfer or a merge that failed ends the sync and merged nothing.
    from_core([&] { core.notify_p2p(-1); });
    from_core([&] { core.notify_sync(-1); });
    ASSERT_TRUE(process_until([&] { return events.size() >= 5; }));
    EXPECT_EQ(events, (std::vector<std::string>{"started", "merged", "finished", "finished", "finished"}));
    EXPECT_EQ(refreshed, 3);
}

TEST_F(SyncBridge, SongsMoveFromDownloadingToDownloadedOrBack)
{
    auto& core = core2::synchronization_manager::instance();
    bridge.downloading(5);
    bridge.downloading(5);
    bridge.downloading(6);
    bridge.downloaded(7); // never asked for: both lists stay as they are
    EXPECT_FALSE(bridge.is_downloaded(7));
    from_core([&] { core.notify_get_song(0, (std::int64_t{1} << 32) + 5); });
    from_core([&] { core.notify_get_song(-1, 6); });
    ASSERT_TRUE(process_until([&] { return refreshed == 2; }));
    EXPECT_TRUE(bridge.is_downloaded(5));
    EXPECT_FALSE(bridge.is_downloading(5));
    EXPECT_FALSE(bridge.is_downloading(6));
    EXPECT_FALSE(bridge.is_downloaded(6));
}

TEST_F(SyncBridge, SyncsOnceAfterAQuietMinuteAndOnlyWhenSignedIn)
{
    auto& settings = core2::settings_store::instance();
    settings.set("is_logged_account", "false");
    bridge.onUserLogIn();
    EXPECT_TRUE(bridge.timer_.isActive());
    bridge.onTimerExpired();
    EXPECT_FALSE(bridge.started_);

    // A second sign-in within the minute only postpones the sync.
    bridge.onUserLogIn();
    EXPECT_TRUE(bridge.timer_.isActive());
    EXPECT_EQ(bridge.timer_.interval(), SyncManager::quiet_ms);
    settings.set("is_logged_account", "true");
    bridge.onTimerExpired();
    EXPECT_TRUE(bridge.started_);
    ASSERT_TRUE(process_until([&] { return service.received(16).size() == 1; }));
    bridge.onTimerExpired();
    ASSERT_TRUE(process_until([&] { return service.received(16).size() == 2; }));
    settings.set("is_logged_account", "false");
}

} // namespace
