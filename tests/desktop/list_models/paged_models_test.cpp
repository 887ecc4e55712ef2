// The paged library models over the real library and command queue: the page list, the
// first paint, jumps, discarded pages, freed models and a table that lost rows.
#include "desktop/lists/paged_models.h"

#include "desktop/lists/search_model.h"

#include "desktop/lists/song_items.h"
#include "list_models_fixture.h"
#include "support/library_worker_gate.h"

#include <QScrollBar>
#include <QSignalSpy>

#include <gmock/gmock.h>

using namespace list_models_test;

namespace {

struct Record
{
    int id = 0;
};

// The pages as (first row, row count, loaded).
std::vector<std::tuple<int, int, bool>> shape_of(const PageList<Record>& list)
{
    std::vector<std::tuple<int, int, bool>> out;
    for (const auto& page : list.pages())
        out.emplace_back(page.firstRow, page.rowCount, page.loaded);
    return out;
}

void load(PageList<Record>& list, ListPage<Record>& page, int records)
{
    for (int i = 0; i < records; ++i)
        page.records->push_back(Record{page.firstRow + i});
    list.markLoaded(page.records.get());
}

// The view asks for rows `from` to `to` - 1, as a paint of them does.
void show_rows(PageList<Record>& list, int from, int to)
{
    for (int row = from; row < to; ++row)
        list.show(row);
}

// True when the first ten rows show songs.
bool first_rows_read(QAbstractItemModel* model)
{
    for (int row = 0; row < 10; ++row) {
        auto item = song_item(model, row);
        if (!item || item->song().id == 0)
            return false;
    }
    return true;
}

// The ids of the records rows 0 to `rows` - 1 show now, 0 for a row without its record.
std::vector<std::int64_t> shown_ids(ListView& view, int rows)
{
    std::vector<std::int64_t> ids;
    for (int row = 0; row < rows; ++row)
        ids.push_back(view.clickedRow(view.model()->index(row, 0)).recordId());
    return ids;
}

// Makes the model count its rows anew with this result, as a count read during an import does.
void recount(QAbstractItemModel* model, int rows)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(model, "onCountReceived", Qt::DirectConnection, Q_ARG(int, 0),
                                          Q_ARG(int, rows)));
}

// Changes of the library, made where its reads run.
bool retitle(std::int64_t song, const std::string& title)
{
    bool done = false;
    return libtest::on_library_worker([&](orm::dbo& db) {
               done = db.exec("UPDATE songs SET song_title = '" + title + "' WHERE song_id = " + std::to_string(song));
           }) &&
           done;
}

void remove(std::int64_t song)
{
    bool done = false;
    ASSERT_TRUE(libtest::on_library_worker(
        [&](orm::dbo& db) { done = db.exec("DELETE FROM songs WHERE song_id = " + std::to_string(song)); }));
    ASSERT_TRUE(done);
}

// What a paged model holds: its pages, whether one is being read, and whether they are all
// loaded and a page read since the library last changed holds the first row.
struct Held
{
    std::size_t pages = 0;
    std::size_t records = 0;
    bool reading = false;
    bool settled = false;
};

template <class M> Held held(PagedListModel* model)
{
    const auto& pages = static_cast<M*>(model)->pages();
    Held out;
    out.settled = pages.containsCurrent(0);
    for (const auto& page : pages.pages()) {
        ++out.pages;
        out.records += page.records->size();
        out.reading = out.reading || !page.loaded;
    }
    out.settled = out.settled && !out.reading;
    return out;
}

// The models of the five library tables.
struct PagedCase
{
    const char* name;
    std::function<PagedListModel*()> make;
    std::function<Held(PagedListModel*)> held;
};
const std::vector<PagedCase> paged_cases = {
    {"songs", [] { return new SongsModel; }, held<SongsModel>},
    {"artists", [] { return new ArtistsModel; }, held<ArtistsModel>},
    {"albums", [] { return new AlbumsModel; }, held<AlbumsModel>},
    {"playlists", [] { return new PlaylistsModel; }, held<PlaylistsModel>},
    {"identify history", [] { return new IdentifyHistoryModel; }, held<IdentifyHistoryModel>},
};

// Shows the model in the view; once its first ten rows show their records and it is quiet,
// `shown` holds their ids.
void show_model(ListView& view, PagedListModel* model, std::vector<std::int64_t>& shown)
{
    view.changeModel(model);
    ASSERT_TRUE(wait_until([&] {
        shown = shown_ids(view, 10);
        return std::count(shown.begin(), shown.end(), 0) == 0;
    }));
    quiet(model);
}

// Runs `check` for each of the five models, shown in a view of its own, once the model's first
// ten rows show their records (`ids`).
void for_each_shown_model(const std::function<void(const PagedCase&, ListView&, PagedListModel*,
                                                   const std::vector<std::int64_t>&)>& check)
{
    for (const PagedCase& c : paged_cases) {
        SCOPED_TRACE(c.name);
        auto view = shown_view(63);
        PagedListModel* model = c.make();
        std::vector<std::int64_t> ids;
        show_model(*view, model, ids);
        if (testing::Test::HasFatalFailure())
            return;
        check(c, *view, model, ids);
    }
}

class PagedModels : public testing::Test
{
protected:
    void SetUp() override { library(); }
};

} // namespace

TEST(PageListTable, ContainsRecordMarkAppendAndPrune)
{
    PageList<Record> list;
    EXPECT_FALSE(list.contains(0));
    ListPage<Record>& first = list.append(0, 500);
    // A pending page covers its rows but holds no record yet.
    EXPECT_TRUE(list.contains(499));
    EXPECT_FALSE(list.contains(500));
    EXPECT_EQ(list.record(10).id, 0);

    // Marking goes by the vector's identity: an equal vector elsewhere marks nothing.
    std::vector<Record> lookalike;
    EXPECT_EQ(list.markLoaded(&lookalike), nullptr);
    EXPECT_FALSE(first.loaded);
    load(list, first, 300); // short page: covers only what came
    EXPECT_TRUE(first.loaded);
    EXPECT_EQ(list.record(299).id, 299);
    EXPECT_FALSE(list.contains(300));
    EXPECT_EQ(list.record(300).id, 0);

    // Overlapping pages: the newer answers, the older one keeps the rows only it holds.
    ListPage<Record>& second = list.append(200, 500);
    load(list, second, 500);
    for (auto& r : *second.records)
        r.id += 100000;
    EXPECT_EQ(list.record(150).id, 150);
    EXPECT_EQ(list.record(250).id, 100250);
    EXPECT_EQ(list.record(350).id, 100350);

    // A third loaded page: only the two newest loaded pages stay; a pending one comes beside
    // them.
    load(list, list.append(1234, 500), 500);
    EXPECT_THAT(shape_of(list), testing::ElementsAre(std::make_tuple(200, 500, true), std::make_tuple(1234, 500, true)));
    list.append(3000, 500);
    EXPECT_THAT(shape_of(list), testing::ElementsAre(std::make_tuple(200, 500, true), std::make_tuple(1234, 500, true),
                                                     std::make_tuple(3000, 500, false)));
    // A page every row of which newer loaded pages hold goes at once.
    load(list, list.append(1300, 500), 500);
    EXPECT_THAT(shape_of(list), testing::ElementsAre(std::make_tuple(1234, 500, true), std::make_tuple(3000, 500, false),
                                                     std::make_tuple(1300, 500, true)));
    load(list, list.append(1000, 500), 500);
    EXPECT_THAT(shape_of(list), testing::ElementsAre(std::make_tuple(3000, 500, false), std::make_tuple(1300, 500, true),
                                                     std::make_tuple(1000, 500, true)));

    // Pending pages are never dropped, nor counted.
    PageList<Record> held;
    ListPage<Record>& oldest = held.append(0, 500);
    for (int row : {500, 1000, 1500})
        load(held, held.append(row, 500), 500);
    held.append(2000, 500);
    held.append(2500, 500);
    EXPECT_THAT(shape_of(held), testing::ElementsAre(std::make_tuple(0, 500, false), std::make_tuple(1000, 500, true),
                                                     std::make_tuple(1500, 500, true), std::make_tuple(2000, 500, false),
                                                     std::make_tuple(2500, 500, false)));
    // Once loaded, a page counts: the oldest other loaded page goes.
    load(held, oldest, 500);
    EXPECT_THAT(shape_of(held), testing::ElementsAre(std::make_tuple(0, 500, true), std::make_tuple(1500, 500, true),
                                                     std::make_tuple(2000, 500, false), std::make_tuple(2500, 500, false)));
}

TEST(PageListTable, AStalePageAnswersOnlyUntilAPageReadSinceHoldsTheRow)
{
    PageList<Record> held;
    load(held, held.append(0, 500), 500);
    held.markStale();
    EXPECT_TRUE(held.contains(10));
    EXPECT_FALSE(held.containsCurrent(10));
    EXPECT_EQ(held.record(10).id, 10);
    // Read again from row 5: while pending, the stale record still shows.
    ListPage<Record>& fresh = held.append(5, 500);
    EXPECT_TRUE(held.containsCurrent(10));
    EXPECT_EQ(held.record(10).id, 10);
    for (int i = 0; i < 500; ++i)
        fresh.records->push_back(Record{1000 + i});
    held.markLoaded(fresh.records.get());
    EXPECT_EQ(held.record(10).id, 1005);
    EXPECT_EQ(held.record(2).id, 2);
    EXPECT_FALSE(held.containsCurrent(2));

    // The older of two pages, stale, is not pruned while its rows are read again, however
    // many pages are asked for meanwhile; the read of its rows replaces it.
    PageList<Record> two;
    for (int first : {0, 1000})
        load(two, two.append(first, 500), 500);
    two.markStale();
    ListPage<Record>& again = two.append(0, 500);
    for (int first : {2000, 3000, 4000})
        load(two, two.append(first, 500), 500);
    EXPECT_EQ(two.record(10).id, 10);
    load(two, again, 500);
    for (auto& r : *again.records)
        r.id += 100000;
    EXPECT_EQ(two.record(10).id, 100010);
    EXPECT_THAT(shape_of(two), testing::ElementsAre(std::make_tuple(0, 500, true), std::make_tuple(4000, 500, true)));
}

// The rows shown stay in place while the library changes a thousand times: after each change
// they are read again, and every other change comes while that read is still pending. The
// rows show the newest record read meanwhile, and the list holds no more than that read and
// the one before it.
TEST(PageListTable, ReadsAgainOfTheRowsShownKeepTwoPagesAndShowTheNewestRecord)
{
    PageList<Record> held;
    auto read = [&](ListPage<Record>& page, int change) {
        for (int i = 0; i < 500; ++i)
            page.records->push_back(Record{change * 1000 + page.firstRow + i});
        held.markLoaded(page.records.get());
    };
    read(held.append(0, 500), 0);
    ListPage<Record>* pending = nullptr;
    int shown = 0;
    for (int change = 1; change <= 1000; ++change) {
        held.markStale();
        if (pending == nullptr)
            pending = &held.append(0, 500);
        ASSERT_EQ(held.record(10).id, shown * 1000 + 10) << change;
        if (change % 2 == 1) {
            read(*pending, change);
            pending = nullptr;
            shown = change;
            ASSERT_EQ(held.record(10).id, change * 1000 + 10) << change;
        }
        ASSERT_LE(held.pages().size(), 2u) << change;
    }
}

// Pages read since the library last changed hold the rows a scroll brought into view: the
// rows shown before, read again meanwhile, never push them out while older reads stay.
TEST(PageListTable, APageReadSinceTheLastChangeIsNeverDroppedForAnOlderOne)
{
    PageList<Record> held;
    load(held, held.append(0, 500), 500);
    held.markStale();
    load(held, held.append(0, 500), 500);
    load(held, held.append(600, 500), 500);
    held.markStale();
    // Read since the change: the rows a scroll shows.
    load(held, held.append(600, 500), 500);
    for (int i = 0; i < 3; ++i) {
        // The rows at the top, read again (and again).
        held.append(0, 500);
        EXPECT_TRUE(held.containsCurrent(700)) << i;
        EXPECT_EQ(held.record(700).id, 700) << i;
        EXPECT_EQ(held.record(10).id, 10) << i;
        EXPECT_LE(held.pages().size(), 3u + i) << i;
    }
}

// After a change the rows shown are read again, a page at a time, from the first one asked
// for. While such a read waits, the view scrolls and pages of rows off screen load (pages asked
// before the change for rows since scrolled past, the read itself of rows mostly gone from the
// screen): the page the rows on screen take their records from stays, whatever comes, until
// their own read comes. A page read since the change and shown stays as well, and once the view
// shows other rows, their old pages go as before.
TEST(PageListTable, ThePageOfTheRowsShownStaysWhilePagesOfRowsOffScreenLoad)
{
    PageList<Record> held;
    // The records of rows `from` to `to` - 1 as (row, id), 0 for a row without its record.
    const auto records = [&held](int from, int to) {
        std::vector<std::pair<int, int>> out;
        for (int row = from; row < to; ++row)
            out.emplace_back(row, held.record(row).id);
        return out;
    };
    const auto ids = [](int from, int to, int plus) {
        std::vector<std::pair<int, int>> out;
        for (int row = from; row < to; ++row)
            out.emplace_back(row, row + plus);
        return out;
    };
    // Loads the page with records whose ids are the rows plus `plus`.
    const auto reread = [](PageList<Record>& list, ListPage<Record>& page, int plus) {
        for (int i = 0; i < 500; ++i)
            page.records->push_back(Record{page.firstRow + i + plus});
        list.markLoaded(page.records.get());
    };

    // Rows 495 to 504 shown, from two pages; pages of rows scrolled past are still being read.
    load(held, held.append(0, 500), 500);
    load(held, held.append(500, 500), 500);
    ListPage<Record>& passed = held.append(3000, 500);
    ListPage<Record>& passedToo = held.append(6000, 500);
    show_rows(held, 495, 505);
    held.markStale();
    // The change: the first row shown is read again; the view scrolls up ten rows meanwhile,
    // rows whose own read is asked only after this one.
    ListPage<Record>& again = held.append(495, 500);
    show_rows(held, 485, 495);
    load(held, passed, 500);
    EXPECT_EQ(records(485, 505), ids(485, 505, 0));
    load(held, passedToo, 500);
    EXPECT_EQ(records(485, 505), ids(485, 505, 0));
    reread(held, again, 100000);
    EXPECT_EQ(records(485, 495), ids(485, 495, 0));
    EXPECT_EQ(records(495, 505), ids(495, 505, 100000));
    EXPECT_THAT(shape_of(held), testing::ElementsAre(std::make_tuple(0, 500, true), std::make_tuple(495, 500, true)));
    // Their own read: the stale page goes.
    reread(held, held.append(485, 500), 200000);
    EXPECT_EQ(records(485, 505), ids(485, 505, 200000));
    EXPECT_THAT(shape_of(held), testing::ElementsAre(std::make_tuple(495, 500, true), std::make_tuple(485, 500, true)));

    // Rows 0 to 9 shown; a fast scroll down and back asks for pages of rows it passed by, which
    // come once the rows at the top are shown again.
    PageList<Record> scrolled;
    load(scrolled, scrolled.append(0, 500), 500);
    show_rows(scrolled, 0, 10);
    ListPage<Record>& far = scrolled.append(3000, 500);
    show_rows(scrolled, 3000, 3010);
    ListPage<Record>& farther = scrolled.append(6000, 500);
    show_rows(scrolled, 6000, 6010);
    show_rows(scrolled, 0, 10);
    load(scrolled, far, 500);
    load(scrolled, farther, 500);
    EXPECT_EQ(scrolled.record(5).id, 5);
    EXPECT_THAT(shape_of(scrolled),
                testing::ElementsAre(std::make_tuple(0, 500, true), std::make_tuple(6000, 500, true)));
    // A jump shows other rows: the page of the rows shown before goes first.
    show_rows(scrolled, 6100, 6110);
    load(scrolled, scrolled.append(9000, 500), 500);
    EXPECT_THAT(shape_of(scrolled),
                testing::ElementsAre(std::make_tuple(6000, 500, true), std::make_tuple(9000, 500, true)));

    // An import goes on while the view scrolls down a row at a time, and the rows shown are read
    // again from the top row after each change: rows scrolled past stay within the rows taken as
    // shown for a while, each from a page of its own, yet the list keeps a few pages.
    PageList<Record> slow;
    load(slow, slow.append(0, 500), 500);
    for (int top = 1; top <= 1000; ++top) {
        slow.markStale();
        show_rows(slow, top, top + 10);
        reread(slow, slow.append(top, 500), top * 1000);
        ASSERT_EQ(slow.record(top).id, top * 1000 + top) << top;
        ASSERT_LE(slow.pages().size(), 3u) << top;
    }
}

// A list cut short holds no row past its new end, from a page loaded or one still being read,
// stale or not, and gets those rows only from a page read after it grows again.
TEST(PageListTable, NoPageHoldsARowPastTheEndOfAListCutShort)
{
    PageList<Record> held;
    ListPage<Record>& reading = held.append(60, 500); // asked before the cut, reported after
    load(held, held.append(0, 500), 100);
    held.markStale();
    load(held, held.append(50, 500), 100); // rows 50 to 149, read since
    ListPage<Record>& beyond = held.append(300, 500);
    ASSERT_EQ(held.pages().size(), 4u);

    held.truncate(80);
    EXPECT_EQ(held.record(79).id, 79);
    for (int row : {80, 99, 120, 149, 300})
        EXPECT_FALSE(held.contains(row)) << row;
    EXPECT_EQ(held.record(80).id, 0);
    EXPECT_EQ(held.record(99).id, 0); // once held by the stale page and the one read since
    // The reads still running hold nothing past the end either, whatever they bring.
    load(held, reading, 500);
    EXPECT_EQ(reading.rowCount, 20);
    load(held, beyond, 500);
    EXPECT_EQ(beyond.rowCount, 0);
    // A later, larger end gives nothing back; a page read after the list grew holds its rows.
    held.truncate(1000);
    EXPECT_FALSE(held.contains(90));
    load(held, held.append(80, 500), 500);
    EXPECT_EQ(held.record(90).id, 90);
    EXPECT_EQ(held.record(120).id, 120);
}

TEST_F(PagedModels, FirstPaintFetchesTheVisibleRowsUnlessTheFirstPageIsPending)
{
    struct Case
    {
        const char* name;
        std::function<PagedListModel*()> make;
        int fetches;
    };
    const std::vector<Case> cases = {
        {"songs", [] { return new SongsModel; }, 10},
        {"playlists", [] { return new PlaylistsModel; }, 10},
        {"identify history", [] { return new IdentifyHistoryModel; }, 10},
        {"albums", [] { return new AlbumsModel; }, 0},
        {"artists", [] { return new ArtistsModel; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = shown_view(63);
        PagedListModel* model = c.make();
        QSignalSpy fetches(model, &ListModel::fetch);
        EXPECT_EQ(model->rowCount(), 0);
        view->changeModel(model);
        ASSERT_TRUE(wait_until([&] { return model->rowCount() > 10; }));
        // The rows asked for; one whose page a later one discarded is asked for again: each
        // row counts once.
        auto fetched = [&] {
            std::vector<int> rows;
            for (const auto& args : fetches)
                rows.push_back(args.at(0).toInt());
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            return rows;
        };
        // The paint, its fetches and their pages; then a while for any further fetch.
        if (c.fetches != 0)
            wait_until([&] { return fetched().size() >= 10; });
        spin(1500);
        const std::vector<int> rows = fetched();
        if (c.fetches == 0)
            EXPECT_TRUE(rows.empty());
        else
            EXPECT_THAT(rows, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    }
}

TEST_F(PagedModels, AJumpMakesAPageThatStartsAtTheFirstRowPainted)
{
    auto view = shown_view(63);
    auto* model = new SongsModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 1234; }));
    // The first paint's rows are in.
    ASSERT_TRUE(wait_until([&] {
        auto item = song_item(model, 0);
        return item && item->title() != "<unknown>";
    }));
    spin(200);
    QSignalSpy fetches(model, &ListModel::fetch);
    view->scrollTo(model->index(1234, 0), QAbstractItemView::PositionAtTop);
    ASSERT_TRUE(wait_until([&] {
        auto item = song_item(model, 1234);
        return item && item->title() != "<unknown>";
    }));
    ASSERT_FALSE(fetches.isEmpty());
    EXPECT_EQ(fetches.first().at(0).toInt(), 1234);
    // The page that covers the row starts at it, not at a multiple of the page size.
    const ListPage<core2::song_metadata>* cover = nullptr;
    for (const auto& page : model->pages().pages())
        if (page.loaded && page.firstRow <= 1234 && 1234 < page.firstRow + page.rowCount) {
            cover = &page;
            break;
        }
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->firstRow, 1234);
    EXPECT_EQ(cover->rowCount, 500);
}

TEST_F(PagedModels, ADiscardedPageHoldsNoRowsAndIsAskedForAgain)
{
    auto* model = new SongsModel;
    auto view = shown_view(63);
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    ASSERT_TRUE(wait_until([&] { return model->pages().contains(0); }));
    // A model of the same kind whose page waits while another list's read discards it.
    auto* fresh = new SongsModel;
    fresh->reload();
    ASSERT_TRUE(wait_until([&] { return fresh->rowCount() > 0; }));
    QSignalSpy pages(fresh, &PagedListModel::dataReceived);
    {
        test_support::library_worker_gate gate;
        fresh->requestPage(0);
        ArtistsModel other;
        other.reload();
        ASSERT_TRUE(wait_until([&] { return pages.count() >= 1; }));
        EXPECT_EQ(pages.first().at(0).toInt(), 1);
        ASSERT_EQ(fresh->pages().pages().size(), 1u);
        EXPECT_TRUE(fresh->pages().pages().front().loaded);
        EXPECT_EQ(fresh->pages().pages().front().rowCount, 0);
        EXPECT_FALSE(fresh->pages().contains(0));
    }
    auto second = shown_view(63);
    second->changeModel(fresh);
    // The discarded page is loaded with no rows; the rows' next paint asks for them again.
    QSignalSpy fetches(fresh, &ListModel::fetch);
    ASSERT_TRUE(wait_until([&] {
        auto item = song_item(fresh, 0);
        return item && item->title() != "<unknown>";
    }));
    EXPECT_FALSE(fetches.isEmpty());
}

TEST_F(PagedModels, ACountDiscardedByAnotherListIsAskedAgain)
{
    auto* model = new SongsModel;
    QSignalSpy counts(model, &PagedListModel::countReceived);
    {
        test_support::library_worker_gate gate;
        model->reload();
        ArtistsModel other;
        other.reload();
        ASSERT_TRUE(wait_until([&] { return counts.count() >= 1; }));
        EXPECT_EQ(counts.first().at(0).toInt(), 1);
        EXPECT_EQ(model->rowCount(), 0);
    }
    // No library change comes: the model asks by itself.
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    delete model;
}

TEST_F(PagedModels, ModelsFreedWhileTheirCommandsWaitAreNeverWritten)
{
    auto view = shown_view(63);
    for (int i = 0; i < 10; ++i)
        view->changeModel(i % 2 ? static_cast<QAbstractItemModel*>(new SongsModel) : new AlbumsModel);
    auto* last = new SongsModel;
    view->changeModel(last);
    ASSERT_TRUE(wait_until([&] { return last->rowCount() > 0; }));
    spin(300);

    {
        test_support::library_worker_gate gate;
        auto* counting = new SongsModel;
        counting->reload();
        delete counting;
        auto* paging = new AlbumsModel;
        paging->reload();
        delete paging;
    }
    auto* known = new SongsModel;
    known->reload();
    ASSERT_TRUE(wait_until([&] { return known->rowCount() > 0; }));
    {
        test_support::library_worker_gate gate;
        known->requestPage(100);
        known->requestPage(700); // discards the first while both wait
        delete known;
    }
    spin(500);
}

TEST_F(PagedModels, RowsDeletedSinceTheCountSettleTheCount)
{
    auto view = shown_view(63);
    auto* model = new SongsModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    const int counted = model->rowCount();
    auto& db = *core2::dbo_manager::instance().dbo(0);
    ASSERT_TRUE(db.exec("DELETE FROM songs WHERE song_id IN (SELECT song_id FROM songs ORDER BY song_id DESC LIMIT 100)"));
    QSignalSpy pages(model, &PagedListModel::dataReceived);
    view->scrollToBottom();
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == counted - 100; })) << model->rowCount();
    spin(300);
    // Settled: the rows at the end are real and no page is asked for any more.
    const int before = pages.count();
    spin(2000);
    EXPECT_LE(pages.count() - before, 2);
    auto item = song_item(model, model->rowCount() - 1);
    ASSERT_TRUE(item);
    EXPECT_NE(item->title(), "<unknown>");
}

TEST_F(PagedModels, AfterALibraryChangeTheRowsShowTheLibraryAsItIs)
{
    auto view = shown_view(63);
    auto* model = new SongsModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return first_rows_read(model); }));
    const int counted = model->rowCount();
    std::vector<std::int64_t> before;
    for (int row = 0; row < 10; ++row)
        before.push_back(song_item(model, row)->song().id);
    std::int64_t added = 0;
    ASSERT_TRUE(libtest::on_library_worker(
        [&](orm::dbo& db) { added = libtest::add_song(db, "AAA first of all", library().artists[0], 0, 1); }));
    ASSERT_NE(added, 0);

    // The import's news reaches the view, which reads the list again.
    view->update();
    std::vector<std::int64_t> shown;
    EXPECT_TRUE(wait_until([&] {
        shown.clear();
        for (int row = 0; row < 10; ++row) {
            auto item = song_item(model, row);
            if (!item || item->title() == "<unknown>")
                return false;
            shown.push_back(item->song().id);
        }
        return model->rowCount() == counted + 1 && shown.front() == added;
    }));
    // Every row moved down by one: none shows twice, none is missing.
    std::vector<std::int64_t> expected{added};
    expected.insert(expected.end(), before.begin(), before.end() - 1);
    EXPECT_EQ(shown, expected);

    remove(added);
    view->update();
    EXPECT_TRUE(wait_until([&] {
        auto item = song_item(model, 0);
        return model->rowCount() == counted && item && item->song().id == before.front();
    }));
}

TEST_F(PagedModels, AReloadWithTheSameRowsKeepsTheSelectionAndShowsNewContents)
{
    auto view = shown_view(63);
    auto* model = new SongsModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return first_rows_read(model); }));
    view->setCurrentIndex(model->index(3, 0));
    ASSERT_TRUE(view->selectionModel()->isRowSelected(3, QModelIndex()));
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);

    // A reload that finds nothing new (a cover loaded), then one after a song was renamed
    // without moving.
    auto first = song_item(model, 0);
    const std::int64_t renamed = first->song().id;
    const std::string title = first->song().title;
    QSignalSpy counts(model, &PagedListModel::countReceived);
    view->update();
    ASSERT_TRUE(wait_until([&] { return counts.count() == 1; }));
    ASSERT_TRUE(retitle(renamed, "Title"));
    view->update();
    EXPECT_TRUE(wait_until([&] {
        auto item = song_item(model, 0);
        return item && item->song().id == renamed && item->title() == "Title";
    }));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(view->currentIndex().row(), 3);
    EXPECT_TRUE(view->selectionModel()->isRowSelected(3, QModelIndex()));

    EXPECT_TRUE(retitle(renamed, title));
}

// An import changes the count many times a second. Rows are added or taken at the end: every
// row keeps its record until it is read again, the selection and the current row stay, and a
// row that went and comes back shows no record of the row that went.
TEST_F(PagedModels, ACountChangeAddsOrTakesRowsAtTheEndAndTheRowsKeepTheirRecords)
{
    for_each_shown_model([](const PagedCase&, ListView& view, PagedListModel* model,
                            const std::vector<std::int64_t>& ids) {
        const int rows = model->rowCount();
        view.setCurrentIndex(model->index(3, 0));
        QSignalSpy resets(model, &QAbstractItemModel::modelAboutToBeReset);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        auto expectCurrentRowKept = [&] {
            EXPECT_EQ(view.currentIndex().row(), 3);
            EXPECT_TRUE(view.selectionModel()->isRowSelected(3, QModelIndex()));
        };

        recount(model, rows + 7);
        EXPECT_EQ(model->rowCount(), rows + 7);
        ASSERT_EQ(inserted.count(), 1);
        EXPECT_EQ(inserted[0].at(1).toInt(), rows);
        EXPECT_EQ(inserted[0].at(2).toInt(), rows + 6);
        EXPECT_EQ(shown_ids(view, 10), ids);
        expectCurrentRowKept();

        recount(model, 8);
        EXPECT_EQ(model->rowCount(), 8);
        ASSERT_EQ(removed.count(), 1);
        EXPECT_EQ(removed[0].at(1).toInt(), 8);
        EXPECT_EQ(removed[0].at(2).toInt(), rows + 6);
        EXPECT_EQ(shown_ids(view, 8), std::vector<std::int64_t>(ids.begin(), ids.begin() + 8));
        expectCurrentRowKept();

        // Rows 8 and 9 come back: their records went with them.
        recount(model, rows);
        const std::vector<std::int64_t> back = shown_ids(view, 10);
        EXPECT_EQ(std::vector<std::int64_t>(back.begin(), back.begin() + 8),
                  std::vector<std::int64_t>(ids.begin(), ids.begin() + 8));
        EXPECT_EQ(back[8], 0);
        EXPECT_EQ(back[9], 0);

        // The rows shown are read again.
        EXPECT_TRUE(wait_until([&] { return shown_ids(view, 10) == ids; }));
        expectCurrentRowKept();
        EXPECT_EQ(resets.count(), 0);
    });
}

// An import changes the count many times a second while the list stays in place: after each
// change the rows shown are read again, and every other change comes while that read waits. The
// rows keep showing their records, and the list holds the pages of the rows shown and at most
// one older read of them, however many changes come.
TEST_F(PagedModels, CountChangesWithTheListInPlaceKeepAFewPages)
{
    for_each_shown_model([](const PagedCase& c, ListView& view, PagedListModel* model,
                            const std::vector<std::int64_t>& ids) {
        const int rows = model->rowCount();
        for (int round = 1; round <= 30; ++round) {
            {
                // The rows are read again after a change, and the next change comes meanwhile.
                test_support::library_worker_gate gate;
                recount(model, rows + 1);
                ASSERT_TRUE(wait_until([&] { return c.held(model).reading; })) << round;
                EXPECT_EQ(shown_ids(view, 10), ids) << round;
                recount(model, rows);
            }
            ASSERT_TRUE(wait_until([&] { return c.held(model).settled; })) << round;
            EXPECT_EQ(shown_ids(view, 10), ids) << round;
            EXPECT_LE(c.held(model).pages, 2u) << round;
        }
        EXPECT_LE(c.held(model).records, 2u * model->pageSize());
    });
}

// After a change the rows shown are read again from the first one; while that read waits, the
// view scrolls up ten rows, which only a page read before the change holds. The read comes, of
// rows mostly off screen: the rows scrolled to still show their records, never "<unknown>".
TEST_F(PagedModels, RowsScrolledToWhileTheRowsShownAreReadAgainKeepTheirRecords)
{
    auto view = shown_view(63);
    auto* model = new SongsModel;
    std::vector<std::int64_t> first;
    show_model(*view, model, first);
    ASSERT_FALSE(HasFatalFailure());
    const auto ids = [model](int from, int to) {
        std::vector<std::int64_t> out;
        for (int row = from; row < to; ++row) {
            auto item = song_item(model, row);
            out.push_back(item ? item->song().id : 0);
        }
        return out;
    };
    // Rows 495 to 504 shown, from the pages at rows 0 and 500.
    view->scrollTo(model->index(495, 0), QAbstractItemView::PositionAtTop);
    ASSERT_TRUE(wait_until([&] {
        const auto shown = ids(495, 505);
        return std::count(shown.begin(), shown.end(), 0) == 0;
    }));
    quiet(model);
    const std::vector<std::int64_t> above = ids(485, 495);
    ASSERT_EQ(std::count(above.begin(), above.end(), 0), 0);
    {
        test_support::library_worker_gate gate;
        recount(model, model->rowCount());
        ASSERT_TRUE(wait_until([&] { return held<SongsModel>(model).reading; }));
        view->scrollTo(model->index(485, 0), QAbstractItemView::PositionAtTop);
        view->viewport()->repaint();
    }
    ASSERT_TRUE(wait_until([&] { return !held<SongsModel>(model).reading; }));
    EXPECT_EQ(ids(485, 495), above);
}

// The search shows its hits in place of the songs: a new count of the songs adds or takes none
// of those rows, and shows when the text is cleared.
TEST_F(PagedModels, ANewCountLeavesTheSearchHitsShownAsTheyAre)
{
    const auto& ids = library();
    auto* model = new SearchModel(
        [&ids](const std::string&, std::vector<std::uint32_t>& hits) {
            for (std::size_t i = 0; i < 5; ++i)
                hits.push_back((1u << 24) | static_cast<std::uint32_t>(ids.songs[i]));
            return 0;
        },
        nullptr);
    auto view = shown_view(63);
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->count() > 0; }));
    const int counted = model->count();
    model->search("title");
    ASSERT_TRUE(wait_until([&] { return model->shownText() == "title"; }));
    ASSERT_EQ(model->rowCount(), 5);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    recount(model, counted + 3);
    recount(model, 2);
    recount(model, counted + 3);
    EXPECT_EQ(model->rowCount(), 5);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    model->search("");
    EXPECT_EQ(model->rowCount(), counted + 3);
}
