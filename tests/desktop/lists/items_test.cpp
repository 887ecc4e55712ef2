// The painted rows: texts, placeholders, and where and in which colours they paint.
#include "desktop/bridge/artwork_cache.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/lists/empty_records.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/song_items.h"
#include "desktop/look/text.h"
#include "desktop/sync_manager.h"
#include "list_painting.h"
#include "support/bridge_services_double.h"
#include "support/desktop/qt_print.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace lists_test;

class Rows : public testing::Test
{
protected:
    void SetUp() override { test_support::use_bridge_double(); }

    static core2::song_metadata song(std::int64_t id, const char* title, std::int64_t ms, bool local = true)
    {
        core2::song_metadata s;
        s.id = id;
        s.title = title;
        s.artist_name = "Some Artist";
        s.album_name = "Some Album";
        s.duration = ms;
        s.is_local = local;
        return s;
    }

    static QFont font_at(int points)
    {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(14);
        font.setPointSize(points);
        return font;
    }
};

TEST_F(Rows, DurationsHaveTwoDigitMinutesAndHoursFromAnHourOn)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {185, "03:05"}, {3723, "1:02:03"}, {59, "00:59"}, {0, "00:00"}, {3600, "1:00:00"}, {36000 + 61, "10:01:01"},
    };
    SongItem item(song(1, "t", 0));
    for (const auto& [seconds, text] : cases) {
        item.setDuration(seconds);
        EXPECT_EQ(item.duration(), QString::fromLatin1(text)) << seconds;
    }
    // The record's milliseconds, cut toward zero.
    EXPECT_EQ(SongItem(song(1, "t", 185999)).duration(), "03:05");
}

TEST_F(Rows, EmptyTextsShowUnknown)
{
    const AlbumItem album(emptyAlbumRecord());
    EXPECT_EQ(album.name(), "<unknown>");
    const ArtistItem artist(emptyArtistRecord());
    EXPECT_EQ(artist.name(), "<unknown>");
    const SongItem songRow(emptySongRecord());
    EXPECT_EQ(songRow.title(), "<unknown>");
    EXPECT_EQ(songRow.artist(), "<unknown>");
    EXPECT_EQ(songRow.album(), "<unknown>");
    EXPECT_EQ(songRow.duration(), "00:00");

    // A nameless playlist shows "<unknown>" but has no name.
    const PlaylistItem playlist(emptyPlaylistRecord());
    EXPECT_EQ(playlist.name(), QString());
    core2::playlist_metadata named;
    named.id = (std::int64_t{1} << 32) + 7;
    named.name = "Road trip";
    EXPECT_EQ(PlaylistItem(named).name(), "Road trip");
    EXPECT_EQ(PlaylistItem(named).id(), 7);

    const IdentifyHistoryItem identified(emptyRecognizedSongRecord());
    EXPECT_EQ(identified.title(), "<unknown>");
    EXPECT_EQ(identified.duration(), QString());
    EXPECT_EQ(identified.song().id, -1);
    EXPECT_TRUE(identified.song().is_local);

    const std::pair<int, int> kinds[] = {
        {SongItem(emptySongRecord()).type(), 3},
        {ArtistItem(emptyArtistRecord()).type(), 4},
        {AlbumItem(emptyAlbumRecord()).type(), 5},
        {PlaylistItem(emptyPlaylistRecord()).type(), 6},
        {PlaylistSongItem(4, emptySongRecord()).type(), 7},
        {PlaylistSelectSongItem(emptySongRecord()).type(), 8},
        {IdentifyHistoryItem(emptyRecognizedSongRecord()).type(), 9},
    };
    for (const auto& [kind, expected] : kinds)
        EXPECT_EQ(kind, expected);
    EXPECT_EQ(PlaylistSongItem(4, emptySongRecord()).playlistId(), 4);
}

TEST_F(Rows, SelectionSeparatorsAndCountBubble)
{
    core2::album_metadata record;
    record.name = "Album";
    record.artist_name = "Artist";
    record.song_count = 12345;
    for (bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "selected" : "not selected");
        const QImage row = paint_row(std::make_unique<AlbumItem>(record), 61, selected);
        // The gradient starts at (135, 205, 243); the first row's centre is a hair below.
        EXPECT_TRUE(close_to(at(row, 5, 0), selected ? QColor(135, 205, 243) : page_background));
        EXPECT_EQ(at(row, 5, 59), selected ? QColor(0, 134, 187) : QColor(202, 232, 249));
        EXPECT_EQ(at(row, 5, 60), QColor(255, 255, 255));
        // The lines run one pixel past the row's right edge.
        EXPECT_EQ(at(row, 480, 59), selected ? QColor(0, 134, 187) : QColor(202, 232, 249));
        EXPECT_EQ(at(row, 480, 60), QColor(255, 255, 255));
        EXPECT_EQ(at(row, 481, 59), page_background);

        // The bubble ends at x 470, from y 22 for 16 rows.
        const int w = textWidth(QStringLiteral("12345"), font_at(8));
        const int left = 479 - w - 24;
        const int middle = left + 8 + w / 2;
        EXPECT_EQ(at(row, middle, 22), QColor(165, 218, 248));
        EXPECT_EQ(at(row, middle, 37), QColor(165, 218, 248));
        EXPECT_EQ(at(row, left + 3, 30), QColor(165, 218, 248));
        EXPECT_EQ(at(row, 469, 30), QColor(165, 218, 248));
        EXPECT_NE(at(row, middle, 39), QColor(165, 218, 248));
        EXPECT_NE(at(row, 472, 30), QColor(165, 218, 248));
        // The number is white, inside it.
        bool white = false;
        for (int x = left + 8; x < left + 8 + w && !white; ++x)
            for (int y = 23; y < 37 && !white; ++y)
                white = at(row, x, y) == QColor(255, 255, 255);
        EXPECT_TRUE(white);
    }
}

TEST_F(Rows, AlbumRowsPlaceCoverTextAndLeaveRoomForTheBubble)
{
    core2::album_metadata record;
    record.name = std::string(200, 'W');
    record.artist_name = "Artist";
    record.song_count = 12345;
    const QImage row = paint_row(std::make_unique<AlbumItem>(record), 61, false);
    const QImage cover = QCppCore::instance().defaultArtwork().toImage();
    ASSERT_EQ(cover.size(), QSize(50, 50));
    EXPECT_EQ(at(row, 20, 5), cover.pixelColor(0, 0));
    EXPECT_EQ(at(row, 69, 54), cover.pixelColor(49, 49));
    EXPECT_EQ(at(row, 45, 30), cover.pixelColor(25, 25));

    // The title runs from x 100 and ends, elided, w + 36 before the row's edge.
    const int w = textWidth(QStringLiteral("12345"), font_at(8));
    const auto [first, last] = ink_span(row, 71, 479, 8, 26, 150);
    EXPECT_GE(first, 100);
    EXPECT_LE(first, 102);
    EXPECT_LE(last, 479 - (w + 36));
    EXPECT_GE(last, 479 - (w + 36) - textWidth(QStringLiteral("W…"), font_at(10)) - 2);
}

TEST_F(Rows, CoversThatAreNotSquareKeepTheirShapeAndTheTextsTheirColumn)
{
    // A cover that is not square, as the loader scales it: in an album row, centred in the
    // 50 x 50 room at x 20.
    const struct
    {
        QSize size;
        QRect drawn;
    } cases[] = {{{50, 25}, {20, 18, 50, 25}}, {{25, 50}, {32, 5, 25, 50}}};
    const QColor red(200, 30, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.width());
        const QString path =
            QStringLiteral("wide-or-tall-%1x%2.png").arg(c.size.width()).arg(c.size.height());
        QPixmap cover(c.size);
        cover.fill(red);
        ArtworkCache::insert(path, cover);
        ASSERT_EQ(QCppCore::instance().artwork(path).size(), c.size);
        core2::album_metadata record;
        record.name = "Wide";
        record.artist_name = "Artist";
        record.artwork_file_name = path.toStdString();
        const QImage row = paint_row(std::make_unique<AlbumItem>(record), 61, false);

        const QRect& d = c.drawn;
        for (QPoint inside : {d.topLeft(), d.bottomRight(), d.center()})
            EXPECT_EQ(at(row, inside.x(), inside.y()), red) << inside.x() << "," << inside.y();
        const QPoint centre = d.center();
        for (QPoint outside : {QPoint(d.left() - 1, centre.y()), QPoint(d.right() + 1, centre.y()),
                               QPoint(centre.x(), d.top() - 1), QPoint(centre.x(), d.bottom() + 1)})
            EXPECT_NE(at(row, outside.x(), outside.y()), red) << outside.x() << "," << outside.y();
        // The title starts at x 100, as beside a square cover.
        const int first = ink_span(row, 71, 479, 8, 26, 150).first;
        EXPECT_GE(first, 100);
        EXPECT_LE(first, 102);

        // In a song row, drawn at its own size in a room as wide.
        const SongItem::Layout song = SongItem::layout(QRect(0, 0, 480, 63), c.size, 40, 0);
        EXPECT_EQ(song.cover, QRect(20 + (50 - c.size.width()) / 2, (63 - c.size.height()) / 2,
                                    c.size.width(), c.size.height()));
        EXPECT_EQ(song.title.left(), 100);
        EXPECT_EQ(song.album.left(), 100);
    }
}

TEST_F(Rows, ArtistRowsPaintIconAndNameInTheirColours)
{
    core2::artist_metadata record;
    record.name = "Artist";
    record.song_count = 0;
    for (bool selected : {false, true}) {
        const QImage row = paint_row(std::make_unique<ArtistItem>(record), 53, selected);
        const QImage icon(selected ? ":/LM_artists_small_down.png" : ":/LM_artists_small.png");
        ASSERT_FALSE(icon.isNull());
        const int top = (53 - icon.height()) / 2;
        // Where the icon is opaque, the row shows its pixels.
        int compared = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                if (icon.pixelColor(x, y).alpha() == 255 && compared++ < 50)
                    EXPECT_EQ(at(row, 20 + x, top + y).rgb(), icon.pixelColor(x, y).rgb()) << x << "," << y;
        EXPECT_GT(compared, 0);
        // Name from x 20 + icon + 30; white when selected.
        const int textLeft = 20 + icon.width() + 30;
        if (selected) {
            EXPECT_TRUE(close_to(at(row, textLeft, 0), QColor(135, 205, 243)));
            int white = 0; // the name, in white (the gradient's red stays below 136)
            for (int x = textLeft; x < 400; ++x)
                for (int y = 10; y < 42; ++y)
                    white += at(row, x, y).red() > 230 && at(row, x, y).green() > 230;
            EXPECT_GT(white, 10);
        } else {
            const auto [first, last] = ink_span(row, textLeft - 10, 400, 10, 42, 120);
            EXPECT_GE(first, textLeft);
            EXPECT_LE(first, textLeft + 2);
        }
    }
}

TEST_F(Rows, UnavailableSongsAreFadedAndDownloadingOnesMarked)
{
    SyncManager& sync = SyncManager::instance();
    sync.downloading(901);
    const QImage normal = paint_row(std::make_unique<SongItem>(song(900, "Title", 3723000, true)), 63, false);
    const QImage faded = paint_row(std::make_unique<SongItem>(song(902, "Title", 3723000, false)), 63, false);
    const QImage marked = paint_row(std::make_unique<SongItem>(song(901, "Title", 3723000, false)), 63, false);
    const QImage fadedSelected = paint_row(std::make_unique<SongItem>(song(902, "Title", 3723000, false)), 63, true);
    const QImage identified = [] {
        core2::recognized_song_metadata record;
        record.title = "Title";
        return paint_row(std::make_unique<IdentifyHistoryItem>(record), 63, false);
    }();

    // The cover at (20, 6); the veil over it when the song is not here.
    const QColor cover = QCppCore::instance().defaultArtwork().toImage().pixelColor(25, 25);
    EXPECT_EQ(at(normal, 45, 31), cover);
    const QColor veiled = at(faded, 45, 31);
    const auto blend = [](int under, int over) { return (over * 179 + under * (255 - 179)) / 255; };
    EXPECT_NEAR(veiled.red(), blend(cover.red(), 233), 2);
    EXPECT_NEAR(veiled.green(), blend(cover.green(), 245), 2);
    EXPECT_NEAR(veiled.blue(), blend(cover.blue(), 255), 2);
    EXPECT_NE(at(fadedSelected, 45, 31), veiled);
    // Selected: the blue veil, lighter than the row's gradient beside the cover.
    EXPECT_GT(at(fadedSelected, 45, 31).blue(), 200);

    // Texts: dark when here, at alpha 77 over the background when not.
    EXPECT_LT(darkest(normal, 100, 300, 8, 24), 90);
    EXPECT_GT(darkest(faded, 100, 300, 8, 24), 150);
    EXPECT_LT(darkest(identified, 100, 300, 8, 24), 90);

    // The download mark at (100, 11); the title starts 5 pixels after it.
    const QImage mark(":/SYNC_download_song.png");
    ASSERT_FALSE(mark.isNull());
    const SongItem::Layout layout =
        SongItem::layout(QRect(0, 0, 480, 63), QSize(50, 50), 40, mark.width());
    EXPECT_EQ(layout.mark, QPoint(100, 11));
    EXPECT_EQ(layout.title.left(), 100 + mark.width() + 5);
    EXPECT_EQ(layout.artist.left(), 100);
    EXPECT_EQ(layout.cover.topLeft(), QPoint(20, 6));
    EXPECT_EQ(layout.duration, QRect(QPoint(479 - 40 - 2, 6), QPoint(479, 62)));
    EXPECT_EQ(layout.title.right(), 479 - 43);
    QPoint inside(-1, -1); // an opaque pixel of the mark
    for (int y = 0; y < mark.height() && inside.x() < 0; ++y)
        for (int x = 0; x < mark.width() && inside.x() < 0; ++x)
            if (mark.pixelColor(x, y).alpha() == 255 && mark.pixelColor(x, y) != page_background)
                inside = QPoint(x, y);
    ASSERT_GE(inside.x(), 0);
    const QColor markColour = mark.pixelColor(inside);
    EXPECT_EQ(at(marked, 100 + inside.x(), 11 + inside.y()).rgb(), markColour.rgb());
    EXPECT_NE(at(normal, 100 + inside.x(), 11 + inside.y()).rgb(), markColour.rgb());
    const auto [first, last] = ink_span(marked, 100 + mark.width(), 300, 8, 24, 200);
    EXPECT_GE(first, 100 + mark.width() + 5);

    // An identify row has no duration: its title may run to three pixels before the edge.
    const SongItem::Layout bare = SongItem::layout(QRect(0, 0, 480, 63), QSize(50, 50), 0, 0);
    EXPECT_EQ(bare.title.right(), 476);
    sync.downloading_failed(901);
}

// A name with a line break or another control character in it (from a tag) draws on its own
// line, the character shown as a space: nothing of it runs over the line below. The name the
// row holds is unchanged.
TEST_F(Rows, ControlCharactersInANameDrawAsSpacesOnItsOwnLine)
{
    const std::pair<const char*, const char*> names[] = {
        {"Line\nBreak", "Line Break"},
        {"Line\r\nBreak", "Line  Break"},
        {"Tab\tStop\x1f", "Tab Stop "},
        {"Line\u2028Break\u2029", "Line Break "},
    };
    const auto rows = [](const std::string& name) {
        core2::song_metadata record = song(7, "Title", 185000);
        record.artist_name = name;
        core2::album_metadata album;
        album.name = name;
        album.artist_name = name;
        core2::artist_metadata artist;
        artist.name = name;
        return std::vector<QImage>{
            paint_row(std::make_unique<SongItem>(record), 63, false),
            paint_row(std::make_unique<PlaylistSelectSongItem>(record), 63, false),
            paint_row(std::make_unique<AlbumItem>(album), 61, false),
            paint_row(std::make_unique<ArtistItem>(artist), 61, true),
        };
    };
    for (const auto& [broken, spaced] : names) {
        SCOPED_TRACE(spaced);
        const std::vector<QImage> drawn = rows(broken), expected = rows(spaced);
        for (std::size_t i = 0; i < drawn.size(); ++i)
            EXPECT_TRUE(drawn[i] == expected[i]) << "row kind " << i;
    }
    core2::song_metadata record = song(7, "Title", 185000);
    record.artist_name = "Line\nBreak";
    EXPECT_EQ(SongItem(record).artist(), QStringLiteral("Line\nBreak"));
}

// A name from a tag may be a million characters long: at every paint a row lays out only the
// start that its width can show, and shows it as cut. The name draws nothing (zero-width
// spaces), so it would fit whole: a row that laid all of it out would draw all of it.
TEST_F(Rows, AMillionCharacterNameIsLaidOutOnlyUpToTheCut)
{
    const QChar invisible(0x200B);
    const std::string name = (QString(1000000, invisible) + QStringLiteral("end")).toStdString();
    core2::song_metadata record = song(7, "Title", 185000);
    record.title = name;
    core2::album_metadata album;
    album.name = name;
    core2::artist_metadata artist;
    artist.name = name;
    core2::playlist_metadata playlist;
    playlist.name = name;
    const auto rows = [&] {
        std::vector<std::pair<const char*, std::unique_ptr<Item>>> made;
        made.emplace_back("song", std::make_unique<SongItem>(record));
        made.emplace_back("picker", std::make_unique<PlaylistSelectSongItem>(record));
        made.emplace_back("album", std::make_unique<AlbumItem>(album));
        made.emplace_back("artist", std::make_unique<ArtistItem>(artist));
        made.emplace_back("playlist", std::make_unique<PlaylistItem>(playlist));
        return made;
    };
    for (auto& [kind, row] : rows()) {
        SCOPED_TRACE(kind);
        qsizetype laid_out = 0;
        bool cut = false;
        for (const QString& text : drawn_texts(std::move(row), 63)) {
            laid_out += text.count(invisible);
            cut = cut || text.contains(QChar(0x2026));
        }
        EXPECT_GT(laid_out, 0);
        EXPECT_LE(laid_out, charactersShownIn(480));
        EXPECT_TRUE(cut);
    }
}

TEST_F(Rows, PickerRowsHaveThreeLinesAndNoCover)
{
    const QImage row = paint_row(std::make_unique<PlaylistSelectSongItem>(song(5, "Title", 1000)), 63, false);
    const auto [first, last] = ink_span(row, 0, 479, 8, 24, 150);
    EXPECT_GE(first, 10);
    EXPECT_LE(first, 12);
    EXPECT_GT(ink_span(row, 0, 479, 27, 38, 200).first, 0);  // artist line
    EXPECT_GT(ink_span(row, 0, 479, 42, 53, 200).first, 0);  // album line
    EXPECT_EQ(at(row, 5, 30), page_background);
}

} // namespace
