// How long a quit takes while a folder import runs, against the idle quit in the same run.
//
//   quit_bench [N] [ROUNDS]   N generated MP3s (2,000 by default) imported in batches of 100,
//                             ROUNDS quits of each kind (5 by default); the quits during the
//                             import fall 0 to 400 ms after its first batch.
//
// Each quit runs in a child process of its own, on a fresh library: a playlist is made, then
// (for the import kind) the folder import starts and stores its first batch; a playlist edit
// and a "pause" listen are posted and the session is stopped, then the import's thread is
// waited for as the program's exit does. The time is from the stop to the end of that wait.
// The child also tells whether the edit and the listen were stored. Fixtures are generated
// under a temporary folder and removed at the end.
#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "core/library/core.h"
#include "core/player/action_log.h"
#include "core/service/core_session.h"
#include "support/library_file_value.h"
#include "support/library_fixture.h"
#include "support/service_doubles.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct outcome
{
    double ms = -1;
    int stored_songs = -1;
    bool kept = false;
};

// In the child: one quit; written to `out` as "ms songs kept".
[[noreturn]] void one_quit(const std::string& music, int count, bool importing, int delay_ms, int out)
{
    const std::string path = libtest::use_temporary_library();
    tavrolinde_test::temp_dir artworks;
    core2::settings_store& settings = core2::settings_store::instance();
    settings.set("supported_extensions", ".mp3");
    settings.set("importers_count", "0");
    settings.set("artworks_path", artworks.path().string());
    tavrolinde_test::recording_services services;
    core2::core& library = core2::core::instance();
    std::promise<int> made;
    library.create_playlist("Kept", 1, [&made](int id, int) { made.set_value(id); });
    std::future<int> made_id = made.get_future();
    if (made_id.wait_for(60s) != std::future_status::ready)
        _exit(3);
    const int playlist = made_id.get();

    std::atomic<int> batches{0};
    core2::import_manager& imports = core2::import_manager::instance();
    if (importing) {
        imports.add_importer(core2::folder_importer_id);
        imports.add_source(core2::folder_importer_id, new core2::directories_tree_source({music}, 100, {}));
        imports.start(core2::folder_importer_id, [&batches](int) { ++batches; }, {});
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (batches.load() < 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // Quits fall at different points of the import: checking files, reading tags, writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    } else {
        // The same library with one song stored, for the edit.
        imports.add_importer(core2::folder_importer_id);
        imports.add_source(core2::folder_importer_id, new core2::directories_tree_source(
                                                          {std::filesystem::path(music) / "0.mp3"}, 100, {}));
        std::promise<void> finished;
        imports.start(core2::folder_importer_id, {}, [&finished](int, int) { finished.set_value(); });
        if (finished.get_future().wait_for(120s) != std::future_status::ready)
            _exit(4);
    }
    const long long song =
        std::stoll(test_support::first_value(path, "SELECT coalesce(min(song_id), 0) FROM songs", "-1"));
    std::atomic<int> edit_status{-100};
    library.insert_songs_to_playlist({song}, -1, playlist, 2,
                                     [&edit_status](int s, int) { edit_status = s; });
    core2::action_log::instance().record("song-1", 42, "library", "pause", "normal");

    const auto began = std::chrono::steady_clock::now();
    core_session::instance().stop();
    imports.remove_all_importers();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();

    std::fprintf(stderr, "edit %d, entries %s, pauses %s\n", edit_status.load(),
                 test_support::first_value(path, "SELECT count(*) FROM playlist_songs", "-1").c_str(),
                 test_support::first_value(
                     path, "SELECT count(*) FROM song_listens WHERE listen_action = 'pause'", "-1")
                     .c_str());
    const bool kept =
        edit_status.load() >= 0 &&
        test_support::first_value(path, "SELECT count(*) FROM playlist_songs", "-1") == "1" &&
        test_support::first_value(path, "SELECT count(*) FROM song_listens WHERE listen_action = 'pause'",
                                  "-1") == "1";
    const std::string line = std::to_string(ms) + " " +
                             test_support::first_value(path, "SELECT count(*) FROM songs", "-1") + " " +
                             (kept ? "1" : "0") + "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(5);
    std::fflush(stdout);
    _exit(0);
}

outcome run_child(const std::string& music, int count, bool importing, int delay_ms)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        one_quit(music, count, importing, delay_ms, fds[1]);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome result;
    int kept = 0;
    if (std::sscanf(text.c_str(), "%lf %d %d", &result.ms, &result.stored_songs, &kept) == 3)
        result.kept = kept == 1;
    else
        std::fprintf(stderr, "a quit's child failed (status %d)\n", status);
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    tavrolinde_test::temp_dir dir;
    const std::string music = (dir.path() / "music").string();
    std::filesystem::create_directories(music);
    const std::string base = dir.file("base.mp3");
    tavrolinde_test::tagged_audio spec;
    spec.seconds = 1;
    if (!tavrolinde_test::make_tagged_audio(base, spec))
        return 2;
    for (int i = 0; i < count; ++i)
        if (!tavrolinde_test::copy_mp3_with_tags(
                base, music + "/" + std::to_string(i) + ".mp3", "Song " + std::to_string(i),
                "Walker " + std::to_string(i % 50), "Walks " + std::to_string(i % 200), 1))
            return 2;

    std::vector<double> idle, importing;
    int kept = 0, runs = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const bool with_import : {false, true}) {
            const outcome o = run_child(music, count, with_import, round * 97 % 400);
            ++runs;
            kept += o.kept ? 1 : 0;
            (with_import ? importing : idle).push_back(o.ms);
            std::printf("round %d %-14s quit %8.1f ms, songs stored %5d of %d, edit and listen %s\n", round,
                        with_import ? "during import" : "idle", o.ms, o.stored_songs, with_import ? count : 1,
                        o.kept ? "kept" : "LOST");
        }
    }
    std::printf(
        "median quit: idle %.1f ms, during an import %.1f ms (difference %.1f ms); edit and listen kept in "
        "%d of %d quits\n",
        median(idle), median(importing), median(importing) - median(idle), kept, runs);
    return kept == runs ? 0 : 1;
}
