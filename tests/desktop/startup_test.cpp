#include "core/db/settings_store.h"
#include "core/net/service_settings.h"
#include "desktop/window/main_window.h"
#include "support/bridge_services_double.h"
#include "desktop/startup.h"
#include "desktop/pages/identify_clips.h"
#include "media/recorder/audio_recorder.h"
#include "support/audio_test_recorders.h"
#include "support/file_bytes.h"
#include "support/library_fixture.h"
#include "support/pulse_sound_server.h"
#include "support/scoped_environment.h"
#include "support/service_stand_in.h"
#include "test_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

using tavrolinde_test::read_file;

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Small direct reads and writes of a library file, beside the program.
struct library_file
{
    explicit library_file(const fs::path& path, bool writable = false)
    {
        const int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        } else {
            sqlite3_busy_timeout(db, 10000);
        }
    }
    ~library_file() { sqlite3_close(db); }

    std::optional<std::string> text(const char* sql, const std::string& parameter = {}) const
    {
        sqlite3_stmt* st = nullptr;
        std::optional<std::string> result;
        if (db && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            if (sqlite3_bind_parameter_count(st) > 0)
                sqlite3_bind_text(st, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* value = sqlite3_column_text(st, 0);
                result = value ? reinterpret_cast<const char*>(value) : "";
            }
        }
        sqlite3_finalize(st);
        return result;
    }
    std::optional<std::string> stored(const std::string& key) const
    {
        return text("SELECT kv_value FROM kv_store WHERE kv_key = ?", key);
    }
    bool store(const std::string& key, const std::string& value)
    {
        sqlite3_stmt* st = nullptr;
        bool ok = db && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv_store VALUES(?, ?)", -1, &st,
                                           nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
        return ok;
    }

    sqlite3* db = nullptr;
};

const std::string help_text = "Tavrolinde player command line options:\n"
                              "    -h - Shows this help message\n"
                              "    --redirect-output - Redirects all enabled log messages to a file "
                              "Tavrolinde.log\n";

// A temporary profile: home, XDG folders and a working folder of its own.
class Profile : public testing::Test
{
protected:
    void SetUp() override
    {
        test_app();
        std::string pattern = (fs::temp_directory_path() / "tavrolinde-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* sub : {"home", "cwd", "config", "cache"})
            fs::create_directories(root_ / sub);
        data_home_ = root_ / "data"; // made by the program
        data_folder_ = data_home_ / "Tavrolinde";
    }
    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(60000);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the built program with the profile and the offscreen platform.
    void start(const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString((root_ / "home").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString(data_home_.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root_ / "config").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((root_ / "cache").string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        for (const auto& [name, value] : extra_environment_)
            environment.insert(name, value);
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(QString::fromStdString((root_ / "cwd").string()));
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(TAVROLINDE_BINARY_DIR "/desktop/tavrolinde", arguments);
        ASSERT_TRUE(process_.waitForStarted(60000)) << process_.errorString().toStdString();
    }

    // Polls until the condition holds or the program ended; collects its output meanwhile.
    bool wait_until(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            collect();
            if (condition())
                return true;
            if (process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(50);
        }
        return false;
    }

    // Asks the program to end as a desktop session would (SIGTERM); returns its exit code.
    int terminate()
    {
        process_.terminate();
        EXPECT_TRUE(process_.waitForFinished(60000));
        collect();
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit) << err_;
        return process_.exitCode();
    }

    void collect()
    {
        out_ += process_.readAllStandardOutput().toStdString();
        err_ += process_.readAllStandardError().toStdString();
    }

    // Runs the program through its whole start-up and shuts it down: SIGTERM is handled by
    // the event loop, which starts only after the last start-up step. The re-made "p2p"
    // folder shows that the signal handler is in place.
    int run_start_up(const QStringList& arguments = {})
    {
        std::error_code ec;
        fs::remove(data_folder_ / "p2p", ec);
        out_.clear();
        err_.clear();
        start(arguments);
        EXPECT_TRUE(wait_until([&] { return folders_made(); })) << out_ << err_;
        const int code = terminate();
        process_.close();
        return code;
    }

    fs::path database() const { return data_folder_ / "tavrolinde.db"; }

    bool folders_made() const
    {
        for (const char* sub : {"artworks", "search", "identify", "p2p"})
            if (!fs::is_directory(data_folder_ / sub))
                return false;
        return true;
    }

    // The variables the tests set or clear for start-up's steps in this process, put back as
    // they were after each test, however it ended.
    tavrolinde_test::scoped_environment environment_{"XDG_DATA_HOME", "TAVROLINDE_SERVER_URL"};
    fs::path root_, data_home_, data_folder_;
    QProcess process_;
    std::string out_, err_;
    std::vector<std::pair<QString, QString>> extra_environment_;
};

} // namespace

TEST_F(Profile, FreshProfileGetsTheDataFolderItsSubFoldersAndTheLibrary)
{
    EXPECT_EQ(run_start_up(), 0) << err_;
    EXPECT_TRUE(folders_made());
    // Start-up's own errors begin a line; the window's services report the unreachable
    // service in lines of their own.
    EXPECT_THAT(out_, Not(HasSubstr("\nERROR:")));
    EXPECT_THAT(out_, Not(StartsWith("ERROR:")));
    EXPECT_THAT(out_, Not(HasSubstr("Tavrolinde player command line options")));
    EXPECT_FALSE(fs::exists(root_ / "cwd/Tavrolinde.log"));

    library_file library(database());
    EXPECT_EQ(library.stored("is_logged_account"), "false");
    EXPECT_EQ(library.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('songs', "
                           "'albums', 'artists', 'artworks', 'playlists', 'playlist_songs', 'kv_store')"),
              "7");
    EXPECT_EQ(library.stored("store_id").value_or("").size(), 36u);
    // Start-up's other settings live in memory only.
    EXPECT_EQ(library.stored("server_url"), std::nullopt);
    EXPECT_EQ(library.stored("db_file_name"), std::nullopt);
}

TEST_F(Profile, OnlyAStoredTrueKeepsTheSignedInFlag)
{
    ASSERT_EQ(run_start_up(), 0) << err_;
    const std::pair<std::string, std::string> cases[] = {
        {"true", "true"}, {"TRUE", "false"}, {"", "false"}, {"1", "false"}, {"true ", "false"},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE("stored \"" + stored + "\"");
        ASSERT_TRUE(library_file(database(), true).store("is_logged_account", stored));
        EXPECT_EQ(run_start_up(), 0) << err_;
        EXPECT_EQ(library_file(database()).stored("is_logged_account"), expected);
    }
}

// Signed out, the table holds "false" already: the start stores nothing, so it makes no
// commit (with its disk syncs) on the way to the window. Another value but "true" is stored
// as "false".
TEST(SignedInFlag, IsStoredOnlyWhenTheTableHoldsAnotherValue)
{
    const std::string path = libtest::use_temporary_library();
    auto& settings = core2::settings_store::instance();
    const std::pair<std::string, int> cases[] = {{"false", 0}, {"true", 0}, {"", 1}, {"1", 1}};
    for (const auto& [stored, commits] : cases) {
        SCOPED_TRACE("stored \"" + stored + "\"");
        ASSERT_TRUE(settings.set("is_logged_account", stored, true));
        EXPECT_EQ(libtest::commits_during(settle_logged_account), commits);
        const std::string expected = stored == "true" ? "true" : "false";
        EXPECT_EQ(settings.get("is_logged_account"), expected);
        EXPECT_EQ(library_file(path).stored("is_logged_account"), expected);
    }
}

TEST_F(Profile, StoredValuesOfStartUpSettingsHaveNoEffect)
{
    ASSERT_EQ(run_start_up(), 0) << err_;
    {
        library_file library(database(), true);
        ASSERT_TRUE(library.store("server_url", "http://stored.invalid/service.php"));
        ASSERT_TRUE(library.store("p2p_port", "999"));
        ASSERT_TRUE(library.store("importers_count", "5"));
        ASSERT_TRUE(library.store("account", "someone@example.org"));
    }
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    unsetenv("TAVROLINDE_SERVER_URL");
    // Start-up's settings steps, in a child process of their own (the store is process-wide).
    // The child is started anew, as the program starts: a forked one would inherit the
    // settings and the library that earlier tests of this process set up, and the database
    // manager keeps the library it first opened. The new child runs this test from its start,
    // in a profile of its own, up to the steps.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setup_data_folders();
            write_default_settings();
            settle_logged_account();
            auto& settings = core2::settings_store::instance();
            std::string failures;
            for (const auto& [key, value] : default_settings())
                if (settings.get(key) != value)
                    failures += key + " is \"" + settings.get(key) + "\"\n";
            if (core2::service_setting("server_url") != settings.get("server_url"))
                failures += "the service client reads another address\n";
            // A key start-up does not write still comes from the table.
            if (settings.get("account") != "someone@example.org")
                failures += "account is \"" + settings.get("account") + "\"\n";
            std::fprintf(stderr, "%s", failures.c_str());
            std::_Exit(failures.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("XDG_DATA_HOME");
}

TEST_F(Profile, HelpSwitchesPrintTheHelpAndAppendItToTheLogInTheWorkingFolder)
{
    // Upper-case variants and unknown arguments do nothing; an option given twice acts twice.
    start({"-H", "/H", "--help", "-h", "x", "/h", "/?", "-h"});
    ASSERT_TRUE(wait_until([&] { return count(out_, help_text) == 4; })) << out_;
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_EQ(count(out_, help_text), 4);
    EXPECT_EQ(read_file(root_ / "cwd/Tavrolinde.log"), help_text + help_text + help_text + help_text);

    // A second start appends.
    process_.close();
    out_.clear();
    start({"/?"});
    ASSERT_TRUE(wait_until([&] { return count(out_, help_text) == 1; })) << out_;
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_EQ(count(read_file(root_ / "cwd/Tavrolinde.log"), help_text), 5);
}

TEST_F(Profile, OtherArgumentsDoNothing)
{
    EXPECT_EQ(run_start_up({"--redirect", "-help", "?"}), 0) << err_;
    EXPECT_THAT(out_, Not(HasSubstr("Tavrolinde player command line options")));
    EXPECT_THAT(out_, Not(HasSubstr("Redirecting")));
    EXPECT_FALSE(fs::exists(root_ / "cwd/Tavrolinde.log"));
    EXPECT_FALSE(fs::exists(data_folder_ / "Tavrolinde.log"));
}

TEST_F(Profile, RedirectOutputWritesTheHeaderAndTheLaterOutputIntoTheDataFolder)
{
    const fs::path log = data_folder_ / "Tavrolinde.log";
    fs::create_directories(data_folder_);
    std::ofstream(log) << "an older log that must be truncated\n";

    // Qt's debug lines are written to standard error.
    extra_environment_ = {{"QT_LOGGING_RULES", "*.debug=true"}};
    start({"--redirect-output", "-h"});
    ASSERT_TRUE(wait_until([&] { return count(read_file(log), help_text) == 1; })) << out_ << read_file(log);
    EXPECT_EQ(terminate(), 0) << err_;

    // Everything after the first line goes to the log.
    EXPECT_EQ(out_, "Redirecting program output to file " + log.string() + ".\n");
    const std::string text = read_file(log);
    EXPECT_THAT(text, StartsWith(std::string(17, '\n') + "Local time and date: "));
    const std::string confirmation = "\n\nProgram output redirected to file " + log.string() + ".\n\n";
    const auto after_header = text.find(confirmation);
    ASSERT_NE(after_header, std::string::npos) << text;
    // The time line is C's textual form: "Www Mmm dd hh:mm:ss yyyy".
    EXPECT_EQ(after_header, 17 + std::string("Local time and date: ").size() + 24) << text;
    const std::string later = text.substr(after_header + confirmation.size());
    EXPECT_THAT(later, StartsWith(help_text));
    EXPECT_THAT(later, HasSubstr("\nqt.")) << "no line from standard error";
    EXPECT_THAT(text, Not(HasSubstr("older log")));
}

TEST_F(Profile, ADataFolderThatCannotBeMadeIsReportedAndStartUpGoesOn)
{
    fs::create_directories(data_home_);
    std::ofstream(data_folder_) << "a file where the data folder belongs";
    start({});
    ASSERT_TRUE(wait_until([&] { return count(out_, "ERROR: cannot create the folder") >= 5; })) << out_;
    EXPECT_EQ(process_.state(), QProcess::Running);
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_THAT(out_, HasSubstr("ERROR: cannot create the folder " + data_folder_.string() + ": "));
    EXPECT_TRUE(fs::is_regular_file(data_folder_));
}

TEST_F(Profile, ADataFolderThatIsALinkOrAnotherUsersIsRefused)
{
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(data_home_);
    struct
    {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { fs::create_directory_symlink(elsewhere, data_folder_); }},
        {"another user's folder",
         [&] {
             fs::create_directories(data_folder_);
             ASSERT_EQ(chown(data_folder_.c_str(), 54321, 54321), 0);
         }},
        {"a sub-folder that is a link",
         [&] {
             fs::create_directories(data_folder_);
             fs::create_directory_symlink(elsewhere, data_folder_ / "artworks");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && std::string(c.name) == "another user's folder")
            continue;
        fs::remove_all(data_folder_);
        c.plant();
        setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                // As at the program's start, no library is named yet (an earlier test of this
                // process may have named its own).
                core2::settings_store::instance().set("db_file_name", "");
                const data_folder_layout layout = setup_data_folders();
                std::fflush(stdout);
                const bool written = !core2::settings_store::instance().get_cached("db_file_name").empty();
                std::_Exit(!layout.usable && !written ? 0 : 1);
            },
            testing::ExitedWithCode(0), "ERROR: the folder .* is a link or another user's folder");
        unsetenv("XDG_DATA_HOME");
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    // The program ends at once and creates no library.
    fs::remove_all(data_folder_);
    fs::create_directory_symlink(elsewhere, data_folder_);
    start({});
    wait_until([] { return false; });
    collect();
    EXPECT_EQ(process_.state(), QProcess::NotRunning);
    EXPECT_EQ(process_.exitCode(), 1);
    EXPECT_THAT(out_, HasSubstr("ERROR: the folder " + data_folder_.string() + " is a link"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Profile, TheLogIsNeverOpenedThroughALink)
{
    fs::create_directories(data_folder_);
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, data_folder_ / "Tavrolinde.log");
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            redirect_output();
            std::fflush(stdout);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "ERROR: cannot open the log file");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(read_file(victim), "precious");
}

// The help's copy in the working folder is never written through a link.
TEST_F(Profile, TheHelpCopyIsNeverWrittenThroughALink)
{
    const fs::path cwd = root_ / "linked-cwd";
    fs::create_directories(cwd);
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, cwd / "Tavrolinde.log");
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    char program[] = "tavrolinde", help[] = "-h";
    char* argv[] = {program, help, nullptr};
    handle_command_line(2, argv);
    fs::current_path(before);
    EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(Profile, RedirectedStreamsShareTheLogWithoutOverwritingEachOther)
{
    fs::create_directories(data_folder_);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    EXPECT_EXIT(
        {
            redirect_output();
            for (int i = 0; i < 3; ++i) {
                std::printf("out %d\n", i);
                std::fprintf(stderr, "err %d\n", i);
            }
            std::fflush(stdout);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("XDG_DATA_HOME");
    const std::string text = read_file(data_folder_ / "Tavrolinde.log");
    const auto body = text.find(".\n\nout 0\n");
    ASSERT_NE(body, std::string::npos) << text;
    EXPECT_EQ(text.substr(body + 3), "out 0\nerr 0\nout 1\nerr 1\nout 2\nerr 2\n");
}

TEST(MainWindowShell, OpensAt600By520AndCannotBeMadeSmaller)
{
    test_app();
    // The window reads the settings and reaches the library and the bridge.
    test_support::use_bridge_double();
    std::unique_ptr<MainWindow> window = show_main_window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(600, 520));
    EXPECT_EQ(window->minimumSize(), QSize(600, 520));
    window->resize(300, 200);
    EXPECT_EQ(window->size(), QSize(600, 520));
    window->resize(800, 700);
    EXPECT_EQ(window->size(), QSize(800, 700));
}

// The update checker and the USB logger come after the first-run wizard: once it has
// closed, however it closed, at once when there is none, and not at all when the program
// ends with the wizard still open.
TEST(InitialWizardOrder, TheRestOfStartUpWaitsForTheWizardToClose)
{
    test_app();
    int runs = 0;
    const auto rest = [&] { ++runs; };
    show_initial_wizard_then(nullptr, rest);
    EXPECT_EQ(runs, 1);

    const std::pair<const char*, void (*)(QDialog&)> closings[] = {
        {"button", [](QDialog& d) { d.reject(); }},
        {"close control", [](QDialog& d) { d.close(); }},
        {"accepted", [](QDialog& d) { d.accept(); }},
    };
    for (const auto& [how, close] : closings) {
        SCOPED_TRACE(how);
        runs = 0;
        QPointer<QDialog> wizard = new QDialog;
        show_initial_wizard_then(wizard, rest);
        ASSERT_TRUE(wizard->isVisible());
        EXPECT_EQ(wizard->windowModality(), Qt::ApplicationModal);
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, 0);
        close(*wizard);
        EXPECT_EQ(runs, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(wizard.isNull());
        EXPECT_EQ(runs, 1);
    }

    runs = 0;
    QPointer<QDialog> open = new QDialog;
    show_initial_wizard_then(open, rest);
    delete open.data(); // the program ends with it open
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
}

TEST_F(Profile, ReachesTheEventLoopAndEndsOnSigterm)
{
    start({});
    ASSERT_TRUE(wait_until([&] {
        return library_file(database()).stored("is_logged_account").has_value() && folders_made();
    })) << out_ << err_;
    EXPECT_EQ(terminate(), 0) << err_;
}

// A run killed while it recorded leaves its clip: the next start removes it (and no other file of
// the folder), and makes the folder private. A start while another player runs leaves that
// player's clips alone; the start after it has ended removes them.
TEST_F(Profile, AStartRemovesTheClipsAKilledRecordingLeft)
{
    const fs::path folder = data_folder_ / "identify";
    // The killed run: the identify page's clip, recording, as the process is killed.
    test_support::register_test_recorders();
    test_support::set_recorded_clip(std::vector<std::int16_t>(11025, 1000));
    core2::recorder_manager::instance().select_recorder(test_support::file_recorder_type);
    const fs::path killed = folder / "0123456789abcdef0123456789abcdef.raw";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        fs::create_directories(data_folder_);
        if (identify_clips::make_folder(folder) && identify_clips::create_clip(killed) &&
            core2::recorder_manager::instance().start(killed))
            raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(fs::exists(killed));
    EXPECT_EQ(fs::status(killed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // As an earlier version left the folder, with a file of the user's own beside the clip.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(folder / "notes.txt") << "mine";

    start({});
    EXPECT_TRUE(wait_until([&] { return folders_made() && !fs::exists(killed); })) << out_ << err_;
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // The running player records; another start comes and goes meanwhile.
    const fs::path recording = folder / "fedcba9876543210fedcba9876543210.raw";
    std::ofstream(recording) << "room sound";
    QProcess second;
    second.setProcessEnvironment(process_.processEnvironment());
    second.setWorkingDirectory(process_.workingDirectory());
    second.start(TAVROLINDE_BINARY_DIR "/desktop/tavrolinde", {"--quit-when-shown"});
    ASSERT_TRUE(second.waitForFinished(300000)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_EQ(terminate(), 0) << err_;
    process_.close();

    // Nobody runs: the clip is left over.
    EXPECT_EQ(run_start_up(), 0) << err_;
    EXPECT_FALSE(fs::exists(recording));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// A sound server that hangs from before the start, as one can at login: the window comes up and
// answers while the scan of the sound devices waits on the server, and the quit it is then asked
// for waits for that scan once, to the bound the README gives, before the process ends.
TEST_F(Profile, ASoundServerThatHangsHoldsNeitherTheWindowNorTheQuit)
{
    test_support::pulse_sound_server server;
    ASSERT_TRUE(server.running()) << server.log();
    ASSERT_TRUE(server.signal(SIGSTOP));
    // The sound libraries find the server through the home's ALSA configuration, and keep
    // caches of their own until the process ends.
    extra_environment_ = {{"HOME", QString::fromStdString(server.device().home().string())},
                          {"JACK_NO_START_SERVER", "1"},
                          {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
    start({"--quit-when-shown"});
    // The quit comes as the first page is painted.
    EXPECT_TRUE(process_.waitForFinished(300000)) << "the program did not end";
    collect();
    EXPECT_THAT(err_, HasSubstr("sound devices at the first paint: being scanned, 0 call(s) given up")) << err_;
    EXPECT_EQ(count(out_, "the scan of the sound devices did not end within 15 s"), 1) << out_;
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit) << err_;
    EXPECT_EQ(process_.exitCode(), 0) << err_;
}

TEST_F(Profile, ACrashLeavesOneDumpThatTheNextStartPostsAndDeletes)
{
    const fs::path crash_folder = root_ / "cache/Tavrolinde/crash";
    test_support::service_stand_in service;
    for (const char* how : {"segv", "abort"}) {
        SCOPED_TRACE(how);
        // The crashing start's own uploader finds nobody listening.
        extra_environment_ = {{"TAVROLINDE_ERROR_URL", "http://127.0.0.1:9/error_service.php"}};
        start({QString("--crash-for-test=") + how});
        ASSERT_TRUE(process_.waitForFinished(60000));
        collect();
        EXPECT_EQ(process_.exitStatus(), QProcess::CrashExit) << err_;
        process_.close();

        std::vector<fs::path> dumps;
        for (const auto& entry : fs::directory_iterator(crash_folder))
            dumps.push_back(entry.path());
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(dumps[0].extension(), ".dmp");
        EXPECT_EQ(fs::status(crash_folder).permissions() & fs::perms::all, fs::perms::owner_all);
        const std::string dump = read_file(dumps[0]);
        EXPECT_THAT(dump, HasSubstr(std::string("signal: ") + (how == std::string("segv") ? "11" : "6")));

        // The next start sends it off and deletes it once the service took it.
        const auto before = service.uploads().size();
        extra_environment_ = {{"TAVROLINDE_ERROR_URL", QString::fromStdString(service.upload_url())}};
        start({});
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dumps[0]); })) << out_ << err_;
        EXPECT_EQ(terminate(), 0) << err_;
        process_.close();
        const auto uploads = service.uploads();
        ASSERT_EQ(uploads.size(), before + 1);
        ASSERT_EQ(uploads.back().parts.size(), 6u);
        EXPECT_EQ(uploads.back().parts[5].name, "minidump");
        EXPECT_EQ(uploads.back().parts[5].content, dump);
    }
}

// The uploader makes no crash folder; a normal start makes it (private) once the uploader
// has started.
TEST_F(Profile, OnlyANormalStartMakesTheCrashFolder)
{
    const fs::path crash_folder = root_ / "cache/Tavrolinde/crash";
    extra_environment_ = {{"TAVROLINDE_ERROR_URL", "http://127.0.0.1:9/error_service.php"}};
    start({"--upload-crash-reports"});
    ASSERT_TRUE(process_.waitForFinished(60000));
    collect();
    EXPECT_EQ(process_.exitCode(), 0) << err_;
    process_.close();
    EXPECT_FALSE(fs::exists(crash_folder));

    EXPECT_EQ(run_start_up(), 0) << err_;
    EXPECT_TRUE(fs::is_directory(crash_folder));
    EXPECT_EQ(fs::status(crash_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Profile, TheUploaderKeepsARefusedDumpAndNeverPostsALink)
{
    const fs::path crash_folder = root_ / "cache/Tavrolinde/crash";
    fs::create_directories(crash_folder);
    fs::permissions(crash_folder, fs::perms::owner_all);
    std::ofstream(crash_folder / "kept.dmp") << "a dump";
    std::ofstream(root_ / "secret") << "not for the service";
    fs::create_symlink(root_ / "secret", crash_folder / "link.dmp");

    test_support::service_stand_in service;
    service.set_upload_reply(test_support::stand_in_reply::http_status(500));
    extra_environment_ = {{"TAVROLINDE_ERROR_URL", QString::fromStdString(service.upload_url())}};
    for (int run = 0; run < 2; ++run) {
        start({"--upload-crash-reports"});
        ASSERT_TRUE(process_.waitForFinished(60000));
        collect();
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit) << err_;
        EXPECT_EQ(process_.exitCode(), 0) << err_;
        process_.close();
        // The uploader never gets as far as the window or the library.
        EXPECT_FALSE(fs::exists(database()));
        // Kept while the service fails, gone once it took the dump.
        EXPECT_EQ(fs::exists(crash_folder / "kept.dmp"), run == 0);
        service.set_upload_reply(test_support::stand_in_reply::empty());
    }
    EXPECT_THAT(out_, HasSubstr("***** ERROR while trying to send crashreport"));
    EXPECT_THAT(out_, HasSubstr("crashreporter_request reply:  = "));
    EXPECT_EQ(service.uploads().size(), 2u);
    for (const auto& upload : service.uploads())
        for (const auto& part : upload.parts)
            EXPECT_NE(part.content, "not for the service");
    EXPECT_FALSE(fs::exists(crash_folder / "kept.dmp"));
    EXPECT_TRUE(fs::is_symlink(crash_folder / "link.dmp"));
}
