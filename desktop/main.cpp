#include "core/devices/usb_printer.h"
#include "core/engine_links.h"
#include "core/library/core.h"
#include "core/player/music_player.h"
#include "desktop/crash_reporter.h"
#include "desktop/initial_wizard.h"
#include "desktop/window/main_window.h"
#include "desktop/startup.h"
#include "desktop/update_checker.h"
#include "desktop/wizards/initial_wizard.h"
#include "platform/crash_handler.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// "--quit-when-shown": ends the event loop once the library menu, the window's first page,
// has been painted, and writes the moment of that first paint to standard error as
// "first page painted at <monotonic clock, ns>"; the start-up benchmark times a start with it.
bool quit_when_shown(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quit-when-shown") == 0)
            return true;
    return false;
}

class QuitAfterPaint : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The paint event arrives before the painting: the moment is taken once it is done.
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QTimer::singleShot(0, qApp, [] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::fprintf(stderr, "first page painted at %lld\n",
                             static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stderr);
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool painted_ = false;
};

void quit_after_first_page(QApplication& app, MainWindow& window)
{
    QWidget* page = window.findChild<QWidget*>(QStringLiteral("libraryMenu"));
    if (auto* list = qobject_cast<QAbstractScrollArea*>(page))
        list->viewport()->installEventFilter(new QuitAfterPaint(&app));
    else
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    // Never longer than this, whatever happens to the page.
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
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
    CrashReporter crash_reporter(argc, argv, QString::fromStdString(crash_dump_folder(false)));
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

    // The interface's pictures, before the first widget asks for one.
    Q_INIT_RESOURCE(tavrolinde_images);
    std::unique_ptr<MainWindow> window = show_main_window();
    core2::music_player::instance().create_renderer(core2::ffmpeg_renderer_kind);
    bool quit_at_once = false;
#ifdef TAVROLINDE_TEST_HOOKS
    quit_at_once = quit_when_shown(argc, argv);
#endif
    // The first start greets the user; the wizard records that it has been shown. It is
    // modal but runs in the program's own event loop, so that a termination signal while it
    // is open ends the program like any other time.
    QPointer<InitialWizard> wizard;
    if (!quit_at_once && should_show_initial_wizard()) {
        wizard = new InitialWizard;
        wizard->setWindowModality(Qt::ApplicationModal);
        QObject::connect(wizard, &QDialog::finished, wizard, &QObject::deleteLater);
        wizard->show();
    }
    init_update_checker();
    // The logger of USB device events; it also lists the devices found before it.
    core2::usb_printer::instance();
#ifdef TAVROLINDE_TEST_HOOKS
    if (quit_at_once)
        quit_after_first_page(app, *window);
#endif
    const int exit_code = app.exec();

    delete wizard.data();
    window.reset();
    cleanup_update_checker();
    // The session stops before the process-wide services go: the request queue ends
    // before the library's sink, links, cleaner and artwork manager it reaches.
    stop_engine_at_exit(exit_code);
    // The crash reporter, then the application, go as main's scope ends.
    return exit_code;
}
