/*
 * Generates, empties and inspects the music library that tests run on. Seeding derives every name,
 * number and link from loop indexes, so a shape gives the same content each time, and emptying
 * resets the id counters so that a new seeding starts afresh. Songs are written after the artists,
 * albums, artworks and sync point they link to, and playlists after the songs. The remaining
 * helpers run work on the library's worker thread, count commits or read a column of integers.
 */
#include "support/library_fixture.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/core.h"
#include "database/library/tables.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sqlite3.h>

namespace libtest {

namespace {

// A fixed-width decimal, so that text order is number order.
std::string padded(const char* prefix, long long n)
{
    // padded("Title ", 42) gives "Title 0000042". Text order holds up to 9999999; a longer number
    // takes more digits and would sort wrongly.
    char text[64];
    std::snprintf(text, sizeof text, "%s%07lld", prefix, n);
    return text;
}

// A bijection of 0..n-1 that scatters neighbours, so that names do not follow ids.
long long scatter(long long i, long long n)
{
    // The step shares no factor with n, so no two indexes collide; at a multiple of 7919 every
    // result would be 0. With n = 12, the indexes 0, 1, 2 give 0, 11, 10.
    const long long step = 7919; // prime; n is never a multiple of it here
    return n > 0 ? (i * step) % n : 0;
}

} // namespace

// The work sits in the initializers of function statics, so it runs once even with several threads
// calling. The folder is constructed before the path and therefore destroyed after it at exit.
const std::string& use_temporary_library()
{
    static tavrolinde_test::temp_dir folder;
    static const std::string path = [] {
        std::string file = folder.file("library.db");
        core2::settings_store::instance().set("db_print_debug_info", "false");
        core2::settings_store::instance().set("db_file_name", file);
        return file;
    }();
    return path;
}

bool empty_library(orm::dbo& db)
{
    // Called before any rollback, because later calls on the connection replace SQLite's error
    // message. It returns false so that callers can return its result directly.
    const auto failed = [&db](const std::string& what) {
        std::printf("ERROR: empty_library: %s: %s\n", what.c_str(), sqlite3_errmsg(db.connection().handle()));
        return false;
    };
    std::vector<std::string> tables;
    {
        orm::statement st(db.connection(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                           "'sqlite_%' AND name NOT IN ('kv_store', 'android_metadata')");
        int code;
        while ((code = st.step()) == SQLITE_ROW)
            tables.push_back(st.column_text(0));
        // A loop ended by anything but SQLITE_DONE has an incomplete list, which would leave
        // tables unemptied.
        if (code != SQLITE_DONE || tables.empty())
            return failed("cannot list the tables");
    }
    const auto rows = [&db](const std::string& table) {
        return first_column(db, "SELECT count(*) FROM \"" + table + "\"");
    };
    orm::transaction_guard transaction(db);
    if (!transaction.began())
        return failed("cannot begin");
    // The tables refer to each other: what refers to a row is gone by the commit.
    if (!db.exec("PRAGMA defer_foreign_keys = ON")) {
        failed("cannot defer the foreign keys");
        transaction.rollback();
        return false;
    }
    // The triggers of one table's rows write to others (the change log, the counts): the tables
    // are emptied until none holds a row.
    bool emptied = false;
    // A pass counts as clean only if each table had no rows when its turn came, so a filled
    // library needs at least two: one to delete and one to confirm. In a clean pass the deletes
    // touch no rows, so no row trigger can refill a table.
    for (int pass = 0; pass < 5 && !emptied; ++pass) {
        emptied = true;
        for (const std::string& table : tables) {
            // A failed count returns an empty vector, which differs from {0} and so also counts as
            // not emptied.
            if (rows(table) != std::vector<std::int64_t>{0})
                emptied = false;
            if (!db.exec("DELETE FROM \"" + table + "\"")) {
                failed("cannot empty " + table);
                transaction.rollback();
                return false;
            }
        }
    }
    // With AUTOINCREMENT, the ids given before are remembered here.
    const bool sequences = !first_column(db, "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'").empty();
    // sqlite_sequence exists only once a table with AUTOINCREMENT has been created, and deleting
    // from a missing table would fail.
    if (!emptied || (sequences && !db.exec("DELETE FROM sqlite_sequence"))) {
        failed(emptied ? "cannot reset the ids" : "the triggers keep filling the tables");
        transaction.rollback();
        return false;
    }
    return transaction.commit() || failed("cannot commit");
}

// Fields not set here keep their defaults: every 9th song without album, every 7th synced, every
// 2nd album with artwork.
library_shape shape_of(int songs, int artists, int albums, int playlists, int songs_per_playlist)
{
    library_shape shape;
    shape.songs = songs;
    shape.artists = artists;
    shape.albums = albums;
    shape.playlists = playlists;
    shape.songs_per_playlist = songs_per_playlist;
    shape.recognized_songs = 0;
    return shape;
}

// shape.artists must be above 0 when there are albums or songs, because their artist is picked by
// a remainder of it.
library_ids seed_library(orm::dbo& db, const library_shape& shape)
{
    library_ids ids;
    orm::transaction_guard transaction(db);

    // The rows stay in memory with the ids their inserts gave them, since albums copy their names
    // and songs link to them.
    std::vector<core2::artist_row> artists(static_cast<std::size_t>(shape.artists));
    {
        orm::inserter<core2::artist_row> writer(db, false);
        for (int i = 0; i < shape.artists; ++i) {
            auto& row = artists[static_cast<std::size_t>(i)];
            row.artist_name = padded("Artist ", scatter(i, shape.artists));
            db.insert(writer, row);
            ids.artists.push_back(row.artist_id);
        }
    }

    std::vector<core2::artwork_row> artworks;
    // Index into artworks for each album, -1 for an album without one.
    std::vector<int> artwork_of_album(static_cast<std::size_t>(shape.albums), -1);
    std::vector<core2::album_row> albums(static_cast<std::size_t>(shape.albums));
    {
        orm::inserter<core2::album_row> writer(db, false);
        orm::inserter<core2::artwork_row> artwork_writer(db, false);
        for (int i = 0; i < shape.albums; ++i) {
            auto& row = albums[static_cast<std::size_t>(i)];
            row.album_name = padded("Album ", scatter(i, shape.albums));
            row.album_artist_name = artists[static_cast<std::size_t>(i % shape.artists)].artist_name;
            row.album_year = 1970 + i % 50;
            row.album_track_count = 10 + i % 5;
            db.insert(writer, row);
            ids.albums.push_back(row.album_id);
            if (shape.artwork_every > 0 && i % shape.artwork_every == 0) {
                core2::artwork_row art;
                art.artwork_filename = padded("cover-", i) + ".jpg";
                db.insert(artwork_writer, art);
                artwork_of_album[static_cast<std::size_t>(i)] = static_cast<int>(artworks.size());
                artworks.push_back(art);
                ids.artworks.push_back(art.artwork_id);
            }
        }
    }

    core2::sync_point_row sync_point;
    if (shape.synced_every > 0) {
        sync_point.sp_name = "test device";
        db.insert(sync_point);
        ids.sync_point = sync_point.sp_id;
    }

    {
        orm::inserter<core2::song_row> writer(db, false);
        // About a tenth of the songs share a title. For 240 songs there are 216 titles: the
        // scattered numbers 216 to 239 wrap to 0 to 23, so those 24 titles occur twice. Below 10
        // songs none repeats.
        const long long titles = shape.songs - shape.songs / 10;
        for (int i = 0; i < shape.songs; ++i) {
            core2::song_row row;
            row.song_title = padded("Title ", scatter(i, shape.songs) % (titles > 0 ? titles : 1));
            row.song_filename = padded("/music/song-", i) + ".mp3";
            row.song_server_id = i % 3 == 0 ? padded("srv-", i) : std::string();
            row.song_duration = 60000 + i * 17;
            row.song_genre = i % 2 ? "Rock" : "Jazz";
            row.song_year = 1970 + i % 50;
            row.song_disc_number = 1;
            row.song_content_hash = 1000 + i;
            // Chosen apart from the album's own artist, so an album holds songs by several
            // artists. With 12 artists, song 1 gets artist index 7, while its album, index 1,
            // carries the name of artist index 1.
            row.set_artist(db, artists[static_cast<std::size_t>((i * 7 + i / 13) % shape.artists)], true);
            if (!(shape.albumless_every > 0 && i % shape.albumless_every == 0) && shape.albums > 0) {
                int album = i % shape.albums;
                row.set_album(db, albums[static_cast<std::size_t>(album)], true);
                // With 240 songs and 20 albums, songs 1, 21 and 41 of album index 1 get tracks 13,
                // 12 and 11. The added 1 keeps the last track at 1 or above when the songs don't
                // divide evenly.
                row.song_track = shape.songs / shape.albums + 1 - i / shape.albums;
                int art = artwork_of_album[static_cast<std::size_t>(album)];
                if (art >= 0)
                    row.set_artwork(db, artworks[static_cast<std::size_t>(art)], true);
            }
            // With a step of 7 these are songs 3, 10, 17 and so on.
            if (shape.synced_every > 0 && i % shape.synced_every == 3)
                row.sync_point_link.set(db.proxy(), sync_point, true);
            db.insert(writer, row);
            ids.songs.push_back(row.song_id);
        }
    }

    for (int p = 0; p < shape.playlists; ++p) {
        core2::playlist_row playlist;
        playlist.playlist_name = padded("Playlist ", scatter(p, shape.playlists));
        db.insert(playlist, true);
        ids.playlists.push_back(playlist.playlist_id);
        core2::playlist_row linked;
        db.query_one("SELECT * FROM playlists WHERE playlist_id = " + std::to_string(playlist.playlist_id),
                     linked);
        // Playlist 0 takes song indexes 0, 13, 26, 39, 39, 65: at k = 4 the product 52 loses 13
        // and lands on the previous pick. Each further playlist starts 31 songs later, and the
        // remainder wraps around the song list. The song row carries just its id.
        for (int k = 0; k < shape.songs_per_playlist && !ids.songs.empty(); ++k) {
            core2::song_row song;
            // Every fifth entry repeats the song before it.
            std::size_t pick = static_cast<std::size_t>((p * 31 + k * 13 - (k % 5 == 4 ? 13 : 0)) %
                                                        static_cast<int>(ids.songs.size()));
            song.song_id = ids.songs[pick];
            linked.songs.insert(song, -1);
        }
    }

    {
        // Even rows have no album name and every third, from row 0, no artwork file, so both
        // filled and empty fields occur.
        orm::inserter<core2::recognized_song_row> writer(db, false);
        for (int i = 0; i < shape.recognized_songs; ++i) {
            core2::recognized_song_row row;
            row.rs_server_id = padded("rs-", i);
            row.rs_title = padded("Heard ", scatter(i, shape.recognized_songs));
            row.rs_artist_name = "Somebody";
            row.rs_album_name = i % 2 ? "Somewhere" : "";
            row.rs_file_name = padded("clip-", i) + ".wav";
            row.rs_artwork_file_name = i % 3 ? padded("rs-cover-", i) + ".jpg" : "";
            db.insert(writer, row);
            ids.recognized_songs.push_back(row.rs_id);
        }
    }
    return ids;
}

// An unknown artist or album id returns 0 before anything is inserted. The made-up file name is
// built from artist id and title, such as "/music/added-3-X.mp3", so two songs alike in both need
// file names of their own.
std::int64_t add_song(orm::dbo& db, const std::string& title, std::int64_t artist_id, std::int64_t album_id,
                      int track, const std::string& file_name)
{
    core2::artist_row artist;
    if (!db.query_one("SELECT * FROM artists WHERE artist_id = " + std::to_string(artist_id), artist))
        return 0;
    core2::song_row row;
    row.song_title = title;
    row.song_filename =
        file_name.empty() ? "/music/added-" + std::to_string(artist_id) + "-" + title + ".mp3" : file_name;
    row.song_duration = 60000;
    row.song_track = track;
    row.song_disc_number = 1;
    row.set_artist(db, artist, true);
    core2::album_row album;
    if (album_id > 0) {
        if (!db.query_one("SELECT * FROM albums WHERE album_id = " + std::to_string(album_id), album))
            return 0;
        row.set_album(db, album, true);
    }
    return db.insert(row) ? row.song_id : 0;
}

bool on_library_worker(const std::function<void(orm::dbo&)>& work)
{
    // The promise and the result vector are shared with the callback, so they survive if this
    // function gives up waiting first. The work may then still run later, so whatever it refers to
    // must live that long.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    auto albums = std::make_shared<std::vector<core2::album_metadata>>();
    // Asking for no ids makes the read a mere carrier for the callback. The list is static, so it
    // outlasts this call.
    static const core2::core::id_list none;
    // A sequential read runs in order with the others; its callback runs on the worker.
    core2::core::instance().get_albums_by_ids(
        none,
        [work, done, albums](int, std::vector<core2::album_metadata>&) {
            work(*core2::dbo_manager::instance().dbo(0));
            done->set_value();
        },
        *albums);
    return ran.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
}

// SQLite keeps one commit hook per connection, so this replaces any hook already set and calls
// must not be nested. The hook points at a local counter, so `work` has to return normally for it
// to be removed in time.
int commits_during(const std::function<void()>& work)
{
    sqlite3* connection = core2::dbo_manager::instance().dbo(0)->connection().handle();
    int commits = 0;
    sqlite3_commit_hook(
        connection,
        [](void* count) {
            // Returning 0 lets the commit go ahead; any other value would turn it into a rollback.
            ++*static_cast<int*>(count);
            return 0;
        },
        &commits);
    work();
    sqlite3_commit_hook(connection, nullptr, nullptr);
    return commits;
}

std::vector<std::int64_t> first_column(orm::dbo& db, const std::string& sql)
{
    std::vector<std::int64_t> values;
    orm::statement st(db.connection(), sql);
    int code;
    while ((code = st.step()) == 100)
        values.push_back(st.column_int64(0));
    // 101 is SQLite's done code. After any other ending the rows read so far are dropped, so that
    // a partial result is not taken for a whole one.
    if (code != 101)
        values.clear();
    return values;
}

} // namespace libtest
