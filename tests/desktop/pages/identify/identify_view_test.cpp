// The identify page: the recording and identifying phases of its round button, the file a
// recording goes to, what the fingerprinter is asked and what its answers open, the arcs
// around the button and the "History" strip.
#include "core/db/settings_store.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/navigation/breadcrumb_view.h"
#include "desktop/pages/identify_view.h"
#include "desktop/startup.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/look/text_widget.h"
#include "media/recorder/audio_recorder.h"
#include "support/audio_test_recorders.h"
#include "support/bridge_services_double.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"
#include "support/fake_fingerprinter.h"
#include "support/temp_dir.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Gradients are sampled at pixel centres, so a stop's colour shows within a step or two.
bool near(const QColor& seen, const QColor& wanted)
{
    return std::abs(seen.red() - wanted.red()) <= 3 && std::abs(seen.green() - wanted.green()) <= 3 &&
           std::abs(seen.blue() - wanted.blue()) <= 3;
}

class IdentifyPage : public testing::Test
{
protected:
    void SetUp() override
    {
        test_support::use_bridge_double();
        test_support::register_test_recorders();
        test_support::set_recorded_clip(std::vector<std::int16_t>(1102, 1000));
        core2::recorder_manager::instance().select_recorder(test_support::file_recorder_type);
        // A folder whose names hold dots: the recording goes directly inside it all the same.
        folder = home.path() / "my.identify.clips";
        fs::create_directories(folder);
        core2::settings_store::instance().set("identify_path", folder.string());

        QObject::connect(&QCppCore::instance(), &QCppCore::appendBreadCrumbElement, &crumbs,
                         &BreadCrumbView::appendElement);
        view.setIdentifier(fingerprinter.identify());
        view.centerWidget()->setRecordingTime(50);
        view.resize(503, 417);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
    }

    void TearDown() override
    {
        core2::recorder_manager::instance().stop();
        QObject::disconnect(&QCppCore::instance(), &QCppCore::appendBreadCrumbElement, &crumbs, nullptr);
    }

    CenterWidget& center() { return *view.centerWidget(); }

    void click() { QTest::mouseClick(view.centerWidget(), Qt::LeftButton, {}, QPoint(91, 91)); }

    // The files in the recording folder.
    std::vector<fs::path> recordings() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path());
        return found;
    }

    // The last element the page appended to the identify row.
    BCElement* lastIdentifyElement() { return crumbs.row(BreadCrumb::IdentifyRow)->lastElement(); }

    tavrolinde_test::temp_dir home;
    fs::path folder;
    test_support::fake_fingerprinter fingerprinter;
    BreadCrumbView crumbs;
    IdentifyView view;
};

TEST_F(IdentifyPage, ClickRecordsIntoANewRawFileInsideTheFolderAndASecondClickIsIgnored)
{
    EXPECT_EQ(CenterWidget::defaultRecordingTime, 15000);
    EXPECT_EQ(CenterWidget().recordingTime(), 15000);
    EXPECT_EQ(center().phase(), CenterWidget::Idle);
    view.centerWidget()->setRecordingTime(60000);

    click();
    EXPECT_EQ(center().phase(), CenterWidget::Recording);
    EXPECT_TRUE(core2::recorder_manager::instance().is_recording());
    EXPECT_TRUE(center().circle()->isAnimating());
    const fs::path path = fs::u8path(view.recordingPath());
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.raw$"))
                    .match(QString::fromStdString(path.filename().string()))
                    .hasMatch())
        << path;
    EXPECT_TRUE(fs::exists(path));

    click();
    EXPECT_EQ(center().phase(), CenterWidget::Recording);
    EXPECT_EQ(fs::u8path(view.recordingPath()), path);
    EXPECT_EQ(recordings().size(), 1u);
}

TEST_F(IdentifyPage, RecordingTimeOverStopsTheRecorderAndIdentifiesTheClip)
{
    click();
    const std::string path = view.recordingPath();
    ASSERT_TRUE(desktop_test::wait_until([&] { return center().phase() == int(CenterWidget::Identifying); }));
    EXPECT_FALSE(core2::recorder_manager::instance().is_recording());
    EXPECT_TRUE(view.recordingPath().empty());
    EXPECT_EQ(center().recordingTimer(), 0);
    ASSERT_EQ(fingerprinter.calls().size(), 1u);
    const auto call = fingerprinter.calls()[0];
    EXPECT_EQ(call.path, path);
    EXPECT_EQ(call.sample_rate, 11025);
    EXPECT_EQ(call.channels, 1);
    EXPECT_FALSE(call.swap_bytes);
    EXPECT_EQ(call.caller_tag, 42);
    EXPECT_EQ(call.tag, 0);
    // The clip stays for the identification.
    EXPECT_TRUE(fs::exists(path));
    // A click while identifying is ignored.
    click();
    EXPECT_EQ(center().phase(), CenterWidget::Identifying);
}

// Every answer ends the identification and removes its clip. A real answer opens the details
// of the song, or of "Not recognized"; a clip the fingerprinter could not use (its answer
// carries the page's tag) counts as not recognised.
TEST_F(IdentifyPage, AnswersOpenTheDetailsOfTheSongOrOfNotRecognizedAndRemoveTheClip)
{
    struct answer
    {
        int status;
        std::int64_t id;
        int tag;
        int shown;
    };
    const answer answers[] = {{0, 7, 42, 7}, {-1, -1, 42, -1}, {0, 7, 41, -1}, {-2, 9, 42, -1}, {-10, -1, -1, -1}};
    QSignalSpy details(&QCppCore::instance(), &QCppCore::showDetails);
    for (const auto& a : answers) {
        SCOPED_TRACE(testing::Message() << a.status << ", " << a.id << ", " << a.tag);
        center().reset();
        details.clear();
        click();
        const fs::path clip = fs::u8path(view.recordingPath());
        ASSERT_TRUE(desktop_test::wait_until([&] { return center().phase() == int(CenterWidget::Identifying); }));
        EXPECT_TRUE(fs::exists(clip));
        // From the fingerprinter's thread, as the real one answers.
        ASSERT_TRUE(fingerprinter.answer(a.status, a.id, a.tag));
        ASSERT_TRUE(desktop_test::wait_until([&] { return details.size() == 1; }));
        EXPECT_EQ(details[0][0].toInt(), a.shown);
        EXPECT_EQ(crumbs.currentType(), BreadCrumb::IdentifyRow);
        auto* element = qobject_cast<BCDetailsElement*>(lastIdentifyElement());
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->getId(), a.shown);
        EXPECT_FALSE(fs::exists(clip));
    }
    EXPECT_TRUE(recordings().empty());
}

// When the service's answer never came (no connection, no usable reply, an error reply: the
// registry of identifications reports these without the page's tag), the page says so with
// the program's communication error and goes back to idle; no details open.
TEST_F(IdentifyPage, AnAnswerThatNeverCameShowsTheCommunicationErrorAndReturnsToIdle)
{
    QSignalSpy appended(&QCppCore::instance(), &QCppCore::appendBreadCrumbElement);
    for (const int status : {-1, -2}) {
        SCOPED_TRACE(status);
        desktop_test::modal_closer closer;
        click();
        const fs::path clip = fs::u8path(view.recordingPath());
        ASSERT_TRUE(desktop_test::wait_until([&] { return center().phase() == int(CenterWidget::Identifying); }));
        ASSERT_TRUE(fingerprinter.answer(status, -1, -1));
        ASSERT_TRUE(desktop_test::wait_until([&] { return closer.seen().size() == 1; }));
        EXPECT_EQ(closer.seen()[0].class_name, QStringLiteral("QMessageBox"));
        EXPECT_EQ(closer.seen()[0].title, QStringLiteral("Communication warning"));
        EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Communication error. Please check later."));
        EXPECT_EQ(center().phase(), CenterWidget::Idle);
        EXPECT_FALSE(center().circle()->isAnimating());
        EXPECT_FALSE(fs::exists(clip));
    }
    EXPECT_EQ(appended.size(), 0);
}

// Closing the window (the program deletes it as it ends) while recording turns the
// microphone off and leaves no clip behind, as leaving the page does.
TEST_F(IdentifyPage, ClosingTheWindowWhileRecordingStopsTheRecorderAndRemovesTheClip)
{
    auto* window = new QWidget;
    auto* page = new IdentifyView(window);
    page->setIdentifier(fingerprinter.identify());
    page->centerWidget()->setRecordingTime(60000);
    window->resize(503, 417);
    page->resize(503, 417);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::mouseClick(page->centerWidget(), Qt::LeftButton, {}, QPoint(91, 91));
    const fs::path clip = fs::u8path(page->recordingPath());
    ASSERT_TRUE(core2::recorder_manager::instance().is_recording());
    ASSERT_TRUE(fs::exists(clip));

    window->close();
    delete window;
    EXPECT_FALSE(core2::recorder_manager::instance().is_recording());
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(fingerprinter.calls().empty());
}

// The user leaves the page while a first clip is identified, comes back and records a second;
// then the first clip's answer comes. It ends the first identification only: the second
// recording goes on for its whole time with the microphone on, and a details page the answer
// opens waits until that recording is over. Its end turns the microphone off.
TEST_F(IdentifyPage, AnAnswerForAnEarlierClipLeavesTheRecordingInProgressAlone)
{
    struct answer
    {
        const char* what;
        int status;
        std::int64_t id;
        int tag;
        int details; // the details the answer opens; none for a failure
        bool box;
    };
    const answer answers[] = {{"a failure", -1, -1, -1, 0, true},
                              {"recognised", 0, 7, 42, 7, false},
                              {"not recognised", -10, -1, -1, -1, false}};
    QSignalSpy details(&QCppCore::instance(), &QCppCore::showDetails);
    auto& recorder = core2::recorder_manager::instance();
    for (const auto& a : answers) {
        SCOPED_TRACE(a.what);
        details.clear();
        center().setRecordingTime(50);
        click();
        ASSERT_TRUE(desktop_test::wait_until([&] { return center().phase() == int(CenterWidget::Identifying); }));
        const fs::path first = fs::u8path(fingerprinter.calls().back().path);
        view.hide();
        view.show();
        center().setRecordingTime(60000);
        click();
        const fs::path second = fs::u8path(view.recordingPath());
        ASSERT_EQ(center().phase(), CenterWidget::Recording);
        const int timer = center().recordingTimer();

        desktop_test::modal_closer closer;
        ASSERT_TRUE(fingerprinter.answer(a.status, a.id, a.tag));
        ASSERT_TRUE(desktop_test::wait_until([&] { return view.clipsOut().empty(); }));
        if (a.box)
            ASSERT_TRUE(desktop_test::wait_until([&] { return closer.seen().size() == 1; }));
        QCoreApplication::processEvents();
        EXPECT_FALSE(fs::exists(first));
        EXPECT_EQ(center().phase(), CenterWidget::Recording);
        EXPECT_EQ(center().recordingTimer(), timer);
        EXPECT_TRUE(center().circle()->isAnimating());
        EXPECT_TRUE(recorder.is_recording());
        EXPECT_EQ(fs::u8path(view.recordingPath()), second);
        EXPECT_TRUE(fs::exists(second));
        EXPECT_EQ(details.size(), 0);
        EXPECT_EQ(closer.seen().size(), a.box ? 1u : 0u);

        // The second recording's time is over: the microphone goes off, the clip is sent, and
        // the first clip's details open now.
        QTimerEvent over(timer);
        QCoreApplication::sendEvent(view.centerWidget(), &over);
        EXPECT_EQ(center().phase(), CenterWidget::Identifying);
        EXPECT_FALSE(recorder.is_recording());
        EXPECT_EQ(fs::u8path(fingerprinter.calls().back().path), second);
        if (!a.box) {
            ASSERT_TRUE(desktop_test::wait_until([&] { return details.size() == 1; }));
            EXPECT_EQ(details[0][0].toInt(), a.details);
        }

        // The second answer ends the second identification, which the page shows.
        ASSERT_TRUE(fingerprinter.answer(0, 8, 42));
        ASSERT_TRUE(desktop_test::wait_until([&] { return center().phase() == int(CenterWidget::Idle); }));
        EXPECT_FALSE(fs::exists(second));
        EXPECT_TRUE(recordings().empty());
    }
}

// The program's own way out, in a child process, with two identifications out and a third
// clip being recorded: no clip is left and the microphone is off.
void quit_with_two_identifications_out(test_support::fake_fingerprinter& fingerprinter, const fs::path& folder)
{
    auto window = std::make_unique<QWidget>();
    auto* page = new IdentifyView(window.get());
    page->setIdentifier(fingerprinter.identify());
    window->resize(503, 417);
    page->resize(503, 417);
    window->show();
    auto& center = *page->centerWidget();
    for (int clip = 0; clip < 2; ++clip) {
        center.setRecordingTime(50);
        QTest::mouseClick(&center, Qt::LeftButton, {}, QPoint(91, 91));
        if (!desktop_test::wait_until([&] { return center.phase() == int(CenterWidget::Identifying); }))
            std::exit(2);
        // The user leaves the page and comes back: the button is free for the next clip.
        page->hide();
        page->show();
    }
    center.setRecordingTime(60000);
    QTest::mouseClick(&center, Qt::LeftButton, {}, QPoint(91, 91));
    std::size_t clips = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        clips += entry.path().extension() == ".raw" ? 1 : 0;
    if (page->clipsOut().size() != 2 || clips != 3 || !core2::recorder_manager::instance().is_recording())
        std::exit(3);

    shut_down_program([&window] { window.reset(); }, 0);
    clips = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        clips += entry.path().extension() == ".raw" ? 1 : 0;
    std::fprintf(stderr, "clips left: %zu, recording: %s\n", clips,
                 core2::recorder_manager::instance().is_recording() ? "yes" : "no");
}

TEST_F(IdentifyPage, TheQuitWithTwoIdentificationsOutLeavesNoClip)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quit_with_two_identifications_out(fingerprinter, folder);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "clips left: 0, recording: no");
}

// The folder of the clips and each clip are the user's alone.
TEST_F(IdentifyPage, ClipsAndTheirFolderArePrivate)
{
    const fs::path fresh = home.path() / "fresh";
    core2::settings_store::instance().set("identify_path", fresh.string());
    view.centerWidget()->setRecordingTime(60000);
    click();
    ASSERT_EQ(center().phase(), CenterWidget::Recording);
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(fs::u8path(view.recordingPath())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(IdentifyPage, AnAnswerAfterThePageIsGoneReachesNothing)
{
    test_support::fake_fingerprinter late;
    {
        IdentifyView gone;
        gone.setIdentifier(late.identify());
        gone.centerWidget()->setRecordingTime(50);
        gone.show();
        QTest::mouseClick(gone.centerWidget(), Qt::LeftButton, {}, QPoint(91, 91));
        ASSERT_TRUE(desktop_test::wait_until([&] { return gone.centerWidget()->phase() == int(CenterWidget::Identifying); }));
    }
    // The program ends with the page: the clip whose answer would reach nobody goes with it.
    ASSERT_EQ(late.calls().size(), 1u);
    EXPECT_FALSE(fs::exists(late.calls()[0].path));
    QSignalSpy appended(&QCppCore::instance(), &QCppCore::appendBreadCrumbElement);
    EXPECT_TRUE(late.answer(0, 3, 42));
    // Whatever the answer posted is handled now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(appended.size(), 0);
}

TEST_F(IdentifyPage, RecorderThatCannotStartWarnsAndReturnsToIdle)
{
    core2::recorder_manager::instance().select_recorder(test_support::failing_recorder_type);
    desktop_test::modal_closer closer;
    click();
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_EQ(closer.seen()[0].class_name, QStringLiteral("QMessageBox"));
    EXPECT_EQ(closer.seen()[0].title, QStringLiteral("Recording failed"));
    EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Cannot start recording from microphone!"));
    EXPECT_EQ(center().phase(), CenterWidget::Idle);
    EXPECT_EQ(center().recordingTimer(), 0);
    EXPECT_FALSE(center().circle()->isAnimating());
    EXPECT_TRUE(fingerprinter.calls().empty());
}

// A recording that started but captured nothing (the microphone could not be reached once the
// sound server answered, or not before the recording ended) is not sent to be identified: the
// page says the recording failed and goes back to idle, and no clip is left.
TEST_F(IdentifyPage, ARecordingThatCapturedNothingWarnsAndIsNotSent)
{
    core2::recorder_manager::instance().select_recorder(test_support::silent_recorder_type);
    desktop_test::modal_closer closer;
    click();
    ASSERT_TRUE(desktop_test::wait_until([&] { return closer.seen().size() == 1; }));
    EXPECT_EQ(closer.seen()[0].title, QStringLiteral("Recording failed"));
    EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Cannot start recording from microphone!"));
    EXPECT_EQ(center().phase(), CenterWidget::Idle);
    EXPECT_TRUE(fingerprinter.calls().empty());
    EXPECT_TRUE(recordings().empty());
}

TEST_F(IdentifyPage, RefusedIdentificationReturnsToIdleSilentlyAndDeletesTheClip)
{
    fingerprinter.refuse(true);
    desktop_test::modal_closer closer;
    click();
    const fs::path path = fs::u8path(view.recordingPath());
    ASSERT_TRUE(fs::exists(path));
    ASSERT_TRUE(desktop_test::wait_until([&] { return fingerprinter.calls().size() == 1u; }));
    EXPECT_EQ(center().phase(), CenterWidget::Idle);
    EXPECT_FALSE(center().circle()->isAnimating());
    EXPECT_FALSE(fs::exists(path));
    QTest::qWait(100);
    EXPECT_TRUE(closer.seen().empty());
}

TEST_F(IdentifyPage, HidingWhileRecordingAbandonsTheRecordingAndItsTimer)
{
    view.centerWidget()->setRecordingTime(60000);
    click();
    const fs::path first = fs::u8path(view.recordingPath());
    ASSERT_TRUE(fs::exists(first));
    ASSERT_NE(center().recordingTimer(), 0);

    view.hide();
    EXPECT_EQ(center().phase(), CenterWidget::Idle);
    EXPECT_FALSE(core2::recorder_manager::instance().is_recording());
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(view.recordingPath().empty());
    // No timer is left behind to fire later.
    EXPECT_EQ(center().recordingTimer(), 0);

    view.show();
    click();
    EXPECT_EQ(center().phase(), CenterWidget::Recording);
    EXPECT_NE(center().recordingTimer(), 0);
    EXPECT_NE(fs::u8path(view.recordingPath()), first);
    EXPECT_TRUE(fs::exists(fs::u8path(view.recordingPath())));
}

TEST_F(IdentifyPage, HidingWhileIdentifyingKeepsTheIdentificationGoing)
{
    click();
    ASSERT_TRUE(desktop_test::wait_until([&] { return center().phase() == int(CenterWidget::Identifying); }));
    const std::string path = fingerprinter.calls().at(0).path;
    view.hide();
    EXPECT_EQ(center().phase(), CenterWidget::Idle);
    EXPECT_TRUE(fs::exists(path));
    // The answer still opens the details on the identify row, and takes the clip away.
    QSignalSpy details(&QCppCore::instance(), &QCppCore::showDetails);
    ASSERT_TRUE(fingerprinter.answer(0, 11, 42));
    ASSERT_TRUE(desktop_test::wait_until([&] { return details.size() == 1; }));
    EXPECT_EQ(details[0][0].toInt(), 11);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(IdentifyPage, HistoryStripOpensTheHistoryAndLooksPressedWhileHeld)
{
    HistoryButton& history = *view.historyButton();
    EXPECT_EQ(history.height(), 29);
    EXPECT_EQ(history.text()->getFullText(), QStringLiteral("History"));
    const QImage released = history.grab().toImage();
    EXPECT_TRUE(near(released.pixelColor(history.width() - 2, 0), QColor(221, 241, 252)));
    EXPECT_EQ(released.pixelColor(history.width() - 2, history.height() - 1), QColor(255, 255, 255));

    QTest::mousePress(&history, Qt::LeftButton, {}, QPoint(20, 14));
    EXPECT_TRUE(history.isPressed());
    EXPECT_EQ(history.text()->styleSheet(), look::history_text_pressed_sheet);
    const QImage pressed = history.grab().toImage();
    EXPECT_TRUE(near(pressed.pixelColor(history.width() - 2, 0), QColor(135, 205, 243)));
    QTest::mouseRelease(&history, Qt::LeftButton, {}, QPoint(20, 14));
    EXPECT_EQ(history.text()->styleSheet(), look::history_text_sheet);

    ASSERT_NE(lastIdentifyElement(), nullptr);
    EXPECT_NE(qobject_cast<BCIdentifyHistoryElement*>(lastIdentifyElement()), nullptr);
    EXPECT_EQ(crumbs.currentType(), BreadCrumb::IdentifyRow);
}

TEST(CircleWidget, AnimationGrowsAndShrinksInStepsOf80)
{
    CircleWidget circle;
    circle.setFixedSize(182, 182);
    circle.startAnimatedCircle();
    const int timer = circle.animationTimer();
    ASSERT_NE(timer, 0);
    auto step = [&](int times) {
        for (int i = 0; i < times; ++i) {
            QTimerEvent event(timer);
            QCoreApplication::sendEvent(&circle, &event);
        }
    };
    step(1);
    EXPECT_EQ(circle.span(), 80);
    step(71);
    EXPECT_EQ(circle.span(), 5760);
    EXPECT_TRUE(circle.isShrinking());
    step(1);
    EXPECT_EQ(circle.span(), 5680);
    step(71);
    EXPECT_EQ(circle.span(), 0);
    EXPECT_FALSE(circle.isShrinking());
    // A restart begins again from zero.
    step(10);
    circle.startAnimatedCircle();
    EXPECT_EQ(circle.span(), 0);
    circle.stopAnimatedCircle();
    EXPECT_FALSE(circle.isAnimating());
    EXPECT_EQ(circle.span(), 0);
}

TEST(CircleWidget, ArcsRunFromTwelveOClockOnTheirSquares)
{
    CenterWidget center;
    CircleWidget& circle = *center.circle();
    EXPECT_EQ(circle.size(), QSize(182, 182));
    circle.setPixmap(QPixmap(QStringLiteral(":/CAP_recording.png")));
    const QImage none = circle.grab().toImage();
    circle.setSpan(1440, false);
    const QImage quarter = circle.grab().toImage();
    circle.setSpan(5760, true);
    const QImage full = circle.grab().toImage();

    // Inner square 35..146, outer 31..150: a quarter arc drawn clockwise from twelve
    // o'clock marks the top of both and not their bottom or left side.
    for (const QPoint top : {QPoint(90, 35), QPoint(90, 31), QPoint(129, 51), QPoint(132, 48)})
        EXPECT_NE(quarter.pixel(top), none.pixel(top)) << top.x() << "," << top.y();
    for (const QPoint other : {QPoint(90, 146), QPoint(90, 150), QPoint(51, 129), QPoint(48, 132)})
        EXPECT_EQ(quarter.pixel(other), none.pixel(other)) << other.x() << "," << other.y();
    for (const QPoint any : {QPoint(90, 146), QPoint(90, 150), QPoint(51, 129), QPoint(48, 132)})
        EXPECT_NE(full.pixel(any), none.pixel(any)) << any.x() << "," << any.y();
    // Nothing outside the outer square is touched.
    EXPECT_EQ(full.pixel(90, 26), none.pixel(90, 26));
    EXPECT_EQ(full.pixel(90, 90), none.pixel(90, 90));
}

TEST_F(IdentifyPage, Screens)
{
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "screens are written only in the screen run";
    for (const QSize size : {QSize(503, 417), QSize(903, 597)}) {
        IdentifyView page;
        page.setIdentifier(fingerprinter.identify());
        page.centerWidget()->setRecordingTime(60000);
        page.resize(size);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, 60000));
        CircleWidget& circle = *page.centerWidget()->circle();
        auto save = [&](const QString& state) {
            QCoreApplication::processEvents();
            page.repaint();
            EXPECT_TRUE(desktop_test::save_screen(
                &page, QStringLiteral("ui6-identify-%1x%2-%3").arg(size.width()).arg(size.height()).arg(state)));
        };
        save(QStringLiteral("idle"));
        QTest::mouseClick(page.centerWidget(), Qt::LeftButton, {}, QPoint(91, 91));
        ASSERT_EQ(page.centerWidget()->phase(), CenterWidget::Recording);
        circle.stopAnimatedCircle();
        circle.setSpan(1440, false);
        save(QStringLiteral("recording-1440"));
        circle.setSpan(5760, true);
        save(QStringLiteral("recording-5760"));
        // Leaving the page abandons the recording; the next one is cut short.
        page.hide();
        page.show();
        page.centerWidget()->setRecordingTime(1);
        QTest::mouseClick(page.centerWidget(), Qt::LeftButton, {}, QPoint(91, 91));
        ASSERT_TRUE(desktop_test::wait_until([&] { return page.centerWidget()->phase() == int(CenterWidget::Identifying); }));
        circle.stopAnimatedCircle();
        circle.setSpan(2880, false);
        save(QStringLiteral("identifying"));
        QTest::mousePress(page.historyButton(), Qt::LeftButton, {}, QPoint(20, 14));
        save(QStringLiteral("history-pressed"));
        QTest::mouseRelease(page.historyButton(), Qt::LeftButton, {}, QPoint(300, 14));
        page.hide();
    }
}

} // namespace
