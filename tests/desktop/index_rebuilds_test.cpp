// The name index follows the user's playlist edits as it follows imports: a playlist made,
// renamed or deleted is found under its new name (or no more) after one build for a burst of
// edits, and no build starts while an import runs. A song a sync brings is found once the
// sync has ended.
// The index's reader names a member "slots", which Qt defines as a keyword: it comes first.
#include "search/fuzzy_index_searcher.h"

#include "desktop/index_rebuilds.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/search_index/fuzzy_indexer.h"
#include "core/service/data_messages.h"
#include "core/service/server_tags.h"
#include "core/sync/db_diff.h"
#include "core/sync/p2p_manager.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/sync_manager.h"
#include "p2p/p2p_service.h"
#include "support/bridge_services_double.h"
#include "support/diverging_libraries.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"
#include "support/temp_dir.h"
#include "test_application.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Turns the event loop until the condition holds; false when the bound ran out first.
template <class Condition> bool wait_until(Condition condition, int bound_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > bound_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class IndexRebuildsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test_app();
        static const bool seeded = [] {
            libtest::use_temporary_library();
            test_support::use_bridge_double();
            libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::library_shape{});
            return true;
        }();
        ASSERT_TRUE(seeded);
        auto& settings = core2::settings_store::instance();
        settings.set("tavrolinde_path", data_.path().string());
        settings.set("fuzzy_search_directory", (data_.path() / "search").string());
        settings.set("fuzzy_search_filename", "fuzzy.dat");
        // The bridge's start-up scan of the (empty) music folder has ended and been reported
        // (the bridge double waits for it); no import runs.
        ASSERT_TRUE(wait_until([] { return !core2::import_manager::instance().is_importing(); }, 120000));
        // The index of the library as it stands, as the last import left it.
        indexer.start();
        ASSERT_TRUE(indexer.wait_idle(std::chrono::seconds(120)));
        before = indexer.builds_started();
    }

    // The playlist hits (or hits of the kinds) of the text in the live index.
    std::vector<std::int64_t> playlists_found(const std::string& text, std::uint8_t kinds = 8)
    {
        core2::fuzzy_index_searcher searcher((data_.path() / "search" / "fuzzy.dat").string());
        std::vector<std::uint32_t> hits;
        std::vector<std::int64_t> ids;
        if (searcher.search(text, hits, kinds, 0.7, 5) < 0)
            return ids;
        for (std::uint32_t hit : hits)
            ids.push_back(hit & 0xFFFFFF);
        return ids;
    }
    bool found(const std::string& text, std::int64_t id)
    {
        const auto ids = playlists_found(text);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    bool song_found(const std::string& text, std::int64_t id)
    {
        const auto ids = playlists_found(text, 1);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // Posts an edit and waits for its result.
    template <class Post> int edit(Post post)
    {
        auto result = std::make_shared<std::atomic<int>>(-100);
        post([result](int status, int) { *result = status; });
        EXPECT_TRUE(wait_until([&] { return *result != -100; }, 60000));
        return *result;
    }
    int create(const std::string& name)
    {
        return edit([&](auto done) { core2::core::instance().create_playlist(name, 0, done); });
    }

    void remove(std::int64_t id)
    {
        EXPECT_GE(edit([&](auto done) { core2::core::instance().delete_playlist(id, 0, done); }), 0);
    }

    // The rebuilds of a window: an import's end (the bridge's start-up scan among them) counts.
    std::unique_ptr<IndexRebuilds> makeRebuilds()
    {
        auto rebuilds = std::make_unique<IndexRebuilds>(indexer);
        QObject::connect(&QCppCore::instance(), &QCppCore::importerFinished, rebuilds.get(),
                         &IndexRebuilds::onImportFinished, Qt::QueuedConnection);
        return rebuilds;
    }

    // No edit gathered and no build running or to follow.
    bool settled(IndexRebuilds& rebuilds)
    {
        return !rebuilds.isGathering() && !indexer.is_running();
    }

    tavrolinde_test::temp_dir data_;
    core2::fuzzy_indexer_thread indexer;
    int before = 0;
};

// What searches the names hears of each edit at once, and of a new index once it is in place.
TEST_F(IndexRebuildsTest, APlaylistIsFoundUnderItsNameAfterEachEdit)
{
    auto made = makeRebuilds();
    IndexRebuilds& rebuilds = *made;
    int changed = 0, rebuilt = 0;
    QObject::connect(&rebuilds, &IndexRebuilds::namesChanged, [&] { ++changed; });
    QObject::connect(&rebuilds, &IndexRebuilds::indexRebuilt, [&] { ++rebuilt; });
    // A build is told after the edit that it follows.
    auto told = [&](int before) { return wait_until([&] { return rebuilt > before; }, 60000); };

    int seen = rebuilt;
    const int id = create("Zebra Beats");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(wait_until([&] { return changed == 1; }, 60000));
    ASSERT_TRUE(wait_until([&] { return found("zebra", id); }, 120000))
        << core2::import_manager::instance().is_importing() << rebuilds.isGathering() << indexer.builds_started();
    EXPECT_TRUE(told(seen));

    seen = rebuilt;
    ASSERT_EQ(edit([&](auto done) { core2::core::instance().rename_playlist(id, "Quokka Tunes", 0, done); }), 0);
    EXPECT_TRUE(wait_until([&] { return changed == 2; }, 60000));
    ASSERT_TRUE(wait_until([&] { return found("quokka", id) && !found("zebra", id); }, 10000));
    EXPECT_TRUE(told(seen));

    seen = rebuilt;
    ASSERT_GE(edit([&](auto done) { core2::core::instance().delete_playlist(id, 0, done); }), 0);
    EXPECT_TRUE(wait_until([&] { return changed == 3; }, 60000));
    ASSERT_TRUE(wait_until([&] { return !found("quokka", id); }, 120000));
    EXPECT_TRUE(told(seen));
}

TEST_F(IndexRebuildsTest, ABurstOfEditsCostsOneBuildAndAFailedEditNone)
{
    auto made = makeRebuilds();
    IndexRebuilds& rebuilds = *made;
    // Refused: the name is taken. Nothing changed, nothing is built.
    const int first = create("Gnu Grooves");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until([&] { return found("gnu", first) && settled(rebuilds); }, 120000));
    const int after_first = indexer.builds_started();
    EXPECT_LT(create("Gnu Grooves"), 0);
    EXPECT_FALSE(rebuilds.isGathering());

    // Three edits in a row: one build finds them all.
    auto ids = std::make_shared<std::array<std::atomic<int>, 2>>();
    core2::core::instance().create_playlist("Ibex Jams", 0, [ids](int status, int) { (*ids)[0] = status; });
    core2::core::instance().create_playlist("Ibex Waltz", 0, [ids](int status, int) { (*ids)[1] = status; });
    const int last = create("Ibex Swing");
    ASSERT_GT(last, 0);
    ASSERT_TRUE(wait_until(
        [&] { return playlists_found("ibex").size() == 3 && settled(rebuilds); }, 120000));
    EXPECT_EQ(indexer.builds_started(), after_first + 1);
    for (int id : {(*ids)[0].load(), (*ids)[1].load(), last, first})
        remove(id);
}

TEST_F(IndexRebuildsTest, WhileAnImportRunsItsEndBuildsForTheEdits)
{
    auto made = makeRebuilds();
    IndexRebuilds& rebuilds = *made;
    auto& settings = core2::settings_store::instance();
    settings.set("importers_count", "1");
    int heard = 0;
    QObject::connect(&rebuilds, &IndexRebuilds::namesChanged, [&] { ++heard; });
    const int id = create("Yak Anthems");
    ASSERT_GT(id, 0);
    // The edit's report can come before the edit is heard of, whose gathering would then end
    // after the import's end below and build once more.
    ASSERT_TRUE(wait_until([&] { return heard == 1 && settled(rebuilds); }, 120000));
    EXPECT_EQ(indexer.builds_started(), before) << settings.get_cached("importers_count");
    EXPECT_FALSE(found("yak", id));

    // Another import's end while one still runs builds nothing either; the last one's does.
    rebuilds.onImportFinished();
    EXPECT_EQ(indexer.builds_started(), before);
    settings.set("importers_count", "0");
    rebuilds.onImportFinished();
    ASSERT_TRUE(wait_until([&] { return found("yak", id) && settled(rebuilds); }, 120000));
    EXPECT_EQ(indexer.builds_started(), before + 1);
    remove(id);
}

// The service's answers about library songs, a second or more apart while it recognises a run
// of songs: the index is built once the run has ended, and finds each song by its new title.
TEST_F(IndexRebuildsTest, ARunOfRecognisedSongsIsFoundByTheirNewTitlesAfterOneBuild)
{
    auto made = makeRebuilds();
    IndexRebuilds& rebuilds = *made;
    bool recognizing = true;
    rebuilds.setRecognitionCheck([&] { return recognizing; });
    int heard = 0;
    QObject::connect(&rebuilds, &IndexRebuilds::namesChanged, [&] { ++heard; });
    const auto ids = libtest::first_column(*core2::dbo_manager::instance().dbo(0),
                                           "SELECT song_id FROM songs ORDER BY song_id LIMIT 2");
    ASSERT_EQ(ids.size(), 2u);
    auto answer = [](std::int64_t song, const std::string& title) {
        auto* response = new core2::song_recognize_response;
        response->uploadedSongId = std::to_string(song);
        response->song = {title, "Umbra Choir", "", "Ambient", "srv-" + title};
        core2::async_queue::instance().push(new core2::update_server_tags_command(response, 0));
    };

    // Each answer is heard at once; the gathering waits past its moment while songs are
    // still being recognised.
    answer(ids[0], "Xylophone Nocturne");
    ASSERT_TRUE(wait_until([&] { return heard == 1 && rebuilds.isWaitingForRecognitions(); }, 60000));
    // The end of the bridge's start-up scan may have been heard by now, and built.
    ASSERT_TRUE(wait_until([&] { return !indexer.is_running(); }, 120000));
    const int run_start = indexer.builds_started();
    answer(ids[1], "Marimba Aubade");
    ASSERT_TRUE(wait_until([&] { return heard == 2 && rebuilds.isWaitingForRecognitions(); }, 60000));
    EXPECT_EQ(indexer.builds_started(), run_start);
    EXPECT_FALSE(song_found("marimba", ids[1]));

    recognizing = false;
    ASSERT_TRUE(wait_until(
        [&] { return song_found("xylophone", ids[0]) && song_found("marimba", ids[1]) && settled(rebuilds); },
        120000));
    EXPECT_EQ(indexer.builds_started(), run_start + 1);
}

// Another computer's diff arrives while the library's worker is busy: its merge waits in the
// queue. The sync ends once the merge has ended, and the index built then finds the song the
// diff brought; what the diff's arrival told the window has been handled, and any build it
// started has ended, before the merge may run.
TEST_F(IndexRebuildsTest, ASongASyncBringsIsFoundWhenTheSyncHasEnded)
{
    bool ended = false;
    int rebuiltAfterEnd = 0;
    // The window's sync bridge, for this test alone.
    struct Bridge : SyncManager
    {
    } sync;
    auto made = makeRebuilds();
    IndexRebuilds& rebuilds = *made;
    // The window's wiring: the index is rebuilt after the merge of a sync.
    QObject::connect(&sync, &SyncManager::libraryMerged, &rebuilds, &IndexRebuilds::onImportFinished,
                     Qt::QueuedConnection);
    QObject::connect(&sync, &SyncManager::syncFinished, &rebuilds, [&] { ended = true; });
    QObject::connect(&rebuilds, &IndexRebuilds::indexRebuilt, &rebuilds, [&] { rebuiltAfterEnd += ended ? 1 : 0; });

    // The other computer's library, with a song of its own, as its first diff.
    const std::string diff = (data_.path() / "db.recv.peer.1").string();
    {
        auto peer = libtest::open_library((data_.path() / "peer.db").string());
        libtest::seed_library(*peer, libtest::shape_of(1, 1, 1, 0, 0));
        ASSERT_GT(libtest::add_song(*peer, "Quetzal Serenade", 1, 0, 1, "/elsewhere/quetzal.mp3"), 0);
        ASSERT_GT(core2::sync_manager::db_diff(*peer, diff, 0, false), 0);
    }
    auto merged = [] {
        const auto ids = libtest::first_column(*core2::dbo_manager::instance().dbo(0),
                                               "SELECT song_id FROM songs WHERE song_title = 'Quetzal Serenade'");
        return ids.empty() ? std::int64_t{0} : ids.front();
    };

    auto busy = std::make_unique<test_support::library_worker_gate>();
    // The engine reports the diff complete, on its own thread.
    std::thread([&] {
        auto* data = new core2::p2p_request_data;
        data->state = core2::p2p_request_data::receiving_db;
        data->receiving = true;
        data->file_path = diff;
        void* user_data = data;
        const std::string id = "d*sp0";
        core2::p2p_manager::resource_transfer_status_cb(reinterpret_cast<const std::uint8_t*>(id.data()),
                                                        std::uint8_t(id.size()), "peer", p2p_status_completed,
                                                        &user_data);
    }).join();
    // Two hops: the core's report reaches the sync bridge, whose signals reach the rebuilds.
    bool handled = false;
    QMetaObject::invokeMethod(
        &rebuilds,
        [&] { QMetaObject::invokeMethod(&rebuilds, [&] { handled = true; }, Qt::QueuedConnection); },
        Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return handled; }, 60000));
    ASSERT_TRUE(indexer.wait_idle(std::chrono::seconds(120)));
    EXPECT_EQ(merged(), 0) << "the merge ran while the worker was busy";
    busy.reset();

    ASSERT_TRUE(wait_until([&] { return ended && rebuiltAfterEnd > 0 && merged() > 0; }, 120000))
        << "sync ended: " << ended << ", builds after it: " << rebuiltAfterEnd << ", merged: " << merged();
    EXPECT_TRUE(song_found("quetzal", merged())) << "the song the sync brought is not found";
}

} // namespace
