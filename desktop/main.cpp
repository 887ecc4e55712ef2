#include "core/player/music_player.h"
#include "desktop/main_window.h"
#include "desktop/startup.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Qt takes out the options it understands; the later steps see what remains.
    QApplication app(argc, argv);
    quit_on_termination_signals(app);

    // Narrow paths are UTF-8 on this platform already: nothing to switch for them.
    // A data folder that is not the user's own (a link, another user's) is not used at all.
    if (!setup_data_folders().usable)
        return 1;
    handle_command_line(argc, argv);
    write_default_settings();
    // The first read that misses the settings cache opens (or creates) the library database.
    settle_logged_account();

    std::unique_ptr<MainWindow> window = show_main_window();
    core2::music_player::instance().create_renderer(core2::ffmpeg_renderer_kind);
    const int exit_code = app.exec();

    window.reset();
    return exit_code;
}
