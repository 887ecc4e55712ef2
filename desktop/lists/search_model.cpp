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
#include <unordered_map>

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
    connect(this, &SearchModel::songCountReceived, this, &SearchModel::onSongCount, Qt::QueuedConnection);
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
    if (shownText_.isEmpty()) {
        SongsModel::reload();
        return;
    }
    // The rows keep their records while the rows painted are read again: item() asks for one
    // stale page at a time, so a burst of changes (an import reports many a second) costs one
    // read of the rows shown after another, never more.
    stalePages_ = heldPages_;
    repaintHeldPages();
}

void SearchModel::requestCount()
{
    auto buffer = std::make_shared<int>(0);
    postCount(reportCountInInterfaceThread(this, &SearchModel::songCountReceived, buffer), *buffer);
}

void SearchModel::onSongCount(int status, int count)
{
    // A count asked for before the hits came: it would lay out the hits' rows anew.
    if (shownText_.isEmpty())
        onCountReceived(status, count);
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
    shownGeneration_ = generation;
    // A missing or damaged index shows no hits rather than the last ones.
    std::vector<std::uint32_t> found;
    if (status >= 0)
        found.swap(hits);
    if (!text.isEmpty() && text == shownText_) {
        updateHits(found);
        emit hitsShown();
        return;
    }
    const bool wasSongList = shownText_.isEmpty();
    beginResetModel();
    clearHits();
    shownText_ = text;
    hits_.swap(found);
    // The song list's pages on their way would land on the hits' rows; it reads its rows
    // again when it comes back.
    if (wasSongList && !text.isEmpty())
        dropPages();
    endResetModel();
    if (!wasSongList && text.isEmpty())
        requestCount();
    if (!hits_.empty())
        fetchPage(0);
    emit hitsShown();
}

void SearchModel::updateHits(std::vector<std::uint32_t>& found)
{
    stalePages_.clear();
    rereadAsked_ = false;
    // A hit the library was seen not to have gets no row back: the index does not know yet.
    for (std::uint32_t& hit : found)
        if (hit != 0 && isKnownMissing(hit))
            hit = 0;

    // The keys of the held pages' rows, oldest page first: the pages that hold them now are
    // the ones held from here on.
    std::vector<std::vector<std::uint32_t>> heldKeys;
    for (int page : pageOrder_) {
        std::vector<std::uint32_t>& keys = heldKeys.emplace_back();
        const std::size_t first = static_cast<std::size_t>(page) * hitPageSize;
        for (std::size_t place = first; place < std::min(first + hitPageSize, hits_.size()); ++place)
            if (hits_[place] != 0)
                keys.push_back(hits_[place]);
    }

    // Mostly the same hits come back, in the same order: nothing moves.
    std::size_t before = 0, after = 0;
    for (;; ++before, ++after) {
        while (before < hits_.size() && hits_[before] == 0)
            ++before;
        while (after < found.size() && found[after] == 0)
            ++after;
        if (before == hits_.size() || after == found.size() || hits_[before] != found[after])
            break;
    }
    if (before == hits_.size() && after == found.size()) {
        std::vector<std::size_t> gone;
        for (std::size_t place = 0; place < found.size(); ++place)
            if (found[place] == 0)
                gone.push_back(place);
        hits_.swap(found);
        gone_.swap(gone);
    } else {
        moveRows(found);
    }

    // The pages that hold the rows the held pages held, most recently shown last; the first
    // page when none does.
    std::unordered_map<std::uint32_t, std::vector<int>> pagesOf;
    for (const std::vector<std::uint32_t>& keys : heldKeys)
        for (std::uint32_t hit : keys)
            pagesOf.emplace(hit, std::vector<int>());
    for (std::size_t place = 0; place < hits_.size(); ++place)
        if (auto it = pagesOf.find(hits_[place]); hits_[place] != 0 && it != pagesOf.end())
            it->second.push_back(static_cast<int>(place / hitPageSize));
    std::deque<int> order;
    for (const std::vector<std::uint32_t>& keys : heldKeys)
        for (std::uint32_t hit : keys)
            for (int page : pagesOf[hit]) {
                order.erase(std::remove(order.begin(), order.end(), page), order.end());
                order.push_back(page);
            }
    while (static_cast<int>(order.size()) > heldPages)
        order.pop_front();
    if (order.empty() && !hits_.empty())
        order.push_back(0);

    // Their records show until they are read again, now; what a read from before brings is
    // dropped.
    PageIds kept;
    for (int page : order) {
        const PageIds ids = page_ids(hits_, page);
        kept.songs.insert(kept.songs.end(), ids.songs.begin(), ids.songs.end());
        kept.albums.insert(kept.albums.end(), ids.albums.begin(), ids.albums.end());
        kept.artists.insert(kept.artists.end(), ids.artists.begin(), ids.artists.end());
        kept.playlists.insert(kept.playlists.end(), ids.playlists.begin(), ids.playlists.end());
    }
    songs_->restart(kept.songs);
    albums_->restart(kept.albums);
    artists_->restart(kept.artists);
    playlists_->restart(kept.playlists);
    pageOrder_ = order;
    heldPages_ = std::set<int>(order.begin(), order.end());
    for (int page : order)
        readPage(page);
    repaintHeldPages();
}

void SearchModel::moveRows(std::vector<std::uint32_t>& found)
{
    // The rows whose hits are not found again go first. A key found n times keeps its first n
    // rows.
    std::unordered_map<std::uint32_t, int> wanted;
    for (std::uint32_t hit : found)
        if (hit != 0)
            ++wanted[hit];
    std::vector<std::size_t> leaving;
    std::vector<std::uint32_t> staying;
    for (std::size_t place = 0; place < hits_.size(); ++place) {
        const std::uint32_t hit = hits_[place];
        if (hit == 0)
            continue;
        auto it = wanted.find(hit);
        if (it != wanted.end() && it->second > 0) {
            --it->second;
            staying.push_back(hit);
        } else {
            leaving.push_back(place);
        }
    }
    removePlaces(leaving);

    // The hits found again keep their rows; the new ones have none yet.
    std::unordered_map<std::uint32_t, int> left;
    for (std::uint32_t hit : staying)
        ++left[hit];
    std::vector<std::size_t> arriving, gone;
    std::vector<std::uint32_t> stayingNow;
    for (std::size_t place = 0; place < found.size(); ++place) {
        const std::uint32_t hit = found[place];
        if (hit == 0) {
            gone.push_back(place);
            continue;
        }
        auto it = left.find(hit);
        if (it != left.end() && it->second > 0) {
            --it->second;
            stayingNow.push_back(hit);
        } else {
            arriving.push_back(place);
            gone.push_back(place);
        }
    }

    if (stayingNow == staying) {
        // The same rows in the same order: nothing moves.
        hits_.swap(found);
        gone_.swap(gone);
    } else {
        // The rows found again are ordered anew: the current row and the selection go with
        // their hits. The n-th row of a key becomes the key's n-th row.
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        std::unordered_map<std::uint32_t, std::vector<int>> rowsOf;
        for (int row = 0; row < static_cast<int>(stayingNow.size()); ++row)
            rowsOf[stayingNow[static_cast<std::size_t>(row)]].push_back(row);
        std::vector<int> newRow(staying.size());
        std::unordered_map<std::uint32_t, std::size_t> taken;
        for (std::size_t row = 0; row < staying.size(); ++row)
            newRow[row] = rowsOf[staying[row]][taken[staying[row]]++];
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex& index : from) {
            const auto row = static_cast<std::size_t>(index.row());
            to.append(row < newRow.size() ? this->index(newRow[row], index.column()) : QModelIndex());
        }
        hits_.swap(found);
        gone_.swap(gone);
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }
    insertPlaces(arriving);
}

void SearchModel::clearHits()
{
    hits_.clear();
    hits_.shrink_to_fit();
    gone_.clear();
    pageOrder_.clear();
    heldPages_.clear();
    stalePages_.clear();
    rereadAsked_ = false;
    songs_->clear();
    artists_->clear();
    albums_->clear();
    playlists_->clear();
}

bool SearchModel::isKnownMissing(std::uint32_t hit) const
{
    const int id = static_cast<int>(hit & 0xFFFFFF);
    switch (hit >> 24) {
    case song_hit: return songs_->isMissing(id);
    case album_hit: return albums_->isMissing(id);
    case artist_hit: return artists_->isMissing(id);
    case playlist_hit: return playlists_->isMissing(id);
    default: return false;
    }
}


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
    readPage(page);
}

void SearchModel::readPage(int page)
{
    stalePages_.erase(page);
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
    stalePages_.erase(page);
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
    const bool reading = !(songs_->isIdle() && artists_->isIdle() && albums_->isIdle() && playlists_->isIdle());
    if (firstRow < 0 || firstRow >= rowCount()) {
        rereadAsked_ = rereadAsked_ && reading;
        return;
    }
    const int page = static_cast<int>(hitOfRow(firstRow) / hitPageSize);
    if (heldPages_.count(page) == 0) {
        fetchPage(page);
    } else if (stalePages_.count(page) != 0) {
        readPage(page);
        rereadAsked_ = true;
        return;
    }
    // Nothing read again for this row: another read's end lets the next stale page be asked.
    rereadAsked_ = rereadAsked_ && reading;
}

Item* SearchModel::item(const QModelIndex& index)
{
    const int row = index.row();
    if (shownText_.isEmpty() || row < 0 || row >= rowCount())
        return SongsModel::item(index);
    const std::size_t place = hitOfRow(row);
    const int page = static_cast<int>(place / hitPageSize);
    // A row of a page not asked for is asked for once the paint is over; so is a row of a page
    // read before the library changed, one such page at a time, its records shown meanwhile.
    if (heldPages_.count(page) == 0) {
        emit fetch(row);
    } else if (stalePages_.count(page) != 0 && !rereadAsked_) {
        rereadAsked_ = true;
        emit fetch(row);
    }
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
    if (songs_->isIdle() && artists_->isIdle() && albums_->isIdle() && playlists_->isIdle())
        rereadAsked_ = false;
    dropMissingHits();
    repaintHeldPages();
}

void SearchModel::repaintHeldPages()
{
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
    removePlaces(missing);
}

void SearchModel::removePlaces(const std::vector<std::size_t>& places)
{
    // Taken in runs of neighbouring rows, the last run first, so that the rows of the runs
    // before it stay as they were counted.
    std::size_t end = places.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        while (begin > 0 && rowOfHit(places[begin - 1]) + 1 == rowOfHit(places[begin]))
            --begin;
        beginRemoveRows(QModelIndex(), rowOfHit(places[begin]), rowOfHit(places[end - 1]));
        // Places that lost their rows before may lie between those of the run.
        for (std::size_t i = begin; i < end; ++i) {
            gone_.insert(std::lower_bound(gone_.begin(), gone_.end(), places[i]), places[i]);
            hits_[places[i]] = 0;
        }
        endRemoveRows();
        end = begin;
    }
}

void SearchModel::insertPlaces(const std::vector<std::size_t>& places)
{
    // The first run first: the places of a run have no row between them, so all of them come
    // at the row of the first.
    std::size_t begin = 0;
    while (begin < places.size()) {
        const int row = rowOfHit(places[begin]);
        std::size_t end = begin + 1;
        while (end < places.size() && rowOfHit(places[end]) == row)
            ++end;
        beginInsertRows(QModelIndex(), row, row + static_cast<int>(end - begin) - 1);
        for (std::size_t i = begin; i < end; ++i)
            gone_.erase(std::lower_bound(gone_.begin(), gone_.end(), places[i]));
        endInsertRows();
        begin = end;
    }
}
