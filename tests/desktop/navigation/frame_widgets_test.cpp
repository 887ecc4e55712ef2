// The now-playing button and the sync indicator.
#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/show_now_playing_widget.h"
#include "desktop/navigation/sync_info_widget.h"

#include <QLabel>
#include <QMovie>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Puts two small widgets of the navigation frame through their hide and show calls and reads the
// result back through their accessors. The button goes from hidden to shown with the same click
// made in each state. The indicator goes from finished to started and back, so both a fresh widget
// and one that has been running get a stop. Each widget must be exposed first, because isVisible()
// is true only when the widget's window is shown as well.
TEST(NowPlayingButton, SendsClicksOnlyWhileItsElementsShow)
{
    ShowNowPlayingWidget button;
    button.setStyleSheet(look::breadcrumb_bar_sheet);
    button.resize(98, 29);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button, 60000));
    // The spy is not cleared between the two halves, so the final count of 1 also proves that the
    // hidden click left nothing behind.
    QSignalSpy clicks(&button, &Button::clicked);

    button.hideElements();
    EXPECT_FALSE(button.caption()->isVisible());
    EXPECT_FALSE(button.picture()->isVisible());
    // Hiding the elements leaves the separator in place; it is not one of them.
    EXPECT_TRUE(button.separatorPicture()->isVisible());
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(30, 14));
    EXPECT_EQ(clicks.count(), 0);

    button.showElements();
    EXPECT_TRUE(button.caption()->isVisible());
    EXPECT_TRUE(button.picture()->isVisible());
    EXPECT_EQ(button.caption()->text(), "Now Playing");
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(30, 14));
    EXPECT_EQ(clicks.count(), 1);
    // The caption, the picture and the separator fit side by side in the button.
    EXPECT_GE(button.caption()->geometry().left(), 12);
    EXPECT_LE(button.caption()->geometry().right(), button.picture()->geometry().left());
    EXPECT_LE(button.picture()->geometry().right(), button.separatorPicture()->geometry().left());
    // QRect::right() is left + width - 1, so 97 is the last pixel column of a button 98 wide.
    EXPECT_LE(button.separatorPicture()->geometry().right(), 97);
}

TEST(SyncIndicator, ShowsTheAnimationOnlyWhileASyncRuns)
{
    SyncInfoWidget indicator;
    indicator.resize(97, 30);
    indicator.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&indicator, 60000));
    EXPECT_EQ(indicator.objectName(), "SyncInfoWidget");
    EXPECT_TRUE(indicator.animation()->isValid());
    EXPECT_EQ(indicator.animation()->parent(), &indicator);

    indicator.syncFinished();
    EXPECT_FALSE(indicator.animationLabel()->isVisible());
    EXPECT_FALSE(indicator.text()->isVisible());
    // Before the first start the movie only has to be not running; after a real run the test below
    // demands NotRunning exactly.
    EXPECT_NE(indicator.animation()->state(), QMovie::Running);

    indicator.syncStarted();
    EXPECT_TRUE(indicator.animationLabel()->isVisible());
    EXPECT_TRUE(indicator.text()->isVisible());
    EXPECT_EQ(indicator.text()->text(), "Syncing...");
    EXPECT_EQ(indicator.animation()->state(), QMovie::Running);

    indicator.syncFinished();
    EXPECT_FALSE(indicator.animationLabel()->isVisible());
    EXPECT_FALSE(indicator.text()->isVisible());
    EXPECT_EQ(indicator.animation()->state(), QMovie::NotRunning);
}

} // namespace
