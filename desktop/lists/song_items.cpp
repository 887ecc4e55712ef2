/*
 * Turns song records into list rows and paints them. The constructors take the display texts out
 * of a record once; the rows with a cover also ask for it then. At each paint SongItem works out
 * whether the song can be played here, has layout() place the parts around the cover and the
 * measured duration, and draws cover, veil and texts into those rectangles. Playlist and identify
 * rows reuse that painting and differ only in the fields they fill, while the picker's rows paint
 * themselves without cover or duration.
 */
#include "desktop/lists/song_items.h"

#include "desktop/bridge/qcppcore.h"
#include "desktop/look/colours.h"
#include "desktop/look/text.h"
#include "desktop/sync_manager.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTextStream>

#include <algorithm>

namespace {

QColor faded(QColor colour, bool available)
{
    // 77 of 255 is about 30% opacity. The colour is a copy, so the shared look constant passed in
    // stays opaque.
    if (!available)
        colour.setAlpha(77);
    return colour;
}

} // namespace

SongItem::SongItem()
    : title_(QStringLiteral("<unknown>")), artist_(QStringLiteral("<unknown>")), album_(QStringLiteral("<unknown>"))
{
}

// Members are initialised in the order of their declaration, and record_ comes last: the song is
// moved from only after its texts were read.
SongItem::SongItem(core2::song_metadata song)
    : title_(orUnknown(song.title)), artist_(orUnknown(song.artist_name)), album_(orUnknown(song.album_name)),
      artwork_file_name_(QString::fromStdString(song.artwork_file_name)), record_(std::move(song))
{
    // Only queues the cover for loading before the first paint.
    QCppCore::instance().artwork(artwork_file_name_);
    // Milliseconds to whole seconds, the rest cut off: 61999 gives 61.
    setDuration(record_.duration / 1000);
}

void SongItem::setDuration(std::int64_t seconds)
{
    duration_ = durationText(seconds);
}

SongItem::Layout SongItem::layout(const QRect& row, QSize cover, int durationWidth, int markWidth)
{
    Layout l;
    const int x1 = row.left(), y1 = row.top(), x2 = row.right(), y2 = row.bottom();
    // A cover narrower than a thumbnail is centred in a thumbnail's width: the texts of every
    // row start in one column.
    const int room = std::max(cover.width(), look::artwork_thumbnail_size.width());
    // With a room of 60 in a row starting at 0, a cover 40 wide starts at 30 and the texts at 110,
    // just as they do beside a cover 60 wide.
    l.cover = QRect(x1 + 20 + (room - cover.width()) / 2, y1 + (row.height() - cover.height()) / 2,
                    cover.width(), cover.height());
    l.duration = QRect(QPoint(x2 - durationWidth - 2, y1 + 6), QPoint(x2, y2));
    const int left = x1 + 20 + room + 30;
    const int top = y1 + 8;
    const int bottom = y2 - 8;
    // Ends the texts one pixel before the duration: with the row's right edge at 399 and a
    // duration 30 wide, the duration starts at 367 and the texts stop at 366.
    const int right = x2 - (durationWidth + 3);
    l.title = QRect(QPoint(left, top), QPoint(right, bottom));
    l.artist = QRect(QPoint(left, top + 18), QPoint(right, bottom));
    l.album = QRect(QPoint(left, top + 33), QPoint(right, bottom));
    l.mark = QPoint(left, top + 3);
    // Only the title makes way for the mark; artist and album keep the common column.
    if (markWidth > 0)
        l.title.setLeft(left + markWidth + 5);
    return l;
}

void SongItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    painter->save();
    const bool selected = isSelected(option);
    const int id = static_cast<int>(record_.id);
    // SyncManager is asked only about songs that are not local, and about a running download only
    // when the song is not downloaded either.
    bool available = record_.is_local;
    if (!available)
        available = SyncManager::instance().is_downloaded(id);
    const bool downloading = !available && SyncManager::instance().is_downloading(id);

    paintSelectionBackground(painter, option);
    paintSeparator(painter, option, false);

    const QPixmap cover = QCppCore::instance().artwork(artwork_file_name_);
    QFont titleFont = painter->font();
    titleFont.setPointSize(10);
    QFont smallFont = painter->font();
    smallFont.setPointSize(8);
    QFont durationFont = painter->font();
    durationFont.setPixelSize(11);

    QPixmap mark;
    if (downloading)
        mark = QPixmap(selected ? ":/SYNC_download_song_down.png" : ":/SYNC_download_song.png");
    // The duration is measured in the same font it is drawn with below; a different one would
    // break the space layout() reserves for it.
    const Layout l = layout(option.rect, cover.size(), textWidth(duration_, durationFont), downloading ? mark.width() : 0);
    if (downloading)
        painter->drawPixmap(l.mark, mark);

    // An empty source rectangle makes Qt draw the whole pixmap.
    painter->drawPixmap(QRectF(l.cover), cover, QRectF());
    // The pen's alpha fades only the texts, so the cover is dimmed by a veil painted over it.
    if (!available) {
        if (selected) {
            // QRect::bottom() is the last row of pixels, hence the 1 added to span the full
            // height.
            QLinearGradient veil(l.cover.left(), l.cover.top(), l.cover.left(), l.cover.bottom() + 1);
            veil.setColorAt(0, look::song_missing_overlay_selected_top);
            veil.setColorAt(1, look::song_missing_overlay_selected_bottom);
            painter->fillRect(l.cover, veil);
        } else {
            painter->fillRect(l.cover, look::song_missing_overlay);
        }
    }

    painter->setFont(titleFont);
    painter->setPen(faded(selected ? look::item_text_selected : look::item_first_line, available));
    painter->drawText(l.title, Qt::AlignTop, elidedText(title_, l.title.width(), titleFont));

    painter->setFont(smallFont);
    painter->setPen(faded(selected ? look::item_text_selected : look::item_second_line, available));
    painter->drawText(l.artist, Qt::AlignTop, elidedText(artist_, l.artist.width(), smallFont));
    painter->drawText(l.album, Qt::AlignTop, elidedText(album_, l.album.width(), smallFont));

    painter->setPen(faded(selected ? look::item_text_selected : look::song_third_line, available));
    painter->setFont(durationFont);
    painter->drawText(l.duration, Qt::AlignLeft | Qt::AlignTop, duration_);
    painter->restore();
}

PlaylistSongItem::PlaylistSongItem(int playlistId, core2::song_metadata song)
    : SongItem(std::move(song)), playlist_id_(playlistId)
{
}

IdentifyHistoryItem::IdentifyHistoryItem(core2::recognized_song_metadata song) : recognized_(std::move(song))
{
    title_ = orUnknown(recognized_.title);
    artist_ = orUnknown(recognized_.artist_name);
    album_ = orUnknown(recognized_.album_name);
    duration_.clear();
    artwork_file_name_ = QString::fromStdString(recognized_.artwork_file_name);
    // Never faded, never asks about downloads.
    record_.id = -1;
    // paint() takes this flag as enough, so the id of -1 is never passed to SyncManager.
    record_.is_local = true;
    QCppCore::instance().artwork(artwork_file_name_);
}

PlaylistSelectSongItem::PlaylistSelectSongItem(core2::song_metadata song)
    : title_(orUnknown(song.title)), artist_(orUnknown(song.artist_name)), album_(orUnknown(song.album_name)),
      record_(std::move(song))
{
}

// Availability is not looked at here, so a song whose file is elsewhere is not faded.
void PlaylistSelectSongItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    painter->save();
    const bool selected = isSelected(option);
    paintSelectionBackground(painter, option);
    paintSeparator(painter, option, false);

    const QRect& r = option.rect;
    const int left = r.left() + 10, right = r.right() - 10, top = r.top() + 8, bottom = r.bottom() - 8;
    const QRect title(QPoint(left, top), QPoint(right, bottom));
    // The offsets 18 and 33 match those in SongItem::layout().
    const QRect artist(QPoint(left, top + 18), QPoint(right, bottom));
    const QRect album(QPoint(left, top + 33), QPoint(right, bottom));

    QFont font = painter->font();
    font.setPointSize(10);
    painter->setFont(font);
    painter->setPen(selected ? look::item_text_selected : look::item_first_line);
    painter->drawText(title, Qt::AlignTop, elidedText(title_, title.width(), font));

    font.setPointSize(8);
    // The painter holds its own copy of the font, so the new size has to be set again.
    painter->setFont(font);
    painter->setPen(selected ? look::item_text_selected : look::item_second_line);
    painter->drawText(artist, Qt::AlignTop, elidedText(artist_, artist.width(), font));
    painter->drawText(album, Qt::AlignTop, elidedText(album_, album.width(), font));
    painter->restore();
}
