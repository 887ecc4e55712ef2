#include "core/library/statement_cache.h"

#include "core/db/dbo_manager.h"

#include <algorithm>
#include <atomic>
#include <sqlite3.h>
#include <unordered_map>

namespace {

// Distinct for every thread of the run, unlike thread ids, which the system reuses.
std::uint64_t thread_token()
{
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next++;
    return token;
}

const std::string songs_head = "SELECT songs.*, artists.*, albums.* FROM songs LEFT JOIN albums ON "
                               "songs.song_album_id = albums.album_id INNER JOIN artists ON "
                               "songs.song_artist_id = artists.artist_id";
const std::string songs_order = " ORDER BY songs.song_title, artists.artist_name, albums.album_name";
const std::string songs_keys_head = "SELECT songs.song_id FROM songs LEFT JOIN albums ON "
                                    "songs.song_album_id = albums.album_id INNER JOIN artists ON "
                                    "songs.song_artist_id = artists.artist_id";
const std::string by_keys = " IN (SELECT value FROM json_each(?))";
// The most rows a window reads by key.
constexpr std::int64_t max_keyed_window = 20000;

orm::dbo& connection_of(int database_id)
{
    return *core2::dbo_manager::instance().dbo(database_id);
}

// Whether the last statement call on the connection failed. The views keep their result
// codes to themselves; SQLite's own record of the connection tells a failed window (a
// failed prepare, step or reset) from an empty one.
bool connection_failed(orm::dbo& db)
{
    sqlite3* handle = db.connection().handle();
    return !handle || orm::is_error_code_value(sqlite3_errcode(handle));
}

// The keys of a list in the list's order, each list's sort ending with the key of its first
// table: the order in which the list's own statement meets tied rows, as long as it runs as
// list_runs_as_keys_assume() checks. Reading only the keys costs a fraction of reading whole
// rows: the songs sort their keys alone, the other lists read an index.
// The statement texts below are never destroyed: a library command that a stop cut short
// may still be ending while the process runs its exit handlers.
const std::string& keys_text(statement_cache::view_kind kind)
{
    static const std::string* const texts = new const std::string[6]{
        songs_keys_head + " WHERE songs.song_sp_id ISNULL" + songs_order + ", songs.song_id",
        songs_keys_head + songs_order + ", songs.song_id",
        "SELECT artist_id FROM artists ORDER BY artist_name, artist_id",
        "SELECT album_id FROM albums ORDER BY album_name, album_id",
        "SELECT playlist_id FROM playlists ORDER BY playlist_name, playlist_id",
        "SELECT rs_id FROM recognized_songs ORDER BY rs_id",
    };
    return texts[static_cast<int>(kind)];
}

// Whether the plan of a list's statement meets tied rows by the key of its first table: the
// songs scanned by id (the whole table, or the index of the sync point column at NULL), the
// album and artist looked up by key and the rows sorted after, which keeps ties in the order
// met; the other lists read in the order of the index of their name (name, then row id) or
// of the table.
bool list_runs_as_keys_assume(statement_cache::view_kind kind, const std::vector<std::string>& steps)
{
    using kind_t = statement_cache::view_kind;
    switch (kind) {
    case kind_t::songs:
    case kind_t::library_songs:
        return steps.size() == 4 &&
               (steps[0] == "SCAN songs" ||
                (kind == kind_t::library_songs &&
                 steps[0] == "SEARCH songs USING INDEX songs_song_sp_id_index (song_sp_id=?)")) &&
               steps[1] == "SEARCH albums USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN" &&
               steps[2] == "SEARCH artists USING INTEGER PRIMARY KEY (rowid=?)" &&
               steps[3] == "USE TEMP B-TREE FOR ORDER BY";
    case kind_t::artists:
        return steps == std::vector<std::string>{"SCAN artists USING INDEX sqlite_autoindex_artists_1"};
    case kind_t::albums:
        return steps == std::vector<std::string>{"SCAN albums USING INDEX albums_album_name_index"};
    case kind_t::playlists:
        return steps == std::vector<std::string>{"SCAN playlists USING INDEX sqlite_autoindex_playlists_1"};
    case kind_t::recognized_songs:
        return steps == std::vector<std::string>{"SCAN recognized_songs"};
    }
    return false;
}

// The rows of a list whose keys are given as a JSON array, in any order; the key comes first.
const std::string& by_keys_text(statement_cache::view_kind kind)
{
    using kind_t = statement_cache::view_kind;
    // The songs come with their artwork and sync point, which their records show: one join
    // instead of a lookup per song.
    static const std::string songs =
        "SELECT songs.*, artists.*, albums.*, artworks.*, sync_points.* FROM songs "
        "LEFT JOIN albums ON songs.song_album_id = albums.album_id INNER JOIN "
        "artists ON songs.song_artist_id = artists.artist_id LEFT JOIN artworks ON "
        "songs.song_artwork_id = artworks.artwork_id LEFT JOIN sync_points ON "
        "songs.song_sp_id = sync_points.sp_id WHERE songs.song_id" +
        by_keys;
    static const std::string* const texts = new const std::string[6]{
        songs,
        songs,
        "SELECT * FROM artists WHERE artist_id" + by_keys,
        "SELECT * FROM albums WHERE album_id" + by_keys,
        "SELECT * FROM playlists WHERE playlist_id" + by_keys,
        "SELECT * FROM recognized_songs WHERE rs_id" + by_keys,
    };
    static_assert(static_cast<int>(kind_t::recognized_songs) == 5);
    return texts[static_cast<int>(kind)];
}

// Whether the connection has a write transaction open: what it sees may still be rolled
// back, so no order is read or trusted then.
bool writing(orm::dbo& db)
{
    sqlite3* handle = db.connection().handle();
    return !handle || sqlite3_txn_state(handle, nullptr) == SQLITE_TXN_WRITE;
}

} // namespace

read_transaction::read_transaction(orm::dbo& db) : connection_(db.connection())
{
    sqlite3* handle = connection_.handle();
    began_ = handle && sqlite3_get_autocommit(handle) && !orm::is_error_code_value(connection_.exec("BEGIN"));
}

read_transaction::~read_transaction()
{
    // A transaction left open would make the worker's next write fail to begin.
    if (began_ && orm::is_error_code_value(connection_.exec("COMMIT")))
        connection_.exec("ROLLBACK");
}

const std::string& statement_cache::text(view_kind kind)
{
    static const std::string* const texts = new const std::string[6]{
        songs_head + " WHERE songs.song_sp_id ISNULL" + songs_order,
        songs_head + songs_order,
        "SELECT * FROM artists ORDER BY artist_name",
        "SELECT * FROM albums ORDER BY album_name",
        "SELECT * FROM playlists ORDER BY playlist_name",
        "SELECT * FROM recognized_songs",
    };
    return texts[static_cast<int>(kind)];
}

// ---- query set -------------------------------------------------------------------------------

statement_cache::query_set::query_set(int database_id) : database_id_(database_id)
{
    open(library_songs_);
    open(songs_);
    open(artists_);
    open(albums_);
    open(playlists_);
    open(recognized_songs_);
}

template <class Row> void statement_cache::query_set::open(slot<Row>& s)
{
    s.counter.reset();
    s.order = list_order{};
    s.view.set_query(connection_of(database_id_), text(s.kind), false);
    s.thread = thread_token();
}

template <class Row> orm::interval_view<Row>& statement_cache::query_set::bound(slot<Row>& s)
{
    if (s.thread != thread_token())
        open(s);
    return s.view;
}

orm::interval_view<core2::song_row>& statement_cache::query_set::library_songs()
{
    return bound(library_songs_);
}

orm::interval_view<core2::song_row>& statement_cache::query_set::songs()
{
    return bound(songs_);
}

orm::interval_view<core2::artist_row>& statement_cache::query_set::artists()
{
    return bound(artists_);
}

orm::interval_view<core2::album_row>& statement_cache::query_set::albums()
{
    return bound(albums_);
}

orm::interval_view<core2::playlist_row>& statement_cache::query_set::playlists()
{
    return bound(playlists_);
}

orm::interval_view<core2::recognized_song_row>& statement_cache::query_set::recognized_songs()
{
    return bound(recognized_songs_);
}

template <class Row>
statement_cache::query_set::slot<Row>* statement_cache::query_set::find(orm::interval_view<Row>& view)
{
    if constexpr (std::is_same_v<Row, core2::song_row>)
        return &view == &songs_.view ? &songs_ : &view == &library_songs_.view ? &library_songs_ : nullptr;
    else if constexpr (std::is_same_v<Row, core2::artist_row>)
        return &view == &artists_.view ? &artists_ : nullptr;
    else if constexpr (std::is_same_v<Row, core2::album_row>)
        return &view == &albums_.view ? &albums_ : nullptr;
    else if constexpr (std::is_same_v<Row, core2::playlist_row>)
        return &view == &playlists_.view ? &playlists_ : nullptr;
    else
        return &view == &recognized_songs_.view ? &recognized_songs_ : nullptr;
}

template <class Row>
bool statement_cache::query_set::load_window(orm::interval_view<Row>& view, std::int32_t offset,
                                             std::int32_t count)
{
    slot<Row>* s = find(view);
    if (!s)
        return false;
    bound(*s);
    orm::dbo& db = connection_of(database_id_);
    if (!writing(db)) {
        read_transaction scope(db);
        if (serve_window(*s, offset, count))
            return true;
    }
    s->view.set_interval(offset, count);
    if (!connection_failed(db))
        return true;
    open(*s);
    return false;
}

bool statement_cache::query_set::keys_alone(view_kind kind)
{
    // A plan is made from the schema the connection last read, so a read of the schema first
    // brings in an index made or dropped by another connection.
    orm::dbo& db = connection_of(database_id_);
    {
        orm::statement schema(db.connection(), "SELECT 1 FROM sqlite_master LIMIT 1");
        if (orm::is_error_code_value(schema.step()))
            return false;
    }
    orm::statement plan(db.connection(), "EXPLAIN QUERY PLAN " + text(kind) + " LIMIT ?,?");
    std::vector<std::string> steps;
    while (plan.step() == 100) {
        const char* detail = plan.column_text(3);
        steps.emplace_back(detail ? detail : "");
    }
    return list_runs_as_keys_assume(kind, steps);
}

int statement_cache::query_set::order_is_current(list_order& order)
{
    orm::dbo& db = connection_of(database_id_);
    sqlite3* handle = db.connection().handle();
    if (!handle)
        return -1;
    if (order.connection != handle) {
        order = list_order{};
        order.connection = handle;
        order.proxy = db.proxy().clone();
    }
    if (!order.version)
        order.version = std::make_unique<orm::statement>(db.connection(), "PRAGMA data_version");
    const int code = order.version->step();
    if (code == 100)
        order.seen_version = order.version->column_int64(0);
    order.version->reset();
    if (code != 100)
        return -1;
    order.seen_changes = sqlite3_total_changes64(handle);
    return order.valid && order.seen_version == order.data_version && order.seen_changes == order.changes;
}

bool statement_cache::query_set::read_order(view_kind kind, list_order& order)
{
    order.valid = false;
    orm::dbo& db = connection_of(database_id_);
    const bool alone = keys_alone(kind);
    // Otherwise the list's own statement over every row, of which only the key is read.
    orm::statement st(db.connection(), alone ? keys_text(kind) : text(kind) + " LIMIT ?,?");
    if (!alone) {
        st.bind_int64(1, 0);
        st.bind_int64(2, -1);
    }
    order.keys.clear();
    int code;
    while ((code = st.step()) == 100)
        order.keys.push_back(st.column_int64(0));
    if (code != 101) {
        order.keys.clear();
        return false;
    }
    if (order.keys.capacity() > order.keys.size() + order.keys.size() / 8 + 64)
        order.keys.shrink_to_fit();
    order.valid = true;
    order.data_version = order.seen_version;
    order.changes = order.seen_changes;
    return true;
}

template <class Row>
bool statement_cache::query_set::serve_window(slot<Row>& s, std::int32_t offset, std::int32_t count)
{
    list_order& order = s.order;
    // Where the order cannot be had, the text serves the window and reports what failed.
    const int current = order_is_current(order);
    if (current < 0 || (current == 0 && !read_order(s.kind, order)))
        return false;

    // As LIMIT takes them: a negative offset is 0, a negative count is everything after it.
    const auto n = static_cast<std::int64_t>(order.keys.size());
    const std::int64_t begin = std::clamp<std::int64_t>(offset, 0, n);
    const std::int64_t end = count < 0 ? n : std::min<std::int64_t>(n, begin + count);
    // A window of most of a large list costs its rows more than the sort: the text serves it.
    if (end - begin > max_keyed_window)
        return false;
    std::vector<Row> rows(static_cast<std::size_t>(end - begin));
    if (!rows.empty()) {
        orm::dbo& db = connection_of(database_id_);
        if (!order.by_keys)
            order.by_keys = std::make_unique<orm::statement>(db.connection(), by_keys_text(s.kind));
        std::unordered_map<std::int64_t, std::size_t> place;
        place.reserve(rows.size());
        std::string keys = "[";
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t key = order.keys[static_cast<std::size_t>(i)];
            if (!place.emplace(key, static_cast<std::size_t>(i - begin)).second)
                return false;
            if (i > begin)
                keys += ',';
            keys += std::to_string(key);
        }
        keys += ']';
        orm::statement& st = *order.by_keys;
        st.bind_string(1, keys);
        std::vector<bool> filled(rows.size(), false);
        std::size_t found = 0;
        orm::row_reader reader(st, order.proxy);
        int code;
        while ((code = st.step()) == 100) {
            auto at = place.find(st.column_int64(0));
            if (at == place.end() || filled[at->second])
                break;
            reader.read(rows[at->second]);
            filled[at->second] = true;
            ++found;
        }
        st.reset();
        // A row that did not come back: the order does not fit what the connection sees.
        if (orm::is_error_code_value(code) || found != rows.size()) {
            order.valid = false;
            return false;
        }
    }
    s.view.take_rows(offset, count, std::move(rows));
    return true;
}

template <class Row> std::int32_t statement_cache::query_set::count_of(slot<Row>& s)
{
    bound(s);
    orm::dbo& db = connection_of(database_id_);
    if (!writing(db)) {
        read_transaction scope(db);
        const int current = order_is_current(s.order);
        if (current > 0)
            return static_cast<std::int32_t>(s.order.keys.size());
        // Reading the keys in order costs no more than counting; reading whole rows would.
        if (current == 0 && keys_alone(s.kind) && read_order(s.kind, s.order))
            return static_cast<std::int32_t>(s.order.keys.size());
    }
    // Counted by SQLite over the view's text: the number of rows that loading the whole list
    // gives, without reading them.
    if (!s.counter)
        s.counter = std::make_unique<orm::statement>(connection_of(database_id_).connection(),
                                                     "SELECT COUNT(*) FROM (" + text(s.kind) + ")");
    int code = s.counter->step();
    std::int32_t n = -1;
    if (code == 100)
        s.counter->get_int(0, n);
    s.counter->reset();
    if (code == 100)
        return n;
    open(s);
    return -1;
}

std::int32_t statement_cache::query_set::count(view_kind kind)
{
    switch (kind) {
    case view_kind::library_songs:
        return count_of(library_songs_);
    case view_kind::songs:
        return count_of(songs_);
    case view_kind::artists:
        return count_of(artists_);
    case view_kind::albums:
        return count_of(albums_);
    case view_kind::playlists:
        return count_of(playlists_);
    case view_kind::recognized_songs:
        return count_of(recognized_songs_);
    }
    return -1;
}

std::size_t statement_cache::query_set::order_bytes() const
{
    std::size_t bytes = 0;
    for (const list_order* order : {&library_songs_.order, &songs_.order, &artists_.order, &albums_.order,
                                    &playlists_.order, &recognized_songs_.order})
        bytes += order->keys.capacity() * sizeof(std::int64_t);
    return bytes;
}

template bool statement_cache::query_set::load_window(orm::interval_view<core2::song_row>&, std::int32_t,
                                                      std::int32_t);
template bool statement_cache::query_set::load_window(orm::interval_view<core2::artist_row>&, std::int32_t,
                                                      std::int32_t);
template bool statement_cache::query_set::load_window(orm::interval_view<core2::album_row>&, std::int32_t,
                                                      std::int32_t);
template bool statement_cache::query_set::load_window(orm::interval_view<core2::playlist_row>&, std::int32_t,
                                                      std::int32_t);
template bool statement_cache::query_set::load_window(orm::interval_view<core2::recognized_song_row>&,
                                                      std::int32_t, std::int32_t);

// ---- cache -----------------------------------------------------------------------------------

statement_cache::statement_cache() : sets_(slot_count) {}

statement_cache::~statement_cache() = default;

statement_cache& statement_cache::instance()
{
    static statement_cache cache;
    return cache;
}

void statement_cache::reset(int database_id)
{
    if (database_id < 0 || database_id >= slot_count)
        return;
    auto& slot = sets_[static_cast<std::size_t>(database_id)];
    slot.reset();
    slot = std::make_unique<query_set>(database_id);
}

statement_cache::query_set* statement_cache::set(int database_id)
{
    if (database_id < 0 || database_id >= slot_count)
        return nullptr;
    return sets_[static_cast<std::size_t>(database_id)].get();
}

orm::interval_view<core2::song_row>* statement_cache::library_songs(int database_id)
{
    query_set* s = set(database_id);
    return s ? &s->library_songs() : nullptr;
}

orm::interval_view<core2::song_row>* statement_cache::songs(int database_id)
{
    query_set* s = set(database_id);
    return s ? &s->songs() : nullptr;
}

orm::interval_view<core2::artist_row>* statement_cache::artists(int database_id)
{
    query_set* s = set(database_id);
    return s ? &s->artists() : nullptr;
}

orm::interval_view<core2::album_row>* statement_cache::albums(int database_id)
{
    query_set* s = set(database_id);
    return s ? &s->albums() : nullptr;
}

orm::interval_view<core2::playlist_row>* statement_cache::playlists(int database_id)
{
    query_set* s = set(database_id);
    return s ? &s->playlists() : nullptr;
}

orm::interval_view<core2::recognized_song_row>* statement_cache::recognized_songs(int database_id)
{
    query_set* s = set(database_id);
    return s ? &s->recognized_songs() : nullptr;
}
