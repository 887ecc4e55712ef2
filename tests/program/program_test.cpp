// The built program under a private X server, with a fresh profile and the service stand-in,
// driven as a user drives it: the first-run wizard, the main window, a folder imported from
// the application menu, playback through the sound library, a search, and SIGTERM.
#include "program/x_session.h"

#include "core/service/core_session.h"
#include "support/alsa_file_device.h"
#include "support/file_bytes.h"
#include "support/no_session_bus.h"
#include "support/scoped_environment.h"
#include "support/service_stand_in.h"
#include "support/service_stand_in_library.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_test::xdotool;

namespace {

// The first visible window whose name matches the pattern, or empty.
std::string find_window(const std::string& display, const std::string& pattern)
{
    const std::optional<std::string> found = xdotool(display, {"search", "--onlyvisible", "--name", pattern});
    if (!found)
        return {};
    std::istringstream lines(*found);
    std::string first;
    std::getline(lines, first);
    return first;
}

class WholeProgram : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!program_test::have_programs({"Xvfb", "xdotool"}))
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        server = std::make_unique<program_test::x_server>();
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        for (const char* sub : {"home", "config", "cache", "data", "cwd"})
            fs::create_directories(profile.path() / sub);
        library = std::make_unique<test_support::stand_in_library_service>(service, options());
    }
    void TearDown() override
    {
        if (program && program->running())
            ADD_FAILURE() << "the program still runs; its output:\n" << output();
        program.reset();
    }

    static test_support::stand_in_library_service::options options()
    {
        test_support::stand_in_library_service::options o;
        o.seed = core2::default_sign_in_seed;
        return o;
    }

    // Starts the program; its home is the sound device's, whose default output is a file.
    void start()
    {
        std::vector<std::string> environment{
            "HOME=" + sound.home().string(),
            "JACK_NO_START_SERVER=1",
            std::string("DBUS_SESSION_BUS_ADDRESS=") + test_support::unused_session_bus,
            "XDG_CONFIG_HOME=" + (profile.path() / "config").string(),
            "XDG_CACHE_HOME=" + (profile.path() / "cache").string(),
            "XDG_DATA_HOME=" + (profile.path() / "data").string(),
            "DISPLAY=" + server->display(),
            "QT_QPA_PLATFORM=xcb",
            "PATH=" + std::string(std::getenv("PATH")),
            "TAVROLINDE_SERVER_URL=" + service.json_url(),
            "TAVROLINDE_UPLOAD_URL=" + service.upload_url(),
            // Leaks of the X and font libraries are no concern here; the program's own leaks
            // are the offscreen tests' business.
            "ASAN_OPTIONS=detect_leaks=0",
        };
        for (const char* kept : {"UBSAN_OPTIONS", "LANG"})
            if (const char* value = std::getenv(kept))
                environment.push_back(std::string(kept) + "=" + value);
        program = std::make_unique<program_test::background_process>();
        ASSERT_TRUE(program->start(TAVROLINDE_BINARY_DIR "/desktop/tavrolinde", {}, environment,
                                   profile.path() / "program.log"));
    }

    // SIGTERM, as a desktop session ends a program; its exit status.
    std::optional<int> terminate()
    {
        program->signal(SIGTERM);
        return program->wait_exit(120s);
    }

    std::string output() const { return tavrolinde_test::read_file(profile.path() / "program.log"); }
    std::string window(const std::string& pattern) const { return find_window(server->display(), pattern); }

    // The window's size as "WxH".
    std::string size_of(const std::string& id) const
    {
        const std::optional<std::string> shape = xdotool(server->display(), {"getwindowgeometry", "--shell", id});
        if (!shape)
            return {};
        std::string width, height;
        std::istringstream lines(*shape);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0)
                width = line.substr(6);
            if (line.rfind("HEIGHT=", 0) == 0)
                height = line.substr(7);
        }
        return width + "x" + height;
    }

    // Skips the first-run wizard ("S&kip Account", through its mnemonic) and returns the
    // main window that remains.
    std::string skip_wizard()
    {
        std::string wizard;
        EXPECT_TRUE(program_test::wait_for([&] { return !(wizard = window("^Import Wizard$")).empty(); }))
            << output();
        if (wizard.empty())
            return {};
        EXPECT_TRUE(xdotool(server->display(), {"windowfocus", "--sync", wizard}));
        EXPECT_TRUE(xdotool(server->display(), {"key", "--clearmodifiers", "alt+k"}));
        EXPECT_TRUE(program_test::wait_for([&] { return window("^Import Wizard$").empty(); })) << output();
        std::string main;
        EXPECT_TRUE(program_test::wait_for([&] { return !(main = window("^Tavrolinde$")).empty(); })) << output();
        return main;
    }

    // Clicks (twice for a double-click) at a point of the window.
    void click(const std::string& id, int x, int y, int times = 1)
    {
        ASSERT_TRUE(xdotool(server->display(), {"mousemove", "--window", id, std::to_string(x), std::to_string(y),
                                                "click", "--repeat", std::to_string(times), "--delay", "120", "1"}));
    }

    // Opens "Import Music" of the application menu and chooses the folder in the dialog.
    void import_folder(const std::string& main, const fs::path& folder)
    {
        std::string dialog;
        // The menu may not be up yet when the keys come: then it is closed and opened again.
        for (int attempt = 0; attempt < 5 && dialog.empty(); ++attempt) {
            click(main, 10, 12);
            program_test::wait_for([] { return false; }, 2s);
            // About, Check for updates, Sign In, Create Account, Change Password, Import Music.
            xdotool(server->display(), {"key", "Down", "Down", "Down", "Down", "Down", "Down", "Return"});
            if (!program_test::wait_for([&] { return !(dialog = window("^Find Directory$")).empty(); }, 30s))
                xdotool(server->display(), {"key", "Escape"});
        }
        ASSERT_FALSE(dialog.empty()) << output();
        ASSERT_TRUE(xdotool(server->display(), {"windowfocus", "--sync", dialog}));
        ASSERT_TRUE(xdotool(server->display(), {"type", "--delay", "20", folder.string()}));
        ASSERT_TRUE(xdotool(server->display(), {"key", "Return"}));
        ASSERT_TRUE(program_test::wait_for([&] { return window("^Find Directory$").empty(); })) << output();
    }

    // Whether the sound written holds anything but silence.
    bool sound_heard() const
    {
        std::ifstream in(sound.output(), std::ios::binary);
        std::int16_t sample = 0;
        while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
            if (sample > 64 || sample < -64)
                return true;
        return false;
    }
    std::uintmax_t sound_written() const
    {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(sound.output(), ec);
        return ec ? 0 : size;
    }

    // A number from the library file, or -1.
    std::int64_t library_number(const char* sql) const
    {
        const fs::path file = profile.path() / "data" / "Tavrolinde" / "tavrolinde.db";
        sqlite3* db = nullptr;
        std::int64_t value = -1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return value;
    }

    // The pixels of an area of the screen (the window sits at its top left), as RGB bytes.
    std::string area(int x, int y, int width, int height) const
    {
        const fs::path picture = profile.path() / "area.rgb";
        const std::string crop = "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" +
                                 std::to_string(x) + ":" + std::to_string(y);
        if (!tavrolinde_test::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                           "600x520", "-i", server->display(), "-frames:v", "1", "-vf", crop,
                                           "-f", "rawvideo", "-pix_fmt", "rgb24", picture.string()}))
            return {};
        return tavrolinde_test::read_file(picture);
    }
    // Whether the area holds one colour only (an empty stretch of a list).
    bool plain_area(int x, int y, int width, int height) const
    {
        const std::string pixels = area(x, y, width, height);
        if (pixels.size() < 3)
            return false;
        for (std::size_t at = 3; at + 2 < pixels.size(); at += 3)
            if (pixels.compare(at, 3, pixels, 0, 3) != 0)
                return false;
        return true;
    }
    // Whether the pixel is light (the search field, the lists) or dark (the player page).
    bool light_at(int x, int y) const { return brightness(x, y) > 200; }
    bool dark_at(int x, int y) const { return brightness(x, y) >= 0 && brightness(x, y) < 60; }
    int brightness(int x, int y) const
    {
        const std::string pixel = area(x, y, 1, 1);
        if (pixel.size() != 3)
            return -1;
        return std::min({static_cast<unsigned char>(pixel[0]), static_cast<unsigned char>(pixel[1]),
                         static_cast<unsigned char>(pixel[2])});
    }

    tavrolinde_test::temp_dir profile;
    test_support::alsa_file_device sound;
    test_support::service_stand_in service;
    std::unique_ptr<test_support::stand_in_library_service> library;
    std::unique_ptr<program_test::x_server> server;
    std::unique_ptr<program_test::background_process> program;
};

TEST_F(WholeProgram, FirstStartShowsTheWizardThenTheWindowAndTheSecondStartNoWizard)
{
    start();
    const std::string main = skip_wizard();
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(size_of(main), "600x520");
    EXPECT_EQ(terminate(), 0) << output();

    start();
    std::string again;
    ASSERT_TRUE(program_test::wait_for([&] { return !(again = window("^Tavrolinde$")).empty(); })) << output();
    // The wizard would come with the window: a while with the window up and no wizard.
    EXPECT_FALSE(program_test::wait_for([&] { return !window("^Import Wizard$").empty(); }, 10s)) << output();
    EXPECT_EQ(size_of(again), "600x520");
    EXPECT_EQ(terminate(), 0) << output();
}

// Window points at 600 x 520: the library menu's Songs row, the first row of a song list
// (both in the page area at 97, 53), the SEARCH row of the main menu and the search field.
constexpr int page_x = 337, songs_row_y = 93, first_song_y = 84, search_row_x = 48, search_row_y = 93,
              search_field_y = 67;

TEST_F(WholeProgram, ImportedSongsFillTheListsPlayThroughTheSoundLibraryAndAreFound)
{
    const fs::path music = profile.path() / "music";
    fs::create_directories(music);
    for (int i = 1; i <= 6; ++i) {
        tavrolinde_test::tagged_audio song;
        song.seconds = 3;
        song.metadata = {{"title", "Lomond Song " + std::to_string(i)},
                         {"artist", "Singer " + std::to_string(i % 3)},
                         {"album", "Record " + std::to_string(i % 2)}};
        ASSERT_TRUE(tavrolinde_test::make_tagged_audio((music / ("song" + std::to_string(i) + ".mp3")).string(), song));
    }

    start();
    const std::string main = skip_wizard();
    ASSERT_FALSE(main.empty());
    // The Songs page is on screen, still empty, while the import runs: it reloads.
    click(main, page_x, songs_row_y, 2);
    import_folder(main, music);
    ASSERT_TRUE(program_test::wait_for([&] { return library_number("SELECT count(*) FROM songs") == 6; }))
        << output();
    EXPECT_EQ(library_number("SELECT count(*) FROM artists WHERE artist_name LIKE 'Singer %'"), 3);
    EXPECT_EQ(library_number("SELECT count(*) FROM albums WHERE album_name LIKE 'Record %'"), 2);

    // A double-click on the first row plays it through the sound library into the file.
    ASSERT_TRUE(program_test::wait_for([&] {
        click(main, page_x, first_song_y, 2);
        return program_test::wait_for([&] { return sound_heard(); }, 10s);
    })) << output();

    // The player's page has slid in (a navigation during a slide moves no page).
    ASSERT_TRUE(program_test::wait_for([&] { return dark_at(520, 100); })) << "no player page";

    // The index rebuilt after the import finds one song: a single row, which plays. A click
    // that comes while the player's page still slides in moves no page: it is given again.
    ASSERT_TRUE(program_test::wait_for([&] {
        click(main, search_row_x, search_row_y);
        return program_test::wait_for([&] { return light_at(page_x, search_field_y); }, 10s);
    })) << "no search page";
    click(main, page_x, search_field_y);
    ASSERT_TRUE(xdotool(server->display(), {"type", "--delay", "30", "Song 4"}));
    ASSERT_TRUE(program_test::wait_for([&] { return plain_area(120, 150, 400, 250) && !plain_area(120, 90, 400, 50); }))
        << "the search did not come down to one song";
    // The songs played so far have ended: the output stays the same for a while.
    std::uintmax_t before = 0;
    ASSERT_TRUE(program_test::wait_for([&] {
        before = sound_written();
        program_test::wait_for([] { return false; }, 3s);
        return sound_written() == before;
    }));
    // Each song opens the sound device anew, which starts the file afresh.
    fs::remove(sound.output());
    click(main, page_x, 113, 2);
    EXPECT_TRUE(program_test::wait_for([&] { return sound_heard(); })) << output();
    EXPECT_EQ(terminate(), 0) << output();
}

// The cleaner follows the folder import of a start: a song whose file has gone is removed.
TEST_F(WholeProgram, TheCleanerFollowsTheImportOfAStart)
{
    const fs::path music = profile.path() / "music";
    fs::create_directories(music);
    for (const char* name : {"kept", "gone"}) {
        tavrolinde_test::tagged_audio song;
        song.metadata = {{"title", std::string("Cleaner ") + name}, {"artist", "Singer"}, {"album", "Record"}};
        ASSERT_TRUE(tavrolinde_test::make_tagged_audio((music / (std::string(name) + ".mp3")).string(), song));
    }
    start();
    const std::string main = skip_wizard();
    ASSERT_FALSE(main.empty());
    import_folder(main, music);
    ASSERT_TRUE(program_test::wait_for([&] { return library_number("SELECT count(*) FROM songs") == 2; }))
        << output();
    EXPECT_EQ(terminate(), 0) << output();

    fs::remove(music / "gone.mp3");
    start();
    ASSERT_TRUE(program_test::wait_for([&] {
        return library_number("SELECT count(*) FROM songs WHERE song_title = 'Cleaner gone'") == 0;
    })) << output();
    EXPECT_EQ(library_number("SELECT count(*) FROM songs WHERE song_title = 'Cleaner kept'"), 1);
    EXPECT_EQ(terminate(), 0) << output();
}

// How the display server goes away under the program, and what the program shows then.
struct display_loss
{
    const char* name;
    // A song plays in the main window; else the first start's wizard is open.
    bool song_playing;
    // SIGTERM: the desktop session ends; SIGKILL: the server dies.
    int server_signal;
};

void PrintTo(const display_loss& loss, std::ostream* out)
{
    *out << loss.name;
}

class DisplayServerGone : public WholeProgram, public testing::WithParamInterface<display_loss>
{
};

// Without its display server Qt's X11 plugin ends the process through exit(), from inside the
// event loop. The program ends as a quit does: by no signal, with no sanitizer report and no
// crash dump to offer at the next start, and with what a quit writes written (the listen of the
// song that was playing, left at "pause").
TEST_P(DisplayServerGone, TheProgramEndsAsAQuitDoes)
{
    const display_loss loss = GetParam();
    const fs::path music = profile.path() / "music";
    if (loss.song_playing) {
        fs::create_directories(music);
        tavrolinde_test::tagged_audio song;
        song.seconds = 300;
        song.metadata = {{"title", "Left Playing"}, {"artist", "Singer"}, {"album", "Record"}};
        ASSERT_TRUE(tavrolinde_test::make_tagged_audio((music / "playing.mp3").string(), song));
    }
    start();
    if (loss.song_playing) {
        const std::string main = skip_wizard();
        ASSERT_FALSE(main.empty());
        click(main, page_x, songs_row_y, 2);
        import_folder(main, music);
        ASSERT_TRUE(program_test::wait_for([&] { return library_number("SELECT count(*) FROM songs") == 1; }))
            << output();
        ASSERT_TRUE(program_test::wait_for([&] {
            click(main, page_x, first_song_y, 2);
            return program_test::wait_for([&] { return sound_heard(); }, 10s);
        })) << output();
    } else {
        ASSERT_TRUE(program_test::wait_for([&] { return !window("^Import Wizard$").empty(); })) << output();
    }

    server->end(loss.server_signal);
    const std::optional<int> status = program->wait_exit(120s);
    const std::string log = output();
    ASSERT_TRUE(status.has_value()) << "it was ended by a signal; its output:\n" << log;
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    const fs::path crash_folder = profile.path() / "cache" / "Tavrolinde" / "crash";
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(crash_folder, ec) || fs::is_empty(crash_folder, ec)) << "a crash dump was written";
    if (loss.song_playing) {
        EXPECT_EQ(library_number("SELECT count(*) FROM song_listens WHERE listen_action = 'pause'"), 1) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loss, DisplayServerGone,
    testing::Values(display_loss{"WizardOpenSessionEnds", false, SIGTERM},
                    display_loss{"SongPlayingServerDies", true, SIGKILL}),
    [](const testing::TestParamInfo<display_loss>& info) { return std::string(info.param.name); });

// A display number in [first, last) nobody serves: neither its socket file nor its abstract
// socket exists. Tests that run side by side take their own ranges, so that one of them never
// starts a server on the display another one counts on staying unserved.
std::string unserved_display(int first, int last)
{
    const std::string sockets = tavrolinde_test::read_file("/proc/net/unix");
    for (int n = first; n < last; ++n) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        if (!fs::exists(path) && sockets.find("@" + path + "\n") == std::string::npos)
            return ":" + std::to_string(n);
    }
    return {};
}

// A start whose X display refuses the connection is no crash: the program says why and ends
// with status 1, without an abort.
TEST(ProgramStart, AnUnreachableDisplayEndsTheStartWithAnErrorNotAnAbort)
{
    const std::string display = unserved_display(950, 1000);
    ASSERT_FALSE(display.empty());
    tavrolinde_test::temp_dir profile;
    for (const char* sub : {"home", "config", "cache", "data"})
        fs::create_directories(profile.path() / sub);
    const std::vector<std::string> environment{
        "HOME=" + (profile.path() / "home").string(),
        "XDG_CONFIG_HOME=" + (profile.path() / "config").string(),
        "XDG_CACHE_HOME=" + (profile.path() / "cache").string(),
        "XDG_DATA_HOME=" + (profile.path() / "data").string(),
        "DISPLAY=" + display,
        "QT_QPA_PLATFORM=xcb",
        std::string("DBUS_SESSION_BUS_ADDRESS=") + test_support::unused_session_bus,
        "ASAN_OPTIONS=detect_leaks=0",
    };
    program_test::background_process program;
    ASSERT_TRUE(program.start(TAVROLINDE_BINARY_DIR "/desktop/tavrolinde", {}, environment,
                              profile.path() / "program.log"));
    const std::optional<int> status = program.wait_exit(120s);
    const std::string output = tavrolinde_test::read_file(profile.path() / "program.log");
    ASSERT_TRUE(status.has_value()) << "it was ended by a signal; its output:\n" << output;
    EXPECT_EQ(*status, 1) << output;
    EXPECT_NE(output.find("ERROR: the program cannot start"), std::string::npos) << output;
}

// The X server runs on the display the environment names, where one is handed out.
TEST(XServer, RunsOnTheDisplayTheEnvironmentNames)
{
    if (!program_test::have_programs({"Xvfb", "xdotool"}))
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    const std::string chosen = unserved_display(900, 950);
    ASSERT_FALSE(chosen.empty());
    tavrolinde_test::scoped_environment kept({"TAVROLINDE_XVFB_DISPLAY"});
    setenv("TAVROLINDE_XVFB_DISPLAY", chosen.c_str(), 1);
    program_test::x_server server;
    EXPECT_EQ(server.display(), chosen);
    EXPECT_TRUE(xdotool(chosen, {"getmouselocation"}).has_value());
}

} // namespace
