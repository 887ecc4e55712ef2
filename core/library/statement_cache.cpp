#include "core/library/statement_cache.h"

#include "core/db/dbo_manager.h"

#include <atomic>
#include <sqlite3.h>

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

} // namespace

const std::string& statement_cache::text(view_kind kind)
{
    static const std::string texts[] = {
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
    s->view.set_interval(offset, count);
    if (!connection_failed(db))
        return true;
    open(*s);
    return false;
}

template <class Row> std::int32_t statement_cache::query_set::count_of(slot<Row>& s)
{
    // Counted by SQLite over the view's text: the number of rows that loading the whole list
    // gives, without reading them.
    bound(s);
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
