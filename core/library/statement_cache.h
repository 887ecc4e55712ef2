// The paged views over the library lists, one fixed set per database, made once and kept
// for the whole run: a page read only moves the window of a view that already exists.
#pragma once

#include "database/library/tables.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace core2 {
class dbo_manager;
}

struct sqlite3;

// One read transaction over the reads of a scope, where the connection has none open yet:
// they see one state of the library, and the database file is locked once for all of them.
class read_transaction
{
public:
    explicit read_transaction(orm::dbo& db);
    ~read_transaction();
    read_transaction(const read_transaction&) = delete;
    read_transaction& operator=(const read_transaction&) = delete;

private:
    orm::sqlite_connection& connection_;
    bool began_ = false;
};

class statement_cache
{
public:
    enum class view_kind { library_songs, songs, artists, albums, playlists, recognized_songs };

    // The six views of one database. Each view has one user thread at a time (the command
    // worker, or the cleaner for library_songs); a view that another thread takes up is
    // reopened there, so its statement always runs on its user's own connection.
    class query_set
    {
    public:
        explicit query_set(int database_id);

        int database_id() const { return database_id_; }

        orm::interval_view<core2::song_row>& library_songs();
        orm::interval_view<core2::song_row>& songs();
        orm::interval_view<core2::artist_row>& artists();
        orm::interval_view<core2::album_row>& albums();
        orm::interval_view<core2::playlist_row>& playlists();
        orm::interval_view<core2::recognized_song_row>& recognized_songs();

        // Sets the window of a view of this set and loads it on the calling thread's
        // connection; false when its statement failed (the view is then reopened, so the
        // next load prepares it afresh).
        template <class Row>
        bool load_window(orm::interval_view<Row>& view, std::int32_t offset, std::int32_t count);

        // The number of rows of a view's list; -1 when the count failed.
        std::int32_t count(view_kind kind);

        // The memory that the lists' remembered orders take.
        std::size_t order_bytes() const;

    private:
        // The keys of a list's rows in the list's order, read once per state of the library,
        // so that a window or a count costs the window, not the position: a window is read
        // by key and put in this order. It belongs to the connection it was read on and
        // holds while that connection sees no change: neither a commit of another connection
        // (PRAGMA data_version) nor a change of its own (its total change count).
        struct list_order
        {
            std::vector<std::int64_t> keys;
            bool valid = false;
            sqlite3* connection = nullptr;
            std::int64_t data_version = 0;
            std::int64_t changes = 0;
            // The state seen by the last check, which a rebuild records.
            std::int64_t seen_version = 0;
            std::int64_t seen_changes = 0;
            std::unique_ptr<orm::statement> version;
            std::unique_ptr<orm::statement> by_keys;
            std::shared_ptr<orm::sqlite_proxy> proxy; // what the rows read by key link through
        };

        template <class Row> struct slot
        {
            explicit slot(view_kind k) : kind(k) {}
            view_kind kind;
            orm::interval_view<Row> view;
            std::uint64_t thread = 0;                // token of the thread whose connection the view uses
            std::unique_ptr<orm::statement> counter; // the view's count, on the same connection
            list_order order;
        };
        template <class Row> orm::interval_view<Row>& bound(slot<Row>& s);
        template <class Row> void open(slot<Row>& s);
        template <class Row> slot<Row>* find(orm::interval_view<Row>& view);
        template <class Row> std::int32_t count_of(slot<Row>& s);
        // Loads the window from the list's order; false when the order cannot serve it (the
        // caller runs the view's statement).
        template <class Row> bool serve_window(slot<Row>& s, std::int32_t offset, std::int32_t count);
        // Whether the slot's order holds for what its connection sees now; -1 on failure.
        int order_is_current(list_order& order);
        // Reads the list's keys in order; false when a statement failed.
        bool read_order(view_kind kind, list_order& order);
        // Whether the order can be read by the keys' own statement, cheaper than the list's
        // text (only where both give the same order, ties included).
        bool keys_alone(view_kind kind);

        int database_id_;
        slot<core2::song_row> library_songs_{view_kind::library_songs};
        slot<core2::song_row> songs_{view_kind::songs};
        slot<core2::artist_row> artists_{view_kind::artists};
        slot<core2::album_row> albums_{view_kind::albums};
        slot<core2::playlist_row> playlists_{view_kind::playlists};
        slot<core2::recognized_song_row> recognized_songs_{view_kind::recognized_songs};
    };

    static constexpr int slot_count = 10;

    static statement_cache& instance();
    ~statement_cache();

    // Replaces the set of `database_id` with a new one (views opened, nothing loaded).
    void reset(int database_id);

    // The set of `database_id`; null for an id outside 0..9 or one that has no set.
    query_set* set(int database_id);

    // The views of the set of `database_id`; null where set() is null.
    orm::interval_view<core2::song_row>* library_songs(int database_id);
    orm::interval_view<core2::song_row>* songs(int database_id);
    orm::interval_view<core2::artist_row>* artists(int database_id);
    orm::interval_view<core2::album_row>* albums(int database_id);
    orm::interval_view<core2::playlist_row>* playlists(int database_id);
    orm::interval_view<core2::recognized_song_row>* recognized_songs(int database_id);

    // The SQL text of a view (the window's " LIMIT ?,?" is added by the view).
    static const std::string& text(view_kind kind);

    statement_cache(const statement_cache&) = delete;
    statement_cache& operator=(const statement_cache&) = delete;

private:
    statement_cache();

    std::vector<std::unique_ptr<query_set>> sets_;
};
