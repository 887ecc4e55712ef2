// Creation of a library database: every table of the library with its indexes, the
// triggers that keep counts, frozen song copies and the change log, the store's identity
// and android_metadata, all in one transaction.
#pragma once

#include <string>
#include <vector>

namespace orm {
class dbo;
}

namespace core2 {

// The kv_store key whose value "true" marks a database whose songs keep their files' own
// last write times in "song_last_modify_date"; earlier databases kept the moment the row was
// last written there, and the importers upgrade them once.
extern const char* const song_times_mark_key;

// Creates the schema on `db`; with a store id also writes "store_id" and "store_type" into
// kv_store, and marks the new store as keeping its files' own times. Everything happens in
// one transaction (or in the caller's open one): on a failure nothing is left behind, an
// "ERROR: " line is printed and false returned.
bool create_schema(orm::dbo& db, const char* store_id, int store_type, bool with_triggers);
bool create_schema_with_triggers(orm::dbo& db, const std::string& store_id, int store_type);
// The empty copy the database merge works in: no triggers, no identity rows.
bool create_schema_without_triggers(orm::dbo& db);

// The 23 hand-written trigger texts, in the order they are created.
const std::vector<std::string>& library_trigger_texts();

// Brings the journal triggers of a library made by an earlier version up to this version's
// texts, in one transaction; a database without them (kept without triggers) stays so. True
// when they are this version's, upgraded now or before; false, with an "ERROR: " line, when
// they could not be read or replaced (the next open tries again).
bool upgrade_library_triggers(orm::dbo& db);

// Makes the descriptions of the library's tables, which live until the program's end. Whatever
// reads rows while the program ends (the library's queue) calls it before it is made itself,
// so that the descriptions outlive it.
void describe_library_tables();

} // namespace core2
