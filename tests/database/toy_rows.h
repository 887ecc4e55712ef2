// Small row types for the ORM tests: a song table linked to artists and albums, and
// playlists holding songs at positions.
#pragma once

#include "database/orm/orm.h"

#include <cstdint>
#include <string>

namespace toy {

using orm::column_flag;

// Declared ahead because the types refer to each other: song holds links to artist and album, and
// both of those hold a view of songs.
struct artist;
struct album;

struct song
{
    static constexpr const char* table_name = "songs";
    std::int64_t id = 0;
    std::string title;
    std::string genre;
    std::int32_t track = -1;
    std::int32_t hash = 0;
    std::int64_t inserted = 0;
    std::int64_t modified = 0;
    orm::ref<artist> artist_link;
    orm::ref<album> album_link;

    // The type's one list of columns. Each call hands the visitor a member together with its
    // column name and flags, and the visitor's type decides what is done with them. A member
    // missing here, or a name changed here, affects whatever is built from this list.
    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "song_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, title, "song_title");
        orm::field(v, genre, "song_genre");
        orm::field(v, track, "song_track");
        orm::field(v, hash, "song_content_hash", column_flag::indexed);
        // The two times differ in their flags: this one is set on insert only, the next on update
        // as well.
        orm::field(v, inserted, "song_insertion_date", column_flag::now_on_insert);
        orm::field(v, modified, "song_last_modify_date",
                   column_flag::now_on_insert | column_flag::now_on_update);
        // The link is given by a relation name, not a column name. The has_many calls in artist
        // and album use the same "song", so a change here has to be made there too.
        orm::belongs_to(v, artist_link, "song",
                        column_flag::not_null | column_flag::on_delete_restrict |
                            column_flag::on_update_cascade);
        // Without flags, unlike the artist link above: a song must have an artist but may have no
        // album.
        orm::belongs_to(v, album_link, "song");
    }
};

struct artist
{
    static constexpr const char* table_name = "artists";
    std::int64_t id = 0;
    std::string name;
    std::int32_t song_count = 0;
    orm::interval_view<song> songs;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "artist_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, name, "artist_name", column_flag::unique);
        // The count is marked not_updated, so updating a row from this struct is not meant to
        // write it. The "0" is a default given as text.
        orm::field(v, song_count, "artist_song_count", column_flag::not_updated | column_flag::indexed, "0");
        orm::has_many(v, songs, orm::relation_kind::one_to_many, "songs", "song", "song_title");
    }
};

// The column map of the library's albums.
struct album
{
    static constexpr const char* table_name = "albums";
    std::int64_t id = 0;
    std::string name;
    std::int32_t track_count = 0;
    std::int32_t disc_count = 1;
    std::int32_t year = 0;
    std::int32_t song_count = 0;
    std::int32_t const_song_count = 0;
    std::string internal_info;
    std::string artist_name;
    orm::interval_view<song> songs;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "album_id", column_flag::key | column_flag::autoincrement);
        // Indexed but not unique, unlike artist_name, so two albums may carry the same name.
        orm::field(v, name, "album_name", column_flag::not_null | column_flag::indexed);
        orm::field(v, track_count, "album_track_count");
        orm::field(v, disc_count, "album_disc_count");
        orm::field(v, year, "album_year");
        orm::field(v, song_count, "album_song_count", column_flag::not_updated | column_flag::indexed, "0");
        orm::field(v, const_song_count, "album_const_song_count", column_flag::not_updated, "0");
        orm::field(v, internal_info, "album_internal_info");
        orm::field(v, artist_name, "album_artist_name");
        // An album's songs are ordered by track and an artist's by title, both columns of song.
        orm::has_many(v, songs, orm::relation_kind::one_to_many, "songs", "song", "song_track");
    }
};

struct playlist
{
    static constexpr const char* table_name = "playlists";
    std::int64_t id = 0;
    std::string name;
    std::int64_t flags = 0;
    std::int32_t song_count = 0;
    orm::interval_view<song> songs;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "playlist_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, name, "playlist_name", column_flag::not_null | column_flag::unique);
        // The 0 stands for no flags; it has to be written out so that the default "0" can follow
        // it.
        orm::field(v, flags, "playlist_flags", 0, "0");
        orm::field(v, song_count, "playlist_song_count", column_flag::not_updated, "0");
        // song_order is not among the columns of song: the position belongs to the song's place in
        // a playlist, so one song can stand at different positions in different playlists.
        orm::has_many(v, songs, orm::relation_kind::many_to_many, "playlist_songs", "pls", "song_order");
    }
};

// A second owner of the same join table, and relations ordered by an existing column or
// not ordered at all.
struct mix
{
    static constexpr const char* table_name = "mixes";
    std::int64_t id = 0;
    std::string title;
    orm::ref<song> first_song;
    orm::interval_view<song> by_title;
    orm::interval_view<song> unordered;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "mix_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, title, "mix_title", column_flag::unique | column_flag::indexed);
        orm::belongs_to(v, first_song, "mix", column_flag::not_null);
        // Names the same column as song's "song_title" in another case. SQL ignores case in column
        // names, so code that compares them has to do so too.
        orm::has_many(v, by_title, orm::relation_kind::many_to_many, "mix_songs", "mx", "SONG_TITLE");
        orm::has_many(v, unordered, orm::relation_kind::many_to_many, "mix_plain", "mp");
    }
};

// Shares the key column name, the join table and the "mx" prefix with mix, while its own table has
// another name.
struct mix_twin
{
    static constexpr const char* table_name = "mix_twins";
    std::int64_t id = 0;
    orm::interval_view<song> songs;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "mix_id", column_flag::key | column_flag::autoincrement);
        orm::has_many(v, songs, orm::relation_kind::many_to_many, "mix_songs", "mx", "SONG_TITLE");
    }
};

// A table keyed by text, without autoincrement, with a real and an unsigned member.
struct setting
{
    static constexpr const char* table_name = "settings";
    std::string key;
    std::string value;
    double weight = 0.0;
    std::uint32_t end_time = 0;

    template <class V> void describe_columns(V& v)
    {
        // No autoincrement here: the caller has to fill in the key before a row is inserted.
        orm::field(v, key, "s_key", column_flag::key);
        orm::field(v, value, "s_value");
        orm::field(v, weight, "s_weight");
        orm::field(v, end_time, "s_end", column_flag::not_null);
    }
};

// Creates the toy schema on `db`.
inline bool create_toy_schema(orm::dbo& db)
{
    // The tables are gathered first and made together by create(). song can come before the
    // artists and albums it links to, because SQLite does not require a referenced table to exist
    // when the referring one is created. mix and mix_twin are not added, so a test using them has
    // to create their tables itself.
    orm::schema s(db);
    s.add(orm::row_table<song>::instance());
    s.add(orm::row_table<artist>::instance());
    s.add(orm::row_table<album>::instance());
    s.add(orm::row_table<playlist>::instance());
    s.add(orm::row_table<setting>::instance());
    return s.create();
}

} // namespace toy
