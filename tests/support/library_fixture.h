// A generated music library for tests and benchmarks: the library database of the database
// manager (id 0) in a private temporary folder, filled through the ORM.
#pragma once

#include "database/orm/sqlite.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace libtest {

// Points the database manager's library database (id 0) at a new file in a private
// temporary folder, removed at exit; only the first call in a process does anything. Call
// it before the manager's first use.
const std::string& use_temporary_library();

struct library_shape
{
    int artists = 12;
    int albums = 20;
    int songs = 240;
    // Every n-th song has no album, belongs to the sync point; 0: none.
    int albumless_every = 9;
    int synced_every = 7;
    // Every n-th album has an artwork that its songs use; 0: none.
    int artwork_every = 2;
    int playlists = 4;
    int songs_per_playlist = 12;
    int recognized_songs = 15;
};

// Empties every table of the library but its key-value store, the ids counted from 1 again: a
// test that seeds the library after it finds only its own songs, whatever ran before it in the
// process. False when a statement failed.
bool empty_library(orm::dbo& db);

// A shape with these counts and without recognized songs.
library_shape shape_of(int songs, int artists, int albums, int playlists, int songs_per_playlist);

struct library_ids
{
    std::vector<std::int64_t> artists, albums, artworks, songs, playlists, recognized_songs;
    std::int64_t sync_point = 0;
};

// Adds a generated library to `db` in one transaction. Names are in an order unlike the
// ids, titles repeat (so ties are ordered by artist and album), tracks run backwards within
// an album, playlists hold songs twice. Deterministic for a given shape.
library_ids seed_library(orm::dbo& db, const library_shape& shape);

// Adds one song on this computer with the title, of the artist and (when above 0) the album,
// with the track, in the file (a made-up one when empty); returns its id, 0 when it could not be
// added.
std::int64_t add_song(orm::dbo& db, const std::string& title, std::int64_t artist_id, std::int64_t album_id,
                      int track, const std::string& file_name = {});

// Runs `work` on the library's command worker, with the worker's connection to the library,
// between the commands posted before and after; returns once it has run (false when it did
// not run within two minutes). What it writes is seen by every read posted after it.
bool on_library_worker(const std::function<void(orm::dbo&)>& work);

// The commits `work` made on the calling thread's connection to the library (id 0).
int commits_during(const std::function<void()>& work);

// The first column of every row of `sql`, as integers, on the calling thread's connection to
// `db`; empty when the statement fails.
std::vector<std::int64_t> first_column(orm::dbo& db, const std::string& sql);

} // namespace libtest
