// The search model and its record fetchers, over an index built from the test library.
#include "desktop/lists/search_model.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/lists/fetchers.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/song_items.h"
#include "list_models_fixture.h"
#include "support/library_worker_gate.h"
#include "support/temp_dir.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <gmock/gmock.h>

using namespace list_models_test;

namespace {

class Search : public testing::Test
{
protected:
    void SetUp() override
    {
        library();
        static tavrolinde_test::temp_dir folder;
        static const bool built = [] {
            core2::fuzzy_index_builder builder(folder.file("fuzzy.dat"));
            return builder.build(*core2::dbo_manager::instance().dbo(0)) && builder.close();
        }();
        ASSERT_TRUE(built);
        use_index(folder.path().string());
    }

    static void use_index(const std::string& directory)
    {
        core2::settings_store::instance().set("fuzzy_search_directory", directory);
        core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
    }

    // Waits until the latest text's hits are shown, no fetcher is pending and the last
    // update has been painted.
    static bool settle(SearchModel& model)
    {
        const bool idle = wait_until([&] {
            return !model.isSearching() && model.songsFetch()->isIdle() && model.albumsFetch()->isIdle() &&
                   model.artistsFetch()->isIdle() && model.playlistsFetch()->isIdle();
        });
        quiet(&model);
        return idle;
    }

    // How many of the hits have their record held.
    static int held(const SearchModel& model)
    {
        int found_count = 0;
        for (std::uint32_t hit : model.hits()) {
            const int id = static_cast<int>(hit & 0xFFFFFF);
            bool found = false;
            switch (hit >> 24) {
            case 1: model.songsFetch()->get(id, found); break;
            case 2: model.albumsFetch()->get(id, found); break;
            case 4: model.artistsFetch()->get(id, found); break;
            case 8: model.playlistsFetch()->get(id, found); break;
            default: break;
            }
            found_count += found ? 1 : 0;
        }
        return found_count;
    }
};

QString name_of(const Item& item)
{
    if (auto* song = qobject_cast<const SongItem*>(&item))
        return song->title();
    if (auto* album = qobject_cast<const AlbumItem*>(&item))
        return album->name();
    if (auto* artist = qobject_cast<const ArtistItem*>(&item))
        return artist->name();
    if (auto* playlist = qobject_cast<const PlaylistItem*>(&item))
        return playlist->name();
    return {};
}

// The hit key of the record a row shows: 0 while it has not come.
std::uint32_t key_of(const Item& item)
{
    if (auto* song = qobject_cast<const SongItem*>(&item))
        return (1u << 24) | static_cast<std::uint32_t>(song->song().id);
    if (auto* album = qobject_cast<const AlbumItem*>(&item))
        return (2u << 24) | static_cast<std::uint32_t>(album->id());
    if (auto* artist = qobject_cast<const ArtistItem*>(&item))
        return (4u << 24) | static_cast<std::uint32_t>(artist->id());
    if (auto* playlist = qobject_cast<const PlaylistItem*>(&item))
        return (8u << 24) | static_cast<std::uint32_t>(playlist->id());
    return 0;
}

// The hits of every search, set by the test between searches.
class SetHits
{
public:
    SearchModel::IndexSearch function()
    {
        return [this](const std::string&, std::vector<std::uint32_t>& found) {
            std::lock_guard lock(mutex_);
            found = hits_;
            return static_cast<int>(found.size());
        };
    }
    void set(std::vector<std::uint32_t> hits)
    {
        std::lock_guard lock(mutex_);
        hits_ = std::move(hits);
    }

private:
    std::mutex mutex_;
    std::vector<std::uint32_t> hits_;
};

std::uint32_t song_hit(std::size_t i)
{
    return (1u << 24) | static_cast<std::uint32_t>(list_models_test::library().songs[i]);
}

int kind_of_hit(std::uint32_t hit)
{
    switch (hit >> 24) {
    case 1: return Item::SongKind;
    case 2: return Item::AlbumKind;
    case 4: return Item::ArtistKind;
    case 8: return Item::PlaylistKind;
    default: return 0;
    }
}

} // namespace

TEST_F(Search, AnArtistOnlyTextFetchesOnlyArtists)
{
    SearchModel model;
    QSignalSpy songs(model.songsFetch(), &RecordsFetch::updateFinished);
    QSignalSpy albums(model.albumsFetch(), &RecordsFetch::updateFinished);
    QSignalSpy artists(model.artistsFetch(), &RecordsFetch::updateFinished);
    QSignalSpy playlists(model.playlistsFetch(), &RecordsFetch::updateFinished);
    model.search("Artist");
    ASSERT_TRUE(settle(model));
    ASSERT_GT(model.rowCount(), 0);
    EXPECT_EQ(artists.count(), 1);
    EXPECT_EQ(songs.count() + albums.count() + playlists.count(), 0);
    for (int row = 0; row < model.rowCount(); ++row) {
        auto item = item_at(model, row);
        EXPECT_EQ(item->type(), Item::ArtistKind);
        EXPECT_TRUE(name_of(*item).startsWith("Artist "));
    }
}

TEST_F(Search, MixedHitsKeepTheirScoreOrderInTheRows)
{
    SearchModel model;
    model.search("0000007");
    ASSERT_TRUE(settle(model));
    const auto hits = model.hits();
    ASSERT_EQ(model.rowCount(), static_cast<int>(hits.size()));
    std::set<int> kinds;
    for (int row = 0; row < model.rowCount(); ++row) {
        auto item = item_at(model, row);
        EXPECT_EQ(item->type(), kind_of_hit(hits[static_cast<std::size_t>(row)])) << row;
        // The first page has its records before anything is painted.
        if (row < SearchModel::hitPageSize)
            EXPECT_NE(name_of(*item), "<unknown>") << row;
        kinds.insert(item->type());
    }
    EXPECT_EQ(kinds.size(), 4u);

    // Cleared: the plain song list again, at once.
    model.search("");
    EXPECT_EQ(model.rowCount(), model.count());
    EXPECT_TRUE(model.hits().empty());
}

TEST_F(Search, AnEmptyTextListsAllSongs)
{
    auto view = shown_view(63);
    auto* model = new SearchModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    EXPECT_EQ(model->rowCount(), model->count());
    ASSERT_TRUE(wait_until([&] { return name_of(*item_at(*model, 0)) != "<unknown>"; }));
    EXPECT_EQ(item_at(*model, 0)->type(), Item::SongKind);
}

TEST_F(Search, WithoutAnIndexASearchEmptiesTheRowsAndFetchesNothing)
{
    SearchModel model;
    model.search("Artist");
    ASSERT_TRUE(settle(model));
    ASSERT_GT(model.rowCount(), 0);

    tavrolinde_test::temp_dir empty;
    use_index(empty.path().string());
    SearchModel bare;
    QSignalSpy resets(&bare, &QAbstractItemModel::modelReset);
    QSignalSpy artists(bare.artistsFetch(), &RecordsFetch::updateFinished);
    bare.search("Artist");
    ASSERT_TRUE(settle(bare));
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(bare.rowCount(), 0);
    EXPECT_EQ(bare.shownText(), "Artist");
    EXPECT_EQ(artists.count(), 0);
}

// The index is searched on another thread: the caller gets control back before the hits are
// there, and they come through the event loop.
TEST_F(Search, TheHitsComeAfterTheSearchCallReturns)
{
    SearchModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.search("Artist");
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(model.hits().empty());
    ASSERT_TRUE(wait_until([&] { return model.rowCount() > 0; }));
    EXPECT_EQ(resets.count(), 1);
}

// A search that is held on its thread until the test lets it go, and records what it was
// asked for and where.
class HeldSearch
{
public:
    SearchModel::IndexSearch function()
    {
        return [this](const std::string& text, std::vector<std::uint32_t>& hits) {
            std::unique_lock lock(mutex_);
            asked_.push_back(text);
            thread_ = std::this_thread::get_id();
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
            // As many song hits as the text has characters.
            for (std::size_t i = 0; i < text.size(); ++i)
                hits.push_back((1u << 24) | static_cast<std::uint32_t>(library().songs[i]));
            return static_cast<int>(text.size());
        };
    }
    bool waitAsked(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return asked_.size() >= count; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> asked()
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::thread::id thread()
    {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    std::thread::id thread_;
    bool released_ = false;
};

TEST_F(Search, TheLatestTextWinsAndOlderAnswersAreDropped)
{
    HeldSearch held_search;
    SearchModel model(held_search.function(), nullptr);
    std::vector<QString> shown;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { shown.push_back(model.shownText()); });

    model.search("a");
    ASSERT_TRUE(held_search.waitAsked(1));
    EXPECT_NE(held_search.thread(), std::this_thread::get_id());
    // Typed while "a" is searched: only the last of these is searched after it.
    model.search("ab");
    model.search("abc");
    EXPECT_TRUE(model.isSearching());
    // Cleared: the song list at once, and the hits of "a" must not cover it when they come.
    model.search("");
    EXPECT_EQ(model.rowCount(), model.count());
    EXPECT_FALSE(model.isSearching());
    model.search("abcd");
    held_search.release();
    ASSERT_TRUE(wait_until([&] { return model.shownText() == "abcd"; }));
    EXPECT_FALSE(model.isSearching());
    EXPECT_EQ(held_search.asked(), (std::vector<std::string>{"a", "abcd"}));
    EXPECT_EQ(shown, (std::vector<QString>{"", "abcd"}));
    EXPECT_EQ(model.rowCount(), 4);
    ASSERT_TRUE(settle(model));
    EXPECT_EQ(shown.back(), "abcd");
    EXPECT_EQ(held(model), 4);
}

// The records of the rows the view paints are fetched, a page at a time, and only the last
// few pages are held, however many hits there are.
TEST_F(Search, OnlyThePagesShownAreFetched)
{
    auto view = shown_view(63);
    auto* model = new SearchModel;
    QPointer<SearchModel> guard(model);
    view->changeModel(model);
    model->search("Title");
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 1000; }));
    ASSERT_TRUE(settle(*model));
    const int rows = model->rowCount();
    EXPECT_TRUE(wait_until([&] { return name_of(*item_at(*model, 0)).startsWith("Title "); }));
    EXPECT_GT(held(*model), 0);
    EXPECT_LE(held(*model), SearchModel::hitPageSize);

    // Down the list page by page: the rows shown get their records, the first ones are let go.
    for (int row = 0; row < rows; row += SearchModel::hitPageSize / 2) {
        view->scrollTo(model->index(row, 0), QAbstractItemView::PositionAtTop);
        ASSERT_TRUE(wait_until([&] { return guard && name_of(*item_at(*model, row)).startsWith("Title "); })) << row;
    }
    ASSERT_TRUE(settle(*model));
    EXPECT_LE(held(*model), SearchModel::heldPages * SearchModel::hitPageSize);
    EXPECT_TRUE(name_of(*item_at(*model, rows - 1)).startsWith("Title "));
    EXPECT_EQ(name_of(*item_at(*model, 0)), "<unknown>");
    // The list stayed where it was scrolled to while the records came.
    EXPECT_GT(view->verticalScrollBar()->value(), 0);
}

TEST_F(Search, FetchersGatherWaitingIdsAndKeepOnlyWantedRecords)
{
    const auto& ids = library();
    auto* model = new SearchModel;
    ArtistsFetch& fetcher = *model->artistsFetch();
    bool found = true;
    EXPECT_EQ(fetcher.get(static_cast<int>(ids.artists[1]), found).name, "");
    EXPECT_FALSE(found);

    {
        test_support::library_worker_gate gate;
        fetcher.fetch({ids.artists[1], ids.artists[4]});
        // Two more pages while the first waits: both are fetched when it ends; the ids let go
        // of meanwhile are not kept.
        fetcher.fetch({ids.artists[2]});
        fetcher.fetch({ids.artists[3], ids.artists[5]});
        fetcher.forget({ids.artists[4], ids.artists[5]});
    }
    ASSERT_TRUE(wait_until([&] {
        fetcher.get(static_cast<int>(ids.artists[3]), found);
        return found && fetcher.isIdle();
    }));
    for (int i : {1, 2, 3}) {
        fetcher.get(static_cast<int>(ids.artists[static_cast<std::size_t>(i)]), found);
        EXPECT_TRUE(found) << i;
    }
    for (int i : {4, 5}) {
        fetcher.get(static_cast<int>(ids.artists[static_cast<std::size_t>(i)]), found);
        EXPECT_FALSE(found) << i;
    }
    EXPECT_EQ(fetcher.heldCount(), 3u);

    // Cleared while a request runs: what it brings is not kept.
    {
        test_support::library_worker_gate gate;
        fetcher.fetch({ids.artists[6]});
        fetcher.clear();
    }
    EXPECT_EQ(fetcher.heldCount(), 0u);
    ASSERT_TRUE(wait_until([&] { return fetcher.isIdle(); }));
    EXPECT_EQ(fetcher.heldCount(), 0u);
    delete model;
}

// A record read again is what the library holds now, also when the read before it reports
// late: a read that ran before a clear (the search run again after a change) covers nothing
// read after it.
TEST_F(Search, TheNewestReadOfARecordIsTheOneHeld)
{
    const std::int64_t id = library().playlists[2];
    const int key = static_cast<int>(id);
    auto model = std::make_unique<SearchModel>();
    PlaylistsFetch& fetcher = *model->playlistsFetch();
    auto& db = *core2::dbo_manager::instance().dbo(0);
    auto rename = [&](const std::string& name) {
        return db.exec("UPDATE playlists SET playlist_name = '" + name + "' WHERE playlist_id = " + std::to_string(id));
    };
    bool found = false;
    fetcher.fetch({id});
    ASSERT_TRUE(wait_until([&] { return fetcher.isIdle(); }));
    const std::string first = fetcher.get(key, found).name;
    ASSERT_TRUE(found);

    // Renamed in the library, fetched again.
    ASSERT_TRUE(rename("Renamed"));
    fetcher.fetch({id});
    ASSERT_TRUE(wait_until([&] { return fetcher.isIdle(); }));
    EXPECT_EQ(fetcher.get(key, found).name, "Renamed");

    // Renamed while another read runs, asked for again though held: read again once that read
    // has ended.
    {
        test_support::library_worker_gate gate;
        fetcher.fetch({library().playlists[3]});
        ASSERT_TRUE(rename("Renamed while held"));
        fetcher.fetch({id});
    }
    ASSERT_TRUE(wait_until([&] { return fetcher.isIdle() && fetcher.get(key, found).name == "Renamed while held"; }))
        << fetcher.get(key, found).name;

    // Read, then renamed and cleared and asked for again before that read's report came.
    fetcher.forget({id});
    fetcher.fetch({id});
    {
        // Once the worker holds here, the read has run; its report waits for the event loop.
        test_support::library_worker_gate gate;
        ASSERT_TRUE(rename("Renamed again"));
        fetcher.clear();
        fetcher.fetch({id});
    }
    ASSERT_TRUE(wait_until([&] {
        fetcher.get(key, found);
        return found && fetcher.isIdle();
    }));
    EXPECT_EQ(fetcher.get(key, found).name, "Renamed again");
    ASSERT_TRUE(rename(first));
}

// The index may name records deleted since it was built: their hits lose their rows as their
// pages are read, wherever they fall, and the rows left show the other hits in their order.
TEST_F(Search, HitsWhoseRecordsAreGoneLoseTheirRows)
{
    const auto& ids = library();
    // Hits of songs with an album, an artist and a playlist among them, and hits no record has
    // (ids far above any of the library's), of every kind: neighbours, at the ends of the
    // pages and at the very end.
    const std::set<std::size_t> gone_at = {3, 4, 5, 99, 100, 150, 201, 203, 249};
    constexpr std::uint32_t kinds[] = {1, 2, 4, 8};
    std::vector<std::uint32_t> hits, kept;
    for (std::size_t i = 0; i < 250; ++i) {
        std::uint32_t hit = (1u << 24) | static_cast<std::uint32_t>(ids.songs[i]);
        if (i == 10)
            hit = (2u << 24) | static_cast<std::uint32_t>(ids.albums[1]);
        if (i == 120)
            hit = (4u << 24) | static_cast<std::uint32_t>(ids.artists[2]);
        if (i == 230)
            hit = (8u << 24) | static_cast<std::uint32_t>(ids.playlists[3]);
        if (gone_at.count(i) != 0)
            hit = (kinds[i % 4] << 24) | static_cast<std::uint32_t>(0xFFFF00 + i);
        else
            kept.push_back(hit);
        hits.push_back(hit);
    }
    auto view = shown_view(63);
    auto* model = new SearchModel(
        [hits](const std::string&, std::vector<std::uint32_t>& found) {
            found = hits;
            return static_cast<int>(found.size());
        },
        nullptr);
    QPointer<SearchModel> guard(model);
    view->changeModel(model);
    model->search("anything");
    ASSERT_TRUE(settle(*model));
    // The first page is read: its four gone hits have no rows.
    EXPECT_EQ(model->rowCount(), 250 - 4);

    // Down the list: every row shows its record once its page is read.
    for (int row = 0; guard && row < model->rowCount(); row += 5) {
        view->scrollTo(model->index(row, 0), QAbstractItemView::PositionAtTop);
        ASSERT_TRUE(wait_until([&] { return guard && (key_of(*item_at(*model, row)) & 0xFFFFFF) != 0; })) << row;
    }
    ASSERT_TRUE(settle(*model));
    ASSERT_EQ(model->rowCount(), static_cast<int>(kept.size()));
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_EQ(key_of(*item_at(*model, row)), kept[static_cast<std::size_t>(row)]) << row;
}

TEST_F(Search, AModelDeletedRightAfterASearchIsNeverWritten)
{
    {
        test_support::library_worker_gate gate;
        auto* model = new SearchModel;
        model->search("0000007");
        delete model;
    }
    auto* later = new SearchModel;
    later->search("0000003");
    ASSERT_TRUE(wait_until([&] { return !later->isSearching(); }));
    // Its records are still on their way.
    delete later;
    auto* last = new SearchModel;
    last->search("0000005");
    delete last;
    spin(500);
}

// The same text searched again (the library's names or their index changed) keeps the rows of
// the hits found again: no reset, and the current row and the selection stay on their hit
// wherever it moves. Rows show the new hits in order.
TEST_F(Search, SearchingAgainKeepsTheCurrentRowAndTheSelectionOnTheirHits)
{
    auto hits_of = [](std::initializer_list<std::size_t> songs) {
        std::vector<std::uint32_t> hits;
        for (std::size_t i : songs)
            hits.push_back(i == 999 ? (8u << 24) | 0xFFFFF0u : song_hit(i));
        return hits;
    };
    // A hit the library does not have (999) among them: it has no row, before and after.
    const std::vector<std::uint32_t> before = hits_of({0, 1, 999, 2, 3, 4, 5, 6, 7, 8});
    const std::uint32_t chosen = song_hit(4);
    struct Case
    {
        const char* what;
        std::vector<std::uint32_t> hits;
    };
    const Case cases[] = {
        {"the same hits", before},
        {"hits above it gone", hits_of({999, 3, 4, 5, 6, 7, 8})},
        {"new hits above and below it", hits_of({20, 0, 1, 21, 999, 2, 3, 4, 22, 5, 6, 7, 8, 23})},
        {"the hits in another order", hits_of({8, 7, 6, 5, 4, 999, 3, 2, 1, 0})},
        {"hits gone, new and moved at once", hits_of({30, 7, 4, 31, 0, 999, 32})},
        {"its own hit gone", hits_of({0, 1, 999, 2, 3, 5, 6, 7, 8, 40})},
        {"no hits at all", {}},
    };
    SetHits index;
    auto view = shown_view(63, 30);
    auto* model = new SearchModel(index.function(), nullptr);
    view->changeModel(model);
    QItemSelectionModel& selection = *view->selectionModel();
    // The hits shown, with their records: the keys of the rows, in order.
    auto shown = [&](const std::vector<std::uint32_t>& hits) {
        QSignalSpy done(model, &SearchModel::hitsShown);
        index.set(hits);
        model->searchAgain();
        EXPECT_TRUE(wait_until([&] { return done.count() > 0; }));
        EXPECT_TRUE(settle(*model));
        std::vector<std::uint32_t> keys;
        for (int row = 0; row < model->rowCount(); ++row)
            keys.push_back(key_of(*item_at(*model, row)));
        return keys;
    };
    auto without_gone = [](std::vector<std::uint32_t> hits) {
        hits.erase(std::remove(hits.begin(), hits.end(), (8u << 24) | 0xFFFFF0u), hits.end());
        return hits;
    };
    index.set(before);
    model->search("again");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint32_t> rows = without_gone(before);
        ASSERT_EQ(shown(before), rows);
        const int row = static_cast<int>(std::find(rows.begin(), rows.end(), chosen) - rows.begin());
        selection.setCurrentIndex(model->index(row, 0), QItemSelectionModel::ClearAndSelect);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);

        const std::vector<std::uint32_t> keys = shown(c.hits);
        EXPECT_EQ(keys, without_gone(c.hits));
        EXPECT_EQ(resets.count(), 0);
        const auto at = std::find(keys.begin(), keys.end(), chosen);
        if (at == keys.end()) {
            // The view's own rule for a single selection whose row is taken: a neighbour, if
            // any, becomes current and selected.
            EXPECT_LE(selection.selectedRows().size(), 1);
            for (const QModelIndex& selected : selection.selectedRows())
                EXPECT_EQ(selected.row(), selection.currentIndex().row());
            continue;
        }
        const int now = static_cast<int>(at - keys.begin());
        EXPECT_EQ(selection.currentIndex().row(), now);
        ASSERT_EQ(selection.selectedRows().size(), 1);
        EXPECT_EQ(selection.selectedRows()[0].row(), now);
    }
}

// When the library changes, the rows keep their records and the selection while the rows shown
// are read again: one read for a burst of changes, of the page shown only.
TEST_F(Search, TheRecordsShownAreReadAgainWhenTheLibraryChanges)
{
    const std::int64_t playlist = library().playlists[7];
    auto& db = *core2::dbo_manager::instance().dbo(0);
    auto rename = [&](const std::string& name) {
        return db.exec("UPDATE playlists SET playlist_name = '" + name +
                       "' WHERE playlist_id = " + std::to_string(playlist));
    };
    // Three pages of hits, the playlist's on the second row.
    std::vector<std::uint32_t> hits;
    for (std::size_t i = 0; i < 3 * SearchModel::hitPageSize; ++i)
        hits.push_back(song_hit(i));
    hits[1] = (8u << 24) | static_cast<std::uint32_t>(playlist);
    SetHits index;
    index.set(hits);
    auto view = shown_view(63);
    auto* model = new SearchModel(index.function(), nullptr);
    view->changeModel(model);
    model->search("changes");
    ASSERT_TRUE(settle(*model));
    auto name_at_1 = [&] { return name_of(*item_at(*model, 1)); };
    const QString first = name_at_1();
    ASSERT_NE(first, "<unknown>");
    view->selectionModel()->setCurrentIndex(model->index(1, 0), QItemSelectionModel::ClearAndSelect);

    ASSERT_TRUE(rename("Read again"));
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy songReads(model->songsFetch(), &RecordsFetch::updateFinished);
    QSignalSpy playlistReads(model->playlistsFetch(), &RecordsFetch::updateFinished);
    // A burst, as an import reports: the records stay shown meanwhile.
    for (int change = 0; change < 50; ++change)
        model->reload();
    EXPECT_EQ(name_at_1(), first);
    ASSERT_TRUE(wait_until([&] { return name_at_1() == "Read again"; })) << name_at_1().toStdString();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(songReads.count(), 1);
    EXPECT_EQ(playlistReads.count(), 1);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model->rowCount(), static_cast<int>(hits.size()));
    EXPECT_EQ(view->selectionModel()->currentIndex().row(), 1);
    EXPECT_TRUE(view->selectionModel()->isRowSelected(1));
    ASSERT_TRUE(rename(first.toStdString()));
}

// The song list's count asked for before the hits came (the page's first showing, a library
// change) lands on the hits' rows: it is dropped, and the song list is counted when it comes back.
TEST_F(Search, ASongCountThatComesAfterTheHitsLeavesTheirRows)
{
    SetHits index;
    index.set({song_hit(0), song_hit(1), song_hit(2)});
    auto view = shown_view(63);
    auto* model = new SearchModel(index.function(), nullptr);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    {
        test_support::library_worker_gate gate;
        view->changeModel(model);
        model->search("count");
        ASSERT_TRUE(wait_until([&] { return model->shownText() == "count"; }));
        view->selectionModel()->setCurrentIndex(model->index(1, 0), QItemSelectionModel::ClearAndSelect);
    }
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_EQ(view->selectionModel()->currentIndex().row(), 1);
    EXPECT_TRUE(view->selectionModel()->isRowSelected(1));

    // Every song of the library, as other tests of the process may have left it.
    std::int32_t songs = -1;
    ASSERT_TRUE(core2::dbo_manager::instance().dbo(0)->query_int("SELECT count(*) FROM songs", songs));
    model->search("");
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == songs; })) << model->rowCount() << " of " << songs;
    EXPECT_EQ(model->count(), model->rowCount());
}
