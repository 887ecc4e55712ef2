// The whole window over a generated library, the real command queue and the player with the
// test renderer: its frame's sizes, navigation through the breadcrumb and the bridge, playback
// from the lists, the download gate, the index rebuild, the shut-down during a build and the
// storage-device listener.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/devices/usb_device_monitor.h"
#include "core/devices/usb_monitor.h"
#include "core/import/import_manager.h"
#include "core/library/core.h"
#include "core/player/music_player.h"
#include "core/player/music_source.h"
#include "core/player/player_test_support.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/devices/dialog_usb_storage_detected.h"
#include "desktop/devices/usb_dialog_manager.h"
#include "desktop/lists/fetchers.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/search_model.h"
#include "desktop/lists/song_items.h"
#include "desktop/look/animation_widget.h"
#include "desktop/navigation/bc_element.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/navigation/breadcrumb_view.h"
#include "desktop/navigation/main_menu.h"
#include "desktop/pages/player_view.h"
#include "desktop/pages/playlist_songs_view.h"
#include "desktop/pages/search_view.h"
#include "desktop/sync_manager.h"
#include "desktop/window/main_window.h"
#include "desktop/window/title_bar_menu_button.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"
#include "support/bridge_services_double.h"
#include "support/desktop/moods.h"
#include "support/desktop/picture_file.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"
#include "support/fake_usb_scanner.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/qt_print.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const libtest::library_ids& library()
{
    static const libtest::library_ids ids = [] {
        test_support::use_bridge_double();
        libtest::library_shape shape;
        shape.songs = 1200;
        shape.artists = 40;
        shape.albums = 100;
        return libtest::seed_library(*core2::dbo_manager::instance().dbo(0), shape);
    }();
    return ids;
}

// The shared wait, with a longer bound for the window's many pages.
template <class Condition> bool wait_until(Condition condition, int bound_ms = 60000)
{
    return desktop_test::wait_until(condition, bound_ms);
}

std::shared_ptr<playertest::renderer_log> renderers()
{
    static const std::shared_ptr<playertest::renderer_log> shared = playertest::use_fake_renderers();
    return shared;
}

// Makes the name index of the library once and names it in the settings, where an earlier test
// may have named another.
void useSearchIndex()
{
    static tavrolinde_test::temp_dir folder;
    static const bool built = [] {
        core2::fuzzy_index_builder builder(folder.file("fuzzy.dat"));
        return builder.build(*core2::dbo_manager::instance().dbo(0)) && builder.close();
    }();
    ASSERT_TRUE(built);
    core2::settings_store::instance().set("fuzzy_search_directory", folder.path().string());
    core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
}

// The id of the record the row shows now, without waiting for it: 0 while it has not come.
std::int64_t recordAt(ListView* view, int row)
{
    return view->clickedRow(view->model()->index(row, 0)).recordId();
}

// Makes a paged list count its rows anew with this result, as a count read after an import does.
void recount(QAbstractItemView* view, int rows)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(view->model(), "onCountReceived", Qt::DirectConnection,
                                          Q_ARG(int, 0), Q_ARG(int, rows)));
}

// The page size of a library-query source, which it keeps to itself.
struct PageSizeOf : core2::sql_music_source
{
    static int of(const core2::music_source_interface& source)
    {
        auto* sql = dynamic_cast<const core2::sql_music_source*>(&source);
        return sql == nullptr ? -1 : sql->*(&PageSizeOf::page_size_);
    }
};

QString name(const QWidget* widget)
{
    return widget == nullptr ? QString() : widget->objectName();
}

class MainWindowTest : public ::testing::Test
{
protected:
    MainWindowTest()
    {
        library();
        renderers();
        player().create_renderer(playertest::fake_kind);
        player().pause();
        player().jump(nullptr);
        makeWindow();
    }
    ~MainWindowTest() override
    {
        window.reset();
        MainWindow::useSongPeersRequest(nullptr);
        MainWindow::useSourceObserver(nullptr);
        player().pause();
        player().jump(nullptr);
        QCoreApplication::processEvents();
    }

    // The window as the program shows it, on the library menu.
    void makeWindow()
    {
        auto scanner = std::make_unique<tavrolinde_test::fake_usb_scanner>();
        this->scanner = scanner.get();
        startupDevices(*scanner);
        MainWindow::useUsbScanner(std::move(scanner));
        MainWindow::useSongPeersRequest(
            [this](const std::string& server_id, int) { peerRequests.push_back(server_id); });
        MainWindow::useSourceObserver([this](const core2::music_source_interface& source) {
            sources.push_back({source.kind(), PageSizeOf::of(source)});
        });
        window = std::make_unique<MainWindow>();
        window->setMinimumSize(600, 520);
        window->resize(600, 520);
        window->show();
        pages = window->findChild<AnimationWidget*>("pages");
        breadCrumb = window->findChild<BreadCrumbView*>("breadCrumb");
        mainMenu = window->findChild<DesktopMainMenuView*>("mainMenu");
        EXPECT_TRUE(wait_until([&] { return current() == "libraryMenu"; }));
        settle();
    }

    virtual void startupDevices(tavrolinde_test::fake_usb_scanner&) {}

    static core2::music_player& player() { return core2::music_player::instance(); }
    QString current() const { return pages == nullptr ? QString() : name(pages->currentWidget()); }
    ListView* list(const char* objectName) const { return window->findChild<ListView*>(objectName); }

    // Lets running slides and queued navigation end: no slide runs before or after a round
    // of the event loop.
    void settle()
    {
        EXPECT_TRUE(wait_until([&] {
            if (pages->isSliding())
                return false;
            QCoreApplication::processEvents();
            return !pages->isSliding();
        }));
    }

    void click(const char* slot)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot, Qt::DirectConnection));
    }
    // A double-click on the list's row, as the view reports one; the window acts on it from the
    // event loop.
    static void doubleClick(QAbstractItemView* view, int row)
    {
        ASSERT_NE(view->model(), nullptr);
        emit view->doubleClicked(view->model()->index(row, 0));
    }
    // A click on a main-menu row (0 search, 1 library, 2 shuffle, 3 identify), which also
    // selects it, then a wait for the page.
    void menuClick(int row, const char* page)
    {
        const QRect rect = mainMenu->visualRect(mainMenu->model()->index(row, 0));
        QTest::mouseClick(mainMenu->viewport(), Qt::LeftButton, {}, rect.center());
        ASSERT_TRUE(wait_until([&] { return current() == page; })) << "row " << row << " did not show " << page;
        settle();
    }
    // The window's name index, kept in the folder given.
    core2::fuzzy_indexer_thread& indexIn(const tavrolinde_test::temp_dir& folder)
    {
        auto& settings = core2::settings_store::instance();
        settings.set("tavrolinde_path", folder.path().string());
        settings.set("fuzzy_search_directory", (folder.path() / "search").string());
        settings.set("fuzzy_search_filename", "fuzzy.dat");
        return window->indexer();
    }

    // The playlist rows the search page lists for the text in its field, by name, once the hits
    // of that text and their records are in; {"-"} before.
    static QStringList playlistsListed(SearchView& search)
    {
        auto* model = qobject_cast<SearchModel*>(search.listView()->model());
        if (model == nullptr || model->isSearching() || model->shownText() != search.searchTop()->lineEdit()->text() ||
            !model->playlistsFetch()->isIdle())
            return QStringList{"-"};
        QStringList names;
        for (int row = 0; row < model->rowCount(); ++row) {
            std::unique_ptr<QObject> item(model->index(row, 0).data(Qt::DisplayRole).value<QObject*>());
            if (auto* playlist = qobject_cast<PlaylistItem*>(item.get()); playlist != nullptr && playlist->id() != 0)
                names << playlist->name();
        }
        return names;
    }

    // Posts a library edit and waits for its status.
    template <class Post> static int edit(Post post)
    {
        auto result = std::make_shared<std::atomic<int>>(-100);
        post([result](int status, int) { *result = status; });
        EXPECT_TRUE(wait_until([&] { return *result != -100; }));
        return result->load();
    }

    // Navigates and waits until the page is the stack's current one.
    void go(const char* slot, const char* page)
    {
        click(slot);
        ASSERT_TRUE(wait_until([&] { return current() == page; })) << slot << " did not show " << page;
        settle();
    }
    // Waits until the list's model has more than `rows` rows.
    QAbstractItemModel* filled(ListView* view, int rows = 20)
    {
        EXPECT_TRUE(wait_until([&] { return view->model() != nullptr && view->model()->rowCount() > rows; }));
        return view->model();
    }
    core2::song_metadata songAt(ListView* view, int row)
    {
        QModelIndex index = view->model()->index(row, 0);
        core2::song_metadata out;
        EXPECT_TRUE(wait_until([&] {
            std::unique_ptr<QObject> item(index.data(Qt::DisplayRole).value<QObject*>());
            auto* song = qobject_cast<SongItem*>(item.get());
            if (song == nullptr || song->song().id == 0)
                return false;
            out = song->song();
            return true;
        }));
        return out;
    }
    // The first row from `from` on whose song is on this computer.
    int localRow(ListView* view, int from = 0)
    {
        for (int row = from; row < view->model()->rowCount(); ++row)
            if (songAt(view, row).is_local)
                return row;
        ADD_FAILURE() << "no local song";
        return -1;
    }
    // Shows a list of songs from the library menu: the flat list the menu slot opens, or, with
    // `deeperPage`, the songs of its row `openRow` (a playlist's songs on their own page). Null
    // when the list never filled.
    ListView* openSongList(const char* menuSlot, const char* page, const char* deeperPage, int openRow)
    {
        if (current() != "libraryMenu")
            backToLibraryMenu();
        go(menuSlot, page);
        ListView* view = list(page);
        if (deeperPage == nullptr) {
            filled(view);
            return view;
        }
        filled(view, openRow);
        doubleClick(view, openRow);
        if (!wait_until([&] { return current() == deeperPage; }))
            return nullptr;
        settle();
        if (auto* playlist = window->findChild<PlaylistSongsView*>(deeperPage))
            view = playlist->songsList();
        else
            view = list(deeperPage);
        if (!wait_until([&] { return view->model() != nullptr && view->model()->rowCount() > 3; }))
            return nullptr;
        return view;
    }
    // A click on the library trail's first element: the trail is cut there and the library
    // menu comes back.
    void backToLibraryMenu()
    {
        BCWidget* row = breadCrumb->row(BreadCrumb::LibraryRow);
        ASSERT_NE(row, nullptr);
        const QList<BCElement*> elements = row->findChildren<BCElement*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_FALSE(elements.isEmpty());
        emit elements.first()->clicked(elements.first());
        ASSERT_TRUE(wait_until([&] { return current() == "libraryMenu"; }));
        settle();
    }
    QStringList trail() const
    {
        QStringList names;
        BCWidget* row = breadCrumb->row(breadCrumb->currentType());
        if (row == nullptr)
            return names;
        for (BCElement* element : row->findChildren<BCElement*>(QString(), Qt::FindDirectChildrenOnly))
            names << QString::fromLatin1(element->metaObject()->className());
        return names;
    }

    tavrolinde_test::fake_usb_scanner* scanner = nullptr;
    std::vector<std::string> peerRequests;
    // Kind and page size (-1: no pages) of every source handed to the player.
    std::vector<std::pair<int, int>> sources;
    std::unique_ptr<MainWindow> window;
    AnimationWidget* pages = nullptr;
    BreadCrumbView* breadCrumb = nullptr;
    DesktopMainMenuView* mainMenu = nullptr;
};

QRect inWindow(QWidget* widget, QWidget* window)
{
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

TEST_F(MainWindowTest, FrameHasTheFixedSizesAndStartsOnTheLibraryMenu)
{
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(pages->size(), QSize(503, 417));
    EXPECT_EQ(inWindow(pages, window.get()).topLeft(), QPoint(97, 24 + 29));
    EXPECT_EQ(window->findChild<QWidget*>("titleBar")->height(), 24);
    QWidget* nowPlaying = window->findChild<QWidget*>("nowPlayingButton");
    EXPECT_EQ(nowPlaying->size(), QSize(98, 29));
    EXPECT_EQ(inWindow(nowPlaying, window.get()).topLeft(), QPoint(0, 24));
    EXPECT_EQ(breadCrumb->height(), 29);
    EXPECT_EQ(window->findChild<QWidget*>("mainMenuDummyWidget")->width(), 97);
    EXPECT_EQ(mainMenu->visualRect(mainMenu->model()->index(0, 0)).size(), QSize(97, 80));
    QWidget* sync = window->findChild<QWidget*>("SyncInfoWidget");
    EXPECT_EQ(sync->size(), QSize(97, 30));
    EXPECT_EQ(inWindow(sync, window.get()).bottom(), 520 - 50 - 1);
    QWidget* bottom = window->findChild<QWidget*>("BottomView");
    EXPECT_EQ(bottom->height(), 50);
    EXPECT_EQ(inWindow(bottom, window.get()).top(), 470);

    // The start: the library trail, row 1 selected, the now-playing caption hidden.
    EXPECT_EQ(breadCrumb->currentType(), BreadCrumb::LibraryRow);
    EXPECT_EQ(trail(), QStringList{"BCLibraryElement"});
    EXPECT_EQ(mainMenu->currentIndex().row(), 1);
    EXPECT_EQ(pages->count(), 15);
    window->resize(1000, 700);
    QTest::qWait(100);
    EXPECT_EQ(pages->size(), QSize(903, 597));
}

TEST_F(MainWindowTest, SearchTwiceGivesOneElementAndOneSlide)
{
    QSignalSpy slides(pages, &QStackedWidget::currentChanged);
    click("onSearchClicked");
    click("onSearchClicked");
    ASSERT_TRUE(wait_until([&] { return current() == "SearchView"; }));
    settle();
    EXPECT_EQ(trail(), QStringList{"BCSearchElement"});
    EXPECT_EQ(slides.count(), 1);
    EXPECT_EQ(mainMenu->currentIndex().row(), 0);
}

TEST_F(MainWindowTest, LibraryTrailComesBackWithTheArtistsSongs)
{
    go("onArtistsClicked", "artistsList");
    ListView* artists = list("artistsList");
    filled(artists);
    doubleClick(artists, 2);
    ASSERT_TRUE(wait_until([&] { return current() == "artistSongsList"; }));
    settle();
    const QStringList libraryTrail{"BCLibraryElement", "BCArtistsElement", "BCArtistSongsElement"};
    EXPECT_EQ(trail(), libraryTrail);

    menuClick(0, "SearchView");
    EXPECT_EQ(mainMenu->currentIndex().row(), 0);
    menuClick(1, "artistSongsList");
    EXPECT_EQ(trail(), libraryTrail);
    EXPECT_EQ(mainMenu->currentIndex().row(), 1);
}

TEST_F(MainWindowTest, OpeningIdentifyPausesThePlayer)
{
    go("onSongsClicked", "songsList");
    ListView* songs = list("songsList");
    filled(songs);
    doubleClick(songs, localRow(songs));
    ASSERT_TRUE(wait_until([&] { return player().is_playing() && current() == "PlayerView"; }));
    settle();
    go("onIdentifyClicked", "IdentifyView");
    EXPECT_FALSE(player().is_playing());
    EXPECT_EQ(mainMenu->currentIndex().row(), 3);
}

// With the player on screen, both ways of showing it again only select the playing row.
TEST_F(MainWindowTest, ShowingThePlayerWhileItIsVisibleOnlyReselectsTheRow)
{
    go("onSongsClicked", "songsList");
    ListView* songs = list("songsList");
    filled(songs);
    doubleClick(songs, localRow(songs));
    ASSERT_TRUE(wait_until([&] { return current() == "PlayerView"; }));
    settle();
    const QStringList before = trail();
    QSignalSpy slides(pages, &QStackedWidget::currentChanged);
    for (const char* slot : {"showNowPlayingView", "showPlayerView"}) {
        SCOPED_TRACE(slot);
        mainMenu->selectRow(3);
        click(slot);
        settle();
        EXPECT_EQ(mainMenu->currentIndex().row(), 1);
        EXPECT_EQ(breadCrumb->currentType(), BreadCrumb::LibraryRow);
        EXPECT_EQ(trail(), before);
        EXPECT_EQ(current(), "PlayerView");
    }
    EXPECT_EQ(slides.count(), 0);
}

TEST_F(MainWindowTest, NavigationDuringASlideMovesNoPage)
{
    click("onShuffleClicked");
    click("onSearchClicked");
    // The first slide starts; the second request comes while it runs and is dropped.
    ASSERT_TRUE(wait_until([&] { return current() == "shuffleMenu"; }));
    settle();
    EXPECT_EQ(current(), "shuffleMenu");
    EXPECT_EQ(breadCrumb->currentType(), BreadCrumb::SearchRow);
}

// Double-click on row k plays that row's song with the list's source, shows the player under
// the library category and selects row 1.
TEST_F(MainWindowTest, DoubleClickOnASongRowPlaysThatSongFromEachList)
{
    struct Case
    {
        const char* menuSlot;
        const char* page;
        const char* deeperPage; // a deeper list first, or null
        int kind;
    };
    using source = core2::music_source_interface;
    const Case cases[] = {
        {"onSongsClicked", "songsList", nullptr, source::kind_list},
        {"onArtistsClicked", "artistsList", "artistSongsList", source::kind_artist},
        {"onAlbumsClicked", "albumsList", "albumSongsList", source::kind_album},
        {"onPlaylistsClicked", "playlistsList", "playlistSongsView", source::kind_playlist},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        ListView* view = openSongList(c.menuSlot, c.page, c.deeperPage, 1);
        ASSERT_NE(view, nullptr);
        // Among equal titles too, the row shown is the song that plays.
        const int row = localRow(view, std::min(3, view->model()->rowCount() - 1));
        ASSERT_GE(row, 0);
        const core2::song_metadata shown = songAt(view, row);
        sources.clear();
        doubleClick(view, row);
        ASSERT_TRUE(wait_until([&] { return current() == "PlayerView"; }));
        EXPECT_EQ(sources, (std::vector<std::pair<int, int>>{{c.kind, 100}}));
        EXPECT_EQ(player().current_song().id, shown.id);
        EXPECT_TRUE(player().is_playing());
        EXPECT_EQ(window->nowPlayingRow(), 1);
        EXPECT_EQ(mainMenu->currentIndex().row(), 1);
        EXPECT_EQ(breadCrumb->currentType(), BreadCrumb::LibraryRow);
        EXPECT_EQ(trail().last(), "BCNowPlayingElement");
        settle();
    }
}

TEST_F(MainWindowTest, ASongOnAnotherComputerIsRequestedOnceAndNotPlayed)
{
    go("onSongsClicked", "songsList");
    ListView* songs = list("songsList");
    filled(songs);
    int row = -1;
    core2::song_metadata remote;
    for (int r = 0; r < 30 && row < 0; ++r) {
        core2::song_metadata s = songAt(songs, r);
        if (!s.is_local) {
            row = r;
            remote = s;
        }
    }
    ASSERT_GE(row, 0);
    ASSERT_FALSE(SyncManager::instance().is_downloading(static_cast<int>(remote.id)));
    const std::int64_t before = player().current_song().id;
    doubleClick(songs, row);
    doubleClick(songs, row);
    settle();
    EXPECT_EQ(peerRequests, std::vector<std::string>{remote.server_id});
    EXPECT_TRUE(SyncManager::instance().is_downloading(static_cast<int>(remote.id)));
    EXPECT_EQ(player().current_song().id, before);
    EXPECT_EQ(current(), "songsList");
    SyncManager::instance().downloading_failed(static_cast<int>(remote.id));
}

// A song in two moods of ten songs each plays the first of them, starting with that song.
TEST_F(MainWindowTest, SimilarToPlaysTheFirstOfTheLargestMoodsFromTheClickedSong)
{
    const std::vector<std::int64_t>& ids = library().songs;
    const std::vector<std::int64_t> first(ids.begin() + 10, ids.begin() + 20);
    std::vector<std::int64_t> second{ids[14], ids[15]};
    second.insert(second.end(), ids.begin() + 20, ids.begin() + 28);
    desktop_test::use_mood_map({first, second});

    go("onShuffleClicked", "shuffleMenu");
    go("onSimilarToClicked", "similarToList");
    ListView* similar = list("similarToList");
    filled(similar, 17);
    // One of two neighbours is on this computer.
    int row = -1;
    core2::song_metadata clicked;
    for (int r = 0; r < similar->model()->rowCount() && row < 0; ++r) {
        const core2::song_metadata song = songAt(similar, r);
        if ((song.id == ids[14] || song.id == ids[15]) && song.is_local) {
            row = r;
            clicked = song;
        }
    }
    ASSERT_GE(row, 0);
    doubleClick(similar, row);
    ASSERT_TRUE(wait_until([&] { return current() == "PlayerView"; }));
    EXPECT_EQ(player().current_song().id, clicked.id);
    EXPECT_EQ(window->nowPlayingRow(), 2);
    EXPECT_EQ(breadCrumb->currentType(), BreadCrumb::ShuffleRow);
    // The next song comes from the first mood, which the second does not share.
    QMetaObject::invokeMethod(window->findChild<QObject*>("BottomView"), "onNext", Qt::DirectConnection);
    ASSERT_TRUE(wait_until([&] { return player().current_song().id != clicked.id; }));
    const std::int64_t next = player().current_song().id;
    EXPECT_NE(std::find(first.begin(), first.end(), next), first.end()) << next;
    EXPECT_EQ(std::find(second.begin(), second.end(), next), second.end()) << next;
}

// The list was taken from a map that knew the song; by the click the map no longer does.
TEST_F(MainWindowTest, SimilarToASongWithoutAMoodPlaysNothing)
{
    const std::vector<std::int64_t>& ids = library().songs;
    desktop_test::use_mood_map({std::vector<std::int64_t>(ids.begin() + 10, ids.begin() + 20)});
    go("onShuffleClicked", "shuffleMenu");
    go("onSimilarToClicked", "similarToList");
    ListView* similar = list("similarToList");
    filled(similar, 9);
    const int row = localRow(similar);
    ASSERT_GE(row, 0);
    desktop_test::use_mood_map({std::vector<std::int64_t>(ids.begin() + 30, ids.begin() + 40)});
    const QStringList before = trail();
    doubleClick(similar, row);
    settle();
    EXPECT_TRUE(sources.empty());
    EXPECT_FALSE(player().is_playing());
    EXPECT_EQ(current(), "similarToList");
    EXPECT_EQ(trail(), before);
}

// An artist hit opens the artist's songs inside the search trail; the library trail stays.
TEST_F(MainWindowTest, AnArtistHitExtendsTheSearchTrailOnly)
{
    useSearchIndex();
    go("onArtistsClicked", "artistsList");
    const QStringList libraryTrail = trail();
    menuClick(0, "SearchView");
    auto* search = window->findChild<SearchView*>("SearchView");
    QTest::keyClicks(search->searchTop()->lineEdit(), "Artist 0000003");
    ListView* hits = search->listView();
    int row = -1;
    ASSERT_TRUE(wait_until([&] {
        for (int r = 0; hits->model() != nullptr && r < hits->model()->rowCount(); ++r) {
            std::unique_ptr<QObject> item(hits->model()->index(r, 0).data(Qt::DisplayRole).value<QObject*>());
            auto* artist = qobject_cast<ArtistItem*>(item.get());
            if (artist != nullptr && artist->name() == "Artist 0000003") {
                row = r;
                return true;
            }
        }
        return false;
    }));
    settle();
    doubleClick(hits, row);
    ASSERT_TRUE(wait_until([&] { return current() == "artistSongsList"; }));
    EXPECT_EQ(breadCrumb->currentType(), BreadCrumb::SearchRow);
    EXPECT_EQ(trail(), (QStringList{"BCSearchElement", "BCArtistSongsElement"}));
    settle();
    menuClick(1, "artistsList");
    EXPECT_EQ(trail(), libraryTrail);
}

// The search page follows the playlists' names as they change, before the index does and after
// it is built again; a playlist deleted is never listed, and its page, opened anyway (a click
// that raced the delete), leaves at once.
TEST_F(MainWindowTest, TheSearchFollowsAPlaylistRenamedAndDeleted)
{
    static tavrolinde_test::temp_dir index_folder;
    auto& settings = core2::settings_store::instance();
    core2::fuzzy_indexer_thread& indexer = indexIn(index_folder);
    const int id = edit([](auto done) { core2::core::instance().create_playlist("Zebra Beats", 0, done); });
    ASSERT_GT(id, 0);

    menuClick(0, "SearchView");
    auto* search = window->findChild<SearchView*>("SearchView");
    QLineEdit& field = *search->searchTop()->lineEdit();
    auto listed = [&] { return playlistsListed(*search); };
    QTest::keyClicks(&field, "zebra");
    // Found once the index has it: the build after the edit shows it without a keystroke.
    ASSERT_TRUE(wait_until([&] { return listed() == QStringList{"Zebra Beats"}; })) << listed().join(", ").toStdString();

    ASSERT_EQ(edit([&](auto done) { core2::core::instance().rename_playlist(id, "Quokka Grooves", 0, done); }), 0);
    ASSERT_TRUE(wait_until([&] { return !listed().contains("Zebra Beats") && !indexer.is_running(); }))
        << listed().join(", ").toStdString();
    field.setText("quokka");
    ASSERT_TRUE(wait_until([&] { return listed() == QStringList{"Quokka Grooves"}; }))
        << listed().join(", ").toStdString();

    // While an import runs, the index is not built again: the page alone drops the playlist,
    // which the index still finds.
    const std::string running = settings.get_cached("importers_count");
    settings.set("importers_count", "1");
    const int builds = indexer.builds_started();
    auto* model = qobject_cast<SearchModel*>(search->listView()->model());
    QSignalSpy searched(model, &SearchModel::hitsShown);
    EXPECT_GE(edit([&](auto done) { core2::core::instance().delete_playlist(id, 0, done); }), 0);
    ASSERT_TRUE(wait_until([&] { return searched.count() > 0 && listed().isEmpty(); }))
        << listed().join(", ").toStdString();
    EXPECT_EQ(model->hits().size(), 1u);
    EXPECT_EQ(model->rowCount(), 0);

    // Opened all the same: the page goes, and so does the playlist from the trail.
    breadCrumb->appendElement(BreadCrumb::SearchRow, new BCPlaylistSongsElement(id, "Quokka Grooves"));
    ASSERT_TRUE(wait_until([&] { return current() == "playlistSongsView"; }));
    ASSERT_TRUE(wait_until([&] { return current() == "SearchView" && !pages->isSliding(); }));
    settle();
    EXPECT_EQ(trail(), QStringList{"BCSearchElement"});
    EXPECT_EQ(indexer.builds_started(), builds);
    settings.set("importers_count", running.empty() ? "0" : running);
}

// The user renames Alpha, then deletes it, each time opening Beta before the busy library
// answers: the answer changes Alpha wherever a trail holds it, never Beta's page or element.
TEST_F(MainWindowTest, APlaylistsRenameOrDeletionChangesOnlyWhatShowsThatPlaylist)
{
    const int alpha = edit([](auto done) { core2::core::instance().create_playlist("Alpha", 0, done); });
    const int beta = edit([](auto done) { core2::core::instance().create_playlist("Beta", 0, done); });
    ASSERT_GT(alpha, 0);
    ASSERT_GT(beta, 0);
    auto* page = window->findChild<PlaylistSongsView*>("playlistSongsView");
    ASSERT_NE(page, nullptr);
    // The playlists a row holds, as "id name".
    auto playlists = [&](BreadCrumb::BCType type) {
        QStringList held;
        for (BCElement* element : breadCrumb->row(type)->elementList())
            if (auto* playlist = qobject_cast<BCPlaylistSongsElement*>(element))
                held << QStringLiteral("%1 %2").arg(playlist->getId()).arg(playlist->getName());
        return held;
    };
    const QString alphaHeld = QStringLiteral("%1 Alpha").arg(alpha);
    const QString betaHeld = QStringLiteral("%1 Beta").arg(beta);
    const QString renamedHeld = QStringLiteral("%1 Alpha renamed").arg(alpha);
    // The search trail reached Alpha too.
    breadCrumb->appendElement(BreadCrumb::SearchRow, new BCSearchElement);
    breadCrumb->appendElement(BreadCrumb::SearchRow, new BCPlaylistSongsElement(alpha, "Alpha"));
    settle();
    go("onLibraryClicked", "libraryMenu");
    go("onPlaylistsClicked", "playlistsList");
    auto open = [&](int id, const QString& name) {
        if (playlists(BreadCrumb::LibraryRow).size() > 0) {
            BCElement* list = breadCrumb->row(BreadCrumb::LibraryRow)->elementList().at(1);
            emit list->clicked(list);
            ASSERT_TRUE(wait_until([&] { return current() == "playlistsList"; }));
            settle();
        }
        breadCrumb->appendElement(BreadCrumb::LibraryRow, new BCPlaylistSongsElement(id, name));
        ASSERT_TRUE(wait_until([&] { return current() == "playlistSongsView" && page->playlistId() == id; }));
        settle();
    };

    open(alpha, "Alpha");
    ASSERT_EQ(playlists(BreadCrumb::SearchRow), QStringList{alphaHeld});
    {
        test_support::library_worker_gate gate;
        desktop_test::modal_closer closer;
        closer.then_enter("Alpha renamed");
        QCppCore::instance().onPlaylistRename();
        ASSERT_EQ(closer.seen().size(), 1u);
        open(beta, "Beta");
    }
    ASSERT_TRUE(wait_until([&] { return playlists(BreadCrumb::SearchRow) == QStringList{renamedHeld}; }))
        << playlists(BreadCrumb::SearchRow).join(", ").toStdString();
    settle();
    EXPECT_EQ(playlists(BreadCrumb::LibraryRow), QStringList{betaHeld});
    EXPECT_EQ(page->name(), "Beta");

    open(alpha, "Alpha renamed");
    {
        test_support::library_worker_gate gate;
        desktop_test::modal_closer closer;
        closer.then_press("&Yes");
        QCppCore::instance().onPlaylistDelete();
        ASSERT_EQ(closer.seen().size(), 1u);
        open(beta, "Beta");
    }
    ASSERT_TRUE(wait_until([&] { return playlists(BreadCrumb::SearchRow).isEmpty(); }));
    settle();
    EXPECT_EQ(trail(), (QStringList{"BCLibraryElement", "BCPlaylistsElement", "BCPlaylistSongsElement"}));
    EXPECT_EQ(playlists(BreadCrumb::LibraryRow), QStringList{betaHeld});
    EXPECT_EQ(current(), "playlistSongsView");
    EXPECT_EQ(page->playlistId(), beta);
    EXPECT_GE(edit([&](auto done) { core2::core::instance().delete_playlist(beta, 0, done); }), 0);
}

// A playlist's hit follows the playlist's songs as the library's list of playlists does: read
// again when the search page comes back and when the library changes, whether or not the change
// sends a notice, without typing.
// Another hit that comes with a new playlist's name leaves the current row on its own hit.
TEST_F(MainWindowTest, AHitFollowsItsPlaylistsSongsAndKeepsItsRow)
{
    static tavrolinde_test::temp_dir index_folder;
    core2::fuzzy_indexer_thread& indexer = indexIn(index_folder);
    const int zebra = edit([](auto done) { core2::core::instance().create_playlist("Zebra Beats", 0, done); });
    ASSERT_GT(zebra, 0);

    menuClick(0, "SearchView");
    auto* search = window->findChild<SearchView*>("SearchView");
    QLineEdit& field = *search->searchTop()->lineEdit();
    ListView& hits = *search->listView();
    auto* model = qobject_cast<SearchModel*>(hits.model());
    ASSERT_NE(model, nullptr);
    auto listed = [&] { return playlistsListed(*search); };
    // The row of the playlist's hit, and the number of songs it shows; -1 while not shown.
    auto rowOf = [&](int id) {
        for (int row = 0; row < model->rowCount(); ++row) {
            std::unique_ptr<QObject> item(model->index(row, 0).data(Qt::DisplayRole).value<QObject*>());
            if (auto* playlist = qobject_cast<PlaylistItem*>(item.get()); playlist != nullptr && playlist->id() == id)
                return row;
        }
        return -1;
    };
    auto songsShown = [&] {
        bool found = false;
        const core2::playlist_metadata record = model->playlistsFetch()->get(zebra, found);
        return listed() != QStringList{"-"} && found && rowOf(zebra) >= 0 ? record.song_count : -1;
    };
    auto addSongs = [&](std::vector<std::int64_t> songs) {
        EXPECT_EQ(edit([&](auto done) { core2::core::instance().insert_songs_to_playlist(songs, -1, zebra, 0, done); }),
                  0);
    };
    QTest::keyClicks(&field, "zebra");
    ASSERT_TRUE(wait_until([&] { return listed() == QStringList{"Zebra Beats"} && !indexer.is_running(); }))
        << listed().join(", ").toStdString();
    ASSERT_EQ(songsShown(), 0);

    // Three songs added on the playlist's own page, opened from the hit; back on the search page
    // the hit shows them.
    const int row = rowOf(zebra);
    doubleClick(&hits, row);
    ASSERT_TRUE(wait_until([&] { return current() == "playlistSongsView"; }));
    settle();
    addSongs({library().songs[0], library().songs[1], library().songs[2]});
    const QList<BCElement*> trail =
        breadCrumb->row(BreadCrumb::SearchRow)->findChildren<BCElement*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(trail.isEmpty());
    emit trail.first()->clicked(trail.first());
    ASSERT_TRUE(wait_until([&] { return current() == "SearchView"; }));
    settle();
    EXPECT_EQ(field.text(), "zebra");
    ASSERT_TRUE(wait_until([&] { return songsShown() == 3; })) << songsShown();

    // Changes that send no notice, made while the page is shown, reach it: a song added through
    // the library's own calls, and one written on another connection to the library (this
    // thread's) as a sync's merge writes.
    addSongs({library().songs[3]});
    ASSERT_TRUE(wait_until([&] { return songsShown() == 4; })) << songsShown();
    ASSERT_TRUE(core2::dbo_manager::instance().dbo(0)->exec(
        "INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, pls_song_order) VALUES (" + std::to_string(zebra) +
        ", " + std::to_string(library().songs[4]) + ", 4)"));
    ASSERT_TRUE(wait_until([&] { return songsShown() == 5; })) << songsShown();
    settle();
    EXPECT_TRUE(desktop_test::save_screen(window.get(), "ui8-window-600x520-search-playlist-hit-followed"));

    // A change the library reports while the page is shown (a sync brought songs) reaches it too.
    hits.selectionModel()->setCurrentIndex(model->index(rowOf(zebra), 0), QItemSelectionModel::ClearAndSelect);
    addSongs({library().songs[5]});
    QCppCore::instance().onUpdateView();
    ASSERT_TRUE(wait_until([&] { return songsShown() == 6; })) << songsShown();

    // A new playlist the text finds: the text is searched again at the edit and with the new
    // index; the current row and the selection stay on the first playlist's hit.
    const int builds = indexer.builds_started();
    const int tunes = edit([](auto done) { core2::core::instance().create_playlist("Zebra Tunes", 0, done); });
    ASSERT_GT(tunes, 0);
    ASSERT_TRUE(wait_until([&] {
        return indexer.builds_started() > builds && !indexer.is_running() && listed().contains("Zebra Tunes");
    })) << listed().join(", ").toStdString();
    const int now = rowOf(zebra);
    ASSERT_GE(now, 0);
    EXPECT_EQ(hits.selectionModel()->currentIndex().row(), now);
    ASSERT_EQ(hits.selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(hits.selectionModel()->selectedRows()[0].row(), now);

    for (int id : {zebra, tunes})
        EXPECT_GE(edit([id](auto done) { core2::core::instance().delete_playlist(id, 0, done); }), 0);
    settle();
}

TEST_F(MainWindowTest, SmartShuffleWithoutAMoodMapPlaysNothingAndKeepsTheTrail)
{
    // An empty map, also when an earlier test of this process loaded one.
    desktop_test::use_moods(0);
    go("onShuffleClicked", "shuffleMenu");
    const QStringList before = trail();
    renderers()->take();
    click("onTavrolindeShuffleClicked");
    settle();
    EXPECT_EQ(trail(), before);
    EXPECT_EQ(current(), "shuffleMenu");
    EXPECT_FALSE(player().is_playing());
}

// The list's model is reset after the double-click and before the window acts on it: what plays
// or opens is what the clicked row showed.
TEST_F(MainWindowTest, AResetBetweenTheClickAndItsSlotChangesNothingThatPlaysOrOpens)
{
    useSearchIndex();
    struct Case
    {
        const char* what;
        // Shows the list and returns it.
        std::function<ListView*()> open;
        // What comes between the click and the window's slot.
        std::function<void(ListView*)> reset;
    };
    std::int64_t added = 0;
    auto addAbove = [&] {
        ASSERT_TRUE(libtest::on_library_worker([&](orm::dbo& db) {
            added = libtest::add_song(db, "  added first", library().artists[0], 0, 0);
        }));
        ASSERT_NE(added, 0);
    };
    const Case cases[] = {
        {"an import's recount, a song added above",
         [&] { return openSongList("onSongsClicked", "songsList", nullptr, 0); },
         [&](ListView* view) {
             addAbove();
             recount(view, view->model()->rowCount() + 1);
         }},
        {"a new visit", [&] { return openSongList("onSongsClicked", "songsList", nullptr, 0); },
         [](ListView* view) { view->changeModel(new SongsModel); }},
        {"the hits of the next text",
         [&]() -> ListView* {
             menuClick(0, "SearchView");
             auto* search = window->findChild<SearchView*>("SearchView");
             QTest::keyClicks(search->searchTop()->lineEdit(), "Title");
             EXPECT_TRUE(wait_until([&] { return search->model()->shownText() == "Title"; }));
             return search->listView();
         },
         [&](ListView*) { window->findChild<SearchView*>("SearchView")->searchTop()->lineEdit()->clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListView* view = c.open();
        ASSERT_NE(view, nullptr);
        filled(view, 5);
        const int row = localRow(view, 3);
        ASSERT_GE(row, 0);
        const core2::song_metadata shown = songAt(view, row);
        doubleClick(view, row);
        c.reset(view);
        EXPECT_TRUE(wait_until([&] { return current() == "PlayerView"; }));
        EXPECT_EQ(player().current_song().id, shown.id);
        player().pause();
        settle();
        if (added != 0) {
            ASSERT_TRUE(libtest::on_library_worker([&](orm::dbo& db) {
                db.exec("DELETE FROM songs WHERE song_id = " + std::to_string(added));
            }));
            added = 0;
        }
    }

    // A row that opens a list opens the one it showed.
    backToLibraryMenu();
    go("onArtistsClicked", "artistsList");
    ListView* artists = list("artistsList");
    filled(artists, 3);
    std::int64_t artist = 0;
    ASSERT_TRUE(wait_until([&] { return (artist = recordAt(artists, 2)) > 0; }));
    doubleClick(artists, 2);
    recount(artists, artists->model()->rowCount() + 1);
    ASSERT_TRUE(wait_until([&] { return current() == "artistSongsList"; }));
    auto* opened = qobject_cast<BCNamedSongsElement*>(breadCrumb->lastElement());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->getId(), artist);
    settle();
}

// An import changes the lists' counts many times a second. A double-click whose two presses
// straddle such a change plays or opens what the row showed at the first press.
TEST_F(MainWindowTest, ADoubleClickAcrossACountChangePlaysOrOpensTheRowItShowed)
{
    // A double-click as a person makes it, on the row's middle: a click, then `between`, then
    // the second press, the double click and its release.
    auto doubleClickAcross = [](ListView* view, int row, const std::function<void()>& between) {
        const QPoint at = view->visualRect(view->model()->index(row, 0)).center();
        ASSERT_TRUE(view->viewport()->rect().contains(at));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        between();
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
    };
    std::vector<std::int64_t> added;
    auto addSong = [&](const std::string& title, std::int64_t artist, std::int64_t album, int track) {
        ASSERT_TRUE(libtest::on_library_worker(
            [&](orm::dbo& db) { added.push_back(libtest::add_song(db, title, artist, album, track)); }));
        ASSERT_NE(added.back(), 0);
    };
    struct Case
    {
        const char* what;
        const char* menuSlot;
        const char* page;
        const char* deeperPage;
        // Between the presses: the import adds a song at the end of the list, and the list
        // hears of it.
        bool countedNow;
    };
    const Case cases[] = {
        // The count read of the import reaches the list between the presses.
        {"songs, counted between the presses", "onSongsClicked", "songsList", nullptr, true},
        // The import's commit, which the list hears of: the count and the rows read again, with
        // the event loop running.
        {"songs, an import's commit", "onSongsClicked", "songsList", nullptr, false},
        {"an album's songs, an import's commit", "onAlbumsClicked", "albumsList", "albumSongsList", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListView* view = openSongList(c.menuSlot, c.page, c.deeperPage, 2);
        ASSERT_NE(view, nullptr);
        const int row = localRow(view, 2);
        ASSERT_GE(row, 0);
        const core2::song_metadata shown = songAt(view, row);
        const int rows = view->model()->rowCount();
        // Last in title order, and last in its album by track.
        addSong("zzz added last", shown.artist_id, c.deeperPage == nullptr ? 0 : shown.album_id, 999);
        doubleClickAcross(view, row, [&] {
            if (c.countedNow) {
                recount(view, rows + 1);
                return;
            }
            ASSERT_TRUE(wait_until([&] { return view->model()->rowCount() == rows + 1; }));
        });
        EXPECT_TRUE(wait_until([&] { return current() == "PlayerView" && player().current_song().id == shown.id; }))
            << current().toStdString() << " " << player().current_song().id << " " << shown.id;
        player().pause();
        settle();
    }

    // A row that opens a list opens the one it showed.
    backToLibraryMenu();
    go("onArtistsClicked", "artistsList");
    ListView* artists = list("artistsList");
    filled(artists, 3);
    std::int64_t artist = 0;
    ASSERT_TRUE(wait_until([&] { return (artist = recordAt(artists, 2)) > 0; }));
    doubleClickAcross(artists, 2, [&] { recount(artists, artists->model()->rowCount() + 1); });
    ASSERT_TRUE(wait_until([&] { return current() == "artistSongsList"; }));
    auto* opened = qobject_cast<BCNamedSongsElement*>(breadCrumb->lastElement());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->getId(), artist);
    settle();

    for (std::int64_t song : added)
        ASSERT_TRUE(libtest::on_library_worker(
            [&](orm::dbo& db) { db.exec("DELETE FROM songs WHERE song_id = " + std::to_string(song)); }));
}

// A row whose record has not come yet shows "<unknown>": a double-click on it plays and opens
// nothing, and the song playing goes on.
TEST_F(MainWindowTest, ARowWithoutItsRecordPlaysAndOpensNothing)
{
    useSearchIndex();
    go("onSongsClicked", "songsList");
    ListView* songs = list("songsList");
    filled(songs);
    const core2::song_metadata playing = songAt(songs, localRow(songs));
    doubleClick(songs, localRow(songs));
    ASSERT_TRUE(
        wait_until([&] { return current() == "PlayerView" && player().current_song().id == playing.id; }));
    settle();
    ASSERT_TRUE(player().is_playing());
    sources.clear();
    const QStringList playingTrail = trail();
    auto expectNothingDone = [&](const QStringList& trailBefore) {
        settle();
        EXPECT_TRUE(sources.empty());
        EXPECT_EQ(player().current_song().id, playing.id);
        EXPECT_TRUE(player().is_playing());
        EXPECT_EQ(trail(), trailBefore);
    };

    {
        SCOPED_TRACE("a song far below the rows read");
        ASSERT_EQ(recordAt(songs, 1100), 0);
        doubleClick(songs, 1100);
        expectNothingDone(playingTrail);
    }
    {
        SCOPED_TRACE("a search hit whose record is not fetched");
        menuClick(0, "SearchView");
        auto* search = window->findChild<SearchView*>("SearchView");
        QTest::keyClicks(search->searchTop()->lineEdit(), "Title");
        ASSERT_TRUE(wait_until([&] { return search->model()->shownText() == "Title"; }));
        ListView* hits = search->listView();
        // Records are fetched for the rows painted, a page of hits at a time.
        const int last = hits->model()->rowCount() - 1;
        ASSERT_GT(last, 3 * SearchModel::hitPageSize);
        settle();
        const QStringList searchTrail = trail();
        ASSERT_EQ(recordAt(hits, last), 0);
        doubleClick(hits, last);
        expectNothingDone(searchTrail);
    }
    {
        SCOPED_TRACE("an artist row a recount added, not read yet");
        backToLibraryMenu();
        go("onArtistsClicked", "artistsList");
        ListView* artists = list("artistsList");
        filled(artists, 3);
        settle();
        const QStringList artistsTrail = trail();
        recount(artists, artists->model()->rowCount() + 1);
        const int added = artists->model()->rowCount() - 1;
        ASSERT_EQ(recordAt(artists, added), 0);
        doubleClick(artists, added);
        expectNothingDone(artistsTrail);
        EXPECT_EQ(current(), "artistsList");
    }
}

TEST_F(MainWindowTest, ImportEndStartsTheIndexUnlessAnImportRuns)
{
    // Where start-up would put the index, so that the build really runs.
    static tavrolinde_test::temp_dir index_folder;
    core2::settings_store::instance().set("tavrolinde_path", index_folder.path().string());
    core2::settings_store::instance().set("fuzzy_search_directory", (index_folder.path() / "search").string());
    core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
    core2::fuzzy_indexer_thread& indexer = window->indexer();
    const int before = indexer.builds_started();
    // Another import still runs: its own end will start the build.
    auto& settings = core2::settings_store::instance();
    const std::string running = settings.get_cached("importers_count");
    settings.set("importers_count", "1");
    ASSERT_TRUE(core2::import_manager::instance().is_importing());
    emit QCppCore::instance().importerFinished();
    settle();
    settings.set("importers_count", running.empty() ? "0" : running);
    EXPECT_EQ(indexer.builds_started(), before);

    ASSERT_FALSE(core2::import_manager::instance().is_importing());
    emit QCppCore::instance().importerFinished();
    ASSERT_TRUE(wait_until([&] { return indexer.builds_started() == before + 1; }));
    // Closing the window while the build may still run stops and joins it first.
    emit QCppCore::instance().importerFinished();
    QTest::qWait(20);
    window.reset();
}

// The library changes without a notice: the list on screen reads it again, the hidden one not.
TEST_F(MainWindowTest, RefreshReloadsOnlyTheVisibleList)
{
    go("onArtistsClicked", "artistsList");
    ListView* artists = list("artistsList");
    filled(artists);
    backToLibraryMenu();
    go("onSongsClicked", "songsList");
    ListView* songs = list("songsList");
    filled(songs);
    settle();
    ASSERT_NE(artists->model(), nullptr);
    auto* songsModel = qobject_cast<PagedListModel*>(songs->model());
    auto* artistsModel = qobject_cast<PagedListModel*>(artists->model());
    ASSERT_TRUE(songsModel != nullptr && artistsModel != nullptr);
    QSignalSpy songCounts(songsModel, &PagedListModel::countReceived);
    QSignalSpy artistCounts(artistsModel, &PagedListModel::countReceived);
    // A change that sends no notice: a song written on another connection to the library (this
    // thread's), as a sync's merge writes one.
    const int rows = songsModel->rowCount();
    const std::int64_t added =
        libtest::add_song(*core2::dbo_manager::instance().dbo(0), "zzz added unnoticed", library().artists[0], 0, 1);
    ASSERT_NE(added, 0);
    EXPECT_TRUE(wait_until([&] { return songCounts.count() > 0 && songsModel->rowCount() == rows + 1; }));
    settle();
    EXPECT_EQ(artistCounts.count(), 0);
    ASSERT_TRUE(core2::dbo_manager::instance().dbo(0)->exec("DELETE FROM songs WHERE song_id = " + std::to_string(added)));
    EXPECT_TRUE(wait_until([&] { return songsModel->rowCount() == rows; }));
}

// The bridge to the core services is the process's: a window made after another one ended still
// hears of the library's changes, as the first did.
TEST_F(MainWindowTest, AWindowMadeAfterAnotherStillHearsOfTheLibrarysChanges)
{
    window.reset();
    makeWindow();
    go("onSongsClicked", "songsList");
    auto* songs = qobject_cast<PagedListModel*>(filled(list("songsList")));
    ASSERT_NE(songs, nullptr);
    const int rows = songs->rowCount();
    const std::int64_t added = libtest::add_song(*core2::dbo_manager::instance().dbo(0),
                                                 "zzz added unnoticed", library().artists[0], 0, 1);
    ASSERT_NE(added, 0);
    EXPECT_TRUE(wait_until([&] { return songs->rowCount() == rows + 1; }));
    ASSERT_TRUE(core2::dbo_manager::instance().dbo(0)->exec("DELETE FROM songs WHERE song_id = " +
                                                            std::to_string(added)));
    EXPECT_TRUE(wait_until([&] { return songs->rowCount() == rows; }));
}

// The library changes under an open list, which has not read it again yet: the row clicked
// plays the song it shows, though that song has moved down a row.
TEST_F(MainWindowTest, AfterALibraryChangeTheClickedRowPlaysTheSongItShows)
{
    struct Case
    {
        const char* menuSlot;
        const char* page;
        const char* deeperPage;
    };
    const Case cases[] = {
        {"onSongsClicked", "songsList", nullptr},
        {"onAlbumsClicked", "albumsList", "albumSongsList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        ListView* view = openSongList(c.menuSlot, c.page, c.deeperPage, 2);
        ASSERT_NE(view, nullptr);
        const int row = localRow(view);
        ASSERT_GE(row, 0);
        const core2::song_metadata shown = songAt(view, row);
        // First in title order, and first in its album by track.
        std::int64_t added = 0;
        ASSERT_TRUE(libtest::on_library_worker(
            [&](orm::dbo& db) { added = libtest::add_song(db, "AAA added", shown.artist_id, shown.album_id, 0); }));
        ASSERT_NE(added, 0);
        doubleClick(view, row);
        EXPECT_TRUE(wait_until([&] { return current() == "PlayerView"; }));
        EXPECT_EQ(player().current_song().id, shown.id);
        player().pause();
        settle();
        ASSERT_TRUE(libtest::on_library_worker(
            [&](orm::dbo& db) { db.exec("DELETE FROM songs WHERE song_id = " + std::to_string(added)); }));
    }
}

// The library changed above the clicked row and the list has not read it again: Next after the
// clicked song plays the song that follows it in the list, in the songs list and in a playlist
// where the clicked song stands twice in a row (its second entry clicked).
TEST_F(MainWindowTest, NextAfterAClickPlaysTheSongThatFollowsTheClickedOneInTheList)
{
    struct Case
    {
        const char* what;
        bool playlist;
        // Added above after the list read it; else added before and removed above after.
        bool added;
    };
    const Case cases[] = {
        {"songs, added above", false, true},
        {"songs, removed above", false, false},
        {"playlist, added above", true, true},
        {"playlist, removed above", true, false},
    };
    auto* playlistPage = window->findChild<PlaylistSongsView*>("playlistSongsView");
    ASSERT_NE(playlistPage, nullptr);
    // The first playlist in name order, which the playlists list shows first.
    std::int64_t playlist = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t added = 0;
        auto add = [&] {
            ASSERT_TRUE(libtest::on_library_worker([&](orm::dbo& db) {
                if (!c.playlist) {
                    added = libtest::add_song(db, "  added first", library().artists[0], 0, 0);
                    return;
                }
                // Playlist ids and entry positions are the library's own numbers.
                db.exec("INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, pls_song_order) VALUES (" +
                        std::to_string(playlist) + ", " + std::to_string(library().songs[0]) + ", 1)");
                added = 1;
            }));
            ASSERT_NE(added, 0);
        };
        auto remove = [&] {
            ASSERT_TRUE(libtest::on_library_worker([&](orm::dbo& db) {
                db.exec(c.playlist ? "DELETE FROM playlist_songs WHERE pls_playlist_id = " +
                                         std::to_string(playlist) + " AND pls_song_order = 1"
                                   : "DELETE FROM songs WHERE song_id = " + std::to_string(added));
            }));
            added = 0;
        };
        if (c.playlist && playlist == 0) {
            ListView* first = openSongList("onPlaylistsClicked", "playlistsList", "playlistSongsView", 0);
            ASSERT_NE(first, nullptr);
            playlist = playlistPage->playlistId();
        }
        if (!c.added)
            add();
        ListView* view = c.playlist
                             ? openSongList("onPlaylistsClicked", "playlistsList", "playlistSongsView", 0)
                             : openSongList("onSongsClicked", "songsList", nullptr, 0);
        ASSERT_NE(view, nullptr);
        if (c.playlist) {
            ASSERT_EQ(playlistPage->playlistId(), playlist);
        }
        // A local song whose row is not the first; in the playlist, one that stands in the row
        // above too.
        int row = -1;
        for (int r = 1; row < 0 && r + 1 < view->model()->rowCount(); ++r)
            if (songAt(view, r).is_local && (!c.playlist || songAt(view, r - 1).id == songAt(view, r).id))
                row = r;
        ASSERT_GE(row, 1);
        const std::int64_t shown = songAt(view, row).id;
        const std::int64_t following = songAt(view, row + 1).id;
        if (c.added)
            add();
        else
            remove();
        doubleClick(view, row);
        ASSERT_TRUE(
            wait_until([&] { return current() == "PlayerView" && player().current_song().id == shown; }));
        QMetaObject::invokeMethod(window->findChild<QObject*>("BottomView"), "onNext", Qt::DirectConnection);
        EXPECT_EQ(player().current_song().id, following);
        player().pause();
        settle();
        if (added != 0)
            remove();
    }
}

// Volume Up and Volume Down of the title bar's menu, heard: the player's FFmpeg renderer plays a
// steady song into a test device, and the level of each buffer it plays tells the volume.
TEST_F(MainWindowTest, VolumeStepsStartFromTheVolumeThePlayerPlaysAt)
{
    tavrolinde_test::temp_dir folder;
    constexpr int level = 8000;
    audio_test::writeRaw(folder.file("steady.raw"), std::vector<std::int16_t>(44100 * 60, level));
    ASSERT_TRUE(
        audio_test::runFfmpeg({"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", folder.file("steady.raw"),
                               "-c:a", "flac", folder.file("steady.flac")}));
    const std::string steady = folder.file("steady.flac");
    const std::string missing = folder.file("missing.flac");
    auto device = VirtualAudioDevice::create({.framesPerBuffer = 441, .threaded = false});
    device->install();
    // A kind after the test renderer's, which is told not to open these two files.
    constexpr int sound_kind = playertest::fake_kind + 10;
    static const bool registered = [] {
        core2::register_renderer(sound_kind, core2::create_ffmpeg_renderer);
        return true;
    }();
    ASSERT_TRUE(registered);
    player().create_renderer(sound_kind);
    const auto openable = [](std::set<std::string> files) {
        std::lock_guard guard(renderers()->mutex);
        renderers()->unopenable = std::move(files);
    };
    openable({steady, missing});
    // As the test ends, the renderer lets go of the device: a song that does not open leaves it
    // without a graph.
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        player().jump(new playertest::memory_source({playertest::song(missing)}));
        player().play();
        EXPECT_TRUE(wait_until([&] { return !player().is_playing(); }));
        openable({});
    });

    QAction* up = nullptr;
    QAction* down = nullptr;
    for (QAction* action :
         window->findChild<TitleBarMenuButton*>("titleBarMenuButton")->playbackMenu()->actions()) {
        if (action->text() == "Volume Up")
            up = action;
        if (action->text() == "Volume Down")
            down = action;
    }
    ASSERT_TRUE(up != nullptr && down != nullptr);
    // Whether the buffers played come to the level the volume makes of the song's (the loudest
    // sample of the last one kept in `heard`).
    int heard = 0;
    const auto plays_at = [&](double volume) {
        const int expected = (level * static_cast<int>(volume * 256) + 128) >> 8;
        return wait_until([&] {
            device->clearPlayed();
            if (device->pump() != AudioOutput::Continue)
                return false;
            heard = 0;
            for (std::int16_t sample : device->played())
                heard = std::max(heard, std::abs(int(sample)));
            return heard == expected;
        });
    };

    // The first song plays at a new graph's volume; the steps go from there.
    player().jump(new playertest::memory_source({playertest::song(steady)}));
    player().play();
    ASSERT_TRUE(wait_until([&] { return player().is_playing(); }));
    EXPECT_TRUE(plays_at(0.5)) << heard;
    up->trigger();
    EXPECT_TRUE(plays_at(0.6)) << heard;
    down->trigger();
    down->trigger();
    EXPECT_TRUE(plays_at(0.4)) << heard;

    // After a song that did not open, the next one plays at the volume set, and steps from it.
    player().jump(new playertest::memory_source({playertest::song(missing), playertest::song(steady)}));
    player().play();
    ASSERT_TRUE(
        wait_until([&] { return player().is_playing() && player().current_song().file_name == steady; }));
    EXPECT_TRUE(plays_at(0.4)) << heard;
    down->trigger();
    EXPECT_TRUE(plays_at(0.3)) << heard;
    for (int step = 0; step < 10; ++step)
        up->trigger();
    EXPECT_TRUE(plays_at(1.0)) << heard;
}

// The screen run's pictures of the window at both sizes; nothing is saved otherwise. The
// screen run gives this test a process of its own, so that its window has a bridge whose
// cover loader runs.
TEST_F(MainWindowTest, ScreensOfTheWindow)
{
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "no screen run";
    // The shuffle menu without a map: its first two entries faded.
    desktop_test::use_moods(0);
    // Some names with "lo" in them, for the search picture.
    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    ASSERT_TRUE(db.exec("UPDATE songs SET song_title = 'Lonely Road ' || song_id WHERE song_id % 150 = 1"));
    ASSERT_TRUE(db.exec("UPDATE artists SET artist_name = 'Lola ' || artist_name WHERE artist_id % 10 = 1"));
    ASSERT_TRUE(db.exec("UPDATE albums SET album_name = 'Slow ' || album_name WHERE album_id % 25 = 1"));
    // Covers for the albums that have one (every second album): a picture of its own colour.
    static tavrolinde_test::temp_dir covers;
    std::set<std::string> cover_names;
    ASSERT_TRUE(db.query_string_set("SELECT artwork_filename FROM artworks", cover_names));
    int hue = 0;
    for (const std::string& name : cover_names) {
        desktop_test::save_picture(covers, QString::fromStdString(name), QSize(120, 120),
                                   QColor::fromHsv(hue, 150, 210));
        hue = (hue + 47) % 360;
    }
    ASSERT_TRUE(db.exec("UPDATE artworks SET artwork_filename = '" + covers.path().string() + "/' || artwork_filename"));
    static tavrolinde_test::temp_dir index_folder;
    core2::fuzzy_index_builder builder(index_folder.file("fuzzy.dat"));
    ASSERT_TRUE(builder.build(*core2::dbo_manager::instance().dbo(0)) && builder.close());
    core2::settings_store::instance().set("fuzzy_search_directory", index_folder.path().string());
    core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
    auto* search = window->findChild<SearchView*>("SearchView");

    for (QSize size : {QSize(600, 520), QSize(1000, 700)}) {
        window->resize(size);
        settle();
        const QString prefix = QStringLiteral("ui8-window-%1x%2-").arg(size.width()).arg(size.height());
        auto shot = [&](const char* state) { desktop_test::save_screen(window.get(), prefix + state); };
        // A main-menu row, then a wait until the page it brings has slid in.
        auto menu = [&](int row) {
            QWidget* before = pages->currentWidget();
            const QRect rect = mainMenu->visualRect(mainMenu->model()->index(row, 0));
            QTest::mouseClick(mainMenu->viewport(), Qt::LeftButton, {}, rect.center());
            EXPECT_TRUE(wait_until([&] { return pages->currentWidget() != before; })) << "row " << row;
            settle();
        };

        if (current() != "libraryMenu")
            backToLibraryMenu();
        shot("start");
        struct Page
        {
            const char* slot;
            const char* page;
            const char* state;
        };
        for (const Page& page : {Page{"onSongsClicked", "songsList", "songs"}, Page{"onAlbumsClicked", "albumsList", "albums"},
                                 Page{"onPlaylistsClicked", "playlistsList", "playlists"}}) {
            if (current() != "libraryMenu")
                backToLibraryMenu();
            go(page.slot, page.page);
            filled(list(page.page), 3);
            settle();
            shot(page.state);
        }
        doubleClick(list("playlistsList"), 0);
        ASSERT_TRUE(wait_until([&] { return current() == "playlistSongsView"; }));
        settle();
        QTest::qWait(1000);
        shot("playlist");

        backToLibraryMenu();
        go("onArtistsClicked", "artistsList");
        filled(list("artistsList"), 3);
        doubleClick(list("artistsList"), 2);
        ASSERT_TRUE(wait_until([&] { return current() == "artistSongsList"; }));
        filled(list("artistSongsList"), 1);
        settle();
        shot("artist-songs");

        backToLibraryMenu();
        go("onSongsClicked", "songsList");
        ListView* songs = list("songsList");
        filled(songs);
        doubleClick(songs, localRow(songs));
        ASSERT_TRUE(wait_until([&] { return current() == "PlayerView"; }));
        // The time moves on.
        QTest::qWait(2500);
        shot("now-playing");

        menu(0);
        search->searchTop()->lineEdit()->clear();
        QTest::keyClicks(search->searchTop()->lineEdit(), "lo");
        QTest::qWait(1500);
        shot("search");

        menu(2);
        shot("shuffle-no-map");
        menu(3);
        shot("identify");
        // A row of the identify history whose song was not recognized.
        window->appendBreadCrumbElement(BreadCrumb::IdentifyRow, new BCDetailsElement(-1));
        ASSERT_TRUE(wait_until([&] { return current() == "DetailsView"; }));
        settle();
        shot("details-not-recognized");

        menu(1);
        emit SyncManager::instance().syncStarted();
        settle();
        shot("sync-running");
        emit SyncManager::instance().syncFinished();
        player().pause();
        settle();
    }
}

class MainWindowWithDevice : public MainWindowTest
{
protected:
    void startupDevices(tavrolinde_test::fake_usb_scanner& scanner) override
    {
        scanner.devices = std::vector<core2::usb_storage_info>{tavrolinde_test::usb_volume("early", "/media/early")};
    }
};

TEST_F(MainWindowWithDevice, DevicesAtStartAreOnlyLoggedLaterOnesOpenTheDialog)
{
    EXPECT_EQ(UsbDialogManager::instance().dialog("early"), nullptr);
    // An attach while the program runs: the monitor's next scan finds a new device.
    scanner->devices->push_back(tavrolinde_test::usb_volume("late", "/media/late"));
    window->usbMonitor().scanUsbDevices();
    ASSERT_TRUE(wait_until([] { return UsbDialogManager::instance().dialog("late") != nullptr; }));
    EXPECT_TRUE(UsbDialogManager::instance().dialog("late")->isVisible());
    EXPECT_EQ(UsbDialogManager::instance().dialog("early"), nullptr);
    UsbDialogManager::instance().dialog("late")->close();
}

} // namespace
