// Reads a library file from outside the program, as another process would.
#pragma once

#include <sqlite3.h>
#include <string>

namespace test_support {

// The first column of the first row of `sql` in the database file at `path`, read on a read-only
// connection of its own; `none` when the file cannot be read or the query gives no row. A commit
// under way (an import's batch) is waited for rather than failed on.
inline std::string first_value(const std::string& path, const char* sql, const std::string& none = "(none)")
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string text = none;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 60000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

} // namespace test_support
