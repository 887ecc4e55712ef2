#include "core/library/read_commands.h"

#include <map>
#include <sqlite3.h>

namespace core2 {

namespace {

std::string id_text(std::int64_t id)
{
    return std::to_string(static_cast<long long>(id));
}

// Whether the last statement call on the connection failed: a window of a link keeps its
// result code to itself.
bool connection_failed(orm::dbo& db)
{
    sqlite3* handle = db.connection().handle();
    return !handle || orm::is_error_code_value(sqlite3_errcode(handle));
}

} // namespace

int get_albums_by_artist_id_command::read()
{
    orm::dbo& db = this->db();
    const std::string artist = id_text(artist_id_);
    std::map<std::int64_t, album_metadata> found;

    // Albums that carry the artist's name as their album artist.
    pause();
    std::vector<album_row> named;
    if (!db.query_all(
            "SELECT * FROM albums LEFT JOIN artists ON albums.album_artist_name = artists.artist_name "
            "WHERE artists.artist_id = " +
                artist + " ORDER BY albums.album_name",
            named))
        return -1;
    for (const album_row& row : named)
        fill_album_metadata(row, found[row.album_id], artist_id_);

    // Albums on which every song is by the artist.
    pause();
    std::vector<song_row> songs;
    if (!db.query_all("SELECT DISTINCT song_album_id FROM songs WHERE song_artist_id = " + artist, songs))
        return -1;
    for (song_row& song : songs) {
        const album_row* linked = song.album();
        if (!linked || found.count(linked->album_id))
            continue;
        const std::string album = id_text(linked->album_id);
        pause();
        std::vector<song_row> artists;
        if (!db.query_all("SELECT DISTINCT song_artist_id FROM songs WHERE song_album_id = " + album,
                          artists))
            return -1;
        if (artists.size() != 1)
            continue;
        pause();
        album_row row;
        bool exists =
            db.query_one("SELECT * FROM albums WHERE album_id = " + album + " ORDER BY album_name", row);
        if (db.failed())
            return -1;
        if (exists)
            fill_album_metadata(row, found[row.album_id], artist_id_);
    }

    for (auto& [id, record] : found) {
        // The cover as the album list shows it; a failed lookup leaves the default cover.
        find_album_artwork(id, database_id, record.artwork_file_name);
        result().push_back(std::move(record));
    }
    return 0;
}

int get_playlist_songs_by_interval_command::read()
{
    orm::dbo& db = this->db();
    pause();
    playlist_row playlist;
    bool exists =
        db.query_one("SELECT * FROM playlists WHERE playlist_id = " + id_text(playlist_id_), playlist);
    if (!exists)
        return -1;
    playlist.songs.set_interval(offset_, count_);
    if (connection_failed(db))
        return -1;
    for (std::int32_t i = 0; i < playlist.songs.size(); ++i) {
        song_metadata record;
        fill_song_metadata(playlist.songs.at(i), record);
        result().push_back(std::move(record));
    }
    return 0;
}

} // namespace core2
