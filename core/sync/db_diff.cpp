/*
 * Writes what changed in a library since a journal id into a separate database file, or backs up
 * the whole library when that id is 0. For a diff, the file first gets an empty schema and is
 * attached to the source connection as ndb. The journal then yields sets of row ids, the rows are
 * copied by those ids, and the journal rows themselves follow last. Collecting and copying share
 * one transaction, and the file is detached whether or not they succeed.
 */
#include "core/sync/db_diff.h"

#include "database/library/schema.h"
#include "database/orm/orm.h"

#include <cstdio>
#include <map>
#include <sqlite3.h>

namespace core2::sync_manager {

namespace {

// Handed to the diff file's own connection only, the one that creates the schema.
constexpr int diff_busy_timeout_ms = 30000;

// Row ids gathered from the journal before anything is copied. As sets they hold a song that was
// journaled five times once, so its row is inserted once. The map lists, per playlist, the songs
// whose entries changed.
struct collected
{
    id_set songs, artists, albums, playlists;
    std::map<std::uint32_t, id_set> playlist_songs;
};

// Keeps the low 32 bits: 4294967301 becomes 5. Ids in a diff are expected to fit 32 bits.
std::uint32_t id32(const orm::statement& st, int column)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.column_int64(column)));
}

// Runs one of the reading queries with `since` bound and hands each row to `take`. False
// when the query failed: a diff that misses rows its journal names would let the receiver
// pass them by for good.
template <class Take> bool collect(orm::dbo& db, const char* sql, std::int64_t since, Take take)
{
    orm::statement st(db.connection(), sql);
    st.bind_int64(1, since);
    while (st.step() == SQLITE_ROW)
        take(st);
    // The loop ends both at the last row and on an error; only the result code tells the two
    // apart.
    return db.set_result(st.result_code());
}

// Runs the queries one after another and stops at the first that fails. In the journal, object
// type 3 is a song, 1 a playlist and 2 a playlist entry, whose cl_rowid is the playlist and
// cl_rowid_related the song. A song deleted since is no longer in songs, but is still found
// through const_songs if its frozen copy remains.
bool collect_changes(orm::dbo& db, std::int64_t since, collected& c)
{
    // Serves both song queries, which therefore must select song, artist and album in this order.
    auto song = [&](const orm::statement& st) {
        c.songs.insert(id32(st, 0));
        c.artists.insert(id32(st, 1));
        c.albums.insert(id32(st, 2));
    };
    return collect(
               db,
               "SELECT songs.song_id, songs.song_artist_id, songs.song_album_id FROM songs INNER JOIN "
               "change_log ON songs.song_id = change_log.cl_rowid WHERE change_log.cl_object_type = 3 AND "
               "change_log.cl_id > ?",
               since, song) &&
           collect(db,
                   "SELECT const_songs.song_id, const_songs.song_artist_id, const_songs.song_album_id FROM "
                   "const_songs INNER JOIN change_log ON const_songs.song_id = change_log.cl_rowid WHERE "
                   "change_log.cl_object_type = 3 AND change_log.cl_id > ?",
                   since, song) &&
           collect(
               db,
               "SELECT playlists.playlist_id FROM playlists INNER JOIN change_log ON playlists.playlist_id = "
               "change_log.cl_rowid WHERE change_log.cl_object_type = 1 AND change_log.cl_id > ?",
               since, [&](const orm::statement& st) { c.playlists.insert(id32(st, 0)); }) &&
           // Every playlist whose entries changed, also when the entry's song is gone since
           // (its entries went with it): the receiver looks for removals in the playlists the
           // diff holds.
           collect(db,
                   "SELECT change_log.cl_rowid FROM change_log WHERE change_log.cl_object_type = 2 AND "
                   "change_log.cl_id > ?",
                   since, [&](const orm::statement& st) { c.playlists.insert(id32(st, 0)); }) &&
           collect(
               db,
               "SELECT change_log.cl_rowid, change_log.cl_rowid_related, songs.song_artist_id, "
               "songs.song_album_id, const_songs.song_artist_id, const_songs.song_album_id FROM change_log "
               "INNER JOIN songs ON change_log.cl_rowid_related = songs.song_id INNER JOIN const_songs ON "
               "songs.song_id = const_songs.song_id WHERE change_log.cl_object_type = 2 AND change_log.cl_id "
               "> ?",
               since, [&](const orm::statement& st) {
                   // Columns 2 and 3 are the artist and album of the current row, 4 and 5 those of
                   // the frozen copy. A retagged song can differ between them, and the diff needs
                   // the rows behind both.
                   c.playlists.insert(id32(st, 0));
                   c.songs.insert(id32(st, 1));
                   c.artists.insert(id32(st, 2));
                   c.artists.insert(id32(st, 4));
                   c.albums.insert(id32(st, 3));
                   c.albums.insert(id32(st, 5));
                   c.playlist_songs[id32(st, 0)].insert(id32(st, 1));
               });
    // A song without an album reads as album 0, which no row has.
}

// Copies the collected rows into the attached file, artists and albums before the songs that link
// to them and playlists before their entries. SELECT * relies on both databases having the same
// columns in the same order.
bool copy_rows(orm::dbo& db, const collected& c, std::int64_t since)
{
    if (!db.exec("INSERT INTO ndb.kv_store SELECT * FROM kv_store") ||
        !db.exec("INSERT INTO ndb.sync_points SELECT * FROM sync_points"))
        return false;
    if (!exec_with_id_list(db, "INSERT INTO ndb.artists SELECT * FROM artists WHERE artist_id IN",
                           c.artists) ||
        !exec_with_id_list(db, "INSERT INTO ndb.albums SELECT * FROM albums WHERE album_id IN", c.albums) ||
        // Artworks stay behind, so neither copy of a song keeps its artwork link.
        !exec_with_id_list(db,
                           "INSERT INTO ndb.const_songs SELECT song_id,song_server_id,song_upload_id,"
                           "song_filename,song_duration,song_insertion_date,song_last_modify_date,"
                           "song_tag_state,song_content_hash,song_title,song_genre,song_copyright,song_track,"
                           "song_disc_number,song_year,song_artist_id,song_album_id,song_sp_id,NULL FROM "
                           "const_songs WHERE song_id IN",
                           c.songs) ||
        !exec_with_id_list(db,
                           "INSERT INTO ndb.songs SELECT song_id,song_server_id,song_upload_id,song_filename,"
                           "song_duration,song_insertion_date,song_last_modify_date,song_tag_state,"
                           "song_content_hash,song_title,song_genre,song_copyright,song_track,"
                           "song_disc_number,song_year,song_artist_id,song_album_id,song_sp_id,NULL FROM "
                           "songs WHERE song_id IN",
                           c.songs))
        return false;
    // Each playlist in the entry map was also put in this set, so an empty set means there are no
    // entries to copy either.
    if (!c.playlists.empty()) {
        if (!exec_with_id_list(db, "INSERT INTO ndb.playlists SELECT * FROM playlists WHERE playlist_id IN",
                               c.playlists))
            return false;
        // Only changed entries travel, not the full playlist. An entry that was removed selects no
        // row here; the receiver learns of it from the journal.
        for (const auto& [playlist, songs] : c.playlist_songs) {
            // For playlist 7 and songs 3 and 9 the statement ends in "pls_playlist_id = 7 AND
            // pls_song_id IN (3,9)".
            std::string sql =
                "INSERT INTO ndb.playlist_songs SELECT * FROM playlist_songs WHERE pls_playlist_id = " +
                std::to_string(playlist) + " AND pls_song_id IN";
            if (!exec_with_id_list(db, sql, songs))
                return false;
        }
    }
    return db.exec("INSERT INTO ndb.change_log SELECT * FROM change_log WHERE cl_id > " +
                   std::to_string(since));
}

// The lock on the source connection is held for the length of the backup. The result 1 equals that
// of a diff with one journal row, so a caller must tell them apart by the since it passed.
int whole_copy(orm::dbo& source, const std::string& path)
{
    orm::connection_lock lock(source);
    return source.backup_to(path, "main") ? 1 : -1;
}

} // namespace

const char* const library_tables[9] = {"songs",          "const_songs", "artists",    "albums",  "playlists",
                                       "playlist_songs", "sync_points", "change_log", "kv_store"};

// A view fails the type test; a virtual table is listed as a table, so it is caught by the start
// of its SQL text. A missing table counts 0 and is refused as well.
bool ordinary_tables(orm::dbo& db, std::string& bad)
{
    orm::statement st(db.connection(), "SELECT COUNT(*) FROM main.sqlite_master WHERE type = 'table' AND "
                                       "name = ? COLLATE NOCASE AND sql NOT LIKE 'CREATE VIRTUAL%'");
    for (const char* table : library_tables) {
        st.bind_string(1, table);
        bool ordinary = st.step() == SQLITE_ROW && st.column_int64(0) == 1;
        // Needed before the next name can be bound, and done before the early return too.
        st.reset();
        if (!ordinary) {
            bad = table;
            return false;
        }
    }
    return true;
}

// Turns {3, 7} into "... IN (3,7)". The ids are printed from unsigned integers, so the text needs
// no quoting.
bool exec_with_id_list(orm::dbo& source, const std::string& sql, const id_set& ids)
{
    if (ids.empty())
        return true;
    std::string text = sql;
    // Eight bytes per id is only an estimate to avoid repeated growth; longer ids still fit, as
    // the string grows.
    text.reserve(sql.size() + ids.size() * 8 + 4);
    text += " (";
    bool first = true;
    for (std::uint32_t id : ids) {
        if (!first)
            text += ',';
        text += std::to_string(id);
        first = false;
    }
    text += ')';
    return source.exec(text);
}

int db_diff(orm::dbo& source, const std::string& path, std::int64_t since, bool trace)
{
    if (since == 0)
        return whole_copy(source, path);

    // A device's database is outside input: a view in place of a table could make the copy
    // below run without end and fill the disk.
    std::string bad;
    if (!ordinary_tables(source, bad)) {
        std::printf("ERROR: sync_manager::db_diff: the source's %s is not an ordinary table\n", bad.c_str());
        return -3;
    }

    {
        // Lives only in this block, so the file's own connection is gone before the source
        // attaches the file.
        orm::proxied_dbo<orm::sqlite_copy_proxy> file(-1, path, trace, diff_busy_timeout_ms);
        // A file that already holds tables makes this fail; the copies then show it.
        create_schema_without_triggers(file);
    }

    {
        orm::statement attach(source.connection(), "ATTACH DATABASE ? AS ndb");
        // Bound as a parameter, so a quote in the path needs no escaping.
        attach.bind_string(1, path);
        if (!source.set_result(attach.step()))
            return -2;
    }

    // One read transaction over the whole export: the change_log rows copied last must not
    // name rows that were written after the rows were collected (the receiver's mark would
    // pass them by).
    sqlite3* handle = source.connection().handle();
    // SQLite refuses a BEGIN inside an open transaction. If the caller already has one, the export
    // runs within it and leaves its end to the caller.
    bool own_transaction = handle && sqlite3_get_autocommit(handle) && source.exec("BEGIN");
    collected changes;
    // Copying starts only after every id has been collected without error.
    bool copied = collect_changes(source, since, changes) && copy_rows(source, changes, since);
    std::int64_t count = 0;
    if (copied)
        copied = source.query_int64("SELECT COUNT(*) FROM ndb.change_log", count);
    if (own_transaction) {
        int code = source.result_code();
        if (!copied || !source.exec("COMMIT")) {
            copied = false;
            source.exec("ROLLBACK");
        }
        if (!copied)
            source.set_result(code);
    }
    // Saved because the DETACH would put its own result in place of the one that explains a
    // failure. The detach comes after the transaction's end, as SQLite does not detach a database
    // that is still in use by one.
    int code = source.result_code();
    source.exec("DETACH DATABASE ndb");
    if (!copied) {
        source.set_result(code);
        std::printf("ERROR: sync_manager::db_diff: copying the changes failed (%d)\n", code);
        return -3;
    }
    // With since 40 and journal ids running without gaps to 52, rows 41 to 52 were copied and the
    // result is 12.
    return static_cast<int>(count);
}

} // namespace core2::sync_manager
