// A quit while a folder import runs, in a child process of its own (the library's queue stops
// once per process): what the user did before it is stored, the import stops at its next
// batch, and what it committed stays whole.
#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/player/action_log.h"
#include "core/service/core_session.h"
#include "support/library_file_value.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"
#include "support/service_doubles.h"
#include "support/service_test_home.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

testing::Environment* const test_home =
    testing::AddGlobalTestEnvironment(new test_support::service_test_home);

// Polls for at most a minute; true once `condition` holds.
bool eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

constexpr int songs = 200;
constexpr int batch = 5;

// Run in the child: prints what the library holds after the quit.
void quit_during_import()
{
    tavrolinde_test::temp_dir dir;
    const std::string path = libtest::use_temporary_library();
    core2::settings_store& settings = core2::settings_store::instance();
    settings.set("supported_extensions", ".mp3");
    settings.set("importers_count", "0");
    settings.set("artworks_path", dir.file("artworks"));
    std::filesystem::create_directories(dir.file("artworks"));
    const std::string base = dir.file("base.mp3");
    tavrolinde_test::tagged_audio spec;
    spec.seconds = 1;
    if (!tavrolinde_test::make_tagged_audio(base, spec))
        std::exit(2);
    std::filesystem::create_directories(dir.file("music"));
    for (int i = 0; i < songs; ++i)
        if (!tavrolinde_test::copy_mp3_with_tags(base, dir.file("music/" + std::to_string(i) + ".mp3"),
                                                 "Song " + std::to_string(i), "Walker", "Walks", 1))
            std::exit(2);
    tavrolinde_test::recording_services services;
    core2::core& library = core2::core::instance();

    std::promise<int> made;
    library.create_playlist("Kept", 1, [&made](int id, int) { made.set_value(id); });
    std::future<int> made_id = made.get_future();
    if (made_id.wait_for(60s) != std::future_status::ready)
        std::exit(3);
    const int playlist = made_id.get();

    // The import runs; once some of its batches are stored, the worker is held so that the
    // user's edit and listen wait behind the import's next command.
    std::atomic<int> batches{0};
    core2::import_manager& imports = core2::import_manager::instance();
    imports.add_importer(core2::folder_importer_id);
    imports.add_source(core2::folder_importer_id,
                       new core2::directories_tree_source({dir.file("music")}, batch, {}));
    imports.start(core2::folder_importer_id, [&batches](int) { ++batches; }, {});
    if (!eventually([&] { return batches.load() >= 2; }))
        std::exit(4);
    auto gate = std::make_unique<test_support::library_worker_gate>();
    const std::string first_song = test_support::first_value(path, "SELECT min(song_id) FROM songs");
    std::atomic<int> edit_status{-100};
    library.insert_songs_to_playlist({std::stoll(first_song)}, -1, playlist, 2,
                                     [&edit_status](int status, int) { edit_status = status; });
    core2::action_log::instance().record("song-1", 42, "library", "pause", "normal");

    // The quit, while the worker is still held: it is let go once the stop has begun.
    std::thread quit([] { core_session::instance().stop(); });
    if (!eventually([] { return core2::async_queue::instance().is_stopped(); }))
        std::exit(5);
    gate->release();
    quit.join();
    // The import's thread ends on its own: its next file check was dropped.
    imports.remove_all_importers();
    gate.reset();

    const int stored = std::stoi(test_support::first_value(path, "SELECT count(*) FROM songs"));
    std::fprintf(
        stderr, "edit answered %d, entries %s, pause listens %s, import stopped %d, whole batches %d, %s\n",
        edit_status.load() >= 0 ? 1 : 0,
        test_support::first_value(path, "SELECT count(*) FROM playlist_songs").c_str(),
        test_support::first_value(path, "SELECT count(*) FROM song_listens WHERE listen_action = 'pause'")
            .c_str(),
        stored < songs ? 1 : 0, stored % batch == 0 ? 1 : 0,
        test_support::first_value(path, "PRAGMA integrity_check").c_str());
    std::filesystem::remove_all(dir.path()); // exit runs no destructors of this scope
}

// Done as a user would: the quit during an import keeps the playlist edit and the last
// listen; the import stops at its next batch, and the batches it stored stay whole.
TEST(QuitDuringImport, KeepsThePlaylistEditAndTheLastListen)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quit_during_import();
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "edit answered 1, entries 1, pause listens 1, import stopped 1, whole batches 1, ok");
}

} // namespace
