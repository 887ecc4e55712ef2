#include "core/sync/clean_duplicates_command.h"

#include "core/db/dbo_manager.h"
#include "database/library/tables.h"

#include <cstdio>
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
    std::vector<change_log_row> last;
    if (!db.query_all("SELECT * FROM change_log ORDER BY cl_id DESC LIMIT 1", last)) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: sql1 failed\n");
        transaction.rollback();
        return;
    }
    if (last.empty()) {
        std::printf("clean_duplicates_from_sync_command::execute: ERROR: no items selected\n");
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
