// The models over whole library tables (albums, artists, playlists, songs, the identify
// history). Each asks the library for the number of rows, shows that many rows and loads
// their records in pages of 500 as the view paints rows that no page holds yet.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/list_model.h"
#include "desktop/lists/main_thread_call.h"
#include "desktop/lists/page_list.h"

#include <functional>
#include <memory>
#include <vector>

class QTimer;

// What the paged models share and what their signals are.
class PagedListModel : public ListModel
{
    Q_OBJECT

public:
    explicit PagedListModel(bool pageOnCount, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    void reload() override;

    int pageSize() const { return pageSize_; }
    int count() const { return count_; }

signals:
    void countReceived(int status, int count);
    // The page of the token has been filled (or its command discarded).
    void dataReceived(int status, int page);

protected slots:
    void onCountReceived(int status, int count);
    void onDataReceived(int status, int page);

protected:
    // What a page's report found.
    struct PageReport
    {
        int firstRow = 0;
        // The rows the page asked for, and the records it holds now.
        int asked = 0;
        int received = 0;
        // Asked for before the library last changed.
        bool stale = false;
    };
    // Marks the page of the token loaded; returns false when it is gone.
    virtual bool markPage(int token, PageReport& report) = 0;
    // Drops every page: the rows are read again as they are painted.
    virtual void dropPages() = 0;
    // Makes every page held stale: its rows show until a page read since holds them.
    virtual void markPagesStale() = 0;
    // The list has only `rows` rows now: no page holds a row from there on.
    virtual void truncatePages(int rows) = 0;
    // Makes the count `count`, adding or taking rows at the end of the list as far as the
    // model shows rows by the count.
    void setCount(int count);
    // Tells the view that these rows have (or may have) new contents.
    void rowsArrived(int firstRow, int rows);
    // The callback of a count command, which fills the buffer: where the command reports, it
    // passes the count on to this model in the interface thread, while the model exists.
    std::function<void(int, int&)> countCallback(std::shared_ptr<int> buffer);

    const int pageSize_ = 500;
    int count_ = 0;
    // A row that only a stale page holds has been asked for, and no page has come since.
    bool rereading_ = false;

private:
    const bool pageOnCount_;
    QTimer* countRetry_;
};

// The paging of one kind of record.
template <class R> class PagedModel : public PagedListModel
{
public:
    using PagedListModel::PagedListModel;

    void requestCount() override
    {
        auto buffer = std::make_shared<int>(0);
        postCount(countCallback(buffer), *buffer);
    }

    void requestPage(int firstRow) override
    {
        if (count_ < 1)
            return;
        // A row that a page asked for since the paint already covers comes with that page: one
        // paint of rows that no page holds asks for one page, not one for each row (the reads
        // would only discard one another, or keep the library busy with rows already coming).
        if (pages_.containsCurrent(firstRow))
            return;
        postRead(pages_.append(firstRow, pageSize_));
    }

    Item* item(const QModelIndex& index) override
    {
        const int row = index.row();
        // The view asks for the rows it shows: their pages stay while other rows' pages come.
        pages_.show(row);
        if (pages_.containsCurrent(row))
            return makeItem(pages_.record(row));
        if (!pages_.contains(row)) {
            emit fetch(row);
            return makeItem(R());
        }
        // Only a page read before the library last changed holds the row: its record shows
        // until the row is read again. One page is read again at a time, from the first such
        // row painted, so that the rows shown keep their records meanwhile.
        if (!rereading_) {
            rereading_ = true;
            emit fetch(row);
        }
        return makeItem(pages_.record(row));
    }

    const PageList<R>& pages() const { return pages_; }

protected:
    using records_callback = std::function<void(int, std::vector<R>&)>;
    // The callback of the page's command, which fills the page's records: where the command
    // reports, it passes the status on to this model in the interface thread, while the model
    // exists, naming the page by its token.
    records_callback dataCallback(const ListPage<R>& page)
    {
        return reportInInterfaceThread(this, &PagedListModel::dataReceived, page.records, page.token);
    }
    virtual void postCount(const std::function<void(int, int&)>& callback, int& buffer) = 0;
    virtual void postPage(int offset, int size, const records_callback& callback, std::vector<R>& records) = 0;
    virtual Item* makeItem(const R& record) = 0;

    bool markPage(int token, PageReport& report) override
    {
        ListPage<R>* page = pages_.find(token);
        if (page == nullptr)
            return false;
        report.asked = page->rowCount;
        pages_.markLoaded(page->records.get());
        report.firstRow = page->firstRow;
        report.received = page->rowCount;
        report.stale = page->stale;
        return true;
    }

    void dropPages() override
    {
        pages_.clear();
        rereading_ = false;
    }

    void markPagesStale() override { pages_.markStale(); }
    void truncatePages(int rows) override { pages_.truncate(rows); }

    void postRead(const ListPage<R>& page)
    {
        postPage(page.firstRow, page.rowCount, dataCallback(page), *page.records);
    }

    PageList<R> pages_;
};

class AlbumsModel : public PagedModel<core2::album_metadata>
{
    Q_OBJECT
public:
    explicit AlbumsModel(QObject* parent = nullptr);

protected:
    void postCount(const std::function<void(int, int&)>& callback, int& buffer) override;
    void postPage(int offset, int size, const records_callback& callback,
                  std::vector<core2::album_metadata>& records) override;
    Item* makeItem(const core2::album_metadata& record) override;
};

class ArtistsModel : public PagedModel<core2::artist_metadata>
{
    Q_OBJECT
public:
    explicit ArtistsModel(QObject* parent = nullptr);

protected:
    void postCount(const std::function<void(int, int&)>& callback, int& buffer) override;
    void postPage(int offset, int size, const records_callback& callback,
                  std::vector<core2::artist_metadata>& records) override;
    Item* makeItem(const core2::artist_metadata& record) override;
};

class PlaylistsModel : public PagedModel<core2::playlist_metadata>
{
    Q_OBJECT
public:
    explicit PlaylistsModel(QObject* parent = nullptr);

protected:
    void postCount(const std::function<void(int, int&)>& callback, int& buffer) override;
    void postPage(int offset, int size, const records_callback& callback,
                  std::vector<core2::playlist_metadata>& records) override;
    Item* makeItem(const core2::playlist_metadata& record) override;
};

class IdentifyHistoryModel : public PagedModel<core2::recognized_song_metadata>
{
    Q_OBJECT
public:
    explicit IdentifyHistoryModel(QObject* parent = nullptr);

protected:
    void postCount(const std::function<void(int, int&)>& callback, int& buffer) override;
    void postPage(int offset, int size, const records_callback& callback,
                  std::vector<core2::recognized_song_metadata>& records) override;
    Item* makeItem(const core2::recognized_song_metadata& record) override;
};

// All songs, by title, artist and album; also the base of the search results and of the
// playlist editor's song picker.
class SongsModel : public PagedModel<core2::song_metadata>
{
    Q_OBJECT
public:
    explicit SongsModel(QObject* parent = nullptr);

protected:
    void postCount(const std::function<void(int, int&)>& callback, int& buffer) override;
    void postPage(int offset, int size, const records_callback& callback,
                  std::vector<core2::song_metadata>& records) override;
    Item* makeItem(const core2::song_metadata& record) override;
};

// The song picker of the playlist editor: all songs, as rows that can be ticked.
class PlaylistSelectSongsModel : public SongsModel
{
    Q_OBJECT
public:
    explicit PlaylistSelectSongsModel(QObject* parent = nullptr);

protected:
    Item* makeItem(const core2::song_metadata& record) override;
};
