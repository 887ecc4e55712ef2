// Pictures of the list models over the generated library (written only in the screen run,
// see scripts/screens.sh).
#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "core/player/mood_map.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/search_model.h"
#include "desktop/lists/similar_to_model.h"
#include "list_models_fixture.h"
#include "support/desktop/screens.h"
#include "support/desktop/moods.h"
#include "support/temp_dir.h"

using namespace list_models_test;

namespace {

// The size in the name is the view's own, so the same state at two sizes gives two files: a
// 400x300 view would give "ui3-songs-400x300-loaded".
void save(ListView& view, const QString& widget, const QString& state)
{
    // repaint() paints at once instead of queuing it, and the event loop then runs what that
    // painting posted, so the picture isn't of an older state.
    view.viewport()->repaint();
    QCoreApplication::processEvents();
    const QString name = QStringLiteral("ui3-%1-%2x%3-%4").arg(widget).arg(view.width()).arg(view.height()).arg(state);
    EXPECT_TRUE(desktop_test::save_screen(&view, name));
}


class ListScreens : public testing::Test
{
protected:
    void SetUp() override { library(); }
};

} // namespace

TEST_F(ListScreens, Songs)
{
    auto view = shown_view(63);
    auto* model = new SongsModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    // Right after the count: the rows are placeholders until their page comes.
    save(*view, "songs", "unknown");
    quiet(model);
    save(*view, "songs", "loaded");
    // An index past the last row would be invalid and the view would not move, so this needs more
    // than 1234 songs.
    view->scrollTo(model->index(1234, 0), QAbstractItemView::PositionAtTop);
    quiet(model);
    save(*view, "songs", "row1234");
}

TEST_F(ListScreens, Albums)
{
    auto view = shown_view(61);
    auto* model = new AlbumsModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->rowCount() > 0; }));
    quiet(model);
    save(*view, "albums", "loaded");
}

TEST_F(ListScreens, SearchMixed)
{
    // Static because the settings below keep naming this folder after the test body ends.
    static tavrolinde_test::temp_dir folder;
    {
        // The builder's scope ends before the search, and close() runs only if build() succeeded.
        core2::fuzzy_index_builder builder(folder.file("fuzzy.dat"));
        ASSERT_TRUE(builder.build(*core2::dbo_manager::instance().dbo(0)) && builder.close());
    }
    core2::settings_store::instance().set("fuzzy_search_directory", folder.path().string());
    core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
    auto view = shown_view(63);
    auto* model = new SearchModel;
    view->changeModel(model);
    // The same text is expected to hit all four kinds of record in the search tests, hence a mixed
    // picture.
    model->search("0000007");
    quiet(model);
    save(*view, "search", "mixed");
}

TEST_F(ListScreens, SimilarTo)
{
    const auto& ids = library();
    std::vector<std::int64_t> songs(ids.songs.begin(), ids.songs.begin() + 37);
    // 37 library songs plus these three ids, not taken from the library's list, make 40 entries
    // with the added ones last.
    songs.insert(songs.end(), {900001, 900002, 900003});
    desktop_test::use_mood_map({songs});

    auto view = shown_view(63);
    auto* model = new SimilarToModel;
    view->changeModel(model);
    ASSERT_TRUE(wait_until([&] { return model->isLoaded(); }));
    quiet(model);
    // Scrolling can bring rows into view that were not painted before, so the wait is repeated
    // before saving.
    view->scrollToBottom();
    quiet(model);
    save(*view, "similar", "last-rows");
}
