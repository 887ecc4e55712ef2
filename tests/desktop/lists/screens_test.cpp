// Pictures of the list rows for a person to look at (written only in the screen run, see
// scripts/screens.sh): each a list page's view over a small model, at 480 and 300 wide.
#include "desktop/bridge/qcppcore.h"
#include "desktop/lists/empty_records.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/song_items.h"
#include "desktop/look/styles.h"
#include "desktop/sync_manager.h"
#include "support/bridge_services_double.h"
#include "support/desktop/screens.h"
#include "support/list_test_model.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using test_support::list_test_model;

// Each test describes its rows as small functions that make one list item, so that a row is built
// when the model is asked for it. The functions go to view(), which wraps them in a model, puts
// that under a list and waits until it is painted; select() then marks rows, and save() writes the
// picture. The calls must come in that order, since a picture shows the state at that moment. The
// loops run this at both widths with a new list each time, so no selection or scroll position
// carries over.
const std::string long_name =
    "The Extraordinarily Long Name Of A Record That Never Fits Into Any Row Of The List";

class Screens : public testing::Test
{
protected:
    // Runs before each test body, so the bridge double is in place before an item or a cover is
    // asked for.
    void SetUp() override { test_support::use_bridge_double(); }

    // A list page's view of the given size over the rows, shown and painted.
    std::unique_ptr<ListView> view(int width, int rowHeight, int height, std::vector<std::function<Item*()>> rows)
    {
        auto made = std::make_unique<ListView>(width, rowHeight);
        made->setStyleSheet(look::list_page_sheet);
        made->resize(width, height);
        const int count = static_cast<int>(rows.size());
        // The function given to the model keeps its own copy of rows, because the parameter is
        // gone once this method returns while the list goes on asking for items. Nothing checks
        // the row number, so count must stay equal to the size of rows.
        made->changeModel(new list_test_model(count, [rows](int row, bool) { return rows[row](); }));
        made->show();
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value; a list
        // that never appears fails the test but is still returned.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get(), 60000));
        QCoreApplication::processEvents();
        return made;
    }

    void select(ListView& list, std::initializer_list<int> rows)
    {
        // Select without a clearing flag adds to what is already selected, so {1, 4} leaves both
        // rows marked.
        for (int row : rows)
            list.selectionModel()->select(list.model()->index(row, 0), QItemSelectionModel::Select);
        QCoreApplication::processEvents();
    }

    void save(ListView& list, const QString& widget, const QString& state)
    {
        // Paints at once, so the new selection or scroll position is in the picture.
        list.viewport()->repaint();
        QCoreApplication::processEvents();
        // The size in the name is the list's own: albums at 480 wide gives
        // ui2-albums-480x305-mixed. Widget and state must differ between pictures of equal size,
        // or they would share a name.
        const QString name =
            QStringLiteral("ui2-%1-%2x%3-%4").arg(widget).arg(list.width()).arg(list.height()).arg(state);
        EXPECT_TRUE(desktop_test::save_screen(&list, name));
    }

    // A 200 x 100 cover, loaded into the bridge's cache.
    QString loaded_cover()
    {
        const QString path = QString::fromStdString(folder.file("cover.png"));
        QImage image(200, 100, QImage::Format_RGB32);
        image.fill(QColor(200, 60, 40));
        // Ten bright columns, one pixel wide and 20 apart. In the cover scaled to a quarter they
        // fall 5 pixels apart, so the scaling can be judged by eye.
        for (int x = 0; x < 200; x += 20)
            for (int y = 0; y < 100; ++y)
                image.setPixelColor(x, y, QColor(250, 220, 90));
        image.save(path, "PNG");
        QCppCore& core = QCppCore::instance();
        // The spy has to listen before the first request, or an early signal would be missed.
        QSignalSpy updates(&core, &QCppCore::updateView);
        // The first call only starts the loading, so its result is dropped; the call after the
        // signal reads the finished picture, 200 x 100 brought down to 50 x 25 with its shape
        // kept.
        core.artwork(path);
        EXPECT_TRUE(updates.wait(60000));
        EXPECT_EQ(core.artwork(path).size(), QSize(50, 25));
        return path;
    }

    // As a fixture member it outlives the lists made in a test body, so the cover's path holds
    // while they paint.
    tavrolinde_test::temp_dir folder;
};

// Artist and album are the same for each song, so rows differ only in what a test passes. The
// duration is stored in thousandths: 3723 seconds becomes 3723000, which is 1:02:03.
core2::song_metadata song(std::int64_t id, const std::string& title, std::int64_t seconds, bool local)
{
    core2::song_metadata s;
    s.id = id;
    s.title = title;
    s.artist_name = "Nina Simone";
    s.album_name = "Pastel Blues";
    s.duration = seconds * 1000;
    s.is_local = local;
    return s;
}

TEST_F(Screens, Albums)
{
    // Loaded before any row exists, so the album rows find the cover ready on their first paint.
    const std::string cover = loaded_cover().toStdString();
    // The count doubles as the id, so albums in one list need different counts.
    const auto album = [cover](const std::string& name, int count, bool withCover) {
        core2::album_metadata a;
        a.id = count;
        a.name = name;
        a.artist_name = "Miles Davis";
        a.song_count = count;
        if (withCover)
            a.artwork_file_name = cover;
        return a;
    };
    // The cases are an empty record, a cover, a name too long for the row, a five-digit count, and
    // a cover on the row that gets selected.
    const std::vector<std::function<Item*()>> rows = {
        [] { return new AlbumItem(emptyAlbumRecord()); },
        [=] { return new AlbumItem(album("Kind of Blue", 9, true)); },
        [=] { return new AlbumItem(album(long_name, 14, false)); },
        [=] { return new AlbumItem(album("Bitches Brew", 12345, false)); },
        [=] { return new AlbumItem(album("Sketches of Spain", 7, true)); },
    };
    for (int width : {480, 300}) {
        // Five rows of 61 make 305, so the whole list fits without scrolling.
        auto list = view(width, 61, 305, rows);
        select(*list, {4});
        save(*list, "albums", "mixed");
    }
}

TEST_F(Screens, ArtistsAndPlaylists)
{
    const auto artist = [](const std::string& name, int count) {
        core2::artist_metadata a;
        a.name = name;
        a.song_count = count;
        return a;
    };
    const auto playlist = [](const std::string& name, int count) {
        core2::playlist_metadata p;
        p.name = name;
        p.song_count = count;
        return p;
    };
    // Counts of 0, 31, 123 and 12345 show the number at several widths, and the long name has to
    // share its row with one of three digits.
    const std::vector<std::function<Item*()>> artists = {
        [] { return new ArtistItem(emptyArtistRecord()); },
        [=] { return new ArtistItem(artist("Ella Fitzgerald", 0)); },
        [=] { return new ArtistItem(artist(long_name, 123)); },
        [=] { return new ArtistItem(artist("John Coltrane", 12345)); },
        [=] { return new ArtistItem(artist("Billie Holiday", 31)); },
    };
    const std::vector<std::function<Item*()>> playlists = {
        [] { return new PlaylistItem(emptyPlaylistRecord()); },
        [=] { return new PlaylistItem(playlist("Road trip", 42)); },
        [=] { return new PlaylistItem(playlist(long_name, 7)); },
        [=] { return new PlaylistItem(playlist("Sunday morning", 12345)); },
        [=] { return new PlaylistItem(playlist("Work", 0)); },
    };
    for (int width : {480, 300}) {
        // Again five rows exactly: 5 x 53 = 265.
        auto list = view(width, 53, 265, artists);
        select(*list, {3});
        save(*list, "artists", "mixed");
        auto other = view(width, 53, 265, playlists);
        select(*other, {1});
        save(*other, "playlists", "mixed");
    }
}

TEST_F(Screens, Songs)
{
    // Marked before the rows are made, so song 704 is drawn as one being downloaded. The manager
    // is shared by the whole process, hence the matching call at the end of the test.
    SyncManager::instance().downloading(704);
    const std::vector<std::function<Item*()>> rows = {
        [] { return new SongItem(song(701, "Sinnerman", 3723, true)); },
        [] { return new SongItem(song(702, long_name, 185, true)); },
        [] { return new SongItem(song(703, "Not on this computer", 59, false)); },
        [] { return new SongItem(song(704, "On its way", 0, false)); },
        [] { return new SongItem(song(705, "Selected, not here", 241, false)); },
        [] {
            core2::recognized_song_metadata r;
            r.title = "Feeling Good";
            r.artist_name = "Nina Simone";
            r.album_name = "I Put a Spell on You";
            return new IdentifyHistoryItem(r);
        },
        [] { return new SongItem(emptySongRecord()); },
    };
    for (int width : {480, 300}) {
        // Seven rows of 63 need 441, but 315 shows five, so two pictures are taken: rows 0 to 4,
        // then rows 2 to 6. Selected row 4 is in both, row 1 only in the first.
        auto list = view(width, 63, 315, rows);
        select(*list, {1, 4});
        save(*list, "songs", "top");
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        save(*list, "songs", "bottom");
    }
    SyncManager::instance().downloading_failed(704);
}

// Names from tags of a million characters, cut to the row as a short long name is.
TEST_F(Screens, SongsWithAMillionCharacters)
{
    std::string million;
    // Each round adds 83 characters, so the loop stops at 1000067 after 12049 rounds, and the
    // resize cuts that to exactly a million.
    while (million.size() < 1000000)
        million += long_name + " ";
    million.resize(1000000);
    // The long text is tried as a title, as artist and album together, and as a title in the
    // picker's row.
    const std::vector<std::function<Item*()>> rows = {
        [=] { return new SongItem(song(711, million, 185, true)); },
        [=] {
            core2::song_metadata s = song(712, "Feeling Good", 241, true);
            s.artist_name = million;
            s.album_name = million;
            return new SongItem(s);
        },
        [=] { return new PlaylistSelectSongItem(song(713, million, 100, true)); },
    };
    for (int width : {480, 300}) {
        auto list = view(width, 63, 189, rows);
        select(*list, {0});
        save(*list, "songs", "million");
    }
}

TEST_F(Screens, SongPicker)
{
    // The picker's rows in three states: a plain song, a long title that is also selected, and an
    // empty record.
    const std::vector<std::function<Item*()>> rows = {
        [] { return new PlaylistSelectSongItem(song(1, "My Baby Just Cares for Me", 215, true)); },
        [] { return new PlaylistSelectSongItem(song(2, long_name, 100, true)); },
        [] { return new PlaylistSelectSongItem(emptySongRecord()); },
    };
    for (int width : {480, 300}) {
        auto list = view(width, 63, 189, rows);
        select(*list, {1});
        save(*list, "picker", "mixed");
    }
}

} // namespace
