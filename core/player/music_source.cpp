#include "core/player/music_source.h"

#include "core/db/dbo_manager.h"
#include "core/library/statement_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <thread>
#include <unordered_map>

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
// The same, for a read of every song: the songs are read in their table's order, as an index of
// theirs picked for the scan would make a lookup into the table for each song.
const char* const all_list_songs_join =
    "songs NOT INDEXED INNER JOIN artists ON artists.artist_id = songs.song_artist_id LEFT JOIN "
    "albums ON songs.song_album_id = albums.album_id";

// Whether a row sorts before (or after) the clicked song, whose keys are the columns c0, c1... of
// `clicked`, by keys[i] and the keys after it, as ORDER BY sorts them: NULL first. The last key,
// the song id, is never NULL and never ties.
std::string sorts_beside(const std::vector<std::string>& keys, std::size_t i, bool after)
{
    const std::string& key = keys[i];
    const std::string clicked = "clicked.c" + std::to_string(i);
    const std::string& lower = after ? clicked : key;
    const std::string& higher = after ? key : clicked;
    if (i + 1 == keys.size())
        return lower + " < " + higher;
    return "(" + lower + " < " + higher + " OR (" + lower + " IS NULL AND " + higher + " IS NOT NULL) OR (" +
           key + " IS " + clicked + " AND " + sorts_beside(keys, i + 1, after) + "))";
}

// The clicked song's keys (the song id last) as a one-row table `clicked`, from the row of the
// list that holds the song bound as the first parameter; without that row, an empty table.
std::string clicked_keys(const std::vector<std::string>& keys, const std::string& picked)
{
    std::string columns;
    for (std::size_t i = 0; i < keys.size(); ++i)
        columns += (i == 0 ? "" : ", ") + keys[i] + " AS c" + std::to_string(i);
    return "(SELECT " + columns + " FROM " + list_songs_join + " WHERE songs.song_id = ?1" + picked +
           ") AS clicked";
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
    // An id whose song has left the library since the list was made is passed by.
    while (position_ >= 0 && static_cast<std::size_t>(position_) < ids_.size()) {
        if (load_song(ids_[static_cast<std::size_t>(position_++)]))
            return true;
    }
    return false;
}

std::optional<song_metadata> songlist_music_source::peek()
{
    if (position_ < 0)
        return std::nullopt;
    const song_metadata current = current_;
    for (std::size_t at = static_cast<std::size_t>(position_); at < ids_.size(); ++at) {
        if (load_song(ids_[at]))
            return std::exchange(current_, current);
    }
    return std::nullopt;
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

// ---- read-ahead ----------------------------------------------------------------------------------

namespace {

// The songs of a page, read by id with everything their records show (album, artist, artwork,
// sync point), so that making the records reads nothing more.
const char* const songs_by_id =
    "SELECT songs.*, artists.*, albums.*, artworks.*, sync_points.* FROM songs INNER JOIN artists ON "
    "songs.song_artist_id = artists.artist_id LEFT JOIN albums ON songs.song_album_id = albums.album_id "
    "LEFT JOIN artworks ON songs.song_artwork_id = artworks.artwork_id LEFT JOIN sync_points ON "
    "songs.song_sp_id = sync_points.sp_id WHERE songs.song_id IN (SELECT value FROM json_each(?))";

// How often a prepared song is checked against library changes while its song plays: a change
// made less than that before the song ends may be missed.
constexpr auto change_check_interval = std::chrono::milliseconds(250);

// The longest a peek waits for the read-ahead of the song after the one handed out, when that
// song is not in the page already read: the end of a short song is being played meanwhile, and
// the next song is started ahead only once it is known.
constexpr auto peek_bound = std::chrono::milliseconds(150);

// A value of a song's sort key, kept for when its row is gone.
using key_value = std::shared_ptr<sqlite3_value>;

} // namespace

struct sql_music_source::read_ahead
{
    // A page of the list as one state of the library (its data version, as the read-ahead's
    // connection counts them) showed it.
    struct page
    {
        std::int64_t version = -1;
        std::int64_t offset = 0;
        std::vector<song_metadata> songs;
        // The ids of their entries, where the list tells apart entries of one song; else empty.
        std::vector<std::int64_t> entries;

        // The id of the entry at the position; none where the page does not tell it.
        std::optional<std::int64_t> entry_at(std::int64_t position) const
        {
            const std::int64_t at = position - offset;
            if (at < 0 || at >= static_cast<std::int64_t>(entries.size()))
                return std::nullopt;
            return entries[static_cast<std::size_t>(at)];
        }
    };

    // What the next next() hands out: the song at a position of the list, or the song after
    // an entry (the song handed out, or the one clicked) at its place in the list.
    struct request
    {
        std::uint64_t id = 0;
        bool after = false;
        // After an entry clicked in a list (not a song handed out).
        bool clicked = false;
        std::int64_t position = 0;
        clicked_entry entry;
        // The id of the entry handed out, where the list tells its entries apart: what follows
        // is found after that entry, whatever entries of its song come and go. None for a row
        // clicked, whose entry is found by its song and row.
        std::optional<std::int64_t> entry_id;
        // The state of the library that the entry's row belongs to; -1: not known (the row a
        // list showed), so that the entry is looked for.
        std::int64_t version = -1;
        // The page the entry was handed out from.
        std::shared_ptr<const page> songs;
    };

    struct result
    {
        std::uint64_t request = 0;
        bool end = true;
        std::int64_t position = 0;
        std::int64_t version = -1;
        // The state of the library this was prepared for; -1: it could not be read.
        std::int64_t checked_version = -1;
        std::shared_ptr<const page> songs;

        const song_metadata& song() const
        {
            return songs->songs[static_cast<std::size_t>(position - songs->offset)];
        }
    };

    // The texts of the list: the song ids in its order (each with its entry's id, where the
    // list tells apart entries of one song); for a list in the order of its songs' keys (each
    // song once), the keys of a song of the list (the song bound first) and the ids of the songs
    // that sort after given keys (the keys bound first, then the number of songs, then the
    // highest first key, then 1 when that bounds the read, 0 when it does not).
    read_ahead(std::string order_text, std::string keys_of_text, std::string after_keys_text, bool repeats,
               int page_size)
        : order_text_(std::move(order_text)), keys_of_text_(std::move(keys_of_text)),
          after_keys_text_(std::move(after_keys_text)), repeats_(repeats),
          page_size_(page_size > 0 ? page_size : 1)
    {
        thread_ = std::thread([this] { run(); });
    }

    ~read_ahead()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            // A read under way (the sort of a large list) ends at once.
            if (running_)
                sqlite3_interrupt(running_);
        }
        wake_.notify_all();
        done_.notify_all();
        thread_.join();
    }

    // ---- the caller's side (the player's thread) ----

    // Asks for what the next next() hands out, in place of what was asked before.
    void ask(request wanted)
    {
        {
            std::lock_guard lock(mutex_);
            wanted.id = ++asked_id_;
            asked_ = std::move(wanted);
        }
        wake_.notify_all();
    }

    void ask_at(std::int64_t position)
    {
        current_.reset();
        request r;
        r.position = position;
        ask(std::move(r));
    }

    void ask_after(const clicked_entry& entry, std::optional<std::int64_t> entry_id, std::int64_t version,
                   std::shared_ptr<const page> songs, bool clicked = false)
    {
        request r;
        r.after = true;
        r.clicked = clicked;
        r.entry = entry;
        r.entry_id = entry_id;
        r.version = version;
        r.songs = std::move(songs);
        ask(std::move(r));
    }

    // What was asked for, once it is prepared; without waiting, nothing when it is not.
    bool prepared(result& out, bool wait)
    {
        std::unique_lock lock(mutex_);
        if (wait)
            done_.wait(lock, [this] { return stop_ || prepared_.request == asked_.id; });
        if (prepared_.request != asked_.id)
            return false;
        out = prepared_;
        return true;
    }

    // What was asked for, waiting for it no longer than `bound`.
    bool prepared_within(result& out, std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, bound, [this] { return stop_ || prepared_.request == asked_.id; });
        if (prepared_.request != asked_.id)
            return false;
        out = prepared_;
        return true;
    }

    void wait_until_checked()
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t check = ++checks_asked_;
        wake_.notify_all();
        done_.wait(lock, [&] { return stop_ || (checks_done_ >= check && prepared_.request == asked_.id); });
    }

    // The page the last song handed out came from, and the position after that song: the
    // caller's own.
    std::shared_ptr<const page> current_;

private:
    // ---- the read-ahead's thread ----

    void run()
    {
        orm::dbo& db = library();
        sqlite3* handle = db.connection().handle();
        if (handle) {
            // A read under way gives up when the source goes: a sort between two steps of
            // a statement, and a wait for a writer's lock.
            sqlite3_progress_handler(
                handle, 1000, [](void* self) { return static_cast<read_ahead*>(self)->stop_.load() ? 1 : 0; },
                this);
            sqlite3_busy_handler(
                handle,
                [](void* self, int tries) {
                    if (static_cast<read_ahead*>(self)->stop_.load() || tries >= 3000)
                        return 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return 1;
                },
                this);
        }
        std::unique_lock lock(mutex_);
        running_ = handle;
        while (!stop_) {
            if (asked_.id != prepared_.request) {
                const request wanted = asked_;
                const std::uint64_t checks = checks_asked_;
                lock.unlock();
                result made = prepare(db, wanted);
                lock.lock();
                if (asked_.id == wanted.id) {
                    prepared_ = std::move(made);
                    checks_done_ = std::max(checks_done_, checks);
                    done_.notify_all();
                }
                continue;
            }
            if (asked_.id == 0) {
                wake_.wait(lock, [this] { return stop_ || asked_.id != prepared_.request; });
                continue;
            }
            // What is prepared is prepared again whenever the library changed while it waits
            // (at once when a check is asked); so is an end, which songs added to the list
            // move on.
            if (checks_done_ >= checks_asked_) {
                wake_.wait_for(lock, change_check_interval, [this] {
                    return stop_ || asked_.id != prepared_.request || checks_done_ < checks_asked_;
                });
                if (stop_ || asked_.id != prepared_.request)
                    continue;
            }
            const std::uint64_t checks = checks_asked_;
            const std::int64_t held = prepared_.checked_version;
            const request wanted = asked_;
            lock.unlock();
            std::optional<result> made = check(db, held, wanted);
            lock.lock();
            if (made && asked_.id == wanted.id)
                prepared_ = std::move(*made);
            checks_done_ = std::max(checks_done_, checks);
            done_.notify_all();
        }
        running_ = nullptr;
        lock.unlock();
        if (handle) {
            sqlite3_progress_handler(handle, 0, nullptr, nullptr);
            sqlite3_busy_handler(handle, nullptr, nullptr);
        }
    }

    // The state of the library this connection sees; -1 when it cannot be read.
    static std::int64_t data_version(orm::dbo& db)
    {
        orm::statement st(db.connection(), "PRAGMA data_version");
        return st.step() == 100 ? st.column_int64(0) : -1;
    }

    void report_failure(orm::dbo& db) const
    {
        if (!stop_)
            std::printf("ERROR: the songs of a list to play cannot be read (%s)\n",
                        db.connection().error_message());
    }

    // The list's song ids in its order, as the library is now, and their entries' ids where
    // the list reads them.
    bool read_keys(orm::dbo& db, std::int64_t version)
    {
        keys_valid_ = false;
        keys_.clear();
        entries_.reset();
        orm::statement st(db.connection(), order_text_);
        const bool with_entries = sqlite3_column_count(st.handle()) > 1;
        auto entries = std::make_shared<std::vector<std::int64_t>>();
        int code;
        while ((code = st.step()) == 100) {
            keys_.push_back(st.column_int64(0));
            if (with_entries)
                entries->push_back(st.column_int64(1));
        }
        if (code != 101) {
            report_failure(db);
            keys_.clear();
            return false;
        }
        if (with_entries)
            entries_ = std::move(entries);
        keys_valid_ = true;
        keys_version_ = version;
        return true;
    }

    // Where the entry of the request stood in an order of the list: what follows it once it is
    // gone is found by the entries around it there.
    struct anchor
    {
        std::shared_ptr<const std::vector<std::int64_t>> order;
        std::size_t place = 0;
    };

    static std::optional<std::size_t> find_entry(const std::vector<std::int64_t>& order, std::int64_t id)
    {
        const auto at = std::find(order.begin(), order.end(), id);
        if (at == order.end())
            return std::nullopt;
        return static_cast<std::size_t>(at - order.begin());
    }

    void remember(const request& wanted, std::shared_ptr<const std::vector<std::int64_t>> order,
                  std::size_t place)
    {
        anchor_request_ = wanted.id;
        anchor_ = {std::move(order), place};
    }

    // The position of the song after the entry of the request in the list as its order is now
    // (`held`: the order read before it, or null). A list that tells its entries apart goes on
    // after the entry itself, found by its id; once it is gone, after its place then: at the
    // first entry that followed it and is still there, else after the last one that preceded
    // it. Other lists, and a row clicked before its entry is known, find it by its song.
    std::int64_t position_after(const request& wanted,
                                const std::shared_ptr<const std::vector<std::int64_t>>& held)
    {
        const std::int64_t gone = std::max(wanted.entry.row, 0);
        if (!entries_) {
            const std::int64_t place = place_of(wanted.entry);
            return place >= 0 ? place + 1 : gone;
        }
        const std::vector<std::int64_t>& now = *entries_;
        std::optional<std::int64_t> id = wanted.entry_id;
        if (anchor_request_ == wanted.id)
            id = (*anchor_.order)[anchor_.place];
        if (!id) {
            // The row clicked: its entry as the list showed it, known from now on.
            const std::int64_t place = place_of(wanted.entry);
            if (place < 0)
                return gone;
            remember(wanted, entries_, static_cast<std::size_t>(place));
            return place + 1;
        }
        // An id that names an entry of another song now is a new entry's (the id of the last
        // entry added is given again once that entry is removed).
        if (const std::optional<std::size_t> place = find_entry(now, *id);
            place && keys_[*place] == wanted.entry.song_id) {
            remember(wanted, entries_, *place);
            return static_cast<std::int64_t>(*place) + 1;
        }
        // Gone: where it stood when last seen, in the order read before or on its page.
        if (anchor_request_ != wanted.id) {
            std::optional<std::size_t> place;
            if (held && (place = find_entry(*held, *id))) {
                remember(wanted, held, *place);
            } else if (wanted.songs && (place = find_entry(wanted.songs->entries, *id))) {
                remember(
                    wanted,
                    std::shared_ptr<const std::vector<std::int64_t>>(wanted.songs, &wanted.songs->entries),
                    *place);
            } else {
                return gone;
            }
        }
        std::unordered_map<std::int64_t, std::size_t> places;
        places.reserve(now.size());
        for (std::size_t i = 0; i < now.size(); ++i)
            places.emplace(now[i], i);
        const std::vector<std::int64_t>& then = *anchor_.order;
        for (std::size_t i = anchor_.place + 1; i < then.size(); ++i)
            if (const auto at = places.find(then[i]); at != places.end())
                return static_cast<std::int64_t>(at->second);
        for (std::size_t i = anchor_.place; i-- > 0;)
            if (const auto at = places.find(then[i]); at != places.end())
                return static_cast<std::int64_t>(at->second) + 1;
        return gone;
    }

    // The place of the entry in the list as its keys are now; -1 when its song is gone. A
    // song the list holds more than once: its entry with as many of its entries before it as
    // the entry had, else the one nearest to the entry's row (of two as near, the first).
    std::int64_t place_of(const clicked_entry& entry) const
    {
        std::vector<std::int64_t> places;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != entry.song_id)
                continue;
            if (!repeats_)
                return static_cast<std::int64_t>(i);
            places.push_back(static_cast<std::int64_t>(i));
        }
        if (places.empty())
            return -1;
        if (entry.same_song_above >= 0 && static_cast<std::size_t>(entry.same_song_above) < places.size())
            return places[static_cast<std::size_t>(entry.same_song_above)];
        const std::int64_t row = entry.row;
        return *std::min_element(places.begin(), places.end(), [row](std::int64_t a, std::int64_t b) {
            return std::llabs(a - row) < std::llabs(b - row);
        });
    }

    // The records of the list's songs from `offset` on, a page of them.
    std::shared_ptr<const page> read_page(orm::dbo& db, std::int64_t offset)
    {
        const std::size_t first = static_cast<std::size_t>(offset);
        const std::size_t last = std::min(keys_.size(), first + static_cast<std::size_t>(page_size_));
        std::shared_ptr<page> made =
            read_songs(db, keys_version_, offset, keys_.data() + first, keys_.data() + last);
        if (made && entries_)
            made->entries.assign(entries_->begin() + static_cast<std::ptrdiff_t>(first),
                                 entries_->begin() + static_cast<std::ptrdiff_t>(last));
        return made;
    }

    // The records of the songs with the ids, in their order: a page at `offset` of the list as
    // the state `version` of the library shows it. Nothing when one of them cannot be read.
    std::shared_ptr<page> read_songs(orm::dbo& db, std::int64_t version, std::int64_t offset,
                                     const std::int64_t* first, const std::int64_t* last)
    {
        auto made = std::make_shared<page>();
        made->version = version;
        made->offset = offset;
        std::string ids = "[";
        for (const std::int64_t* id = first; id != last; ++id)
            ids += (id == first ? "" : ",") + std::to_string(*id);
        ids += "]";
        orm::statement st(db.connection(), songs_by_id);
        if (!st.is_prepared() || orm::is_error_code_value(st.bind_string(1, ids)))
            return nullptr;
        std::unordered_map<std::int64_t, song_metadata> found;
        std::shared_ptr<orm::sqlite_proxy> proxy = db.proxy().clone();
        orm::row_reader reader(st, proxy);
        int code;
        while ((code = st.step()) == 100) {
            song_row row;
            reader.read(row);
            fill_song_metadata(row, found[row.song_id]);
        }
        if (code != 101)
            return nullptr;
        made->songs.reserve(static_cast<std::size_t>(last - first));
        for (const std::int64_t* id = first; id != last; ++id) {
            auto at = found.find(*id);
            if (at == found.end())
                return nullptr;
            made->songs.push_back(at->second);
        }
        return made;
    }

    // The sort keys of the song as the list holds it now, the song id last: 1, or 0 when the
    // list does not hold it; -1 when they cannot be read.
    int keys_of(orm::dbo& db, std::int64_t song_id, std::vector<key_value>& keys) const
    {
        orm::statement st(db.connection(), keys_of_text_);
        if (!st.is_prepared() || orm::is_error_code_value(st.bind_int64(1, song_id)))
            return -1;
        const int code = st.step();
        if (code != 100)
            return code == 101 ? 0 : -1;
        keys.clear();
        for (int i = 0; i < sqlite3_column_count(st.handle()); ++i)
            keys.emplace_back(sqlite3_value_dup(sqlite3_column_value(st.handle(), i)), sqlite3_value_free);
        return std::all_of(keys.begin(), keys.end(), [](const key_value& v) { return v != nullptr; }) ? 1
                                                                                                      : -1;
    }

    // The ids of the list's songs that sort after the keys, a page of them at most; given a
    // highest first key `last`, only those whose first key does not sort after it (NULL sorts
    // first: a NULL `last` leaves the songs without a first key): the first of them all the
    // same, as every song whose first key sorts after it sorts after them. False when they
    // cannot be read.
    bool ids_after(orm::dbo& db, const std::vector<key_value>& keys, const key_value& last,
                   std::vector<std::int64_t>& ids) const
    {
        orm::statement st(db.connection(), after_keys_text_);
        bool bound = st.is_prepared();
        int index = 1;
        for (const key_value& key : keys)
            bound = bound && sqlite3_bind_value(st.handle(), index++, key.get()) == SQLITE_OK;
        bound = bound && !orm::is_error_code_value(st.bind_int64(index++, page_size_)) &&
                (last ? sqlite3_bind_value(st.handle(), index, last.get())
                      : sqlite3_bind_null(st.handle(), index)) == SQLITE_OK &&
                !orm::is_error_code_value(st.bind_int64(index + 1, last ? 1 : 0));
        if (!bound)
            return false;
        int code;
        while ((code = st.step()) == 100)
            ids.push_back(st.column_int64(0));
        return code == 101;
    }

    // Prepares the song after a song with the keys, and the page it begins, as the library is
    // now: by the keys alone, whatever the song's place, so that the list's whole order is not
    // read. The position follows the entry's row. Where the entry's page held songs after it,
    // the read goes no further than the first key that the last of them has now, NULL included
    // (which leaves most of a large list unsorted), unless no song is found there.
    result prepare_after_keys(orm::dbo& db, const request& wanted, std::int64_t version,
                              const std::vector<key_value>& keys)
    {
        result made;
        made.request = wanted.id;
        made.position = std::max(wanted.entry.row, -1) + 1;
        key_value last;
        const page* songs = wanted.songs.get();
        std::vector<key_value> last_keys;
        if (songs && songs->offset + static_cast<std::int64_t>(songs->songs.size()) > made.position &&
            keys_of(db, songs->songs.back().id, last_keys) > 0)
            last = last_keys.front();
        std::vector<std::int64_t> ids;
        if (!ids_after(db, keys, last, ids) || (ids.empty() && last && !ids_after(db, keys, nullptr, ids))) {
            report_failure(db);
            return made;
        }
        if (!ids.empty()) {
            made.songs = read_songs(db, version, made.position, ids.data(), ids.data() + ids.size());
            if (!made.songs) {
                report_failure(db);
                return made;
            }
            made.end = false;
        }
        made.version = version;
        made.checked_version = version;
        return made;
    }

    // Prepares what is asked for the library as it is now, in one read of it.
    result prepare(orm::dbo& db, const request& wanted)
    {
        result made;
        made.request = wanted.id;
        read_transaction scope(db);
        const std::int64_t version = data_version(db);
        if (version < 0)
            return made;
        if (wanted.after && !after_keys_text_.empty()) {
            // The song after the entry follows the entry's keys as the library has them now
            // (it may have moved); after a song that has left the list since it was asked for,
            // by the keys it had then. Without either (a clicked song the list does not hold),
            // the list's order is read below.
            std::vector<key_value> keys;
            const int found = keys_of(db, wanted.entry.song_id, keys);
            if (found < 0) {
                report_failure(db);
                return made;
            }
            if (found > 0) {
                entry_keys_request_ = wanted.id;
                entry_keys_ = keys;
            } else if (entry_keys_request_ == wanted.id) {
                keys = entry_keys_;
            }
            if (!keys.empty()) {
                // Unchanged since its page was read, the song after it on its page follows it.
                const std::int64_t position = wanted.entry.row + 1;
                const page* songs = wanted.songs.get();
                if (!wanted.clicked && wanted.version == version && songs && songs->version == version &&
                    position >= songs->offset &&
                    position < songs->offset + static_cast<std::int64_t>(songs->songs.size())) {
                    made.end = false;
                    made.position = position;
                    made.songs = wanted.songs;
                    made.version = version;
                    made.checked_version = version;
                    return made;
                }
                return prepare_after_keys(db, wanted, version, keys);
            }
        }
        const std::shared_ptr<const std::vector<std::int64_t>> held = entries_;
        if ((!keys_valid_ || keys_version_ != version) && !read_keys(db, version))
            return made;
        made.version = version;
        made.checked_version = version;
        std::int64_t position = wanted.position;
        if (wanted.after) {
            // Unchanged since the entry was shown, the song after it is in the row after its
            // row; else the song after it where it is now, after its place if it is gone.
            position = wanted.version == version ? wanted.entry.row + 1 : position_after(wanted, held);
        }
        const auto count = static_cast<std::int64_t>(keys_.size());
        if (position < 0 || position >= count)
            return made;
        if (!(page_ && page_->version == version && position >= page_->offset &&
              position < page_->offset + static_cast<std::int64_t>(page_->songs.size()))) {
            page_ = read_page(db, position);
            if (!page_) {
                report_failure(db);
                made.version = -1;
                made.checked_version = -1;
                return made;
            }
        }
        made.end = false;
        made.position = position;
        made.songs = page_;
        return made;
    }

    // What is asked prepared again when the library changed since it was prepared for the
    // state `held`, so that the next next() gives the song that follows as the library is now,
    // with its record as it is now; nothing when it is unchanged, or when the new read failed
    // (what is held stays, and the next check reads again).
    std::optional<result> check(orm::dbo& db, std::int64_t held, const request& wanted)
    {
        {
            read_transaction scope(db);
            const std::int64_t version = data_version(db);
            if (version < 0 || version == held)
                return std::nullopt;
        }
        result made = prepare(db, wanted);
        if (made.checked_version < 0)
            return std::nullopt;
        return made;
    }

    const std::string order_text_;
    const std::string keys_of_text_;
    const std::string after_keys_text_;
    const bool repeats_;
    const int page_size_;

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<bool> stop_{false};
    sqlite3* running_ = nullptr;
    std::uint64_t asked_id_ = 0;
    request asked_;
    result prepared_;
    std::uint64_t checks_asked_ = 0, checks_done_ = 0;

    // The read-ahead thread's own.
    std::vector<std::int64_t> keys_;
    bool keys_valid_ = false;
    std::int64_t keys_version_ = -1;
    std::shared_ptr<const page> page_;
    // The list's entry ids in the order of keys_, where the list reads them.
    std::shared_ptr<const std::vector<std::int64_t>> entries_;
    // The keys of the entry of a request, as last read: the song after it is found by them
    // when its song has left the list since.
    std::uint64_t entry_keys_request_ = 0;
    std::vector<key_value> entry_keys_;
    // Where the entry of a request was last seen, in a list that tells its entries apart.
    std::uint64_t anchor_request_ = 0;
    anchor anchor_;

    std::thread thread_;
};

// ---- queries -----------------------------------------------------------------------------------

sql_music_source::sql_music_source(int kind, int start, int page_size)
    : music_source_interface(kind, mode_ordered), position_(start), page_size_(page_size)
{
}

std::string sql_music_source::list_query(std::string text)
{
    const std::string where = filter();
    if (!where.empty())
        text += " WHERE " + where;
    const std::string by = order();
    if (!by.empty())
        text += " ORDER BY " + by;
    return text;
}

void sql_music_source::build_query()
{
    page_.set_query(library(), list_query(base_query()), false);
}

sql_music_source::~sql_music_source() = default;

sql_music_source::read_ahead& sql_music_source::ahead()
{
    if (!ahead_) {
        // The list's song ids alone, in its order.
        const std::string query = base_query();
        const std::size_t from = query.find(" FROM ");
        const std::string text =
            list_query("SELECT songs.song_id" + (entry_key_.empty() ? std::string() : ", " + entry_key_) +
                       (from == std::string::npos ? query : query.substr(from)));
        // A list that holds each song once, in the order of its place keys: a song's keys, and
        // the songs that sort after given keys.
        std::string keys_of, after_keys;
        if (!place_keys_.empty() && !repeats_) {
            std::vector<std::string> keys = place_keys_;
            keys.push_back("songs.song_id");
            const std::string picked = place_filter_.empty() ? std::string() : " AND " + place_filter_;
            std::string sorted, given;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                sorted += (i == 0 ? "" : ", ") + keys[i];
                given += (i == 0 ? "?" : ", ?") + std::to_string(i + 1) + " AS c" + std::to_string(i);
            }
            keys_of = "SELECT * FROM " + clicked_keys(keys, picked);
            // The rows before them by the first key (a column of the songs) are left before
            // their joins are looked up, and so are those after the highest first key where one
            // is given: NULL sorts first, so that a NULL key leaves only the rows without one.
            const std::string limit = "?" + std::to_string(keys.size() + 1);
            const std::string last = "?" + std::to_string(keys.size() + 2);
            const std::string bounded = "?" + std::to_string(keys.size() + 3);
            after_keys = "SELECT songs.song_id FROM (SELECT " + given + ") AS clicked, " +
                         (place_filter_.empty() ? all_list_songs_join : list_songs_join) +
                         " WHERE (clicked.c0 IS NULL OR " + keys[0] + " >= clicked.c0) AND (" + bounded +
                         " = 0 OR " + keys[0] + " IS NULL OR " + keys[0] + " <= " + last + ")" + picked +
                         " AND " + sorts_beside(keys, 0, true) + " ORDER BY " + sorted + " LIMIT " + limit;
        }
        ahead_ = std::make_unique<read_ahead>(text, keys_of, after_keys, repeats_, page_size_);
    }
    return *ahead_;
}

bool sql_music_source::take_prepared()
{
    if (!ahead_)
        ahead().ask_at(position_);
    read_ahead& a = *ahead_;
    read_ahead::result taken;
    if (!a.prepared(taken, false)) {
        // Not prepared yet (a song skipped at once): within the page of the song before, the
        // song after it comes as that page showed it; past it, the read-ahead is awaited.
        const auto& page = a.current_;
        if (page && position_ >= page->offset &&
            position_ < page->offset + static_cast<std::int64_t>(page->songs.size())) {
            current_ = page->songs[static_cast<std::size_t>(position_ - page->offset)];
            a.ask_after({current_.id, position_, -1}, page->entry_at(position_), page->version, page);
            ++position_;
            return true;
        }
        a.prepared(taken, true);
    }
    if (taken.end || !taken.songs)
        return false;
    a.current_ = taken.songs;
    current_ = taken.song();
    position_ = static_cast<int>(taken.position);
    a.ask_after({current_.id, position_, -1}, taken.songs->entry_at(position_), taken.version, taken.songs);
    ++position_;
    return true;
}

bool sql_music_source::next(const std::string&)
{
    if (clicked_step_ == clicked_step::clicked) {
        clicked_step_ = clicked_step::none;
        // What follows it is being prepared meanwhile.
        if (load_song(clicked_.song_id))
            return true;
        reset(clicked_.row);
    }
    return take_prepared();
}

std::optional<song_metadata> sql_music_source::peek()
{
    // A clicked song is read by id only when it is handed out.
    if (clicked_step_ == clicked_step::clicked || !ahead_)
        return std::nullopt;
    read_ahead& a = *ahead_;
    read_ahead::result prepared;
    if (!a.prepared(prepared, false)) {
        // Still being read: the song handed out last has just become current (the song before
        // it was a short one, whose end is already being played). Within the page of that song,
        // the song after it is the one the page showed, as next() would give it now; past the
        // page, the read-ahead (a short read) is awaited a little.
        const auto& page = a.current_;
        if (page && position_ >= page->offset &&
            position_ < page->offset + static_cast<std::int64_t>(page->songs.size()))
            return page->songs[static_cast<std::size_t>(position_ - page->offset)];
        if (!a.prepared_within(prepared, peek_bound))
            return std::nullopt;
    }
    if (prepared.end || !prepared.songs)
        return std::nullopt;
    return prepared.song();
}

void sql_music_source::reset(int position)
{
    clicked_step_ = clicked_step::none;
    position_ = position;
    ahead().ask_at(position);
}

void sql_music_source::start_with_clicked(const clicked_entry& entry)
{
    clicked_ = entry;
    clicked_step_ = clicked_step::clicked;
    read_ahead& a = ahead();
    a.current_.reset();
    a.ask_after(entry, std::nullopt, -1, nullptr, true);
}

void sql_music_source::wait_for_read_ahead()
{
    if (ahead_)
        ahead_->wait_until_checked();
}

int sql_music_source::place_of(const clicked_entry& entry)
{
    if (place_keys_.empty())
        return -1;
    std::vector<std::string> keys = place_keys_;
    keys.push_back("songs.song_id");
    const std::string picked = place_filter_.empty() ? std::string() : " AND " + place_filter_;
    // Without the song there is no clicked row, hence no place. The rows after it by the first
    // key (a column of the songs) are left before their joins are looked up.
    const std::string text = "SELECT (SELECT COUNT(*) FROM " + std::string(list_songs_join) + " WHERE (" +
                             keys[0] + " IS NULL OR " + keys[0] + " <= clicked.c0)" + picked + " AND " +
                             sorts_beside(keys, 0, false) + ") FROM " + clicked_keys(keys, picked);
    const std::int64_t place = single_value(text, entry.song_id);
    return place >= 0 && place <= INT32_MAX ? static_cast<int>(place) : -1;
}

playlist_music_source::playlist_music_source(std::int64_t playlist_id, int start, int page_size)
    : sql_music_source(kind_playlist, start, page_size), playlist_id_(playlist_id)
{
    base_query_ = playlist_select;
    filter_ = with_id("playlists.playlist_id = %" PRId64, playlist_id);
    order_ = "playlist_songs.pls_song_order";
    repeats_ = true;
    entry_key_ = "playlist_songs._ROWID_";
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
    place_keys_ = {"songs.song_title", "artists.artist_name", "albums.album_name"};
}

artist_music_source::artist_music_source(std::int64_t artist_id, int start, int page_size)
    : all_songs_music_source(kind_artist, start, page_size)
{
    filter_ = with_id("artists.artist_id = %" PRId64, artist_id);
    place_filter_ = with_id("songs.song_artist_id = %" PRId64, artist_id);
}

album_music_source::album_music_source(std::int64_t album_id, int start, int page_size)
    : all_songs_music_source(kind_album, start, page_size)
{
    filter_ = with_id("albums.album_id = %" PRId64, album_id);
    order_ = "songs.song_track, songs.song_id";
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

std::optional<song_metadata> randomized::peek()
{
    if (position_ < 0 || static_cast<std::size_t>(position_) >= excluded_.size())
        return std::nullopt;
    song_metadata song;
    fill_song_metadata(page_.at(position_), song);
    return song;
}

void randomized::reset(int)
{
    position_ = 0;
    excluded_.clear();
}

} // namespace core2
