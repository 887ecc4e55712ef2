// Copying a whole database: vacuum, online backup into a file, and the connection mutex the
// copy holds.
#include "database/orm/sqlite.h"

#include <sqlite3.h>

namespace orm {

int sqlite_connection::vacuum()
{
    return exec("VACUUM");
}

bool dbo::backup_to(const std::string& path, const std::string& schema_name)
{
    if (!set_result(connection_.vacuum()))
        return false;
    sqlite_connection copy;
    copy.set_trace(connection_.trace());
    copy.open(path, 0);
    if (copy.failed()) {
        set_result(copy.result_code());
        return false;
    }
    sqlite3_backup* backup =
        sqlite3_backup_init(copy.handle(), "main", connection_.handle(), schema_name.c_str());
    if (!backup) {
        set_result(copy.check(sqlite3_errcode(copy.handle())));
        return false;
    }
    int code;
    do
        code = sqlite3_backup_step(backup, -1);
    while (code == SQLITE_OK);
    sqlite3_backup_finish(backup);
    copy.close();
    set_result(code == SQLITE_DONE ? SQLITE_OK : code);
    return code == SQLITE_DONE;
}

connection_lock::connection_lock(dbo& db)
    : mutex_(db.connection().handle() ? sqlite3_db_mutex(db.connection().handle()) : nullptr)
{
    // Null for a connection opened without a mutex of its own; SQLite accepts that.
    sqlite3_mutex_enter(mutex_);
}

connection_lock::~connection_lock()
{
    sqlite3_mutex_leave(mutex_);
}

} // namespace orm
