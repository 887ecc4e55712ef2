// A quit while an import runs, in a child process of its own (the library's queue stops once
// per process): what the user did before it is stored, the import stops at its next batch, and
// what it committed stays whole.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/import_command.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "core/library/playlist_commands.h"
#include "core/player/action_log.h"
#include "core/player/listens.h"
#include "core/service/core_session.h"
#include "core/service/pending_identifications.h"
#include "core/service/server_tags.h"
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

// ---- every command a user's action makes, stored by a quit during an import -------------------

// What the child seeded before the import took the worker: songs, the playlist "Kept" with the
// first four songs, the playlist "Source" with the next two, and one listen.
struct seeded
{
    std::string path;
    std::vector<std::int64_t> songs;
    std::int64_t kept = 0;
    std::int64_t source = 0;
    std::int64_t listen = 0;
};

// The playlist's songs as the next start reads them, in order.
std::string playlist_songs(const seeded& s, std::int64_t playlist)
{
    const std::string sql =
        "SELECT group_concat(pls_song_id, ' ') FROM (SELECT pls_song_id FROM playlist_songs "
        "WHERE pls_playlist_id = " +
        std::to_string(playlist) + " ORDER BY pls_song_order)";
    return test_support::first_value(s.path, sql.c_str(), "");
}

// The seeded songs at those places, as playlist_songs writes them.
std::string songs_at(const seeded& s, std::initializer_list<int> places)
{
    std::string text;
    for (int i : places)
        text += (text.empty() ? "" : " ") + std::to_string(s.songs.at(static_cast<std::size_t>(i)));
    return text;
}

struct user_command_case
{
    const char* name;
    // Posts the command as the user's action does.
    std::function<void(const seeded&)> post;
    // What the library holds after the quit, and what it must hold.
    std::function<std::string(const seeded&)> stored;
    std::function<std::string(const seeded&)> expected;
};

core2::core& library_facade()
{
    return core2::core::instance();
}

const core2::core::edit_callback ignored = [](int, int) {};

const user_command_case user_commands[] = {
    {"CreatePlaylist",
     [](const seeded&) { library_facade().create_playlist("Made at the quit", 0, ignored); },
     [](const seeded& s) {
         return test_support::first_value(
             s.path, "SELECT count(*) FROM playlists WHERE playlist_name = 'Made at the quit'");
     },
     [](const seeded&) { return std::string("1"); }},
    {"RenamePlaylist",
     [](const seeded& s) { library_facade().rename_playlist(s.kept, "Renamed at the quit", 0, ignored); },
     [](const seeded& s) {
         const std::string sql =
             "SELECT playlist_name FROM playlists WHERE playlist_id = " + std::to_string(s.kept);
         return test_support::first_value(s.path, sql.c_str());
     },
     [](const seeded&) { return std::string("Renamed at the quit"); }},
    {"DeletePlaylist", [](const seeded& s) { library_facade().delete_playlist(s.kept, 0, ignored); },
     [](const seeded& s) {
         const std::string sql =
             "SELECT (SELECT count(*) FROM playlists WHERE playlist_id = " + std::to_string(s.kept) +
             ") || ' ' || count(*) FROM playlist_songs WHERE pls_playlist_id = " + std::to_string(s.kept);
         return test_support::first_value(s.path, sql.c_str());
     },
     [](const seeded&) { return std::string("0 0"); }},
    {"InsertSongsAtARow",
     [](const seeded& s) { library_facade().insert_songs_to_playlist({s.songs[5]}, 1, s.kept, 0, ignored); },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {0, 5, 1, 2, 3});
     }},
    {"InsertSongsBeforeAnEntry",
     [](const seeded& s) {
         library_facade().insert_songs_before_entry({s.songs[5]}, {1, s.songs[1]}, s.kept, 0, ignored);
     },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {0, 5, 1, 2, 3});
     }},
    {"RemoveRows",
     [](const seeded& s) { library_facade().remove_songs_from_playlist({1}, s.kept, 0, ignored); },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {0, 2, 3});
     }},
    {"RemoveEntries",
     [](const seeded& s) {
         library_facade().remove_playlist_entries({{1, s.songs[1]}}, s.kept, 0, ignored);
     },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {0, 2, 3});
     }},
    {"MoveARow",
     [](const seeded& s) { library_facade().change_song_position_in_playlist(s.kept, 0, 2, 0, ignored); },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {1, 2, 0, 3});
     }},
    {"MoveAnEntry",
     [](const seeded& s) {
         library_facade().move_playlist_entry(s.kept, {0, s.songs[0]}, 2, 0, ignored);
     },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {1, 2, 0, 3});
     }},
    {"CopyAPlaylistIn",
     [](const seeded& s) { library_facade().insert_playlist(s.source, 1, s.kept, 0, ignored); },
     [](const seeded& s) { return playlist_songs(s, s.kept); },
     [](const seeded& s) {
         return songs_at(s, {0, 4, 5, 1, 2, 3});
     }},
    {"Listen",
     [](const seeded&) { core2::action_log::instance().record("song-q", 42, "library", "pause", "normal"); },
     [](const seeded& s) {
         return test_support::first_value(s.path,
                                          "SELECT count(*) FROM song_listens WHERE listen_action = 'pause'");
     },
     [](const seeded&) { return std::string("1"); }},
    // The service counted the listen: the next start must not send it again.
    {"AcknowledgedListens",
     [](const seeded& s) {
         core2::async_queue::instance().push(new core2::delete_listens_command(
             std::make_shared<const std::vector<std::int64_t>>(1, s.listen)));
     },
     [](const seeded& s) { return test_support::first_value(s.path, "SELECT count(*) FROM song_listens"); },
     [](const seeded&) { return std::string("0"); }},
    // The song the user asked to identify, as the service named it.
    {"IdentifiedSong",
     [](const seeded&) {
         core2::pending_identifications::instance().add(
             "clip-hash", "/clips/asked.raw", "raw", "", 11025, [](int, std::int64_t, int) {}, 1);
         auto* answer = new core2::song_recognize_response;
         answer->uploadedSongId = "clip-hash";
         answer->song = {"Asked", "Singer", "Record", "Rock", "s-asked"};
         core2::async_queue::instance().push(new core2::add_recognized_song_command(answer, 0));
     },
     [](const seeded& s) {
         return test_support::first_value(s.path, "SELECT group_concat(rs_title) FROM recognized_songs", "");
     },
     [](const seeded&) { return std::string("Asked"); }},
};

// The import's batch that holds the worker: its song goes to recognition on the worker, which
// waits there until let go.
struct held_import
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    void hold()
    {
        std::unique_lock lock(mutex);
        if (entered)
            return; // the batch behind it, should it ever run
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 120s, [this] { return released; });
    }
    bool wait_entered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Waits for an edit's answer; exits the child when none comes.
int run_edit(const std::function<void(const core2::core::edit_callback&)>& post)
{
    std::promise<int> answered;
    post([&answered](int status, int) { answered.set_value(status); });
    std::future<int> status = answered.get_future();
    if (status.wait_for(60s) != std::future_status::ready)
        std::exit(3);
    return status.get();
}

// Run in the child: the user's command waits behind an import's batch that runs, with the
// import's next batch between them, when the program quits.
void quit_with_user_command(const user_command_case& c)
{
    tavrolinde_test::temp_dir dir;
    seeded s;
    s.path = libtest::use_temporary_library();
    core2::settings_store::instance().set("artworks_path", dir.file("artworks"));
    std::filesystem::create_directories(dir.file("artworks"));
    core2::core& library = core2::core::instance();
    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    const libtest::library_ids ids = libtest::seed_library(db, libtest::shape_of(6, 1, 1, 0, 0));
    s.songs = ids.songs;
    s.kept = run_edit([&](auto done) { library.create_playlist("Kept", 1, done); });
    s.source = run_edit([&](auto done) { library.create_playlist("Source", 1, done); });
    if (s.kept <= 0 || s.source <= 0 ||
        run_edit([&](auto done) {
            library.insert_songs_to_playlist({s.songs[0], s.songs[1], s.songs[2], s.songs[3]}, -1, s.kept, 1,
                                             done);
        }) != 0 ||
        run_edit([&](auto done) {
            library.insert_songs_to_playlist({s.songs[4], s.songs[5]}, -1, s.source, 1, done);
        }) != 0)
        std::exit(3);
    core2::action_log::instance().record("song-1", 12, "library", "play", "normal");
    if (!eventually(
            [&] { return test_support::first_value(s.path, "SELECT count(*) FROM song_listens") == "1"; }))
        std::exit(3);
    s.listen = std::stoll(test_support::first_value(s.path, "SELECT listen_id FROM song_listens"));

    held_import held;
    core2::import_upload_targets::replace({[] { return false; },
                                           [](core2::comm_request* request) { delete request; },
                                           [&held](core2::song_row&, int) { held.hold(); }});
    core2::artist_row artist;
    artist.artist_id = ids.artists.at(0);
    const auto batch = [&](const std::string& name) {
        // A song without a title: once written, it goes to recognition.
        std::vector<core2::song_row> rows(1);
        rows[0].song_filename = dir.file(name);
        rows[0].set_artist(db, artist, true);
        return new core2::insert_songs_command(std::move(rows), {}, 0);
    };
    core2::async_queue::instance().push(batch("running.mp3"));
    if (!held.wait_entered())
        std::exit(4);
    core2::async_queue::instance().push(batch("next.mp3"));
    c.post(s);

    std::thread quit([] { core_session::instance().stop(); });
    if (!eventually([] { return core2::async_queue::instance().is_stopped(); }))
        std::exit(5);
    held.release();
    quit.join();

    const std::string stored = c.stored(s);
    const std::string next_batch = test_support::first_value(
        s.path, ("SELECT count(*) FROM songs WHERE song_filename = '" + dir.file("next.mp3") + "'").c_str());
    std::fprintf(stderr, "%s: stored as done: %s (%s), the import's next batch dropped: %s\n", c.name,
                 stored == c.expected(s) ? "yes" : "no", stored.c_str(), next_batch == "0" ? "yes" : "no");
    std::filesystem::remove_all(dir.path()); // exit runs no destructors of this scope
}

void PrintTo(const user_command_case& c, std::ostream* out)
{
    *out << c.name;
}

class QuitDuringImportStores : public testing::TestWithParam<user_command_case>
{
};

// Every command that a user's action makes waits in the library's queue behind an import when
// the program quits: the quit stores it, and drops the import's next batch.
TEST_P(QuitDuringImportStores, TheUsersCommand)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const user_command_case& c = GetParam();
    EXPECT_EXIT(
        {
            quit_with_user_command(c);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        std::string(c.name) + ": stored as done: yes \\(.*\\), the import's next batch dropped: yes");
}

INSTANTIATE_TEST_SUITE_P(EveryUserCommand, QuitDuringImportStores, testing::ValuesIn(user_commands),
                         [](const testing::TestParamInfo<user_command_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
