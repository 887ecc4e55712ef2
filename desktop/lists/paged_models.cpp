#include "desktop/lists/paged_models.h"

#include "core/library/core.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/song_items.h"

#include <QTimer>

#include <algorithm>

namespace {
// A count that a newer read of the library discarded is asked again after this pause, so
// that two lists discarding each other's counts do not take turns without end.
constexpr int count_retry_ms = 100;
} // namespace

PagedListModel::PagedListModel(bool pageOnCount, QObject* parent)
    : ListModel(parent), pageOnCount_(pageOnCount), countRetry_(new QTimer(this))
{
    countRetry_->setSingleShot(true);
    countRetry_->setInterval(count_retry_ms);
    connect(countRetry_, &QTimer::timeout, this, [this] { requestCount(); });
    connect(this, &PagedListModel::countReceived, this, &PagedListModel::onCountReceived, Qt::QueuedConnection);
    connect(this, &PagedListModel::dataReceived, this, &PagedListModel::onDataReceived, Qt::QueuedConnection);
}

int PagedListModel::rowCount(const QModelIndex&) const
{
    return count_;
}

void PagedListModel::reload()
{
    requestCount();
}

void PagedListModel::onCountReceived(int status, int count)
{
    if (status == 1) {
        // Discarded by another list's read: the library may have changed, ask again.
        countRetry_->start();
        return;
    }
    if (status != 0)
        return;
    // The library may have changed. The pages held show it as it was: with the same number of
    // rows, a picture loaded or a song renamed; with other rows (an import adds rows many times
    // a second), rows since moved too. The rows keep their records while the rows shown are
    // read again, as rows that no page holds are, a page at a time; rows are only added or
    // taken at the end. There is no reset: it would show every row "<unknown>" until read, and
    // drop the selection and a double-click under way. A row past a smaller count is held by
    // no page any more: its record is of a row that is gone.
    markPagesStale();
    if (count != count_) {
        if (count < count_)
            truncatePages(count);
        setCount(count);
        if (pageOnCount_)
            requestPage(0);
    }
    rowsArrived(0, count_);
}

void PagedListModel::setCount(int count)
{
    // A subclass may show other rows than the count's (the search shows its hits): those stay
    // as they are, and the count is only kept for when the model shows its count's rows again.
    const int counted = count_;
    const int before = rowCount();
    count_ = count;
    const int after = rowCount();
    count_ = counted;
    resizeRows(before, after, [this, count] { count_ = count; });
}

std::function<void(int, int&)> PagedListModel::countCallback(std::shared_ptr<int> buffer)
{
    return reportCountInInterfaceThread(this, &PagedListModel::countReceived, std::move(buffer));
}

void PagedListModel::onDataReceived(int status, int page)
{
    PageReport report;
    if (!markPage(page, report))
        return;
    rereading_ = false;
    // A page read since the count that ends short of the count means the table lost rows since
    // it was counted: the rows past its end would be asked for at every paint. They are taken
    // from the end of the list, and no page holds them any more. (A stale page may have been
    // read before the count: its end tells nothing.)
    if (status == 0 && !report.stale && report.received < report.asked &&
        report.firstRow + report.received < count_) {
        truncatePages(report.firstRow + report.received);
        setCount(report.firstRow + report.received);
    }
    rowsArrived(report.firstRow, std::max(report.asked, report.received));
}

void PagedListModel::rowsArrived(int firstRow, int rows)
{
    // The number of rows is the same: the view only paints the page's rows again, with their
    // records or, for a discarded page, asking for them anew. A reset would make the view lay
    // out every row of the list again, for each page, and lose the selection.
    const int last = std::min(firstRow + rows, rowCount()) - 1;
    if (firstRow <= last)
        emit dataChanged(index(firstRow, 0), index(last, 0));
}

// ---- the five tables ----------------------------------------------------------------------

AlbumsModel::AlbumsModel(QObject* parent) : PagedModel(true, parent) {}

void AlbumsModel::postCount(const std::function<void(int, int&)>& callback, int& buffer)
{
    core2::core::instance().get_albums_count(callback, buffer);
}

void AlbumsModel::postPage(int offset, int size, const records_callback& callback,
                           std::vector<core2::album_metadata>& records)
{
    core2::core::instance().get_albums_by_interval(offset, size, callback, records);
}

Item* AlbumsModel::makeItem(const core2::album_metadata& record)
{
    return new AlbumItem(record);
}

ArtistsModel::ArtistsModel(QObject* parent) : PagedModel(true, parent) {}

void ArtistsModel::postCount(const std::function<void(int, int&)>& callback, int& buffer)
{
    core2::core::instance().get_artists_count(callback, buffer);
}

void ArtistsModel::postPage(int offset, int size, const records_callback& callback,
                            std::vector<core2::artist_metadata>& records)
{
    core2::core::instance().get_artists_by_interval(offset, size, callback, records);
}

Item* ArtistsModel::makeItem(const core2::artist_metadata& record)
{
    return new ArtistItem(record);
}

PlaylistsModel::PlaylistsModel(QObject* parent) : PagedModel(false, parent) {}

void PlaylistsModel::postCount(const std::function<void(int, int&)>& callback, int& buffer)
{
    core2::core::instance().get_playlists_count(callback, buffer);
}

void PlaylistsModel::postPage(int offset, int size, const records_callback& callback,
                              std::vector<core2::playlist_metadata>& records)
{
    core2::core::instance().get_playlists_by_interval(offset, size, callback, records);
}

Item* PlaylistsModel::makeItem(const core2::playlist_metadata& record)
{
    return new PlaylistItem(record);
}

IdentifyHistoryModel::IdentifyHistoryModel(QObject* parent) : PagedModel(false, parent) {}

void IdentifyHistoryModel::postCount(const std::function<void(int, int&)>& callback, int& buffer)
{
    core2::core::instance().get_recognized_songs_count(callback, buffer);
}

void IdentifyHistoryModel::postPage(int offset, int size, const records_callback& callback,
                                    std::vector<core2::recognized_song_metadata>& records)
{
    core2::core::instance().get_recognized_songs_by_interval(offset, size, callback, records);
}

Item* IdentifyHistoryModel::makeItem(const core2::recognized_song_metadata& record)
{
    return new IdentifyHistoryItem(record);
}

SongsModel::SongsModel(QObject* parent) : PagedModel(false, parent) {}

void SongsModel::postCount(const std::function<void(int, int&)>& callback, int& buffer)
{
    core2::core::instance().get_songs_count(callback, buffer);
}

void SongsModel::postPage(int offset, int size, const records_callback& callback,
                          std::vector<core2::song_metadata>& records)
{
    core2::core::instance().get_songs_by_interval(offset, size, callback, records);
}

Item* SongsModel::makeItem(const core2::song_metadata& record)
{
    return new SongItem(record);
}

PlaylistSelectSongsModel::PlaylistSelectSongsModel(QObject* parent) : SongsModel(parent) {}

Item* PlaylistSelectSongsModel::makeItem(const core2::song_metadata& record)
{
    return new PlaylistSelectSongItem(record);
}
