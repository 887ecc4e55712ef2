// The rows of the song lists, of the identify history and of the song picker. A song whose
// file is not on this computer is shown faded, and one on its way from another computer
// carries a download mark; both are asked of the SyncManager at every paint.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/item.h"

#include <QRect>
#include <QString>

#include <cstdint>

// Cover, title, artist, album and duration.
class SongItem : public Item
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit SongItem(core2::song_metadata song);

    int type() const override { return SongKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    // "mm:ss", or "h:mm:ss" from an hour on.
    void setDuration(std::int64_t seconds);
    const QString& duration() const { return duration_; }
    const core2::song_metadata& song() const { return record_; }
    QString title() const { return title_; }
    QString artist() const { return artist_; }
    QString album() const { return album_; }

    // Where the parts of a song row go, for a row rectangle, a cover size, the duration's
    // width and the download mark's width (0: no mark).
    struct Layout
    {
        QRect cover, duration, title, artist, album;
        QPoint mark;
    };
    static Layout layout(const QRect& row, QSize cover, int durationWidth, int markWidth);

protected:
    // Texts "<unknown>", no duration, no cover, an empty record.
    SongItem();

    QString title_;
    QString artist_;
    QString album_;
    QString duration_;
    QString artwork_file_name_;
    core2::song_metadata record_;
};

class PlaylistSongItem : public SongItem
{
    Q_OBJECT

public:
    Q_INVOKABLE PlaylistSongItem(int playlistId, core2::song_metadata song);

    int type() const override { return PlaylistSongKind; }
    int playlistId() const { return playlist_id_; }

private:
    int playlist_id_;
};

// A song the service identified: never faded, no duration, no download mark.
class IdentifyHistoryItem : public SongItem
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit IdentifyHistoryItem(core2::recognized_song_metadata song);

    int type() const override { return IdentifyHistoryKind; }
    const core2::recognized_song_metadata& recognizedSong() const { return recognized_; }

private:
    core2::recognized_song_metadata recognized_;
};

// Title, artist and album, no cover: the rows songs are picked from for a playlist.
class PlaylistSelectSongItem : public Item
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit PlaylistSelectSongItem(core2::song_metadata song);

    int type() const override { return PlaylistSelectSongKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    const core2::song_metadata& song() const { return record_; }

private:
    QString title_;
    QString artist_;
    QString album_;
    core2::song_metadata record_;
};
