#include "desktop/lists/similar_to_model.h"

#include "core/library/core.h"
#include "core/player/mood_manager.h"
#include "desktop/lists/empty_records.h"
#include "desktop/lists/main_thread_call.h"
#include "desktop/lists/song_items.h"

#include <algorithm>

SimilarToModel::SimilarToModel(QObject* parent)
    : ListModel(parent), ids_(std::make_shared<std::vector<std::int64_t>>()),
      songs_(std::make_shared<std::vector<core2::song_metadata>>())
{
    connect(this, &SimilarToModel::dataReceived, this, &SimilarToModel::onDataReceived, Qt::QueuedConnection);
    requestPage(0);
}

int SimilarToModel::rowCount(const QModelIndex&) const
{
    return count_;
}

void SimilarToModel::reload()
{
    if (discarded_) {
        discarded_ = false;
        requestPage(0);
    }
}

void SimilarToModel::requestPage(int)
{
    // New vectors for each request: a request still running keeps its own.
    auto ids = std::make_shared<std::vector<std::int64_t>>();
    core2::mood_manager::instance().get_all_songs(*ids);
    // A song in several moods is listed once: the library answers once per song, so a
    // repeated id would leave a row that never fills.
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());

    const int count = static_cast<int>(ids->size());
    const int request = ++request_;
    if (count == 0) {
        // Nothing to ask for. A list that showed no rows stays as it is; one that showed rows
        // (asked again after a discarded read) now has none.
        const bool shown = count_ > 0;
        if (shown)
            beginResetModel();
        ids_ = ids;
        songs_ = std::make_shared<std::vector<core2::song_metadata>>();
        count_ = 0;
        loaded_ = true;
        if (shown)
            endResetModel();
        return;
    }

    beginResetModel();
    loaded_ = false;
    ids_ = ids;
    songs_ = std::make_shared<std::vector<core2::song_metadata>>();
    count_ = count;
    endResetModel();

    core2::core::instance().get_songs_by_id(*ids_, dataCallback(request), *songs_, true);
}

SimilarToModel::songs_callback SimilarToModel::dataCallback(int request)
{
    // The callback keeps the ids it reads and the songs it fills for as long as the command.
    return reportInInterfaceThread(this, &SimilarToModel::dataReceived, std::make_pair(ids_, songs_), request);
}

void SimilarToModel::onDataReceived(int status, int request)
{
    if (request != request_)
        return;
    if (status == 1)
        discarded_ = true;
    beginResetModel();
    loaded_ = true;
    endResetModel();
}

Item* SimilarToModel::item(const QModelIndex& index)
{
    const auto row = static_cast<unsigned>(index.row());
    if (loaded_ && row < songs_->size())
        return new SongItem((*songs_)[row]);
    return new SongItem(emptySongRecord());
}
