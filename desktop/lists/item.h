// A painted row of a list view: the model builds one for each row it is asked to show, the
// view's Delegate lets it paint itself and deletes it. The base paints what every row
// shares: the selection background, the two separator lines and the count bubble.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QStyleOptionViewItem>

#include <string>

class QPainter;

class Item : public QObject
{
    Q_OBJECT

public:
    // Row kinds, as type() answers them.
    enum Kind {
        MenuKind = 1,
        DesktopMainMenuKind = 2,
        SongKind = 3,
        ArtistKind = 4,
        AlbumKind = 5,
        PlaylistKind = 6,
        PlaylistSongKind = 7,
        PlaylistSelectSongKind = 8,
        IdentifyHistoryKind = 9,
    };

    Item() = default;

    virtual int type() const = 0;
    // Paints the row into option.rect.
    virtual void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) = 0;
    // The two lines at the row's bottom; the upper one keeps its unselected colour in a
    // selected row when asked to.
    virtual void paintSeparator(QPainter* painter, const QStyleOptionViewItem& option, bool keepUnselectedColour);

    // Draws the count bubble at the row's right end; returns the width the row's text must
    // leave free at its right.
    int paintCounter(QPainter* painter, const QStyleOptionViewItem& option, int count);

    static bool isSelected(const QStyleOptionViewItem& option);
    // The blue gradient of a selected row; nothing for another row.
    static void paintSelectionBackground(QPainter* painter, const QStyleOptionViewItem& option);
    // "<unknown>" for an empty text.
    static QString orUnknown(const std::string& utf8);
};
