#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class MainWindow;
class QCoreApplication;
class QDialog;

// Where the program keeps its data, below the local application-data folder.
struct data_folder_layout
{
    std::filesystem::path data_folder;   // "Tavrolinde"
    std::filesystem::path artworks;      // "artworks" in the data folder
    std::filesystem::path search;        // "search"
    std::filesystem::path identify;      // "identify"
    std::filesystem::path p2p;           // "p2p"
    std::filesystem::path mood_map_file; // "moodmap"
    std::filesystem::path database_file; // "tavrolinde.db"
    // False when the data folder cannot be the user's own (no home folder, a link, another
    // user's folder): the program must not use it.
    bool usable = true;
};

struct setting_value
{
    std::string key;
    std::string value;
    bool operator==(const setting_value&) const = default;
};

// The layout below the given local application-data folder.
data_folder_layout data_folder_layout_below(const std::filesystem::path& base);

// Creates the data folder and its four sub-folders below the local application-data
// folder and writes their paths into the in-memory settings (the settings store's first
// writes); a folder that cannot be created is reported with an "ERROR: " line and start-up
// goes on. A folder that is a link or another user's is refused with an "ERROR: " line:
// nothing is written and the layout comes back not usable.
data_folder_layout setup_data_folders();

// The eight folder settings of the layout, in the order start-up writes them.
std::vector<setting_value> folder_settings(const data_folder_layout& layout);

// The in-memory defaults start-up writes after the command line, in their order. The
// service addresses are built in; TAVROLINDE_SERVER_URL, TAVROLINDE_UPLOAD_URL,
// TAVROLINDE_P2P_SERVER and TAVROLINDE_P2P_SERVER_PORT override them when set.
std::vector<setting_value> default_settings();

// Writes default_settings() into the in-memory settings and lets the service client read
// its addresses from the settings store from now on.
void write_default_settings();

// Reads "is_logged_account", which opens the library database (created with its schema
// when new), and stores "false" unless the stored value is exactly "true".
void settle_logged_account();

// Handles "--redirect-output" and the help switches "-h", "/h" and "/?"; every other
// argument is ignored. Returns 0.
int handle_command_line(int argc, char** argv);

// Sends standard output and standard error into "Tavrolinde.log" in the data folder, both
// through one open file so that neither overwrites the other. The log is never reached
// through a link, nor in a folder that is not the user's own. Returns 0.
int redirect_output();

// Loads the stored mood map and prints it. A damaged mood map file is reported, deleted, and
// start-up goes on without a mood map.
void load_mood_map();

// Builds the main window, gives it its size and minimum size of 600 x 520 and shows it.
std::unique_ptr<MainWindow> show_main_window();

// Stops the engine's session as the program ends, before any process-wide service is
// destroyed: the request queue ends before the library commands and the cleaner, so that
// no request handler runs on after what it uses is gone. When a request's handler did not
// end in time, the process ends here with `exit_code`, without destroying what that handler
// may still use, once a scan of the sound devices still in progress has ended (within the bound
// of finishAudioDevices). Otherwise returns `exit_code`.
int stop_engine_at_exit(int exit_code);

// The program's way out, the same after a quit, a termination signal (both end the event
// loop) and a display server gone (a library ends the process through exit() from inside the
// loop): from here on nothing waits long on a sound server that went away; then `widgets`, the
// interface's part (the window goes, or only stops its background work); then the bridge, whose
// stop stores the edits the window handed over as it went, the update checker and the engine
// (stop_engine_at_exit with `exit_code`); last, a scan of the sound devices still running is
// waited for.
void shut_down_program(const std::function<void()>& widgets, int exit_code);

// Holds `shut_down` for the calling thread (the main thread): should that thread end the
// process through exit() (a library may, from inside the event loop: Qt's X11 plugin does once
// the display server has gone), it runs at the start of that exit, before any object of static
// storage duration and any thread_local object the thread made before the first call is
// destroyed. Thread_local objects made after the first call (Qt's per-thread ones among them)
// may be gone by then. A later call replaces it; an empty one takes it back.
void shut_down_at_exit(std::function<void()> shut_down);

// Makes SIGTERM, SIGINT and SIGHUP end the event loop, so that shut-down runs as after
// closing the window.
void quit_on_termination_signals(QCoreApplication& app);

// Shows the first-run wizard, when there is one, application-modal but in the program's own
// event loop (a termination signal while it is open ends the program as at any other time),
// and deletes it once it has closed. `then`, the rest of start-up, runs once the wizard has
// closed, or at once without a wizard; never when the program ends with the wizard open.
void show_initial_wizard_then(QDialog* wizard, std::function<void()> then);
