// The breadcrumb bar: appending and cutting trails, the looks that follow the mouse, the
// trail that ends in "Now Playing", and calls on rows that are empty or missing.
#include "desktop/bridge/qcppcore.h"
#include "support/desktop/wait_until.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/look/text_widget.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/navigation/breadcrumb_view.h"
#include "support/bridge_services_double.h"
#include "support/desktop/qt_print.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using BreadCrumb::BCType;

class Breadcrumb : public testing::Test
{
protected:
    void SetUp() override
    {
        view = std::make_unique<BreadCrumbView>();
        view->setStyleSheet(look::breadcrumb_bar_sheet);
        view->resize(600, 29);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), 60000));
    }

    // The kinds of the elements of a row, left to right.
    QStringList kinds(int type) const
    {
        QStringList names;
        for (const BCElement* element : view->row(type)->elementList())
            names << QString::fromLatin1(element->metaObject()->className());
        return names;
    }

    static bool sameImage(const PictureWidget* picture, const char* path)
    {
        return picture->getPicture().toImage() == QPixmap(QString::fromLatin1(path)).toImage();
    }

    static void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QPoint centreOf(BCElement* element) const { return element->rect().center(); }

    // The bridge's stand-in is installed before the bridge is first asked for.
    std::shared_ptr<test_support::bridge_record> record = test_support::use_bridge_double();
    QCppCore& core = QCppCore::instance();
    std::unique_ptr<BreadCrumbView> view;
};

TEST_F(Breadcrumb, EveryTypeIsEmptyAtFirstAndRowZeroIsShown)
{
    for (int type = 0; type <= 9; ++type)
        EXPECT_TRUE(view->isTypeEmpty(static_cast<BCType>(type))) << type;
    EXPECT_EQ(view->currentType(), 0);
    EXPECT_TRUE(view->row(0)->isVisible());
    EXPECT_FALSE(view->row(2)->isVisible());
    EXPECT_EQ(view->lastElement(), nullptr);
}

TEST_F(Breadcrumb, AppendingShowsTheRowAndOnlyEarlierElementsShowTheirSeparatorAndTakeClicks)
{
    QSignalSpy library(&core, &QCppCore::showLibrary);
    QSignalSpy artists(&core, &QCppCore::showArtists);
    auto* a = new BCLibraryElement;
    auto* b = new BCArtistsElement;
    view->appendElement(BreadCrumb::LibraryRow, a);
    // Appending goes to the element's page.
    EXPECT_EQ(library.count(), 1);
    view->appendElement(BreadCrumb::LibraryRow, b);
    EXPECT_EQ(artists.count(), 1);
    settle();

    EXPECT_EQ(view->currentType(), 4);
    EXPECT_TRUE(view->row(4)->isVisible());
    EXPECT_FALSE(view->row(0)->isVisible());
    EXPECT_EQ(view->lastElement(), b);
    EXPECT_FALSE(a->isLast());
    EXPECT_TRUE(a->separatorWidget()->isVisible());
    EXPECT_TRUE(b->isLast());
    EXPECT_FALSE(b->separatorWidget()->isVisible());
    EXPECT_LT(a->geometry().right(), b->geometry().left());

    // The last element takes no clicks; the earlier one does.
    QTest::mouseClick(b, Qt::LeftButton, {}, centreOf(b));
    EXPECT_EQ(artists.count(), 1);
    QTest::mouseClick(a, Qt::LeftButton, {}, centreOf(a));
    EXPECT_EQ(library.count(), 2);
}

TEST_F(Breadcrumb, ClickingTheFirstOfFourCutsTheRestAndGoesToItsPage)
{
    auto* first = new BCLibraryElement;
    QPointer<BCElement> others[] = {new BCArtistsElement, new BCArtistSongsElement(7, QStringLiteral("Nina")),
                                    new BCNowPlayingElement(QStringLiteral("Now Playing"))};
    view->appendElement(BreadCrumb::LibraryRow, first);
    for (auto& element : others)
        view->appendElement(BreadCrumb::LibraryRow, element);
    settle();
    QSignalSpy library(&core, &QCppCore::showLibrary);
    QSignalSpy player(&core, &QCppCore::showPlayer);

    // Pressing inside and releasing outside does nothing.
    QTest::mousePress(first, Qt::LeftButton, {}, centreOf(first));
    QTest::mouseRelease(first, Qt::LeftButton, {}, QPoint(first->width() + 40, 10));
    // Nor does a click on the last element.
    QTest::mouseClick(others[2], Qt::LeftButton, {}, centreOf(others[2]));
    EXPECT_EQ(library.count(), 0);
    EXPECT_EQ(player.count(), 0);
    EXPECT_EQ(view->row(4)->elementList().size(), 4);

    QTest::mouseClick(first, Qt::LeftButton, {}, centreOf(first));
    settle();
    EXPECT_EQ(library.count(), 1);
    for (auto& element : others)
        EXPECT_TRUE(element.isNull());
    EXPECT_EQ(kinds(4), QStringList{"BCLibraryElement"});
    EXPECT_TRUE(first->isLast());
    EXPECT_FALSE(first->separatorWidget()->isVisible());
}

TEST_F(Breadcrumb, RemovingTheOnlyElementEmptiesTheRowWithoutGoingAnywhere)
{
    view->appendElement(BreadCrumb::SearchRow, new BCSearchElement);
    view->appendElement(BreadCrumb::SearchRow, new BCAlbumSongsElement(3, QStringLiteral("Blue")));
    QSignalSpy search(&core, &QCppCore::showSearch);
    view->removeLastElement(BreadCrumb::SearchRow);
    EXPECT_EQ(search.count(), 1);
    EXPECT_TRUE(view->row(3)->lastElement()->isLast());
    EXPECT_FALSE(view->row(3)->lastElement()->separatorWidget()->isVisible());

    view->removeLastElement(BreadCrumb::SearchRow);
    EXPECT_TRUE(view->isTypeEmpty(BreadCrumb::SearchRow));
    EXPECT_EQ(search.count(), 1);
}

TEST_F(Breadcrumb, ALongNameIsCutWithAnEllipsisToFitTheBar)
{
    const QString name = QStringLiteral("The Extraordinarily Long Named Orchestras Of Faraway Islands");
    view->resize(300, 29);
    view->appendElement(BreadCrumb::LibraryRow, new BCLibraryElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCArtistsElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCArtistSongsElement(2, name));
    settle();
    BCElement* last = view->lastElement();
    const auto* caption = last->findChild<TextWidget*>();
    ASSERT_NE(caption, nullptr);
    ASSERT_TRUE(desktop_test::wait_until([&] { return caption->text().endsWith(QChar(0x2026)); }, 60000));
    EXPECT_EQ(caption->getFullText(), name);
    EXPECT_LE(caption->mapTo(view.get(), QPoint(caption->width(), 0)).x(), 300);
    // The fixed captions keep their whole text.
    EXPECT_EQ(view->row(4)->elementList().at(1)->findChild<TextWidget*>()->text(), "Artists");
}

TEST_F(Breadcrumb, ShortCaptionsStayWholeInABarThatGrowsWithItsTrail)
{
    // As in the main window: the bar is only as wide as its trail, at the left of a wider row,
    // so each new element is first laid out in the bar's former width and squeezes the others
    // until the row widens the bar.
    QWidget host;
    host.setStyleSheet(look::breadcrumb_row_sheet);
    auto* bar = new BreadCrumbView;
    bar->setStyleSheet(look::breadcrumb_bar_sheet);
    auto* layout = new QHBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar, 0, Qt::AlignLeft);
    layout->addStretch();
    host.resize(503, 29);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 60000));

    auto expectWhole = [&](const char* when) {
        settle();
        BCWidget* trail = bar->row(bar->currentType());
        ASSERT_EQ(trail->elementList().size(), 5) << when;
        for (const BCElement* element : trail->elementList())
            for (const TextWidget* caption : element->findChildren<TextWidget*>())
                EXPECT_EQ(caption->text(), caption->getFullText()) << when;
        EXPECT_LE(bar->width(), 503) << when;
    };
    BCElement* elements[] = {new BCLibraryElement, new BCPlaylistsElement, new BCPlaylistSongsElement(4, "Road Trip"),
                             new BCSongsElement, new BCNowPlayingElement("Now Playing")};
    for (BCElement* element : elements) {
        bar->appendElement(BreadCrumb::LibraryRow, element);
        settle();
    }
    expectWhole("appended");
    // The player again from elsewhere: the trail is rebuilt from copies.
    bar->appendElement(BreadCrumb::SearchRow, new BCSearchElement);
    settle();
    bar->setVisibleType(BreadCrumb::NowPlayingRow);
    expectWhole("rebuilt");
}

TEST_F(Breadcrumb, HoverAndPressLightTheElementAndThePreviousSeparator)
{
    BCElement* elements[] = {new BCLibraryElement, new BCArtistsElement, new BCArtistSongsElement(1, "Nina")};
    for (BCElement* element : elements)
        view->appendElement(BreadCrumb::LibraryRow, element);
    settle();
    BCElement* first = elements[0];
    BCElement* second = elements[1];
    // The offscreen platform does not turn pointer moves into enter and leave events, so the
    // pointer's arrival and departure are delivered as the window system would deliver them.
    auto enter = [&](BCElement* element) {
        const QPointF at = centreOf(element);
        QEnterEvent event(at, element->mapTo(element->window(), at), element->mapToGlobal(at));
        QApplication::sendEvent(element, &event);
    };
    auto leave = [&](BCElement* element) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(element, &event);
    };
    auto restored = [&] {
        EXPECT_EQ(first->styleSheet(), look::breadcrumb_normal_look.style);
        EXPECT_EQ(second->styleSheet(), look::breadcrumb_normal_look.style);
        EXPECT_TRUE(sameImage(first->separatorWidget(), ":/BC_separator.png"));
        EXPECT_TRUE(sameImage(second->separatorWidget(), ":/BC_separator.png"));
    };
    // Wherever the pointer started, it is away from the trail now.
    for (BCElement* element : elements)
        leave(element);
    restored();

    enter(second);
    EXPECT_EQ(second->styleSheet(), look::breadcrumb_over_look.style);
    EXPECT_TRUE(sameImage(second->separatorWidget(), ":/BC_separator_over_end.png"));
    EXPECT_TRUE(sameImage(first->separatorWidget(), ":/BC_separator_over_beginning.png"));
    EXPECT_EQ(first->styleSheet(), look::breadcrumb_normal_look.style);
    // Leaving restores both.
    leave(second);
    restored();

    enter(second);
    QTest::mousePress(second, Qt::LeftButton, {}, centreOf(second));
    EXPECT_EQ(second->styleSheet(), look::breadcrumb_down_look.style);
    EXPECT_TRUE(sameImage(second->separatorWidget(), ":/BC_separator_down_end.png"));
    EXPECT_TRUE(sameImage(first->separatorWidget(), ":/BC_separator_down_beginning.png"));
    // Released outside: no click, and the pressed look goes.
    QSignalSpy artists(&core, &QCppCore::showArtists);
    QTest::mouseRelease(second, Qt::LeftButton, {}, second->mapFrom(view.get(), QPoint(590, 14)));
    leave(second);
    restored();
    EXPECT_EQ(artists.count(), 0);
}

TEST_F(Breadcrumb, NowPlayingMovesBetweenRowsAndIsRebuiltFromTheSavedTrail)
{
    view->appendElement(BreadCrumb::ShuffleRow, new BCShuffleElement);
    view->appendElement(BreadCrumb::ShuffleRow, new BCNowPlayingElement("Now Playing"));
    EXPECT_EQ(view->nowPlayingOwnerType(), 5);
    EXPECT_EQ(kinds(2), QStringList{"BCShuffleElement"});

    view->appendElement(BreadCrumb::LibraryRow, new BCLibraryElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCSongsElement);
    QSignalSpy player(&core, &QCppCore::showPlayer);
    view->appendElement(BreadCrumb::LibraryRow, new BCNowPlayingElement("Now Playing"));
    // The former owner loses its "Now Playing"; the saved trail is the new owner's, without it.
    EXPECT_EQ(kinds(5), QStringList{"BCShuffleElement"});
    EXPECT_EQ(view->nowPlayingOwnerType(), 4);
    EXPECT_EQ(kinds(2), (QStringList{"BCLibraryElement", "BCSongsElement"}));
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCSongsElement", "BCNowPlayingElement"}));
    EXPECT_EQ(player.count(), 1);

    // Elsewhere, the library trail is cut back; showing the player rebuilds it.
    view->setVisibleType(BreadCrumb::ShuffleRow);
    view->removeLastElement(BreadCrumb::LibraryRow);
    view->removeLastElement(BreadCrumb::LibraryRow);
    EXPECT_EQ(kinds(4), QStringList{"BCLibraryElement"});
    view->setVisibleType(BreadCrumb::NowPlayingRow);
    EXPECT_EQ(view->currentType(), 4);
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCSongsElement", "BCNowPlayingElement"}));
    EXPECT_EQ(static_cast<BCNowPlayingElement*>(view->lastElement())->getText(), "Now Playing");
    EXPECT_EQ(player.count(), 2);
    EXPECT_TRUE(view->row(4)->isVisible());
    EXPECT_FALSE(view->row(5)->isVisible());
    EXPECT_FALSE(view->row(2)->isVisible());

    // Back to the owner from elsewhere: the trail without "Now Playing", at its last page.
    view->setVisibleType(BreadCrumb::ShuffleRow);
    QSignalSpy songs(&core, &QCppCore::showSongs);
    view->setVisibleType(BreadCrumb::LibraryRow);
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCSongsElement"}));
    EXPECT_EQ(songs.count(), 1);

    // Asking for the shown row changes nothing.
    QSignalSpy library(&core, &QCppCore::showLibrary);
    view->setVisibleType(BreadCrumb::LibraryRow);
    EXPECT_EQ(songs.count(), 1);
    EXPECT_EQ(library.count(), 0);
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCSongsElement"}));
}

TEST_F(Breadcrumb, ADeletedPlaylistIsCutFromEveryTrailAndNeverComesBack)
{
    // A song of playlist 5 plays from the library trail, which is saved for the player.
    view->appendElement(BreadCrumb::LibraryRow, new BCLibraryElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCPlaylistsElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCPlaylistSongsElement(5, "P"));
    view->appendElement(BreadCrumb::LibraryRow, new BCNowPlayingElement("Now Playing"));
    // The search trail reached the same playlist from a hit, and another playlist too.
    view->appendElement(BreadCrumb::SearchRow, new BCSearchElement);
    view->appendElement(BreadCrumb::SearchRow, new BCPlaylistSongsElement(5, "P"));
    view->appendElement(BreadCrumb::SearchRow, new BCSongsElement);
    view->appendElement(BreadCrumb::ShuffleRow, new BCShuffleElement);
    view->appendElement(BreadCrumb::ShuffleRow, new BCPlaylistSongsElement(6, "Q"));
    // Back in the library, the playlist's page is open again, and it is deleted.
    view->setVisibleType(BreadCrumb::LibraryRow);
    ASSERT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCPlaylistsElement", "BCPlaylistSongsElement"}));
    QSignalSpy playlist(&core, &QCppCore::showPlaylistSongs);
    QSignalSpy playlists(&core, &QCppCore::showPlaylists);
    view->removeLastElement(BreadCrumb::LibraryRow);
    settle();
    EXPECT_EQ(playlists.count(), 1);
    EXPECT_TRUE(view->row(4)->elementList().at(1)->isLast());

    // Elsewhere and back, to the player and back: the playlist stays gone.
    for (BCType type : {BreadCrumb::SearchRow, BreadCrumb::LibraryRow, BreadCrumb::NowPlayingRow,
                        BreadCrumb::ShuffleRow, BreadCrumb::LibraryRow}) {
        view->setVisibleType(type);
        settle();
    }
    EXPECT_EQ(playlist.count(), 1) << "only the other playlist's page was shown";
    EXPECT_EQ(playlist.count() ? playlist.at(0).at(0).toInt() : 0, 6);
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCPlaylistsElement"}));
    EXPECT_EQ(kinds(2), (QStringList{"BCLibraryElement", "BCPlaylistsElement"}));
    EXPECT_EQ(kinds(3), QStringList{"BCSearchElement"});
    EXPECT_TRUE(view->row(3)->lastElement()->isLast());
    EXPECT_FALSE(view->row(3)->lastElement()->separatorWidget()->isVisible());
    EXPECT_EQ(kinds(5), (QStringList{"BCShuffleElement", "BCPlaylistSongsElement"}));
    view->setVisibleType(BreadCrumb::NowPlayingRow);
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCPlaylistsElement", "BCNowPlayingElement"}));
}

// A playlist renamed or deleted elsewhere than on the page shown: its elements follow in every
// trail, the saved one included; the shown trail goes to another page only when its last
// element is that playlist, and a shown trail that goes on past it (to the player) stays.
TEST_F(Breadcrumb, ARenamedOrDeletedPlaylistChangesOnlyItsOwnElements)
{
    view->appendElement(BreadCrumb::ShuffleRow, new BCShuffleElement);
    view->appendElement(BreadCrumb::ShuffleRow, new BCPlaylistSongsElement(6, "Q"));
    view->appendElement(BreadCrumb::SearchRow, new BCSearchElement);
    view->appendElement(BreadCrumb::SearchRow, new BCPlaylistSongsElement(5, "P"));
    view->appendElement(BreadCrumb::SearchRow, new BCSongsElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCLibraryElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCPlaylistsElement);
    view->appendElement(BreadCrumb::LibraryRow, new BCPlaylistSongsElement(5, "P"));
    view->appendElement(BreadCrumb::LibraryRow, new BCNowPlayingElement("Now Playing"));
    // The names of a row's playlists.
    auto names = [&](int type) {
        QStringList held;
        for (const BCElement* element : view->row(type)->elementList())
            if (auto* playlist = qobject_cast<const BCPlaylistSongsElement*>(element))
                held << playlist->getName();
        return held;
    };

    view->renamePlaylist(5, "P renamed");
    for (int type : {2, 3, 4})
        EXPECT_EQ(names(type), QStringList{"P renamed"}) << "row " << type;
    EXPECT_EQ(names(5), QStringList{"Q"});

    QSignalSpy pages(&core, &QCppCore::showPlaylistSongs);
    QSignalSpy lists(&core, &QCppCore::showPlaylists);
    QSignalSpy shuffle(&core, &QCppCore::showShuffle);
    view->removePlaylist(5);
    settle();
    EXPECT_EQ(kinds(4), (QStringList{"BCLibraryElement", "BCPlaylistsElement", "BCPlaylistSongsElement",
                                     "BCNowPlayingElement"}));
    EXPECT_EQ(kinds(2), (QStringList{"BCLibraryElement", "BCPlaylistsElement"}));
    EXPECT_EQ(kinds(3), QStringList{"BCSearchElement"});
    EXPECT_EQ(kinds(5), (QStringList{"BCShuffleElement", "BCPlaylistSongsElement"}));
    EXPECT_EQ(pages.count() + lists.count() + shuffle.count(), 0) << "the player stays";

    view->setVisibleType(BreadCrumb::ShuffleRow);
    EXPECT_EQ(pages.count(), 1);
    view->removePlaylist(6);
    settle();
    EXPECT_EQ(kinds(5), QStringList{"BCShuffleElement"});
    EXPECT_EQ(shuffle.count(), 1);
    EXPECT_EQ(view->currentType(), 5);
}

TEST_F(Breadcrumb, CallsOnEmptyOrMissingRowsDoNothing)
{
    view->appendElement(BreadCrumb::LibraryRow, new BCLibraryElement);
    view->setVisibleType(BreadCrumb::SearchRow);
    EXPECT_EQ(view->currentType(), 3);
    view->removeLastElement(BreadCrumb::SearchRow);
    view->removeLastElement(static_cast<BCType>(9));
    view->clearType(static_cast<BCType>(9));
    view->setVisibleType(static_cast<BCType>(9));
    EXPECT_EQ(view->currentType(), 3);
    EXPECT_TRUE(view->isTypeEmpty(BreadCrumb::SearchRow));
    EXPECT_FALSE(view->isTypeEmpty(BreadCrumb::LibraryRow));
}

TEST_F(Breadcrumb, ElementsThatAreNotAddedAreReleased)
{
    // While the initial row is current nothing is added, and the holding row takes nothing.
    QPointer<BCElement> early = new BCLibraryElement;
    view->appendElement(BreadCrumb::InitialRow, early);
    QPointer<BCElement> held = new BCSearchElement;
    view->appendElement(BreadCrumb::NowPlayingRow, held);
    QPointer<BCElement> nowhere = new BCSearchElement;
    view->appendElement(static_cast<BCType>(9), nowhere);
    settle();
    EXPECT_TRUE(early.isNull());
    EXPECT_TRUE(held.isNull());
    EXPECT_TRUE(nowhere.isNull());
    for (int type = 0; type <= 7; ++type)
        EXPECT_TRUE(view->isTypeEmpty(static_cast<BCType>(type))) << type;
}

} // namespace
