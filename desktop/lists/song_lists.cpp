#include "desktop/lists/song_lists.h"

#include "core/library/core.h"
#include "desktop/lists/empty_records.h"
#include "desktop/lists/main_thread_call.h"
#include "desktop/lists/song_items.h"

#include <QTimer>

#include <algorithm>

namespace {
// A playlist record read that a newer read discarded is asked again after this pause, so
// that two lists discarding each other's reads do not take turns without end.
constexpr int info_retry_ms = 100;
} // namespace

// ---- album and artist songs ---------------------------------------------------------------

OwnerSongsModel::OwnerSongsModel(int ownerId, QObject* parent)
    : ListModel(parent), ownerId_(ownerId), songs_(std::make_shared<std::vector<core2::song_metadata>>())
{
    connect(this, &OwnerSongsModel::dataReceived, this, &OwnerSongsModel::onDataReceived, Qt::QueuedConnection);
}

int OwnerSongsModel::rowCount(const QModelIndex&) const
{
    return count_;
}

void OwnerSongsModel::reload()
{
    // The library may have changed: the songs are read again and take the place of the ones
    // shown when they come.
    refresh();
}

void OwnerSongsModel::refresh()
{
    // Each request fills a vector of its own, which it shares with the command, so that a
    // request still running when the model goes (or asks again) writes nowhere it should not.
    // The songs held stay shown until the new ones are read.
    requested_ = std::make_shared<std::vector<core2::song_metadata>>();
    const int request = ++request_;
    postSongs(static_cast<std::int64_t>(ownerId_), dataCallback(requested_, request), *requested_);
}

OwnerSongsModel::songs_callback OwnerSongsModel::dataCallback(std::shared_ptr<std::vector<core2::song_metadata>> songs,
                                                              int request)
{
    return reportInInterfaceThread(this, &OwnerSongsModel::dataReceived, std::move(songs), request);
}

void OwnerSongsModel::onDataReceived(int status, int request)
{
    if (request != request_)
        return;
    // A read discarded by another list's read (common while an import runs) brings no songs:
    // a list already read keeps its songs, and the next library change asks again.
    if (status == 1 && loaded_)
        return;
    // The songs read take the place of the ones shown. Rows are only added or taken at the end
    // and painted again; there is no reset, so the selection, the current row and a
    // double-click under way stay (an import changes the number of songs many times).
    const int count = static_cast<int>(requested_->size());
    loaded_ = true;
    resizeRows(count_, count, [this, count] {
        songs_ = requested_;
        count_ = count;
    });
    if (count > 0)
        emit dataChanged(index(0, 0), index(count - 1, 0));
}

Item* OwnerSongsModel::item(const QModelIndex& index)
{
    const auto row = static_cast<unsigned>(index.row());
    if (loaded_ && row < songs_->size())
        return new SongItem((*songs_)[row]);
    return new SongItem(emptySongRecord());
}

AlbumSongsModel::AlbumSongsModel(int albumId, QObject* parent) : OwnerSongsModel(albumId, parent)
{
    refresh();
}

void AlbumSongsModel::postSongs(std::int64_t ownerId, const songs_callback& callback,
                                std::vector<core2::song_metadata>& songs)
{
    core2::core::instance().get_songs_by_album_id(ownerId, callback, songs);
}

ArtistSongsModel::ArtistSongsModel(int artistId, QObject* parent) : OwnerSongsModel(artistId, parent)
{
    refresh();
}

void ArtistSongsModel::postSongs(std::int64_t ownerId, const songs_callback& callback,
                                 std::vector<core2::song_metadata>& songs)
{
    core2::core::instance().get_songs_by_artist_id(ownerId, callback, songs);
}

// ---- playlist songs -----------------------------------------------------------------------

PlaylistSongsModel::PlaylistSongsModel(int playlistId, QObject* parent)
    : ListModel(parent), playlistId_(playlistId), info_(std::make_shared<std::vector<core2::playlist_metadata>>()),
      infoRetry_(new QTimer(this))
{
    infoRetry_->setSingleShot(true);
    infoRetry_->setInterval(info_retry_ms);
    connect(infoRetry_, &QTimer::timeout, this, &PlaylistSongsModel::refresh);
    connect(this, &PlaylistSongsModel::infoReceived, this, &PlaylistSongsModel::onInfoReceived,
            Qt::QueuedConnection);
    connect(this, &PlaylistSongsModel::dataReceived, this, &PlaylistSongsModel::onDataReceived,
            Qt::QueuedConnection);
}

int PlaylistSongsModel::rowCount(const QModelIndex&) const
{
    return count_;
}

void PlaylistSongsModel::reload()
{
    refresh();
}

void PlaylistSongsModel::refresh()
{
    infoRetry_->stop();
    info_ = std::make_shared<std::vector<core2::playlist_metadata>>();
    const int request = ++infoRequest_;
    core2::core::instance().get_playlist_by_id(static_cast<std::int64_t>(playlistId_), infoCallback(info_, request),
                                               *info_, true);
}

PlaylistSongsModel::info_callback PlaylistSongsModel::infoCallback(
    std::shared_ptr<std::vector<core2::playlist_metadata>> info, int request)
{
    return reportInInterfaceThread(this, &PlaylistSongsModel::infoReceived, std::move(info), request);
}

PlaylistSongsModel::songs_callback PlaylistSongsModel::dataCallback(const ListPage<core2::song_metadata>& page)
{
    return reportInInterfaceThread(this, &PlaylistSongsModel::dataReceived, page.records, page.token);
}

void PlaylistSongsModel::onInfoReceived(int status, int request)
{
    if (request != infoRequest_)
        return;
    if (status == 1) {
        // Discarded by another list's read: without the record the list would stay empty
        // until the library changes.
        infoRetry_->start();
        return;
    }
    if (info_->empty())
        return;
    // The songs of the playlist may have changed (an edit made elsewhere, a sync, a merge): as
    // in the library lists, the rows keep their records while the rows shown are read again,
    // and rows are only added or taken at the end. There is no reset, so the selection, the
    // current row and a double-click under way stay. A row past a smaller count is held by no
    // page any more: its record is of an entry that is gone.
    const int songs = std::max(0, info_->front().song_count);
    pages_.markStale();
    if (songs < count_)
        pages_.truncate(songs);
    resizeRows(count_, songs, [this, songs] { count_ = songs; });
    if (count_ > 0)
        emit dataChanged(index(0, 0), index(count_ - 1, 0));
}

void PlaylistSongsModel::requestPage(int firstRow)
{
    ListPage<core2::song_metadata>& page = pages_.append(firstRow, pageSize_);
    core2::core::instance().get_playlist_songs_by_interval(static_cast<std::int64_t>(playlistId_), firstRow,
                                                           pageSize_, dataCallback(page), *page.records);
}

void PlaylistSongsModel::onDataReceived(int status, int page)
{
    ListPage<core2::song_metadata>* loaded = pages_.find(page);
    if (loaded == nullptr)
        return;
    const int firstRow = loaded->firstRow, asked = loaded->rowCount;
    pages_.markLoaded(loaded->records.get());
    rereading_ = false;
    // The playlist is gone: its rows would be asked for again at every paint.
    if (status == -1) {
        resizeRows(count_, 0, [this] {
            count_ = 0;
            pages_.clear();
        });
        return;
    }
    // The same rows: only they are painted again (see the library lists).
    const int last = std::min(firstRow + asked, count_) - 1;
    if (firstRow <= last)
        emit dataChanged(index(firstRow, 0), index(last, 0));
}

Item* PlaylistSongsModel::item(const QModelIndex& index)
{
    const int row = index.row();
    // The view asks for the rows it shows: their pages stay while other rows' pages come.
    pages_.show(row);
    if (pages_.containsCurrent(row))
        return new PlaylistSongItem(playlistId_, pages_.record(row));
    if (!pages_.contains(row)) {
        emit fetch(row);
        return new PlaylistSongItem(playlistId_, emptySongRecord());
    }
    // Only a page read before the playlist last changed holds the row: its record shows until
    // the row is read again, one page at a time (see the library lists).
    if (!rereading_) {
        rereading_ = true;
        emit fetch(row);
    }
    return new PlaylistSongItem(playlistId_, pages_.record(row));
}
