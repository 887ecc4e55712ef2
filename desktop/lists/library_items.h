// The rows of the album, artist and playlist lists.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/item.h"

#include <QPixmap>
#include <QString>

// Cover, album name over album artist, song count.
class AlbumItem : public Item
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit AlbumItem(core2::album_metadata metadata);

    int type() const override { return AlbumKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    int id() const { return static_cast<int>(record_.id); }
    QString name() const { return title_; }
    const core2::album_metadata& album() const { return record_; }

private:
    QString title_;
    QString artist_;
    QString artwork_file_name_;
    core2::album_metadata record_;
};

// Icon, artist name, song count.
class ArtistItem : public Item
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit ArtistItem(core2::artist_metadata metadata);

    int type() const override { return ArtistKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    int id() const { return static_cast<int>(record_.id); }
    QString name() const { return name_; }

private:
    QString name_;
    core2::artist_metadata record_;
    QPixmap icon_;
    QPixmap selected_icon_;
};

// Icon, playlist name, song count.
class PlaylistItem : public Item
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit PlaylistItem(core2::playlist_metadata playlist);

    int type() const override { return PlaylistKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    int id() const { return static_cast<int>(record_.id); }
    // The stored name: empty for a nameless playlist, which shows "<unknown>".
    QString name() const { return QString::fromStdString(record_.name); }

private:
    core2::playlist_metadata record_;
    QPixmap icon_;
    QPixmap selected_icon_;
    QString name_;
};

// The one-line rows of artists and playlists: icon, name centred vertically, count bubble.
void paintIconRow(Item& item, QPainter* painter, const QStyleOptionViewItem& option, const QPixmap& icon,
                  const QPixmap& selectedIcon, const QString& text, int count);
