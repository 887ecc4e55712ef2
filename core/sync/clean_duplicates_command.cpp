/*
 * Takes the synchronised twins of local songs out of one database within a single transaction. It
 * notes the newest journal id, points playlist entries at the local copies, deletes the twins and
 * finally drops the journal rows above the noted id. The order matters: the id must be read before
 * any write, and the entries must move before their songs go. Any failing step rolls everything
 * back.
 */
#include "core/sync/clean_duplicates_command.h"

#include "core/db/dbo_manager.h"
#include "database/library/tables.h"

#include <cstdio>
#include <string>
#include <vector>

namespace core2 {

void clean_duplicates_from_sync_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    orm::transaction_guard transaction(db);
    if (!transaction.began()) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: cannot begin a transaction\n");
        return;
    }
    // The mark for the last step. If the newest row is 120 and the changes below add 121 to 125,
    // exactly those five are removed at the end.
    std::vector<change_log_row> last;
    if (!db.query_all("SELECT * FROM change_log ORDER BY cl_id DESC LIMIT 1", last)) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: sql1 failed\n");
        transaction.rollback();
        return;
    }
    // An empty journal gives no mark, so the job ends here without touching a song.
    if (last.empty()) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: no items selected\n");
        transaction.rollback();
        return;
    }
    // The playlist entries (and their journal rows) of a synced copy move to the local copy
    // that is kept, so that the delete below takes no entry with it: the entry's song keeps
    // its title and content hash, by which the other stores know it.
    auto kept = [](const std::string& song) {
        // Several local songs may match; MIN picks the lowest id, so entries and journal rows
        // agree on one. The coalesce lets untitled songs match, as NULL joined to a hash would be
        // NULL and equal nothing. A NULL hash still matches nothing.
        return "(SELECT MIN(l.song_id) FROM songs l, songs d WHERE d.song_id = " + song +
               " AND l.song_sp_id IS NULL AND coalesce(l.song_title,'')||l.song_content_hash = "
               "coalesce(d.song_title,'')||d.song_content_hash)";
    };
    const std::string duplicates =
        "(SELECT song_id FROM songs WHERE song_sp_id IS NOT NULL AND coalesce(song_title,'')||song_content_hash "
        "IN (SELECT coalesce(song_title,'')||song_content_hash FROM songs WHERE song_sp_id IS NULL))";
    if (!db.exec("UPDATE playlist_songs SET pls_song_id = " + kept("playlist_songs.pls_song_id") +
                 " WHERE pls_song_id IN " + duplicates) ||
        !db.exec("UPDATE change_log SET cl_rowid_related = " + kept("change_log.cl_rowid_related") +
                 " WHERE cl_object_type = 2 AND cl_rowid_related IN " + duplicates)) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: moving the playlist entries failed\n");
        transaction.rollback();
        return;
    }
    if (!db.exec("DELETE FROM songs WHERE song_sp_id IS NOT NULL AND "
                 "coalesce(song_title,'')||song_content_hash IN "
                 "(SELECT coalesce(song_title,'')||song_content_hash FROM songs WHERE song_sp_id IS NULL)")) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: sql2 failed\n");
        transaction.rollback();
        return;
    }
    // The fixed text takes 37 characters and a 64-bit number at most 20, so 96 bytes hold it with
    // room to spare.
    char sql[96];
    std::snprintf(sql, sizeof sql, "DELETE FROM change_log WHERE cl_id > %lli",
                  static_cast<long long>(last.front().cl_id));
    if (!db.exec(sql)) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: sql3 failed\n");
        transaction.rollback();
        return;
    }
    if (!transaction.commit())
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: COMMIT failed\n");
}

} // namespace core2
