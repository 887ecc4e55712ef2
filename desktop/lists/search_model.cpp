// The index's reader names a member "slots", which Qt defines as a keyword: it comes first.
#include "search/fuzzy_index_searcher.h"

#include "desktop/lists/search_model.h"

#include "core/db/settings_store.h"
#include "desktop/lists/fetchers.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/main_thread_call.h"
#include "desktop/lists/song_items.h"
#include "platform/crash_handler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// The kinds of hit, in the top byte of each key.
constexpr std::uint32_t song_hit = 1, album_hit = 2, artist_hit = 4, playlist_hit = 8;
// Every kind; the overlap measure that lets a short text find longer names.
constexpr std::uint8_t all_kinds = 0xFF;
constexpr double threshold = 0.7;
constexpr int relaxed_overlap = 5;

std::string index_base_name()
{
    auto& settings = core2::settings_store::instance();
    std::string name = settings.get("fuzzy_search_directory");
    const std::string file = settings.get("fuzzy_search_filename");
    if (!file.empty())
        name += "/" + file;
    return name;
}

// The index search, and its opening ahead of the first text. Both run on the search thread
// alone.
std::pair<SearchModel::IndexSearch, std::function<void()>> index_search()
{
    auto searcher = std::make_shared<core2::fuzzy_index_searcher>(index_base_name(), " \t\r\n");
    return {[searcher](const std::string& text, std::vector<std::uint32_t>& hits) {
                return searcher->search(text, hits, all_kinds, threshold, relaxed_overlap);
            },
            [searcher] { searcher->open(); }};
}

struct PageIds
{
    std::vector<std::int64_t> songs, albums, artists, playlists;
};

} // namespace

// The search thread and the one text that waits for it.
struct SearchModel::Worker
{
    IndexSearch search;
    // Run first on the thread, while the page shows its song list.
    std::function<void()> prepare;
    std::mutex mutex;
    std::condition_variable wake;
    struct Text
    {
        std::string utf8;
        QString text;
        std::uint64_t generation = 0;
    };
    std::optional<Text> waiting;
    bool stop = false;
    std::thread thread;
};

SearchModel::SearchModel(QObject* parent) : SearchModel(index_search(), parent) {}

SearchModel::SearchModel(IndexSearch search, QObject* parent) : SearchModel({std::move(search), {}}, parent) {}

SearchModel::SearchModel(std::pair<IndexSearch, std::function<void()>> search, QObject* parent)
    : SongsModel(parent), worker_(std::make_shared<Worker>()), songs_(new SongsFetch(this)),
      artists_(new ArtistsFetch(this)), albums_(new AlbumsFetch(this)), playlists_(new PlaylistsFetch(this))
{
    worker_->search = std::move(search.first);
    worker_->prepare = std::move(search.second);
    for (RecordsFetch* fetcher : std::initializer_list<RecordsFetch*>{songs_, artists_, albums_, playlists_})
        connect(fetcher, &RecordsFetch::updateFinished, this, &SearchModel::onDataUpdated, Qt::QueuedConnection);
    // The index is opened before the first text comes (on a large library that takes as long
    // as a search).
    if (worker_->prepare)
        startWorker();
}

SearchModel::~SearchModel()
{
    {
        std::lock_guard<std::mutex> lock(worker_->mutex);
        worker_->stop = true;
        worker_->waiting.reset();
    }
    worker_->wake.notify_all();
    if (worker_->thread.joinable())
        worker_->thread.join();
}

int SearchModel::rowCount(const QModelIndex& parent) const
{
    if (!shownText_.isEmpty())
        return static_cast<int>(hits_.size() - gone_.size());
    return SongsModel::rowCount(parent);
}

void SearchModel::reload()
{
    if (shownText_.isEmpty())
        SongsModel::reload();
}

void SearchModel::search(const QString& text)
{
    const std::uint64_t generation = ++generation_;
    latestText_ = text;
    if (text.isEmpty()) {
        // Nothing to search for: the song list at once, and the hits of a text still being
        // searched are dropped when they come.
        {
            std::lock_guard<std::mutex> lock(worker_->mutex);
            worker_->waiting.reset();
        }
        std::vector<std::uint32_t> none;
        showHits(generation, text, 0, none);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(worker_->mutex);
        worker_->waiting = Worker::Text{text.toUtf8().toStdString(), text, generation};
    }
    worker_->wake.notify_one();
    startWorker();
}

void SearchModel::searchAgain()
{
    // The hits come through the same queue as a typed text's: a text typed meanwhile wins.
    if (!latestText_.isEmpty())
        search(QString(latestText_));
}

void SearchModel::startWorker()
{
    if (worker_->thread.joinable())
        return;
    Worker* worker = worker_.get();
    worker_->thread = std::thread([worker, target = QPointer<SearchModel>(this)] {
        prepare_thread_for_crash_dumps();
        if (worker->prepare)
            worker->prepare();
        for (;;) {
            Worker::Text next;
            {
                std::unique_lock<std::mutex> lock(worker->mutex);
                worker->wake.wait(lock, [worker] { return worker->stop || worker->waiting.has_value(); });
                if (worker->stop)
                    return;
                next = std::move(*worker->waiting);
                worker->waiting.reset();
            }
            auto hits = std::make_shared<std::vector<std::uint32_t>>();
            const int status = worker->search(next.utf8, *hits);
            callInInterfaceThread(target, [hits, status, text = next.text, generation = next.generation](
                                              SearchModel& model) { model.showHits(generation, text, status, *hits); });
        }
    });
}

void SearchModel::showHits(std::uint64_t generation, const QString& text, int status, std::vector<std::uint32_t>& hits)
{
    // The answer to a text typed over since.
    if (generation != generation_)
        return;
    beginResetModel();
    clearHits();
    shownGeneration_ = generation;
    shownText_ = text;
    // A missing or damaged index shows no hits rather than the last ones.
    if (status >= 0)
        hits_.swap(hits);
    endResetModel();
    if (!hits_.empty())
        fetchPage(0);
    emit hitsShown();
}

void SearchModel::clearHits()
{
    hits_.clear();
    hits_.shrink_to_fit();
    gone_.clear();
    pageOrder_.clear();
    heldPages_.clear();
    songs_->clear();
    artists_->clear();
    albums_->clear();
    playlists_->clear();
}

namespace {

PageIds page_ids(const std::vector<std::uint32_t>& hits, int page)
{
    PageIds ids;
    const std::size_t first = static_cast<std::size_t>(page) * SearchModel::hitPageSize;
    const std::size_t end = std::min(hits.size(), first + SearchModel::hitPageSize);
    for (std::size_t row = first; row < end; ++row) {
        const std::uint32_t hit = hits[row];
        const std::int64_t id = hit & 0xFFFFFF;
        switch (hit >> 24) {
        case song_hit: ids.songs.push_back(id); break;
        case album_hit: ids.albums.push_back(id); break;
        case artist_hit: ids.artists.push_back(id); break;
        case playlist_hit: ids.playlists.push_back(id); break;
        default: break;
        }
    }
    return ids;
}

} // namespace

void SearchModel::fetchPage(int page)
{
    if (page < 0 || static_cast<std::size_t>(page) * hitPageSize >= hits_.size() || heldPages_.count(page) != 0)
        return;
    // The page shown longest ago makes room.
    while (static_cast<int>(pageOrder_.size()) >= heldPages) {
        forgetPage(pageOrder_.front());
        pageOrder_.pop_front();
    }
    pageOrder_.push_back(page);
    heldPages_.insert(page);
    const PageIds ids = page_ids(hits_, page);
    if (!ids.songs.empty())
        songs_->fetch(ids.songs);
    if (!ids.artists.empty())
        artists_->fetch(ids.artists);
    if (!ids.albums.empty())
        albums_->fetch(ids.albums);
    if (!ids.playlists.empty())
        playlists_->fetch(ids.playlists);
}

void SearchModel::forgetPage(int page)
{
    heldPages_.erase(page);
    const PageIds ids = page_ids(hits_, page);
    songs_->forget(ids.songs);
    artists_->forget(ids.artists);
    albums_->forget(ids.albums);
    playlists_->forget(ids.playlists);
}

std::size_t SearchModel::hitOfRow(int row) const
{
    // Each place that has no row and comes before the row's own moves it one on: the places
    // before gone_[i] that keep their rows number gone_[i] - i, which never falls.
    const auto wanted = static_cast<std::size_t>(row);
    std::size_t low = 0, high = gone_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (gone_[middle] - middle <= wanted)
            low = middle + 1;
        else
            high = middle;
    }
    return wanted + low;
}

int SearchModel::rowOfHit(std::size_t place) const
{
    const auto before = std::lower_bound(gone_.begin(), gone_.end(), place) - gone_.begin();
    return static_cast<int>(place - static_cast<std::size_t>(before));
}

void SearchModel::requestPage(int firstRow)
{
    if (shownText_.isEmpty()) {
        SongsModel::requestPage(firstRow);
        return;
    }
    if (firstRow < 0 || firstRow >= rowCount())
        return;
    fetchPage(static_cast<int>(hitOfRow(firstRow) / hitPageSize));
}

Item* SearchModel::item(const QModelIndex& index)
{
    const int row = index.row();
    if (shownText_.isEmpty() || row < 0 || row >= rowCount())
        return SongsModel::item(index);
    const std::size_t place = hitOfRow(row);
    // A row of a page not asked for is asked for once the paint is over.
    if (heldPages_.count(static_cast<int>(place / hitPageSize)) == 0)
        emit fetch(row);
    const std::uint32_t hit = hits_[place];
    const int id = static_cast<int>(hit & 0xFFFFFF);
    bool found = false;
    switch (hit >> 24) {
    case song_hit: return new SongItem(songs_->get(id, found));
    case album_hit: return new AlbumItem(albums_->get(id, found));
    case artist_hit: return new ArtistItem(artists_->get(id, found));
    case playlist_hit: return new PlaylistItem(playlists_->get(id, found));
    default: return SongsModel::item(index);
    }
}

void SearchModel::onDataUpdated()
{
    if (shownText_.isEmpty())
        return;
    dropMissingHits();
    // The other rows stay where they are: the view paints the rows of the held pages again
    // with the records now held. A reset would lay out every row again and scroll the list
    // back to its top.
    for (int page : heldPages_) {
        const std::size_t first = static_cast<std::size_t>(page) * hitPageSize;
        const std::size_t end = std::min(first + hitPageSize, hits_.size());
        const int firstRow = rowOfHit(first);
        const int lastRow = rowOfHit(end) - 1;
        if (firstRow <= lastRow)
            emit dataChanged(index(firstRow, 0), index(lastRow, 0));
    }
}

void SearchModel::dropMissingHits()
{
    // The places of the held pages' hits that the library no longer has, ascending.
    std::vector<std::size_t> missing;
    for (int page : heldPages_) {
        const std::size_t first = static_cast<std::size_t>(page) * hitPageSize;
        const std::size_t end = std::min(first + hitPageSize, hits_.size());
        for (std::size_t place = first; place < end; ++place) {
            const std::uint32_t hit = hits_[place];
            const int id = static_cast<int>(hit & 0xFFFFFF);
            bool gone = false;
            switch (hit >> 24) {
            case song_hit: gone = songs_->isMissing(id); break;
            case album_hit: gone = albums_->isMissing(id); break;
            case artist_hit: gone = artists_->isMissing(id); break;
            case playlist_hit: gone = playlists_->isMissing(id); break;
            default: break;
            }
            if (gone)
                missing.push_back(place);
        }
    }
    // Taken in runs of neighbouring rows, the last run first, so that the rows of the runs
    // before it stay as they were counted.
    std::size_t end = missing.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        while (begin > 0 && rowOfHit(missing[begin - 1]) + 1 == rowOfHit(missing[begin]))
            --begin;
        beginRemoveRows(QModelIndex(), rowOfHit(missing[begin]), rowOfHit(missing[end - 1]));
        // Places that lost their rows before may lie between those of the run.
        for (std::size_t i = begin; i < end; ++i) {
            gone_.insert(std::lower_bound(gone_.begin(), gone_.end(), missing[i]), missing[i]);
            hits_[missing[i]] = 0;
        }
        endRemoveRows();
        end = begin;
    }
}
