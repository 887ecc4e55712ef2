// The songs of one album, one artist or one playlist. The album's and the artist's songs come
// in one request when the model is made; a playlist's songs are paged like the library tables,
// with the number of rows taken from the playlist's own record.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/list_model.h"
#include "desktop/lists/page_list.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

// What the album and artist song lists share: all songs of one owner, asked for once.
class OwnerSongsModel : public ListModel
{
    Q_OBJECT

public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Reads the songs again; the rows shown stay until they come.
    void reload() override;
    Item* item(const QModelIndex& index) override;
    // Asks the library for all the songs.
    virtual void refresh();

    bool isLoaded() const { return loaded_; }

signals:
    void dataReceived(int status, int request);

protected slots:
    void onDataReceived(int status, int request);

protected:
    OwnerSongsModel(int ownerId, QObject* parent);
    using songs_callback = std::function<void(int, std::vector<core2::song_metadata>&)>;
    // The callback of the request that fills `songs`: where the request reports, it passes the
    // status on to this model in the interface thread, while the model exists.
    songs_callback dataCallback(std::shared_ptr<std::vector<core2::song_metadata>> songs, int request);
    virtual void postSongs(std::int64_t ownerId, const songs_callback& callback,
                           std::vector<core2::song_metadata>& songs) = 0;

    const int ownerId_;

private:
    int count_ = 0;
    bool loaded_ = false;
    std::shared_ptr<std::vector<core2::song_metadata>> songs_;
    std::shared_ptr<std::vector<core2::song_metadata>> requested_;
    int request_ = 0;
};

class AlbumSongsModel : public OwnerSongsModel
{
    Q_OBJECT
public:
    // Asks for the album's songs at once.
    explicit AlbumSongsModel(int albumId, QObject* parent = nullptr);

protected:
    void postSongs(std::int64_t ownerId, const songs_callback& callback,
                   std::vector<core2::song_metadata>& songs) override;
};

class ArtistSongsModel : public OwnerSongsModel
{
    Q_OBJECT
public:
    // Asks for the artist's songs at once.
    explicit ArtistSongsModel(int artistId, QObject* parent = nullptr);

protected:
    void postSongs(std::int64_t ownerId, const songs_callback& callback,
                   std::vector<core2::song_metadata>& songs) override;
};

// The songs of a playlist, in the playlist's order, paged. A change of the playlist (songs
// moved, replaced, added or removed) makes the pages stale, and the rows shown are read again;
// a new song count adds or takes rows at the end.
class PlaylistSongsModel : public ListModel
{
    Q_OBJECT

public:
    explicit PlaylistSongsModel(int playlistId, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    void reload() override;
    void requestPage(int firstRow) override;
    Item* item(const QModelIndex& index) override;
    // Asks for the playlist's record, whose song count gives the rows. A read discarded by
    // another list's read is asked again after a short pause.
    virtual void refresh();

    int playlistId() const { return playlistId_; }
    const PageList<core2::song_metadata>& pages() const { return pages_; }

signals:
    void infoReceived(int status, int request);
    void dataReceived(int status, int page);

protected slots:
    void onInfoReceived(int status, int request);
    void onDataReceived(int status, int page);

protected:
    using info_callback = std::function<void(int, std::vector<core2::playlist_metadata>&)>;
    using songs_callback = std::function<void(int, std::vector<core2::song_metadata>&)>;
    // The callbacks of the playlist's record request and of a page's request: where the
    // request reports, they pass the status on to this model in the interface thread, while
    // the model exists.
    info_callback infoCallback(std::shared_ptr<std::vector<core2::playlist_metadata>> info, int request);
    songs_callback dataCallback(const ListPage<core2::song_metadata>& page);

private:
    const int pageSize_ = 500;
    int count_ = 0;
    const int playlistId_;
    std::shared_ptr<std::vector<core2::playlist_metadata>> info_;
    int infoRequest_ = 0;
    QTimer* infoRetry_;
    PageList<core2::song_metadata> pages_;
    // A row that only a stale page holds has been asked for, and no page has come since.
    bool rereading_ = false;
};
