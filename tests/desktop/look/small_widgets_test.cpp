// The sliding page stack, the click button, the picture and the shortening text label.
#include "desktop/look/animation_widget.h"
#include "desktop/look/button.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/text.h"
#include "desktop/look/text_widget.h"
#include "support/desktop/screens.h"
#include "support/desktop/qt_print.h"

#include <QLabel>
#include <QParallelAnimationGroup>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A stack of `count` coloured pages at the page size of the smallest window.
struct page_stack
{
    // Adds `count` pages that take the three colours in turn, so page 4 has the colour of page 1.
    // addWidget makes the stack the parent of each page and the stack deletes them; `pages` only
    // holds plain pointers, valid as long as `stack` lives.
    explicit page_stack(int count)
    {
        stack.resize(503, 417);
        const QColor colours[] = {QColor(0xE9, 0xF5, 0xFF), QColor(0x15, 0x15, 0x15), QColor(0x51, 0xbb, 0xf3)};
        for (int i = 0; i < count; ++i) {
            auto* page = new QFrame;
            page->setAutoFillBackground(true);
            QPalette palette = page->palette();
            palette.setColor(QPalette::Window, colours[i % 3]);
            page->setPalette(palette);
            auto* caption = new QLabel(QStringLiteral("Page %1").arg(i + 1), page);
            caption->setStyleSheet(i % 3 == 1 ? QStringLiteral("color: white; font: 24px \"Arial\";")
                                              : QStringLiteral("color: #333333; font: 24px \"Arial\";"));
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(24, 24, 24, 24);
            // Mid-slide the leaving page shows its right half, the entering one its left half.
            layout->addWidget(caption, 0, (i % 2 == 0 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
            pages.push_back(page);
            stack.addWidget(page);
        }
        stack.show();
    }
    // Runs the event loop, without which no animation advances, until the slide ends. It gives
    // false after 60 seconds, so callers assert on the result before they look at the final state.
    bool wait_until_idle()
    {
        return QTest::qWaitFor([&] { return !stack.isSliding(); }, 60000);
    }
    AnimationWidget stack;
    std::vector<QWidget*> pages;
};

// The three requests come in one go, before the event loop runs, so the second and third meet a
// slide that has only just begun. Page 2 must win: a queue would end at page 1, and a restart at
// page 3 or page 1.
TEST(AnimationWidget, RequestsDuringASlideAreDropped)
{
    page_stack s(3);
    QSignalSpy finished(&s.stack, &AnimationWidget::animationFinished);
    s.stack.slideInWgt(s.pages[1]);
    s.stack.slideInWgt(s.pages[2]);
    s.stack.slideInWgt(s.pages[0]);
    EXPECT_TRUE(s.stack.isSliding());
    ASSERT_TRUE(s.wait_until_idle());
    EXPECT_EQ(s.stack.currentWidget(), s.pages[1]);
    EXPECT_TRUE(s.pages[1]->isVisible());
    EXPECT_FALSE(s.pages[0]->isVisible());
    EXPECT_EQ(s.pages[0]->pos(), QPoint(0, 0)); // the page that left is back in place
    // The extra wait leaves time for a second animationFinished, which would raise the count to 2,
    // and lets the event loop carry out deferred deletions before the animation groups are
    // counted.
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1);
    // The finished slide's animations are gone.
    EXPECT_EQ(s.stack.findChildren<QParallelAnimationGroup*>().size(), 0);
}

// A fixed direction ignores the order of the pages, while Automatic follows it: from 5 to 2 the
// new page starts one width to the left (-1), from 2 to 5 one width to the right (1).
TEST(AnimationWidget, TheNewPageEntersFromTheSideTheDirectionGives)
{
    const struct
    {
        AnimationWidget::SlideDirectionEnum direction;
        int from, to;
        int entering_x; // in page widths
    } cases[] = {
        {AnimationWidget::RightToLeft, 5, 2, 1},
        {AnimationWidget::RightToLeft, 2, 5, 1},
        {AnimationWidget::Automatic, 5, 2, -1},
        {AnimationWidget::Automatic, 2, 5, 1},
        {AnimationWidget::LeftToRight, 2, 5, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " from " << c.from << " to " << c.to);
        page_stack s(6);
        // The start page has to be current before the slide is asked for, because Automatic
        // depends on where the slide starts from.
        s.stack.setCurrentIndex(c.from);
        s.stack.setSlideDirection(c.direction);
        s.stack.slideInIdx(c.to);
        const int width = s.stack.frameRect().width();
        // Read before the event loop runs again, so the page still stands at its starting place, a
        // full page width away from 0. Any wait before this line would let it move.
        EXPECT_EQ(s.pages[c.to]->x(), c.entering_x * width);
        EXPECT_TRUE(s.pages[c.to]->isVisible());
        ASSERT_TRUE(s.wait_until_idle());
        EXPECT_EQ(s.stack.currentIndex(), c.to);
        EXPECT_EQ(s.pages[c.to]->pos(), QPoint(0, 0));
    }
}

// Each of the first six requests must leave the stack idle: the current page, a widget that was
// never added, null, an index on either side of the valid 0 to 2, and a step back from the first
// page, which must not wrap round to the last.
TEST(AnimationWidget, NothingSlidesToTheCurrentPageOrToWhatIsNotAPage)
{
    page_stack s(3);
    QSignalSpy finished(&s.stack, &AnimationWidget::animationFinished);
    QLabel stranger;
    s.stack.slideInWgt(s.pages[0]);
    s.stack.slideInWgt(&stranger);
    s.stack.slideInWgt(nullptr);
    s.stack.slideInIdx(-1);
    s.stack.slideInIdx(3);
    s.stack.slideInPrev(); // at the first page already
    EXPECT_FALSE(s.stack.isSliding());
    EXPECT_EQ(s.stack.currentIndex(), 0);
    // A real slide afterwards shows that the refused requests did not block the stack. The count
    // of 1 at the end also proves that none of them reported a finished animation.
    s.stack.slideInNext();
    ASSERT_TRUE(s.wait_until_idle());
    EXPECT_EQ(s.stack.currentIndex(), 1);
    EXPECT_EQ(finished.count(), 1);
}

TEST(AnimationWidget, Screen)
{
    page_stack s(2);
    s.stack.setSlideDirection(AnimationWidget::RightToLeft);
    s.stack.slideInWgt(s.pages[1]);
    // The group is a child of the stack only while a slide is under way, so it has to be fetched
    // between the request and the end of the slide.
    auto* group = s.stack.findChild<QParallelAnimationGroup*>();
    ASSERT_NE(group, nullptr);
    // Pausing takes the clock out of the test: the position then depends only on the time set by
    // hand, however slow the machine is.
    group->pause();
    group->setCurrentTime(125);
    // Half way: the old page has gone half out to the left, the new one half in from the right.
    EXPECT_NEAR(s.pages[0]->x(), -s.stack.width() / 2, 1);
    // The width of 503 halves to 251 in whole numbers while the true middle is 251.5, hence the
    // tolerance of one pixel.
    EXPECT_NEAR(s.pages[1]->x(), s.stack.width() / 2, 1);
    EXPECT_TRUE(desktop_test::save_screen(&s.stack, QStringLiteral("ui1-animationwidget-503x417-midslide")));
    // The slide is let run to its end so that the stack is idle when it is destroyed.
    group->resume();
    ASSERT_TRUE(s.wait_until_idle());
}

// Both events go straight to the widget, so a release outside its rectangle still reaches it, just
// as a widget holding the mouse gets it in real use.
void click_at(QWidget* widget, QPoint press, QPoint release)
{
    QTest::mousePress(widget, Qt::LeftButton, {}, press);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, release);
}

TEST(Button, AClickNeedsThePressAndTheReleaseInside)
{
    Button button;
    button.resize(40, 20);
    button.show();
    QSignalSpy pressed(&button, &Button::mousePress), released(&button, &Button::mouseRelease),
        clicked(&button, &Button::clicked);

    // The button is 40 pixels wide, so the release at x = 100 falls outside: both mouse signals
    // are sent, but no click.
    click_at(&button, QPoint(10, 10), QPoint(100, 10));
    EXPECT_EQ(pressed.count(), 1);
    EXPECT_EQ(released.count(), 1);
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_FALSE(button.isPressed());

    click_at(&button, QPoint(10, 10), QPoint(30, 15));
    // The spies keep counting over both gestures, so the second one brings presses and releases to
    // 2 and clicks to 1.
    EXPECT_EQ(pressed.count(), 2);
    EXPECT_EQ(released.count(), 2);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.contentsMargins(), QMargins(0, 0, 0, 0));
}

TEST(PictureWidget, AsksForItsPictureSizeOnceItHasOne)
{
    PictureWidget empty;
    // The qualified call goes past the override, so a widget without a picture is held to the
    // plain frame's hint.
    EXPECT_EQ(empty.sizeHint(), empty.QFrame::sizeHint());
    const QPixmap picture(QStringLiteral(":/default_artwork.png"));
    ASSERT_FALSE(picture.isNull());
    PictureWidget shown(picture);
    EXPECT_EQ(shown.sizeHint(), picture.size());
    // Equal cache keys mean that the widget hands back the same pixmap contents, not a scaled or
    // redrawn copy.
    EXPECT_EQ(shown.getPicture().cacheKey(), picture.cacheKey());
    shown.setPicture(QPixmap(QStringLiteral(":/BC_songs.png")));
    EXPECT_EQ(shown.sizeHint(), QSize(18, 18));
    // The picture sits in the middle of the frame.
    shown.resize(100, 60);
    shown.show();
    auto* label = shown.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // One short run of the event loop lets the layout place the label before its geometry is read.
    QTest::qWait(1);
    EXPECT_EQ(label->geometry().center(), shown.rect().center());
}

TEST(TextWidget, ShowsAsMuchAsTheWidthAllowsAndAsksForTheWholeText)
{
    const QString text = QStringLiteral("Tavrolinde has detected a storage device");
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    const int full = textWidth(text, font);
    // Guards the table of widths: with the whole text wider than 200, both 80 and 200 are sure to
    // take the shortened branch below.
    ASSERT_GT(full, 200);
    for (int width : {80, 200, 400}) {
        SCOPED_TRACE(width);
        TextWidget label(text);
        label.setFont(font);
        label.resize(width, 20);
        label.show();
        // The base class holds the text that is drawn, which may be cut; getFullText gives the one
        // that was set.
        const QString shown = label.QLabel::text();
        EXPECT_EQ(shown, elidedText(text, width, font));
        EXPECT_LE(textWidth(shown, font), width);
        if (width < full)
            EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
        else
            EXPECT_EQ(shown, text);
        // Both hints ask for the whole text, at least as wide as it is drawn, whatever is shown.
        EXPECT_EQ(label.sizeHint().height(), QFontMetrics(font).height());
        EXPECT_GE(label.sizeHint().width(), full);
        EXPECT_LE(label.sizeHint().width(), full + 1);
        // A label laid out at exactly its own hint must not be cut. Rounding the width down would
        // lose the last letters here, which is why the hint may be one pixel over the measured
        // width.
        EXPECT_EQ(elidedText(text, label.sizeHint().width(), font), text);
        EXPECT_EQ(label.minimumSizeHint().width(), label.sizeHint().width());
        EXPECT_EQ(label.getFullText(), text);
        label.setStyleSheet(QStringLiteral("background: white; color: #333333;"));
        EXPECT_TRUE(desktop_test::save_screen(&label, QStringLiteral("ui1-textwidget-%1x20-storage").arg(width)));
    }
    // setText shortens at once to the width the label has.
    TextWidget label;
    label.setFont(font);
    label.resize(80, 20);
    label.show();
    label.setText(text);
    EXPECT_EQ(label.QLabel::text(), elidedText(text, label.contentsRect().width(), font));
    // Widening shows more of it.
    label.resize(200, 20);
    // Still shortened at 200, since the whole text is wider than that, but it must be cut anew
    // from the full text and not from the piece shown at 80.
    EXPECT_GT(label.QLabel::text().size(), elidedText(text, 80, font).size());
}

// A caption of a million characters measures and shows only the start that the widest line
// could show: it asks for that start's width and draws it cut.
TEST(TextWidget, AMillionCharactersAreMeasuredOnlyUpToTheWidestLine)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    const QString name = QString(1000000, QLatin1Char('n'));
    TextWidget label(name);
    label.setFont(font);
    // The limit comes from the width of the whole virtual desktop, all its screens together, not
    // from the label's present width.
    const QString widest = layoutPart(name, charactersShownIn(label.screen()->virtualSize().width()));
    // Compared inside EXPECT_TRUE so that a failure prints only the number of characters, not the
    // long texts themselves.
    EXPECT_TRUE(label.QLabel::text() == widest) << label.QLabel::text().size() << " characters shown";
    EXPECT_LE(label.sizeHint().width(), textWidth(widest, font) + 1);
    label.resize(200, 20);
    label.show();
    EXPECT_EQ(label.QLabel::text(), elidedText(name, 200, font));
    EXPECT_EQ(label.getFullText(), name);
}

TEST(TextHelpers, ElideAtTheRightAndMeasureWithTheFont)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    const QFontMetrics metrics(font);
    EXPECT_EQ(textWidth(QStringLiteral("Songs"), font), metrics.horizontalAdvance(QStringLiteral("Songs")));
    EXPECT_EQ(elidedText(QStringLiteral("Songs"), 1000, font), QStringLiteral("Songs"));
    const QString cut = elidedText(QStringLiteral("A rather long album title"), 60, font);
    EXPECT_TRUE(cut.startsWith(QLatin1Char('A')));
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    // The limit of 60 includes the ellipsis: the shortened text and its mark together must fit.
    EXPECT_LE(textWidth(cut, font), 60);
}

} // namespace
