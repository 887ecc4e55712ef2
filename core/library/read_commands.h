// The library read commands: counts and windows of the library lists, records by id or by
// a list of ids, the songs of an artist, album or playlist, the albums of an artist and the
// recognised songs. Each reads on the command worker, appends records to the caller's
// vector (never clearing it) and reports once: 0 done, 1 discarded, -1 when a statement
// failed or the playlist of a playlist window does not exist.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/guarded_call.h"
#include "core/library/command.h"
#include "core/library/metadata.h"
#include "core/library/statement_cache.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace core2 {

namespace reads {

// How the rows of one table become records, and whether that takes queries of its own.
struct songs
{
    static constexpr bool fill_queries = true;
    using row_type = song_row;
    using record_type = song_metadata;
    static void fill(row_type& row, record_type& record, int) { fill_song_metadata(row, record); }
};
struct albums
{
    static constexpr bool fill_queries = true;
    using row_type = album_row;
    using record_type = album_metadata;
    static void fill(row_type& row, record_type& record, int database_id)
    {
        fill_album_metadata_find_artist(row, record, database_id);
    }
    // Many rows take their artists in one lookup instead of one each.
    static void fill_all(const std::vector<row_type*>& rows, std::vector<record_type>& out, int database_id)
    {
        fill_album_metadata_find_artists(std::vector<const row_type*>(rows.begin(), rows.end()), out,
                                         database_id);
    }
};
struct artists
{
    static constexpr bool fill_queries = false;
    using row_type = artist_row;
    using record_type = artist_metadata;
    static void fill(row_type& row, record_type& record, int) { fill_artist_metadata(row, record); }
};
struct playlists
{
    static constexpr bool fill_queries = false;
    using row_type = playlist_row;
    using record_type = playlist_metadata;
    static void fill(row_type& row, record_type& record, int) { fill_playlist_metadata(row, record); }
};
struct recognized_songs
{
    static constexpr bool fill_queries = false;
    using row_type = recognized_song_row;
    using record_type = recognized_song_metadata;
    static void fill(row_type& row, record_type& record, int) { fill_recognized_song_metadata(row, record); }
};

// Appends the records of rows, in their order, through the kind's filler of many rows where
// it has one.
template <class Records>
void append_records(const std::vector<typename Records::row_type*>& rows,
                    std::vector<typename Records::record_type>& out, int database_id)
{
    if constexpr (requires { Records::fill_all(rows, out, database_id); }) {
        Records::fill_all(rows, out, database_id);
    } else {
        for (typename Records::row_type* row : rows) {
            typename Records::record_type record;
            Records::fill(*row, record, database_id);
            out.push_back(std::move(record));
        }
    }
}

// The SQL texts of the reads by id and of a parent. Ids are printed after them as signed
// 64-bit decimals.
inline constexpr char song_join[] = "SELECT songs.*, artists.*, albums.* FROM songs LEFT JOIN albums ON "
                                    "songs.song_album_id = albums.album_id "
                                    "INNER JOIN artists ON songs.song_artist_id = artists.artist_id WHERE ";
inline constexpr char song_by_id[] = "songs.song_id = ";
inline constexpr char song_ids[] = "songs.song_id IN ( ";
inline constexpr char by_title[] = " ORDER BY songs.song_title";
inline constexpr char by_track[] = " ORDER BY songs.song_track";
// The order in which the player goes through an artist's songs.
inline constexpr char by_title_artist_album[] = " ORDER BY songs.song_title, artists.artist_name, albums.album_name";
inline constexpr char songs_of_artist[] = "songs.song_artist_id = ";
inline constexpr char songs_of_album[] = "songs.song_album_id = ";
inline constexpr char album_by_id[] = "SELECT * FROM albums WHERE album_id = ";
inline constexpr char album_ids[] = "SELECT * FROM albums WHERE album_id IN ( ";
inline constexpr char artist_by_id[] = "SELECT * FROM artists WHERE artist_id = ";
inline constexpr char artist_ids[] = "SELECT * FROM artists WHERE artist_id IN ( ";
inline constexpr char playlist_by_id[] = "SELECT * FROM playlists WHERE playlist_id = ";
inline constexpr char playlist_ids[] = "SELECT * FROM playlists WHERE playlist_id IN ( ";
inline constexpr char recognized_song_by_id[] = "SELECT * FROM recognized_songs WHERE rs_id = ";
inline constexpr char none[] = "";

// The view of a command's database that a count or window reads.
template <class Row> using view_getter = orm::interval_view<Row>& (statement_cache::query_set::*)();

// One read transaction over the queries of a read.
using read_snapshot = read_transaction;

// What every read shares: the caller's container and callback, the report after the read's
// transaction ended, and for the discardable kind the report of a discard (status 1,
// container untouched).
template <class Kind, class Result> class read_command : public Kind
{
public:
    using result_type = Result;
    using callback_type = std::function<void(int, Result&)>;

    void execute() override
    {
        int status;
        if (snapshot_) {
            read_snapshot snapshot(db());
            status = read();
        } else {
            status = read();
        }
        report(status);
    }

    // Overrides discardable_command::discard in the discardable kind.
    void discard() { report(1); }

    void answer_failed() noexcept override
    {
        answer_once(reported_, [this] { report(-1); });
    }

protected:
    read_command(callback_type callback, Result& result, int database_id)
        : Kind(database_id, 0), callback_(std::move(callback)), result_(&result)
    {
        // A read changes nothing: at stop it may be cut short.
        this->interruptible_at_stop = true;
    }

    // Reads and appends; returns the status to report.
    virtual int read() = 0;

    void report(int status)
    {
        reported_ = true;
        callback_(status, *result_);
    }
    Result& result() { return *result_; }
    orm::dbo& db() { return *dbo_manager::instance().dbo(this->database_id); }
    // Off for reads of one statement whose records need no further queries.
    void use_snapshot(bool on) { snapshot_ = on; }
    statement_cache::query_set* views() { return statement_cache::instance().set(this->database_id); }
    // The worker gives up the rest of its time slice before each query.
    static void pause() { std::this_thread::yield(); }

private:
    callback_type callback_;
    Result* result_;
    bool snapshot_ = true;
    bool reported_ = false;
};

template <class Kind, class Records>
using records_command = read_command<Kind, std::vector<typename Records::record_type>>;

// The number of rows of one view of the query set. The caller's int reads -1 from the post
// until the count ran, and stays -1 when it failed.
template <class Kind, statement_cache::view_kind View> class count_read : public read_command<Kind, int>
{
public:
    count_read(typename read_command<Kind, int>::callback_type callback, int& count, int database_id)
        : read_command<Kind, int>(std::move(callback), count, database_id)
    {
        this->use_snapshot(false);
        count = -1;
    }

    int read() override
    {
        statement_cache::query_set* views = this->views();
        std::int32_t n = views ? views->count(View) : -1;
        if (n < 0)
            return -1;
        this->result() = n;
        return 0;
    }
};

// A window (offset, count; count -1: to the end) of one view of the query set.
template <class Kind, class Records, view_getter<typename Records::row_type> View>
class window_read : public records_command<Kind, Records>
{
public:
    using base = records_command<Kind, Records>;
    window_read(std::int32_t offset, std::int32_t count, typename base::callback_type callback,
                typename base::result_type& records, int database_id)
        : base(std::move(callback), records, database_id), offset_(offset), count_(count)
    {
        this->use_snapshot(Records::fill_queries);
    }

    int read() override
    {
        base::pause();
        statement_cache::query_set* views = this->views();
        if (!views)
            return -1;
        auto& view = (views->*View)();
        if (!views->load_window(view, offset_, count_))
            return -1;
        std::vector<typename Records::row_type*> rows;
        rows.reserve(static_cast<std::size_t>(view.size()));
        for (std::int32_t i = 0; i < view.size(); ++i)
            rows.push_back(&view.at(i));
        append_records<Records>(rows, this->result(), this->database_id);
        return 0;
    }

private:
    std::int32_t offset_;
    std::int32_t count_;
};

// Appends the record of every row of a query; false when the query failed.
template <class Records>
bool append_all(orm::dbo& db, const std::string& sql, int database_id,
                std::vector<typename Records::record_type>& out)
{
    std::vector<typename Records::row_type> rows;
    if (!db.query_all(sql, rows))
        return false;
    std::vector<typename Records::row_type*> pointers;
    pointers.reserve(rows.size());
    for (auto& row : rows)
        pointers.push_back(&row);
    append_records<Records>(pointers, out, database_id);
    return true;
}

// One record by its id: Head + Prefix + id. A missing row reports 0 with nothing appended.
template <class Kind, class Records, const char* Head, const char* Prefix>
class by_id_read : public records_command<Kind, Records>
{
public:
    using base = records_command<Kind, Records>;
    by_id_read(std::int64_t id, typename base::callback_type callback, typename base::result_type& records,
               int database_id)
        : base(std::move(callback), records, database_id), id_(id)
    {
    }

    int read() override
    {
        std::string sql = std::string(Head) + Prefix + std::to_string(static_cast<long long>(id_));
        base::pause();
        orm::dbo& db = this->db();
        typename Records::row_type row;
        bool found = db.query_one(sql, row);
        if (db.failed())
            return -1;
        if (found) {
            typename Records::record_type record;
            Records::fill(row, record, this->database_id);
            this->result().push_back(std::move(record));
        }
        return 0;
    }

private:
    std::int64_t id_;
};

// The records of a list of ids: Head + Prefix + "a, b, c" + " )" + Suffix, in the order
// the rows come. The id list is the caller's and must stay untouched until the report. An
// empty list is answered at once, with nothing appended.
template <class Kind, class Records, const char* Head, const char* Prefix, const char* Suffix>
class by_ids_read : public records_command<Kind, Records>
{
public:
    using base = records_command<Kind, Records>;
    by_ids_read(const std::vector<std::int64_t>& ids, typename base::callback_type callback,
                typename base::result_type& records, int database_id)
        : base(std::move(callback), records, database_id), ids_(&ids)
    {
    }

    int read() override
    {
        if (ids_->empty())
            return 0;
        std::string sql = std::string(Head) + Prefix;
        for (std::size_t i = 0; i < ids_->size(); ++i) {
            if (i > 0)
                sql += ", ";
            sql += std::to_string(static_cast<long long>((*ids_)[i]));
        }
        sql += " )";
        sql += Suffix;
        base::pause();
        return append_all<Records>(this->db(), sql, this->database_id, this->result()) ? 0 : -1;
    }

private:
    const std::vector<std::int64_t>* ids_;
};

// The records whose parent is the given id: Head + Prefix + id + Suffix.
template <class Kind, class Records, const char* Head, const char* Prefix, const char* Suffix>
class parent_read : public records_command<Kind, Records>
{
public:
    using base = records_command<Kind, Records>;
    parent_read(std::int64_t id, typename base::callback_type callback, typename base::result_type& records,
                int database_id)
        : base(std::move(callback), records, database_id), id_(id)
    {
    }

    int read() override
    {
        std::string sql = std::string(Head) + Prefix + std::to_string(static_cast<long long>(id_)) + Suffix;
        base::pause();
        return append_all<Records>(this->db(), sql, this->database_id, this->result()) ? 0 : -1;
    }

private:
    std::int64_t id_;
};

} // namespace reads

using song_records = std::vector<song_metadata>;
using album_records = std::vector<album_metadata>;
using artist_records = std::vector<artist_metadata>;
using playlist_records = std::vector<playlist_metadata>;
using recognized_song_records = std::vector<recognized_song_metadata>;

// ---- songs -----------------------------------------------------------------------------------

class get_songs_count_command
    : public reads::count_read<discardable_command, statement_cache::view_kind::songs>
{
    using count_read::count_read;
};

class get_songs_by_interval_command
    : public reads::window_read<discardable_command, reads::songs, &statement_cache::query_set::songs>
{
    using window_read::window_read;
};

template <class Kind>
using song_by_id_read = reads::by_id_read<Kind, reads::songs, reads::song_join, reads::song_by_id>;
class get_song_by_id_command : public song_by_id_read<discardable_command>
{
    using by_id_read::by_id_read;
};
class get_song_by_id_command_s : public song_by_id_read<sequential_command>
{
    using by_id_read::by_id_read;
};

// By title; the sequential twin keeps the database's order.
class get_songs_by_id_command : public reads::by_ids_read<discardable_command, reads::songs, reads::song_join,
                                                          reads::song_ids, reads::by_title>
{
    using by_ids_read::by_ids_read;
};
class get_songs_by_id_command_s : public reads::by_ids_read<sequential_command, reads::songs,
                                                            reads::song_join, reads::song_ids, reads::none>
{
    using by_ids_read::by_ids_read;
};

class get_songs_by_artist_id_command
    : public reads::parent_read<discardable_command, reads::songs, reads::song_join, reads::songs_of_artist,
                                reads::by_title_artist_album>
{
    using parent_read::parent_read;
};

class get_songs_by_album_id_command
    : public reads::parent_read<discardable_command, reads::songs, reads::song_join, reads::songs_of_album,
                                reads::by_track>
{
    using parent_read::parent_read;
};

// ---- albums ----------------------------------------------------------------------------------

class get_albums_count_command
    : public reads::count_read<discardable_command, statement_cache::view_kind::albums>
{
    using count_read::count_read;
};

class get_albums_by_interval_command
    : public reads::window_read<discardable_command, reads::albums, &statement_cache::query_set::albums>
{
    using window_read::window_read;
};

template <class Kind>
using album_by_id_read = reads::by_id_read<Kind, reads::albums, reads::album_by_id, reads::none>;
class get_album_by_id_command : public album_by_id_read<discardable_command>
{
    using by_id_read::by_id_read;
};
class get_album_by_id_command_s : public album_by_id_read<sequential_command>
{
    using by_id_read::by_id_read;
};

class get_albums_by_ids_command_s
    : public reads::by_ids_read<sequential_command, reads::albums, reads::album_ids, reads::none, reads::none>
{
    using by_ids_read::by_ids_read;
};

// The albums whose album artist name is the artist's name, and those whose songs are all by
// the artist; each once, in ascending album id, each carrying the requested artist id.
class get_albums_by_artist_id_command : public reads::records_command<discardable_command, reads::albums>
{
public:
    get_albums_by_artist_id_command(std::int64_t artist_id, callback_type callback, album_records& albums,
                                    int database_id)
        : read_command(std::move(callback), albums, database_id), artist_id_(artist_id)
    {
    }
    int read() override;

private:
    std::int64_t artist_id_;
};

// ---- artists ---------------------------------------------------------------------------------

class get_artists_count_command
    : public reads::count_read<discardable_command, statement_cache::view_kind::artists>
{
    using count_read::count_read;
};

class get_artists_by_interval_command
    : public reads::window_read<discardable_command, reads::artists, &statement_cache::query_set::artists>
{
    using window_read::window_read;
};

template <class Kind>
using artist_by_id_read = reads::by_id_read<Kind, reads::artists, reads::artist_by_id, reads::none>;
class get_artist_by_id_command : public artist_by_id_read<discardable_command>
{
    using by_id_read::by_id_read;
};
class get_artist_by_id_command_s : public artist_by_id_read<sequential_command>
{
    using by_id_read::by_id_read;
};

class get_artists_by_ids_command_s : public reads::by_ids_read<sequential_command, reads::artists,
                                                               reads::artist_ids, reads::none, reads::none>
{
    using by_ids_read::by_ids_read;
};

// ---- playlists -------------------------------------------------------------------------------

class get_playlists_count_command
    : public reads::count_read<discardable_command, statement_cache::view_kind::playlists>
{
    using count_read::count_read;
};

class get_playlists_by_interval_command
    : public reads::window_read<discardable_command, reads::playlists, &statement_cache::query_set::playlists>
{
    using window_read::window_read;
};

template <class Kind>
using playlist_by_id_read = reads::by_id_read<Kind, reads::playlists, reads::playlist_by_id, reads::none>;
class get_playlist_by_id_command : public playlist_by_id_read<discardable_command>
{
    using by_id_read::by_id_read;
};
class get_playlist_by_id_command_s : public playlist_by_id_read<sequential_command>
{
    using by_id_read::by_id_read;
};

class get_playlists_by_ids_command_s
    : public reads::by_ids_read<sequential_command, reads::playlists, reads::playlist_ids, reads::none,
                                reads::none>
{
    using by_ids_read::by_ids_read;
};

// A window of a playlist's songs in playlist order; -1 when the playlist does not exist.
class get_playlist_songs_by_interval_command
    : public reads::records_command<discardable_command, reads::songs>
{
public:
    get_playlist_songs_by_interval_command(std::int64_t playlist_id, std::int32_t offset, std::int32_t count,
                                           callback_type callback, song_records& songs, int database_id)
        : read_command(std::move(callback), songs, database_id), playlist_id_(playlist_id), offset_(offset),
          count_(count)
    {
    }
    int read() override;

private:
    std::int64_t playlist_id_;
    std::int32_t offset_;
    std::int32_t count_;
};

// ---- recognised songs ------------------------------------------------------------------------

class get_recognized_songs_count_command
    : public reads::count_read<discardable_command, statement_cache::view_kind::recognized_songs>
{
    using count_read::count_read;
};

class get_recognized_songs_by_interval_command
    : public reads::window_read<discardable_command, reads::recognized_songs,
                                &statement_cache::query_set::recognized_songs>
{
    using window_read::window_read;
};

class get_recognized_song_by_id_command
    : public reads::by_id_read<discardable_command, reads::recognized_songs, reads::recognized_song_by_id,
                               reads::none>
{
    using by_id_read::by_id_read;
};

} // namespace core2
