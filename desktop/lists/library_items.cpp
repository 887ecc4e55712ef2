/*
 * Builds and paints the rows of the album, artist and playlist lists. Each item prepares its texts
 * from its record on construction and keeps the record for the song count. A paint draws
 * background, counter and separator first, then picture and text, and the width paintCounter
 * returns is kept free to the right of the text. Album rows draw two lines beside a cover, while
 * artist and playlist rows share paintIconRow.
 */
#include "desktop/lists/library_items.h"

#include "desktop/bridge/qcppcore.h"
#include "desktop/look/colours.h"
#include "desktop/look/text.h"

#include <QPainter>

// title_, artist_ and artwork_file_name_ are declared before record_, so they are read from
// metadata before it is moved away; declaring record_ earlier would break that.
AlbumItem::AlbumItem(core2::album_metadata metadata)
    : title_(orUnknown(metadata.name)), artist_(orUnknown(metadata.artist_name)),
      artwork_file_name_(QString::fromStdString(metadata.artwork_file_name)), record_(std::move(metadata))
{
    // Only queues the cover for loading before the first paint.
    QCppCore::instance().artwork(artwork_file_name_);
}

void AlbumItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    painter->save();
    paintSelectionBackground(painter, option);
    const int cw = paintCounter(painter, option, record_.song_count);
    paintSeparator(painter, option, false);

    const QRect& r = option.rect;
    const bool selected = isSelected(option);
    // Every cover has the room of a square thumbnail, where it keeps its own shape, centred: a
    // cover that is not square is neither squeezed nor moves the text of its row.
    const QPixmap cover = QCppCore::instance().artwork(artwork_file_name_);
    const QSize slot = look::artwork_thumbnail_size;
    // Covers are only shrunk, never enlarged: in a slot of 50 by 50, one of 100 by 50 becomes 50
    // by 25, while one of 30 by 30 keeps its size and starts 10 further right.
    QSize size = cover.size();
    if (size.width() > slot.width() || size.height() > slot.height())
        size.scale(slot, Qt::KeepAspectRatio);
    const QRect coverRect(r.left() + 20 + (slot.width() - size.width()) / 2,
                          r.top() + (r.height() - size.height()) / 2, size.width(), size.height());
    // The empty source rectangle stands for the whole pixmap, which is scaled into coverRect.
    painter->drawPixmap(QRectF(coverRect), cover, QRectF());

    const int textLeft = r.left() + 20 + slot.width() + 30;
    const QRect first(QPoint(textLeft, r.top() + 8), QPoint(r.right() - cw, r.bottom() - 8));
    const QRect second(QPoint(textLeft, r.top() + 28), QPoint(r.right() - cw, r.bottom() - 8));

    // Each line sets its font on the painter and hands the same one to elidedText, so that the
    // text is shortened for the size it is drawn in.
    QFont font = painter->font();
    font.setPointSize(10);
    painter->setFont(font);
    painter->setPen(selected ? look::item_text_selected : look::item_first_line);
    painter->drawText(first, Qt::AlignTop, elidedText(title_, first.width(), font));

    font.setPointSize(8);
    painter->setFont(font);
    painter->setPen(selected ? look::item_text_selected : look::item_second_line);
    painter->drawText(second, Qt::AlignTop, elidedText(artist_, second.width(), font));
    painter->restore();
}

ArtistItem::ArtistItem(core2::artist_metadata metadata)
    : name_(orUnknown(metadata.name)), record_(std::move(metadata)), icon_(":/LM_artists_small.png"),
      selected_icon_(":/LM_artists_small_down.png")
{
}

void ArtistItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    paintIconRow(*this, painter, option, icon_, selected_icon_, name_, record_.song_count);
}

// Here record_ is declared first and name_ last, so name_ has to read record_: the parameter has
// been moved from by then.
PlaylistItem::PlaylistItem(core2::playlist_metadata playlist)
    : record_(std::move(playlist)), icon_(":/LM_playlists.png"), selected_icon_(":/LM_playlists_down.png"),
      name_(orUnknown(record_.name))
{
}

void PlaylistItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    paintIconRow(*this, painter, option, icon_, selected_icon_, name_, record_.song_count);
}

void paintIconRow(Item& item, QPainter* painter, const QStyleOptionViewItem& option, const QPixmap& icon,
                  const QPixmap& selectedIcon, const QString& text, int count)
{
    painter->save();
    Item::paintSelectionBackground(painter, option);
    const int cw = item.paintCounter(painter, option, count);
    item.paintSeparator(painter, option, false);

    const QRect& r = option.rect;
    const bool selected = Item::isSelected(option);
    // Measured from the normal icon for both states, so selecting a row never shifts its text; a
    // selected icon of another size is scaled to fit.
    const QRect iconRect(r.left() + 20, r.top() + (r.height() - icon.height()) / 2, icon.width(), icon.height());
    painter->drawPixmap(QRectF(iconRect), selected ? selectedIcon : icon, QRectF());

    const QRect textRect(QPoint(r.left() + 20 + icon.width() + 30, r.top()), QPoint(r.right() - cw, r.bottom()));
    QFont font = painter->font();
    font.setPointSize(10);
    painter->setFont(font);
    painter->setPen(selected ? look::item_text_selected : look::item_first_line);
    painter->drawText(textRect, Qt::AlignVCenter, elidedText(text, textRect.width(), font));
    painter->restore();
}
