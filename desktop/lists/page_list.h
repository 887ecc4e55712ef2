// The pages of records that a paged list model holds: each page covers a run of rows and is
// filled by one library command. Pages are kept oldest first; only the newest few loaded
// pages are kept (and a page read before the library changed while its rows are read again),
// so a long list never holds more than a few pages of records.
//
// A page's records are shared with the command that fills them, so a page (or the whole
// model) may go away while its command still runs. The list is used only in the interface
// thread: the command's report reaches the model as a queued call carrying the page's token,
// and the model marks the page loaded there.
#pragma once

#include <algorithm>
#include <limits>
#include <list>
#include <memory>
#include <vector>

template <class R> struct ListPage
{
    std::shared_ptr<std::vector<R>> records = std::make_shared<std::vector<R>>();
    // The row of the list that the first record stands for.
    int firstRow = 0;
    // The rows asked for while pending; the records received once loaded. Never past endRow.
    int rowCount = 0;
    bool loaded = false;
    // Names the page in the report of its command.
    int token = 0;
    // Read before the library last changed: its rows are shown only until a page read since
    // then holds them.
    bool stale = false;
    // The list ended here after the page was asked for: it holds no row from here on, whatever
    // its read returns.
    int endRow = std::numeric_limits<int>::max();
};

template <class R> class PageList
{
public:
    // True when a page, loaded or pending, covers the row.
    bool contains(int row) const { return cover(row, true) != nullptr; }
    // True when a page that is not stale, loaded or pending, covers the row.
    bool containsCurrent(int row) const { return cover(row, false) != nullptr; }

    // The record of the row when the oldest page that covers it is loaded and holds it;
    // otherwise an empty record. Stale pages answer only where the oldest page that is not
    // stale and covers the row is still pending, or no such page covers it.
    R record(int row) const
    {
        const ListPage<R>* page = cover(row, false);
        if (page == nullptr || !page->loaded) {
            const ListPage<R>* old = staleCover(row);
            if (old != nullptr && old->loaded)
                page = old;
        }
        if (page == nullptr || !page->loaded)
            return R();
        const int offset = row - page->firstRow;
        if (offset < 0 || offset >= page->rowCount || offset >= static_cast<int>(page->records->size()))
            return R();
        return (*page->records)[static_cast<std::size_t>(offset)];
    }

    // Makes every page held stale.
    void markStale()
    {
        for (ListPage<R>& page : pages_)
            page.stale = true;
    }

    // The list has only `rows` rows now: no page holds a row from there on, neither one loaded
    // nor one still being read (its read may have run before the rows went). A record read
    // there belongs to a row that is gone; should the list grow again, those rows are read
    // anew.
    void truncate(int rows)
    {
        for (ListPage<R>& page : pages_) {
            page.endRow = std::min(page.endRow, rows);
            page.rowCount = std::min(page.rowCount, heldRows(page));
        }
    }

    // Marks the page whose records are that very vector as loaded with the records it holds
    // before the page's end row.
    // Returns the page, or null when no page holds that vector (it was dropped meanwhile).
    ListPage<R>* markLoaded(const std::vector<R>* records)
    {
        for (ListPage<R>& page : pages_)
            if (page.records.get() == records) {
                page.rowCount = std::min(static_cast<int>(records->size()), heldRows(page));
                page.loaded = true;
                return &page;
            }
        return nullptr;
    }

    // The page of the token, or null.
    ListPage<R>* find(int token)
    {
        for (ListPage<R>& page : pages_)
            if (page.token == token)
                return &page;
        return nullptr;
    }

    // Prunes, then adds a pending page for `size` rows from `row` and returns it.
    ListPage<R>& append(int row, int size)
    {
        prune(row, size);
        ListPage<R> page;
        page.firstRow = row;
        page.rowCount = size;
        page.token = ++lastToken_;
        pages_.push_back(std::move(page));
        return pages_.back();
    }

    // Drops the oldest pages while more than two are held and the oldest is loaded; a pending
    // oldest page stops it, so pending pages are never dropped. A stale page that holds some of
    // the `size` rows from `row`, which are about to be read again, is kept: its records show
    // until the new read comes (dropped, they would show "<unknown>" meanwhile).
    void prune(int row, int size)
    {
        auto page = pages_.begin();
        while (pages_.size() > 2 && page != pages_.end() && page->loaded) {
            if (page->stale && page->firstRow < row + size && row < page->firstRow + page->rowCount)
                ++page;
            else
                page = pages_.erase(page);
        }
    }

    void clear() { pages_.clear(); }
    const std::list<ListPage<R>>& pages() const { return pages_; }

private:
    // The most rows the page may hold before the list's end.
    static int heldRows(const ListPage<R>& page) { return std::max(0, page.endRow - page.firstRow); }

    // The oldest page that covers the row, stale ones too or not.
    const ListPage<R>* cover(int row, bool stale) const
    {
        for (const ListPage<R>& page : pages_)
            if ((stale || !page.stale) && page.firstRow <= row && row < page.firstRow + page.rowCount)
                return &page;
        return nullptr;
    }

    const ListPage<R>* staleCover(int row) const
    {
        for (const ListPage<R>& page : pages_)
            if (page.stale && page.firstRow <= row && row < page.firstRow + page.rowCount)
                return &page;
        return nullptr;
    }

    std::list<ListPage<R>> pages_;
    int lastToken_ = 0;
};
