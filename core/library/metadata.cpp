#include "core/library/metadata.h"

#include "core/db/dbo_manager.h"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>

namespace core2 {

namespace {

const char* const album_artist_sql =
    "SELECT artists.artist_id FROM artists INNER JOIN songs ON songs.song_artist_id = artists.artist_id "
    "INNER JOIN albums ON songs.song_album_id = albums.album_id WHERE songs.song_album_id = ?";

// The album's cover: the artwork of its first song that has one. The album's songs are walked
// through the index of their album column, in song id order, so an album of a million-song
// library costs its own songs, not the library's.
const char* const album_artwork_sql =
    "SELECT artworks.artwork_filename FROM songs INNER JOIN artworks ON songs.song_artwork_id = "
    "artworks.artwork_id WHERE songs.song_album_id = ? ORDER BY songs.song_id LIMIT 1";

// The same lookups for every element of a JSON array of album ids. The join with the album
// is done once per id outside the scalar subqueries; the artist's subquery walks the album's
// songs in the same index order as the lookup above, so it takes the same first row, and the
// artwork's subquery is the lookup above. Each row carries its element's index, so the order
// json_each yields them in does not matter.
const char* const album_artists_sql =
    "SELECT ids.key, CASE WHEN albums.album_id IS NULL THEN NULL ELSE (SELECT artists.artist_id FROM "
    "artists INNER JOIN songs ON songs.song_artist_id = artists.artist_id WHERE songs.song_album_id = "
    "ids.value) END, CASE WHEN albums.album_id IS NULL THEN NULL ELSE (SELECT artworks.artwork_filename "
    "FROM songs INNER JOIN artworks ON songs.song_artwork_id = artworks.artwork_id WHERE "
    "songs.song_album_id = ids.value ORDER BY songs.song_id LIMIT 1) END FROM json_each(?) AS ids LEFT "
    "JOIN albums ON albums.album_id = ids.value";

// The album artist lookups run on every album read: keep them prepared, per thread and
// database id. The cache is made after the thread's connections, so it is
// destroyed, and its statements finalised, before they close.
class album_artist_lookup
{
public:
    explicit album_artist_lookup(const char* sql) : sql_(sql) {}

    orm::statement* get(int database_id)
    {
        if (database_id < 0 || database_id >= dbo_manager::id_count)
            return nullptr;
        orm::dbo* db = dbo_manager::instance().dbo(database_id);
        slot& s = slots_[static_cast<std::size_t>(database_id)];
        // A statement left on a closed connection keeps that handle alive, so a reopened
        // connection always has another handle.
        if (!s.statement || s.handle != db->connection().handle() || !s.statement->is_prepared()) {
            s.statement = std::make_unique<orm::statement>(db->connection(), sql_);
            s.handle = db->connection().handle();
        }
        return s.statement.get();
    }

    // Runs the lookup for one album; `read` takes the row when there is one. False when the
    // statement could not run.
    template <class Read> bool run(std::int64_t album_id, int database_id, Read read)
    {
        orm::statement* st = get(database_id);
        if (!st || !st->is_prepared())
            return false;
        st->bind_int64(1, album_id);
        const int code = st->step();
        if (code == 100)
            read(*st);
        st->reset();
        return !orm::is_error_code_value(code);
    }

private:
    struct slot
    {
        const void* handle = nullptr;
        std::unique_ptr<orm::statement> statement;
    };
    const char* sql_;
    std::array<slot, dbo_manager::id_count> slots_;
};

} // namespace

bool find_album_artist(std::int64_t album_id, int database_id, std::int64_t& artist_id)
{
    artist_id = 0;
    dbo_manager::instance().dbo(database_id);
    thread_local album_artist_lookup lookup(album_artist_sql);
    return lookup.run(album_id, database_id, [&](orm::statement& st) { artist_id = st.column_int64(0); });
}

bool find_album_artwork(std::int64_t album_id, int database_id, std::string& artwork_file_name)
{
    artwork_file_name.clear();
    dbo_manager::instance().dbo(database_id);
    thread_local album_artist_lookup lookup(album_artwork_sql);
    return lookup.run(album_id, database_id, [&](orm::statement& st) {
        const char* name = st.column_text(0);
        artwork_file_name = name ? name : "";
    });
}

bool find_album_artists(const std::vector<std::int64_t>& album_ids, int database_id,
                        std::vector<std::int64_t>& artist_ids, std::vector<std::string>* artwork_file_names)
{
    artist_ids.assign(album_ids.size(), 0);
    if (artwork_file_names)
        artwork_file_names->assign(album_ids.size(), std::string());
    if (album_ids.empty())
        return true;
    dbo_manager::instance().dbo(database_id);
    thread_local album_artist_lookup lookup(album_artists_sql);
    orm::statement* st = lookup.get(database_id);
    if (!st || !st->is_prepared())
        return false;
    // Looked up in ascending id order: neighbouring albums share their index and table pages.
    std::vector<std::size_t> order(album_ids.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return album_ids[a] < album_ids[b]; });
    std::string ids = "[";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0)
            ids += ',';
        ids += std::to_string(static_cast<long long>(album_ids[order[i]]));
    }
    ids += ']';
    st->bind_string(1, ids);
    std::size_t rows = 0;
    int code;
    while ((code = st->step()) == 100) {
        std::int64_t index = st->column_int64(0);
        if (index >= 0 && static_cast<std::size_t>(index) < order.size()) {
            const std::size_t at = order[static_cast<std::size_t>(index)];
            artist_ids[at] = st->column_int64(1);
            const char* name = st->column_text(2);
            if (artwork_file_names && name)
                (*artwork_file_names)[at] = name;
        }
        ++rows;
    }
    st->reset();
    if (orm::is_error_code_value(code) || rows != album_ids.size()) {
        artist_ids.assign(album_ids.size(), 0);
        if (artwork_file_names)
            artwork_file_names->assign(album_ids.size(), std::string());
        return false;
    }
    return true;
}

void fill_song_metadata(song_row& row, song_metadata& record)
{
    if (const album_row* album = row.album()) {
        record.album_name = album->album_name;
        record.album_id = album->album_id;
    } else {
        record.album_name.clear();
        record.album_id = -1;
    }
    if (const artist_row* artist = row.artist()) {
        record.artist_name = artist->artist_name;
        record.artist_id = artist->artist_id;
    } else {
        record.artist_name.clear();
        record.artist_id = -1;
    }
    if (const artwork_row* artwork = row.artwork())
        record.artwork_file_name = artwork->artwork_filename;
    else
        record.artwork_file_name.clear();
    record.server_id = row.song_server_id;
    record.composer = row.song_composer;
    record.copyright = row.song_copyright;
    record.disc_number = row.song_disc_number;
    record.duration = std::max<std::int64_t>(row.song_duration, 0);
    record.file_name = row.song_filename;
    record.genre = row.song_genre;
    record.id = row.song_id;
    record.title = row.song_title;
    record.track = row.song_track;
    record.year = row.song_year;
    record.is_local = row.get_sync_point() == nullptr;
    record.content_hash = row.song_content_hash;
}

void fill_album_metadata(const album_row& row, album_metadata& record, std::int64_t artist_id)
{
    record.id = row.album_id;
    record.artist_name = row.album_artist_name;
    record.artist_id = artist_id;
    record.disc_count = row.album_disc_count;
    record.name = row.album_name;
    record.track_count = row.album_track_count;
    record.year = row.album_year;
    record.song_count = row.album_song_count;
}

void fill_album_metadata_find_artist(const album_row& row, album_metadata& record, int database_id)
{
    std::int64_t artist_id = 0;
    find_album_artist(row.album_id, database_id, artist_id);
    fill_album_metadata(row, record, artist_id);
    find_album_artwork(row.album_id, database_id, record.artwork_file_name);
}

void fill_album_metadata_find_artists(const std::vector<const album_row*>& rows,
                                      std::vector<album_metadata>& records, int database_id)
{
    std::vector<std::int64_t> album_ids;
    album_ids.reserve(rows.size());
    for (const album_row* row : rows)
        album_ids.push_back(row->album_id);
    std::vector<std::int64_t> artist_ids;
    std::vector<std::string> artwork_file_names;
    bool found = find_album_artists(album_ids, database_id, artist_ids, &artwork_file_names);
    records.reserve(records.size() + rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        album_metadata record;
        // Where the one statement could not run, each album gets the lookups of its own.
        if (found) {
            fill_album_metadata(*rows[i], record, artist_ids[i]);
            record.artwork_file_name = std::move(artwork_file_names[i]);
        } else {
            fill_album_metadata_find_artist(*rows[i], record, database_id);
        }
        records.push_back(std::move(record));
    }
}

void fill_artist_metadata(const artist_row& row, artist_metadata& record)
{
    record.id = row.artist_id;
    record.name = row.artist_name;
    record.song_count = row.artist_song_count;
}

void fill_playlist_metadata(const playlist_row& row, playlist_metadata& record)
{
    record.id = row.playlist_id;
    record.name = row.playlist_name;
    record.song_count = row.playlist_song_count;
}

void fill_recognized_song_metadata(const recognized_song_row& row, recognized_song_metadata& record)
{
    record.album_name = row.rs_album_name;
    record.artist_name = row.rs_artist_name;
    record.artwork_file_name = row.rs_artwork_file_name;
    record.server_id = row.rs_server_id;
    record.file_name = row.rs_file_name;
    record.id = row.rs_id;
    record.title = row.rs_title;
}

} // namespace core2
