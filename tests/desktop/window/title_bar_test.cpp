/*
 * Drives a title bar and its application menu inside a small frameless window and checks what a
 * user would meet, from menu entries and dragging to signing in and importing a folder. The
 * fixture first puts a double behind the bridge and clears the sign-in settings, since the menu
 * takes its first state from them when a test builds its window. Clicks, hand-made mouse events
 * and bridge signals go in; geometry, menu texts and stored settings are read back.
 */
#include "core/db/settings_store.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/window/title_bar.h"
#include "desktop/window/title_bar_menu_button.h"
#include "support/bridge_services_double.h"
#include "support/temp_dir.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"

#include <QApplication>
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using desktop_test::wait_until;

// Saves a picture under a name made of the widget's name, size and state: the bar of the 600 pixel
// wide window gives ui7-title-bar-600x24-normal. Pending events are handled first, so that layout
// already asked for shows in it.
void screen(QWidget& widget, const QString& name, const QString& state)
{
    QCoreApplication::processEvents();
    desktop_test::save_screen(&widget, QString("ui7-%1-%2x%3-%4").arg(name).arg(widget.width()).arg(widget.height()).arg(state));
}

// A frameless 600 x 520 window with the title bar on top, as the main window has it.
struct window_with_title_bar
{
    // The flags are set before show() because changing them hides a visible window. The bar
    // becomes a child of `window`, which deletes it, so the raw pointer is good while this struct
    // lives.
    window_with_title_bar()
    {
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.resize(600, 520);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        bar = new TitleBar(&window);
        layout->addWidget(bar);
        layout->addStretch();
        window.move(100, 100);
        window.show();
        QApplication::setActiveWindow(&window);
        QCoreApplication::processEvents();
    }

    // Finds a button by its place among the bar's direct children: the tests take 1 for maximise
    // and 2 for close. The index is not checked, and a button put before these shifts the numbers.
    QPushButton* button(int index) const { return bar->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)[index]; }
    QMenu* menu() const { return bar->getTitleBarMenuButton()->menu(); }

    QWidget window;
    TitleBar* bar;
};

// Lists the visible entries in menu order. A separator becomes a dash and a shortcut follows in
// brackets, so Import Music with Ctrl+O gives "Import Music [Ctrl+O]".
QStringList entries(QMenu* menu)
{
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isVisible())
            continue;
        QString text = action->isSeparator() ? "-" : action->text();
        if (!action->shortcut().isEmpty())
            text += " [" + action->shortcut().toString() + "]";
        texts << text;
    }
    return texts;
}

// Returns the first entry whose text starts with `text`, hidden ones included, so a test can ask a
// hidden entry for its visibility. "Sign In" does not match "Signed In as alice", as the two part
// after "Sign". The result is null when nothing matches.
QAction* entry(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text || action->text().startsWith(text))
            return action;
    return nullptr;
}

class TitleBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = test_support::use_bridge_double();
        // The settings store is shared by the whole process and the signed-in test leaves an
        // account in it, so both values are reset before a test builds its bar.
        auto& settings = core2::settings_store::instance();
        settings.set("is_logged_account", "false");
        settings.set("account", "");
    }

    std::shared_ptr<test_support::bridge_record> record;
};

} // namespace

TEST_F(TitleBarTest, BarTitleAndMenus)
{
    window_with_title_bar frame;
    EXPECT_EQ(frame.window.windowTitle(), "Tavrolinde");
    EXPECT_EQ(frame.bar->height(), 24);
    EXPECT_EQ(frame.bar->objectName(), "titleBar");
    EXPECT_NE(frame.bar->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(frame.bar->findChild<QLabel*>()->text(), "Tavrolinde");
    EXPECT_TRUE(frame.bar->findChild<QLabel*>()->font().styleStrategy() & QFont::PreferAntialias);
    // The sheet's padding has replaced the margins of 100.
    EXPECT_EQ(frame.bar->contentsRect().size(), QSize(588, 24));

    QMenu* menu = frame.menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu), (QStringList{"About Tavrolinde...", "Check for updates", "-", "Sign In", "Create Account",
                                          "Change Pasword", "-", "Import Music [Ctrl+O]", "Playback", "-",
                                          "Quit [Ctrl+Q]"}));
    QMenu* playback = entry(menu, "Playback")->menu();
    ASSERT_NE(playback, nullptr);
    EXPECT_EQ(entries(playback), (QStringList{"Play / Pause [Space]", "Skip [Ctrl+Right]", "Back [Ctrl+Left]",
                                              "Volume Up [Ctrl+Up]", "Volume Down [Ctrl+Down]"}));
    screen(frame.window, "title-bar-window", "normal");
    screen(*frame.bar, "title-bar", "normal");

    // popup() returns at once, where exec() would block the test until the menu closes.
    menu->popup(frame.bar->mapToGlobal(QPoint(0, 24)));
    QCoreApplication::processEvents();
    screen(*menu, "application-menu", "open");
    menu->setActiveAction(entry(menu, "Playback"));
    playback->popup(menu->mapToGlobal(menu->actionGeometry(entry(menu, "Playback")).topRight()));
    QCoreApplication::processEvents();
    screen(*playback, "playback-menu", "open");
    playback->close();
    menu->close();
}

TEST_F(TitleBarTest, MaximiseTwiceRestoresAndAMaximisedWindowDoesNotMove)
{
    // A bare X server has no window manager to maximise a window; the offscreen platform does.
    if (QGuiApplication::platformName() != "offscreen")
        GTEST_SKIP() << "maximising needs the offscreen platform";
    window_with_title_bar frame;
    const QRect normal = frame.window.geometry();
    QPushButton* maximise = frame.button(1);
    maximise->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(frame.window.isMaximized());
    const QRect maximised = frame.window.geometry();
    EXPECT_NE(maximised, normal);

    // A drag while maximised leaves the window where it is.
    QTest::mousePress(frame.bar, Qt::LeftButton, {}, QPoint(300, 10));
    QTest::mouseMove(frame.bar, QPoint(350, 40));
    QTest::mouseRelease(frame.bar, Qt::LeftButton, {}, QPoint(350, 40));
    EXPECT_EQ(frame.window.geometry(), maximised);

    maximise->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(frame.window.isMaximized());
    EXPECT_EQ(frame.window.geometry(), normal);
}

TEST_F(TitleBarTest, DraggingTheBarMovesTheWindowWithTheGrabbedPoint)
{
    window_with_title_bar frame;
    // With the window at (100, 100), the grabbed point is (400, 110) on the screen and the target
    // (450, 140), so the window should end at (150, 130).
    const QPoint start = frame.window.pos();
    const QPoint grabbed = frame.bar->mapToGlobal(QPoint(300, 10));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(300, 10), QPointF(grabbed), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(frame.bar, &press);
    const QPoint to = grabbed + QPoint(50, 30);
    // A move event names no button as its cause; the left button given after it is the one still
    // held, which makes the move a drag. The local point is worked out before the window moves.
    QMouseEvent move(QEvent::MouseMove, QPointF(frame.bar->mapFromGlobal(to)), QPointF(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frame.bar, &move);
    QCoreApplication::processEvents();
    EXPECT_EQ(frame.window.pos(), start + QPoint(50, 30));
    // The grabbed point is under the cursor again.
    EXPECT_EQ(frame.bar->mapToGlobal(QPoint(300, 10)), to);
}

// A bar whose window system takes the move or not, as a Wayland compositor or X11 would.
class SystemMoveBar : public TitleBar
{
public:
    SystemMoveBar(QWidget* parent, bool takes) : TitleBar(parent), takes(takes) {}
    int asked = 0;

protected:
    // Counts the requests and gives the answer chosen at construction, without moving anything.
    // True tells the bar that the window system has taken the move over.
    bool startSystemMove() override
    {
        ++asked;
        return takes;
    }

private:
    bool takes;
};

TEST_F(TitleBarTest, ADragIsHandedToTheWindowSystemOnceWhereItTakesItAndMovesTheWindowElsewhere)
{
    for (bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "taken by the window system" : "moved by the bar");
        QWidget window;
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.resize(600, 520);
        auto* bar = new SystemMoveBar(&window, takes);
        bar->setGeometry(0, 0, 600, 24);
        window.move(100, 100);
        window.show();
        QCoreApplication::processEvents();
        const QPoint start = window.pos();
        const QPoint grabbed = bar->mapToGlobal(QPoint(300, 10));

        // A press alone asks nothing.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(300, 10), QPointF(grabbed), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &press);
        EXPECT_EQ(bar->asked, 0);
        // Two moves in one drag: a bar that asked at both would count 2 below. The steps are
        // offsets from the grabbed point and don't add up, so the window ends (50, 30) from its
        // start, not (60, 35).
        for (const QPoint step : {QPoint(10, 5), QPoint(50, 30)}) {
            // The local point is worked out anew because the window may have moved: once the bar
            // has shifted it by (10, 5), the second step lies at (340, 35) in the bar.
            const QPoint to = grabbed + step;
            QMouseEvent move(QEvent::MouseMove, QPointF(bar->mapFromGlobal(to)), QPointF(to), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(bar, &move);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(bar->asked, 1);
        // Where the request was taken the window must stay put: the double moves nothing, so a
        // shift would mean that the bar moved it as well.
        EXPECT_EQ(window.pos(), takes ? start : start + QPoint(50, 30));

        // The next drag asks again.
        QApplication::sendEvent(bar, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(310, 10), QPointF(grabbed + QPoint(10, 0)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
        EXPECT_EQ(bar->asked, 2);
    }
}

TEST_F(TitleBarTest, TheCloseButtonAndQuitCloseTheWindow)
{
    {
        window_with_title_bar frame;
        frame.button(2)->click();
        EXPECT_FALSE(frame.window.isVisible());
    }
    {
        window_with_title_bar frame;
        // A window's shortcut answers while that window is active, so it is made active before
        // Ctrl+Q is sent.
        frame.window.activateWindow();
        QTest::keyClick(&frame.window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_FALSE(frame.window.isVisible());
    }
    {
        window_with_title_bar frame;
        entry(frame.menu(), "Quit")->trigger();
        EXPECT_FALSE(frame.window.isVisible());
    }
}

TEST_F(TitleBarTest, ASignedInUserSeesTheAccountInPlaceOfSignIn)
{
    {
        window_with_title_bar frame;
        EXPECT_TRUE(entry(frame.menu(), "Sign In")->isEnabled());
        EXPECT_TRUE(entry(frame.menu(), "Create Account")->isVisible());
        // A successful sign-in (or account creation) switches it.
        emit QCppCore::instance().successfulSignIn();
        // The name is stored between the two signals. The first finds the account still empty, so
        // the text expected below shows that the second signal reads it again.
        core2::settings_store::instance().set("account", "alice");
        emit QCppCore::instance().successfulCreateAccount();
        QAction* signed_in = entry(frame.menu(), "Signed In as");
        ASSERT_NE(signed_in, nullptr);
        EXPECT_EQ(signed_in->text(), "Signed In as alice");
        EXPECT_FALSE(signed_in->isEnabled());
        EXPECT_FALSE(entry(frame.menu(), "Create Account")->isVisible());
    }
    auto& settings = core2::settings_store::instance();
    settings.set("is_logged_account", "true");
    settings.set("account", "Zoë");
    window_with_title_bar frame;
    QAction* signed_in = entry(frame.menu(), "Signed In as");
    ASSERT_NE(signed_in, nullptr);
    // A name outside ASCII shows that the stored bytes are read as UTF-8; read as Latin-1, the two
    // bytes of the last letter would come out as two characters.
    EXPECT_EQ(signed_in->text(), QString("Signed In as Zoë"));
    EXPECT_FALSE(signed_in->isEnabled());
    EXPECT_FALSE(entries(frame.menu()).contains("Create Account"));
    settings.set("account", "alice");
    frame.bar->getTitleBarMenuButton()->disableSignIn();
    frame.menu()->popup(frame.bar->mapToGlobal(QPoint(0, 24)));
    QCoreApplication::processEvents();
    screen(*frame.menu(), "application-menu", "signed-in");
    frame.menu()->close();
}

TEST_F(TitleBarTest, ImportMusicAddsTheFolderOnceAndImportsItEachTime)
{
    window_with_title_bar frame;
    tavrolinde_test::temp_dir music;
    auto& settings = core2::settings_store::instance();
    // The list as it stood, against which both rounds are compared: the first appends the folder
    // after a semicolon, and the second must leave the list as it then is.
    const std::string before = settings.get("import_scan_dirs");
    int finished = 0;
    // The button's own signal: the bridge also hears of the start-up import.
    QObject::connect(frame.bar->getTitleBarMenuButton(), &TitleBarMenuButton::importerFinished, [&] { ++finished; });

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        QString filter;
        // Set up before onImportAction(), which doesn't return while its dialog is open; the step
        // given here runs inside that call. A failed ASSERT in it leaves the lambda, not the test.
        desktop_test::modal_closer closer;
        closer.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            filter = dialog->nameFilters().join(";;");
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_TRUE(desktop_test::modal_closer::choose_file(dialog, QString::fromStdString(music.path().string())));
        });
        frame.bar->getTitleBarMenuButton()->onImportAction();
        EXPECT_EQ(filter, "All files and folders (*.*);;Music (*.mp3 *.mp4 *.wma *.wav *.ogg *.aac *.ac3 *.amr "
                          "*.ape *.flac *.m4a *.m4b *.mpc *.shn *.tak *.tta *.wv)");
        EXPECT_EQ(settings.get("import_scan_dirs"), before + ";" + music.path().string());
        // The import may still run when the dialog has closed, so its end is waited for. A count
        // of 2 in the second round shows that a known folder is imported again.
        EXPECT_TRUE(wait_until([&] { return finished == round; }));
    }

    // A cancelled dialog changes nothing.
    desktop_test::modal_closer closer;
    frame.bar->getTitleBarMenuButton()->onImportAction();
    // One dialog seen proves that it did open, so the unchanged setting below comes from the
    // cancelling and not from a dialog that never appeared.
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_EQ(settings.get("import_scan_dirs"), before + ";" + music.path().string());
}

TEST_F(TitleBarTest, TheAboutBoxNamesTheVersionSiteAndCredits)
{
    window_with_title_bar frame;
    desktop_test::modal_closer closer;
    closer.then([](QWidget* box) {
        screen(*box, "about-box", "open");
        desktop_test::modal_closer::press(box, "OK");
    });
    frame.bar->getTitleBarMenuButton()->onAbout();
    ASSERT_EQ(closer.seen().size(), 1u);
    // The box has closed by now, so its title and text come from what the closer noted.
    const QString title = closer.seen()[0].title;
    const QString text = closer.seen()[0].text;
    EXPECT_EQ(title, "Tavrolinde Player");
    EXPECT_TRUE(text.startsWith("Version ")) << text.toStdString();
    EXPECT_TRUE(text.contains("https://www.tavrolinde.invalid"));
    EXPECT_TRUE(text.contains("TagLib") && text.contains("https://taglib.org"));
    EXPECT_TRUE(text.contains("FFmpeg") && text.contains("https://ffmpeg.org"));
}
