// Two library databases that start from one import and then change apart, for the sync
// tests and benchmarks: separate files with store ids of their own, a seeded generator of
// independent changes (songs added, retagged, deleted; playlists created, renamed, edited),
// a sync of one into the other through a diff file, and a comparable picture of a library.
#pragma once

#include "database/orm/sqlite.h"
#include "support/library_fixture.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace libtest {

using library_db = orm::proxied_dbo<orm::sqlite_copy_proxy>;

// Opens (and, for a new file, creates with triggers and a new store id) a library database.
std::unique_ptr<library_db> open_library(const std::string& path);
// Sets the time of the journal rows above `after_cl_id` (the merge orders edits by it).
void stamp_journal(orm::dbo& db, std::int64_t after_cl_id, std::int64_t timestamp);
std::int64_t last_change(orm::dbo& db);
// A small library without recognized songs.
library_shape small_shape(int songs, int playlists, int songs_per_playlist);

struct change_plan
{
    std::uint32_t seed = 1;
    // Names of new songs and playlists carry it, so that two sides never make the same one.
    std::string side = "a";
    int added = 6, retagged = 6, deleted = 4;
    bool playlist_edits = true;
    // Rename the first playlist to this name (empty: no rename).
    std::string rename_first_to;
    // The time stamped onto this round's journal rows.
    std::int64_t timestamp = 0;
};

struct change_record
{
    // "tag text|hash" of each deleted song.
    std::vector<std::string> deleted;
};

// Applies one round of seeded changes to `db`.
change_record change_library(orm::dbo& db, const change_plan& plan);

// The store's sync marks for `other_store` as `db` holds them (0, 0 when it has none).
std::pair<std::int64_t, std::int64_t> sync_marks(orm::dbo& db, const std::string& other_store);
std::string store_id_of(orm::dbo& db);

struct sync_result
{
    int diff = 0; // the diff's result
    bool merged = false;
    std::vector<std::string> deleted_files;
};

// Merges `from`'s changes since `into`'s remote mark for it into `into`, through a diff file
// at `diff_path` (removed before and after).
sync_result sync_into(orm::dbo& from, orm::dbo& into, const std::string& diff_path);

// Songs as "tag text|hash|title|genre|year|artist|album" and playlists as "name: tag|hash,
// ..." with the entries sorted, all sorted: equal for two stores with the same content.
std::vector<std::string> library_picture(orm::dbo& db);
// Every row of the library tables, the journal included, table by table in row-id order, as
// "table|value|value|...". Store ids become the names `stores` gives them; whole numbers of
// `now_from` or later (times this run wrote) read "now". Equal for two libraries that the same
// steps made, row for row and journal entry for journal entry.
std::vector<std::string> library_rows(orm::dbo& db, const std::map<std::string, std::string>& stores,
                                      std::int64_t now_from);
// FNV-1a (64 bits) of the lines, each ended by a newline.
std::uint64_t lines_digest(const std::vector<std::string>& lines);

// Playlists whose positions are not exactly 1..n.
std::vector<std::string> playlists_with_gaps(orm::dbo& db);

} // namespace libtest
