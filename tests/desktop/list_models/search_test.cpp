// The search model and its record fetchers, over an index built from the test library.
#include "desktop/lists/search_model.h"

#include "core/db/settings_store.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/lists/fetchers.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/song_items.h"
#include "list_models_fixture.h"
#include "support/library_worker_gate.h"
#include "support/temp_dir.h"

#include <QSignalSpy>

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

    // Waits until no fetcher is pending and the last update has been painted.
    static bool settle(SearchModel& model)
    {
        const bool idle = wait_until([&] {
            return model.songsFetch()->isIdle() && model.albumsFetch()->isIdle() && model.artistsFetch()->isIdle() &&
                   model.playlistsFetch()->isIdle();
        });
        spin(100);
        return idle;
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
    ASSERT_GT(model.rowCount(), 0);
    EXPECT_FALSE(model.artistsFetch()->isIdle());
    ASSERT_TRUE(settle(model));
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
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.search("0000007");
    ASSERT_TRUE(settle(model));
    const auto hits = model.hits();
    ASSERT_EQ(model.rowCount(), static_cast<int>(hits.size()));
    std::set<int> kinds;
    for (int row = 0; row < model.rowCount(); ++row) {
        auto item = item_at(model, row);
        EXPECT_EQ(item->type(), kind_of_hit(hits[static_cast<std::size_t>(row)])) << row;
        EXPECT_NE(name_of(*item), "<unknown>") << row;
        kinds.insert(item->type());
    }
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_GE(resets.count(), 2); // the search, then the records

    // Cleared: the plain song list again.
    model.search("");
    EXPECT_EQ(model.rowCount(), model.count());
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
    ASSERT_GT(model.rowCount(), 0);
    ASSERT_TRUE(settle(model));

    tavrolinde_test::temp_dir empty;
    use_index(empty.path().string());
    SearchModel bare;
    QSignalSpy resets(&bare, &QAbstractItemModel::modelReset);
    QSignalSpy artists(bare.artistsFetch(), &RecordsFetch::updateFinished);
    bare.search("Artist");
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(bare.rowCount(), 0);
    EXPECT_TRUE(bare.artistsFetch()->isIdle() && bare.songsFetch()->isIdle());
    spin(200);
    EXPECT_EQ(artists.count(), 0);
}

TEST_F(Search, EachTypedTextRunsItsOwnSearch)
{
    SearchModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    std::vector<std::vector<std::uint32_t>> found;
    for (const char* text : {"A", "Al", "Alb"}) {
        model.search(text);
        found.push_back(model.hits());
    }
    EXPECT_EQ(resets.count(), 3);
    // Each search starts from an empty hit list.
    EXPECT_NE(found[0], found[2]);
    settle(model);
}

TEST_F(Search, FetchersKeepTheFirstRecordAndFetchTheLatestWaitingList)
{
    const auto& ids = library();
    auto* model = new SearchModel;
    ArtistsFetch& fetcher = *model->artistsFetch();
    bool found = true;
    EXPECT_EQ(fetcher.get(static_cast<int>(ids.artists[1]), found).name, "");
    EXPECT_FALSE(found);

    {
        test_support::library_worker_gate gate;
        fetcher.fetch({ids.artists[1]});
        // Two lists while the first waits: the latest is fetched when the first ends.
        fetcher.fetch({ids.artists[2]});
        fetcher.fetch({ids.artists[3]});
    }
    QSignalSpy done(&fetcher, &RecordsFetch::updateFinished);
    ASSERT_TRUE(wait_until([&] { return done.count() >= 1 && fetcher.isIdle(); }));
    fetcher.get(static_cast<int>(ids.artists[3]), found);
    EXPECT_TRUE(found);
    fetcher.get(static_cast<int>(ids.artists[2]), found);
    EXPECT_FALSE(found);

    // Renamed in the library, fetched again: the first record stays.
    const std::string first = fetcher.get(static_cast<int>(ids.artists[1]), found).name;
    ASSERT_TRUE(found);
    auto& db = *core2::dbo_manager::instance().dbo(0);
    ASSERT_TRUE(db.exec("UPDATE artists SET artist_name = 'Renamed' WHERE artist_id = " + std::to_string(ids.artists[1])));
    fetcher.fetch({ids.artists[1]});
    ASSERT_TRUE(wait_until([&] { return fetcher.isIdle(); }));
    EXPECT_EQ(fetcher.get(static_cast<int>(ids.artists[1]), found).name, first);
    ASSERT_TRUE(db.exec("UPDATE artists SET artist_name = '" + first + "' WHERE artist_id = " +
                        std::to_string(ids.artists[1])));
    delete model;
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
    delete later;
    spin(500);
}
