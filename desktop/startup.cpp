#include "desktop/startup.h"

#include "core/db/settings_store.h"
#include "core/net/communication_manager.h"
#include "core/net/service_settings.h"
#include "core/service/core_session.h"
#include "core/player/mood_manager.h"
#include "core/player/music_player.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/update_checker.h"
#include "desktop/window/main_window.h"
#include "media/output/audio_output.h"
#include "platform/folders.h"
#include "platform/private_folder.h"

#include <QCoreApplication>
#include <QDialog>
#include <QSocketNotifier>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

// The maker's relay; release builds may define the real address. The service addresses
// come from the service client's defaults.
#ifndef TAVROLINDE_P2P_RELAY
#define TAVROLINDE_P2P_RELAY "relay.tavrolinde.invalid"
#endif

namespace {

const char* const log_file_name = "Tavrolinde.log";
const char* const help_format = "Tavrolinde player command line options:\n"
                                "    -h - Shows this help message\n"
                                "    --redirect-output - Redirects all enabled log messages to a file %s\n";

enum class folder_state { ready, not_made, refused };

// Creates one folder level; an existing folder is fine when it is the user's own. A private
// folder is made with mode 0700, and an existing one is set to it.
folder_state make_folder(const fs::path& folder, bool is_private = false)
{
    std::error_code ec;
    if (mkdir(folder.c_str(), is_private ? 0700 : 0777) != 0 && errno != EEXIST)
        ec = std::error_code(errno, std::generic_category());
    struct stat st
    {
    };
    const bool seen = lstat(folder.c_str(), &st) == 0;
    if (seen && (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_uid != geteuid()))) {
        std::printf("ERROR: the folder %s is a link or another user's folder; it is not used\n", folder.c_str());
        std::fflush(stdout);
        return folder_state::refused;
    }
    std::error_code status_ec;
    if (fs::is_directory(folder, status_ec)) {
        if (is_private && seen && (st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
            std::printf("ERROR: cannot make the folder %s private: %s\n", folder.c_str(), std::strerror(errno));
            std::fflush(stdout);
        }
        return folder_state::ready;
    }
    if (!ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    std::printf("ERROR: cannot create the folder %s: %s\n", folder.c_str(), ec.message().c_str());
    std::fflush(stdout);
    return folder_state::not_made;
}

std::string from_environment(const char* name, const char* built_in)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built_in;
}

std::string relay_port()
{
    const std::string text = from_environment("TAVROLINDE_P2P_SERVER_PORT", "42428");
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        std::printf("ERROR: TAVROLINDE_P2P_SERVER_PORT is not a port number: %s\n", text.c_str());
        return "42428";
    }
    return std::to_string(port);
}

void print_help()
{
    std::printf(help_format, log_file_name);
    std::fflush(stdout);
    // The copy in the working folder is appended without following links, and only to a
    // regular file of the user's own.
    const int fd = open(log_file_name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    if (FILE* copy = fdopen(fd, "a")) {
        std::fprintf(copy, help_format, log_file_name);
        std::fclose(copy);
    } else {
        close(fd);
    }
}

int termination_pipe[2] = {-1, -1};

void on_termination_signal(int)
{
    const int saved_errno = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(termination_pipe[1], &byte, 1);
    errno = saved_errno;
}

// Destroyed with the thread's thread_local objects, in the reverse order of their making: as
// the thread ends, or as it calls exit(), before any object of static storage duration.
struct exit_action
{
    std::function<void()> action;
    ~exit_action()
    {
        const std::function<void()> once = std::move(action);
        if (once)
            once();
    }
};

} // namespace

data_folder_layout data_folder_layout_below(const fs::path& base)
{
    data_folder_layout layout;
    layout.data_folder = base / "Tavrolinde";
    layout.artworks = layout.data_folder / "artworks";
    layout.search = layout.data_folder / "search";
    layout.mood_map_file = layout.data_folder / "moodmap";
    layout.database_file = layout.data_folder / "tavrolinde.db";
    layout.identify = layout.data_folder / "identify";
    layout.p2p = layout.data_folder / "p2p";
    return layout;
}

std::vector<setting_value> folder_settings(const data_folder_layout& layout)
{
    return {
        {"db_file_name", layout.database_file.string()}, {"mood_map_file", layout.mood_map_file.string()},
        {"artworks_path", layout.artworks.string()},     {"tavrolinde_path", layout.data_folder.string()},
        {"identify_path", layout.identify.string()},     {"fuzzy_search_directory", layout.search.string()},
        {"fuzzy_search_filename", "fuzzy.dat"},          {"p2p_path", layout.p2p.string()},
    };
}

std::vector<setting_value> default_settings()
{
    return {
        {"server_url", core2::default_server_url()},
        {"server_upload_url", core2::default_upload_url()},
        {"p2p_server_name", from_environment("TAVROLINDE_P2P_SERVER", TAVROLINDE_P2P_RELAY)},
        {"p2p_server_port", relay_port()},
        {"p2p_port", "12345"},
        {"supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a"},
        {"product", "desktop.windows"},
        {"product_version", "0"},
        {"api_version", "0"},
        {"db_print_debug_info", "false"},
        // Counted up and down by the importers; it must have a value before the first one.
        {"importers_count", "0"},
    };
}

data_folder_layout setup_data_folders()
{
    fs::path base;
    get_local_app_data_dir(base);
    data_folder_layout layout = data_folder_layout_below(base);
    if (base.empty()) {
        std::printf("ERROR: no home folder is known: there is no place for the data folder\n");
        std::fflush(stdout);
        layout.usable = false;
        return layout;
    }

    // A fresh account may not have ~/.local/share yet.
    std::error_code ec;
    if (!fs::is_directory(base, ec))
        fs::create_directories(base, ec);
    for (const fs::path* folder :
         {&layout.data_folder, &layout.artworks, &layout.search, &layout.identify, &layout.p2p}) {
        // Nothing goes into a folder that is not the user's own, nor below it. The microphone's
        // clips are the user's room sound: their folder is private.
        if (make_folder(*folder, folder == &layout.identify) == folder_state::refused) {
            layout.usable = false;
            return layout;
        }
    }

    auto& settings = core2::settings_store::instance();
    for (const auto& [key, value] : folder_settings(layout))
        settings.set(key, value);
    return layout;
}

void write_default_settings()
{
    auto& settings = core2::settings_store::instance();
    for (const auto& [key, value] : default_settings())
        settings.set(key, value);
    core2::set_service_setting_reader(
        [](const std::string& key) { return core2::settings_store::instance().get(key); });
}

void settle_logged_account()
{
    auto& settings = core2::settings_store::instance();
    if (settings.get("is_logged_account") == "true")
        return;
    // While signed out the table holds "false" already: storing it again would only cost a
    // commit, with its disk syncs, on the way to the window.
    auto& stored = core2::kv_store::instance();
    stored.reload();
    settings.set("is_logged_account", "false", stored.find("is_logged_account") != "false");
}

int handle_command_line(int argc, char** argv)
{
    if (argc <= 1)
        return 0;
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--redirect-output") == 0)
            redirect_output();
        else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "/h") == 0 ||
                 std::strcmp(argument, "/?") == 0)
            print_help();
    }
    return 0;
}

int redirect_output()
{
    fs::path base;
    get_local_app_data_dir(base);
    const fs::path log_path = base / "Tavrolinde" / log_file_name;

    std::printf("Redirecting program output to file %s.\n", log_path.c_str());
    std::fflush(stdout);

    // The log is opened without following links, in a folder of the user's own, and must be
    // a file of the user's own; it is emptied only then. A failure keeps the streams.
    const char* refusal = nullptr;
    int fd = -1;
    struct stat st;
    if (base.empty() || !own_folder(log_path.parent_path().string()))
        refusal = "the data folder is a link or another user's folder";
    else if ((fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) < 0)
        refusal = std::strerror(errno);
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        refusal = "it is not a file of this user's own";
    else if (ftruncate(fd, 0) != 0)
        refusal = std::strerror(errno);
    if (refusal != nullptr) {
        if (fd >= 0)
            close(fd);
        std::printf("ERROR: cannot open the log file %s: %s\n", log_path.c_str(), refusal);
        std::fflush(stdout);
        return 0;
    }

    // Standard error shares standard output's open file, and with it one file offset:
    // the two streams append to each other instead of overwriting each other.
    std::fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64] = {};
    asctime_r(&local, text);
    std::printf("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
    std::printf("Local time and date: %s\n", text);
    std::printf("Program output redirected to file %s.\n\n", log_path.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

std::unique_ptr<MainWindow> show_main_window()
{
    auto window = std::make_unique<MainWindow>();
    window->setMinimumSize(600, 520);
    window->resize(600, 520);
    window->show();
    return window;
}

void shut_down_at_exit(std::function<void()> shut_down)
{
    thread_local exit_action at_exit;
    at_exit.action = std::move(shut_down);
}

void quit_on_termination_signals(QCoreApplication& app)
{
    if (termination_pipe[0] >= 0)
        return;
    if (pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::printf("ERROR: cannot watch for termination signals: %s\n", std::strerror(errno));
        return;
    }
    auto* notifier = new QSocketNotifier(termination_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char drained[64];
        while (read(termination_pipe[0], drained, sizeof drained) > 0) {
        }
        app.quit();
    });
    struct sigaction action
    {
    };
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

void load_mood_map()
{
    try {
        core2::mood_manager::instance().dump();
    } catch (const boost::archive::archive_exception& e) {
        std::printf("An evil force had corrupted our moodmap archive (%s) -  we are brave, deleting the corrupted "
                    "file and continue (w/o moodmap)\n",
                    e.what());
        const std::string path = core2::settings_store::instance().get("mood_map_file");
        std::error_code ignored;
        fs::remove(fs::path(path), ignored);
        try {
            core2::mood_manager::instance().dump();
        } catch (const boost::archive::archive_exception&) {
            // The file could not be removed: go on without a mood map file at all.
            std::printf("ERROR: the mood map file %s cannot be removed; no mood map is kept in this run\n",
                        path.c_str());
            core2::settings_store::instance().set("mood_map_file", "");
            core2::mood_manager::instance().dump();
        }
    }
}

int stop_engine_at_exit(int exit_code)
{
    core_session::instance().stop();
    if (core2::communication_manager::instance().left_running() || core2::music_player::instance().left_running()) {
        std::printf("A request or the player did not end in time; the program ends without releasing its services.\n");
        std::fflush(stdout);
        // Not inside the scan of the sound devices, should it still run: _exit skips the exit
        // handler that waits for it.
        finishAudioDevices();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(exit_code);
    }
    return exit_code;
}

void shut_down_program(const std::function<void()>& widgets, int exit_code)
{
    abandonAudioDevices();
    widgets();
    // The bridge after the window: its watcher of the library, its artwork loader and the
    // core services' session, whose stop stores the edits the window handed over.
    QCppCore::instance().stop();
    cleanup_update_checker();
    // The session stops before the process-wide services go: the request queue ends before
    // the library's sink, links, cleaner and artwork manager it reaches.
    stop_engine_at_exit(exit_code);
    // Never ends inside the scan of the sound devices, should it still run (a quit just after
    // the window came up): that can leave a lock shared by the user's processes held for good.
    // The process's exit, which waits for it too, then waits no more.
    finishAudioDevices();
}

void show_initial_wizard_then(QDialog* wizard, std::function<void()> then)
{
    if (wizard == nullptr) {
        then();
        return;
    }
    wizard->setWindowModality(Qt::ApplicationModal);
    // Closed by its buttons or its close control, the wizard finishes; destroyed as the
    // program ends with it open, it does not, and the rest of start-up never runs.
    QObject::connect(
        wizard, &QDialog::finished, wizard,
        [wizard, then = std::move(then)] {
            wizard->deleteLater();
            then();
        },
        Qt::SingleShotConnection);
    wizard->show();
}
