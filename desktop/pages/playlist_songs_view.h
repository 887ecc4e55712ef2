// The page of one playlist: its songs on the left and, on demand, every song of the library
// on the right, from which songs are dragged into the playlist. The bottom bar's playlist
// buttons reach it through the bridge to delete or rename the playlist and delete songs.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/list_view.h"
#include "desktop/object_reach.h"

#include <QFrame>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // Hands over the edits still waiting here (see handOverEdits).
    ~PlaylistSongsView() override;

    // Gives the library's queue the edits of the songs that the user made and that still wait
    // here, behind the one on its way, so that a stop of the queue that follows stores them.
    // From then on they follow one another on the library's worker as they would here: each is
    // sent once the one before it has answered, its rows moved by what that one did; one that is
    // refused there is written to the log. The program calls it as it ends, before the library
    // stops. A deletion whose question is still open was not confirmed and is not sent.
    void handOverEdits();

    // Shows that playlist.
    void setPlaylist(int playlistId, const QString& name);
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
    // The answers of a deletion and of a rename, for the playlist the user acted on.
    void playlistDeleted(int status, int playlistId);
    void playlistRenamed(int status, int playlistId, QString name);
    // The library has deleted or renamed that playlist, at the user's word on this page: what
    // shows it (the trails, this page) follows, whichever playlist the page shows now.
    void playlistGone(int playlistId);
    void playlistNameChanged(int playlistId, QString name);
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
    void onPlaylistDeleted(int status, int playlistId);
    void onPlaylistRenamed(int status, int playlistId, QString name);
    void onPlaylistSongsDeleted(int status);
    void onPlaylistSongsAdded(int status);

private:
    // An edit of a playlist's songs as the user made it: the entries it names, each a row and
    // the song the row showed, in the list as the page showed it then. That list is the
    // playlist after every songs edit answered so far (the page reloads at each answer), so an
    // edit that waits behind others is kept up to date with each of them that succeeds.
    struct SongsEdit
    {
        int serial = 0;
        int playlist = 0;
        // A drop puts `song` before the entry (row -1: at the end); otherwise the entries are
        // deleted.
        bool drop = false;
        std::int64_t song = 0;
        std::vector<core2::playlist_entry> entries;
        // A deletion is sent only once the user has confirmed it.
        bool confirmed = true;
        // An earlier edit removed the entry the drop goes before.
        bool placeGone = false;
    };

    // What the edit on its way says when it is answered, on the library's worker: its status,
    // kept for a hand-over that comes before the page has taken the answer, and, once the
    // edits are handed over, who takes the answer instead of the page.
    struct SentAnswer;
    using HandedOver = std::shared_ptr<std::deque<SongsEdit>>;

    // The callback of every edit.
    std::function<void(int, int)> editCallback();
    // The song the songs list shows at that row; 0 when its record is not read yet.
    std::int64_t songAt(int row) const;
    // Puts the edit behind the ones waiting; returns its serial.
    int queueSongsEdit(SongsEdit edit);
    // Sends the first waiting edit unless one is on its way: one at a time, in the user's order.
    void sendSongsEdits();
    // Whether the edit still has something to do: not a drop whose place was deleted meanwhile
    // (that is logged), nor a deletion whose entries were all deleted already.
    static bool stillToDo(const SongsEdit& edit);
    // Gives the edit to the library with that callback.
    static void postEdit(const SongsEdit& edit, std::function<void(int, int)> callback);
    // The edits that waited behind `done` follow it, when it succeeded.
    static void followAnswer(const SongsEdit& done, int status, std::deque<SongsEdit>& waiting);
    // Sends the first handed-over edit that has something to do; its answer sends the next.
    static void sendHandedOver(const HandedOver& edits);
    // The answer of the edit on its way: the edits still waiting follow what it did.
    void songsEditAnswered(int status);
    // Moves the rows `later` names to where they stand after `done` (see SongsEdit).
    static void followEdit(const SongsEdit& done, SongsEdit& later);
    void warnSongsNotDeleted();
    // Asks whether the selected songs go; true for Yes.
    bool askDeleteSongs();
    void warnSongsNotAdded();

    int playlist_id_ = 0;
    QString name_;
    QSplitter* splitter_;
    DragDropListView* songs_;
    DragDropListView* all_songs_;
    // Edits of the songs not sent yet, in the order the user made them, and the one sent and
    // not answered yet.
    std::deque<SongsEdit> waiting_edits_;
    std::optional<SongsEdit> sent_edit_;
    std::shared_ptr<SentAnswer> sent_answer_;
    int last_edit_serial_ = 0;
    // The library's worker reaches the page only through this.
    object_reach<PlaylistSongsView> reach_{this};
};
