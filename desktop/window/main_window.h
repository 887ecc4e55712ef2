// The player's main window: a frameless frame holding the title bar, the breadcrumb row with
// the now-playing button, the left column (main menu and sync indicator), the page stack and
// the bottom bar. It is the switchboard of navigation: menu clicks become breadcrumb
// elements, an element's action comes back from the bridge as a show signal, and the show
// slot slides the page in. Double-clicks in the lists open a deeper list or start playback.
// It opens at 600 x 520 pixels, which is also its minimum size (see show_main_window).
#pragma once

#include "desktop/lists/list_view.h"
#include "desktop/navigation/breadcrumb_view.h"

#include <QFrame>

#include <functional>
#include <memory>
#include <string>

class AnimationWidget;
class BottomView;
class BreadCrumbView;
class DesktopMainMenuView;
class Item;
class LibraryMenuView;
class DetailsView;
class IdentifyView;
class PlayerView;
class PlaylistSongsView;
class IndexRebuilds;
class QVBoxLayout;
class SearchView;
class ShowNowPlayingWidget;
class ShuffleMenuView;
class SyncInfoWidget;
class TitleBar;
class UsbMonitor;

namespace core2 {
class fuzzy_indexer_thread;
class music_source_interface;
class usb_storage_scanner;
struct song_metadata;
} // namespace core2

class MainWindow : public QFrame
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Stops what runs beside the window, in this order: the edits waiting on the playlist page
    // are handed to the library's queue, the index build and its indexer (they read the library)
    // stop, then the USB monitor. The destructor does it; a program ended while its event loop
    // runs does it without destroying the window. The bridge to the core services outlives the
    // window: the program's way out stops it next, and its stop of the core services stores
    // those edits.
    void stopBackgroundWork();

    // Seams for tests, set before a window is made: the scanner of the USB monitor (with it
    // the monitor watches no device events), and who asks the peers for a song's file.
    static void useUsbScanner(std::unique_ptr<core2::usb_storage_scanner> scanner);
    using SongPeersRequest = std::function<void(const std::string& server_id, int content_hash)>;
    static void useSongPeersRequest(SongPeersRequest request);
    // Sees every music source the window hands to the player, just before it plays.
    using SourceObserver = std::function<void(const core2::music_source_interface& source)>;
    static void useSourceObserver(SourceObserver observer);

    int nowPlayingRow() const { return nowPlayingMenuRow; }
    core2::fuzzy_indexer_thread& indexer() const { return *fuzzyIndexer; }
    UsbMonitor& usbMonitor() const { return *usbMonitor_; }

public slots:
    // Nothing connects to it and the main menu is no page of the stack.
    void showMainMenuView();
    void showSearchView();
    void showLibraryView();
    void showShuffleView();
    void showIdentifyView();
    void showSimilarToView();
    void showPlayerView();
    void showSongsView();
    void showArtistsView();
    void showArtistSongsView(int id, QString name);
    void showAlbumsView();
    void showAlbumSongsView(int id, QString name);
    void showPlaylistsView();
    void showPlaylistSongsView(int id, QString name);
    void showNowPlayingView();
    void showDetailsView(int id);
    void showIdentifyHistoryView();
    void appendBreadCrumbElement(BreadCrumb::BCType type, BCElement* element);
    void renameBreadCrumbLastElement(QString name);
    void onPlayerViewVisibleStatusChanged(bool visible);

protected slots:
    void onSearchClicked();
    void onLibraryClicked();
    void onShuffleClicked();
    void onIdentifyClicked();
    void onSongsClicked();
    void onArtistsClicked();
    void onAlbumsClicked();
    void onPlaylistsClicked();
    void onTavrolindeShuffleClicked();
    void onSimilarToClicked();
    void onRandomShuffleClicked();
    // A list's double-click, queued: each acts on what the row showed at the click.
    void onSearchIndexClicked(ClickedRow row);
    void onSimilarToSongClicked(ClickedRow row);
    void onSongClicked(ClickedRow row);
    void onArtistClicked(ClickedRow row);
    void onArtistSongClicked(ClickedRow row);
    void onAlbumClicked(ClickedRow row);
    void onAlbumSongClicked(ClickedRow row);
    void onPlaylistClicked(ClickedRow row);
    void onPlaylistSongClicked(ClickedRow row);
    void onIdentifyHistoryClicked(ClickedRow row);
    void onImporterFinished();
    // A folder import ended (application menu or first-run wizard): once none runs any more,
    // the cleaners look for songs whose files are gone.
    void onFolderImportFinished();
    // The library changed: only the list page on screen reloads; the others get a new model
    // on their next visit.
    void onLibraryChanged();
    void onPlayPause();
    // A tenth of full scale up or down from the volume the player plays at.
    void onVolumeUp();
    void onVolumeDown();

private:
    void showPage(QWidget* page);
    // The page of a playlist found gone after it was opened goes as after a delete.
    void leaveGonePlaylist(int id, BreadCrumb::BCType trail);
    void connectUpdates(QObject* bridge);
    void connectSignals();
    void createUsbMonitor();
    void requestSongDownload(const core2::song_metadata& song);

    // Opens a main-menu category: a new trail with the element, or the category's own trail.
    void openCategory(BreadCrumb::BCType type, BCElement* element);
    // The download gate: true when the song may play; otherwise its download is asked for and
    // the list repainted. A row whose record had not come by the click (song id 0) plays nothing.
    bool mayPlay(const core2::song_metadata& song, QAbstractItemView* list);
    // Hands the source to the player, plays, and shows the player under the category.
    void startPlayback(core2::music_source_interface* source, BreadCrumb::BCType type, int menuRow);
    void playSongFromList(const ClickedRow& row, ListView* list, int kind);

    std::unique_ptr<UsbMonitor> usbMonitor_;
    TitleBar* titleBar = nullptr;
    BreadCrumbView* breadCrumb = nullptr;
    ShowNowPlayingWidget* nowPlayingButton = nullptr;
    AnimationWidget* pages = nullptr;
    DesktopMainMenuView* mainMenu = nullptr;
    SyncInfoWidget* syncInfo = nullptr;
    SearchView* searchView = nullptr;
    LibraryMenuView* libraryMenu = nullptr;
    ShuffleMenuView* shuffleMenu = nullptr;
    ListView* similarToList = nullptr;
    ListView* songsList = nullptr;
    ListView* artistsList = nullptr;
    ListView* artistSongsList = nullptr;
    ListView* albumsList = nullptr;
    ListView* albumSongsList = nullptr;
    ListView* playlistsList = nullptr;
    PlaylistSongsView* playlistSongsView = nullptr;
    PlayerView* playerView = nullptr;
    IdentifyView* identifyView = nullptr;
    DetailsView* detailsView = nullptr;
    ListView* identifyHistoryList = nullptr;
    BottomView* bottomView = nullptr;
    QVBoxLayout* mainLayout = nullptr;
    std::unique_ptr<core2::fuzzy_indexer_thread> fuzzyIndexer;
    // Starts its builds; goes before it.
    std::unique_ptr<IndexRebuilds> indexRebuilds;
    int nowPlayingMenuRow = 1;
};
