// The ORM against the raw SQLite C API on a song-like table of 100,000 rows linked to
// artists and albums: inserts in transactions of 100 rows, and 500-row windows of a joined
// query at the start, the middle and the end. Both sides run the same SQL texts and read
// every column into equivalent structures.
#include "database/orm/orm.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <string>

namespace {

using orm::column_flag;

// Must stay a multiple of batch and of the 1000 used in read_database, because both fill loops run
// whole batches without checking the end. Here that gives 100000 / 100 = 1000 transactions per
// insert pass.
constexpr int song_count = 100000;
constexpr int artist_count = 1000;
// A multiple of artist_count, so a song's artist agrees with the artist name stored on its album.
// Song 7321 takes artist index 321 and album index 2321, and that album was written with 'Artist
// 321' (2321 % 1000).
constexpr int album_count = 5000;
constexpr int batch = 100;
constexpr int window = 500;

// Declared ahead because songs point to their parents and the parents hold views of songs. The
// describe_columns templates are instantiated only on use, when all three types are complete.
struct artist_row;
struct album_row;

// The order of the calls in describe_columns is a contract with the raw benchmarks, which address
// the columns by number: twelve fields and two links make the 14 columns 0-13 that BM_window_raw
// reads. Adding or moving a column here means renumbering the binds in BM_insert_raw and the reads
// in BM_window_raw.
struct song_row
{
    static constexpr const char* table_name = "songs";
    std::int64_t id = 0;
    std::string server_id;
    std::string filename;
    std::int64_t duration = 0;
    std::int64_t inserted = 0;
    std::int64_t modified = 0;
    std::int32_t tag_state = 1;
    std::int32_t hash = 0;
    std::string title;
    std::string genre;
    std::int32_t track = -1;
    std::int32_t year = -1;
    orm::ref<artist_row> artist;
    orm::ref<album_row> album;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "song_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, server_id, "song_server_id", column_flag::indexed);
        orm::field(v, filename, "song_filename", column_flag::not_null);
        orm::field(v, duration, "song_duration");
        orm::field(v, inserted, "song_insertion_date", column_flag::now_on_insert);
        orm::field(v, modified, "song_last_modify_date",
                   column_flag::now_on_insert | column_flag::now_on_update);
        orm::field(v, tag_state, "song_tag_state");
        orm::field(v, hash, "song_content_hash", column_flag::indexed);
        orm::field(v, title, "song_title");
        orm::field(v, genre, "song_genre");
        orm::field(v, track, "song_track");
        orm::field(v, year, "song_year");
        // The column this link produces is song_artist_id, the prefix given here joined to the key
        // name of artist_row; joined_query spells it out by hand. Being not null, it lets that
        // query use an INNER JOIN without losing songs.
        orm::belongs_to(v, artist, "song",
                        column_flag::not_null | column_flag::on_delete_restrict |
                            column_flag::on_update_cascade);
        // Without not_null a song may have no album, hence the LEFT JOIN in joined_query and the
        // null test on column 17 in BM_window_raw.
        orm::belongs_to(v, album, "song");
    }
};

struct artist_row
{
    static constexpr const char* table_name = "artists";
    std::int64_t id = 0;
    std::string name;
    std::int32_t song_count = 0;
    orm::interval_view<song_row> songs;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "artist_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, name, "artist_name", column_flag::unique);
        // The INSERT in fresh_database leaves this column out, so a new artist gets whatever the
        // schema supplies for it.
        orm::field(v, song_count, "artist_song_count", column_flag::not_updated | column_flag::indexed, "0");
        // Adds no column to the table: artists take up only positions 14-16 of the joined row.
        orm::has_many(v, songs, orm::relation_kind::one_to_many, "songs", "song", "song_title");
    }
};

struct album_row
{
    static constexpr const char* table_name = "albums";
    std::int64_t id = 0;
    std::string name;
    std::int32_t year = 0;
    std::int32_t song_count = 0;
    std::string artist_name;
    orm::interval_view<song_row> songs;

    template <class V> void describe_columns(V& v)
    {
        orm::field(v, id, "album_id", column_flag::key | column_flag::autoincrement);
        orm::field(v, name, "album_name", column_flag::not_null | column_flag::indexed);
        orm::field(v, year, "album_year");
        orm::field(v, song_count, "album_song_count", column_flag::not_updated | column_flag::indexed, "0");
        orm::field(v, artist_name, "album_artist_name");
        orm::has_many(v, songs, orm::relation_kind::one_to_many, "songs", "song", "song_track");
    }
};

// What the raw side reads a joined row into.
struct plain_artist
{
    std::int64_t id = 0;
    std::string name;
    std::int32_t song_count = 0;
};
struct plain_album
{
    std::int64_t id = 0;
    std::string name;
    std::int32_t year = 0;
    std::int32_t song_count = 0;
    std::string artist_name;
};
struct plain_song
{
    std::int64_t id = 0;
    std::string server_id, filename;
    std::int64_t duration = 0, inserted = 0, modified = 0;
    std::int32_t tag_state = 1, hash = 0;
    std::string title, genre;
    std::int32_t track = -1, year = -1;
    // The link columns as stored in songs, kept apart from the pointers below, which are filled
    // from the joined tables and stay null where the join found no row.
    std::int64_t artist_id = 0, album_id = 0;
    std::unique_ptr<plain_artist> artist;
    std::unique_ptr<plain_album> album;
};

using db_type = orm::proxied_dbo<orm::sqlite_copy_proxy>;

std::string temp_file(const char* name)
{
    // The process id keeps two runs at the same time off each other's files, and the name does the
    // same for the benchmarks within one run.
    return (std::filesystem::temp_directory_path() /
            (std::string("tavrolinde-orm-bench-") + std::to_string(::getpid()) + "-" + name))
        .string();
}

std::unique_ptr<db_type> fresh_database(const std::string& path)
{
    // Starting without the file matters for more than the row count: the parents must get the ids
    // 1, 2, 3 and so on that numbered_rows and read_database assume. A file that isn't there is no
    // error.
    std::filesystem::remove(path);
    auto db = std::make_unique<db_type>(-1, path, false, 30000);
    // Commits without fsync, so that the figures show the layers' own cost, not the disk's.
    db->exec("PRAGMA synchronous = OFF");
    orm::schema s(*db);
    // Songs link to both other tables, so all three are registered before create() builds the
    // schema.
    s.add(orm::row_table<song_row>::instance());
    s.add(orm::row_table<artist_row>::instance());
    s.add(orm::row_table<album_row>::instance());
    s.create();
    // Artist i gets the id i + 1, so 'Artist 0' is row 1; albums below follow the same rule.
    for (int i = 0; i < artist_count; ++i)
        db->exec("INSERT INTO artists (artist_name) VALUES ('Artist " + std::to_string(i) + "')");
    for (int i = 0; i < album_count; ++i)
        db->exec("INSERT INTO albums (album_name, album_year, album_artist_name) VALUES ('Album " +
                 std::to_string(i) + "', 1990, 'Artist " + std::to_string(i % artist_count) + "')");
    return db;
}

song_row make_song(db_type& db, int i, const artist_row& artist, const album_row& album)
{
    song_row s;
    s.filename = "/home/user/Music/Artist " + std::to_string(i % artist_count) + "/Album/" +
                 std::to_string(i) + " - Some Song Title.mp3";
    s.duration = 180000 + i;
    // The unsigned factor makes the product wrap modulo 2^32 instead of overflowing an int, which
    // spreads consecutive songs over the indexed hash column. For i = 2 the product 5308871522
    // wraps to 1013904226.
    s.hash = static_cast<std::int32_t>(i * 2654435761u);
    s.title = "Some Song Title " + std::to_string(i);
    s.genre = "Rock";
    // Runs from 1 to 12 and starts over: song 11 is track 12, song 12 is track 1.
    s.track = i % 12 + 1;
    s.year = 1990 + i % 30;
    s.artist.set(db.proxy(), artist, false);
    s.album.set(db.proxy(), album, false);
    return s;
}

// Parent rows with ids 1..count, as the inserted songs link to them.
template <class Row> std::vector<Row> numbered_rows(int count)
{
    // Only the ids are filled in; names and counts keep their defaults, since the rows serve just
    // as link targets for make_song.
    std::vector<Row> rows(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        rows[static_cast<std::size_t>(i)].id = i + 1;
    return rows;
}

void BM_insert_orm(benchmark::State& state)
{
    std::string path = temp_file("insert-orm.db");
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass needs an empty songs table, or later passes would insert into a larger one.
        // The previous pass's database was destroyed at the end of the loop body, so its file is
        // no longer in use when it is removed here.
        auto db = fresh_database(path);
        std::vector<artist_row> artists = numbered_rows<artist_row>(artist_count);
        std::vector<album_row> albums = numbered_rows<album_row>(album_count);
        state.ResumeTiming();

        // One writer serves all 1000 transactions of the pass. Declared after db, it is destroyed
        // before it.
        orm::inserter<song_row> writer(*db, false);
        for (int first = 0; first < song_count; first += batch) {
            orm::transaction_guard guard(*db);
            for (int i = first; i < first + batch; ++i) {
                song_row s = make_song(*db, i, artists[static_cast<std::size_t>(i % artist_count)],
                                       albums[static_cast<std::size_t>(i % album_count)]);
                if (!db->insert(writer, s))
                    state.SkipWithError("insert failed");
            }
            guard.commit();
        }
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations() * song_count);
}

void BM_insert_raw(benchmark::State& state)
{
    std::string path = temp_file("insert-raw.db");
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_database(path);
        std::vector<artist_row> artists = numbered_rows<artist_row>(artist_count);
        std::vector<album_row> albums = numbered_rows<album_row>(album_count);
        // Borrowed from db, which goes on owning the connection; it must not be closed here.
        sqlite3* h = db->connection().handle();
        state.ResumeTiming();

        sqlite3_stmt* st = nullptr;
        // Compiled once per pass, inside the timed part, and reused for every row.
        sqlite3_prepare_v2(h, orm::row_table<song_row>::instance().insert_sql().c_str(), -1, &st, nullptr);
        // Empty text is stored as NULL, which is what song_server_id gets here because make_song
        // leaves it empty. SQLITE_TRANSIENT makes SQLite take its own copy, so the row may go away
        // before the statement is bound again.
        auto bind_text = [&](int i, const std::string& text) {
            if (text.empty())
                sqlite3_bind_null(st, i);
            else
                sqlite3_bind_text(st, i, text.c_str(), -1, SQLITE_TRANSIENT);
        };
        for (int first = 0; first < song_count; first += batch) {
            // IMMEDIATE takes the write lock at once rather than at the first INSERT.
            sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = first; i < first + batch; ++i) {
                // The same row object as the ORM side builds, bound by hand.
                song_row s = make_song(*db, i, artists[static_cast<std::size_t>(i % artist_count)],
                                       albums[static_cast<std::size_t>(i % album_count)]);
                // The time stamps that the now_on_insert flags ask for on the ORM side have to be
                // set by hand here.
                std::int64_t now = std::time(nullptr);
                s.inserted = s.modified = now;
                // Parameter numbers follow describe_columns with song_id left out, so server_id is
                // 1 and the two links come last as 12 and 13.
                bind_text(1, s.server_id);
                bind_text(2, s.filename);
                sqlite3_bind_int64(st, 3, s.duration);
                sqlite3_bind_int64(st, 4, s.inserted);
                sqlite3_bind_int64(st, 5, s.modified);
                sqlite3_bind_int64(st, 6, s.tag_state);
                sqlite3_bind_int64(st, 7, s.hash);
                bind_text(8, s.title);
                bind_text(9, s.genre);
                sqlite3_bind_int64(st, 10, s.track);
                sqlite3_bind_int64(st, 11, s.year);
                sqlite3_bind_int64(st, 12, s.artist.peek()->id);
                sqlite3_bind_int64(st, 13, s.album.peek()->id);
                if (sqlite3_step(st) != SQLITE_DONE)
                    state.SkipWithError("insert failed");
                // Has to be read before the next insert on this connection, which replaces the
                // value.
                s.id = sqlite3_last_insert_rowid(h);
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the next row depends on this.
                sqlite3_reset(st);
            }
            if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                state.SkipWithError("commit failed");
        }
        // Must come before db goes out of scope, as a connection with a live statement can't be
        // closed completely.
        sqlite3_finalize(st);
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations() * song_count);
}

// One filled database for the window reads.
db_type& read_database()
{
    static std::string path = temp_file("read.db");
    // The initializer runs once, on the first call, and both window benchmarks and all their
    // offsets share the result. They call this function before their timed loops, so the filling
    // isn't measured.
    static std::unique_ptr<db_type> db = [] {
        auto d = fresh_database(path);
        orm::inserter<song_row> writer(*d, false);
        artist_row artist;
        album_row album;
        for (int first = 0; first < song_count; first += 1000) {
            orm::transaction_guard guard(*d);
            for (int i = first; i < first + 1000; ++i) {
                // The two parent objects are reused; their ids change only after the previous song
                // has been written.
                artist.id = i % artist_count + 1;
                album.id = i % album_count + 1;
                song_row s = make_song(*d, i, artist, album);
                d->insert(writer, s);
            }
        }
        // Registered after path was constructed and before db is complete. Exit work runs in
        // reverse order, so the database is closed first, then the file is removed, and path is
        // destroyed last.
        std::atexit([] { std::filesystem::remove(path); });
        return d;
    }();
    return *db;
}

// The order of the three table lists fixes the column positions BM_window_raw relies on, and the
// ORDER BY makes a given offset mean the same songs every time. There is no LIMIT: the view is
// given the interval separately, and the raw side appends its own.
const char* const joined_query =
    "SELECT songs.*, artists.*, albums.* FROM songs INNER JOIN artists ON "
    "songs.song_artist_id = artists.artist_id LEFT JOIN albums ON songs.song_album_id = "
    "albums.album_id ORDER BY songs.song_id";

void BM_window_orm(benchmark::State& state)
{
    db_type& db = read_database();
    int offset = static_cast<int>(state.range(0));
    orm::interval_view<song_row> view(db, joined_query, false);
    std::int64_t checksum = 0;
    for (auto _ : state) {
        int n = view.set_interval(offset, window);
        if (n != window)
            state.SkipWithError("short window");
        // Touches the last row's linked album and the first row's text, so both ends of the window
        // are really used. A full window at offset 0 adds 500 + 17 = 517: song 499 links to album
        // 500, and "Some Song Title 0" has 17 characters.
        checksum += view.at(n - 1).album.get()->id + static_cast<std::int64_t>(view.at(0).title.size());
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * window);
}

void BM_window_raw(benchmark::State& state)
{
    db_type& db = read_database();
    int offset = static_cast<int>(state.range(0));
    sqlite3* h = db.connection().handle();
    sqlite3_stmt* st = nullptr;
    // In SQLite's two-value form the offset comes first and the count second, which is the order
    // of the binds below.
    std::string text = std::string(joined_query) + " LIMIT ?,?";
    sqlite3_prepare_v2(h, text.c_str(), -1, &st, nullptr);
    auto get_text = [&](int i, std::string& out) {
        // A NULL column gives a null pointer and leaves the string empty. The length is asked for
        // after the text, so it is that of the UTF-8 form, and the bytes are copied because
        // SQLite's pointer doesn't outlive the next step.
        if (auto t = reinterpret_cast<const char*>(sqlite3_column_text(st, i)))
            out.assign(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    };
    std::vector<plain_song> rows;
    std::int64_t checksum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, offset);
        sqlite3_bind_int64(st, 2, window);
        // Keeps the vector's capacity, so later passes don't regrow it, while the strings and the
        // linked objects are built anew each time.
        rows.clear();
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Columns by position: songs 0-13, artists 14-16, albums 17-21.
            plain_song& s = rows.emplace_back();
            s.id = sqlite3_column_int64(st, 0);
            get_text(1, s.server_id);
            get_text(2, s.filename);
            s.duration = sqlite3_column_int64(st, 3);
            s.inserted = sqlite3_column_int64(st, 4);
            s.modified = sqlite3_column_int64(st, 5);
            s.tag_state = static_cast<std::int32_t>(sqlite3_column_int64(st, 6));
            s.hash = static_cast<std::int32_t>(sqlite3_column_int64(st, 7));
            get_text(8, s.title);
            get_text(9, s.genre);
            s.track = static_cast<std::int32_t>(sqlite3_column_int64(st, 10));
            s.year = static_cast<std::int32_t>(sqlite3_column_int64(st, 11));
            s.artist_id = sqlite3_column_int64(st, 12);
            s.album_id = sqlite3_column_int64(st, 13);
            if (sqlite3_column_type(st, 14) != SQLITE_NULL) {
                s.artist = std::make_unique<plain_artist>();
                s.artist->id = sqlite3_column_int64(st, 14);
                get_text(15, s.artist->name);
                s.artist->song_count = static_cast<std::int32_t>(sqlite3_column_int64(st, 16));
            }
            // The key column decides whether the LEFT JOIN found an album; the other album columns
            // couldn't tell a missing row from an empty value.
            if (sqlite3_column_type(st, 17) != SQLITE_NULL) {
                s.album = std::make_unique<plain_album>();
                s.album->id = sqlite3_column_int64(st, 17);
                get_text(18, s.album->name);
                s.album->year = static_cast<std::int32_t>(sqlite3_column_int64(st, 19));
                s.album->song_count = static_cast<std::int32_t>(sqlite3_column_int64(st, 20));
                get_text(21, s.album->artist_name);
            }
        }
        // Ends the read and makes the statement ready for the binds of the next pass.
        sqlite3_reset(st);
        if (rows.size() != window)
            state.SkipWithError("short window");
        checksum += rows.back().album->id + static_cast<std::int64_t>(rows.front().title.size());
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * window);
}

} // namespace

// A fixed count, since every pass rebuilds the database and inserts all 100,000 songs; three
// passes make 300,000 rows per side.
BENCHMARK(BM_insert_raw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_insert_orm)->Unit(benchmark::kMillisecond)->Iterations(3);
// The arguments are offsets. 99500 is the largest that still gives a full window (99500 + 500 =
// 100000); anything beyond would end in "short window". SQLite steps past the skipped rows, so a
// larger offset costs more for the same 500 rows.
BENCHMARK(BM_window_raw)->Arg(0)->Arg(50000)->Arg(99500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window_orm)->Arg(0)->Arg(50000)->Arg(99500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
