// A folder import killed (SIGKILL) at 20 moments, the library reopened and imported again
// each time: the database stays sound and ends like one uninterrupted import.
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/import/directory_importer.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "support/library_fixture.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Divides evenly into 10 artists of 60 songs and 60 albums of 10, see the tree built below.
constexpr int file_count = 600;
constexpr int kills = 20;

// The child: imports the folder named by the environment into the library it names.
TEST(ImportKill, Child)
{
    const char* db = std::getenv("TAVROLINDE_KILL_TEST_DB");
    const char* root = std::getenv("TAVROLINDE_KILL_TEST_ROOT");
    // In an ordinary run of the whole program the variables are not set and this test skips
    // itself; only `start_child` sets them.
    if (!db || !root)
        GTEST_SKIP() << "run by KilledImportsLeaveASoundLibrary";
    auto& settings = core2::settings_store::instance();
    settings.set("db_print_debug_info", "false");
    settings.set("db_file_name", db);
    // The artworks folder is named after the database, so the reference import and the killed ones
    // never share pictures.
    settings.set("artworks_path", std::string(db) + ".art");
    settings.set("importers_count", "0");
    settings.set("supported_extensions", ".mp3");
    fs::create_directories(std::string(db) + ".art");
    auto& manager = core2::import_manager::instance();
    manager.add_importer(core2::folder_importer_id);
    manager.add_source(core2::folder_importer_id, new core2::directories_tree_source({root}, 20, {}));
    std::promise<void> done;
    manager.start(core2::folder_importer_id, {}, [&done](int, int) { done.set_value(); });
    // The finish callback writes to the local `done`, so the test must stay here until it has run.
    done.get_future().wait();
    manager.remove_all_importers();
    core2::async_queue::instance().stop();
}

pid_t start_child(const std::string& db, const std::string& root)
{
    // The exec after the fork gives the child a fresh process: no singleton, thread or open
    // database of the parent is carried into the import.
    pid_t child = fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        setenv("TAVROLINDE_KILL_TEST_DB", db.c_str(), 1);
        setenv("TAVROLINDE_KILL_TEST_ROOT", root.c_str(), 1);
        // Runs this same test binary again, limited to the one test that does the import.
        execl("/proc/self/exe", "import_kill_child", "--gtest_filter=ImportKill.Child", nullptr);
        // Reached only if the exec fails; 127 then fails the caller's check for exit status 0.
        _exit(127);
    }
    return child;
}

int wait_child(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

std::string integrity(const std::string& path)
{
    // Opens for writing on purpose of the check: SQLite can then recover what a killed writer left
    // in its journal. A database the child had no time to create is opened as an empty one and
    // gives "ok". Otherwise the result is the first row of the check, or "cannot open" if the open
    // or the query fails.
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

using song_key = std::tuple<std::string, std::string, std::string, std::string, long long>;

// A multiset, so that a song stored twice after a restart differs from the reference. Row ids are
// left out, as they may depend on the order of insertion. A song without an artist row drops out
// through the inner join and shows as missing; one without an album stays, with an empty name.
std::multiset<song_key> songs_of(const std::string& path)
{
    std::multiset<song_key> songs;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT song_filename, coalesce(song_title,''), artist_name, coalesce(album_name,''), "
                       "song_content_hash FROM songs JOIN artists ON song_artist_id = artist_id "
                       "LEFT JOIN albums ON song_album_id = album_id",
                       -1, &st, nullptr);
    auto text = [st](int i) {
        // SQLite's text pointer does not outlive the next step, so it is copied at once; NULL
        // becomes an empty string.
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    // `st` is null if the open or the prepare failed, and the result is then an empty set.
    while (st && sqlite3_step(st) == SQLITE_ROW)
        songs.emplace(text(0), text(1), text(2), text(3), sqlite3_column_int64(st, 4));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return songs;
}

TEST(ImportKill, KilledImportsLeaveASoundLibrary)
{
    tavrolinde_test::temp_dir dir;
    const fs::path root = dir.path() / "music";
    std::string base = dir.file("base.mp3"), cover = dir.file("cover.jpg");
    ASSERT_TRUE(tavrolinde_test::make_cover_image(cover));
    tavrolinde_test::tagged_audio spec;
    spec.seconds = 1;
    spec.cover = cover;
    spec.metadata = {{"album_artist", "Various"}};
    ASSERT_TRUE(tavrolinde_test::make_tagged_audio(base, spec));
    for (int i = 0; i < file_count; ++i) {
        // Song 125 goes to artist 2 and album 12. Since 60 is a multiple of 10, no album is split
        // between two artists.
        fs::path folder = root / ("artist " + std::to_string(i / 60)) / ("album " + std::to_string(i / 10));
        fs::create_directories(folder);
        ASSERT_TRUE(tavrolinde_test::copy_mp3_with_tags(base, (folder / (std::to_string(i) + ".mp3")).string(),
                                                        "Song " + std::to_string(i),
                                                        "Artist " + std::to_string(i / 60),
                                                        "Album " + std::to_string(i / 10), 1));
    }

    // One uninterrupted import, timed, gives the reference library.
    const std::string reference = dir.file("reference.db"), killed = dir.file("killed.db");
    auto began = std::chrono::steady_clock::now();
    int status = wait_child(start_child(reference, root.string()));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto full = std::chrono::steady_clock::now() - began;
    const auto expected = songs_of(reference);
    // Without this count, a reference that had itself lost songs could match an equally incomplete
    // killed library.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(file_count));

    // Each round reuses the same database, so an import resumes from what the previous kill left.
    // The waits grow from 1/44 to 20/44 of the full time: for an import of 4.4 s, from 100 ms to 2
    // s, 21 s in all.
    for (int k = 0; k < kills; ++k) {
        pid_t child = start_child(killed, root.string());
        // Moments spread over the run; later runs start with part of the work done, so the
        // kills reach the end of the import at about the last of them.
        std::this_thread::sleep_for(full * (k + 1) / (2 * (kills + 2)));
        ::kill(child, SIGKILL);
        // Waiting until the process is gone ensures that its file locks are released before the
        // check opens the database.
        wait_child(child);
        ASSERT_EQ(integrity(killed), "ok") << "after kill " << k;
    }
    // The last run is not interrupted and has to complete whatever the kills left undone.
    status = wait_child(start_child(killed, root.string()));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(integrity(killed), "ok");
    EXPECT_EQ(songs_of(killed), expected);
}

// The command queue stops while it runs a file's check: the import ends without the check
// writing into a job that has already gone.
TEST(ImportKill, QueueStopsDuringACheck)
{
    libtest::use_temporary_library();
    auto& settings = core2::settings_store::instance();
    settings.set("supported_extensions", ".mp3");
    tavrolinde_test::temp_dir dir;
    // The content does not matter, only the extension: the file has to be picked up and sent to a
    // check.
    std::ofstream(dir.file("one.mp3")) << "not audio";
    core2::async_queue& queue = core2::async_queue::instance();
    // The worker has prepared its statements before the test holds them.
    struct marker : core2::sequential_command
    {
        explicit marker(std::promise<void>& ran) : sequential_command(0, 0), ran(ran) {}
        void execute() override { ran.set_value(); }
        std::promise<void>& ran;
    };
    std::promise<void> ran;
    queue.push(new marker(ran));
    // `marker` having run shows that the worker is past its start and taking commands.
    ran.get_future().wait();

    core2::directory_importer importer;
    core2::job_queue jobs;
    jobs.push_back(std::make_unique<core2::directories_tree_source>(std::vector<fs::path>{dir.path()}, 10,
                                                                    std::vector<fs::path>{}));
    std::thread stopping;
    {
        // The check waits for the statement set while the queue is told to stop.
        auto held = core2::prepared_statements::instance().lock(0);
        importer.set_callbacks({}, {}, &jobs);
        importer.start();
        // Gives the importer time to find the file and its check time to reach the held
        // statements.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The stop has a thread of its own because it may have to wait for a worker that is itself
        // waiting for `held`; called here directly, it could block for ever.
        stopping = std::thread([&queue] { queue.stop(); });
        // Waits at most about 1 s (100 times 10 ms) for the import to end while the statements are
        // still held; leaving the block then releases them either way.
        for (int i = 0; i < 100 && importer.busy; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joined only after `held` is released, for the same reason.
    stopping.join();
    // Has to succeed before `jobs` goes out of scope, since the importer was given a pointer to
    // it.
    EXPECT_TRUE(importer.shut_down(std::chrono::seconds(60)));
    EXPECT_FALSE(importer.busy);
}

} // namespace
