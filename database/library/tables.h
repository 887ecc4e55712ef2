// The row types of a library database: the music library (songs, albums, artists, artworks,
// playlists, recognized songs, settings) and the bookkeeping tables that triggers and the
// sync code keep (const_songs, sync_points, song_uploads, deleted_server_songs,
// song_listens, change_log). Each lists its columns once, in table order, in
// `describe_columns`.
#pragma once

#include "database/orm/orm.h"

#include <cstdint>
#include <string>

namespace core2 {

namespace flag {
using orm::column_flag;
inline constexpr std::uint32_t key_auto = column_flag::key | column_flag::autoincrement;
} // namespace flag

struct artist_row;
struct album_row;
struct artwork_row;
struct sync_point_row;

// Table "songs".
struct song_row
{
    static constexpr const char* table_name = "songs";

    std::int64_t song_id = 0;
    std::string song_server_id;
    std::string song_upload_id;
    std::string song_filename;
    // In ms; 0 when the song has no length yet. A row whose file was read as not a song (its
    // contents of a kind the library does not take, or more sound than a song holds) has no length
    // either, and is marked by a NULL song_duration where any other row holds a number: every
    // reader takes NULL for 0 (no length), so the mark shows, sends and uploads nothing, and only
    // the importer tells it apart, to leave the file unread until it changes. A row read from the
    // database holds 0 for it; the tag reader sets not_a_song_length, which the import writes as
    // the NULL.
    std::int64_t song_duration = 0;
    static constexpr std::int64_t not_a_song_length = -1;
    std::int64_t song_insertion_date = 0;
    std::int64_t song_last_modify_date = 0;
    std::int32_t song_tag_state = 1;
    std::int32_t song_content_hash = 0;
    std::string song_title;
    std::string song_genre;
    std::string song_copyright;
    std::int32_t song_track = -1;
    std::int32_t song_disc_number = -1;
    std::int32_t song_year = -1;
    orm::ref<artist_row> artist_link;
    orm::ref<album_row> album_link;
    orm::ref<sync_point_row> sync_point_link;
    orm::ref<artwork_row> artwork_link;
    // Read from the tags; not a column.
    std::string song_composer;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, song_id, "song_id", flag::key_auto);
        orm::field(v, song_server_id, "song_server_id", column_flag::indexed);
        orm::field(v, song_upload_id, "song_upload_id");
        orm::field(v, song_filename, "song_filename", column_flag::not_null);
        orm::field(v, song_duration, "song_duration");
        orm::field(v, song_insertion_date, "song_insertion_date", column_flag::now_on_insert);
        // The file's own last write time as its tags were read, set by the importer: a row
        // written for another reason (links, server tags, a merge) keeps it, so that only a
        // change of the file makes a rescan read it again.
        orm::field(v, song_last_modify_date, "song_last_modify_date");
        orm::field(v, song_tag_state, "song_tag_state");
        orm::field(v, song_content_hash, "song_content_hash", column_flag::indexed);
        orm::field(v, song_title, "song_title");
        orm::field(v, song_genre, "song_genre");
        orm::field(v, song_copyright, "song_copyright");
        orm::field(v, song_track, "song_track");
        orm::field(v, song_disc_number, "song_disc_number");
        orm::field(v, song_year, "song_year");
        orm::belongs_to(v, artist_link, "song",
                        column_flag::not_null | column_flag::on_delete_restrict |
                            column_flag::on_update_cascade);
        orm::belongs_to(v, album_link, "song");
        orm::belongs_to(v, sync_point_link, "song");
        orm::belongs_to(v, artwork_link, "song");
    }

    std::int64_t& id() { return song_id; }
    std::string& server_id() { return song_server_id; }
    std::string& upload_id() { return song_upload_id; }
    std::string& filename() { return song_filename; }
    std::int64_t& duration() { return song_duration; }
    std::int64_t& insertion_date() { return song_insertion_date; }
    std::int64_t& last_modify_date() { return song_last_modify_date; }
    std::int32_t& tag_state() { return song_tag_state; }
    std::int32_t& content_hash() { return song_content_hash; }
    std::string& title() { return song_title; }
    std::string& genre() { return song_genre; }
    std::string& copyright() { return song_copyright; }
    std::int32_t& track() { return song_track; }
    std::int32_t& disc_number() { return song_disc_number; }
    std::int32_t& year() { return song_year; }
    std::string& composer() { return song_composer; }

    // Reads the reader's current row into this one.
    void read(orm::row_reader& reader) { reader.read(*this); }

    // The linked rows, loaded by key on first use; null when the link is empty.
    artist_row* artist();
    album_row* album();
    artwork_row* artwork();
    sync_point_row* get_sync_point();

    // Sets a link so that the song's reference column takes the target's key when the row
    // is written; a null target empties the link.
    void set_artist(orm::dbo& db, const artist_row* row, bool loaded);
    void set_album(orm::dbo& db, const album_row* row, bool loaded);
    void set_artwork(orm::dbo& db, const artwork_row* row, bool loaded);
    void set_artist(orm::dbo& db, const artist_row& row, bool loaded) { set_artist(db, &row, loaded); }
    void set_album(orm::dbo& db, const album_row& row, bool loaded) { set_album(db, &row, loaded); }
    void set_artwork(orm::dbo& db, const artwork_row& row, bool loaded) { set_artwork(db, &row, loaded); }

    // The song's tags across databases: tag state, title, duration, composer, genre,
    // copyright, track, disc number and year, the artist name, and the album name (a song
    // with an album and one without differ). Loads the links of either row when needed.
    bool same_tags(song_row& other);
    // Copies the tags above, not the artist and album links, into `to`.
    void copy_tags(song_row& to) const;
    // The song's sync point (the store it came from); null: a local song.
    void set_sync_point(orm::dbo& db, const sync_point_row* row, bool loaded);
};

// Table "const_songs": each song as it was inserted; the same columns as songs.
struct const_song_row : song_row
{
    static constexpr const char* table_name = "const_songs";

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// A second, read-only description of "songs" for the database merge, with two computed
// columns that its own SELECT texts provide.
struct tagged_song_row : song_row
{
    static constexpr const char* table_name = "songs";

    std::int32_t song_tag_hash = 0;
    std::string song_tag_used;

    template <class V> void describe_columns(V& v)
    {
        song_row::describe_columns(v);
        orm::field(v, song_tag_hash, "song_tag_hash");
        orm::field(v, song_tag_used, "song_tag_used");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "albums".
struct album_row
{
    static constexpr const char* table_name = "albums";

    std::int64_t album_id = 0;
    std::string album_name;
    std::int32_t album_track_count = 0;
    std::int32_t album_disc_count = 1;
    std::int32_t album_year = 0;
    std::int32_t album_song_count = 0;
    std::int32_t album_const_song_count = 0;
    std::string album_internal_info;
    std::string album_artist_name;
    orm::interval_view<song_row> songs;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, album_id, "album_id", flag::key_auto);
        orm::field(v, album_name, "album_name", column_flag::not_null | column_flag::indexed);
        orm::field(v, album_track_count, "album_track_count");
        orm::field(v, album_disc_count, "album_disc_count");
        orm::field(v, album_year, "album_year");
        orm::field(v, album_song_count, "album_song_count", column_flag::not_updated | column_flag::indexed,
                   "0");
        orm::field(v, album_const_song_count, "album_const_song_count", column_flag::not_updated, "0");
        orm::field(v, album_internal_info, "album_internal_info");
        orm::field(v, album_artist_name, "album_artist_name");
        orm::has_many(v, songs, orm::relation_kind::one_to_many, "songs", "song", "song_track");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "artists".
struct artist_row
{
    static constexpr const char* table_name = "artists";

    std::int64_t artist_id = 0;
    std::string artist_name;
    std::int32_t artist_song_count = 0;
    std::int32_t artist_const_song_count = 0;
    orm::interval_view<song_row> songs;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, artist_id, "artist_id", flag::key_auto);
        orm::field(v, artist_name, "artist_name", column_flag::unique);
        orm::field(v, artist_song_count, "artist_song_count", column_flag::not_updated | column_flag::indexed,
                   "0");
        orm::field(v, artist_const_song_count, "artist_const_song_count", column_flag::not_updated, "0");
        orm::has_many(v, songs, orm::relation_kind::one_to_many, "songs", "song", "song_title");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "artworks".
struct artwork_row
{
    static constexpr const char* table_name = "artworks";

    std::int64_t artwork_id = 0;
    std::string artwork_filename;
    std::int64_t artwork_song_count = 0;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, artwork_id, "artwork_id", flag::key_auto);
        orm::field(v, artwork_filename, "artwork_filename", orm::column_flag::not_null);
        orm::field(v, artwork_song_count, "artwork_song_count", 0, "0");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "playlists"; its songs stand at positions of the join table "playlist_songs".
struct playlist_row
{
    static constexpr const char* table_name = "playlists";

    std::int64_t playlist_id = 0;
    std::string playlist_name;
    std::int64_t playlist_flags = 0;
    std::int32_t playlist_song_count = 0;
    orm::interval_view<song_row> songs;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, playlist_id, "playlist_id", flag::key_auto);
        orm::field(v, playlist_name, "playlist_name", column_flag::not_null | column_flag::unique);
        orm::field(v, playlist_flags, "playlist_flags", 0, "0");
        orm::field(v, playlist_song_count, "playlist_song_count", column_flag::not_updated, "0");
        orm::has_many(v, songs, orm::relation_kind::many_to_many, "playlist_songs", "pls", "song_order");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "recognized_songs": songs identified from a recording.
struct recognized_song_row
{
    static constexpr const char* table_name = "recognized_songs";

    std::int64_t rs_id = 0;
    std::string rs_server_id;
    std::string rs_title;
    std::string rs_file_name;
    std::string rs_album_name;
    std::string rs_artist_name;
    std::string rs_artwork_file_name;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, rs_id, "rs_id", flag::key_auto);
        orm::field(v, rs_server_id, "rs_server_id", orm::column_flag::not_null);
        orm::field(v, rs_title, "rs_title");
        orm::field(v, rs_file_name, "rs_file_name");
        orm::field(v, rs_album_name, "rs_album_name");
        orm::field(v, rs_artist_name, "rs_artist_name");
        orm::field(v, rs_artwork_file_name, "rs_artwork_file_name");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "kv_store": the persisted settings.
struct kv_row
{
    static constexpr const char* table_name = "kv_store";

    std::string kv_key;
    std::string kv_value;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, kv_key, "kv_key", orm::column_flag::key);
        orm::field(v, kv_value, "kv_value");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "sync_points": the devices and peers the library syncs with.
struct sync_point_row
{
    static constexpr const char* table_name = "sync_points";

    explicit sync_point_row(std::int32_t type = 1) : sp_type(type) {}

    std::int64_t sp_id = 0;
    std::int32_t sp_type;
    std::string sp_name;
    std::string sp_data;
    std::string sp_description;
    std::int64_t sp_last_sync_local = 0;
    std::int64_t sp_last_sync_remote = 0;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, sp_id, "sp_id", flag::key_auto);
        orm::field(v, sp_type, "sp_type", column_flag::indexed);
        orm::field(v, sp_name, "sp_name", column_flag::not_null | column_flag::unique);
        orm::field(v, sp_data, "sp_data");
        orm::field(v, sp_description, "sp_description");
        orm::field(v, sp_last_sync_local, "sp_last_sync_local");
        orm::field(v, sp_last_sync_remote, "sp_last_sync_remote");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "song_uploads".
struct song_upload_row
{
    static constexpr const char* table_name = "song_uploads";

    std::int64_t su_id = 0;
    std::int32_t su_type = 0;
    std::int32_t su_start_time = 0;
    std::int32_t su_end_time = 0;
    orm::ref<song_row> song_link;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, su_id, "su_id", flag::key_auto);
        orm::field(v, su_type, "su_type");
        orm::field(v, su_start_time, "su_start_time");
        orm::field(v, su_end_time, "su_end_time");
        orm::belongs_to(v, song_link, "su",
                        column_flag::not_null | column_flag::on_delete_cascade |
                            column_flag::on_update_cascade);
    }

    song_row* song() { return song_link.get(); }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "deleted_server_songs": songs deleted after the service knew them.
struct deleted_server_song_row
{
    static constexpr const char* table_name = "deleted_server_songs";

    std::int64_t dss_id = 0;
    std::string dss_server_id;
    std::string dss_upload_id;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, dss_id, "dss_id", flag::key_auto);
        orm::field(v, dss_server_id, "dss_server_id");
        orm::field(v, dss_upload_id, "dss_upload_id");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "song_listens": the listening history.
struct song_listen_row
{
    static constexpr const char* table_name = "song_listens";

    std::int64_t listen_id = 0;
    std::string listen_server_id;
    std::string listen_mode;
    std::string listen_source;
    std::string listen_action;
    std::int64_t listen_date = 0;
    std::uint32_t listen_end_time = 0;
    std::int32_t listen_time_zone = 0;
    double listen_longitude = 0.0;
    double listen_latitude = 0.0;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, listen_id, "listen_id", flag::key_auto);
        orm::field(v, listen_server_id, "listen_server_id", column_flag::not_null);
        orm::field(v, listen_mode, "listen_mode", column_flag::not_null);
        orm::field(v, listen_source, "listen_source", column_flag::not_null);
        orm::field(v, listen_action, "listen_action", column_flag::not_null);
        orm::field(v, listen_date, "listen_date", column_flag::now_on_insert);
        orm::field(v, listen_end_time, "listen_end_time", column_flag::not_null);
        orm::field(v, listen_time_zone, "listen_time_zone", column_flag::not_null);
        orm::field(v, listen_longitude, "listen_longitude");
        orm::field(v, listen_latitude, "listen_latitude");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// Table "change_log": the latest change of each song, playlist and playlist entry.
struct change_log_row
{
    static constexpr const char* table_name = "change_log";

    // cl_object_type
    static constexpr std::int32_t object_playlist = 1;
    static constexpr std::int32_t object_playlist_entry = 2;
    static constexpr std::int32_t object_song = 3;
    // cl_operation
    static constexpr std::int32_t operation_insert = 1;
    static constexpr std::int32_t operation_update = 2;
    static constexpr std::int32_t operation_delete = 3;

    std::int64_t cl_id = 0;
    std::int32_t cl_object_type = 0;
    std::int32_t cl_operation = 0;
    std::int64_t cl_rowid = 0;
    std::int64_t cl_rowid_related = 0;
    std::string cl_description;
    std::int64_t cl_timestamp = 0;

    template <class V> void describe_columns(V& v)
    {
        using orm::column_flag;
        orm::field(v, cl_id, "cl_id", flag::key_auto);
        orm::field(v, cl_object_type, "cl_object_type", column_flag::indexed);
        orm::field(v, cl_operation, "cl_operation", column_flag::indexed);
        orm::field(v, cl_rowid, "cl_rowid", column_flag::indexed);
        orm::field(v, cl_rowid_related, "cl_rowid_related", column_flag::indexed);
        orm::field(v, cl_description, "cl_description");
        orm::field(v, cl_timestamp, "cl_timestamp", 0, "(strftime('%s','now'))");
    }

    void read(orm::row_reader& reader) { reader.read(*this); }
};

// ---- the song's links --------------------------------------------------------------------------

inline artist_row* song_row::artist()
{
    return artist_link.get();
}
inline album_row* song_row::album()
{
    return album_link.get();
}
inline artwork_row* song_row::artwork()
{
    return artwork_link.get();
}
inline sync_point_row* song_row::get_sync_point()
{
    return sync_point_link.get();
}

namespace detail {
template <class T> void set_link(orm::ref<T>& link, orm::dbo& db, const T* row, bool loaded)
{
    if (row)
        link.set(db.proxy(), *row, loaded);
    else
        link.reset();
}
} // namespace detail

inline void song_row::set_artist(orm::dbo& db, const artist_row* row, bool loaded)
{
    detail::set_link(artist_link, db, row, loaded);
}
inline void song_row::set_album(orm::dbo& db, const album_row* row, bool loaded)
{
    detail::set_link(album_link, db, row, loaded);
}
inline void song_row::set_artwork(orm::dbo& db, const artwork_row* row, bool loaded)
{
    detail::set_link(artwork_link, db, row, loaded);
}
inline void song_row::set_sync_point(orm::dbo& db, const sync_point_row* row, bool loaded)
{
    detail::set_link(sync_point_link, db, row, loaded);
}

inline bool song_row::same_tags(song_row& other)
{
    if (song_tag_state != other.song_tag_state || song_title != other.song_title ||
        song_duration != other.song_duration || song_composer != other.song_composer ||
        song_genre != other.song_genre || song_copyright != other.song_copyright ||
        song_track != other.song_track || song_disc_number != other.song_disc_number ||
        song_year != other.song_year)
        return false;
    artist_row* mine = artist();
    artist_row* theirs = other.artist();
    if ((mine ? mine->artist_name : std::string()) != (theirs ? theirs->artist_name : std::string()))
        return false;
    album_row* my_album = album();
    album_row* their_album = other.album();
    if (!my_album || !their_album)
        return !my_album && !their_album;
    return my_album->album_name == their_album->album_name;
}

inline void song_row::copy_tags(song_row& to) const
{
    if (&to == this)
        return;
    to.song_tag_state = song_tag_state;
    to.song_title = song_title;
    to.song_duration = song_duration;
    to.song_composer = song_composer;
    to.song_genre = song_genre;
    to.song_copyright = song_copyright;
    to.song_track = song_track;
    to.song_disc_number = song_disc_number;
    to.song_year = song_year;
}

} // namespace core2
