// The pages of records that a paged list model holds: each page covers a run of rows and is
// filled by one library command. Pages are kept in the order they were asked for, oldest
// first, and a row shows the record of the newest loaded page that holds it. Only the newest
// few loaded pages are kept, beside a page read before the library last changed while its
// rows are read again, so that a long list never holds more than a few pages of records,
// however often the library changes. The list also knows which rows the view shows (the rows
// it asked for most recently): the page a shown row takes its record from is never dropped to
// make room for pages of rows off screen, so a row on screen never loses its only page.
//
// A page's records are shared with the command that fills them, so a page (or the whole
// model) may go away while its command still runs. The list is used only in the interface
// thread: the command's report reaches the model as a queued call carrying the page's token,
// and the model marks the page loaded there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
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
    // The loaded pages kept beside the pending ones and the stale ones still shown while their
    // rows are read again: the rows shown span at most two pages.
    static constexpr std::size_t keptPages = 2;
    // The widest span of rows taken as shown: far more rows than a view shows at once, and
    // half a page.
    static constexpr int shownRowsAtMost = 250;

    // True when a page, loaded or pending, covers the row.
    bool contains(int row) const { return cover(row, true) != nullptr; }
    // True when a page that is not stale, loaded or pending, covers the row.
    bool containsCurrent(int row) const { return cover(row, false) != nullptr; }

    // The record of the row from the newest loaded page that holds it, otherwise an empty
    // record. A page read since the library last changed is newer than every stale page, so a
    // stale record shows only until such a page holds the row, and of stale records the last
    // one read.
    R record(int row) const
    {
        for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) {
            if (!page->loaded || !holds(*page, row))
                continue;
            const auto offset = static_cast<std::size_t>(row - page->firstRow);
            return offset < page->records->size() ? (*page->records)[offset] : R();
        }
        return R();
    }

    // The view asked for the row to show it. The rows shown are the span of the rows asked for
    // most recently, at most `shownRowsAtMost` wide: a row next to the span widens it, and the
    // far end gives way once it is that wide (a scroll shows rows at one end as the other end's
    // rows leave); a row farther away starts the span anew (a jump). A view only asks for the
    // rows it paints, and a paint may cover a few rows only (a scrolled strip, a page's rows
    // that arrived), so the span is no single paint's.
    void show(int row)
    {
        if (shownFrom_ >= shownTo_ || row + 1 - shownRowsAtMost >= shownTo_ || row + shownRowsAtMost <= shownFrom_) {
            shownFrom_ = row;
            shownTo_ = row + 1;
        } else if (row >= shownTo_) {
            shownFrom_ = std::max(shownFrom_, row + 1 - shownRowsAtMost);
            shownTo_ = row + 1;
        } else if (row < shownFrom_) {
            shownFrom_ = row;
            shownTo_ = std::min(shownTo_, row + shownRowsAtMost);
        }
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
    // before the page's end row, then prunes (the page itself stays).
    // Returns the page, or null when no page holds that vector (it was dropped meanwhile).
    ListPage<R>* markLoaded(const std::vector<R>* records)
    {
        for (ListPage<R>& page : pages_)
            if (page.records.get() == records) {
                page.rowCount = std::min(static_cast<int>(records->size()), heldRows(page));
                page.loaded = true;
                prune(&page);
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

    // Adds a pending page for `size` rows from `row`, prunes, and returns the page.
    ListPage<R>& append(int row, int size)
    {
        ListPage<R> page;
        page.firstRow = row;
        page.rowCount = size;
        page.token = ++lastToken_;
        pages_.push_back(std::move(page));
        prune(&pages_.back());
        return pages_.back();
    }

    // Drops the loaded pages that no row needs (`keep` stays whatever it holds):
    // - a page every row of which a newer loaded page holds: none of its records shows again;
    // - past the `keptPages` newest loaded pages, the oldest ones. A stale page is older than
    //   any page read since the library changed, so such a page goes only once no stale page
    //   is left to go.
    // A stale page that a row being read again shows (the newest loaded page holding a row of
    // a pending page) is neither dropped nor counted until that read comes: the row would
    // show "<unknown>" meanwhile. There is at most one such page for a row. A page that a row
    // on screen shows (the newest loaded page holding a shown row, see `show`) counts, but
    // pages of rows off screen never push it out: an older page goes in its place, or a newer
    // one. Of such pages the `keptPages` newest stay (the rows on screen are few and come from
    // one or two pages; older ones hold rows scrolled past), so that beside the pending pages
    // and those read again a list keeps at most one loaded page more than `keptPages`. A stale
    // page kept for the screen is read again when the view next asks for its rows, and goes
    // once that read comes. Pending pages are never dropped: their reports find their pages.
    void prune(const ListPage<R>* keep)
    {
        for (auto page = pages_.begin(); page != pages_.end();) {
            if (&*page != keep && page->loaded && heldByNewer(page, page->firstRow, end(*page)))
                page = pages_.erase(page);
            else
                ++page;
        }
        std::size_t counted = 0;
        for (auto page = pages_.cbegin(); page != pages_.cend(); ++page)
            counted += page->loaded && !shownWhileReadAgain(page) ? 1 : 0;
        for (auto page = pages_.begin(); counted > keptPages && page != pages_.end();) {
            if (&*page != keep && page->loaded && !shownWhileReadAgain(page) && !keptForScreen(page)) {
                page = pages_.erase(page);
                --counted;
            } else {
                ++page;
            }
        }
    }

    void clear() { pages_.clear(); }
    const std::list<ListPage<R>>& pages() const { return pages_; }

private:
    using const_iterator = typename std::list<ListPage<R>>::const_iterator;

    // The most rows the page may hold before the list's end.
    static int heldRows(const ListPage<R>& page) { return std::max(0, page.endRow - page.firstRow); }
    static int end(const ListPage<R>& page) { return page.firstRow + page.rowCount; }
    static bool holds(const ListPage<R>& page, int row) { return page.firstRow <= row && row < end(page); }

    // The oldest page that covers the row, stale ones too or not.
    const ListPage<R>* cover(int row, bool stale) const
    {
        for (const ListPage<R>& page : pages_)
            if ((stale || !page.stale) && holds(page, row))
                return &page;
        return nullptr;
    }

    // True when loaded pages newer than `page` hold every row from `from` to `to`.
    bool heldByNewer(const_iterator page, int from, int to) const
    {
        while (from < to) {
            int reach = from;
            for (auto newer = std::next(page); newer != pages_.cend(); ++newer)
                if (newer->loaded && holds(*newer, from))
                    reach = std::max(reach, end(*newer));
            if (reach == from)
                return false;
            from = reach;
        }
        return true;
    }

    // True when the page is stale and loaded and some row of a pending page shows its record.
    bool shownWhileReadAgain(const_iterator page) const
    {
        if (!page->stale || !page->loaded)
            return false;
        for (const ListPage<R>& pending : pages_) {
            const int from = std::max(page->firstRow, pending.firstRow), to = std::min(end(*page), end(pending));
            if (!pending.loaded && from < to && !heldByNewer(page, from, to))
                return true;
        }
        return false;
    }

    // True when the page is loaded and some row shown takes its record from it.
    bool showsShownRow(const_iterator page) const
    {
        const int from = std::max(page->firstRow, shownFrom_), to = std::min(end(*page), shownTo_);
        return page->loaded && from < to && !heldByNewer(page, from, to);
    }

    // True when a row shown takes its record from the page and fewer than `keptPages` newer
    // pages that count do so too.
    bool keptForScreen(const_iterator page) const
    {
        if (!showsShownRow(page))
            return false;
        std::size_t newer = 0;
        for (auto other = std::next(page); other != pages_.cend(); ++other)
            newer += showsShownRow(other) && !shownWhileReadAgain(other) ? 1 : 0;
        return newer < keptPages;
    }

    std::list<ListPage<R>> pages_;
    int lastToken_ = 0;
    // The rows shown, from the first to before the last; none while equal.
    int shownFrom_ = 0;
    int shownTo_ = 0;
};
