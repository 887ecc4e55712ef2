#include "core/sync/merger.h"

#include "core/sync/db_diff.h"
#include "database/library/schema.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <sqlite3.h>
#include <thread>

namespace core2::sync_manager {

namespace {

// The songs of a store with their tag text, the key both stores order and pair them by.
const char* const const_songs_list =
    "SELECT const_songs.*, artists.*, albums.*, sync_points.*, (const_songs.song_title || "
    "COALESCE(artists.artist_name, '')) AS song_tag_used FROM const_songs LEFT JOIN albums ON "
    "const_songs.song_album_id = albums.album_id INNER JOIN artists ON const_songs.song_artist_id = "
    "artists.artist_id LEFT JOIN sync_points ON const_songs.song_sp_id = sync_points.sp_id";

// The same list with only what the pairing needs: key, content hash, store and tag text.
const char* const song_keys_list =
    "SELECT const_songs.song_id, const_songs.song_content_hash, sync_points.sp_name, (const_songs.song_title || "
    "COALESCE(artists.artist_name, '')) AS song_tag_used FROM const_songs INNER JOIN artists ON "
    "const_songs.song_artist_id = artists.artist_id LEFT JOIN sync_points ON const_songs.song_sp_id = "
    "sync_points.sp_id";

// A song with its current tags and its latest journaled change (cl_id 0: none).
const char* const song_with_change =
    "SELECT songs.*, artists.*, albums.*, change_log.* FROM songs LEFT JOIN albums ON songs.song_album_id = "
    "albums.album_id INNER JOIN artists ON songs.song_artist_id = artists.artist_id LEFT JOIN change_log ON "
    "songs.song_id = change_log.cl_rowid AND change_log.cl_object_type = 3 WHERE songs.song_id = ?";

const char* const playlist_songs_list =
    "SELECT playlist_songs.pls_song_order, const_songs.*, (const_songs.song_title || "
    "COALESCE(artists.artist_name, '')) AS song_tag_used FROM const_songs LEFT JOIN artists ON "
    "const_songs.song_artist_id = artists.artist_id INNER JOIN playlist_songs ON playlist_songs.pls_song_id "
    "= "
    "const_songs.song_id WHERE playlist_songs.pls_playlist_id = ?";

// Whether a store took a song of one identity (?1 content hash, ?2 tag text) out of playlist ?3
// after journal row ?4, at time ?5 or later. The journal names the song by its row id; a song
// deleted since (its entries went with it) is known by its deletion row, so that a song that
// was put back as a new row still finds the removals of its entries.
#define ENTRY_REMOVED                                                                                       \
    "EXISTS (SELECT 1 FROM change_log e WHERE e.cl_object_type = 2 AND e.cl_operation = 3 AND e.cl_rowid " \
    "= ?3 AND e.cl_id > ?4 AND e.cl_timestamp >= ?5 AND (e.cl_rowid_related IN (SELECT c.song_id FROM "     \
    "const_songs c INNER JOIN artists a ON c.song_artist_id = a.artist_id WHERE c.song_content_hash = ?1 "  \
    "AND (c.song_title || COALESCE(a.artist_name, '')) = ?2) OR e.cl_rowid_related IN (SELECT d.cl_rowid "  \
    "FROM change_log d WHERE d.cl_object_type = 3 AND d.cl_operation = 3 AND d.cl_rowid_related = ?1 AND "  \
    "d.cl_description = ?2)))"

const char* const song_deletions =
    "SELECT cl_description, cl_rowid_related FROM change_log WHERE cl_object_type = 3 AND cl_operation = 3 "
    "AND cl_id > ? AND cl_id <= ?";


struct listed_song
{
    std::int64_t id = 0;
    std::string tag;
    std::int32_t hash = 0;
    std::string store;
};

constexpr int rename_attempts = 1000;
constexpr std::size_t longest_name = 1023;

int compare_songs(const std::string& tag_a, std::int32_t hash_a, const std::string& tag_b,
                  std::int32_t hash_b)
{
    // Bytewise, as SQLite's default collation orders the lists.
    int c = tag_a.compare(tag_b);
    if (c != 0)
        return c;
    return hash_a < hash_b ? -1 : (hash_a > hash_b ? 1 : 0);
}

std::vector<std::string> column_names(orm::dbo& db, const char* table)
{
    std::vector<std::string> names;
    orm::statement st(db.connection(), "SELECT name FROM pragma_table_info(?)");
    st.bind_text(1, table);
    while (st.step() == SQLITE_ROW)
        names.push_back(st.get_column<std::string>(0));
    return names;
}

std::int32_t low32(std::int64_t value)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// A savepoint inside the merge's transaction, for a step that may be undone on its own.
class savepoint
{
public:
    savepoint(orm::dbo& db, const char* name) : db_(db), name_(name)
    {
        began_ = db_.exec(std::string("SAVEPOINT ") + name_);
    }
    ~savepoint()
    {
        if (began_)
            db_.exec(std::string("RELEASE ") + name_);
    }
    bool began() const { return began_; }
    void undo() { db_.exec(std::string("ROLLBACK TO ") + name_); }

private:
    orm::dbo& db_;
    const char* name_;
    bool began_;
};

// A bigger page cache for the length of a merge, put back after it. A first merge writes every
// page of the library in one transaction: with the default cache the pages spill to the file
// and its journal long before the commit. (temp_store stays: changing it drops the
// connection's temporary tables.)
class merge_settings
{
public:
    merge_settings(orm::dbo& db, std::int64_t cache_kib) : db_(db)
    {
        if (db_.query_int64("PRAGMA cache_size", previous_cache_) && -cache_kib < previous_cache_)
            cache_raised_ = db_.exec("PRAGMA cache_size = " + std::to_string(-cache_kib));
    }
    ~merge_settings()
    {
        if (cache_raised_)
            db_.exec("PRAGMA cache_size = " + std::to_string(previous_cache_));
    }

private:
    orm::dbo& db_;
    std::int64_t previous_cache_ = 0;
    bool cache_raised_ = false;
};

// One read transaction on the source over the whole merge: the source is read as one state
// (a library database may be written to meanwhile), and each of the many lookups does not
// take and drop the file lock again. Nothing when the caller already opened one.
class read_transaction
{
public:
    explicit read_transaction(orm::dbo& db) : db_(db)
    {
        sqlite3* handle = db_.connection().handle();
        began_ = handle && sqlite3_get_autocommit(handle) && db_.exec("BEGIN");
    }
    ~read_transaction()
    {
        if (began_)
            db_.exec("COMMIT");
    }

private:
    orm::dbo& db_;
    bool began_ = false;
};

// The cache a merge may fill: enough for the pages of a library of a few hundred thousand
// songs. SQLite takes the memory only as pages are read or written.
constexpr std::int64_t merge_cache_kib = 256 * 1024;

// True when the triggers of `db` are exactly the library's own (and there are no temporary
// ones): only then does writing their work by hand give the same rows.
bool library_triggers_only(orm::dbo& db)
{
    std::set<std::string> expected;
    auto expect = [&](std::string text) {
        // SQLite keeps the text without the closing semicolon.
        while (!text.empty() && (text.back() == ';' || text.back() == ' '))
            text.pop_back();
        expected.insert(std::move(text));
    };
    for (const std::string& text : core2::library_trigger_texts())
        expect(text);
    // The position triggers the table descriptions make (playlist entries).
    const std::initializer_list<const orm::table*> tables = {
        &orm::row_table<song_row>::instance(),     &orm::row_table<const_song_row>::instance(),
        &orm::row_table<artist_row>::instance(),   &orm::row_table<album_row>::instance(),
        &orm::row_table<playlist_row>::instance(), &orm::row_table<sync_point_row>::instance(),
        &orm::row_table<change_log_row>::instance()};
    for (const orm::table* table : tables)
        for (const std::string& text : table->trigger_texts())
            expect(text);
    orm::statement st(db.connection(),
                      "SELECT sql, 0 FROM main.sqlite_master WHERE type = 'trigger' UNION ALL "
                      "SELECT sql, 1 FROM temp.sqlite_master WHERE type = 'trigger'");
    std::set<std::string> found;
    while (st.step() == SQLITE_ROW) {
        std::string text = st.get_column<std::string>(0);
        if (st.column_int64(1) != 0 || !expected.count(text))
            return false;
        found.insert(std::move(text));
    }
    return !orm::is_error_code_value(st.result_code()) && found == expected;
}

bool set_triggers(orm::dbo& db, bool on)
{
    sqlite3* handle = db.connection().handle();
    int state = -1;
    return handle && sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &state) == SQLITE_OK &&
           state == (on ? 1 : 0);
}

// Turns the connection's triggers off for its lifetime when `wanted`.
class triggers_off
{
public:
    triggers_off(orm::dbo& db, bool wanted) : db_(db), off_(wanted && set_triggers(db, false)) {}
    ~triggers_off()
    {
        if (off_ && !set_triggers(db_, true))
            std::printf("ERROR: sync_manager::merger: cannot turn the triggers back on\n");
    }
    bool done() const { return off_; }

private:
    orm::dbo& db_;
    bool off_;
};

std::int64_t artist_key(song_row& song)
{
    const artist_row* artist = song.artist_link.peek();
    return artist ? artist->artist_id : 0;
}

std::int64_t album_key(song_row& song)
{
    const album_row* album = song.album_link.peek();
    return album ? album->album_id : 0;
}

// The next row of a song list (`song_keys_list`): its key, content hash, store and tag
// text. A NULL reads as an empty text.
bool next_listed(orm::statement& st, listed_song& row)
{
    if (st.step() != SQLITE_ROW)
        return false;
    row.id = st.column_int64(st.column_index_stable("song_id"));
    row.hash = low32(st.column_int64(st.column_index_stable("song_content_hash")));
    row.store.clear();
    st.get_string(st.column_index_stable("sp_name"), row.store);
    row.tag.clear();
    st.get_string(st.column_index_stable("song_tag_used"), row.tag);
    return true;
}

} // namespace

// A retagged song written with only the columns that may change in its SET list. The whole
// row update rewrites every index of songs and fires the triggers that copy the content hash
// and the service id into the song's frozen copy; when the other columns already hold
// exactly the values the whole update would write (compared under the columns' own
// affinity, as they would be stored), when the frozen copy already holds that hash and id,
// and when the row's links name existing rows (the whole update checks them), the row, the
// frozen copy, the journal and the counts end the same while those indexes and the frozen
// copy are left alone. The tag columns stay in the SET list, so that the journal trigger
// fires as for the whole update. With `links_kept` the artist and album columns are left
// out too (for a song that keeps both). Otherwise no row changes and the caller writes the
// song another way. Binds in the whole update's order (numbered parameters).
class song_tag_updater : public orm::statement_binder<song_row>
{
public:
    song_tag_updater(orm::dbo& db, bool links_kept)
        : statement_binder(db.connection(), narrow_sql(links_kept), orm::bind_mode::update)
    {
    }
    bool usable() { return stmt().is_prepared(); }

    // True when the row was written; false with `code` 101 when the caller must write the
    // song another way, else with the error code.
    bool update(song_row& row, int& code)
    {
        row.describe_columns(*this);
        orm::key_binder keys(stmt(), next_);
        row.describe_columns(keys);
        code = stmt().step();
        sqlite3* handle = connection_->handle();
        bool done = !orm::is_error_code_value(code) && handle && sqlite3_changes(handle) == 1;
        reset();
        return done;
    }

private:
    static std::string narrow_sql(bool links_kept)
    {
        // The whole update reads "UPDATE songs SET a=?,b=?,... WHERE key=?".
        const std::string whole = orm::row_table<song_row>::instance().update_sql();
        std::size_t set = whole.find(" SET "), where = whole.find(" WHERE ");
        if (set == std::string::npos || where == std::string::npos)
            return std::string();
        std::vector<std::string> columns;
        std::string list = whole.substr(set + 5, where - set - 5);
        for (std::size_t from = 0; from <= list.size();) {
            std::size_t comma = std::min(list.find(',', from), list.size());
            std::string item = list.substr(from, comma - from);
            std::size_t mark = item.find("=?");
            if (mark == std::string::npos)
                return std::string();
            columns.push_back(item.substr(0, mark));
            from = comma + 1;
        }
        std::string key = whole.substr(where + 7);
        if (key.size() < 3 || key.compare(key.size() - 2, 2, "=?") != 0 || key.find(' ') != std::string::npos)
            return std::string();
        key.resize(key.size() - 2);
        std::set<std::string> kept = {"song_server_id",      "song_upload_id",    "song_filename",
                                      "song_insertion_date", "song_content_hash", "song_sp_id",
                                      "song_artwork_id"};
        std::string links;
        if (links_kept) {
            kept.insert({"song_artist_id", "song_album_id"});
            links = " AND EXISTS (SELECT 1 FROM artists WHERE artist_id = songs.song_artist_id) AND (song_album_id "
                    "IS NULL OR EXISTS (SELECT 1 FROM albums WHERE album_id = songs.song_album_id))";
        }
        auto number = [&](std::size_t i) { return "?" + std::to_string(i + 1); };
        std::string key_number = number(columns.size());
        std::string assignments, checks, hash, server;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (kept.count(columns[i])) {
                checks += " AND " + columns[i] + " IS " + number(i);
                if (columns[i] == "song_content_hash")
                    hash = number(i);
                else if (columns[i] == "song_server_id")
                    server = number(i);
            } else {
                assignments += (assignments.empty() ? "" : ",") + columns[i] + "=" + number(i);
            }
        }
        if (assignments.empty() || hash.empty() || server.empty() || checks.find("song_sp_id") == std::string::npos ||
            checks.find("song_artwork_id") == std::string::npos)
            return std::string();
        if (links_kept && (checks.find("song_artist_id") == std::string::npos ||
                           checks.find("song_album_id") == std::string::npos || assignments.find("song_title") ==
                                                                                    std::string::npos))
            return std::string();
        return "UPDATE songs SET " + assignments + " WHERE " + key + "=" + key_number + checks + links +
               " AND (song_sp_id IS NULL OR EXISTS (SELECT 1 FROM sync_points WHERE sp_id = songs.song_sp_id)) AND "
               "(song_artwork_id IS NULL OR EXISTS (SELECT 1 FROM artworks WHERE artwork_id = "
               "songs.song_artwork_id)) AND EXISTS (SELECT 1 FROM const_songs c WHERE c.song_id = " +
               key_number + " AND c.song_content_hash IS " + hash + " AND c.song_server_id IS " + server + ")";
    }
};

merger::merger(orm::dbo& source, orm::dbo& target, std::function<bool()> stop)
    : source_(source), target_(target), stop_(std::move(stop)), target_kv_(target)
{
    // A stop reaches a long statement on either database (the source's check, a list of
    // every song, a copy of many rows) within a short step of it, and a wait for another
    // connection's lock on either (the target's commit waits for its readers) at once; such a
    // wait otherwise ends within the connection's own busy timeout, as before.
    if (stop_)
        for (orm::dbo* db : {&source_, &target_})
            if (sqlite3* handle = db->connection().handle()) {
                sqlite3_progress_handler(handle, 1000, &merger::on_progress, this);
                sqlite3_busy_handler(handle, db == &source_ ? &merger::on_source_busy : &merger::on_target_busy,
                                     this);
            }
    // Nothing of the source is read before its tables are known to be stored rows: a view or
    // a virtual table could make any read run without end.
    std::string bad;
    if (!ordinary_tables(source_, bad)) {
        std::printf("ERROR: sync_manager::merger: the source's %s is not an ordinary table\n", bad.c_str());
        return;
    }
    source_kv_.load(source_);
    source_store_ = source_kv_.store_id();
    target_store_ = target_kv_.store_id();
    source_ok_ = check_source();
    if (!source_ok_)
        return;

    artist_by_name_ =
        std::make_unique<orm::statement>(target_.connection(), "SELECT * FROM artists WHERE artist_name = ?");
    artist_without_name_ = std::make_unique<orm::statement>(
        target_.connection(), "SELECT * FROM artists WHERE artist_name IS NULL OR artist_name = ''");
    album_by_name_ = std::make_unique<orm::statement>(
        target_.connection(),
        "SELECT * FROM albums WHERE COALESCE(album_artist_name,'') = COALESCE(?,'') AND album_name = ?");
    source_song_by_id_ = std::make_unique<orm::statement>(
        source_.connection(),
        "SELECT songs.*, artists.*, albums.* FROM songs LEFT JOIN albums ON "
        "songs.song_album_id = albums.album_id INNER JOIN artists ON songs.song_artist_id "
        "= artists.artist_id WHERE songs.song_id = ? ");
    source_const_song_by_id_ = std::make_unique<orm::statement>(
        source_.connection(), std::string(const_songs_list) + " WHERE const_songs.song_id = ?");
    artist_inserter_ = std::make_unique<orm::inserter<artist_row>>(target_, false);
    album_inserter_ = std::make_unique<orm::inserter<album_row>>(target_, false);
    song_inserter_ = std::make_unique<orm::inserter<song_row>>(target_, false);
    song_updater_ = std::make_unique<orm::updater<song_row>>(target_);

    // The target's sync point of the source store, made on the first merge from it.
    orm::statement find(target_.connection(), "SELECT * FROM sync_points WHERE sp_name = ?");
    find.bind_string(1, source_store_);
    sync_point_row existing;
    if (!target_.fetch(find, existing, true)) {
        sync_point_row row(source_kv_.store_type());
        row.sp_name = source_store_;
        orm::transaction_guard guard(target_);
        if (guard.began() && !target_.insert(row))
            guard.rollback();
    }

    load_sync_points(source_, source_points_);
    load_sync_points(target_, target_points_);
    target_.query_int64("SELECT COALESCE(MAX(cl_id), 0) FROM change_log", target_max_cl_);
    source_.query_int64("SELECT COALESCE(MAX(cl_id), 0) FROM change_log", source_max_cl_);
}

merger::~merger()
{
    stop_batch();
    if (stop_)
        for (orm::dbo* db : {&source_, &target_})
            if (sqlite3* handle = db->connection().handle()) {
                sqlite3_progress_handler(handle, 0, nullptr, nullptr);
                const int timeout = db->connection().busy_timeout();
                if (timeout > 0)
                    sqlite3_busy_timeout(handle, timeout);
                else
                    sqlite3_busy_handler(handle, nullptr, nullptr);
            }
}

int merger::on_progress(void* self)
{
    return static_cast<merger*>(self)->stop_asked() ? 1 : 0;
}

int merger::wait_for_lock(orm::dbo& db, int tries) const
{
    constexpr int step_ms = 5;
    if (stop_asked() || tries >= db.connection().busy_timeout() / step_ms)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    return 1;
}

int merger::on_source_busy(void* self, int tries)
{
    auto* m = static_cast<merger*>(self);
    return m->wait_for_lock(m->source_, tries);
}

int merger::on_target_busy(void* self, int tries)
{
    auto* m = static_cast<merger*>(self);
    return m->wait_for_lock(m->target_, tries);
}

bool merger::stopped()
{
    if (!stop_asked())
        return false;
    if (!stop_heard_)
        std::printf("INFO: sync_manager::merger: stopped; the merge is undone and the next sync makes it again\n");
    stop_heard_ = true;
    failed_ = true;
    return true;
}

void merger::fail(const char* what)
{
    if (!failed_ && !stopped())
        std::printf("ERROR: sync_manager::merger: %s (%d: %s)\n", what, target_.result_code(),
                    target_.connection().error_message());
    failed_ = true;
}

bool merger::written(int code)
{
    target_.set_result(code);
    if (!orm::is_error_code_value(code))
        return true;
    if ((code & 0xff) != SQLITE_CONSTRAINT)
        fail("a write on the target failed");
    return false;
}

bool merger::read_to_end(const orm::statement& st)
{
    if (stopped())
        return false;
    if (orm::is_error_code_value(st.result_code())) {
        std::printf("ERROR: sync_manager::merger: reading failed (%d: %s)\n", st.result_code(),
                    st.connection().error_message());
        failed_ = true;
        return false;
    }
    return true;
}

bool merger::check_source()
{
    std::string verdict;
    const bool read = source_.query_string("PRAGMA quick_check", verdict);
    if (stopped())
        return false;
    if (!read || verdict != "ok") {
        std::printf("ERROR: sync_manager::merger: the source is not a sound database (%d: %s)\n",
                    source_.result_code(), verdict.c_str());
        return false;
    }
    for (const char* table : library_tables) {
        std::vector<std::string> expected = column_names(target_, table);
        if (expected.empty() || column_names(source_, table) != expected) {
            std::printf("ERROR: sync_manager::merger: the source's table %s is not a library table\n", table);
            return false;
        }
    }
    if (source_store_.empty() || source_store_ == target_store_) {
        std::printf("ERROR: sync_manager::merger: the source names no store, or the target itself\n");
        return false;
    }
    // Rows the merge relies on: positive playlist ids (old names are kept as negated ids),
    // songs whose links point at rows of their store, entries of existing playlists.
    std::int32_t bad = 0;
    bool counted = source_.query_int("SELECT (SELECT COUNT(*) FROM playlists WHERE playlist_id <= 0) + "
                                     "(SELECT COUNT(*) FROM pragma_foreign_key_check('songs')) + "
                                     "(SELECT COUNT(*) FROM pragma_foreign_key_check('playlist_songs'))",
                                     bad);
    if (!counted || bad != 0) {
        std::printf("ERROR: sync_manager::merger: the source holds rows that break the library's rules\n");
        return false;
    }
    return true;
}

bool merger::load_sync_points(orm::dbo& db, std::map<std::string, sync_point_row>& points)
{
    std::vector<sync_point_row> rows;
    bool ok = db.query_all("SELECT * FROM sync_points", rows);
    for (sync_point_row& row : rows)
        points[row.sp_name] = row;
    return ok;
}

bool merger::merge()
{
    if (!source_ok_)
        return false;
    auto point = target_points_.find(source_store_);
    if (point == target_points_.end()) {
        std::printf("ERROR: sync_manager::merger: the target has no sync point for store %s\n",
                    source_store_.c_str());
        return false;
    }
    working_point_ = point->second;
    local_mark_ = working_point_.sp_last_sync_local;
    remote_mark_ = working_point_.sp_last_sync_remote;

    merge_settings target_settings(target_, merge_cache_kib);
    merge_settings source_settings(source_, merge_cache_kib);
    read_transaction source_state(source_);
    orm::transaction_guard transaction(target_);
    if (!transaction.began()) {
        fail("cannot begin the merge");
        return false;
    }
    bool ok = merge_sync_points() && merge_songs() && update_matched_songs() && add_pending_songs() &&
              remove_deleted_songs() && merge_playlists() && update_marks();
    stop_batch();
    if (!ok || failed_ || stopped()) {
        transaction.rollback();
        deleted_files_.clear();
        std::printf("ERROR: sync_manager::merger: merge from %s undone\n", source_store_.c_str());
        return false;
    }
    if (!transaction.commit()) {
        deleted_files_.clear();
        fail("cannot commit the merge");
        return false;
    }
    return true;
}

// ---- sync points ------------------------------------------------------------------------

bool merger::merge_sync_points()
{
    orm::inserter<sync_point_row> writer(target_, false);
    for (const auto& [name, row] : source_points_) {
        if (target_points_.count(name) == 0 && name != target_store_) {
            sync_point_row copy = row;
            copy.sp_id = 0;
            // The source's local mark is a position in the source's journal, not in the
            // target's: until the target merges that store itself, every change of the
            // target's own journal counts as made since.
            copy.sp_last_sync_local = 0;
            if (written(writer.insert(copy)))
                target_points_.emplace(name, copy);
        } else {
            known_stores_.insert(name);
        }
    }
    return !failed_;
}

// ---- songs ---------------------------------------------------------------------------------

bool merger::merge_songs()
{
    // Songs of equal tag text and hash keep the order of their ids, as the stable sort of a
    // scan in id order gives them; the pairing below depends on it.
    const char* const order = " ORDER BY song_tag_used, const_songs.song_content_hash, const_songs.song_id";
    orm::statement source_list(source_.connection(), std::string(song_keys_list) + order);
    // A source much smaller than the target (a diff of a few changes) is paired with only
    // the target songs that share a content hash with one of its songs or deletions: the
    // other target songs could neither pair nor be deleted, so the result is the same and
    // the cost follows the change.
    std::string hashes;
    bool restricted = few_source_songs(hashes);
    if (failed_)
        return false;
    orm::statement target_list(target_.connection(),
                               std::string(song_keys_list) +
                                   (restricted ? " WHERE const_songs.song_content_hash IN (SELECT value FROM "
                                                 "json_each(?))"
                                               : "") +
                                   order);
    if (restricted)
        target_list.bind_string(1, hashes);
    if (!source_list.is_prepared() || !target_list.is_prepared()) {
        fail("cannot read the song lists");
        return false;
    }
    bool queue_target_only = working_point_.sp_type != 1;
    auto source_only = [&](listed_song& s) {
        if (is_new_to_target(s.store))
            new_songs_.push_back(s.id);
        else
            pending_.push_back({s.id, std::move(s.tag), s.hash});
    };
    auto target_only = [&](listed_song& t) {
        if (queue_target_only)
            target_only_.push_back({t.id, std::move(t.tag), t.hash});
    };

    // Only the key, the tag text and the store of each row are needed here; the rows
    // themselves are read again when a song is written.
    listed_song s, t;
    bool has_s = next_listed(source_list, s);
    bool has_t = next_listed(target_list, t);
    while (has_s && has_t) {
        if (stopped())
            return false;
        if (s.tag.empty()) {
            has_s = next_listed(source_list, s);
            continue;
        }
        if (t.tag.empty()) {
            has_t = next_listed(target_list, t);
            continue;
        }
        int order = compare_songs(s.tag, s.hash, t.tag, t.hash);
        if (order < 0) {
            source_only(s);
            has_s = next_listed(source_list, s);
        } else if (order > 0) {
            target_only(t);
            has_t = next_listed(target_list, t);
        } else {
            matched_.emplace_back(s.id, t.id);
            has_s = next_listed(source_list, s);
            has_t = next_listed(target_list, t);
        }
    }
    for (; has_s; has_s = next_listed(source_list, s))
        if (!s.tag.empty())
            source_only(s);
    for (; has_t; has_t = next_listed(target_list, t))
        if (!t.tag.empty())
            target_only(t);
    if (!read_to_end(source_list) || !read_to_end(target_list))
        return false;

    // The songs of stores the target never saw go in now, after both lists were read.
    bool batched = !new_songs_.empty() && begin_batch();
    for (std::int64_t id : new_songs_)
        if (stopped() || !insert_source_song(id))
            return false;
    new_songs_.clear();
    if (batched && !finish_batch())
        return false;
    return !failed_;
}

bool merger::few_source_songs(std::string& hashes)
{
    std::int64_t source_songs = 0, target_songs = 0;
    if (!source_.query_int64("SELECT COUNT(*) FROM const_songs", source_songs) ||
        !target_.query_int64("SELECT COUNT(*) FROM const_songs", target_songs)) {
        fail("cannot count the songs");
        return false;
    }
    if (source_songs * 4 >= target_songs)
        return false;
    orm::statement st(source_.connection(),
                      "SELECT song_content_hash FROM const_songs UNION SELECT cl_rowid_related "
                      "FROM change_log WHERE cl_object_type = 3 AND cl_operation = 3");
    std::set<std::int32_t> seen;
    while (st.step() == SQLITE_ROW)
        seen.insert(low32(st.column_int64(0)));
    if (!read_to_end(st))
        return false;
    hashes = "[";
    for (std::int32_t hash : seen)
        hashes += (hashes.size() > 1 ? "," : "") + std::to_string(hash);
    hashes += "]";
    return true;
}

bool merger::is_new_to_target(const std::string& store)
{
    // A local song of the source (no sync point) always passes the target's deletion
    // journal, also on the first merge, so that a song the target deleted before it ever
    // synced stays deleted.
    if (store.empty())
        return false;
    return known_stores_.count(store) == 0;
}

template <class Row, class Clear>
bool merger::find_or_insert(orm::statement& lookup, orm::inserter<Row>& writer, Row& row, Clear clear)
{
    Row found;
    if (target_.fetch(lookup, found, true)) {
        row = found;
        return true;
    }
    if (!read_to_end(lookup))
        return false;
    clear(row);
    return written(writer.insert(row));
}

bool merger::map_artist(song_row& song)
{
    const artist_row* artist = song.artist_link.peek();
    if (!artist)
        return false;
    auto it = artist_map_.find(artist->artist_id);
    if (it == artist_map_.end()) {
        std::int64_t source_id = artist->artist_id;
        artist_row row = *artist;
        orm::statement& lookup = row.artist_name.empty() ? *artist_without_name_ : *artist_by_name_;
        if (!row.artist_name.empty())
            lookup.bind_string(1, row.artist_name);
        if (!find_or_insert(lookup, *artist_inserter_, row, [](artist_row& r) {
                r.artist_song_count = 0;
                r.artist_const_song_count = 0;
            }))
            return false;
        // Only the row's key and columns are used: its view of the artist's songs is dropped, so
        // that the copy each song's link takes, and the map's end, cost no view.
        row.songs = orm::interval_view<song_row>();
        it = artist_map_.emplace(source_id, std::move(row)).first;
    }
    song.set_artist(target_, it->second, true);
    return true;
}

bool merger::map_album(song_row& song)
{
    const album_row* album = song.album_link.peek();
    // No album, or a link that holds only its key (the album row is missing from the source).
    if (!album || (album->album_name.empty() && !song.album_link.is_loaded())) {
        song.album_link.reset();
        return true;
    }
    auto it = album_map_.find(album->album_id);
    if (it == album_map_.end()) {
        std::int64_t source_id = album->album_id;
        album_row row = *album;
        album_by_name_->bind_string(1, row.album_artist_name);
        album_by_name_->bind_string(2, row.album_name);
        if (!find_or_insert(*album_by_name_, *album_inserter_, row, [](album_row& r) {
                r.album_internal_info.clear();
                r.album_song_count = 0;
                r.album_const_song_count = 0;
            }))
            return false;
        row.songs = orm::interval_view<song_row>();
        it = album_map_.emplace(source_id, std::move(row)).first;
    }
    song.set_album(target_, it->second, true);
    return true;
}

bool merger::insert_source_song(std::int64_t source_id)
{
    if (batching_ && stored_song_ && !source_edited_.count(source_id))
        return insert_stored(source_id);
    tagged_song_row song;
    source_const_song_by_id_->bind_int64(1, source_id);
    bool found = source_.fetch(*source_const_song_by_id_, song, true);
    if (!read_to_end(*source_const_song_by_id_))
        return false;
    if (found)
        insert_song(song);
    return true;
}

bool merger::insert_stored(std::int64_t source_id)
{
    orm::statement& st = *stored_song_;
    st.bind_int64(1, source_id);
    int code = st.step();
    if (code != SQLITE_ROW) {
        bool ok = read_to_end(st);
        st.reset();
        return ok;
    }
    // Columns: 0-2 server id, upload id, file name; 3 duration; 4-11 tag state, hash,
    // title, genre, copyright, track, disc, year; 12-14 artist, album, sync point.
    std::int64_t artist_id = st.column_int64(12);
    bool has_album = st.column_type(13) != SQLITE_NULL;
    std::int64_t album_id = st.column_int64(13);
    bool has_point = st.column_type(14) != SQLITE_NULL;
    std::int64_t point_id = st.column_int64(14);

    // The artist and album as the song's row links them: looked up (and inserted) the first
    // time each is met, as for a song read whole. A song whose artist row is missing is not
    // listed; one whose album row is missing goes in without an album.
    if (st.column_type(12) == SQLITE_NULL) {
        st.reset();
        return true;
    }
    // 1: `id` is in `map` now; 0: the source has no such row; -1: reading it failed; -2: it
    // could not be mapped.
    auto link = [&](auto& map, std::int64_t id, orm::statement& by_id, auto row, auto attach, auto map_shell) {
        if (map.count(id) != 0)
            return 1;
        by_id.bind_int64(1, id);
        const bool found = source_.fetch(by_id, row, true);
        if (!read_to_end(by_id))
            return -1;
        if (!found)
            return 0;
        song_row shell;
        attach(shell, row);
        if (!map_shell(shell))
            return -2;
        return map.count(id) != 0 ? 1 : 0;
    };
    int linked = link(
        artist_map_, artist_id, *source_artist_by_id_, artist_row(),
        [&](song_row& shell, const artist_row& row) { shell.set_artist(source_, row, true); },
        [&](song_row& shell) { return map_artist(shell); });
    if (linked <= 0) {
        st.reset();
        return linked == 0 ? true : linked == -1 ? false : !failed_;
    }
    const std::int64_t target_artist = artist_map_.find(artist_id)->second.artist_id;
    std::int64_t target_album = 0;
    if (has_album) {
        linked = link(
            album_map_, album_id, *source_album_by_id_, album_row(),
            [&](song_row& shell, const album_row& row) { shell.set_album(source_, row, true); },
            [&](song_row& shell) { return map_album(shell); });
        if (linked < 0) {
            st.reset();
            return linked == -1 ? false : !failed_;
        }
        if (linked == 1)
            target_album = album_map_.find(album_id)->second.album_id;
    }
    const sync_point_row* origin = &working_point_;
    if (has_point) {
        auto name = source_point_names_.find(point_id);
        auto found = target_points_.find(name != source_point_names_.end() ? name->second : std::string());
        if (found != target_points_.end())
            origin = &found->second;
    }

    // The values as the row writers bind them: empty texts as NULL, 32-bit members cut to
    // their low 32 bits, the times of insertion and change now.
    orm::statement& insert = *insert_stored_;
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string text;
    auto bind_text = [&](int to, int from) {
        text.clear();
        st.get_string(from, text);
        if (text.empty())
            insert.bind_null(to);
        else
            insert.bind_string(to, text);
    };
    bind_text(1, 0);
    bind_text(2, 1);
    bind_text(3, 2);
    insert.bind_int64(4, st.column_int64(3));
    insert.bind_int64(5, now);
    insert.bind_int64(6, now);
    insert.bind_int64(7, low32(st.column_int64(4)));
    insert.bind_int64(8, low32(st.column_int64(5)));
    bind_text(9, 6);
    bind_text(10, 7);
    bind_text(11, 8);
    insert.bind_int64(12, low32(st.column_int64(9)));
    insert.bind_int64(13, low32(st.column_int64(10)));
    insert.bind_int64(14, low32(st.column_int64(11)));
    insert.bind_int64(15, target_artist);
    if (target_album != 0)
        insert.bind_int64(16, target_album);
    else
        insert.bind_null(16);
    insert.bind_int64(17, origin->sp_id);
    st.reset();
    code = insert.step();
    insert.reset();
    if (written(code))
        batch_.push_back({target_.connection().last_insert_rowid(), target_artist, target_album, nullptr});
    return !failed_;
}

void merger::insert_song(tagged_song_row& song)
{
    std::int64_t source_id = song.song_id;
    if (!map_artist(song) || !map_album(song))
        return;
    const sync_point_row* point = song.sync_point_link.peek();
    auto origin = point ? target_points_.find(point->sp_name) : target_points_.end();
    // A song from a store the target holds no row for (the target itself) is linked to the
    // store it came through.
    song.set_sync_point(target_, origin != target_points_.end() ? &origin->second : &working_point_, true);
    song.artwork_link.reset();
    // A new song's change time is the moment of the merge, as in a batch of new songs.
    song.song_last_modify_date = static_cast<std::int64_t>(std::time(nullptr));
    // A failed insert leaves the row with its source id: nothing follows for it.
    if (!written(song_inserter_->insert(song)))
        return;
    if (batching_) {
        batch_.push_back({song.song_id, artist_key(song), album_key(song), nullptr});
        // A song whose row the source never changed keeps the tags it went in with.
        if (!source_edited_.count(source_id))
            return;
    }

    song_row current;
    source_song_by_id_->bind_int64(1, source_id);
    bool found = source_.fetch(*source_song_by_id_, current, true);
    if (!read_to_end(*source_song_by_id_) || !found || current.same_tags(song))
        return;
    current.copy_tags(song);
    if (!map_artist(current) || !map_album(current))
        return;
    song.artist_link = current.artist_link;
    song.album_link = current.album_link;
    if (batching_)
        batch_.back().update = std::make_unique<song_row>(song);
    else
        written(song_updater_->update(song));
}

// ---- batches of new songs ------------------------------------------------------------------
//
// Inserting a song fires triggers that copy it into const_songs, journal it and count it for
// its artist and album; moving it to its current tags journals the edit and moves the
// counts. Run once per song, that bookkeeping is most of the cost of a first merge. In a
// batch the songs go in with the target's triggers off, in the same order and so with the
// same ids; artists and albums are looked up and inserted at the same moments as row by
// row. At the end the frozen copies are taken in one statement before any song is moved to
// its current tags, the journal is written in song order (an edited song's insert entry
// taken out again, so that the ids run as the triggers would have given them), and each
// artist's and album's counts change once by the sum.

void merger::prepare_stored()
{
    if (stored_song_ || stored_unusable_)
        return;
    auto song = std::make_unique<orm::statement>(
        source_.connection(),
        "SELECT song_server_id, song_upload_id, song_filename, song_duration, song_tag_state, song_content_hash, "
        "song_title, song_genre, song_copyright, song_track, song_disc_number, song_year, song_artist_id, "
        "song_album_id, song_sp_id FROM const_songs WHERE song_id = ?");
    auto insert = std::make_unique<orm::statement>(
        target_.connection(),
        "INSERT INTO songs (song_server_id, song_upload_id, song_filename, song_duration, song_insertion_date, "
        "song_last_modify_date, song_tag_state, song_content_hash, song_title, song_genre, song_copyright, "
        "song_track, song_disc_number, song_year, song_artist_id, song_album_id, song_sp_id, song_artwork_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)");
    auto artist = std::make_unique<orm::statement>(source_.connection(), "SELECT * FROM artists WHERE artist_id = ?");
    auto album = std::make_unique<orm::statement>(source_.connection(), "SELECT * FROM albums WHERE album_id = ?");
    // A source whose tables lack one of these columns is read row by row.
    if (!song->is_prepared() || !insert->is_prepared() || !artist->is_prepared() || !album->is_prepared()) {
        stored_unusable_ = true;
        return;
    }
    for (const auto& [name, point] : source_points_)
        source_point_names_[point.sp_id] = name;
    stored_song_ = std::move(song);
    insert_stored_ = std::move(insert);
    source_artist_by_id_ = std::move(artist);
    source_album_by_id_ = std::move(album);
}

bool merger::own_triggers()
{
    if (!own_triggers_checked_) {
        own_triggers_ = library_triggers_only(target_);
        own_triggers_checked_ = true;
    }
    return own_triggers_;
}

bool merger::read_source_edits()
{
    if (source_edited_read_)
        return true;
    // Every song whose row differs from its frozen copy in a column the tags compare,
    // or whose album row is missing (its tags then depend on how the link reads).
    orm::statement st(source_.connection(),
                      "SELECT s.song_id FROM songs s INNER JOIN const_songs c ON c.song_id = s.song_id WHERE "
                      "s.song_tag_state IS NOT c.song_tag_state OR s.song_title IS NOT c.song_title OR "
                      "s.song_duration IS NOT c.song_duration OR s.song_genre IS NOT c.song_genre OR "
                      "s.song_copyright IS NOT c.song_copyright OR s.song_track IS NOT c.song_track OR "
                      "s.song_disc_number IS NOT c.song_disc_number OR s.song_year IS NOT c.song_year OR "
                      "s.song_artist_id IS NOT c.song_artist_id OR s.song_album_id IS NOT c.song_album_id OR "
                      "(s.song_album_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM albums WHERE albums.album_id = "
                      "s.song_album_id))");
    while (st.step() == SQLITE_ROW)
        source_edited_.insert(st.column_int64(0));
    if (!read_to_end(st))
        return false;
    source_edited_read_ = true;
    return true;
}

bool merger::begin_batch()
{
    if (!batch_allowed_ || batching_ || failed_)
        return false;
    if (!own_triggers() || !read_source_edits())
        return false;
    std::int64_t first = 0;
    if (!target_.query_int64("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'songs'), 0), "
                             "COALESCE((SELECT MAX(song_id) FROM songs), 0)) + 1",
                             first))
        return false;
    // Rows that already name the ids the new songs get, or counts below zero (an update
    // trigger would delete a row whose counts reach zero), would make the triggers' work
    // differ from the sums written at the end.
    orm::statement stale(target_.connection(),
                         "SELECT EXISTS(SELECT 1 FROM const_songs WHERE song_id >= ?1) OR EXISTS(SELECT 1 FROM "
                         "change_log WHERE cl_rowid >= ?1 AND cl_object_type = 3) OR EXISTS(SELECT 1 FROM artists "
                         "WHERE artist_song_count < 0 OR artist_const_song_count < 0) OR EXISTS(SELECT 1 FROM "
                         "albums WHERE album_song_count < 0 OR album_const_song_count < 0)");
    stale.bind_int64(1, first);
    if (stale.step() != SQLITE_ROW || stale.column_int64(0) != 0)
        return false;
    stale.reset();
    if (!set_triggers(target_, false)) {
        set_triggers(target_, true);
        return false;
    }
    batching_ = true;
    batch_first_id_ = first;
    batch_.clear();
    prepare_stored();
    return true;
}

void merger::stop_batch()
{
    if (!batching_)
        return;
    batching_ = false;
    batch_.clear();
    // Compiled without the triggers: not to be run once they are back.
    insert_stored_.reset();
    stored_song_.reset();
    if (!set_triggers(target_, true))
        fail("cannot turn the triggers back on");
}

bool merger::finish_batch()
{
    if (!batching_)
        return !failed_;
    if (!failed_ && !batch_.empty()) {
        orm::statement copy(target_.connection(), "INSERT INTO const_songs SELECT * FROM songs WHERE song_id >= ?");
        copy.bind_int64(1, batch_first_id_);
        if (!target_.set_result(copy.step()))
            fail("cannot copy the new songs");
    }
    for (batched_song& song : batch_) {
        if (failed_ || stopped())
            break;
        if (song.update && !written(song_updater_->update(*song.update)))
            song.update.reset();
    }

    if (!failed_ && !batch_.empty()) {
        orm::statement inserted(target_.connection(),
                                "INSERT INTO change_log (cl_object_type, cl_operation, cl_rowid, cl_rowid_related) "
                                "SELECT 3, 1, song_id, 0 FROM songs WHERE song_id BETWEEN ? AND ? ORDER BY song_id");
        orm::statement forget(target_.connection(), "DELETE FROM change_log WHERE cl_object_type = 3 AND cl_rowid = ?");
        orm::statement edited(target_.connection(), "INSERT INTO change_log (cl_object_type, cl_operation, cl_rowid, "
                                                    "cl_rowid_related) VALUES(3, 2, ?, 0)");
        auto step = [&](orm::statement& st) {
            bool ok = target_.set_result(st.step());
            st.reset();
            if (!ok)
                fail("cannot journal the new songs");
            return ok;
        };
        std::int64_t from = batch_first_id_;
        for (const batched_song& song : batch_) {
            if (!song.update)
                continue;
            inserted.bind_int64(1, from);
            inserted.bind_int64(2, song.id);
            forget.bind_int64(1, song.id);
            edited.bind_int64(1, song.id);
            if (!step(inserted) || !step(forget) || !step(edited))
                break;
            from = song.id + 1;
        }
        if (!failed_) {
            inserted.bind_int64(1, from);
            inserted.bind_int64(2, batch_.back().id);
            step(inserted);
        }
    }

    if (!failed_) {
        // Per artist or album: (song count, const song count) to add.
        std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> artists, albums;
        for (batched_song& song : batch_) {
            ++artists[song.artist].first;
            ++artists[song.artist].second;
            if (song.album != 0) {
                ++albums[song.album].first;
                ++albums[song.album].second;
            }
            if (!song.update)
                continue;
            std::int64_t artist = artist_key(*song.update), album = album_key(*song.update);
            if (artist != song.artist) {
                --artists[song.artist].first;
                ++artists[artist].first;
            }
            if (album != song.album) {
                if (song.album != 0)
                    --albums[song.album].first;
                if (album != 0)
                    ++albums[album].first;
            }
        }
        orm::statement artist_counts(target_.connection(),
                                     "UPDATE artists SET artist_song_count = artist_song_count + ?, "
                                     "artist_const_song_count = artist_const_song_count + ? WHERE artist_id = ?");
        orm::statement album_counts(target_.connection(),
                                    "UPDATE albums SET album_song_count = album_song_count + ?, "
                                    "album_const_song_count = album_const_song_count + ? WHERE album_id = ?");
        for (auto* counts : {&artists, &albums}) {
            orm::statement& st = counts == &artists ? artist_counts : album_counts;
            for (const auto& [id, add] : *counts) {
                if (add.first == 0 && add.second == 0)
                    continue;
                st.bind_int64(1, add.first);
                st.bind_int64(2, add.second);
                st.bind_int64(3, id);
                bool ok = target_.set_result(st.step());
                st.reset();
                if (!ok) {
                    fail("cannot count the new songs");
                    break;
                }
            }
        }
    }
    stop_batch();
    return !failed_;
}

bool merger::update_matched_songs()
{
    orm::statement source_song(source_.connection(), song_with_change);
    orm::statement target_song(target_.connection(), song_with_change);
    orm::statement carry_time(target_.connection(),
                              "UPDATE change_log SET cl_timestamp = ? WHERE cl_object_type = 3 AND cl_rowid = ?");
    for (const auto& [source_id, target_id] : matched_) {
        if (stopped())
            return false;
        song_row s, t;
        change_log_row s_change, t_change;
        source_song.bind_int64(1, source_id);
        target_song.bind_int64(1, target_id);
        bool has_s = source_.fetch(source_song, s, s_change, true);
        bool has_t = target_.fetch(target_song, t, t_change, true);
        if (!read_to_end(source_song) || !read_to_end(target_song))
            return false;
        if (!has_s || !has_t || s_change.cl_id == 0)
            continue;
        // The later change wins; a tie keeps the target's tags.
        if (t_change.cl_id != 0 && s_change.cl_timestamp <= t_change.cl_timestamp)
            continue;
        if (s.same_tags(t))
            continue;
        if (!map_artist(s) || !map_album(s)) {
            if (failed_)
                return false;
            continue;
        }
        t.artist_link = s.artist_link;
        t.album_link = s.album_link;
        s.copy_tags(t);
        if (s.song_server_id != t.song_server_id) {
            t.song_server_id = s.song_server_id;
            t.artwork_link.reset();
        }
        if (!written(update_tags(t))) {
            if (failed_)
                return false;
            continue;
        }
        // The journal row keeps the time of the edit it carries, not the time of this merge:
        // the later edit wins on every store only if each store compares the edits' own times.
        carry_time.bind_int64(1, s_change.cl_timestamp);
        carry_time.bind_int64(2, t.song_id);
        written(carry_time.step());
        carry_time.reset();
        if (failed_)
            return false;
    }
    matched_.clear();
    return true;
}

int merger::update_tags(song_row& song)
{
    if (narrow_allowed_ && !tag_updater_ && own_triggers()) {
        auto same_links = std::make_unique<song_tag_updater>(target_, true);
        auto updater = std::make_unique<song_tag_updater>(target_, false);
        if (same_links->usable() && updater->usable()) {
            same_links_updater_ = std::move(same_links);
            tag_updater_ = std::move(updater);
        } else {
            narrow_allowed_ = false;
        }
    }
    if (tag_updater_ && narrow_allowed_) {
        int code = 0;
        if (same_links_updater_->update(song, code) || orm::is_error_code_value(code))
            return code;
        if (tag_updater_->update(song, code) || orm::is_error_code_value(code))
            return code;
    }
    return song_updater_->update(song);
}

bool merger::load_deletions(orm::dbo& db, std::int64_t from, std::int64_t to,
                            std::set<std::pair<std::string, std::int32_t>>& deletions)
{
    orm::statement st(db.connection(), song_deletions);
    st.bind_int64(1, from);
    st.bind_int64(2, to);
    while (st.step() == SQLITE_ROW)
        deletions.emplace(st.get_column<std::string>(0), low32(st.column_int64(1)));
    return read_to_end(st);
}

bool merger::add_pending_songs()
{
    if (pending_.empty())
        return true;
    // What the target deleted since the last merge from this store stays out.
    std::set<std::pair<std::string, std::int32_t>> deleted;
    if (!load_deletions(target_, local_mark_, target_max_cl_, deleted))
        return false;
    bool batched = begin_batch();
    for (const song_entry& entry : pending_) {
        if (stopped())
            return false;
        if (deleted.count({entry.tag, entry.hash}))
            continue;
        if (!insert_source_song(entry.id) || failed_)
            return false;
    }
    pending_.clear();
    return !batched || finish_batch();
}

bool merger::remove_deleted_songs()
{
    if (target_only_.empty())
        return true;
    std::set<std::pair<std::string, std::int32_t>> deleted;
    if (!load_deletions(source_, remote_mark_, source_max_cl_, deleted))
        return false;
    orm::statement find(target_.connection(),
                        "SELECT song_sp_id, song_filename FROM songs WHERE song_id = ?");
    orm::statement remove(target_.connection(), "DELETE FROM songs WHERE song_id = ?");
    for (const song_entry& entry : target_only_) {
        if (stopped())
            return false;
        if (!deleted.count({entry.tag, entry.hash}))
            continue;
        find.bind_int64(1, entry.id);
        int code = find.step();
        bool local = code == SQLITE_ROW && find.column_type(0) == SQLITE_NULL;
        std::string file = code == SQLITE_ROW ? find.get_column<std::string>(1) : std::string();
        find.reset();
        if (!read_to_end(find))
            return false;
        if (code != SQLITE_ROW)
            continue;
        remove.bind_int64(1, entry.id);
        bool removed = written(remove.step());
        remove.reset();
        if (failed_)
            return false;
        if (removed && local)
            deleted_files_.push_back(file);
    }
    target_only_.clear();
    return true;
}

bool merger::update_marks()
{
    std::int64_t local = 1;
    if (!target_.query_int64("SELECT COALESCE(MAX(cl_id), 1) FROM change_log", local)) {
        fail("cannot read the target's journal");
        return false;
    }
    target_max_cl_ = local;
    working_point_.sp_last_sync_local = local;
    if (source_max_cl_ > working_point_.sp_last_sync_remote)
        working_point_.sp_last_sync_remote = source_max_cl_;
    orm::updater<sync_point_row> writer(target_);
    int code = writer.update(working_point_);
    if (orm::is_error_code_value(code)) {
        target_.set_result(code);
        fail("cannot move the sync marks");
        return false;
    }
    return true;
}

// ---- playlists -----------------------------------------------------------------------------

bool merger::collect_playlists(orm::dbo& db, playlist_side& side, std::int64_t mark, const std::string& peer,
                               std::int64_t peer_mark)
{
    // A merge marks the renames and deletions it writes with the sync point of the store it
    // merged (see merge_playlists). They carry that store's names as they stood at the end of
    // its journal the merge read, at most `db`'s remote mark for it.
    std::int64_t merged_point = 0;
    {
        orm::statement point(db.connection(),
                             "SELECT sp_id, sp_last_sync_remote FROM sync_points WHERE sp_name = ?");
        point.bind_string(1, peer);
        if (point.step() == SQLITE_ROW && point.column_int64(1) <= peer_mark)
            merged_point = point.column_int64(0);
        if (!read_to_end(point))
            return false;
    }
    // What the journal since the mark tells of each playlist: made since, the name it had
    // before its first rename (its name at the mark), the time of its latest rename, and the
    // name it was deleted under.
    struct journaled
    {
        bool made = false;
        std::optional<std::string> first_old_name;
        std::optional<std::int64_t> renamed_at;
        std::optional<std::string> deleted_as;
    };
    std::map<std::int64_t, journaled> journal;
    {
        orm::statement rows(
            db.connection(),
            "SELECT cl_operation, cl_rowid, cl_description, cl_timestamp, cl_rowid_related FROM change_log "
            "WHERE cl_object_type = 1 AND cl_id > ? ORDER BY cl_id");
        rows.bind_int64(1, mark);
        while (rows.step() == SQLITE_ROW) {
            const std::int64_t operation = rows.column_int64(0);
            if (merged_point != 0 && operation != change_log_row::operation_insert &&
                rows.column_int64(4) == merged_point)
                continue;
            journaled& entry = journal[rows.column_int64(1)];
            switch (operation) {
            case change_log_row::operation_insert:
                // A merge's copy of the peer's playlist names the peer's store.
                entry.made = peer.empty() || rows.get_column<std::string>(2) != peer;
                break;
            case change_log_row::operation_update:
                if (!entry.first_old_name)
                    entry.first_old_name = rows.get_column<std::string>(2);
                entry.renamed_at = rows.column_int64(3);
                break;
            case change_log_row::operation_delete:
                entry.deleted_as = rows.get_column<std::string>(2);
                break;
            default:
                break;
            }
        }
        if (!read_to_end(rows))
            return false;
    }
    std::set<std::int64_t> live_ids;
    {
        orm::statement live(db.connection(),
                            "SELECT playlist_id, playlist_name FROM playlists ORDER BY playlist_name");
        while (live.step() == SQLITE_ROW) {
            playlist_state playlist;
            playlist.id = live.column_int64(0);
            playlist.name = live.get_column<std::string>(1);
            auto entry = journal.find(playlist.id);
            if (entry == journal.end()) {
                playlist.known = playlist.name;
            } else if (!entry->second.made) {
                playlist.known = entry->second.first_old_name.value_or(playlist.name);
                playlist.renamed_at = entry->second.renamed_at;
            }
            live_ids.insert(playlist.id);
            side.live.push_back(std::move(playlist));
        }
        if (!read_to_end(live))
            return false;
    }
    // A playlist made and deleted since the mark was never seen by the other store.
    for (const auto& [id, entry] : journal) {
        if (!entry.deleted_as || entry.made || live_ids.count(id))
            continue;
        playlist_state playlist;
        playlist.id = id;
        playlist.name = *entry.deleted_as;
        playlist.known = entry.first_old_name.value_or(playlist.name);
        side.deleted.push_back(std::move(playlist));
    }
    return true;
}

bool merger::merge_playlists()
{
    // The names both stores last shared: the source's as the target merged them (at the remote
    // mark) and the target's right after that merge (at the local mark); and the target's as
    // the source last merged them (up to the source's remote mark for the target) and the
    // source's right after that merge (its local mark for the target). The second holds what
    // the source took from the target since the target merged it, as when both merged at once.
    playlist_side source, target;
    if (!collect_playlists(source_, source, remote_mark_, target_store_, local_mark_) ||
        !collect_playlists(target_, target, local_mark_, source_store_, remote_mark_))
        return false;
    auto overlay = [](playlist_side& side, const playlist_side& back) {
        std::map<std::int64_t, const playlist_state*> live, deleted;
        for (const playlist_state& p : back.live)
            live[p.id] = &p;
        for (const playlist_state& p : back.deleted)
            deleted[p.id] = &p;
        for (playlist_state& p : side.live)
            if (auto found = live.find(p.id); found != live.end()) {
                p.back_known = found->second->known;
                p.back_renamed_at = found->second->renamed_at;
            }
        for (playlist_state& p : side.deleted)
            if (auto found = deleted.find(p.id); found != deleted.end()) {
                p.back_known = found->second->known;
                deleted.erase(found);
            }
        // Made after the mark and deleted after the other one.
        for (const auto& [id, p] : deleted) {
            playlist_state gone = *p;
            gone.back_known = gone.known;
            gone.known.reset();
            side.deleted.push_back(std::move(gone));
        }
    };
    if (auto seen = source_points_.find(target_store_); seen != source_points_.end()) {
        const std::int64_t source_back = seen->second.sp_last_sync_local;
        const std::int64_t target_back =
            std::clamp<std::int64_t>(seen->second.sp_last_sync_remote, 0, target_max_cl_);
        // The source's journal is here only from the remote mark on.
        if (source_back >= remote_mark_) {
            playlist_side source_at_back, target_at_back;
            if (!collect_playlists(source_, source_at_back, source_back, target_store_, target_back) ||
                !collect_playlists(target_, target_at_back, target_back, source_store_, source_back))
                return false;
            overlay(source, source_at_back);
            overlay(target, target_at_back);
        }
    }

    // The target's playlists by the names the source last saw, and by their current name. Each
    // is paired with one source playlist at most.
    std::map<std::string, playlist_state*> by_known, by_back_known, by_name;
    for (playlist_state& playlist : target.live) {
        if (playlist.known)
            by_known.emplace(*playlist.known, &playlist);
        if (playlist.back_known)
            by_back_known.emplace(*playlist.back_known, &playlist);
        by_name.emplace(playlist.name, &playlist);
    }
    auto unpaired = [](const std::map<std::string, playlist_state*>& map, const std::string& name) {
        auto found = map.find(name);
        return found != map.end() && !found->second->paired && !found->second->claimed ? found->second
                                                                                       : nullptr;
    };
    auto pair = [](playlist_state& s, playlist_state& t, int via) {
        s.paired = t.id;
        t.paired = s.id;
        s.via = via;
    };
    auto claim = [](playlist_state& gone, playlist_state& t) {
        t.claimed = true;
        gone.paired = t.id;
    };

    // A playlist the source knew under a name the target also knew it by is that playlist,
    // whatever either side called it since; a deletion reaches it by that name too. The names
    // at the marks first, then those at the other marks.
    for (playlist_state& gone : source.deleted)
        if (gone.known)
            if (playlist_state* t = unpaired(by_known, *gone.known))
                claim(gone, *t);
    for (playlist_state& s : source.live)
        if (s.known)
            if (playlist_state* t = unpaired(by_known, *s.known))
                pair(s, *t, 1);
    for (playlist_state& gone : source.deleted)
        if (!gone.paired && gone.back_known)
            if (playlist_state* t = unpaired(by_back_known, *gone.back_known))
                claim(gone, *t);
    for (playlist_state& s : source.live)
        if (!s.paired && s.back_known)
            if (playlist_state* t = unpaired(by_back_known, *s.back_known))
                pair(s, *t, 2);
    // Then by the names they bear now: a deletion only where the target kept the name since
    // the mark (the source had it from the target), a playlist wherever the name is free.
    for (playlist_state& gone : source.deleted)
        if (!gone.paired && (gone.known || gone.back_known))
            if (playlist_state* t = unpaired(by_name, gone.name); t && t->known == t->name)
                claim(gone, *t);
    // The target deleted the playlist the source knew since the last merge: another of the
    // target's that bears its name now is not it.
    std::set<std::string> deleted_in_target, deleted_in_target_back;
    for (const playlist_state& gone : target.deleted) {
        if (gone.known)
            deleted_in_target.insert(*gone.known);
        if (gone.back_known)
            deleted_in_target_back.insert(*gone.back_known);
    }
    auto deleted_by_target = [&](const playlist_state& s) {
        return (s.known && (deleted_in_target.count(*s.known) || deleted_in_target.count(s.name))) ||
               (s.back_known && deleted_in_target_back.count(*s.back_known));
    };
    for (playlist_state& s : source.live)
        if (!s.paired && !deleted_by_target(s))
            if (playlist_state* t = unpaired(by_name, s.name))
                pair(s, *t, 3);
    if (stopped())
        return false;

    // What this merge writes of the playlists follows the journal's end here.
    std::int64_t journal_end = 0;
    if (!target_.query_int64("SELECT COALESCE(MAX(cl_id), 0) FROM change_log", journal_end)) {
        fail("cannot read the journal's end");
        return false;
    }
    {
        orm::statement remove(target_.connection(), "DELETE FROM playlists WHERE playlist_id = ?");
        for (const playlist_state& t : target.live) {
            if (!t.claimed)
                continue;
            remove.bind_int64(1, t.id);
            written(remove.step());
            remove.reset();
            if (failed_ || stopped())
                return false;
        }
    }

    std::map<std::int64_t, std::pair<const playlist_state*, const playlist_state*>> pairs;
    for (const playlist_state& t : target.live)
        if (t.paired)
            for (const playlist_state& s : source.live)
                if (s.id == t.paired)
                    pairs[s.id] = {&s, &t};
    std::vector<std::pair<std::int64_t, std::string>> renames;
    for (const auto& [source_id, pairing] : pairs) {
        const auto& [s, t] = pairing;
        merge_playlist(s->id, t->id);
        if (failed_ || stopped())
            return false;
        // The newer rename wins; a tie keeps the source's name.
        const auto& source_time = s->via == 2 ? s->back_renamed_at : s->renamed_at;
        const auto& target_time = s->via == 2 ? t->back_renamed_at : t->renamed_at;
        if (source_time && !(target_time && *target_time > *source_time) && s->name != t->name)
            renames.emplace_back(t->id, s->name);
    }
    rename_playlists(std::move(renames));
    if (failed_ || stopped())
        return false;

    // The rest are new to the target, unless the target deleted the playlist the source knew
    // since the last merge.
    for (const playlist_state& s : source.live) {
        if (s.paired)
            continue;
        if (deleted_by_target(s))
            continue;
        copy_playlist(s.id);
        if (failed_ || stopped())
            return false;
    }
    // The renames and deletions written here bring the source's changes: they are marked with
    // the source's sync point, so that a later merge from this library back into the source
    // can tell them from the user's (see collect_playlists).
    orm::statement mark(target_.connection(),
                        "UPDATE change_log SET cl_rowid_related = ? WHERE cl_object_type = 1 AND "
                        "cl_operation IN (2, 3) AND cl_id > ?");
    mark.bind_int64(1, working_point_.sp_id);
    mark.bind_int64(2, journal_end);
    if (!written(mark.step())) {
        if (!failed_)
            fail("cannot journal the merge's renames");
        return false;
    }
    return true;
}

bool merger::read_playlist_songs(orm::dbo& db, std::int64_t playlist, bool by_tag,
                                 std::vector<playlist_song>& songs)
{
    std::string sql =
        std::string(playlist_songs_list) +
        (by_tag ? " ORDER BY song_tag_used, song_content_hash" : " ORDER BY playlist_songs.pls_song_order");
    orm::statement st(db.connection(), sql);
    st.bind_int64(1, playlist);
    int id_column = -1, hash_column = -1, tag_column = -1;
    while (st.step() == SQLITE_ROW) {
        if (id_column < 0) {
            id_column = st.column_index("song_id");
            hash_column = st.column_index("song_content_hash");
            tag_column = st.column_index("song_tag_used");
        }
        playlist_song song;
        song.order = st.column_int64(0);
        song.song_id = st.column_int64(id_column);
        song.hash = low32(st.column_int64(hash_column));
        song.tag = st.get_column<std::string>(tag_column);
        songs.push_back(std::move(song));
    }
    return read_to_end(st);
}

void merger::copy_playlist(std::int64_t source_id)
{
    std::string name;
    {
        orm::statement st(source_.connection(), "SELECT playlist_name FROM playlists WHERE playlist_id = ?");
        st.bind_int64(1, source_id);
        bool found = st.step() == SQLITE_ROW;
        if (found)
            name = st.get_column<std::string>(0);
        if (!read_to_end(st) || !found)
            return;
    }
    std::vector<playlist_song> songs;
    if (!read_playlist_songs(source_, source_id, false, songs))
        return;

    savepoint step(target_, "copy_playlist");
    if (!step.began()) {
        fail("cannot begin a playlist copy");
        return;
    }
    playlist_row playlist;
    orm::inserter<playlist_row> writer(target_, false);
    // A name the target already gives another playlist is taken as "name (n)", so that
    // nothing the source's playlist holds is lost.
    bool created = false;
    for (int attempt = 0; attempt <= rename_attempts && !created; ++attempt) {
        playlist.playlist_name = attempt == 0 ? name : name + " (" + std::to_string(attempt) + ")";
        if (playlist.playlist_name.size() > longest_name)
            break;
        const int code = writer.insert(playlist);
        created = written(code);
        if (!created && (failed_ || (code & 0xff) != SQLITE_CONSTRAINT))
            break;
    }
    if (failed_)
        return;
    std::int64_t order = 1;
    if (created) {
        // Each entry appended to a new playlist fires triggers that shift the playlist's later
        // entries (there are none), count the entry and journal it; with the library's own
        // triggers and no journal rows already naming the new playlist, the entries go in
        // with the triggers off, each followed by its journal row, and the count is added
        // once. Otherwise the triggers do it.
        bool by_hand = false;
        if (own_triggers()) {
            orm::statement named(target_.connection(),
                                 "SELECT EXISTS(SELECT 1 FROM change_log WHERE cl_object_type = 2 AND cl_rowid = ?1) "
                                 "OR EXISTS(SELECT 1 FROM playlist_songs WHERE pls_playlist_id = ?1)");
            named.bind_int64(1, playlist.playlist_id);
            by_hand = named.step() == SQLITE_ROW && named.column_int64(0) == 0;
            if (!read_to_end(named))
                return;
        }
        // The copy's making names the store it came from, which knows it by this name.
        {
            orm::statement copied(target_.connection(),
                                  "UPDATE change_log SET cl_description = ? WHERE "
                                  "cl_object_type = 1 AND cl_operation = 1 AND cl_rowid = ?");
            copied.bind_string(1, source_store_);
            copied.bind_int64(2, playlist.playlist_id);
            if (!written(copied.step())) {
                if (!failed_)
                    fail("cannot journal a playlist copy");
                return;
            }
        }
        triggers_off off(target_, by_hand);
        if (by_hand && !off.done()) {
            fail("cannot turn the triggers off");
            return;
        }
        orm::statement find(
            target_.connection(),
            "SELECT const_songs.song_id, (const_songs.song_title || COALESCE(artists.artist_name, "
            "'')) song_tag_used FROM const_songs INNER JOIN artists ON const_songs.song_artist_id "
            "= artists.artist_id WHERE const_songs.song_content_hash = ? AND song_tag_used = ?");
        orm::statement insert(target_.connection(), "INSERT INTO playlist_songs VALUES(?, ?, ?)");
        orm::statement journal(target_.connection(), "INSERT INTO change_log (cl_object_type, cl_operation, "
                                                     "cl_rowid, cl_rowid_related) VALUES(2, 1, ?, ?)");
        journal.bind_int64(1, playlist.playlist_id);
        for (const playlist_song& song : songs) {
            find.bind_int64(1, song.hash);
            find.bind_string(2, song.tag);
            int code = find.step();
            std::int64_t target_song = code == SQLITE_ROW ? find.column_int64(0) : 0;
            find.reset();
            if (!read_to_end(find))
                return;
            if (code != SQLITE_ROW)
                continue;
            insert.bind_int64(1, playlist.playlist_id);
            insert.bind_int64(2, target_song);
            insert.bind_int64(3, order);
            bool added = written(insert.step());
            insert.reset();
            if (added && by_hand) {
                journal.bind_int64(2, target_song);
                if (!target_.set_result(journal.step()))
                    fail("cannot journal a playlist entry");
                journal.reset();
            }
            if (failed_)
                return;
            if (added)
                ++order;
        }
        if (by_hand && order > 1) {
            orm::statement count(target_.connection(),
                                 "UPDATE playlists SET playlist_song_count = playlist_song_count + ? WHERE "
                                 "playlist_id = ?");
            count.bind_int64(1, order - 1);
            count.bind_int64(2, playlist.playlist_id);
            if (!target_.set_result(count.step())) {
                fail("cannot count a playlist's entries");
                return;
            }
        }
    }
    // A playlist none of whose songs the target holds is not created; an empty one is.
    if (!created || (order == 1 && !songs.empty()))
        step.undo();
}

void merger::merge_playlist(std::int64_t source_id, std::int64_t target_id)
{
    std::vector<playlist_song> source_songs, target_songs;
    if (!read_playlist_songs(source_, source_id, true, source_songs) ||
        !read_playlist_songs(target_, target_id, true, target_songs))
        return;
    std::vector<const playlist_song*> add, check;
    std::size_t i = 0, j = 0;
    while (i < source_songs.size() && j < target_songs.size()) {
        int order = compare_songs(source_songs[i].tag, source_songs[i].hash, target_songs[j].tag,
                                  target_songs[j].hash);
        if (order < 0)
            add.push_back(&source_songs[i++]);
        else if (order > 0)
            check.push_back(&target_songs[j++]);
        else
            ++i, ++j;
    }
    for (; i < source_songs.size(); ++i)
        add.push_back(&source_songs[i]);
    for (; j < target_songs.size(); ++j)
        check.push_back(&target_songs[j]);

    if (!add.empty()) {
        std::int64_t next = 1;
        {
            orm::statement st(
                target_.connection(),
                "SELECT COALESCE(MAX(pls_song_order)+1,1) FROM playlist_songs WHERE pls_playlist_id = ?");
            st.bind_int64(1, target_id);
            if (st.step() == SQLITE_ROW)
                next = st.column_int64(0);
            if (!read_to_end(st))
                return;
        }
        // The target's song of that identity, unless the target took it out of this playlist
        // since the last merge and the source did not put it in again after that.
        orm::statement find(target_.connection(),
                            "SELECT const_songs.song_id, " ENTRY_REMOVED " FROM const_songs INNER JOIN artists ON "
                            "const_songs.song_artist_id = artists.artist_id WHERE const_songs.song_content_hash = "
                            "?1 AND (const_songs.song_title || COALESCE(artists.artist_name, '')) = ?2");
        find.bind_int64(3, target_id);
        find.bind_int64(4, local_mark_);
        orm::statement added(source_.connection(),
                             "SELECT COALESCE(MAX(cl_timestamp), 0) FROM change_log WHERE cl_object_type = 2 AND "
                             "cl_operation = 1 AND cl_rowid = ? AND cl_rowid_related = ?");
        added.bind_int64(1, source_id);
        orm::statement insert(target_.connection(), "INSERT INTO playlist_songs VALUES(?,?,?)");
        insert.bind_int64(1, target_id);
        for (const playlist_song* song : add) {
            added.bind_int64(2, song->song_id);
            std::int64_t added_at = added.step() == SQLITE_ROW ? added.column_int64(0) : 0;
            added.reset();
            if (!read_to_end(added))
                return;
            find.bind_int64(5, added_at);
            find.bind_int64(1, song->hash);
            find.bind_string(2, song->tag);
            int code = find.step();
            bool usable = code == SQLITE_ROW && find.column_int64(1) == 0;
            std::int64_t target_song = code == SQLITE_ROW ? find.column_int64(0) : 0;
            find.reset();
            if (!read_to_end(find))
                return;
            if (!usable)
                continue;
            insert.bind_int64(2, target_song);
            insert.bind_int64(3, next);
            if (written(insert.step()))
                ++next;
            insert.reset();
            if (failed_)
                return;
        }
    }

    if (!check.empty()) {
        std::stable_sort(check.begin(), check.end(),
                         [](const playlist_song* a, const playlist_song* b) { return a->order < b->order; });
        // The source took the song out of this playlist since the last merge.
        orm::statement removed(source_.connection(), "SELECT " ENTRY_REMOVED);
        removed.bind_int64(3, source_id);
        removed.bind_int64(4, remote_mark_);
        removed.bind_int64(5, 0);
        orm::statement remove(target_.connection(),
                              "DELETE FROM playlist_songs WHERE pls_playlist_id = ? AND "
                              "pls_song_id = ? AND pls_song_order = ?");
        remove.bind_int64(1, target_id);
        // From the highest position down, so that the renumbering after each delete does not
        // move the positions still to visit.
        for (auto it = check.rbegin(); it != check.rend(); ++it) {
            removed.bind_int64(1, (*it)->hash);
            removed.bind_string(2, (*it)->tag);
            int code = removed.step();
            bool gone = code == SQLITE_ROW && removed.column_int64(0) != 0;
            removed.reset();
            if (!read_to_end(removed))
                return;
            if (!gone)
                continue;
            remove.bind_int64(2, (*it)->song_id);
            remove.bind_int64(3, (*it)->order);
            written(remove.step());
            remove.reset();
            if (failed_)
                return;
        }
    }
}

void merger::rename_playlists(std::vector<std::pair<std::int64_t, std::string>> renames)
{
    orm::statement holder(target_.connection(), "SELECT playlist_id FROM playlists WHERE playlist_name = ?");
    auto held_by = [&](const std::string& name) {
        holder.bind_string(1, name);
        std::int64_t id = holder.step() == SQLITE_ROW ? holder.column_int64(0) : 0;
        holder.reset();
        return read_to_end(holder) ? id : -1;
    };
    struct stepped_aside
    {
        std::string name;
        std::int64_t journal_end = 0;
    };
    std::map<std::int64_t, stepped_aside> aside;
    while (!renames.empty()) {
        bool renamed = false;
        for (auto it = renames.begin(); it != renames.end();) {
            const std::int64_t holding = held_by(it->second);
            if (holding < 0)
                return;
            const bool waits = holding != 0 && holding != it->first &&
                               std::any_of(renames.begin(), renames.end(),
                                           [holding](const auto& r) { return r.first == holding; });
            if (waits) {
                ++it;
                continue;
            }
            if (!name_playlist(it->first, it->second) && aside.count(it->first) && !failed_)
                name_playlist(it->first, aside[it->first].name);
            if (failed_ || stopped())
                return;
            it = renames.erase(it);
            renamed = true;
        }
        if (renamed || renames.empty())
            continue;
        // Every name left is one another of them gives up: the first steps aside.
        const std::int64_t id = renames.front().first;
        if (aside.count(id)) {
            // Stepped aside once already: it takes its name as "name (n)".
            name_playlist(id, renames.front().second);
            renames.erase(renames.begin());
            if (failed_)
                return;
            continue;
        }
        stepped_aside& step = aside[id];
        {
            orm::statement st(target_.connection(),
                              "SELECT playlist_name FROM playlists WHERE playlist_id = ?");
            st.bind_int64(1, id);
            if (st.step() == SQLITE_ROW)
                step.name = st.get_column<std::string>(0);
            if (!read_to_end(st))
                return;
        }
        if (!target_.query_int64("SELECT COALESCE(MAX(cl_id), 0) FROM change_log", step.journal_end)) {
            fail("cannot read the journal's end");
            return;
        }
        std::string passing;
        for (int n = 0;; ++n) {
            passing = "\x1f" + std::to_string(id) + "." + std::to_string(n);
            const std::int64_t holding = held_by(passing);
            if (holding < 0)
                return;
            if (holding == 0)
                break;
        }
        orm::statement update(target_.connection(),
                              "UPDATE playlists SET playlist_name = ? WHERE playlist_id = ?");
        update.bind_string(1, passing);
        update.bind_int64(2, id);
        if (!written(update.step())) {
            if (!failed_)
                fail("cannot rename a playlist");
            return;
        }
    }
    // A playlist that stepped aside is journaled as renamed once, from the name it had.
    for (const auto& [id, step] : aside) {
        orm::statement drop(target_.connection(), "DELETE FROM change_log WHERE cl_object_type = 1 AND "
                                                  "cl_operation = 2 AND cl_rowid = ? AND cl_id > ?");
        drop.bind_int64(1, id);
        drop.bind_int64(2, step.journal_end);
        if (!written(drop.step()))
            return;
        if (sqlite3_changes(target_.connection().handle()) == 0)
            continue;
        orm::statement journal(
            target_.connection(),
            "INSERT INTO change_log (cl_object_type, cl_operation, cl_rowid, cl_rowid_related, "
            "cl_description) VALUES(1, 2, ?, 0, ?)");
        journal.bind_int64(1, id);
        journal.bind_string(2, step.name);
        if (!written(journal.step())) {
            if (!failed_)
                fail("cannot journal a rename");
            return;
        }
    }
}

std::optional<std::string> merger::name_playlist(std::int64_t target_id, const std::string& name)
{
    std::string current;
    {
        orm::statement st(target_.connection(), "SELECT playlist_name FROM playlists WHERE playlist_id = ?");
        st.bind_int64(1, target_id);
        bool found = st.step() == SQLITE_ROW;
        if (found)
            current = st.get_column<std::string>(0);
        if (!read_to_end(st) || !found)
            return std::nullopt;
    }
    orm::statement update(target_.connection(),
                          "UPDATE playlists SET playlist_name = ? WHERE playlist_id = ?");
    update.bind_int64(2, target_id);
    std::string candidate = name;
    // Only a taken name is retried, under "name (n)", a bounded number of times.
    for (int attempt = 1;; ++attempt) {
        // Writing the name it already has would journal a rename that syncs back forever.
        if (candidate == current)
            return candidate;
        update.bind_string(1, candidate);
        int code = update.step();
        update.reset();
        if (!orm::is_error_code_value(code))
            return candidate;
        if ((code & 0xff) != SQLITE_CONSTRAINT) {
            written(code);
            return std::nullopt;
        }
        if (attempt > rename_attempts)
            return std::nullopt;
        candidate = name + " (" + std::to_string(attempt) + ")";
        if (candidate.size() > longest_name)
            return std::nullopt;
    }
}

#undef ENTRY_REMOVED

} // namespace core2::sync_manager
