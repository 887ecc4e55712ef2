/*
 * Builds a new library database and, for one that already exists, replaces the playlist journal
 * triggers whose text has changed. Creation runs from the two public wrappers through
 * create_schema, which settles who owns the transaction, to create_all, which makes the tables,
 * triggers, filename index, identity rows and android_metadata. From then on the triggers do the
 * bookkeeping inside SQLite, so code that writes songs or playlists does not update counts, frozen
 * copies or the change log itself. The rename and delete texts of the playlist journal serve both
 * creation and upgrade, so a new library already matches what the upgrade compares against.
 */
#include "database/library/schema.h"

#include "database/library/tables.h"
#include "database/orm/mhash.h"
#include "database/orm/orm.h"

#include <cstdio>
#include <optional>
#include <sqlite3.h>

namespace core2 {

// The header's extern declaration must come before this definition: a const at namespace scope
// would otherwise be local to this source file and other files could not link to it.
const char* const song_times_mark_key = "song_times_from_files";

namespace {

// Every rename is kept, in order, beside the playlist's row of its making: a store that last
// saw the playlist at some point of this journal knows it by the old name of the first rename
// after that point, and by no name at all when it was made after it.
const char* const playlist_rename_trigger =
    "CREATE TRIGGER playlist_update_trigger AFTER UPDATE OF playlist_name ON playlists WHEN "
    "old.playlist_name IS NOT new.playlist_name BEGIN INSERT INTO change_log (cl_object_type, cl_operation, "
    "cl_rowid, cl_rowid_related, cl_description) VALUES(1, 2, new.playlist_id, 0, old.playlist_name); END";
// A deletion keeps them too, and drops the playlist's entries.
const char* const playlist_delete_trigger =
    "CREATE TRIGGER playlist_delete_trigger AFTER DELETE ON playlists BEGIN DELETE FROM change_log WHERE "
    "cl_object_type=2 AND cl_rowid=old.playlist_id; INSERT INTO change_log (cl_object_type, cl_operation, "
    "cl_rowid, cl_rowid_related, cl_description) VALUES(1, 3, old.playlist_id, 0, old.playlist_name); END";

// The journal triggers a library made by an earlier version may hold in another form, by name.
const std::pair<const char*, const char*> replaced_triggers[] = {
    {"playlist_update_trigger", playlist_rename_trigger},
    {"playlist_delete_trigger", playlist_delete_trigger},
};

} // namespace

// The numbers written to change_log are the constants of change_log_row, object type first and
// operation second: VALUES(3, 2, ...) is a song update. An edit first deletes the song's earlier
// entries, so a song inserted and then retagged is journalled only as an update. Playlist entries
// cancel their opposite: removing song 7 from playlist 3 and adding it again replaces (2, 3, 3, 7)
// with (2, 1, 3, 7). A song's deletion keeps its content hash in cl_rowid_related, where other
// rows hold a related id or 0.
const std::vector<std::string>& library_trigger_texts()
{
    // song_insert_trigger copies with SELECT *, so songs and const_songs must keep the same
    // columns in the same order. Artists and albums carry two counts because a frozen copy goes on
    // naming its first artist and album after a retag. Take a song moved from artist A to B: A
    // goes from 1 live and 1 frozen to 0 and 1, and so stays; B gets 1 and 0. Deleting the song
    // removes the frozen copy too, both artists reach 0 and 0, and artist_update_trigger deletes
    // them. Dropping either count from that test would remove rows still referred to.
    static const std::vector<std::string> texts = {
        "CREATE TRIGGER song_insert_trigger AFTER INSERT ON songs BEGIN INSERT INTO const_songs SELECT * "
        "from songs where song_id = new.song_id; INSERT INTO change_log (cl_object_type, cl_operation, "
        "cl_rowid, cl_rowid_related) VALUES(3, 1, new.song_id, 0); END",
        "CREATE TRIGGER song_update_trigger AFTER UPDATE OF song_title, song_genre, song_copyright, "
        "song_track, song_track, song_disc_number, song_year, song_artist_id, song_album_id ON songs BEGIN "
        "DELETE FROM change_log WHERE cl_object_type=3 AND cl_rowid=old.song_id; INSERT INTO change_log "
        "(cl_object_type, cl_operation, cl_rowid, cl_rowid_related) VALUES(3, 2, new.song_id, 0); END",
        "CREATE TRIGGER song_update_content_hash_trigger AFTER UPDATE OF song_content_hash ON songs BEGIN "
        "UPDATE const_songs SET song_content_hash = new.song_content_hash WHERE const_songs.song_id = "
        "new.song_id;END",
        "CREATE TRIGGER song_update_server_id_trigger AFTER UPDATE OF song_server_id ON songs BEGIN UPDATE "
        "const_songs SET song_server_id = new.song_server_id WHERE const_songs.song_id = new.song_id;END",
        "CREATE TRIGGER song_delete_trigger AFTER DELETE ON songs BEGIN DELETE FROM change_log WHERE "
        "cl_object_type=3 AND cl_rowid=old.song_id; INSERT INTO change_log (cl_object_type, cl_operation, "
        "cl_rowid, cl_rowid_related, cl_description) SELECT 3, 3, old.song_id, old.song_content_hash, "
        "(const_songs.song_title || COALESCE(artists.artist_name, '')) FROM const_songs LEFT JOIN artists ON "
        "const_songs.song_artist_id = artists.artist_id WHERE const_songs.song_id = old.song_id;DELETE FROM "
        "const_songs WHERE const_songs.song_id = old.song_id; END",
        "CREATE TRIGGER song_delete_trigger2 AFTER DELETE ON songs WHEN old.song_server_id NOT NULL BEGIN "
        "INSERT INTO deleted_server_songs (dss_server_id, dss_upload_id) VALUES(old.song_server_id, "
        "old.song_upload_id); END",
        "CREATE TRIGGER song_insert_trigger_ar AFTER INSERT ON songs WHEN new.song_artwork_id NOT NULL BEGIN "
        "UPDATE artworks SET artwork_song_count = artwork_song_count + 1 WHERE artwork_id = "
        "new.song_artwork_id; END",
        "CREATE TRIGGER song_update_trigger_ar AFTER UPDATE ON songs WHEN coalesce(new.song_artwork_id,0) <> "
        "coalesce(old.song_artwork_id,0) BEGIN UPDATE artworks SET artwork_song_count = artwork_song_count + "
        "1 WHERE artwork_id = new.song_artwork_id; UPDATE artworks SET artwork_song_count = "
        "artwork_song_count - 1 WHERE artwork_id = old.song_artwork_id; END",
        "CREATE TRIGGER song_delete_trigger_ar AFTER DELETE ON songs WHEN old.song_artwork_id NOT NULL BEGIN "
        "UPDATE artworks SET artwork_song_count = artwork_song_count - 1 WHERE artwork_id = "
        "old.song_artwork_id; END",
        "CREATE TRIGGER const_song_delete_trigger AFTER DELETE ON const_songs BEGIN UPDATE albums SET "
        "album_const_song_count = album_const_song_count - 1 WHERE album_id = old.song_album_id; UPDATE "
        "artists SET artist_const_song_count = artist_const_song_count - 1 WHERE artist_id = "
        "old.song_artist_id; END;",
        "CREATE TRIGGER song2album_insert_trigger AFTER INSERT ON songs WHEN new.song_album_id NOT NULL "
        "BEGIN UPDATE albums SET album_song_count = album_song_count + 1, album_const_song_count = "
        "album_const_song_count + 1 WHERE album_id = new.song_album_id; END",
        "CREATE TRIGGER song2album_update_trigger AFTER UPDATE ON songs WHEN coalesce(new.song_album_id,0) "
        "<> coalesce(old.song_album_id,0) BEGIN UPDATE albums SET album_song_count = album_song_count + 1 "
        "WHERE album_id = new.song_album_id; UPDATE albums SET album_song_count = album_song_count - 1 WHERE "
        "album_id = old.song_album_id; END",
        "CREATE TRIGGER song2album_delete_trigger AFTER DELETE ON songs WHEN old.song_album_id NOT NULL "
        "BEGIN UPDATE albums SET album_song_count = album_song_count - 1 WHERE album_id = old.song_album_id; "
        "END",
        "CREATE TRIGGER song2artist_insert_trigger AFTER INSERT ON songs WHEN new.song_artist_id NOT NULL "
        "BEGIN UPDATE artists SET artist_song_count = artist_song_count + 1, artist_const_song_count = "
        "artist_const_song_count + 1 WHERE artist_id = new.song_artist_id; END",
        "CREATE TRIGGER song2artist_update_trigger AFTER UPDATE ON songs WHEN coalesce(new.song_artist_id,0) "
        "<> coalesce(old.song_artist_id,0) BEGIN UPDATE artists SET artist_song_count = artist_song_count + "
        "1 WHERE artist_id = new.song_artist_id; UPDATE artists SET artist_song_count = artist_song_count - "
        "1 WHERE artist_id = old.song_artist_id; END",
        "CREATE TRIGGER song2artist_delete_trigger AFTER DELETE ON songs WHEN old.song_artist_id NOT NULL "
        "BEGIN UPDATE artists SET artist_song_count = artist_song_count - 1 WHERE artist_id = "
        "old.song_artist_id; END",
        "CREATE TRIGGER artist_update_trigger AFTER UPDATE ON artists WHEN new.artist_song_count = 0 AND "
        "new.artist_const_song_count = 0 BEGIN DELETE FROM artists WHERE artist_id = new.artist_id; END",
        "CREATE TRIGGER album_update_trigger AFTER UPDATE ON albums WHEN new.album_song_count = 0 AND "
        "new.album_const_song_count = 0 BEGIN DELETE FROM albums WHERE album_id = new.album_id; END",
        "CREATE TRIGGER song2playlist_insert_trigger AFTER INSERT ON playlist_songs BEGIN UPDATE playlists "
        "SET playlist_song_count = playlist_song_count + 1 WHERE playlist_id = new.pls_playlist_id; DELETE "
        "FROM change_log WHERE cl_object_type = 2 AND cl_operation = 3 AND cl_rowid = new.pls_playlist_id "
        "AND cl_rowid_related = new.pls_song_id; INSERT INTO change_log (cl_object_type, cl_operation, "
        "cl_rowid, cl_rowid_related) VALUES(2, 1, new.pls_playlist_id, new.pls_song_id); END",
        "CREATE TRIGGER song2playlist_delete_trigger AFTER DELETE ON playlist_songs BEGIN UPDATE playlists "
        "SET playlist_song_count = playlist_song_count - 1 WHERE playlist_id = old.pls_playlist_id; DELETE "
        "FROM change_log WHERE cl_object_type = 2 AND cl_operation = 1 AND cl_rowid = old.pls_playlist_id "
        "AND cl_rowid_related = old.pls_song_id; INSERT INTO change_log (cl_object_type, cl_operation, "
        "cl_rowid, cl_rowid_related) VALUES(2, 3, old.pls_playlist_id, old.pls_song_id); END",
        "CREATE TRIGGER playlist_insert_trigger AFTER INSERT ON playlists BEGIN INSERT INTO change_log "
        "(cl_object_type, cl_operation, cl_rowid, cl_rowid_related) VALUES(1, 1, new.playlist_id, 0); END;",
        playlist_rename_trigger,
        playlist_delete_trigger,
    };
    return texts;
}

namespace {

// Looked up by the importers for every file of every rescan.
const char* const filename_index = "CREATE INDEX songs_song_filename_index ON songs(song_filename)";

// Replaces the value when the key is already there, since kv_key is the table's key. The result of
// the step is stored in `db`, so create_schema can report its code if this write fails.
bool write_identity(orm::dbo& db, const char* key, const std::string& value)
{
    // No column names are given, so the two values follow the column order of kv_row: a column
    // added to kv_store makes this statement fail.
    orm::statement st(db.connection(), "INSERT OR REPLACE INTO kv_store VALUES(?,?)");
    st.bind_text(1, key);
    st.bind_string(2, value);
    return db.set_result(st.step());
}

// Stops at the first failure and undoes nothing itself; that is left to whoever holds the
// transaction. A null `store_id` leaves out the identity rows and the song times mark together.
bool create_all(orm::dbo& db, const char* store_id, int store_type, bool with_triggers)
{
    orm::schema s(db);
    s.add(orm::row_table<song_row>::instance());
    s.add(orm::row_table<const_song_row>::instance());
    s.add(orm::row_table<artist_row>::instance());
    s.add(orm::row_table<album_row>::instance());
    s.add(orm::row_table<playlist_row>::instance());
    s.add(orm::row_table<kv_row>::instance());
    s.add(orm::row_table<sync_point_row>::instance());
    s.add(orm::row_table<change_log_row>::instance());
    s.add(orm::row_table<deleted_server_song_row>::instance());
    s.add(orm::row_table<song_upload_row>::instance());
    s.add(orm::row_table<song_listen_row>::instance());
    s.add(orm::row_table<recognized_song_row>::instance());
    s.add(orm::row_table<artwork_row>::instance());
    // The triggers are added after the tables, as SQLite refuses a trigger on a table that does
    // not exist yet.
    if (with_triggers)
        for (const std::string& text : library_trigger_texts())
            s.add_statement(text);

    if (!s.create())
        return false;
    // These two are not in library_trigger_texts, so leaving that list out is not enough to be rid
    // of them. Their results are ignored on purpose: dropping an unknown trigger fails without
    // ending the open transaction.
    if (!with_triggers) {
        // The copy keeps no position triggers either; a missing one is no failure.
        db.exec("DROP TRIGGER playlist_songs_insert_trigger");
        db.exec("DROP TRIGGER playlist_songs_delete_trigger");
    }
    // Made by hand because song_row describes song_filename without the indexed flag. There is no
    // IF NOT EXISTS, so running the creation on a database that already has this index fails
    // instead of passing silently.
    if (!db.exec(filename_index))
        return false;
    // Only the pointer is tested: an empty id still writes all three rows. The song times mark
    // belongs here because a new store has no rows with the older kind of date, so the importers
    // have nothing to upgrade.
    if (store_id && (!write_identity(db, "store_id", store_id) ||
                     !write_identity(db, "store_type", std::to_string(store_type)) ||
                     !write_identity(db, song_times_mark_key, "true")))
        return false;
    // Android's own SQLite classes keep a database's locale in this table. The row is inserted
    // explicitly, because a column default gives an empty table no row.
    return db.exec("CREATE TABLE android_metadata (locale TEXT DEFAULT 'en_US')") &&
           db.exec("INSERT INTO android_metadata VALUES ('en_US')");
}

} // namespace

// The calls are made only for their effect of creating each description; the results are dropped.
// The list mirrors the one in create_all, so a new table has to be added to both. tagged_song_row
// is in neither, being a second view of "songs" and not a table of its own.
void describe_library_tables()
{
    orm::row_table<song_row>::instance();
    orm::row_table<const_song_row>::instance();
    orm::row_table<artist_row>::instance();
    orm::row_table<album_row>::instance();
    orm::row_table<playlist_row>::instance();
    orm::row_table<kv_row>::instance();
    orm::row_table<sync_point_row>::instance();
    orm::row_table<change_log_row>::instance();
    orm::row_table<deleted_server_song_row>::instance();
    orm::row_table<song_upload_row>::instance();
    orm::row_table<song_listen_row>::instance();
    orm::row_table<recognized_song_row>::instance();
    orm::row_table<artwork_row>::instance();
}

// Owns the transaction only when none is open on entry; `guard` stays empty otherwise, and each
// later step that ends a transaction tests it first.
bool create_schema(orm::dbo& db, const char* store_id, int store_type, bool with_triggers)
{
    register_mhash(db);
    // One transaction, so that an interrupted first start leaves no half-made library. A
    // caller that already opened one gets the schema inside it.
    std::optional<orm::transaction_guard> guard;
    sqlite3* handle = db.connection().handle();
    // SQLite is in autocommit mode exactly when no transaction is open, and it does not nest
    // BEGIN, so a second one here would fail. The null test comes first because
    // sqlite3_get_autocommit needs a real handle.
    if (!handle || sqlite3_get_autocommit(handle)) {
        guard.emplace(db);
        if (!guard->began()) {
            std::printf("ERROR: create_schema: cannot begin a transaction (%d): %s\n", db.result_code(),
                        db.connection().error_message());
            return false;
        }
    }
    if (!create_all(db, store_id, store_type, with_triggers)) {
        // Saved before the rollback, which runs a statement of its own and may overwrite the
        // result; it is put back below so that the caller sees why the creation failed.
        int code = db.result_code();
        std::printf("ERROR: create_schema: schema creation failed (%d): %s\n", code,
                    db.connection().error_message());
        std::fflush(stdout);
        // Inside a caller's transaction nothing is rolled back here: what was created so far
        // disappears only when the caller rolls back its own.
        if (guard)
            guard->rollback();
        db.set_result(code);
        return false;
    }
    // With a caller's transaction this is skipped, and true then means only that the schema stands
    // in that transaction; it becomes lasting when the caller commits.
    if (guard && !guard->commit()) {
        std::printf("ERROR: create_schema: commit failed (%d), nothing created\n", db.result_code());
        return false;
    }
    return true;
}

// c_str() is never null, so this way always writes the identity rows.
bool create_schema_with_triggers(orm::dbo& db, const std::string& store_id, int store_type)
{
    return create_schema(db, store_id.c_str(), store_type, true);
}

bool create_schema_without_triggers(orm::dbo& db)
{
    // The 2 is not stored anywhere: with a null store id the store type is never written.
    return create_schema(db, nullptr, 2, false);
}

// Works in two passes: the first only reads and collects the triggers whose text differs, the
// second replaces them. A library that is up to date is therefore never written to. Rows already
// in change_log stay as the old triggers wrote them; only later changes are journalled in the new
// form.
bool upgrade_library_triggers(orm::dbo& db)
{
    // SQLite keeps a trigger's text as it was created, without its closing semicolon.
    std::vector<std::pair<const char*, const char*>> stale;
    // The comparison is exact, character by character. A text in this table must therefore not end
    // in a semicolon: the stored one would never equal it, and the trigger would be replaced at
    // every call.
    for (const auto& [name, text] : replaced_triggers) {
        std::string stored;
        // The main prefix keeps the lookup to the library itself, leaving out any attached
        // database, which has its own sqlite_master.
        orm::statement st(db.connection(), "SELECT sql FROM main.sqlite_master WHERE type = 'trigger' AND name = ?");
        st.bind_text(1, name);
        // Trigger names are unique within a database, so one step is enough: a row means the
        // trigger exists, SQLITE_DONE that it does not, and anything else that the read failed.
        const int code = st.step();
        if (code == SQLITE_ROW)
            st.get_string(0, stored);
        else if (code != SQLITE_DONE) {
            std::printf("ERROR: the library's triggers cannot be read (%d): %s\n", code,
                        db.connection().error_message());
            return false;
        }
        // A database kept without triggers (a merge's copy) is left so.
        if (code == SQLITE_ROW && stored != text)
            stale.emplace_back(name, text);
    }
    if (stale.empty())
        return true;
    // One transaction for all stale triggers, so the library is never left with a trigger dropped
    // and not made again. If the second replacement fails, the first is undone as well, and the
    // next call finds both stale.
    orm::transaction_guard guard(db);
    bool ok = guard.began();
    // The drop must come first, because the new trigger has the same name and SQLite rejects a
    // duplicate. Once `ok` is false the remaining statements are skipped, which keeps the failing
    // statement's code and message for the error line.
    for (const auto& [name, text] : stale)
        ok = ok && db.exec(std::string("DROP TRIGGER ") + name) && db.exec(text);
    if (ok && guard.commit()) {
        std::printf("INFO: the library's playlist journal triggers were upgraded\n");
        return true;
    }
    // Also reached when the commit fails. The line is printed before the rollback, which could
    // replace the code and message it reports.
    std::printf("ERROR: the library's playlist journal triggers cannot be upgraded (%d): %s; the next start "
                "tries again\n",
                db.result_code(), db.connection().error_message());
    std::fflush(stdout);
    guard.rollback();
    return false;
}

} // namespace core2
