/*
 * Drives the player page, and once the bottom bar, with mouse, hover and artwork-reply events,
 * then checks the widgets, the renderer log and grabbed pictures. A test usually gives the player
 * its songs with start(), shows the page with show_at(), and sets log->position to say where
 * playback stands; the page takes that in through updateInfo() or its own timer. Reading the log
 * empties it, so a check sees just the calls made since the last reading. Changes that come
 * through the event loop are awaited with wait_until, and a test that expects nothing to happen
 * pumps the queue with settle() first.
 */
#include "desktop/pages/bottom_view.h"
#include "desktop/pages/player_view.h"
#include "desktop/pages/song_info_view.h"
#include "player_fixture.h"
#include "support/desktop/qt_print.h"
#include "support/desktop/screens.h"
#include "support/temp_dir.h"

#include <QEnterEvent>
#include <QImage>
#include <QStyleOptionSlider>
#include <QTest>

#include <thread>

namespace {

using pagetest::PlayerFixture;
using pagetest::song;
using pagetest::wait_until;

// The page is a member here, so it is destroyed before the fixture's destructor pauses the player
// and takes its song away.
class PlayerViewTest : public PlayerFixture
{
protected:
    // Shows the page at that size and lets its first track change through.
    void show_at(int width, int height)
    {
        view.resize(width, height);
        view.show();
        // A failed ASSERT leaves only this helper: the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
        QCoreApplication::processEvents();
    }
    QString timer_text() const { return view.controls()->timer()->text(); }
    // Asks the slider's own style where the knob is, from an option filled with the slider's
    // present state. The answer holds for the current value and size only, so take it again after
    // either changes.
    QRect handle_rect() const
    {
        Slider* slider = view.controls()->slider();
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = Qt::Horizontal;
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
        return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    }
    // A song of 200 s playing, the slider showing it.
    Slider* playing_slider()
    {
        start({song(1, "Long one", 200000)});
        show_at(800, 600);
        // Called by hand so that range and value are set now, without waiting for a tick of the
        // position timer.
        view.controls()->updateInfo();
        Slider* slider = view.controls()->slider();
        // The range is in milliseconds, so 200 s gives 200000. This is an EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(slider->maximum(), 200000);
        return slider;
    }

    PlayerView view;
};

TEST_F(PlayerViewTest, SizesTheSongPanelFromTheSmallerSide)
{
    EXPECT_EQ(view.minimumSizeHint(), QSize(200, 200));
    // Below the page's minimum only to reach the panel's lower bound (a minimum of its own, or
    // the layout would impose the panel's).
    view.setMinimumSize(1, 1);
    // The expected widths match 0.675 of the page's smaller side, cut to a whole number: 417 gives
    // 281 and 149 gives 100. The heights are the page height less 23: 417 gives 394. A smaller
    // side of 148 would give a width of 99, and there both sides are 100, even on a page 300 high.
    const struct
    {
        int w, h;
        QSize panel;
    } cases[] = {{800, 600, {405, 577}}, {503, 417, {281, 394}}, {148, 148, {100, 100}}, {148, 300, {100, 100}},
                 {300, 148, {100, 100}}, {149, 300, {100, 277}}};
    for (const auto& c : cases) {
        show_at(c.w, c.h);
        // Checks that the window really took the size asked for; otherwise the panel would be
        // compared with numbers meant for another page.
        ASSERT_EQ(view.size(), QSize(c.w, c.h));
        // Equal minimum and maximum fix the panel's size, so the layout can neither stretch nor
        // squeeze it.
        EXPECT_EQ(view.songInfo()->minimumSize(), c.panel) << c.w << "x" << c.h;
        EXPECT_EQ(view.songInfo()->maximumSize(), c.panel) << c.w << "x" << c.h;
    }
}

TEST_F(PlayerViewTest, ShowsTheSongAndUnknownForEmptyFields)
{
    start({song(3, "Title", 185000)});
    show_at(503, 417);
    // The track change reaches the page through the event loop. Once the title is there, the other
    // fields are read without a further wait.
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text() == "Title"; }));
    EXPECT_EQ(view.songInfo()->artistButton()->text(), "Artist 3");
    EXPECT_EQ(view.songInfo()->albumButton()->text(), "Album 3");
    EXPECT_EQ(timer_text(), "00:00 / 03:05");

    // The helper fills in artist and album from the id, so they are cleared here to leave all
    // three texts empty.
    auto bare = song(4, "", 0);
    bare.artist_name.clear();
    bare.album_name.clear();
    start({bare});
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text() == "<unknown>"; }));
    EXPECT_EQ(view.songInfo()->artistButton()->text(), "<unknown>");
    EXPECT_EQ(view.songInfo()->albumButton()->text(), "<unknown>");
    // A song of no length reads zero on both sides and gives the slider the range 0..0.
    EXPECT_EQ(timer_text(), "00:00 / 00:00");
    EXPECT_EQ(view.controls()->slider()->maximum(), 0);
}

TEST_F(PlayerViewTest, DragSeeksOnceAtTheReleaseToTheLastPosition)
{
    Slider* slider = playing_slider();
    const int w = slider->width();
    const int y = slider->height() / 2;
    // The press lands on the knob itself, so what follows is a drag and not a click elsewhere on
    // the groove.
    const QPoint press = handle_rect().center();
    const int x2 = w * 2 / 3;

    // A move without a press does nothing.
    QTest::mouseMove(slider, QPoint(w / 2, y));
    // Built by hand with no button held and sent straight to the slider, so it is handled before
    // the log is read.
    QMouseEvent stray(QEvent::MouseMove, QPointF(w / 2, y), slider->mapToGlobal(QPointF(w / 2, y)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(slider, &stray);
    EXPECT_TRUE(seeks().empty());

    QTest::mousePress(slider, Qt::LeftButton, {}, press);
    QTest::mouseMove(slider, QPoint(w / 3, y));
    QTest::mouseMove(slider, QPoint(x2, y));
    EXPECT_TRUE(seeks().empty()); // nothing before the release
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(x2, y));
    // The position is the share of the slider's width, cut to whole milliseconds: on a slider 600
    // wide, x2 is 400 and the seek goes to 133333. Comparing the whole list also proves that the
    // stop at a third of the width caused no seek of its own.
    const auto expected = static_cast<int>(200000.0 * x2 / w);
    EXPECT_EQ(seeks(), std::vector<std::string>{"seek " + std::to_string(expected)});
}

TEST_F(PlayerViewTest, DragPastEitherEndSeeksThatEnd)
{
    Slider* slider = playing_slider();
    const int w = slider->width();
    const int y = slider->height() / 2;
    // Two moves past the end: the second leaves the shown value where the first put it.
    const struct
    {
        int first, second;
        const char* seek;
    } cases[] = {{-10, -20, "seek 0"}, {w + 10, w + 20, "seek 200000"}};
    for (const auto& c : cases) {
        QTest::mousePress(slider, Qt::LeftButton, {}, handle_rect().center());
        QTest::mouseMove(slider, QPoint(c.first, y));
        QTest::mouseMove(slider, QPoint(c.second, y));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(c.second, y));
        EXPECT_EQ(seeks(), std::vector<std::string>{c.seek});
        // Puts the slider back in step with the player, because the next round asks handle_rect()
        // where to press.
        view.controls()->updateInfo();
    }
}

TEST_F(PlayerViewTest, AClickShowsTheTimeSoughtPausedOrPlaying)
{
    Slider* slider = playing_slider();
    const int w = slider->width();
    const int y = slider->height() / 2;
    // The playing case must come first: nothing in the loop starts the player again after the
    // pause.
    const struct
    {
        bool paused;
        int x;
    } cases[] = {{false, w / 4}, {true, w * 3 / 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paused ? "paused" : "playing");
        // A known starting time, 19 s, which differs from both times sought, so a label left
        // unchanged would be noticed.
        log->position = 19000;
        if (c.paused)
            player().pause();
        ASSERT_EQ(player().is_playing(), !c.paused);
        view.controls()->updateInfo();
        ASSERT_EQ(timer_text(), "00:19 / 03:20");
        log->take();

        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(c.x, y));
        // On a slider 600 wide the clicks fall at 150 and 450, which seek 50000 and 150000 and
        // read 00:50 and 02:30.
        const int sought = static_cast<int>(200000.0 * c.x / w);
        EXPECT_EQ(seeks(), std::vector<std::string>{"seek " + std::to_string(sought)});
        EXPECT_EQ(slider->value(), sought);
        // Read straight after the click, with no wait for the timer: the label has to follow the
        // seek at once, also while paused.
        EXPECT_EQ(timer_text(), TimerWidget::formatTime(sought / 1000) + " / 03:20");
        if (c.paused)
            EXPECT_TRUE(
                desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-800x600-sought-paused")));
    }
}

// The groove runs whole on a slider wider than any window was: the played part (blue) from the
// left end to the knob, the rest (grey) from the knob to the right end, near either end of a song.
TEST_F(PlayerViewTest, TheGrooveRunsWholeOnAWideSlider)
{
    Slider* slider = playing_slider();
    // Widens the page that playing_slider() showed at 800 by 600; the song and the slider's range
    // stay.
    show_at(4000, 300);
    const QColor rest(0x4a, 0x4a, 0x4a);
    // In a grey, blue and red are equal, so the unplayed part cannot pass for the played one. The
    // margin of 60 accepts various shades of blue.
    const auto played = [](QColor c) { return c.blue() > c.red() + 60; };
    // In a song of 200 s these are 1.5 % and 98.5 % of the way, so first the grey part and then
    // the blue one spans nearly the whole width.
    for (const std::int64_t at : {3000, 197000}) {
        SCOPED_TRACE(at);
        log->position = at;
        view.controls()->updateInfo();
        const QImage shot = slider->grab().toImage();
        const QRect knob = handle_rect();
        // The columns of the groove that show no part of it.
        std::vector<int> gaps;
        // Four columns at each end and two on either side of the knob are left out, so only the
        // plain run of the groove is judged.
        for (int x = 4; x < shot.width() - 4; ++x) {
            if (x >= knob.left() - 2 && x <= knob.right() + 2)
                continue;
            bool seen = false;
            for (int y = 0; y < shot.height() && !seen; ++y) {
                const QColor c = shot.pixelColor(x, y);
                // One matching pixel is enough for a column. Left of the knob it must be bluish;
                // right of it, exactly the grey.
                seen = x < knob.left() ? played(c) : c.rgb() == rest.rgb();
            }
            if (!seen)
                gaps.push_back(x);
        }
        // The message is put together only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(gaps.empty()) << gaps.size() << " columns from x " << gaps.front() << " of "
                                  << shot.width();
    }
}

TEST_F(PlayerViewTest, TimerLeavesAHeldSliderAlone)
{
    Slider* slider = playing_slider();
    const QPoint press = handle_rect().center();
    QTest::mousePress(slider, Qt::LeftButton, {}, press);
    // Read after the press, so that any shift the press itself causes is not taken for the timer's
    // work.
    const int held = slider->value();
    log->position = 150000;
    QTest::qWait(1500); // three ticks of the position timer
    EXPECT_EQ(slider->value(), held);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, press);
    // Released: the timer follows the player again.
    log->position = 150000;
    // No updateInfo() here: only the page's own timer can bring the slider to the new position.
    EXPECT_TRUE(wait_until([&] { return slider->value() == 150000; }));
}

// The last song ends on the audio thread: the page and the bottom bar show a stopped player.
TEST_F(PlayerViewTest, TheEndOfTheQueueShowsTheStoppedPlayer)
{
    BottomView bar;
    bar.resize(600, 50);
    Slider* slider = playing_slider();
    // Called by hand so that the bar shows the playing state now. isHidden() tells whether a
    // button itself was hidden, so it works although the bar has not been shown.
    bar.onTrackChanged();
    ASSERT_TRUE(bar.playButton()->isHidden());
    log->position = 199000;
    // The slider must first be seen away from zero, or the later wait for 0 would prove nothing.
    ASSERT_TRUE(wait_until([&] { return slider->value() == 199000; }));
    log->take();

    // The song ends on a thread of its own, joined at once. The widgets can then change only as
    // this thread runs its event loop in the waits below.
    std::thread([this] { log->end_song(); }).join();
    ASSERT_TRUE(wait_until([&] { return !bar.playButton()->isHidden() && bar.pauseButton()->isHidden(); }));
    ASSERT_TRUE(wait_until([&] { return slider->value() == 0; }));
    EXPECT_FALSE(player().is_playing());
    EXPECT_EQ(player().position(), 0);
    EXPECT_EQ(timer_text(), QStringLiteral("00:00 / 03:20"));
    // Just a close: no further song is opened, as the list held one.
    EXPECT_EQ(log->take(), (std::vector<std::string>{"close"}));
    if (desktop_test::screens_wanted()) {
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
        QTest::qWait(50);
        EXPECT_TRUE(desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-800x600-ended")));
        EXPECT_TRUE(desktop_test::save_screen(&bar, QStringLiteral("ui5-bottomview-600x50-ended")));
    }

    // Play then starts the song again, as for a stopped player.
    QTest::mouseClick(bar.playButton(), Qt::LeftButton, {}, bar.playButton()->rect().center());
    EXPECT_TRUE(player().is_playing());
    EXPECT_TRUE(bar.playButton()->isHidden());
    // The renderer was closed at the end of the queue, so play has to open the file again before
    // it starts.
    EXPECT_EQ(log->take(), (std::vector<std::string>{"open song1.mp3", "play"}));
}

// Adds a cover file that is easy to recognise: 64 by 64 and red throughout. The tests emit
// artworkDownloaded themselves, in place of a finished download.
class ArtworkReplyTest : public PlayerViewTest
{
protected:
    ArtworkReplyTest()
    {
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(Qt::red);
        cover = QString::fromStdString((folder.path() / "cover.png").string());
        red.save(cover, "PNG");
    }
    // The size and the middle pixel together tell this cover from the picture shown without one.
    bool shows_cover() const
    {
        const QPixmap& shown = view.songInfo()->artwork()->pixmap();
        return shown.size() == QSize(64, 64) && shown.toImage().pixel(32, 32) == QColor(Qt::red).rgb();
    }
    // Lets every queued reply and track change through.
    void settle()
    {
        // Handling one event may queue another, so a single pass might stop too early.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    tavrolinde_test::temp_dir folder;
    QString cover;
};

TEST_F(ArtworkReplyTest, OnlyAReplyForTheCurrentSongSetsItsCover)
{
    start({song(5, "Five", 1000), song(6, "Six", 1000)});
    show_at(503, 417);
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text() == "Five"; }));
    EXPECT_FALSE(shows_cover());

    // Neither reply may change the page or the song the player holds, so both are checked after
    // settle().
    emit view.artworkDownloaded(6, cover); // another song's
    emit view.artworkDownloaded(5, QString()); // a failure carries no path
    settle();
    EXPECT_FALSE(shows_cover());
    EXPECT_EQ(player().current_song().artwork_file_name, "");

    emit view.artworkDownloaded(5, cover);
    ASSERT_TRUE(wait_until([&] { return shows_cover(); }));
    // An accepted reply also writes the path into the player's current song.
    EXPECT_EQ(player().current_song().artwork_file_name, cover.toStdString());
}

TEST_F(ArtworkReplyTest, AReplyArrivingAfterTheTrackChangedIsRefused)
{
    start({song(5, "Five", 1000), song(6, "Six", 1000)});
    show_at(503, 417);
    emit view.artworkDownloaded(5, cover); // queued ...
    player().skip();                       // ... and the player moves on before it is handled
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text() == "Six"; }));
    settle();
    EXPECT_FALSE(shows_cover());
    EXPECT_EQ(player().current_song().artwork_file_name, "");
    // The player refuses it too, should the page's own check be passed.
    EXPECT_FALSE(player().set_current_artwork_file_name(5, cover.toStdString()));
    EXPECT_EQ(player().current_song().artwork_file_name, "");
}

TEST_F(ArtworkReplyTest, ASongIdBeyond32BitsNeverTakesAReply)
{
    // 4294967301, whose lower 32 bits are 5. A page that compared ids after cutting them to 32
    // bits would take the reply below for its own.
    const std::int64_t big = (std::int64_t{1} << 32) + 5;
    start({song(big, "Big", 1000)});
    show_at(503, 417);
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text() == "Big"; }));
    emit view.artworkDownloaded(5, cover); // what the id becomes in the 32-bit reply
    settle();
    EXPECT_FALSE(shows_cover());
    EXPECT_EQ(player().current_song().artwork_file_name, "");
}

// A cover keeps its proportions when the panel leaves its picture no square room.
TEST_F(ArtworkReplyTest, CoverStaysSquareInAnUnevenRoom)
{
    view.setMinimumSize(1, 1);
    start({song(11, "Square", 1000, cover.toStdString())});
    for (QSize size : {QSize(503, 417), QSize(148, 148)}) {
        show_at(size.width(), size.height());
        ASSERT_TRUE(wait_until([&] { return shows_cover(); }));
        ArtworkWidget* artwork = view.songInfo()->artwork();
        const QImage shot = artwork->grab().toImage();
        const int side = std::min(artwork->width(), artwork->height());
        // In a square room a stretched cover would look the same as one that keeps its
        // proportions.
        ASSERT_NE(artwork->width(), artwork->height()) << "the room should be uneven";
        auto red = [&](int x, int y) { return shot.pixel(x, y) == QColor(Qt::red).rgb() ? 1 : 0; };
        int red_in_row = 0, red_in_column = 0;
        for (int x = 0; x < shot.width(); ++x)
            red_in_row += red(x, shot.height() / 2);
        for (int y = 0; y < shot.height(); ++y)
            red_in_column += red(shot.width() / 2, y);
        // Counts red pixels along the middle row and column. Both must equal the shorter side,
        // give or take one for rounding; a stretched cover would fill the longer side in one of
        // them.
        EXPECT_NEAR(red_in_row, side, 1) << size.width();
        EXPECT_NEAR(red_in_column, side, 1) << size.width();
    }
}

TEST_F(PlayerViewTest, HoverBackgroundOnlyWhenClickable)
{
    start({song(7, "Hover", 1000)});
    show_at(503, 417);
    SongInfoButton* artist = view.songInfo()->artistButton();
    const QImage plain = artist->grab().toImage();
    // Sent directly, so the hover does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(20, 10), QPointF(20, 10), artist->mapToGlobal(QPointF(20, 10)));
    QCoreApplication::sendEvent(artist, &enter);
    ASSERT_TRUE(artist->isHovered());
    EXPECT_EQ(artist->grab().toImage(), plain); // not clickable: nothing changes
    // The button is still hovered from before, so being clickable is the only thing that differs
    // between the two grabs.
    view.songInfo()->setClickable(true);
    artist->update();
    EXPECT_NE(artist->grab().toImage(), plain);
    // Clicking a line does nothing (its slots are empty) and emits the line's own clicked().
    int clicks = 0;
    QObject::connect(artist, &SongInfoButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(artist, Qt::LeftButton, {}, QPoint(40, 10));
    EXPECT_EQ(clicks, 1);
}

TEST_F(ArtworkReplyTest, Screens)
{
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "screens are written only when TAVROLINDE_SCREENS names a folder";
    view.setMinimumSize(1, 1); // for the 148 by 148 screens
    start({song(8, "Blue in Green", 337000, cover.toStdString())});
    for (QSize size : {QSize(503, 417), QSize(800, 600), QSize(148, 148)}) {
        show_at(size.width(), size.height());
        ASSERT_TRUE(wait_until([&] { return shows_cover(); }));
        QTest::qWait(50);
        const QString name = QStringLiteral("ui5-playerview-%1x%2-cover").arg(size.width()).arg(size.height());
        EXPECT_TRUE(desktop_test::save_screen(&view, name));
    }
    // Replaces the song that has a cover, so the following screens show the page without one.
    start({song(9, "So What", 545000)});
    show_at(503, 417);
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text() == "So What"; }));
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-503x417-nocover")));
    show_at(800, 600);
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-800x600-nocover")));
    show_at(148, 148);
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-148x148-nocover")));

    start({song(10, "A title far too long to fit on the line of the player page, so that it ends elided", 61000)});
    show_at(503, 417);
    ASSERT_TRUE(wait_until([&] { return view.songInfo()->songButton()->text().startsWith("A title"); }));
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-503x417-longtitle")));
    SongInfoButton* title = view.songInfo()->songButton();
    QTest::mouseMove(title, QPoint(60, 12));
    QEnterEvent enter(QPointF(60, 12), QPointF(60, 12), title->mapToGlobal(QPointF(60, 12)));
    QCoreApplication::sendEvent(title, &enter);
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-503x417-hover")));

    // A wide page, its slider wider than the groove's pictures, near the start and the end.
    for (const std::int64_t at : {4000, 57000}) {
        // Both times lie within the song of 61 s, and the file names end in at4s and at57s.
        log->position = at;
        show_at(1280, 500);
        view.controls()->updateInfo();
        QTest::qWait(50);
        EXPECT_TRUE(
            desktop_test::save_screen(&view, QStringLiteral("ui5-playerview-1280x500-at%1s").arg(at / 1000)));
    }
}

} // namespace
