#include "desktop/pages/playlist_songs_view.h"

#include "core/library/core.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/song_items.h"
#include "desktop/lists/song_lists.h"
#include "desktop/look/styles.h"

#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QSplitter>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Request tags of the edits; the answer comes back with its tag.
enum EditTag { DeleteTag = 2, RenameTag = 3, DeleteSongsTag = 4, AddSongsTag = 5 };

} // namespace

// ---- DragDropListView ----

DragDropListView::DragDropListView(int rowWidth, int rowHeight, QWidget* parent) : ListView(rowWidth, rowHeight, parent)
{
    setAcceptDrops(true);
    setDragEnabled(true);
    setDropIndicatorShown(true);
}

QMimeData* DragDropListView::songMimeData(int songId)
{
    auto* data = new QMimeData;
    data->setText(QString::number(songId));
    return data;
}

void DragDropListView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        drag_start_ = event->position().toPoint();
    QAbstractItemView::mousePressEvent(event);
}

void DragDropListView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    if ((event->position().toPoint() - drag_start_).manhattanLength() < QApplication::startDragDistance())
        return;
    if (dragEnabled() && selectionModel() != nullptr && model() != nullptr) {
        const QModelIndexList selected = selectionModel()->selectedIndexes();
        if (!selected.isEmpty()) {
            // The model makes a new item for each request; it is the asker's to delete.
            std::unique_ptr<QObject> item(model()->data(selected.first(), Qt::DisplayRole).value<QObject*>());
            if (auto* song = qobject_cast<PlaylistSelectSongItem*>(item.get())) {
                const int id = static_cast<int>(static_cast<std::uint32_t>(song->song().id));
                item.reset();
                auto* drag = new QDrag(this);
                drag->setMimeData(songMimeData(id));
                drag->exec(Qt::MoveAction); // Qt releases the drag afterwards
            }
        }
    }
    QListView::mouseMoveEvent(event);
}

void DragDropListView::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

void DragDropListView::dragMoveEvent(QDragMoveEvent*)
{
    // Accepted on entering; no scrolling and no indicator while moving.
}

void DragDropListView::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (data == nullptr || !data->hasText())
        return;
    const int row = indexAt(event->position().toPoint()).row();
    bool number = false;
    const int songId = data->text().toInt(&number, 10);
    if (number)
        emit indexDropped(songId, row);
}

// ---- PlaylistSongsView ----

PlaylistSongsView::PlaylistSongsView(int rowWidth, int rowHeight, QWidget* parent)
    : QFrame(parent), splitter_(new QSplitter(Qt::Horizontal, this)),
      songs_(new DragDropListView(rowWidth, rowHeight)), all_songs_(new DragDropListView(rowWidth, rowHeight))
{
    splitter_->setHandleWidth(1);
    splitter_->setStyleSheet(look::playlist_splitter_sheet);
    songs_->setDragDropMode(QAbstractItemView::DropOnly);
    songs_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    all_songs_->setDragDropMode(QAbstractItemView::DragOnly);
    splitter_->addWidget(songs_);
    splitter_->addWidget(all_songs_);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(splitter_);

    connect(songs_, &QAbstractItemView::doubleClicked, this, &PlaylistSongsView::onDoubleClicked);
    connect(songs_, &DragDropListView::indexDropped, this, &PlaylistSongsView::onIndexDropped);
    connect(this, &PlaylistSongsView::playlistDeleted, this, &PlaylistSongsView::onPlaylistDeleted);
    connect(this, &PlaylistSongsView::playlistRenamed, this, &PlaylistSongsView::onPlaylistRenamed);
    connect(this, &PlaylistSongsView::playlistSongsDeleted, this, &PlaylistSongsView::onPlaylistSongsDeleted);
    connect(this, &PlaylistSongsView::playlistSongsAdded, this, &PlaylistSongsView::onPlaylistSongsAdded);
}

struct PlaylistSongsView::SentAnswer
{
    std::mutex mutex;
    std::optional<int> status;
    std::function<void(int)> then;
};

PlaylistSongsView::~PlaylistSongsView()
{
    reach_.clear();
    handOverEdits();
}

void PlaylistSongsView::setPlaylist(int playlistId, const QString& name)
{
    playlist_id_ = playlistId;
    name_ = name;
    // The two lists' first reads replace each other in the library's queue when it is busy;
    // each list asks again for a read that was dropped.
    songs_->changeModel(new PlaylistSongsModel(playlistId));
    all_songs_->changeModel(new PlaylistSelectSongsModel);
}

void PlaylistSongsView::reloadSongs(int playlistId, const QString& name)
{
    playlist_id_ = playlistId;
    name_ = name;
    songs_->changeModel(new PlaylistSongsModel(playlistId));
}

void PlaylistSongsView::setVisible(bool visible)
{
    if (!visible)
        all_songs_->hide();
    QFrame::setVisible(visible);
    emit visibleStatus(visible);
}

std::function<void(int, int)> PlaylistSongsView::editCallback()
{
    return reach_.wrap([](PlaylistSongsView& view, int status, int tag) { view.onEditFinished(status, tag); });
}

void PlaylistSongsView::onEditFinished(int status, int tag)
{
    switch (tag) {
    case DeleteSongsTag: emit playlistSongsDeleted(status); break;
    case AddSongsTag: emit playlistSongsAdded(status); break;
    default: break;
    }
}

void PlaylistSongsView::onDoubleClicked(QModelIndex index)
{
    ClickedRow clicked = songs_->clickedRow(index);
    // A song may stand in the playlist twice: which of its entries this is, counted over the
    // rows above while the list holds their records.
    if (const std::int64_t song = clicked.recordId(); song != 0) {
        int same = 0;
        for (int row = 0; row < clicked.row && same >= 0; ++row) {
            const std::int64_t id = songAt(row);
            same = id == 0 ? -1 : same + (id == song ? 1 : 0);
        }
        clicked.sameSongAbove = same;
    }
    emit doubleClicked(clicked);
}

void PlaylistSongsView::update(QModelIndex index)
{
    songs_->update(index);
}

void PlaylistSongsView::onToggleAllSongsView()
{
    all_songs_->setVisible(!all_songs_->isVisible());
}

void PlaylistSongsView::onAddSongs()
{
    onToggleAllSongsView();
}

void PlaylistSongsView::onCopyPlaylist() {}

void PlaylistSongsView::onDeletePlaylist()
{
    // The playlist shown when the user asked: the page may show another one by the time the
    // question is answered.
    const int id = playlist_id_;
    const QPointer<PlaylistSongsView> self(this);
    const auto answer = QMessageBox::question(this, tr("Delete playlist"), tr("Do you want to delete current playlist?"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (self == nullptr || answer != QMessageBox::Yes)
        return;
    core2::core::instance().delete_playlist(
        static_cast<std::int64_t>(id), DeleteTag,
        reach_.wrap([id](PlaylistSongsView& view, int status, int) { emit view.playlistDeleted(status, id); }));
}

void PlaylistSongsView::onRenamePlaylist()
{
    // The playlist and its name as shown when the user asked (see onDeletePlaylist).
    const int id = playlist_id_;
    const QString current = name_;
    const QPointer<PlaylistSongsView> self(this);
    bool accepted = false;
    // The name goes without the spaces around it: one of spaces alone is no name.
    const QString entered = QInputDialog::getText(this, tr("Rename playlist"), tr("New playlist name:"),
                                                  QLineEdit::Normal, current, &accepted)
                                .trimmed();
    if (self == nullptr || !accepted || entered.isEmpty() || entered == current)
        return;
    core2::core::instance().rename_playlist(
        static_cast<std::int64_t>(id), entered.toUtf8().toStdString(), RenameTag,
        reach_.wrap([id, entered](PlaylistSongsView& view, int status, int) {
            emit view.playlistRenamed(status, id, entered);
        }));
}

std::int64_t PlaylistSongsView::songAt(int row) const
{
    auto* model = qobject_cast<PlaylistSongsModel*>(songs_->model());
    if (model == nullptr || row < 0)
        return 0;
    return model->pages().record(row).id;
}

void PlaylistSongsView::onDeleteSongs()
{
    // The entries are taken as the user sees them now: the list may be read again while the
    // question is open. Each row goes with the song it shows, which the library checks before
    // it removes anything, so a list that changed meanwhile refuses the edit rather than lose
    // another song. A selected row not read yet (a long list selected whole) goes by its place
    // alone (song 0), which the library takes unchecked.
    const QModelIndexList selected = songs_->selectionModel() ? songs_->selectionModel()->selectedIndexes()
                                                              : QModelIndexList();
    SongsEdit edit;
    edit.playlist = playlist_id_;
    for (const QModelIndex& index : selected)
        edit.entries.push_back({index.row(), songAt(index.row())});
    if (edit.entries.empty()) {
        // Nothing to delete is no failure: the user is asked as always, and that is all.
        askDeleteSongs();
        std::printf("INFO: playlist %d: no songs selected; no songs deleted\n", playlist_id_);
        return;
    }
    // Waiting for the answer, it keeps its place behind the edits made before it and follows
    // those that are answered meanwhile.
    edit.confirmed = false;
    const int serial = queueSongsEdit(std::move(edit));
    const bool answer = askDeleteSongs();
    const auto waiting = std::find_if(waiting_edits_.begin(), waiting_edits_.end(),
                                      [serial](const SongsEdit& e) { return e.serial == serial; });
    if (waiting != waiting_edits_.end()) {
        if (answer)
            waiting->confirmed = true;
        else
            waiting_edits_.erase(waiting);
    }
    sendSongsEdits();
}

bool PlaylistSongsView::askDeleteSongs()
{
    return QMessageBox::question(this, tr("Delete songs from playlist"),
                                 tr("Do you want to delete selected songs from playlist?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) == QMessageBox::Yes;
}

void PlaylistSongsView::onIndexDropped(int songId, int row)
{
    // The song goes before the one the drop landed on, wherever that one stands.
    SongsEdit edit;
    edit.playlist = playlist_id_;
    edit.drop = true;
    edit.song = static_cast<std::int64_t>(songId);
    edit.entries.push_back({row, row < 0 ? 0 : songAt(row)});
    queueSongsEdit(std::move(edit));
    sendSongsEdits();
}

int PlaylistSongsView::queueSongsEdit(SongsEdit edit)
{
    edit.serial = ++last_edit_serial_;
    waiting_edits_.push_back(std::move(edit));
    return last_edit_serial_;
}

void PlaylistSongsView::sendSongsEdits()
{
    while (!sent_edit_ && !waiting_edits_.empty() && waiting_edits_.front().confirmed) {
        SongsEdit edit = std::move(waiting_edits_.front());
        waiting_edits_.pop_front();
        if (!stillToDo(edit)) {
            if (edit.drop)
                warnSongsNotAdded();
            continue;
        }
        sent_edit_ = std::move(edit);
        // The answer is kept for a hand-over that comes before the page takes it.
        auto answer = std::make_shared<SentAnswer>();
        sent_answer_ = answer;
        postEdit(*sent_edit_, [answer, page = editCallback()](int status, int tag) {
            std::function<void(int)> then;
            {
                std::lock_guard lock(answer->mutex);
                answer->status = status;
                then = std::move(answer->then);
            }
            if (then)
                then(status);
            else
                page(status, tag);
        });
    }
}

bool PlaylistSongsView::stillToDo(const SongsEdit& edit)
{
    if (edit.drop && edit.placeGone) {
        std::printf("INFO: playlist %d: the song a drop went before was deleted meanwhile; song %lld not added\n",
                    edit.playlist, static_cast<long long>(edit.song));
        return false;
    }
    // A deletion all of whose entries an earlier edit deleted has nothing left to do.
    return edit.drop || !edit.entries.empty();
}

void PlaylistSongsView::postEdit(const SongsEdit& edit, std::function<void(int, int)> callback)
{
    if (edit.drop)
        core2::core::instance().insert_songs_before_entry(core2::core::id_list{edit.song}, edit.entries.front(),
                                                          static_cast<std::int64_t>(edit.playlist), AddSongsTag,
                                                          std::move(callback));
    else
        core2::core::instance().remove_playlist_entries(edit.entries, static_cast<std::int64_t>(edit.playlist),
                                                        DeleteSongsTag, std::move(callback));
}

void PlaylistSongsView::songsEditAnswered(int status)
{
    if (!sent_edit_)
        return;
    const SongsEdit done = std::move(*sent_edit_);
    sent_edit_.reset();
    sent_answer_.reset();
    followAnswer(done, status, waiting_edits_);
}

void PlaylistSongsView::followAnswer(const SongsEdit& done, int status, std::deque<SongsEdit>& waiting)
{
    // A refused edit changed nothing (and whatever changed the list instead, the library's
    // check of the entries catches).
    if (status >= 0)
        for (SongsEdit& later : waiting)
            followEdit(done, later);
}

void PlaylistSongsView::handOverEdits()
{
    auto edits = std::make_shared<std::deque<SongsEdit>>();
    for (SongsEdit& edit : waiting_edits_)
        if (edit.confirmed)
            edits->push_back(std::move(edit));
    waiting_edits_.clear();
    std::optional<SongsEdit> sent = std::move(sent_edit_);
    sent_edit_.reset();
    const std::shared_ptr<SentAnswer> answer = std::move(sent_answer_);
    sent_answer_.reset();
    // The edit on its way, if any, waits in the library's queue already.
    if (edits->empty())
        return;
    if (sent && answer) {
        std::unique_lock lock(answer->mutex);
        if (!answer->status) {
            // The rest go once it has answered, from its callback on the library's worker.
            answer->then = [edits, done = std::move(*sent)](int status) {
                followAnswer(done, status, *edits);
                sendHandedOver(edits);
            };
            return;
        }
        // Answered, and the answer not taken here yet.
        const int status = *answer->status;
        lock.unlock();
        followAnswer(*sent, status, *edits);
    }
    sendHandedOver(edits);
}

void PlaylistSongsView::sendHandedOver(const HandedOver& edits)
{
    while (!edits->empty()) {
        SongsEdit edit = std::move(edits->front());
        edits->pop_front();
        if (!stillToDo(edit))
            continue;
        postEdit(edit, [edits, done = edit](int status, int) {
            if (status < 0)
                std::printf("ERROR: playlist %d: a change of its songs, made before the window closed, was refused "
                            "(status %d); it is not stored\n",
                            done.playlist, status);
            followAnswer(done, status, *edits);
            sendHandedOver(edits);
        });
        return;
    }
}

void PlaylistSongsView::followEdit(const SongsEdit& done, SongsEdit& later)
{
    if (done.playlist != later.playlist || done.entries.empty())
        return;
    if (done.drop) {
        // One song before row `at`: that row and the ones below move down by one.
        const int at = done.entries.front().row;
        if (at < 0)
            return;
        for (core2::playlist_entry& entry : later.entries)
            if (entry.row >= at)
                ++entry.row;
        return;
    }
    std::vector<int> gone;
    for (const core2::playlist_entry& entry : done.entries)
        gone.push_back(entry.row);
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    for (auto entry = later.entries.begin(); entry != later.entries.end();) {
        if (entry->row < 0) {
            ++entry;
            continue;
        }
        const auto below = std::lower_bound(gone.begin(), gone.end(), entry->row);
        if (below != gone.end() && *below == entry->row) {
            // Deleted already: a deletion has nothing left to do there, a drop has lost its place.
            if (later.drop) {
                later.placeGone = true;
                ++entry;
            } else {
                entry = later.entries.erase(entry);
            }
            continue;
        }
        entry->row -= static_cast<int>(below - gone.begin());
        ++entry;
    }
}

void PlaylistSongsView::warnSongsNotDeleted()
{
    QMessageBox::warning(this, QStringLiteral("Playlist delete songs failed"),
                         QStringLiteral("Cannot delete songs from playlist"), QMessageBox::Ok, QMessageBox::NoButton);
}

void PlaylistSongsView::warnSongsNotAdded()
{
    QMessageBox::warning(this, QStringLiteral("Playlist add songs failed"), QStringLiteral("Cannot add songs to playlist"),
                         QMessageBox::Ok, QMessageBox::NoButton);
}

void PlaylistSongsView::onPlaylistDeleted(int status, int playlistId)
{
    if (status < 0)
        return;
    // The trails that show the playlist lose it; the page goes only if it shows that one.
    emit playlistGone(playlistId);
    emit playlistChanged();
}

void PlaylistSongsView::onPlaylistRenamed(int status, int playlistId, QString name)
{
    if (status < 0) {
        QMessageBox::warning(this, QStringLiteral("Playlist rename failed"), QStringLiteral("Cannot rename playlist"),
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    if (playlistId == playlist_id_)
        name_ = name;
    emit playlistNameChanged(playlistId, name);
    emit playlistChanged();
}

void PlaylistSongsView::onPlaylistSongsDeleted(int status)
{
    songsEditAnswered(status);
    if (status < 0)
        warnSongsNotDeleted();
    // Refused, the edit most likely named a list that changed meanwhile: the list is read again,
    // so that the next try names the songs as they stand.
    reloadSongs(playlist_id_, name_);
    if (status >= 0)
        emit playlistChanged();
    sendSongsEdits();
}

void PlaylistSongsView::onPlaylistSongsAdded(int status)
{
    songsEditAnswered(status);
    if (status < 0)
        warnSongsNotAdded();
    reloadSongs(playlist_id_, name_);
    if (status >= 0)
        emit playlistChanged();
    sendSongsEdits();
}
