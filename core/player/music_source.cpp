#include "core/player/music_source.h"

#include "core/db/dbo_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <iterator>

namespace core2 {

namespace {

orm::dbo& library()
{
    return *dbo_manager::instance().dbo(0);
}

std::string with_id(const char* format, std::int64_t id)
{
    char text[64];
    std::snprintf(text, sizeof text, format, id);
    return text;
}

// The joins of the songs list and of the artist's and album's songs: every song with its artist,
// and its album where it has one.
const char* const list_songs_join =
    "songs INNER JOIN artists ON artists.artist_id = songs.song_artist_id LEFT JOIN "
    "albums ON songs.song_album_id = albums.album_id";

// Whether a row sorts before the clicked song (whose keys are the columns c0, c1... of `clicked`) by
// keys[i] and the keys after it, as ORDER BY sorts them: NULL first. The last key, the song id,
// is never NULL and never ties.
std::string sorts_before(const std::vector<std::string>& keys, std::size_t i)
{
    const std::string& key = keys[i];
    const std::string clicked = "clicked.c" + std::to_string(i);
    if (i + 1 == keys.size())
        return key + " < " + clicked;
    return "(" + key + " < " + clicked + " OR (" + key + " IS NULL AND " + clicked + " IS NOT NULL) OR (" +
           key + " IS " + clicked + " AND " + sorts_before(keys, i + 1) + "))";
}

// The single value of a statement with one bound id, or -1 when it has no row or fails.
std::int64_t single_value(const std::string& text, std::int64_t id)
{
    orm::statement st(library().connection(), text);
    if (!st.is_prepared() || orm::is_error_code_value(st.bind_int64(1, id)))
        return -1;
    return st.step() == 100 ? st.column_int64(0) : -1;
}

template <std::size_t N> std::string name_at(const char* const (&names)[N], int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : "";
}

} // namespace

const char* const sql_music_source::songs_select =
    "SELECT songs.*, artists.*, albums.*, artworks.* FROM artists INNER JOIN songs ON artists.artist_id = "
    "songs.song_artist_id LEFT JOIN albums ON songs.song_album_id = albums.album_id LEFT JOIN artworks ON "
    "songs.song_artwork_id = artworks.artwork_id";

const char* const sql_music_source::playlist_select =
    "SELECT songs.*, albums.*, artists.*, artworks.* FROM playlists INNER JOIN playlist_songs ON "
    "playlists.playlist_id = playlist_songs.pls_playlist_id INNER JOIN songs ON playlist_songs.pls_song_id = "
    "songs.song_id LEFT JOIN albums ON songs.song_album_id = albums.album_id INNER JOIN artists ON "
    "songs.song_artist_id = artists.artist_id LEFT JOIN artworks ON songs.song_artwork_id = artworks.artwork_id";

std::string music_source_interface::kind_name() const
{
    return name_at(music_source_kind_names, kind());
}

std::string music_source_interface::mode_name() const
{
    return name_at(music_source_mode_names, mode());
}

bool music_source_interface::load_song(std::int64_t id)
{
    std::string text = std::string(sql_music_source::songs_select) + with_id(" WHERE songs.song_id = %" PRId64, id);
    song_row row;
    if (!library().query_one(text, row))
        return false;
    fill_song_metadata(row, current_);
    return true;
}

void random_shuffle(std::vector<std::int64_t>& ids)
{
    const std::size_t n = ids.size();
    for (std::size_t i = 1; i < n; ++i) {
        // 15-bit draws, accumulated until they cover i + 1 values.
        std::uint64_t r = static_cast<std::uint64_t>(std::rand()) & 0x7fff;
        std::uint64_t range = 0x7fff;
        while (range < i + 1) {
            r = r * 0x8000 + (static_cast<std::uint64_t>(std::rand()) & 0x7fff);
            range = range * 0x8000 + 0x7fff;
        }
        std::size_t j = static_cast<std::size_t>(r % (i + 1));
        if (j != i)
            std::swap(ids[i], ids[j]);
    }
}

// ---- list ---------------------------------------------------------------------------------------

songlist_music_source::songlist_music_source(const std::uint32_t* first, const std::uint32_t* last, int start,
                                             bool shuffle)
    : music_source_interface(kind_list, shuffle ? mode_random : mode_ordered), shuffle_(shuffle), ids_(first, last)
{
    reset(start);
}

songlist_music_source::songlist_music_source(std::vector<std::int64_t>::const_iterator first,
                                             std::vector<std::int64_t>::const_iterator last, int start,
                                             bool shuffle)
    : music_source_interface(kind_list, shuffle ? mode_random : mode_ordered), shuffle_(shuffle), ids_(first, last)
{
    reset(start);
}

bool songlist_music_source::next(const std::string&)
{
    if (position_ < 0 || static_cast<std::size_t>(position_) >= ids_.size())
        return false;
    return load_song(ids_[static_cast<std::size_t>(position_++)]);
}

void songlist_music_source::reset(int start)
{
    if (shuffle_) {
        random_shuffle(ids_);
        position_ = 0;
    } else {
        position_ = start;
    }
}

// ---- queries -----------------------------------------------------------------------------------

sql_music_source::sql_music_source(int kind, int start, int page_size)
    : music_source_interface(kind, mode_ordered), position_(start), page_size_(page_size)
{
}

void sql_music_source::build_query()
{
    std::string text = base_query();
    std::string where = filter();
    if (!where.empty())
        text += " WHERE " + where;
    std::string by = order();
    if (!by.empty())
        text += " ORDER BY " + by;
    page_.set_query(library(), text, false);
    count_ = -1;
}

bool sql_music_source::next(const std::string&)
{
    if (count_ < 0) {
        build_query();
        if (!count_query_.empty()) {
            std::int32_t n = 0;
            count_ = library().query_int(count_query_, n) ? n : 0;
        } else {
            count_ = page_.count();
        }
    }
    if (position_ < 0 || position_ >= count_)
        return false;
    if (position_ >= page_.offset() + page_.size() || position_ < page_.offset()) {
        if (page_.set_interval(position_, page_size_) <= 0)
            return false;
    }
    fill_song_metadata(page_.at(position_ - page_.offset()), current_);
    ++position_;
    return true;
}

void sql_music_source::reset(int position)
{
    position_ = position;
    count_ = -1;
}

int sql_music_source::place_of(const clicked_entry& entry)
{
    if (place_keys_.empty())
        return -1;
    std::vector<std::string> keys = place_keys_;
    keys.push_back("songs.song_id");
    const std::string picked = place_filter_.empty() ? std::string() : " AND " + place_filter_;
    // The clicked song's keys as a one-row table; without the song there is no row, hence no
    // place. The rows after it by the first key (a column of the songs) are left before their
    // joins are looked up.
    std::string clicked;
    for (std::size_t i = 0; i < keys.size(); ++i)
        clicked += (i == 0 ? "" : ", ") + keys[i] + " AS c" + std::to_string(i);
    const std::string text = "SELECT (SELECT COUNT(*) FROM " + std::string(list_songs_join) + " WHERE (" +
                             keys[0] + " IS NULL OR " + keys[0] + " <= clicked.c0)" + picked + " AND " +
                             sorts_before(keys, 0) + ") FROM (SELECT " + clicked + " FROM " +
                             list_songs_join + " WHERE songs.song_id = ?" + picked + ") AS clicked";
    const std::int64_t place = single_value(text, entry.song_id);
    return place >= 0 && place <= INT32_MAX ? static_cast<int>(place) : -1;
}

playlist_music_source::playlist_music_source(std::int64_t playlist_id, int start, int page_size)
    : sql_music_source(kind_playlist, start, page_size), playlist_id_(playlist_id)
{
    base_query_ = playlist_select;
    filter_ = with_id("playlists.playlist_id = %" PRId64, playlist_id);
    order_ = "playlist_songs.pls_song_order";
    count_query_ = "SELECT playlist_song_count FROM playlists WHERE " + filter_;
}

int playlist_music_source::place_of(const clicked_entry& entry)
{
    // The song's entries, by the key of the join table (playlist, song, position).
    orm::statement entries(
        library().connection(),
        "SELECT pls_song_order FROM playlist_songs WHERE pls_playlist_id = ? AND pls_song_id = ? "
        "ORDER BY pls_song_order");
    if (!entries.is_prepared() || orm::is_error_code_value(entries.bind_int64(1, playlist_id_)) ||
        orm::is_error_code_value(entries.bind_int64(2, entry.song_id)))
        return -1;
    std::vector<std::int64_t> orders;
    int code;
    while ((code = entries.step()) == 100)
        orders.push_back(entries.column_int64(0));
    if (code != 101 || orders.empty())
        return -1;
    std::int64_t order;
    if (entry.same_song_above >= 0 && static_cast<std::size_t>(entry.same_song_above) < orders.size()) {
        order = orders[static_cast<std::size_t>(entry.same_song_above)];
    } else {
        // The stored position is row + 1; of two entries as near, the first.
        const std::int64_t shown = static_cast<std::int64_t>(entry.row) + 1;
        order = *std::min_element(orders.begin(), orders.end(), [shown](std::int64_t a, std::int64_t b) {
            return std::llabs(a - shown) < std::llabs(b - shown);
        });
    }
    // The entries before it that the source plays, as it joins them.
    orm::statement before(
        library().connection(),
        "SELECT COUNT(*) FROM playlist_songs INNER JOIN songs ON playlist_songs.pls_song_id = "
        "songs.song_id INNER JOIN artists ON songs.song_artist_id = artists.artist_id WHERE "
        "playlist_songs.pls_playlist_id = ? AND playlist_songs.pls_song_order < ?");
    if (!before.is_prepared() || orm::is_error_code_value(before.bind_int64(1, playlist_id_)) ||
        orm::is_error_code_value(before.bind_int64(2, order)) || before.step() != 100)
        return -1;
    const std::int64_t place = before.column_int64(0);
    return place <= INT32_MAX ? static_cast<int>(place) : -1;
}

all_songs_music_source::all_songs_music_source(int kind, int start, int page_size)
    : sql_music_source(kind, start, page_size)
{
    base_query_ = songs_select;
    // Songs that tie on all three come in song id order in the songs list, and so here.
    order_ = "songs.song_title, artists.artist_name, albums.album_name, songs.song_id";
    count_query_ = "SELECT count(*) FROM songs";
    place_keys_ = {"songs.song_title", "artists.artist_name", "albums.album_name"};
}

artist_music_source::artist_music_source(std::int64_t artist_id, int start, int page_size)
    : all_songs_music_source(kind_artist, start, page_size)
{
    filter_ = with_id("artists.artist_id = %" PRId64, artist_id);
    count_query_ = "SELECT artist_song_count FROM artists WHERE " + filter_;
    place_filter_ = with_id("songs.song_artist_id = %" PRId64, artist_id);
}

album_music_source::album_music_source(std::int64_t album_id, int start, int page_size)
    : all_songs_music_source(kind_album, start, page_size)
{
    filter_ = with_id("albums.album_id = %" PRId64, album_id);
    order_ = "songs.song_track, songs.song_id";
    count_query_ = "SELECT album_song_count FROM albums WHERE " + filter_;
    place_filter_ = with_id("songs.song_album_id = %" PRId64, album_id);
    place_keys_ = {"songs.song_track"};
}

// ---- random order --------------------------------------------------------------------------------

randomized::randomized(int page_size) : all_songs_music_source(kind_list, 0, page_size)
{
    set_mode(mode_random);
    // No list shows this order.
    place_keys_.clear();
}

std::string randomized::filter()
{
    built_filter_ = filter_;
    if (!built_filter_.empty())
        built_filter_ += " AND";
    built_filter_ += " songs.song_sp_id is NULL";
    if (!excluded_.empty()) {
        built_filter_ += " AND songs.song_id NOT IN (";
        for (std::size_t i = 0; i < excluded_.size(); ++i) {
            if (i != 0)
                built_filter_ += ",";
            built_filter_ += std::to_string(excluded_[i]);
        }
        built_filter_ += ")";
    }
    return built_filter_;
}

bool randomized::next(const std::string&)
{
    if (position_ < 0 || static_cast<std::size_t>(position_) >= excluded_.size()) {
        build_query();
        if (page_.set_interval(0, page_size_) <= 0)
            return false;
        position_ = 0;
        excluded_.clear();
        for (std::int32_t i = 0; i < page_.size(); ++i)
            excluded_.push_back(page_.at(i).song_id);
    }
    fill_song_metadata(page_.at(position_), current_);
    ++position_;
    return true;
}

void randomized::reset(int)
{
    position_ = 0;
    excluded_.clear();
}

} // namespace core2
