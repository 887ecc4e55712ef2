// The song lists of an album, an artist and a playlist, and the similar-songs list.
#include "desktop/lists/song_lists.h"

#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "core/player/mood_map.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/similar_to_model.h"
#include "desktop/lists/song_items.h"
#include "list_models_fixture.h"
#include "support/desktop/moods.h"
#include "support/library_worker_gate.h"
#include "support/temp_dir.h"

#include <QSignalSpy>

#include <gmock/gmock.h>

#include <latch>

using namespace list_models_test;

namespace {

class SongLists : public testing::Test
{
protected:
    void SetUp() override { library(); }
};

// Runs a playlist edit and waits for its report.
int edit(const std::function<void(const core2::core::edit_callback&)>& post)
{
    auto done = std::make_shared<std::promise<int>>();
    auto result = done->get_future();
    post([done](int status, int) { done->set_value(status); });
    return result.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? result.get() : -99;
}

// The ids of the songs the view's first ten rows show now, 0 for a row without its record.
std::vector<std::int64_t> shown_ids(ListView& view)
{
    std::vector<std::int64_t> shown;
    for (int row = 0; row < 10; ++row)
        shown.push_back(view.clickedRow(view.model()->index(row, 0)).recordId());
    return shown;
}

// Shows the playlist's songs (120 of them) in the view; once its first ten rows show their
// songs and it is quiet, `shown` holds their ids.
void show_playlist(ListView& view, PlaylistSongsModel* model, std::vector<std::int64_t>& shown)
{
    view.changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 120; }));
    ASSERT_TRUE(wait_until([&] {
        shown = shown_ids(view);
        return std::count(shown.begin(), shown.end(), 0) == 0;
    }));
    quiet(model);
}

using desktop_test::use_mood_map;
using desktop_test::use_moods;

} // namespace

TEST_F(SongLists, AnAlbumListDiscardedDuringAnImportFillsAtTheNextReload)
{
    const auto& ids = library();
    auto view = shown_view(63);
    AlbumSongsModel* model = nullptr;
    {
        // Shown, then its request is discarded by another read while the worker is busy.
        test_support::library_worker_gate gate;
        model = new AlbumSongsModel(static_cast<int>(ids.albums[3]));
        view->changeModel(model);
        static std::vector<core2::song_metadata> other;
        core2::core::instance().get_songs_by_album_id(ids.albums[4], [](int, auto&) {}, other);
        ASSERT_TRUE(wait_until([&] { return model->isLoaded(); }));
    }
    spin(200);
    EXPECT_EQ(model->rowCount(), 0);
    // Only now does the news of a library change reach the list, as the window wires it.
    QObject::connect(&QCppCore::instance(), &QCppCore::importerFinished, view.get(),
                     qOverload<>(&ListView::update));
    emit QCppCore::instance().importerFinished();
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    // By track, as the library orders an album.
    for (int row = 1; row < model->rowCount(); ++row)
        EXPECT_LE(song_item(model, row - 1)->song().track, song_item(model, row)->song().track);

    // Read again with nothing new, an answered list is not reset.
    const int rows = model->rowCount();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    emit QCppCore::instance().importerFinished();
    spin(300);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model->rowCount(), rows);
}

TEST_F(SongLists, AnOpenAlbumShowsASongAddedToItAtTheNextReload)
{
    const auto& ids = library();
    auto view = shown_view(63);
    auto* model = new AlbumSongsModel(static_cast<int>(ids.albums[5]));
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->isLoaded() && model->rowCount() > 1; }));
    const int rows = model->rowCount();
    const core2::song_metadata first = song_item(model, 0)->song();
    // Rows come and go at the end, without a reset: the current row stays.
    view->setCurrentIndex(model->index(1, 0));
    QSignalSpy resets(model, &QAbstractItemModel::modelAboutToBeReset);
    auto expectCurrentRowKept = [&] {
        EXPECT_EQ(resets.count(), 0);
        EXPECT_EQ(view->currentIndex().row(), 1);
        EXPECT_TRUE(view->selectionModel()->isRowSelected(1, QModelIndex()));
    };
    // Track 0 comes before every track of the album.
    std::int64_t added = 0;
    ASSERT_TRUE(libtest::on_library_worker(
        [&](orm::dbo& db) { added = libtest::add_song(db, "Opening", first.artist_id, ids.albums[5], 0); }));
    ASSERT_NE(added, 0);
    view->update();
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == rows + 1; }));
    EXPECT_EQ(song_item(model, 0)->song().id, added);
    EXPECT_EQ(song_item(model, 1)->song().id, first.id);
    expectCurrentRowKept();

    ASSERT_TRUE(libtest::on_library_worker(
        [&](orm::dbo& db) { db.exec("DELETE FROM songs WHERE song_id = " + std::to_string(added)); }));
    view->update();
    EXPECT_TRUE(wait_until([&] { return model->rowCount() == rows; }));
    EXPECT_EQ(song_item(model, 0)->song().id, first.id);
    expectCurrentRowKept();
}

TEST_F(SongLists, AnArtistListFollowsThePlayersOrder)
{
    const auto& ids = library();
    auto* model = new ArtistSongsModel(static_cast<int>(ids.artists[2]));
    // Nothing before the answer, and the placeholder for any row.
    EXPECT_EQ(song_item(model, 0), nullptr);
    EXPECT_EQ(std::unique_ptr<Item>(model->item(model->index(0, 0)))->type(), Item::SongKind);
    ASSERT_TRUE(wait_until([&] { return model->isLoaded(); }));
    ASSERT_GT(model->rowCount(), 1);
    for (int row = 1; row < model->rowCount(); ++row) {
        const auto a = song_item(model, row - 1)->song(), b = song_item(model, row)->song();
        EXPECT_TRUE(std::tie(a.title, a.artist_name, a.album_name) <= std::tie(b.title, b.artist_name, b.album_name));
    }
    delete model;
}

TEST_F(SongLists, APlaylistKeepsItsRowsAndTheirRecordsWhenItsSongCountChanges)
{
    const auto& ids = library();
    const std::int64_t playlist = ids.playlists[5];
    auto view = shown_view(63);
    auto* model = new PlaylistSongsModel(static_cast<int>(playlist));
    std::vector<std::int64_t> before;
    ASSERT_NO_FATAL_FAILURE(show_playlist(*view, model, before));
    auto shownIds = [&] { return shown_ids(*view); };

    // The same song count: the pages stay, no reset.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy infos(model, &PlaylistSongsModel::infoReceived);
    view->update();
    ASSERT_TRUE(wait_until([&] { return infos.count() == 1; }));
    spin(200);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_TRUE(model->pages().contains(0));

    // 120 -> 118: the last two rows go; the rows keep their records until they are read again,
    // and the selection stays.
    view->setCurrentIndex(model->index(3, 0));
    std::vector<std::int64_t> atRemoval;
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, view.get(), [&] { atRemoval = shownIds(); });
    ASSERT_EQ(edit([&](auto cb) { core2::core::instance().remove_songs_from_playlist({0, 1}, playlist, 1, cb); }), 0);
    view->update();
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 118; }));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0].at(1).toInt(), 118);
    EXPECT_EQ(removed[0].at(2).toInt(), 119);
    EXPECT_EQ(atRemoval, before);
    EXPECT_TRUE(wait_until([&] { return shownIds()[0] == before[2]; }));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(view->currentIndex().row(), 3);
    EXPECT_TRUE(view->selectionModel()->isRowSelected(3, QModelIndex()));

    // A deleted playlist: no rows, and no page is asked for again.
    // The deletion reports the playlist's id.
    ASSERT_EQ(edit([&](auto cb) { core2::core::instance().delete_playlist(playlist, 2, cb); }), static_cast<int>(playlist));
    QSignalSpy pages(model, &PlaylistSongsModel::dataReceived);
    model->requestPage(0);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 0; }));
    spin(300);
    const int after = pages.count();
    view->viewport()->update();
    spin(1000);
    EXPECT_EQ(pages.count(), after);
}

// Songs moved within the playlist (a sync, a merge, another page's edit) keep its song count:
// the rows shown are read again, without a reset, and the selection stays.
TEST_F(SongLists, APlaylistShowsSongsMovedWithinItAtTheNextReload)
{
    const auto& ids = library();
    const std::int64_t playlist = ids.playlists[9];
    auto view = shown_view(63);
    auto* model = new PlaylistSongsModel(static_cast<int>(playlist));
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 120; }));
    std::vector<std::int64_t> before;
    ASSERT_TRUE(wait_until([&] {
        before.clear();
        for (int row = 0; row < 4; ++row) {
            auto item = song_item(model, row);
            if (!item || item->song().id == 0)
                return false;
            before.push_back(item->song().id);
        }
        return true;
    }));
    quiet(model);
    view->setCurrentIndex(model->index(3, 0));
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);

    // The first song goes to the end.
    ASSERT_EQ(edit([&](auto cb) {
                  core2::core::instance().move_playlist_entry(playlist, {0, before[0]}, -1, 1, cb);
              }),
              0);
    view->update();
    EXPECT_TRUE(wait_until([&] {
        auto first = song_item(model, 0), last = song_item(model, 119);
        return first && last && first->song().id == before[1] && last->song().id == before[0];
    }));
    EXPECT_EQ(song_item(model, 2)->song().id, before[3]);
    EXPECT_EQ(model->rowCount(), 120);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_TRUE(view->selectionModel()->isRowSelected(3, QModelIndex()));
}

// A playlist shown while the library keeps changing is read again at every change (an import's
// news reload the lists shown): it holds the page of the rows shown and at most one older read
// of them, however many changes come, and its rows keep their records.
TEST_F(SongLists, APlaylistReadAgainAtEveryChangeKeepsAFewPages)
{
    const auto& ids = library();
    auto view = shown_view(63);
    auto* model = new PlaylistSongsModel(static_cast<int>(ids.playlists[11]));
    std::vector<std::int64_t> before;
    ASSERT_NO_FATAL_FAILURE(show_playlist(*view, model, before));
    // Read again: a page asked for after `token` holds the first row, and every page is loaded.
    auto readSince = [&](int token) {
        const auto& pages = model->pages();
        return pages.containsCurrent(0) && pages.pages().back().token > token &&
               std::all_of(pages.pages().begin(), pages.pages().end(), [](const auto& page) { return page.loaded; });
    };
    for (int change = 1; change <= 30; ++change) {
        const int token = model->pages().pages().back().token;
        view->update();
        ASSERT_TRUE(wait_until([&] { return readSince(token); })) << change;
        EXPECT_EQ(shown_ids(*view), before) << change;
        EXPECT_LE(model->pages().pages().size(), 2u) << change;
    }
}

TEST_F(SongLists, APlaylistRecordReadDiscardedByAnotherListIsAskedAgain)
{
    const auto& ids = library();
    auto* model = new PlaylistSongsModel(static_cast<int>(ids.playlists[7]));
    QSignalSpy infos(model, &PlaylistSongsModel::infoReceived);
    {
        // The record read waits behind the held worker; another list's count replaces it.
        test_support::library_worker_gate gate;
        model->reload();
        SongsModel other;
        other.reload();
        ASSERT_TRUE(wait_until([&] { return infos.count() >= 1; }));
        EXPECT_EQ(infos.first().at(0).toInt(), 1);
        EXPECT_EQ(model->rowCount(), 0);
    }
    // No library change comes: the model asks by itself.
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 120; }));
    delete model;
}

TEST_F(SongLists, SimilarSongsAreTheMoodMapsDistinctSongsInTitleOrder)
{
    const auto& ids = library();
    // 40 ids, 3 of them unknown to the library; one song in two moods.
    std::vector<std::int64_t> first(ids.songs.begin(), ids.songs.begin() + 20);
    std::vector<std::int64_t> second(ids.songs.begin() + 20, ids.songs.begin() + 37);
    second.insert(second.end(), {900001, 900002, 900003});
    second.push_back(first[4]);
    use_mood_map({first, second});

    auto view = shown_view(63);
    auto* model = new SimilarToModel;
    EXPECT_EQ(model->rowCount(), 40);
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->isLoaded(); }));
    std::vector<std::string> titles;
    for (int row = 0; row < 40; ++row) {
        auto item = song_item(model, row);
        ASSERT_TRUE(item);
        titles.push_back(item->title().toStdString());
    }
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.begin() + 37));
    EXPECT_EQ(std::count(titles.begin(), titles.begin() + 37, "<unknown>"), 0);
    EXPECT_THAT(std::vector<std::string>(titles.begin() + 37, titles.end()), testing::Each("<unknown>"));

    // A library change does not touch it.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    view->update();
    spin(300);
    EXPECT_EQ(resets.count(), 0);

    // An empty map: no rows, nothing asked.
    use_moods(0);
    SimilarToModel empty;
    EXPECT_EQ(empty.rowCount(), 0);
    EXPECT_TRUE(empty.isLoaded());
    QSignalSpy emptyResets(&empty, &QAbstractItemModel::modelAboutToBeReset);
    empty.requestPage(0);
    EXPECT_EQ(emptyResets.count(), 0);
    EXPECT_TRUE(empty.isLoaded());
}

TEST_F(SongLists, ASimilarSongsRequestDiscardedIsPostedAgainAtTheNextReload)
{
    const auto& ids = library();
    use_mood_map({std::vector<std::int64_t>(ids.songs.begin(), ids.songs.begin() + 5)});
    SimilarToModel* model = nullptr;
    {
        test_support::library_worker_gate gate;
        model = new SimilarToModel;
        static std::vector<core2::song_metadata> other;
        core2::core::instance().get_songs_by_album_id(ids.albums[4], [](int, auto&) {}, other);
        ASSERT_TRUE(wait_until([&] { return model->isLoaded(); }));
    }
    EXPECT_EQ(song_item(model, 0)->title(), "<unknown>");
    model->reload();
    ASSERT_TRUE(wait_until([&] { return song_item(model, 0)->title() != "<unknown>"; }));
    delete model;
}
