#include "core/devices/usb_printer.h"
#include "core/engine_links.h"
#include "core/library/core.h"
#include "core/player/music_player.h"
#include "desktop/crash_reporter.h"
#include "desktop/initial_wizard.h"
#include "desktop/pages/identify_clips.h"
#include "desktop/startup.h"
#include "desktop/update_checker.h"
#include "desktop/window/main_window.h"
#include "desktop/wizards/initial_wizard.h"
#include "media/output/audio_output.h"
#include "media/output/portaudio_device.h"
#include "platform/crash_handler.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

namespace {

QtMessageHandler qt_messages = nullptr;

// While the application object is made: a window system that cannot be reached (an X
// display that refuses the connection, say) ends the process through a fatal message. That
// is no crash of the program: it is reported as an error and the program ends with status 1,
// without the abort and its core dump.
void on_start_up_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "ERROR: the program cannot start: %s\n", qPrintable(message));
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (qt_messages != nullptr)
        qt_messages(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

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
// "--close-when-shown" closes the main window there instead, as its close button does, and
// writes "window closed at <ns>" just before: the benchmark times the way out from it.
// Both write, next to the first paint, what the sound devices were doing then: "sound devices at
// the first paint: being scanned|scanned|not scanned, <n> call(s) given up".
enum class when_shown { stay, quit, close };

when_shown action_when_shown(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quit-when-shown") == 0)
            return when_shown::quit;
        if (std::strcmp(argv[i], "--close-when-shown") == 0)
            return when_shown::close;
    }
    return when_shown::stay;
}

void write_moment(const char* what)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "%s at %lld\n", what, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

void write_sound_devices()
{
    const char* scan = portaudio_device::scanning() ? "being scanned"
                       : portaudio_device::ready() ? "scanned"
                                                   : "not scanned";
    std::fprintf(stderr, "sound devices at the first paint: %s, %d call(s) given up\n", scan,
                 portaudio_device::lateCalls());
    std::fflush(stderr);
}

class AfterFirstPaint : public QObject
{
public:
    AfterFirstPaint(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The paint event arrives before the painting: the moment is taken once it is done.
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QTimer::singleShot(0, qApp, [action = action_] {
                write_moment("first page painted");
                write_sound_devices();
                action();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
    bool painted_ = false;
};

void act_after_first_page(QApplication& app, MainWindow& window, when_shown action)
{
    QPointer<MainWindow> shown(&window);
    const std::function<void()> act = [action, shown] {
        if (action == when_shown::close && shown) {
            write_moment("window closed");
            shown->close();
        } else {
            QCoreApplication::quit();
        }
    };
    QWidget* page = window.findChild<QWidget*>(QStringLiteral("libraryMenu"));
    if (auto* list = qobject_cast<QAbstractScrollArea*>(page))
        list->viewport()->installEventFilter(new AfterFirstPaint(&app, act));
    else
        QTimer::singleShot(0, &app, act);
    // Never longer than this, whatever happens to the page.
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    // Qt takes out the options it understands; the later steps see what remains.
    qt_messages = qInstallMessageHandler(on_start_up_message);
    QApplication app(argc, argv);
    qInstallMessageHandler(qt_messages);
    quit_on_termination_signals(app);

    // Narrow paths are UTF-8 on this platform already: nothing to switch for them.
    // A data folder that is not the user's own (a link, another user's) is not used at all.
    const data_folder_layout layout = setup_data_folders();
    if (!layout.usable)
        return 1;
    // With "--upload-crash-reports" this posts the dumps and ends the process.
    // The crash folder is made by the reporter, once the uploader has started.
    CrashReporter crash_reporter(argc, argv, QString::fromStdString(crash_dump_folder(false)));
#ifdef TAVROLINDE_TEST_HOOKS
    crash_when_asked(argc, argv);
#endif
    handle_command_line(argc, argv);
    // Microphone clips a killed run left behind go, unless another player runs and records.
    identify_clips::claim_folder(layout.identify);
    write_default_settings();
    // The first read that misses the settings cache opens (or creates) the library database.
    settle_logged_account();
    // The library facade: its command worker, and the artwork and cleaner services it
    // connects to the service side.
    core2::core::instance();
    load_mood_map();
    core2::connect_engine_links();

    // The sound devices are scanned beside the window's making, which never waits for the scan:
    // a sound server that hangs holds neither the window nor a quit asked for from it.
    prepareAudioDevices();
    // The interface's pictures, before the first widget asks for one.
    Q_INIT_RESOURCE(tavrolinde_images);
    std::unique_ptr<MainWindow> window = show_main_window();
    core2::music_player::instance().create_renderer(core2::ffmpeg_renderer_kind);
    bool quit_at_once = false;
#ifdef TAVROLINDE_TEST_HOOKS
    const when_shown action = action_when_shown(argc, argv);
    quit_at_once = action != when_shown::stay;
#endif
    // The first start greets the user; the wizard records that it has been shown. The update
    // checker and the USB event logger start once it has closed.
    QPointer<QDialog> wizard;
    if (!quit_at_once && should_show_initial_wizard())
        wizard = new InitialWizard;
    show_initial_wizard_then(wizard, [] {
        init_update_checker();
        // The logger of USB device events; it also lists the devices found before it.
        core2::usb_printer::instance();
    });
#ifdef TAVROLINDE_TEST_HOOKS
    if (quit_at_once)
        act_after_first_page(app, *window, action);
#endif
    // Should a library end the process through exit() while the event loop runs (Qt's X11
    // plugin does once the display server has gone), the engine stops as after a quit, before
    // anything process-wide is destroyed; a request left running ends the process with
    // EXIT_FAILURE there. The widgets stay as they are: Qt's own per-thread objects they would
    // need to go may be gone already; only what runs beside them stops.
    shut_down_at_exit([&window] {
        shut_down_program([&window] { window->stopBackgroundWork(); }, EXIT_FAILURE);
    });
    const int exit_code = app.exec();
    // The loop has ended: the way out runs here, the widgets first.
    shut_down_at_exit(nullptr);
    shut_down_program(
        [&] {
            delete wizard.data();
            window.reset();
        },
        exit_code);
    // The crash reporter, then the application, go as main's scope ends.
    return exit_code;
}
