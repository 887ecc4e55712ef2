// The interface's pictures: every resource path the interface names loads.
#include "support/desktop/screens.h"

#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// One table of names drives both tests: the first loads each picture and fails on those that do
// not, the second lays them out on sheets for a person to look at. The animation is no still
// picture, so it stays out of the table and each test opens it separately. A name added here is
// picked up by both, but the expected count in the first test must be raised with it.
const char* const png_names[] = {
    "default_artwork.png", "NP_CD.png", "BC_albums.png", "BC_artists.png",
    "BC_identify.png", "BC_identify_history.png", "BC_library.png", "BC_playlists.png",
    "BC_search.png", "BC_shuffle.png", "BC_similar_to.png", "BC_songs.png",
    "BC_separator.png", "BC_separator_over_end.png", "BC_separator_down_end.png", "BC_separator_over_beginning.png",
    "BC_separator_down_beginning.png", "BC_tail_normal.png", "tail_over.png", "tail_down.png",
    "now_playing_image.png", "razdelitel_now_playing.png", "MM_search.png", "MM_library.png",
    "MM_shuffle.png", "MM_identify.png", "LM_songs.png", "LM_songs_down.png",
    "LM_artists.png", "LM_artists_down.png", "LM_albums.png", "LM_albums_down.png",
    "LM_playlists.png", "LM_playlists_down.png", "LM_tavrolinde_shuffle.png", "LM_tavrolinde_shuffle_down.png",
    "LM_similar_to.png", "LM_similar_to_down.png", "LM_random.png", "LM_random_down.png",
    "LM_artists_small.png", "LM_artists_small_down.png", "SYNC_download_song.png", "SYNC_download_song_down.png",
    "CTRL_prev.png", "CTRL_prev_down.png", "CTRL_play.png", "CTRL_play_down.png",
    "CTRL_pause.png", "CTRL_pause_down.png", "CTRL_next.png", "CTRL_next_down.png",
    "BM_playlists_create.png", "BM_playlists_create_down.png", "BM_playlist_copy.png", "BM_playlist_copy_down.png",
    "BM_playlist_delete_playlist.png", "BM_playlist_delete_playlist_down.png", "BM_playlist_rename.png", "BM_playlist_rename_down.png",
    "BM_playlist_delete_song.png", "BM_playlist_delete_song_down.png", "BM_playlist_add_songs.png", "BM_playlist_add_songs_down.png",
    "TB_minimize_normal.png", "TB_minimize_pressed.png", "TB_minimize_hover.png", "TB_maximize_normal.png",
    "TB_maximize_pressed.png", "TB_maximize_hover.png", "TB_close_normal.png", "TB_close_pressed.png",
    "TB_close_hover.png", "TB_menu_normal.png", "TB_menu_pressed.png", "TB_menu_hover.png",
    "NP_song.png", "NP_artist.png", "NP_album.png", "song-info-button-hover.png",
    "song-info-button-hover-start.png", "song-info-button-hover-end.png", "slider-knob.png", "slider-start.png",
    "slider-end.png", "controls-repeat_off.png", "controls-repeat_on.png", "controls-repeat_once.png",
    "controls-shuffle_off.png", "controls-shuffle_on.png", "controls-shuffle_smart.png", "controls-shuffle_like.png",
    "CAP_identify.png", "CAP_recording.png", "CAP_identifying.png", "CAP_history.png",
    "CAP_history_down.png", "search-box-template.png", "wizard-button-box-template.png", "wizard-button-box-template-pressed.png",
    "wizard-button-box-template-hover.png", "wizard-line-edit-box-template.png", "wizard-checkbox-empty.png", "wizard-checkbox-filled.png",
    "wizard-watermark.png", "wizard-sync-picture.png",
};

TEST(Resources, EveryPictureLoads)
{
    // Guards against a name dropped from the table by accident, which the loop alone would not
    // notice.
    EXPECT_EQ(std::size(png_names), 106u);
    for (const char* name : png_names) {
        SCOPED_TRACE(name);
        // A pixmap is null both when the path does not exist and when its data cannot be decoded.
        EXPECT_FALSE(QPixmap(QStringLiteral(":/") + QString::fromLatin1(name)).isNull());
    }
    QMovie animation(QStringLiteral(":/SYNC_icon_animation.gif"));
    EXPECT_TRUE(animation.isValid());
    // A single frame would load as valid too, yet show no movement.
    EXPECT_GT(animation.frameCount(), 1);
}

// Sheets of 900x700 showing every picture at its natural size over its name, filled in rows;
// as many sheets as the pictures need.
TEST(Resources, Sheets)
{
    // Leaves before any picture is loaded, so an ordinary run pays nothing for the sheets.
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "only drawn for the screen run";
    struct entry
    {
        QString name;
        QPixmap picture;
    };
    std::vector<entry> entries;
    for (const char* name : png_names)
        entries.push_back({QString::fromLatin1(name), QPixmap(QStringLiteral(":/") + QString::fromLatin1(name))});
    QMovie animation(QStringLiteral(":/SYNC_icon_animation.gif"));
    // A movie that has not been started has no current picture until a frame is chosen.
    animation.jumpToFrame(0);
    entries.push_back({QStringLiteral("SYNC_icon_animation.gif"), animation.currentPixmap()});
    // Rows of alike heights waste the least room.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const entry& a, const entry& b) { return a.picture.height() > b.picture.height(); });

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(9);
    // Measured with the same font the painter uses below; otherwise the names would not fit the
    // cells worked out from them.
    const QFontMetrics metrics(font);
    const int width = 900, height = 700, gap = 6;
    std::vector<QPixmap> sheets;
    // The sheet being filled is the last one in the vector, which is where the loop draws.
    auto new_sheet = [&] {
        sheets.emplace_back(width, height);
        sheets.back().fill(QColor(0x9a, 0x9a, 0x9a));
    };
    new_sheet();
    int x = gap, y = gap, row_height = 0;
    for (const entry& e : entries) {
        // A cell is as wide as the picture or its name, whichever is wider: a picture of 30 over a
        // name of 90 takes 96 with the gap.
        const int cell_width = std::max(e.picture.width(), metrics.horizontalAdvance(e.name)) + gap;
        const int cell_height = e.picture.height() + metrics.height() + gap;
        // With x at 850 a cell of 96 would end at 946, past 900, so it starts a new row below the
        // tallest cell of the current one.
        if (x + cell_width > width) {
            x = gap;
            y += row_height;
            row_height = 0;
        }
        // Tested after the row break, since that may just have moved y down. The cell then goes to
        // the top left of a new sheet.
        if (y + cell_height > height) {
            new_sheet();
            x = gap;
            y = gap;
            row_height = 0;
        }
        // The painter ends with each round, so none is active on a sheet when adding another moves
        // the sheets in memory.
        QPainter painter(&sheets.back());
        painter.setFont(font);
        // A darker patch one pixel larger on each side shows the picture's true bounds, even where
        // its edges are transparent.
        painter.fillRect(QRect(x - 1, y - 1, e.picture.width() + 2, e.picture.height() + 2), QColor(0x8a, 0x8a, 0x8a));
        painter.drawPixmap(x, y, e.picture);
        painter.setPen(Qt::black);
        // Text is placed by its baseline, so the ascent is added to put the name below the picture
        // and not across it.
        painter.drawText(QPoint(x, y + e.picture.height() + metrics.ascent() + 1), e.name);
        x += cell_width;
        // Keeps the tallest cell of the row, which is how far the next row moves down.
        row_height = std::max(row_height, cell_height);
    }
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        QLabel sheet;
        sheet.setPixmap(sheets[i]);
        sheet.resize(width, height);
        // Sheets are numbered from 1 in their file names.
        EXPECT_TRUE(desktop_test::save_screen(&sheet, QStringLiteral("ui1-resources-900x700-sheet%1").arg(i + 1)));
    }
}

} // namespace
