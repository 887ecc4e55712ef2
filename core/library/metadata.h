// The library records: the values in which the core hands library rows to the interface
// and the player, and the fillers that make them from rows read through the ORM.
#pragma once

#include "database/library/tables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace core2 {

struct song_metadata
{
    std::int64_t id = 0;
    std::string server_id;
    std::string title;
    std::string album_name;
    std::int64_t album_id = 0; // -1: the song has no album
    std::string artist_name;
    std::string second_artist;  // not filled from the database
    std::int64_t artist_id = 0; // -1: the song has no artist
    std::string composer;
    std::int64_t second_id = 0; // not filled from the database
    std::string genre;
    std::string copyright;
    std::int32_t track = 0;
    std::int32_t disc_number = 0;
    std::int32_t year = 0;
    std::string file_name; // UTF-8 path of the song file
    std::string artwork_file_name;
    std::int64_t duration = 0; // milliseconds
    bool is_local = true;      // the song belongs to no sync point
    std::int32_t content_hash = 0;
};

struct album_metadata
{
    std::int64_t id = 0;
    std::string name;
    std::string artist_name;
    std::int64_t artist_id = 0; // the artist of one of the album's songs; 0 when none
    std::int32_t track_count = 0;
    std::int32_t disc_count = 0;
    std::int32_t year = 0;
    std::string second_text;       // not filled from the database
    std::string third_text;        // not filled from the database
    std::string artwork_file_name; // the artwork of one of the album's songs; empty when none has one
    std::int64_t second_id = 0;    // not filled from the database
    std::int32_t song_count = 0;

    std::int64_t& get_id() { return id; }
};

struct artist_metadata
{
    std::int64_t id = 0;
    std::string name;
    std::int32_t song_count = 0;

    std::int64_t& get_id() { return id; }
};

struct playlist_metadata
{
    std::int64_t id = 0;
    std::string name;
    std::int32_t song_count = 0;

    std::int64_t& get_id() { return id; }
};

// One entry of a playlist as the interface shows it: its 0-based row and the song it holds.
// An edit that names entries is refused when a row no longer holds its song, so that an edit
// made on a list that has changed since never touches a song the user did not choose. A song
// id of 0 leaves the row unchecked (its song was not known to the interface).
struct playlist_entry
{
    int row = -1;
    std::int64_t song_id = 0;
};

// A song identified by the service.
struct recognized_song_metadata
{
    std::int64_t id = 0;
    std::string server_id;
    std::string title;
    std::string album_name;
    std::string artist_name;
    std::string file_name;
    std::string artwork_file_name;
};

// The fillers overwrite the fields they fill and leave the others as they were. The song
// filler loads the album, artist, artwork and sync point links that are not loaded yet.
void fill_song_metadata(song_row& row, song_metadata& record);
void fill_album_metadata(const album_row& row, album_metadata& record, std::int64_t artist_id);
// Takes the artist of the first row of the album's songs joined with their artists (0 when
// there is none or the lookup failed) and the artwork file name of the album's first song
// that has an artwork (empty when none has), on the calling thread's connection to
// `database_id`.
void fill_album_metadata_find_artist(const album_row& row, album_metadata& record, int database_id = 0);
// Appends the records of many album rows, each with the artist and artwork
// fill_album_metadata_find_artist takes, looked up for all of them in one statement.
void fill_album_metadata_find_artists(const std::vector<const album_row*>& rows,
                                      std::vector<album_metadata>& records, int database_id = 0);
void fill_artist_metadata(const artist_row& row, artist_metadata& record);
void fill_playlist_metadata(const playlist_row& row, playlist_metadata& record);
void fill_recognized_song_metadata(const recognized_song_row& row, recognized_song_metadata& record);

// The artist id fill_album_metadata_find_artist uses; false when the lookup failed.
bool find_album_artist(std::int64_t album_id, int database_id, std::int64_t& artist_id);
// The artwork file name fill_album_metadata_find_artist uses; false when the lookup failed.
bool find_album_artwork(std::int64_t album_id, int database_id, std::string& artwork_file_name);
// The artist ids of find_album_artist for a list of albums in one statement, one for each id
// in the list's order, and where asked for, the artwork file names of find_album_artwork
// likewise; false, with every id 0 and every name empty, when the lookup failed.
bool find_album_artists(const std::vector<std::int64_t>& album_ids, int database_id,
                        std::vector<std::int64_t>& artist_ids,
                        std::vector<std::string>* artwork_file_names = nullptr);

} // namespace core2
