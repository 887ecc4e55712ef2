// The search page: no model before its first showing, one model kept after, every change of
// the text handed to the model (an empty text shows every song), and a double-clicked hit
// handed on to the main window later, by queued connections.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/statement_cache.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/search_model.h"
#include "desktop/look/styles.h"
#include "desktop/pages/search_view.h"
#include "support/bridge_services_double.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Must equal the number of songs a default library_shape seeds: the tests take a row count of
// exactly this as the sign that an empty text lists every song.
constexpr int song_count = 240;

// The generated library, with a few names holding "lo" among songs, artists, albums and
// playlists, and its name index; once per process.
void library()
{
    // Static, so the folder and the index file in it outlast the first test; later tests of the
    // process still reach them through the two settings stored below.
    static tavrolinde_test::temp_dir folder;
    // The initializer runs on the first call only. Later calls find the stored result and merely
    // repeat the check at the end.
    static const bool made = [] {
        test_support::use_bridge_double();
        orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
        const libtest::library_ids ids = libtest::seed_library(db, libtest::library_shape{});
        auto rename = [&](const char* table, const char* key, const char* column, std::int64_t id,
                          const char* name) {
            // The name is pasted between single quotes as it stands, so a name with an apostrophe
            // would break the statement.
            db.exec(std::string("UPDATE ") + table + " SET " + column + " = '" + name + "' WHERE " + key + " = " +
                    std::to_string(id));
        };
        rename("songs", "song_id", "song_title", ids.songs[0], "Lonely Road");
        rename("songs", "song_id", "song_title", ids.songs[1], "Lola");
        rename("songs", "song_id", "song_title", ids.songs[2], "Slow Love");
        rename("artists", "artist_id", "artist_name", ids.artists[0], "Los Lobos");
        rename("albums", "album_id", "album_name", ids.albums[0], "Lowlands");
        rename("playlists", "playlist_id", "playlist_name", ids.playlists[0], "Lo-fi Evenings");
        statement_cache::instance().reset(0);
        // Built after the renames, so that the index is made from the new names.
        core2::fuzzy_index_builder builder(folder.file("fuzzy.dat"));
        const bool built = builder.build(db) && builder.close();
        core2::settings_store::instance().set("fuzzy_search_directory", folder.path().string());
        core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
        return built;
    }();
    // A failed assertion here returns from this function only, but it marks the running test as
    // failed. As the result is kept, each later test that calls library() fails too instead of
    // searching a half-made library.
    ASSERT_TRUE(made);
}

class Search : public testing::Test
{
protected:
    void SetUp() override
    {
        // The initializer of ready has already made the library, so this call costs nothing and
        // only repeats the check.
        library();
        view.setStyleSheet(look::list_page_sheet);
        view.resize(503, 417);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
    }

    QLineEdit& edit() { return *view.searchTop()->lineEdit(); }

    // The library and the bridge come before the page.
    bool ready = (library(), true);
    // Members are initialised in the order of their declaration, so this one must stay below
    // ready.
    SearchView view{480, 63};
};

TEST_F(Search, TypingBeforeTheFirstShowingIsIgnoredAndOneModelIsMade)
{
    // SetUp has already shown the widget, yet there is no model: it is ensureModel(), not show(),
    // that makes it. Until then the typed text has nowhere to go.
    QTest::keyClicks(&edit(), QStringLiteral("lo"));
    EXPECT_EQ(view.model(), nullptr);
    EXPECT_EQ(view.listView()->model(), nullptr);

    view.ensureModel();
    SearchModel* model = view.model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(view.listView()->model(), model);
    // A second call must keep the same object, both in the page and in the list; a new model would
    // lose the hits.
    view.ensureModel();
    EXPECT_EQ(view.model(), model);
    EXPECT_EQ(view.listView()->model(), model);
}

TEST_F(Search, EveryChangeOfTheTextSearchesAndAnEmptyTextShowsAllSongs)
{
    view.ensureModel();
    QSignalSpy texts(view.searchTop(), &SearchTop::textChanged);
    QTest::keyClicks(&edit(), QStringLiteral("lo"));
    // One signal for each keystroke: "l" first, then "lo" at index 1.
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[1][0].toString(), QStringLiteral("lo"));
    // The answer arrives after the keystroke. shownText() tells which text the rows belong to, so
    // waiting for "lo" keeps the counts below from being taken on the rows of "l" or of the empty
    // text.
    ASSERT_TRUE(desktop_test::wait_until([&] { return view.model()->shownText() == QStringLiteral("lo"); }));
    EXPECT_GT(view.model()->rowCount(), 0);
    EXPECT_LT(view.model()->rowCount(), song_count);

    // Made only once the hits for "lo" are in, so that it counts no reset but the one caused by
    // emptying the field.
    QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
    edit().selectAll();
    // Deleting the selection removes both letters in one change, which gives one more signal
    // (three in all) and one search.
    QTest::keyClick(&edit(), Qt::Key_Delete);
    EXPECT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[2][0].toString(), QString());
    // The reset has happened by the time the key click returns; the full list of songs may come
    // later and is waited for.
    EXPECT_EQ(resets.size(), 1);
    ASSERT_TRUE(desktop_test::wait_until([&] { return view.model()->rowCount() == song_count; }));
}

TEST_F(Search, TextAndHitsSurviveLeavingThePage)
{
    view.ensureModel();
    QTest::keyClicks(&edit(), QStringLiteral("lo"));
    ASSERT_TRUE(desktop_test::wait_until([&] { return view.model()->shownText() == QStringLiteral("lo"); }));
    // A copy, so that the comparison after the page has been hidden and shown again is with the
    // hits as they were.
    const auto hits = view.model()->hits();
    EXPECT_FALSE(hits.empty());
    view.hide();
    view.show();
    view.ensureModel();
    EXPECT_EQ(edit().text(), QStringLiteral("lo"));
    EXPECT_EQ(view.model()->hits(), hits);
}

TEST_F(Search, DoubleClickedHitReachesTheWindowAfterTheCurrentEvent)
{
    view.ensureModel();
    QTest::keyClicks(&edit(), QStringLiteral("lo"));
    ASSERT_TRUE(desktop_test::wait_until([&] { return view.model()->shownText() == QStringLiteral("lo"); }));
    ASSERT_GT(view.model()->rowCount(), 1);
    QCoreApplication::processEvents();

    QObject window;
    QList<int> rows;
    QList<std::int64_t> records;
    // A queued call is posted to the receiver's thread and runs only when events are processed.
    // This is the order the test checks: the page has finished with the mouse event before the
    // receiver acts.
    QObject::connect(
        &view, &SearchView::doubleClicked, &window,
        [&](ClickedRow row) {
            rows.append(row.row);
            records.append(row.recordId());
        },
        Qt::QueuedConnection);
    ListView& list = *view.listView();
    const QModelIndex second = view.model()->index(1, 0);
    std::int64_t shown = 0;
    // The row may not have its record at once. The wait ends when the ID is positive and keeps
    // that ID in shown for the comparison at the end.
    ASSERT_TRUE(desktop_test::wait_until([&] { return (shown = list.clickedRow(second).recordId()) > 0; }));
    // As a person double-clicks: a click, then the double click and its release.
    const QPoint at = list.visualRect(second).center();
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, at);
    // The next keystroke's answer replaces the hits before the click reaches the window: the
    // click names the hit its row showed.
    edit().clear();
    // The signal has been sent but its slot has not run; a direct connection would have filled
    // rows already. The wait below delivers it.
    EXPECT_TRUE(rows.isEmpty());
    ASSERT_TRUE(desktop_test::wait_until([&] { return rows.size() == 1; }));
    EXPECT_EQ(rows[0], 1);
    EXPECT_EQ(records[0], shown);
}

// Whenever the page comes on screen, typing goes to its field, wherever the keyboard was
// before (here a field beside the page).
TEST(SearchPage, ShowingThePageGivesItsFieldTheKeyboard)
{
    // These tests do without the fixture, so they make the library themselves before they create a
    // page.
    library();
    QWidget window;
    // The layout and the widgets are children of the window on the stack, which deletes them.
    auto* layout = new QVBoxLayout(&window);
    auto* elsewhere = new QLineEdit(&window);
    auto* view = new SearchView(480, 63, &window);
    layout->addWidget(elsewhere);
    layout->addWidget(view);
    // Hidden explicitly, so that showing the window leaves the page hidden and the first pass of
    // the loop really brings it on screen.
    view->hide();
    window.resize(503, 480);
    window.show();
    window.activateWindow();
    // Being exposed is not enough here: a widget has the keyboard focus only in the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 60000));
    QLineEdit& field = *view->searchTop()->lineEdit();
    // The first pass shows the page without a model, the second shows it again with the model
    // already made.
    for (const QString& typed : {QStringLiteral("lo"), QStringLiteral("la")}) {
        elsewhere->setFocus();
        ASSERT_TRUE(elsewhere->hasFocus());
        view->show();
        view->ensureModel();
        // No widget named: the keys go where the keyboard is.
        QTest::keyClicks(nullptr, typed);
        EXPECT_EQ(field.text(), typed);
        EXPECT_EQ(elsewhere->text(), QString());
        view->hide();
        // Otherwise "lo" would still be in the field when the second pass types "la" and expects
        // that text alone.
        field.clear();
    }
}

TEST(SearchPage, Screens)
{
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "screens are written only in the screen run";
    library();
    for (const QSize size : {QSize(503, 417), QSize(903, 597)}) {
        SearchView view(480, 63);
        view.setStyleSheet(look::list_page_sheet);
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
        view.ensureModel();
        auto save = [&](const QString& state) {
            // With two sizes and two states this pause alone takes 4 x 1.5 = 6 seconds.
            QTest::qWait(1500);
            view.repaint();
            EXPECT_TRUE(desktop_test::save_screen(
                &view, QStringLiteral("ui6-search-%1x%2-%3").arg(size.width()).arg(size.height()).arg(state)));
        };
        // The state called "empty" means an empty field; the list then holds all 240 songs.
        ASSERT_TRUE(desktop_test::wait_until([&] { return view.model()->rowCount() == song_count; }));
        save(QStringLiteral("empty"));
        QTest::keyClicks(view.searchTop()->lineEdit(), QStringLiteral("lo"));
        ASSERT_TRUE(desktop_test::wait_until([&] { return view.model()->shownText() == QStringLiteral("lo"); }));
        save(QStringLiteral("lo"));
    }
}

} // namespace
