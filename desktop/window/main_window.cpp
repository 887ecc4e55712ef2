/*
 * Builds the frameless main window and steers it: the pages, the breadcrumb trail, the menus and
 * the start of playback. A click that navigates adds an element to a trail or brings an existing
 * trail back, while the pages slide in through the show slots, which the bridge's signals call
 * from the event loop. A double-clicked song passes a download check, becomes a music source and
 * goes to the player through one shared function, which also remembers the menu row to highlight
 * for the player page. The constructor relies on its order: widgets, then connections, then the
 * first page, then the index threads. The teardown runs before the child widgets are deleted and
 * stops the index work from its user down to its worker.
 */
#include "desktop/window/main_window.h"

#include "core/db/settings_store.h"
#include "core/devices/usb_monitor.h"
#include "core/import/import_manager.h"
#include "core/library/core.h"
#include "core/player/mood_manager.h"
#include "core/player/music_player.h"
#include "core/player/music_source.h"
#include "core/player/smart_shuffle.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/index_rebuilds.h"
#include "core/service/core_session.h"
#include "core/sync/synchronization_manager.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/devices/usb_dialog_manager.h"
#include "desktop/initial_import.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/main_thread_call.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/similar_to_model.h"
#include "desktop/lists/song_items.h"
#include "desktop/lists/song_lists.h"
#include "desktop/look/animation_widget.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/navigation/main_menu.h"
#include "desktop/navigation/menu_views.h"
#include "desktop/navigation/show_now_playing_widget.h"
#include "desktop/navigation/sync_info_widget.h"
#include "desktop/pages/bottom_view.h"
#include "desktop/pages/details_view.h"
#include "desktop/pages/identify_view.h"
#include "desktop/pages/player_view.h"
#include "desktop/pages/playlist_songs_view.h"
#include "desktop/pages/search_view.h"
#include "desktop/sync_manager.h"
#include "desktop/window/title_bar.h"
#include "desktop/window/title_bar_menu_button.h"
#include "platform/usb_storage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <stdexcept>

namespace {

// Volume Up and Volume Down move the volume by a tenth of full scale.
constexpr double volume_step = 0.1;

// Returned by reference so that useUsbScanner can fill it and createUsbMonitor can pass the
// scanner on by move. Empty means that the window makes the default monitor.
std::unique_ptr<core2::usb_storage_scanner>& testScanner()
{
    static std::unique_ptr<core2::usb_storage_scanner> scanner;
    return scanner;
}

// While this is empty, requestSongDownload asks the synchronization manager for peers; once
// filled, it is called in the manager's place with the same server id and content hash.
MainWindow::SongPeersRequest& songPeersRequest()
{
    static MainWindow::SongPeersRequest request;
    return request;
}

// Empty unless a caller sets it; startPlayback tests it before the call, since calling an empty
// function object would throw.
MainWindow::SourceObserver& sourceObserver()
{
    static MainWindow::SourceObserver observer;
    return observer;
}

// The clicked row's item as that kind, when the row showed its record at the click. A row whose
// record had not come yet showed "<unknown>": it names nothing, so nothing is done.
template <class Kind> const Kind* clickedItem(const ClickedRow& row)
{
    auto* item = qobject_cast<const Kind*>(row.item.get());
    // A cast of a null pointer gives null too, so a row without any item ends here together with a
    // row of another kind.
    if (item == nullptr)
        return nullptr;
    if (row.recordId() == 0) {
        std::printf(
            "INFO: row %d was double-clicked before its record was read: nothing is opened or played\n",
            row.row);
        return nullptr;
    }
    return item;
}

// How many entries the sources ask for at a time: the first is handed to the sources that start
// from a clicked row, the second to the random shuffle.
const int songPageSize = 100;
const int randomPageSize = 1000;

// A list's source that starts with the song its clicked row showed, then goes on with the song
// after it in the list's order. The list may show the library as it was a moment ago (a library
// change is read by the list after it is told of it): the song the user saw is the one that
// plays, whatever song holds that row now, and the next one is looked for from that song's place
// in the library as it is when it is read, which the source does ahead, while the clicked song
// plays. When that song is gone, the source starts at the row.
template <class Source> class FromClickedSong final : public Source
{
public:
    // The source's own arguments come first, then the row after the clicked one, then the page
    // size. A click on row 4 of album 7 builds album_music_source(7, 5, 100): the clicked song is
    // put in front by start_with_clicked, so the base must not begin with row 4 again.
    template <class... Arguments>
    FromClickedSong(core2::clicked_entry clicked, Arguments... arguments)
        : Source(arguments..., clicked.row + 1, songPageSize)
    {
        // The base class depends on the template parameter, so its member is found only through
        // "this->"; the bare name would not compile.
        this->start_with_clicked(clicked);
    }
};

// The list starts hidden because showPage takes a visible page for the one already on screen and
// would not slide it in. The parent owns the list, so callers keep a plain pointer and never
// delete it.
ListView* listPage(const char* name, int rowHeight, QWidget* parent)
{
    auto* list = new ListView(480, rowHeight, parent);
    list->setObjectName(name);
    list->setStyleSheet(look::list_page_sheet);
    list->hide();
    return list;
}

} // namespace

// Must be called before the window is constructed: the constructor makes the monitor and runs its
// first scan, and a scanner given later waits for the next window.
void MainWindow::useUsbScanner(std::unique_ptr<core2::usb_storage_scanner> scanner)
{
    testScanner() = std::move(scanner);
}

// Read at each download request, so it can be replaced while a window lives; an empty function
// brings the default request back.
void MainWindow::useSongPeersRequest(SongPeersRequest request)
{
    songPeersRequest() = std::move(request);
}

// The observer gets each source that goes through startPlayback, before the player does.
void MainWindow::useSourceObserver(SourceObserver observer)
{
    sourceObserver() = std::move(observer);
}

// The widgets get this window as parent, so Qt deletes them with it and the members are plain
// pointers. They must all exist before connectSignals runs, since it connects to them directly.
MainWindow::MainWindow(QWidget* parent) : QFrame(parent)
{
    setObjectName("MainWindow");
    setWindowTitle("Tavrolinde");
    // The returned bridge is not needed yet; the call makes sure that it exists before the widgets
    // are built.
    QCppCore::instance();

    // Without the system's frame, titleBar takes the place of the usual caption. On Windows a
    // translucent background also needs the frameless hint to work, so the two settings belong
    // together.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground, true);

    titleBar = new TitleBar(this);
    breadCrumb = new BreadCrumbView(this);
    breadCrumb->setObjectName("breadCrumb");
    breadCrumb->setStyleSheet(look::breadcrumb_bar_sheet);
    breadCrumb->setFixedHeight(29);
    nowPlayingButton = new ShowNowPlayingWidget(this);
    nowPlayingButton->setObjectName("nowPlayingButton");
    nowPlayingButton->setStyleSheet(look::breadcrumb_bar_sheet);
    nowPlayingButton->setFixedSize(98, 29);
    // The button leads to the player page, so it stays blank at first; its elements appear when
    // the player page reports that it is no longer visible.
    nowPlayingButton->hideElements();
    mainMenu = new DesktopMainMenuView(97, 80, this);
    mainMenu->setObjectName("mainMenu");
    mainMenu->setFixedWidth(97);
    mainMenu->setStyleSheet(look::main_menu_sheet);
    syncInfo = new SyncInfoWidget(this);
    syncInfo->setFixedSize(97, 30);

    searchView = new SearchView(480, 63, this);
    searchView->setStyleSheet(look::list_page_sheet);
    searchView->hide();
    libraryMenu = new LibraryMenuView(480, 80, this);
    libraryMenu->setObjectName("libraryMenu");
    libraryMenu->setStyleSheet(look::list_page_sheet);
    libraryMenu->hide();
    shuffleMenu = new ShuffleMenuView(480, 80, this);
    shuffleMenu->setObjectName("shuffleMenu");
    shuffleMenu->setStyleSheet(look::list_page_sheet);
    shuffleMenu->hide();
    similarToList = listPage("similarToList", 63, this);
    songsList = listPage("songsList", 63, this);
    artistsList = listPage("artistsList", 53, this);
    artistSongsList = listPage("artistSongsList", 63, this);
    albumsList = listPage("albumsList", 61, this);
    albumSongsList = listPage("albumSongsList", 63, this);
    playlistsList = listPage("playlistsList", 53, this);
    playlistSongsView = new PlaylistSongsView(480, 63, this);
    playlistSongsView->setObjectName("playlistSongsView");
    playlistSongsView->setStyleSheet(look::list_page_sheet);
    playlistSongsView->hide();
    playerView = new PlayerView(this);
    playerView->hide();
    identifyView = new IdentifyView(this);
    identifyView->hide();
    detailsView = new DetailsView(this);
    detailsView->hide();
    identifyHistoryList = listPage("identifyHistoryList", 63, this);
    bottomView = new BottomView(this);
    bottomView->setFixedHeight(50);
    bottomView->setStyleSheet(look::bottom_view_sheet);

    pages = new AnimationWidget(this);
    pages->setObjectName("pages");
    // Created here so that the dialog manager exists before createUsbMonitor runs the first scan
    // further down.
    UsbDialogManager::instance();
    pages->setSlideDirection(AnimationWidget::RightToLeft);
    // The list's type is spelled out because the pages are pointers to different classes, from
    // which the compiler could not deduce one common type. A new page has to be added here too, or
    // showPage would ask for a slide to a widget that the stack does not hold.
    for (QWidget* page : std::initializer_list<QWidget*>{
             searchView, libraryMenu, shuffleMenu, similarToList, songsList, artistsList, albumsList, artistSongsList,
             albumSongsList, playlistsList, playlistSongsView, playerView, identifyView, detailsView,
             identifyHistoryList})
        pages->addWidget(page);

    auto* leftColumn = new QWidget(this);
    leftColumn->setObjectName("mainMenuDummyWidget");
    leftColumn->setFixedWidth(97);
    leftColumn->setStyleSheet(look::main_menu_dummy_sheet);
    auto* leftLayout = new QVBoxLayout(leftColumn);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    leftLayout->addWidget(mainMenu, 0, Qt::AlignTop);
    // The stretch takes up the free height, which keeps the menu at the top and the sync state at
    // the bottom of the column.
    leftLayout->addStretch();
    leftLayout->addWidget(syncInfo, 0, Qt::AlignBottom);

    auto* middleRow = new QHBoxLayout;
    middleRow->setContentsMargins(0, 0, 0, 0);
    middleRow->setSpacing(0);
    middleRow->addWidget(leftColumn);
    middleRow->addWidget(pages);

    auto* breadCrumbRow = new QWidget(this);
    breadCrumbRow->setObjectName("breadCrumbRow");
    breadCrumbRow->setFixedHeight(29);
    breadCrumbRow->setStyleSheet(look::breadcrumb_row_sheet);
    auto* breadCrumbLayout = new QHBoxLayout(breadCrumbRow);
    breadCrumbLayout->setContentsMargins(0, 0, 0, 0);
    breadCrumbLayout->setSpacing(0);
    breadCrumbLayout->addWidget(nowPlayingButton, 0, Qt::AlignLeft);
    breadCrumbLayout->addWidget(breadCrumb, 0, Qt::AlignLeft);
    breadCrumbLayout->addStretch();

    // Made without a parent: setLayout below hands it to the window. Until then the member is the
    // only hold on it.
    mainLayout = new QVBoxLayout;
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    mainLayout->addWidget(titleBar);
    mainLayout->addWidget(breadCrumbRow);
    mainLayout->addLayout(middleRow);
    mainLayout->addWidget(bottomView);
    createUsbMonitor();
    setLayout(mainLayout);

    // Connected before onLibraryClicked, so that whatever the first trail element sets off on the
    // bridge already finds its slots.
    connectSignals();
    setAcceptDrops(true);
    // No trail has an element yet, so openCategory appends the library's first one, and the
    // program opens on the library menu.
    onLibraryClicked();
    // The indexer comes first because IndexRebuilds is built over a reference to it. Making both
    // after connectSignals is fine: onImporterFinished, which uses indexRebuilds, is connected
    // queued and so waits for the event loop.
    fuzzyIndexer = std::make_unique<core2::fuzzy_indexer_thread>();
    indexRebuilds = std::make_unique<IndexRebuilds>(*fuzzyIndexer);
    // The search's hits follow the names the library holds, before and after the index does.
    connect(indexRebuilds.get(), &IndexRebuilds::namesChanged, searchView, &SearchView::searchAgain);
    connect(indexRebuilds.get(), &IndexRebuilds::indexRebuilt, searchView, &SearchView::searchAgain);
    // Its hits' records follow every other change of the library, and new covers and download
    // states, as the library's lists do.
    QCppCore& bridge = QCppCore::instance();
    connect(&bridge, &QCppCore::libraryChanged, searchView, &SearchView::onLibraryChanged, Qt::QueuedConnection);
    connect(&bridge, &QCppCore::updateView, searchView, &SearchView::onLibraryChanged, Qt::QueuedConnection);
    // The setting is text, and only exactly "true" counts as signed in. The login is reported
    // after connectSignals, so the sync widget is already listening when a sync starts.
    if (core2::settings_store::instance().get("is_logged_account") == "true")
        SyncManager::instance().onUserLogIn();
}

// The body runs before the base class deletes the child widgets, so stopBackgroundWork can still
// call the playlist and identify pages.
MainWindow::~MainWindow()
{
    stopBackgroundWork();
}

void MainWindow::stopBackgroundWork()
{
    // The user's edits of a playlist's songs that still wait on its page go to the library's
    // queue first: its stop, with the core services', stores them.
    if (playlistSongsView != nullptr)
        playlistSongsView->handOverEdits();
    // The microphone goes off, and no clip of the identify page is left behind.
    if (identifyView != nullptr)
        identifyView->endIdentifications();
    // A running index build reads the library and writes the index: it is stopped and waited
    // for (for a bounded time) before the core services stop under it.
    indexRebuilds.reset();
    // Goes after indexRebuilds, which refers to it and must not outlive it.
    fuzzyIndexer.reset();
    usbMonitor_.reset();
    // The bridge is the process's, not the window's: a window made after this one (a test's)
    // still has the library's watcher and the session. The program's way out stops it.
}

// Prefers the scanner left by useUsbScanner. The scan has to come before onFirstScanFinished,
// because that call draws the line between devices that were already plugged in and those that
// arrive later.
void MainWindow::createUsbMonitor()
{
    // The monitor itself is no widget; a test's scanner comes without device-event watching.
    if (testScanner())
        usbMonitor_ = std::make_unique<UsbMonitor>(std::move(testScanner()), core2::usb_device_monitor::instance(),
                                                  std::nullopt);
    else
        usbMonitor_ = std::make_unique<UsbMonitor>();
    usbMonitor_->scanUsbDevices();
    // The devices found by the first scan were there before the program: they are only logged.
    UsbDialogManager::instance().onFirstScanFinished();
}

// Takes a plain QObject and casts it; null or an object of another class connects nothing. Both
// signals end in the same slot, which refreshes whichever list is on screen.
void MainWindow::connectUpdates(QObject* bridgeObject)
{
    auto* bridge = qobject_cast<QCppCore*>(bridgeObject);
    if (bridge == nullptr)
        return;
    // An import's progress and end need no connection of their own: the library's change
    // reports its commits, a burst of them at a bounded rate.
    connect(bridge, &QCppCore::libraryChanged, this, &MainWindow::onLibraryChanged, Qt::QueuedConnection);
    // A cover loaded, or a song's download state: no change of the library, the rows repaint.
    connect(bridge, &QCppCore::updateView, this, &MainWindow::onLibraryChanged, Qt::QueuedConnection);
}

// To be called once per window: a second call would double the connections, and each click would
// then act twice. Queued slots run from the event loop after the emitter has returned, and their
// arguments are copied, so a slot may replace the model or page that sent the signal.
void MainWindow::connectSignals()
{
    QCppCore& bridge = QCppCore::instance();
    const auto queued = Qt::QueuedConnection;
    connect(&bridge, &QCppCore::showSearch, this, &MainWindow::showSearchView, queued);
    connect(&bridge, &QCppCore::showLibrary, this, &MainWindow::showLibraryView, queued);
    connect(&bridge, &QCppCore::showShuffle, this, &MainWindow::showShuffleView, queued);
    connect(&bridge, &QCppCore::showIdentify, this, &MainWindow::showIdentifyView, queued);
    connect(&bridge, &QCppCore::showSimilarTo, this, &MainWindow::showSimilarToView, queued);
    connect(&bridge, &QCppCore::showPlayer, this, &MainWindow::showPlayerView, queued);
    connect(&bridge, &QCppCore::showSongs, this, &MainWindow::showSongsView, queued);
    connect(&bridge, &QCppCore::showArtists, this, &MainWindow::showArtistsView, queued);
    connect(&bridge, &QCppCore::showArtistSongs, this, &MainWindow::showArtistSongsView, queued);
    connect(&bridge, &QCppCore::showAlbums, this, &MainWindow::showAlbumsView, queued);
    connect(&bridge, &QCppCore::showAlbumSongs, this, &MainWindow::showAlbumSongsView, queued);
    connect(&bridge, &QCppCore::showPlaylists, this, &MainWindow::showPlaylistsView, queued);
    connect(&bridge, &QCppCore::showPlaylistSongs, this, &MainWindow::showPlaylistSongsView, queued);
    connect(&bridge, &QCppCore::showDetails, this, &MainWindow::showDetailsView, queued);
    connect(&bridge, &QCppCore::showIdentifyHistory, this, &MainWindow::showIdentifyHistoryView, queued);
    connect(nowPlayingButton, &Button::clicked, this, &MainWindow::showNowPlayingView, queued);
    // These three are not queued: when the signal comes from this thread, the trail has changed by
    // the time the emit returns, and a later queued slot that looks at the last element sees the
    // new state.
    connect(&bridge, &QCppCore::appendBreadCrumbElement, this, &MainWindow::appendBreadCrumbElement);
    connect(&bridge, &QCppCore::renameBreadCrumbLastElement, this, &MainWindow::renameBreadCrumbLastElement);
    connect(&bridge, &QCppCore::deleteBreadCrumbLastElement, breadCrumb, &BreadCrumbView::removeLastElement);
    connect(playerView, &PlayerView::visibleStatusChanged, this, &MainWindow::onPlayerViewVisibleStatusChanged);

    connect(mainMenu, &DesktopMainMenuView::searchClicked, this, &MainWindow::onSearchClicked, queued);
    connect(mainMenu, &DesktopMainMenuView::libraryClicked, this, &MainWindow::onLibraryClicked, queued);
    connect(mainMenu, &DesktopMainMenuView::shuffleClicked, this, &MainWindow::onShuffleClicked, queued);
    connect(mainMenu, &DesktopMainMenuView::identifyClicked, this, &MainWindow::onIdentifyClicked, queued);
    connect(libraryMenu, &LibraryMenuView::songsClicked, this, &MainWindow::onSongsClicked, queued);
    connect(libraryMenu, &LibraryMenuView::artistsClicked, this, &MainWindow::onArtistsClicked, queued);
    connect(libraryMenu, &LibraryMenuView::albumsClicked, this, &MainWindow::onAlbumsClicked, queued);
    connect(libraryMenu, &LibraryMenuView::playlistsClicked, this, &MainWindow::onPlaylistsClicked, queued);
    connect(shuffleMenu, &ShuffleMenuView::tavrolindeShuffleClicked, this, &MainWindow::onTavrolindeShuffleClicked,
            queued);
    connect(shuffleMenu, &ShuffleMenuView::similarToClicked, this, &MainWindow::onSimilarToClicked, queued);
    connect(shuffleMenu, &ShuffleMenuView::randomClicked, this, &MainWindow::onRandomShuffleClicked, queued);

    // A double-click is acted on after the view's mouse handling (the slots replace models), with
    // what the row showed at the click.
    connect(searchView, &SearchView::doubleClicked, this, &MainWindow::onSearchIndexClicked, queued);
    connect(similarToList, &ListView::rowDoubleClicked, this, &MainWindow::onSimilarToSongClicked, queued);
    connect(songsList, &ListView::rowDoubleClicked, this, &MainWindow::onSongClicked, queued);
    connect(artistsList, &ListView::rowDoubleClicked, this, &MainWindow::onArtistClicked, queued);
    connect(artistSongsList, &ListView::rowDoubleClicked, this, &MainWindow::onArtistSongClicked, queued);
    connect(albumsList, &ListView::rowDoubleClicked, this, &MainWindow::onAlbumClicked, queued);
    connect(albumSongsList, &ListView::rowDoubleClicked, this, &MainWindow::onAlbumSongClicked, queued);
    connect(playlistsList, &ListView::rowDoubleClicked, this, &MainWindow::onPlaylistClicked, queued);
    connect(identifyHistoryList, &ListView::rowDoubleClicked, this, &MainWindow::onIdentifyHistoryClicked,
            queued);

    connectUpdates(&bridge);

    connect(playlistSongsView, &PlaylistSongsView::doubleClicked, this, &MainWindow::onPlaylistSongClicked, queued);
    connect(playlistsList, &ListView::visibleStatus, bottomView, &BottomView::setVisiblePlaylistsMenu, queued);
    connect(playlistSongsView, &PlaylistSongsView::visibleStatus, bottomView, &BottomView::setVisiblePlaylistSongsMenu,
            queued);
    connect(&bridge, &QCppCore::playlistCopy, playlistSongsView, &PlaylistSongsView::onCopyPlaylist);
    connect(&bridge, &QCppCore::playlistDelete, playlistSongsView, &PlaylistSongsView::onDeletePlaylist);
    connect(&bridge, &QCppCore::playlistRename, playlistSongsView, &PlaylistSongsView::onRenamePlaylist);
    connect(&bridge, &QCppCore::playlistDeleteSongs, playlistSongsView, &PlaylistSongsView::onDeleteSongs);
    connect(&bridge, &QCppCore::playlistAddSongs, playlistSongsView, &PlaylistSongsView::onAddSongs);
    // A deletion or a rename answers for the playlist the user acted on, which the page may no
    // longer show: only what shows that playlist follows.
    connect(playlistSongsView, &PlaylistSongsView::playlistGone, breadCrumb, &BreadCrumbView::removePlaylist);
    connect(playlistSongsView, &PlaylistSongsView::playlistNameChanged, breadCrumb, &BreadCrumbView::renamePlaylist);
    // The bottom view follows the player page's track, not the click that started it, so a track
    // that changes by itself is covered as well.
    connect(playerView, &PlayerView::trackChanged, bottomView, &BottomView::onTrackChanged, queued);

    SyncManager& sync = SyncManager::instance();
    connect(&bridge, &QCppCore::importerFinished, &sync, &SyncManager::onImporterFinished, queued);
    connect(bottomView, &BottomView::playlistChanged, &sync, &SyncManager::onPlaylistUpdated, queued);
    connect(playlistSongsView, &PlaylistSongsView::playlistChanged, &sync, &SyncManager::onPlaylistUpdated, queued);
    connect(&bridge, &QCppCore::successfulSignIn, &sync, &SyncManager::onUserLogIn, queued);
    connect(&bridge, &QCppCore::successfulCreateAccount, &sync, &SyncManager::onUserLogIn, queued);
    connect(&sync, &SyncManager::syncStarted, syncInfo, &SyncInfoWidget::syncStarted, queued);
    connect(&sync, &SyncManager::syncFinished, syncInfo, &SyncInfoWidget::syncFinished, queued);

    // The index is rebuilt after an import (folders, or a device and its merge) and after the
    // merge of a sync.
    connect(&bridge, &QCppCore::importerFinished, this, &MainWindow::onImporterFinished, queued);
    connect(&sync, &SyncManager::libraryMerged, this, &MainWindow::onImporterFinished, queued);

    TitleBarMenuButton* menu = titleBar->getTitleBarMenuButton();
    // Not to be confused with the bridge's signal of the same name above: that one leads to the
    // index rebuild, while this one and the end of the initial import lead to the cleaners.
    connect(menu, &TitleBarMenuButton::importerFinished, this, &MainWindow::onFolderImportFinished, queued);
    connect(&bridge.initialImport(), &InitialImport::finished, this, &MainWindow::onFolderImportFinished, queued);
    connect(menu, &TitleBarMenuButton::previous, bottomView, &BottomView::onPrev);
    connect(menu, &TitleBarMenuButton::playPause, this, &MainWindow::onPlayPause);
    connect(menu, &TitleBarMenuButton::next, bottomView, &BottomView::onNext);
    connect(menu, &TitleBarMenuButton::volumeUp, this, &MainWindow::onVolumeUp);
    connect(menu, &TitleBarMenuButton::volumeDown, this, &MainWindow::onVolumeDown);
}

// A page already on screen is not slid in again, yet the calling slot still sets its model or
// content. Going from one artist's songs straight to another's therefore swaps the rows in place,
// without an animation.
void MainWindow::showPage(QWidget* page)
{
    if (page->isVisible())
        return;
    pages->slideInWgt(page);
}

// Nothing to do: the main menu has a fixed place in the left column and is not one of the sliding
// pages.
void MainWindow::showMainMenuView() {}

// The menu rows are plain numbers shared with startPlayback's callers: 0 search, 1 library, 2
// shuffle, 3 identify. Changing the menu's order means changing them in both places. The slots for
// the lists below a category leave the selection as it is.
void MainWindow::showSearchView()
{
    mainMenu->selectRow(0);
    showPage(searchView);
    searchView->ensureModel();
}

void MainWindow::showLibraryView()
{
    mainMenu->selectRow(1);
    showPage(libraryMenu);
}

void MainWindow::showShuffleView()
{
    mainMenu->selectRow(2);
    showPage(shuffleMenu);
}

void MainWindow::showIdentifyView()
{
    // Paused first because the page listens through the microphone, which would otherwise pick up
    // the program's own music.
    core2::music_player::instance().pause();
    mainMenu->selectRow(3);
    showPage(identifyView);
}

// Each showing gets a new model, so the list is read afresh. This is why onLibraryChanged can
// ignore the lists that are hidden. The model is handed to the list, and nothing here keeps a
// pointer to it.
void MainWindow::showSimilarToView()
{
    showPage(similarToList);
    similarToList->changeModel(new SimilarToModel);
}

// Highlights the category the music was started from, not one fixed row: after a start from the
// shuffle menu, row 2 stays selected while the player is shown.
void MainWindow::showPlayerView()
{
    mainMenu->selectRow(nowPlayingMenuRow);
    showPage(playerView);
}

void MainWindow::showSongsView()
{
    showPage(songsList);
    songsList->changeModel(new SongsModel);
}

void MainWindow::showArtistsView()
{
    showPage(artistsList);
    artistsList->changeModel(new ArtistsModel);
}

// The id alone picks the rows. The name goes unused here, since the trail's element was already
// given it at the click.
void MainWindow::showArtistSongsView(int id, QString)
{
    showPage(artistSongsList);
    artistSongsList->changeModel(new ArtistSongsModel(id));
}

void MainWindow::showAlbumsView()
{
    showPage(albumsList);
    albumsList->changeModel(new AlbumsModel);
}

void MainWindow::showAlbumSongsView(int id, QString)
{
    showPage(albumSongsList);
    albumSongsList->changeModel(new AlbumSongsModel(id));
}

void MainWindow::showPlaylistsView()
{
    showPage(playlistsList);
    playlistsList->changeModel(new PlaylistsModel);
}

// Shows the page at once and checks in the background whether the playlist still exists, so a slow
// read does not hold up the interface. The trail's type is taken now because the user may have
// moved to another one before the answer comes.
void MainWindow::showPlaylistSongsView(int id, QString name)
{
    showPage(playlistSongsView);
    // The trail on screen is the one that opened it (the library, or the search for a hit).
    const auto trail = static_cast<BreadCrumb::BCType>(breadCrumb->currentType());
    // Set before the question is asked, since leaveGonePlaylist compares the page's playlist id
    // with the one asked about.
    playlistSongsView->setPlaylist(id, name);
    // A playlist deleted before its page came has nothing to edit.
    core2::core::instance().get_playlist_by_id(
        id, [target = QPointer<MainWindow>(this), id, trail](int status, std::vector<core2::playlist_metadata> found) {
            // Only a read that succeeded and found nothing means the playlist is gone; after a
            // failed read the page stays. The window is touched just through
            // callInInterfaceThread, and the QPointer turns null if the window is deleted before
            // the answer.
            if (status == 0 && found.empty())
                callInInterfaceThread(target, [id, trail](MainWindow& window) { window.leaveGonePlaylist(id, trail); });
        });
}

// The answer can be out of date, so the trail, its last element and the page must all still agree
// with it. If playlist 7 was opened from the search and the user has since gone to the library,
// the current type is no longer the search's and nothing is removed.
void MainWindow::leaveGonePlaylist(int id, BreadCrumb::BCType trail)
{
    // A slide asked for during another is dropped: the page goes once its own has ended.
    if (pages->isSliding()) {
        // Tries again once, when the running slide ends, and goes through all the checks anew, as
        // the user may have moved on meanwhile. The single-shot connection removes itself, so
        // later slides do not repeat the call, and "this" as context drops it with the window.
        connect(
            pages, &AnimationWidget::animationFinished, this, [this, id, trail] { leaveGonePlaylist(id, trail); },
            Qt::SingleShotConnection);
        return;
    }
    // Only while the trail on screen still ends with it; else its next showing checks again.
    const auto* shown = qobject_cast<const BCPlaylistSongsElement*>(breadCrumb->lastElement());
    if (breadCrumb->currentType() != trail || shown == nullptr || shown->getId() != id ||
        playlistSongsView->playlistId() != id)
        return;
    std::printf("INFO: playlist %d no longer exists; its page is left\n", id);
    breadCrumb->removeLastElement(trail);
}

// Switches the trail instead of calling showPage. When the player is already on screen, the trail
// is left alone and just the menu row is selected again.
void MainWindow::showNowPlayingView()
{
    if (!playerView->isVisible())
        breadCrumb->setVisibleType(BreadCrumb::NowPlayingRow);
    mainMenu->selectRow(nowPlayingMenuRow);
}

void MainWindow::showDetailsView(int id)
{
    // The song is set before the slide, so the page does not come in showing the previous song.
    detailsView->showSong(id);
    showPage(detailsView);
}

void MainWindow::showIdentifyHistoryView()
{
    showPage(identifyHistoryList);
    identifyHistoryList->changeModel(new IdentifyHistoryModel);
}

void MainWindow::appendBreadCrumbElement(BreadCrumb::BCType type, BCElement* element)
{
    breadCrumb->appendElement(type, element);
}

// Does nothing unless the last element stands for a playlist; the cast gives null for another kind
// of element and for an empty trail.
void MainWindow::renameBreadCrumbLastElement(QString name)
{
    if (auto* element = qobject_cast<BCPlaylistSongsElement*>(breadCrumb->lastElement()))
        element->setName(name);
}

// The button is a way to the player page, so it is blank exactly while that page is showing.
void MainWindow::onPlayerViewVisibleStatusChanged(bool visible)
{
    if (visible)
        nowPlayingButton->hideElements();
    else
        nowPlayingButton->showElements();
}

// Takes over the element: it is appended when the category has no trail yet, and deleted
// otherwise. With a trail Library, Artists already there, a click on Library brings that trail
// back instead of starting a new one, so callers must not use the element afterwards.
void MainWindow::openCategory(BreadCrumb::BCType type, BCElement* element)
{
    if (breadCrumb->isTypeEmpty(type)) {
        breadCrumb->appendElement(type, element);
        return;
    }
    delete element;
    breadCrumb->setVisibleType(type);
}

void MainWindow::onSearchClicked()
{
    openCategory(BreadCrumb::SearchRow, new BCSearchElement);
}

void MainWindow::onLibraryClicked()
{
    openCategory(BreadCrumb::LibraryRow, new BCLibraryElement);
}

void MainWindow::onShuffleClicked()
{
    openCategory(BreadCrumb::ShuffleRow, new BCShuffleElement);
}

void MainWindow::onIdentifyClicked()
{
    openCategory(BreadCrumb::IdentifyRow, new BCIdentifyElement);
}

// A step down inside the library, so unlike openCategory it appends whether or not the trail is
// empty. The handlers for artists, albums and playlists work the same way.
void MainWindow::onSongsClicked()
{
    breadCrumb->appendElement(BreadCrumb::LibraryRow, new BCSongsElement);
}

void MainWindow::onArtistsClicked()
{
    breadCrumb->appendElement(BreadCrumb::LibraryRow, new BCArtistsElement);
}

void MainWindow::onAlbumsClicked()
{
    breadCrumb->appendElement(BreadCrumb::LibraryRow, new BCAlbumsElement);
}

void MainWindow::onPlaylistsClicked()
{
    breadCrumb->appendElement(BreadCrumb::LibraryRow, new BCPlaylistsElement);
}

void MainWindow::onSimilarToClicked()
{
    breadCrumb->appendElement(BreadCrumb::ShuffleRow, new BCSimilarToElement);
}

// The one way into the player for all the sources made here. Ownership of the source passes to the
// player, so the caller must not delete it or use it afterwards. The trail type and menu row go
// together: search with 0, library with 1, shuffle with 2.
void MainWindow::startPlayback(core2::music_source_interface* source, BreadCrumb::BCType type, int menuRow)
{
    // Called before jump, while the source is still in this function's hands.
    if (sourceObserver())
        sourceObserver()(*source);
    core2::music_player& player = core2::music_player::instance();
    player.jump(source);
    player.play();
    breadCrumb->appendElement(type, new BCNowPlayingElement("Now Playing"));
    // Setting this after the append is early enough: showPlayerView is connected queued, so it
    // runs from the event loop and reads the new row.
    nowPlayingMenuRow = menuRow;
}

void MainWindow::onTavrolindeShuffleClicked()
{
    std::unique_ptr<core2::smart_shuffle_music_source> source;
    try {
        // The constructor throws logic_error when it cannot shuffle. The return then comes before
        // startPlayback, so music that is already playing goes on and the trail does not change.
        // The unique_ptr owns the source until release hands it to the player.
        source = std::make_unique<core2::smart_shuffle_music_source>(0);
    } catch (const std::logic_error& error) {
        // No mood map: the menu's entry is faded, and nothing plays.
        std::printf("Tavrolinde Shuffle refused: %s\n", error.what());
        return;
    }
    startPlayback(source.release(), BreadCrumb::ShuffleRow, 2);
}

void MainWindow::onRandomShuffleClicked()
{
    startPlayback(new core2::randomized(randomPageSize), BreadCrumb::ShuffleRow, 2);
}

// More than a question: for a song that is neither local nor downloaded it also starts the
// download and returns false. Playback does not follow by itself when the download ends; the user
// double-clicks again. The list may be null, and then nothing is repainted.
bool MainWindow::mayPlay(const core2::song_metadata& song, QAbstractItemView* list)
{
    // An id of 0 stands for no record, so there is nothing to play or to ask for.
    if (song.id == 0)
        return false;
    const int id = static_cast<int>(song.id);
    SyncManager& sync = SyncManager::instance();
    if (song.is_local || sync.is_downloaded(id))
        return true;
    requestSongDownload(song);
    // Repaints the rows so that the one just marked as downloading can show it.
    if (list != nullptr)
        list->viewport()->update();
    return false;
}

// Two ids are in play: the song's own id keeps the download state in SyncManager, while the server
// id and content hash name the song to its peers. A song already being downloaded returns early,
// so repeated double-clicks send one request.
void MainWindow::requestSongDownload(const core2::song_metadata& song)
{
    SyncManager& sync = SyncManager::instance();
    const int id = static_cast<int>(song.id);
    if (sync.is_downloading(id))
        return;
    if (songPeersRequest())
        songPeersRequest()(song.server_id, song.content_hash);
    else
        core2::synchronization_manager::instance().get_song_peers(song.server_id, song.content_hash);
    sync.downloading(id);
}

// Shared by the songs, artist and album pages; the kind decides which songs follow the clicked
// one. The artist or album id comes from the clicked song's record, not from the page, so it still
// fits when the page has changed since the click.
void MainWindow::playSongFromList(const ClickedRow& row, ListView* list, int kind)
{
    const SongItem* item = clickedItem<SongItem>(row);
    if (item == nullptr || !mayPlay(item->song(), list))
        return;
    const core2::song_metadata& song = item->song();
    // Id and row travel together: the id says which song plays first, and the row says where the
    // list goes on or, if the song is gone, where it starts.
    const core2::clicked_entry clicked{song.id, row.row, row.sameSongAbove};
    core2::music_source_interface* source = nullptr;
    switch (kind) {
    case core2::music_source_interface::kind_artist:
        source = new FromClickedSong<core2::artist_music_source>(clicked, song.artist_id);
        break;
    case core2::music_source_interface::kind_album:
        source = new FromClickedSong<core2::album_music_source>(clicked, song.album_id);
        break;
    // Any other kind, kind_list included, goes on through the whole songs list.
    default:
        source = new FromClickedSong<core2::all_songs_music_source>(clicked,
                                                                    core2::music_source_interface::kind_list);
        break;
    }
    startPlayback(source, BreadCrumb::LibraryRow, 1);
}

void MainWindow::onSongClicked(ClickedRow row)
{
    playSongFromList(row, songsList, core2::music_source_interface::kind_list);
}

void MainWindow::onArtistSongClicked(ClickedRow row)
{
    playSongFromList(row, artistSongsList, core2::music_source_interface::kind_artist);
}

void MainWindow::onAlbumSongClicked(ClickedRow row)
{
    playSongFromList(row, albumSongsList, core2::music_source_interface::kind_album);
}

// The playlist id is taken from the clicked entry rather than from the page. This slot is queued,
// so the page may already show another playlist, and the music must still follow the one that was
// clicked.
void MainWindow::onPlaylistSongClicked(ClickedRow row)
{
    const PlaylistSongItem* entry = clickedItem<PlaylistSongItem>(row);
    if (entry == nullptr || !mayPlay(entry->song(), playlistSongsView->songsList()))
        return;
    const core2::clicked_entry clicked{entry->song().id, row.row, row.sameSongAbove};
    startPlayback(new FromClickedSong<core2::playlist_music_source>(
                      clicked, static_cast<std::int64_t>(entry->playlistId())),
                  BreadCrumb::LibraryRow, 1);
}

// Plays the largest mood that holds the song, with the clicked song first. A song without a mood
// plays nothing, and the current music goes on.
void MainWindow::onSimilarToSongClicked(ClickedRow row)
{
    const SongItem* item = clickedItem<SongItem>(row);
    if (item == nullptr || !mayPlay(item->song(), similarToList))
        return;
    const core2::song_metadata& song = item->song();
    std::vector<core2::mood_manager::selection> moods;
    core2::mood_manager::instance().get_song_moods(song.id, moods);
    if (moods.empty())
        return;
    const core2::mood_manager::selection* chosen = &moods.front();
    // The comparison is strict, so the first of equally large moods wins: with sizes 12, 40 and 40
    // the second mood is chosen.
    for (const auto& mood : moods)
        if (mood.songs.size() > chosen->songs.size())
            chosen = &mood;
    // The ids are copied because the chosen mood is read through a const pointer and the order
    // changes next.
    std::vector<std::int64_t> ids = chosen->songs;
    auto found = std::find(ids.begin(), ids.end(), song.id);
    // A swap, not a rotation: for song 7 the ids 5, 9, 7 become 7, 9, 5. If the song is not among
    // the ids, the order stays and the mood's own first song plays first.
    if (found != ids.end())
        std::iter_swap(ids.begin(), found);
    startPlayback(new core2::songlist_music_source(ids.cbegin(), ids.cend(), 0, false), BreadCrumb::ShuffleRow, 2);
}

// Opens the artist one step deeper in the library's trail. The element carries id and name, so the
// trail can open the page again without this row.
void MainWindow::onArtistClicked(ClickedRow row)
{
    if (const ArtistItem* artist = clickedItem<ArtistItem>(row))
        breadCrumb->appendElement(BreadCrumb::LibraryRow,
                                  new BCArtistSongsElement(artist->id(), artist->name()));
}

void MainWindow::onAlbumClicked(ClickedRow row)
{
    if (const AlbumItem* album = clickedItem<AlbumItem>(row))
        breadCrumb->appendElement(BreadCrumb::LibraryRow,
                                  new BCAlbumSongsElement(album->id(), album->name()));
}

void MainWindow::onPlaylistClicked(ClickedRow row)
{
    if (const PlaylistItem* playlist = clickedItem<PlaylistItem>(row))
        breadCrumb->appendElement(BreadCrumb::LibraryRow,
                                  new BCPlaylistSongsElement(playlist->id(), playlist->name()));
}

// The hits mix songs, artists, albums and playlists, so the item's type picks the action. What
// opens is appended to the search's trail, not the library's, which keeps the way back to the
// hits.
void MainWindow::onSearchIndexClicked(ClickedRow row)
{
    // Needed here although clickedItem also handles null, because the type is read from the item
    // before that.
    if (row.item == nullptr)
        return;
    switch (row.item->type()) {
    case Item::SongKind:
        if (const SongItem* item = clickedItem<SongItem>(row);
            item != nullptr && mayPlay(item->song(), searchView->listView())) {
            const std::uint32_t id = static_cast<std::uint32_t>(item->song().id);
            // The addresses of id and of the place just past it form a range of one song, so the
            // hit plays alone and not as the start of a list.
            startPlayback(new core2::songlist_music_source(&id, &id + 1, 0, false), BreadCrumb::SearchRow, 0);
        }
        break;
    case Item::ArtistKind:
        if (const ArtistItem* artist = clickedItem<ArtistItem>(row))
            breadCrumb->appendElement(BreadCrumb::SearchRow,
                                      new BCArtistSongsElement(artist->id(), artist->name()));
        break;
    case Item::AlbumKind:
        if (const AlbumItem* album = clickedItem<AlbumItem>(row))
            breadCrumb->appendElement(BreadCrumb::SearchRow,
                                      new BCAlbumSongsElement(album->id(), album->name()));
        break;
    case Item::PlaylistKind:
        if (const PlaylistItem* playlist = clickedItem<PlaylistItem>(row))
            breadCrumb->appendElement(BreadCrumb::SearchRow,
                                      new BCPlaylistSongsElement(playlist->id(), playlist->name()));
        break;
    default:
        break;
    }
}

// The details page opens under the identify trail, by the id of the recognized song.
void MainWindow::onIdentifyHistoryClicked(ClickedRow row)
{
    if (const IdentifyHistoryItem* recognized = clickedItem<IdentifyHistoryItem>(row))
        breadCrumb->appendElement(BreadCrumb::IdentifyRow,
                                  new BCDetailsElement(static_cast<int>(recognized->recognizedSong().id)));
}

void MainWindow::onImporterFinished()
{
    indexRebuilds->onImportFinished();
}

// Reached from the title bar's menu and from the initial import. When one import ends while
// another still runs, nothing is started, so the cleaners do not work on a library that is still
// being filled.
void MainWindow::onFolderImportFinished()
{
    if (core2::import_manager::instance().is_importing())
        return;
    core_session::instance().start_cleaners();
}

// Also called for new covers and download states, so it must stay cheap: it refreshes the first
// visible list and stops. Hidden lists can wait, because their show slots give them a new model.
void MainWindow::onLibraryChanged()
{
    for (ListView* list : {similarToList, songsList, artistsList, artistSongsList, albumsList, albumSongsList,
                           playlistsList, identifyHistoryList})
        if (list->isVisible()) {
            list->update();
            return;
        }
    // The search page re-reads its records through its own connections made in the constructor, so
    // a repaint is enough here.
    if (searchView->isVisible())
        searchView->listView()->viewport()->update();
    else if (playlistSongsView->isVisible())
        playlistSongsView->songsList()->update();
}

// The player's state decides the direction, but the bottom view carries it out, so the menu entry
// takes the same path as that view's own handlers.
void MainWindow::onPlayPause()
{
    if (core2::music_player::instance().is_playing())
        bottomView->onPause();
    else
        bottomView->onPlay();
}

// Hands the player a signed, relative step, +0.1 here and -0.1 in onVolumeDown, so neither handler
// has to read the current volume first.
void MainWindow::onVolumeUp()
{
    core2::music_player::instance().step_volume(volume_step);
}

void MainWindow::onVolumeDown()
{
    core2::music_player::instance().step_volume(-volume_step);
}
