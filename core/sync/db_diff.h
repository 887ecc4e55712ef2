// Export of a library database's changes into a diff database file: the rows changed since
// a change-log id with the store's kv_store and sync_points, or a whole copy of the store
// when there was no earlier sync. The other store merges the file with sync_manager::merger.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace orm {
class dbo;
}

namespace core2::sync_manager {

using id_set = std::set<std::uint32_t>;

// Writes the diff of `source` since change-log id `since` into a new file at `path` (UTF-8),
// on the calling thread's connection to `source`; `trace` turns on the SQL trace of the
// file's own connection. Results: n >= 0 rows of change_log exported (0: nothing changed),
// 1 a whole copy when `since` is 0, -1 the whole copy failed, -2 the file cannot be
// attached, -3 a copy statement failed. An existing file at `path` is not removed.
int db_diff(orm::dbo& source, const std::string& path, std::int64_t since, bool trace);

// The library tables a diff holds and a merge reads.
extern const char* const library_tables[9];

// True when every one of `library_tables` in `db`'s main schema is an ordinary table (no
// view, no virtual table); else false with the first other name in `bad`. Outside files are
// checked with it before any of their rows is read.
bool ordinary_tables(orm::dbo& db, std::string& bad);

// Runs `sql` followed by " (id,id,...)" with the ids in ascending order; true at once for
// an empty set.
bool exec_with_id_list(orm::dbo& source, const std::string& sql, const id_set& ids);

} // namespace core2::sync_manager
