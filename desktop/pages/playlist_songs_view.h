// The page of one playlist: its songs on the left and, on demand, every song of the library
// on the right, from which songs are dragged into the playlist. The bottom bar's playlist
// buttons reach it through the bridge to delete or rename the playlist and delete songs.
#pragma once

#include "desktop/lists/list_view.h"
#include "desktop/navigation/breadcrumb_view.h"
#include "desktop/object_reach.h"

#include <QFrame>
#include <QPoint>
#include <QString>

#include <cstdint>

class QMimeData;
class QSplitter;

// A list that drags one song id as plain text and reports a plain-text drop with the row it
// landed on (-1 below the last row).
class DragDropListView : public ListView
{
    Q_OBJECT
public:
    DragDropListView(int rowWidth, int rowHeight, QWidget* parent = nullptr);
    // What a drag of that song carries: its id in decimal as plain text.
    static QMimeData* songMimeData(int songId);

signals:
    void indexDropped(int songId, int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QPoint drag_start_;
};

class PlaylistSongsView : public QFrame
{
    Q_OBJECT
public:
    PlaylistSongsView(int rowWidth, int rowHeight, QWidget* parent = nullptr);
    ~PlaylistSongsView() override;

    // Shows that playlist. `trail` is the breadcrumb row whose trail shows it (the library,
    // or the search when it was opened from a search hit); deleting the playlist cuts that one.
    void setPlaylist(int playlistId, const QString& name, BreadCrumb::BCType trail = BreadCrumb::LibraryRow);
    void reloadSongs(int playlistId, const QString& name);
    void setVisible(bool visible) override;

    // Runs on the library's worker: hands the result of an edit to the page.
    void onEditFinished(int status, int tag);

    int playlistId() const { return playlist_id_; }
    const QString& name() const { return name_; }
    DragDropListView* songsList() const { return songs_; }
    DragDropListView* allSongsList() const { return all_songs_; }
    QSplitter* splitter() const { return splitter_; }

signals:
    // A row of the songs was double-clicked: what it showed, and which of its song's entries it
    // was, taken within the click.
    void doubleClicked(ClickedRow row);
    void visibleStatus(bool visible);
    void playlistDeleted(int status);
    void playlistRenamed(int status);
    void playlistSongsDeleted(int status);
    void playlistSongsAdded(int status);
    void playlistChanged();

public slots:
    void onDoubleClicked(QModelIndex index);
    void onToggleAllSongsView();
    void onCopyPlaylist();
    void onDeletePlaylist();
    void onRenamePlaylist();
    void onDeleteSongs();
    void onAddSongs();
    void onIndexDropped(int songId, int row);
    void update(QModelIndex index);

protected slots:
    void onPlaylistDeleted(int status);
    void onPlaylistRenamed(int status);
    void onPlaylistSongsDeleted(int status);
    void onPlaylistSongsAdded(int status);

private:
    // The callback of every edit.
    std::function<void(int, int)> editCallback();
    // The song the songs list shows at that row; 0 when its record is not read yet.
    std::int64_t songAt(int row) const;
    // Whether an edit of the songs may be sent now: not while another is on its way, whose
    // answer reloads the list (rows seen before it would name other songs by then).
    bool songsEditAllowed() const;

    int playlist_id_ = 0;
    QString name_;
    QSplitter* splitter_;
    DragDropListView* songs_;
    DragDropListView* all_songs_;
    QString entered_name_;
    BreadCrumb::BCType trail_ = BreadCrumb::LibraryRow;
    // Edits of the songs sent and not answered yet.
    int songs_edits_pending_ = 0;
    // The library's worker reaches the page only through this.
    object_reach<PlaylistSongsView> reach_{this};
};
