// The model of the search view: the plain song list while the search text is empty, else the
// hits of the fuzzy name index in score order, songs, albums, artists and playlists mixed.
//
// The index is opened and searched on a thread of the model's own, so that typing never waits
// for it: each text replaces the one still waiting there, and the hits of a text that is no
// longer the latest are dropped when they come. The records behind the hits are fetched a page
// of hits at a time, for the rows the view paints, and only the last few pages are held. The
// index can be older than the library: a hit whose record the library no longer has loses its
// row when its page is read.
//
// When the library changes, the records held show until the rows painted are read again, one
// page at a time. The same text searched again (the library's names or their index changed)
// keeps the rows of the hits found again, with the current row and the selection on them:
// rows of hits no longer found are taken out, rows of new hits put in, and the rows move only
// when the order of the hits changed.
#pragma once

#include "desktop/lists/paged_models.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class SongsFetch;
class AlbumsFetch;
class ArtistsFetch;
class PlaylistsFetch;

class SearchModel : public SongsModel
{
    Q_OBJECT

public:
    // One search of the index, run on the search thread: appends the keys of the items found
    // (kind in the top byte, row id in the low 24 bits), best first; negative when the index
    // cannot be read.
    using IndexSearch = std::function<int(const std::string& text, std::vector<std::uint32_t>& hits)>;

    // The rows of hits whose records are fetched together, and how many such pages are held.
    static constexpr int hitPageSize = 100;
    static constexpr int heldPages = 6;

    // The index is named by the settings "fuzzy_search_directory" and "fuzzy_search_filename";
    // it is opened by the first search.
    explicit SearchModel(QObject* parent = nullptr);
    // Searches with `search` instead of the index.
    SearchModel(IndexSearch search, QObject* parent);
    // Waits for a search that is running.
    ~SearchModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The library changed. With a text, the records held are read again as their rows are
    // painted; without one, the song list is counted again.
    void reload() override;
    // Counts the song list; a count that comes while hits are shown is dropped (the song list
    // is counted again when it comes back).
    void requestCount() override;
    Item* item(const QModelIndex& index) override;
    void requestPage(int firstRow) override;
    // Hands the text to the search thread and returns; its hits replace the rows when they
    // come, unless a newer text came first. An empty text shows the song list at once.
    virtual void search(const QString& text);

    // The hits found for the shown text, best first, and the text. A hit whose record the
    // library no longer has is 0 here and has no row.
    const std::vector<std::uint32_t>& hits() const { return hits_; }
    QString shownText() const { return shownText_; }
    // True while the latest text's hits have not come yet.
    bool isSearching() const { return shownGeneration_ != generation_; }

    SongsFetch* songsFetch() const { return songs_; }
    AlbumsFetch* albumsFetch() const { return albums_; }
    ArtistsFetch* artistsFetch() const { return artists_; }
    PlaylistsFetch* playlistsFetch() const { return playlists_; }

signals:
    // The hits of the latest text are shown.
    void hitsShown();
    // The song list's count came.
    void songCountReceived(int status, int count);

public slots:
    void onDataUpdated();
    // Searches the latest text again, with its records read anew: the library or its index
    // changed. Nothing to do while the text is empty.
    void searchAgain();

private:
    struct Worker;

    SearchModel(std::pair<IndexSearch, std::function<void()>> search, QObject* parent);
    // Starts the search thread unless it runs.
    void startWorker();

    void showHits(std::uint64_t generation, const QString& text, int status, std::vector<std::uint32_t>& hits);
    // The hits of the text shown, found again, replace the hits shown, row by row.
    void updateHits(std::vector<std::uint32_t>& found);
    // Gives the rows the hits found, keeping the rows of the hits found again: the rows of the
    // others go, the rows left are put in the new order, the new hits' rows come.
    void moveRows(std::vector<std::uint32_t>& found);
    void clearHits();
    // Takes the rows of these places (ascending, each with a row), and gives rows to these
    // places (ascending, each without one), in runs of neighbouring rows.
    void removePlaces(const std::vector<std::size_t>& places);
    void insertPlaces(const std::vector<std::size_t>& places);
    // Whether the library was last seen not to have the hit's record.
    bool isKnownMissing(std::uint32_t hit) const;
    // Tells the view that the rows of the held pages have new records.
    void repaintHeldPages();
    // The place in the hits of a row, and the row of a place in the hits (for a place whose
    // hit lost its row, the row of the next place that has one).
    std::size_t hitOfRow(int row) const;
    int rowOfHit(std::size_t place) const;
    // Takes the rows of the held pages' hits whose records the library does not have.
    void dropMissingHits();
    // The fetcher calls for the hits of one page, fetching or letting go of their records.
    void fetchPage(int page);
    void forgetPage(int page);
    // Reads the records of a page's hits (again).
    void readPage(int page);
    void onSongCount(int status, int count);

    // Texts handed on, and the one whose hits are shown.
    std::uint64_t generation_ = 0;
    std::uint64_t shownGeneration_ = 0;
    QString shownText_;
    QString latestText_;
    std::vector<std::uint32_t> hits_;
    // The places in hits_ whose hits have no row, ascending.
    std::vector<std::size_t> gone_;
    // The pages whose records are asked for or held, oldest first.
    std::deque<int> pageOrder_;
    std::set<int> heldPages_;
    // The held pages read before the library last changed.
    std::set<int> stalePages_;
    // A stale page's read has been asked for and not all of the reads have ended.
    bool rereadAsked_ = false;
    std::shared_ptr<Worker> worker_;
    SongsFetch* songs_;
    ArtistsFetch* artists_;
    AlbumsFetch* albums_;
    PlaylistsFetch* playlists_;
};
