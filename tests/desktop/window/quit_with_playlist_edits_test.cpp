// The program ends while edits of a playlist's songs wait on the playlist page, behind a library
// worker that is busy: the program's way out after a quit (shut_down_program, the window's part
// being that it goes) stores them, in the user's order, each following the ones before it. In a
// child process of its own: the library's queue stops once per process.
#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/service/core_session.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/song_lists.h"
#include "desktop/pages/playlist_songs_view.h"
#include "desktop/startup.h"
#include "desktop/window/main_window.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/wait_until.h"
#include "program_bridge.h"
#include "support/fake_usb_scanner.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"

#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using desktop_test::wait_until;

// The playlist's song ids in their order, read on a connection of its own, as the next start
// would read them.
std::string stored_songs(const std::string& path, std::int64_t playlist)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string text;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 60000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT pls_song_id FROM playlist_songs WHERE pls_playlist_id = ? ORDER BY pls_song_order",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, playlist);
        while (sqlite3_step(st) == SQLITE_ROW)
            text += (text.empty() ? "" : " ") + std::to_string(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

// Runs an edit through the facade and waits for its answer.
int run_edit(const std::function<void(const core2::core::edit_callback&)>& post)
{
    auto result = std::make_shared<std::atomic<int>>(-1000);
    post([result](int status, int) { *result = status; });
    wait_until([&] { return result->load() != -1000; });
    return result->load();
}

// An edit of the playlist's songs made on the page: a drop of the seeded song `song` on the row,
// or the deletion of the row, confirmed.
struct page_edit
{
    bool drop;
    int song;
    int row;
};

struct page_edits_case
{
    const char* what;
    // Whether the library answered the first edit before the quit (the page has not taken the
    // answer); otherwise the first edit waits in the library's queue.
    bool first_answered;
    std::vector<page_edit> edits;
    // The seeded songs the playlist holds after the quit, in order.
    std::vector<int> stored;
};

// The page shows songs 0 to 4 all along: it reads the list again only as it takes an answer.
const page_edits_case page_cases[] = {
    // Song 7 before row 2; song 1 deleted; song 8 before the song row 3 showed.
    {"the first edit in the queue", false, {{true, 7, 2}, {false, 0, 1}, {true, 8, 3}}, {0, 7, 2, 8, 3, 4}},
    {"the first edit answered", true, {{true, 7, 2}, {true, 8, 3}}, {0, 1, 7, 2, 8, 3, 4}},
    // Song 8 goes before song 2, which is then deleted: the drop stays where it was made.
    {"a drop on the row a later deletion names",
     false,
     {{true, 7, 0}, {true, 8, 2}, {false, 0, 2}},
     {7, 0, 1, 8, 3, 4}},
};

// Run in the child: writes whether the library holds the playlist as the user's edits made it.
void quit_with_edits_waiting(const page_edits_case& c)
{
    const std::string path = libtest::use_temporary_library();
    static tavrolinde_test::temp_dir music;
    core2::settings_store::instance().set("import_scan_dirs", music.path().string());
    // The import of the empty music folder, which the bridge starts, ends first.
    if (!desktop_test::start_program_bridge())
        std::exit(2);
    const libtest::library_ids ids =
        libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::shape_of(10, 2, 2, 0, 0));
    const auto song = [&](int i) { return ids.songs.at(static_cast<std::size_t>(i)); };
    const int playlist =
        run_edit([](auto callback) { core2::core::instance().create_playlist("Kept at the quit", 0, callback); });
    if (playlist <= 0 ||
        run_edit([&](auto callback) {
            core2::core::instance().insert_songs_to_playlist({song(0), song(1), song(2), song(3), song(4)}, -1, playlist,
                                                             0, callback);
        }) < 0)
        std::exit(2);

    MainWindow::useUsbScanner(std::make_unique<tavrolinde_test::fake_usb_scanner>());
    auto window = std::make_unique<MainWindow>();
    window->resize(600, 520);
    window->show();
    window->showPlaylistSongsView(playlist, QStringLiteral("Kept at the quit"));
    auto* page = window->findChild<PlaylistSongsView*>(QStringLiteral("playlistSongsView"));
    if (page == nullptr)
        std::exit(3);
    auto* model = qobject_cast<PlaylistSongsModel*>(page->songsList()->model());
    const bool loaded = wait_until([&] {
        model = qobject_cast<PlaylistSongsModel*>(page->songsList()->model());
        if (model == nullptr || model->rowCount() != 5)
            return false;
        for (int row = 0; row < 5; ++row)
            std::unique_ptr<QObject>(model->data(model->index(row, 0)).value<QObject*>());
        return model->pages().contains(4) && model->pages().record(4).id == song(4);
    });
    if (!loaded)
        std::exit(4);

    // The user's edits. The first goes to the library, the others wait on the page behind it.
    // Held from before the first edit, the worker has not run it at the quit; held after it, the
    // worker has run it and answered, and the page has not taken the answer (no event is handled
    // from there on).
    std::unique_ptr<test_support::library_worker_gate> gate;
    if (!c.first_answered)
        gate = std::make_unique<test_support::library_worker_gate>();
    for (const page_edit& edit : c.edits) {
        if (edit.drop) {
            page->onIndexDropped(static_cast<int>(song(edit.song)), edit.row);
        } else {
            page->songsList()->selectionModel()->select(model->index(edit.row, 0),
                                                        QItemSelectionModel::ClearAndSelect);
            desktop_test::modal_closer closer;
            closer.then_press(QStringLiteral("&Yes"));
            page->onDeleteSongs();
        }
        if (!gate)
            gate = std::make_unique<test_support::library_worker_gate>();
    }

    // The program's own way out after a quit, with the worker let go only once the library's
    // queue stops.
    std::thread release([&gate] {
        for (int waited = 0; waited < 120000 && !core2::async_queue::instance().is_stopped(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gate->release();
    });
    shut_down_program([&window] { window.reset(); }, 0);
    release.join();

    std::string expected;
    for (int i : c.stored)
        expected += (expected.empty() ? "" : " ") + std::to_string(song(i));
    const std::string stored = stored_songs(path, playlist);
    std::fprintf(stderr, "stored as made: %s (%s; made %s)\n", stored == expected ? "yes" : "no",
                 stored.c_str(), expected.c_str());
}

TEST(QuitWithPlaylistEdits, TheEditsWaitingOnThePageAreStoredInTheirOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const page_edits_case& c : page_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                quit_with_edits_waiting(c);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "stored as made: yes");
    }
}

} // namespace
