// Pictures of the navigation frame for a person to look at (written only in the screen run,
// see scripts/screens.sh).
#include "core/player/mood_manager.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/navigation/breadcrumb_view.h"
#include "desktop/navigation/main_menu.h"
#include "desktop/navigation/menu_views.h"
#include "desktop/navigation/show_now_playing_widget.h"
#include "desktop/navigation/sync_info_widget.h"
#include "support/bridge_services_double.h"
#include "support/desktop/screens.h"
#include "support/desktop/moods.h"

#include <QMovie>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Brings each navigation widget into a chosen state and saves a picture of it, without comparing
// any pixels. The fixture skips every test outside the screen run. Each test sets its style sheet,
// calls show() to size and expose the widget, changes the state and calls save() once for each
// picture. save() repaints before it takes the picture, so a state change needs no update of its
// own in the test.
void show(QWidget& widget, int width, int height)
{
    widget.resize(width, height);
    widget.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget, 60000));
    QCoreApplication::processEvents();
}

void save(QWidget& widget, const QString& name, const QString& state)
{
    widget.repaint();
    QCoreApplication::processEvents();
    // The name is built from the widget's own size, for example ui4-breadcrumb-600x29-idle, so the
    // same state at two sizes gives two files.
    EXPECT_TRUE(desktop_test::save_screen(
        &widget, QStringLiteral("ui4-%1-%2x%3-%4").arg(name).arg(widget.width()).arg(widget.height()).arg(state)));
}


class NavigationScreens : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running too.
        if (!desktop_test::screens_wanted())
            GTEST_SKIP() << "screens are written only in the screen run";
        test_support::use_bridge_double();
    }
};

TEST_F(NavigationScreens, Breadcrumb)
{
    // A 60-character artist name.
    const QString artist = QStringLiteral("The Extraordinarily Long Named Orchestras Of Faraway Islands");
    // The name has to stay long, since the last picture depends on its being cut.
    ASSERT_EQ(artist.size(), 60);
    BreadCrumbView view;
    view.setStyleSheet(look::breadcrumb_bar_sheet);
    show(view, 600, 29);
    view.appendElement(BreadCrumb::LibraryRow, new BCLibraryElement);
    view.appendElement(BreadCrumb::LibraryRow, new BCArtistsElement);
    view.appendElement(BreadCrumb::LibraryRow,
                       new BCArtistSongsElement(1, artist));
    QCoreApplication::processEvents();
    save(view, "breadcrumb", "idle");

    // Index 1 is the second element appended above, the artists one.
    BCElement* artists = view.row(4)->elementList().at(1);
    QTest::mouseMove(artists, artists->rect().center());
    QTest::qWait(50);
    save(view, "breadcrumb", "hover1");
    QTest::mousePress(artists, Qt::LeftButton, {}, artists->rect().center());
    save(view, "breadcrumb", "pressed1");
    // The button is let go at x -40, outside the element, so the press does not end on it. The
    // pointer then moves to the far end of the bar, so that the hover look is gone from the later
    // pictures.
    QTest::mouseRelease(artists, Qt::LeftButton, {}, QPoint(-40, 5));
    QTest::mouseMove(&view, QPoint(595, 14));
    QTest::qWait(50);

    // Playback from the artist's songs, then elsewhere, then the player again.
    view.appendElement(BreadCrumb::LibraryRow, new BCNowPlayingElement(QStringLiteral("Now Playing")));
    view.appendElement(BreadCrumb::SearchRow, new BCSearchElement);
    view.setVisibleType(BreadCrumb::NowPlayingRow);
    QCoreApplication::processEvents();
    save(view, "breadcrumb", "nowplaying");

    // In a narrower bar the artist's name is cut with an ellipsis.
    view.setVisibleType(BreadCrumb::LibraryRow);
    view.resize(300, 29);
    QCoreApplication::processEvents();
    save(view, "breadcrumb", "elided");
}

TEST_F(NavigationScreens, NowPlayingButton)
{
    QWidget row;
    row.setStyleSheet(look::breadcrumb_row_sheet);
    // The button is a child of row but lives on the stack. Declared after row, it is destroyed
    // first and leaves its parent's list of children; in the other order row would try to delete
    // it. The sync indicator below depends on the same order.
    ShowNowPlayingWidget button(&row);
    button.setStyleSheet(look::breadcrumb_bar_sheet);
    button.setGeometry(0, 0, 98, 29);
    show(row, 98, 29);
    button.hideElements();
    // The parent is saved instead of the button, so the picture also has the background behind the
    // hidden elements.
    save(row, "nowplaying", "hidden");
    button.showElements();
    save(row, "nowplaying", "shown");
}

TEST_F(NavigationScreens, MainMenu)
{
    DesktopMainMenuView menu(97, 80);
    menu.setStyleSheet(look::main_menu_sheet);
    show(menu, 97, 320);
    menu.selectRow(1);
    save(menu, "mainmenu", "row1");
}

TEST_F(NavigationScreens, LibraryAndShuffleMenus)
{
    LibraryMenuView library(480, 80);
    library.setStyleSheet(look::list_page_sheet);
    show(library, 503, 417);
    library.setCurrentIndex(library.model()->index(0, 0));
    save(library, "librarymenu", "row0");

    ShuffleMenuView shuffle(480, 80);
    shuffle.setStyleSheet(look::list_page_sheet);
    show(shuffle, 503, 417);
    shuffle.setCurrentIndex(shuffle.model()->index(0, 0));
    desktop_test::use_moods(0);
    save(shuffle, "shufflemenu", "nomoods-row0");
    // The same open view is saved again with only the moods changed, so the two pictures differ
    // just by what the moods do to the rows.
    desktop_test::use_moods(3);
    save(shuffle, "shufflemenu", "moods-row0");
    // The mood manager outlives this test, so it is emptied again.
    desktop_test::use_moods(0);
}

TEST_F(NavigationScreens, SyncIndicator)
{
    QWidget column;
    column.setStyleSheet(QStringLiteral("background: #444444;"));
    SyncInfoWidget indicator(&column);
    indicator.setGeometry(0, 0, 97, 30);
    show(column, 97, 30);
    save(column, "sync", "idle");
    indicator.syncStarted();
    // Gives the animation some time to run before the picture is taken.
    QTest::qWait(100);
    save(column, "sync", "syncing");
    indicator.syncFinished();
}

} // namespace
