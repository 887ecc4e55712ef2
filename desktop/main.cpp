#include "core/devices/usb_printer.h"
#include "core/engine_links.h"
#include "core/library/core.h"
#include "core/player/music_player.h"
#include "desktop/crash_reporter.h"
#include "desktop/main_window.h"
#include "desktop/startup.h"
#include "desktop/update_checker.h"
#include "platform/crash_handler.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstring>

namespace {

#ifdef TAVROLINDE_TEST_HOOKS
// "--crash-for-test=segv" or "=abort": lets the tests see what a crash leaves behind.
void crash_when_asked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--crash-for-test=segv") == 0)
            provoke_crash(SIGSEGV);
        if (std::strcmp(argv[i], "--crash-for-test=abort") == 0)
            provoke_crash(SIGABRT);
    }
}

// "--quit-when-shown": ends the event loop at its first turn, once the window is shown; the
// start-up benchmark times a whole start with it.
bool quit_when_shown(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quit-when-shown") == 0)
            return true;
    return false;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    // Qt takes out the options it understands; the later steps see what remains.
    QApplication app(argc, argv);
    quit_on_termination_signals(app);

    // Narrow paths are UTF-8 on this platform already: nothing to switch for them.
    // A data folder that is not the user's own (a link, another user's) is not used at all.
    if (!setup_data_folders().usable)
        return 1;
    // With "--upload-crash-reports" this posts the dumps and ends the process.
    // The crash folder is made by the reporter, once the uploader has started.
    CrashReporter crash_reporter(argc, argv, QString::fromStdString(crash_dump_folder_path()));
#ifdef TAVROLINDE_TEST_HOOKS
    crash_when_asked(argc, argv);
#endif
    handle_command_line(argc, argv);
    write_default_settings();
    // The first read that misses the settings cache opens (or creates) the library database.
    settle_logged_account();
    // The library facade: its command worker, and the artwork and cleaner services it
    // connects to the service side.
    core2::core::instance();
    load_mood_map();
    core2::connect_engine_links();

    std::unique_ptr<MainWindow> window = show_main_window();
    core2::music_player::instance().create_renderer(core2::ffmpeg_renderer_kind);
    init_update_checker();
    // The logger of USB device events; it also lists the devices found before it.
    core2::usb_printer::instance();
#ifdef TAVROLINDE_TEST_HOOKS
    if (quit_when_shown(argc, argv))
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
#endif
    const int exit_code = app.exec();

    window.reset();
    cleanup_update_checker();
    // The session stops before the process-wide services go: the request queue ends
    // before the library's sink, links, cleaner and artwork manager it reaches.
    stop_engine_at_exit(exit_code);
    // The crash reporter, then the application, go as main's scope ends.
    return exit_code;
}
