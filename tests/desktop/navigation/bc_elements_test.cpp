// The fifteen element kinds: what each shows, which page it asks for, and that a copy
// keeps its data.
#include "desktop/bridge/qcppcore.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/text_widget.h"
#include "desktop/navigation/bc_elements.h"
#include "support/bridge_services_double.h"
#include "support/desktop/qt_print.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// One row of the table: how to build a kind, and what the element and its copy must then show and
// emit.
struct element_case
{
    // A factory rather than a finished widget, so nothing is built until the loop runs and each
    // element has a single owner there.
    std::function<BCElement*()> make;
    // Kept as text so that signals with different parameter lists fit in one table; QSignalSpy
    // looks it up by signature at run time.
    const char* signal; // as SIGNAL() writes it
    // Compared with the whole recorded argument list, so it stays empty for a signal without
    // parameters.
    QVariantList arguments;
    QString caption;
    bool icon;
};

// The caption and whether an icon comes before it.
std::pair<QString, bool> shown(const BCElement& element)
{
    // The search covers all descendants. With no caption or more than one, the text comes back
    // empty and fails against the table, where every caption has text.
    const QList<TextWidget*> texts = element.findChildren<TextWidget*>();
    // An element with an icon holds two pictures and gives true; one without holds just the
    // separator, so 1 > 1 gives false.
    const bool icon = element.findChildren<PictureWidget*>().size() > 1; // the separator is one
    return {texts.size() == 1 ? texts.front()->getFullText() : QString(), icon};
}

TEST(BreadcrumbElements, EachAsksForItsPageAndACopyKeepsItsData)
{
    test_support::use_bridge_double();
    const element_case cases[] = {
        {[] { return new BCAlbumsElement; }, SIGNAL(showAlbums()), {}, "Albums", true},
        {[] { return new BCAlbumSongsElement(12, "Blue Train"); }, SIGNAL(showAlbumSongs(int, QString)),
         {12, QString("Blue Train")}, "Blue Train", false},
        {[] { return new BCArtistsElement; }, SIGNAL(showArtists()), {}, "Artists", true},
        {[] { return new BCArtistSongsElement(4, "Nina Simone"); }, SIGNAL(showArtistSongs(int, QString)),
         {4, QString("Nina Simone")}, "Nina Simone", false},
        {[] { return new BCDetailsElement(31); }, SIGNAL(showDetails(int)), {31}, "Details", false},
        {[] { return new BCIdentifyElement; }, SIGNAL(showIdentify()), {}, "Identify", true},
        {[] { return new BCIdentifyHistoryElement; }, SIGNAL(showIdentifyHistory()), {}, "History", true},
        {[] { return new BCLibraryElement; }, SIGNAL(showLibrary()), {}, "Library", true},
        {[] { return new BCNowPlayingElement("Now Playing"); }, SIGNAL(showPlayer()), {}, "Now Playing", false},
        {[] { return new BCPlaylistsElement; }, SIGNAL(showPlaylists()), {}, "Playlists", true},
        {[] { return new BCPlaylistSongsElement(9, "Road"); }, SIGNAL(showPlaylistSongs(int, QString)),
         {9, QString("Road")}, "Road", false},
        {[] { return new BCSearchElement; }, SIGNAL(showSearch()), {}, "Search", true},
        {[] { return new BCShuffleElement; }, SIGNAL(showShuffle()), {}, "Shuffle", true},
        {[] { return new BCSimilarToElement; }, SIGNAL(showSimilarTo()), {}, "Similar To...", true},
        {[] { return new BCSongsElement; }, SIGNAL(showSongs()), {}, "Songs", true},
    };
    QCppCore& core = QCppCore::instance();
    for (const element_case& c : cases) {
        const std::unique_ptr<BCElement> element(c.make());
        const std::unique_ptr<BCElement> copy(element->clone());
        // The name comes from the run-time class, so a clone() that built a different kind would
        // be noticed although both pointers are BCElement.
        const QString kind = QString::fromLatin1(element->metaObject()->className());
        SCOPED_TRACE(kind.toStdString());
        EXPECT_EQ(element->objectName(), "BCElement");
        EXPECT_EQ(QString::fromLatin1(copy->metaObject()->className()), kind);
        // Without a parent the copy belongs to the unique_ptr alone; a parent widget would delete
        // it as well.
        EXPECT_EQ(copy->parent(), nullptr);
        EXPECT_EQ(element->isNowPlaying(), kind == "BCNowPlayingElement");
        EXPECT_EQ(shown(*element), std::make_pair(c.caption, c.icon));
        EXPECT_EQ(shown(*copy), std::make_pair(c.caption, c.icon));

        // Created after building and cloning, so it counts just the two requests made below.
        QSignalSpy spy(&core, c.signal);
        // A signature that QCppCore lacks leaves the spy invalid, and the counts would mean
        // nothing.
        ASSERT_TRUE(spy.isValid());
        element->action();
        // A click reaches the same page through the element's own signal.
        emit copy->clicked(copy.get());
        // Stops here on a wrong count, because at(0) and at(1) need both entries: the original's
        // action first, then the copy's click.
        ASSERT_EQ(spy.count(), 2);
        EXPECT_EQ(spy.at(0), c.arguments);
        EXPECT_EQ(spy.at(1), c.arguments);
    }
}

TEST(BreadcrumbElements, ARenamedPlaylistIsCopiedWithItsNewName)
{
    test_support::use_bridge_double();
    BCPlaylistSongsElement element(5, "Old");
    // The new name has to reach both the caption and the data that clone() and action() use; the
    // checks below follow "X" through each.
    element.setName("X");
    EXPECT_EQ(element.getCaption()->getFullText(), "X");
    const std::unique_ptr<BCElement> copy(element.clone());
    // Gives null if the copy is not a playlist element, hence the assertion before it is used.
    auto* playlist = qobject_cast<BCPlaylistSongsElement*>(copy.get());
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(playlist->getCaption()->getFullText(), "X");
    QSignalSpy spy(&QCppCore::instance(), &QCppCore::showPlaylistSongs);
    playlist->action();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0), (QVariantList{5, QString("X")}));
}

TEST(BreadcrumbElements, DetailsOfNothingRecognisedStillShowDetails)
{
    test_support::use_bridge_double();
    // The id -1 must neither suppress the request nor be altered: the signal is expected once,
    // carrying -1.
    BCDetailsElement element(-1);
    EXPECT_EQ(shown(element).first, "Details");
    QSignalSpy spy(&QCppCore::instance(), &QCppCore::showDetails);
    element.action();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), -1);
}

} // namespace
