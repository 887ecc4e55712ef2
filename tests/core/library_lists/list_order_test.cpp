// The library lists served from their remembered order: every window and count is what the
// list's own SQL text gives at that moment, ties included, before and after changes made
// through the reading connection, through another connection, inside an open write
// transaction that is rolled back, and after an index changes how SQLite runs the text.
#include "core/library/library_test_support.h"

#include <gtest/gtest.h>

using libtest::plain_ids;
using kind = statement_cache::view_kind;

namespace {

orm::dbo& library()
{
    return *core2::dbo_manager::instance().dbo(0);
}

// The first column of every row of `sql` on this thread's own library connection, which
// also sees what it has not committed.
std::vector<std::int64_t> own_ids(const std::string& sql)
{
    std::vector<std::int64_t> ids;
    orm::statement st(library().connection(), sql);
    while (st.step() == 100)
        ids.push_back(st.column_int64(0));
    EXPECT_EQ(st.result_code(), 101) << sql;
    return ids;
}

// A change committed by a connection of its own.
void commit_elsewhere(const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(libtest::library_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << sql;
    sqlite3_free(error);
    sqlite3_close(db);
}

void commit_here(const std::string& sql)
{
    ASSERT_TRUE(library().exec(sql)) << sql;
}

template <class Row> std::int64_t key_of(const Row& row)
{
    if constexpr (std::is_same_v<Row, core2::song_row>)
        return row.song_id;
    else if constexpr (std::is_same_v<Row, core2::artist_row>)
        return row.artist_id;
    else if constexpr (std::is_same_v<Row, core2::album_row>)
        return row.album_id;
    else if constexpr (std::is_same_v<Row, core2::playlist_row>)
        return row.playlist_id;
    else
        return row.rs_id;
}

// Windows at the start, inside, across and past the end, to the end and of nothing, and the
// count, against the text with the same LIMIT; `ids` runs the text where the rows are seen.
template <class Row, class Ids>
void expect_list_is_text(orm::interval_view<Row>& view, kind k, Ids ids, const std::string& when)
{
    statement_cache::query_set& set = *statement_cache::instance().set(0);
    const std::string& text = statement_cache::text(k);
    const auto n = static_cast<std::int32_t>(ids(text).size());
    ASSERT_GT(n, 3) << text;
    EXPECT_EQ(set.count(k), n) << when << ": " << text;
    const std::pair<std::int32_t, std::int32_t> windows[] = {{0, 7},      {n / 3, 7}, {n / 2, 50}, {n - 3, 7},
                                                             {n - 1, -1}, {n, 5},     {n + 4, 2},  {5, -1},
                                                             {0, 0},      {-3, 4}};
    for (auto [offset, count] : windows) {
        ASSERT_TRUE(set.load_window(view, offset, count));
        std::vector<std::int64_t> got;
        for (std::int32_t i = 0; i < view.size(); ++i)
            got.push_back(key_of(view.at(i)));
        EXPECT_EQ(got, ids(text + " LIMIT " + std::to_string(offset) + ", " + std::to_string(count)))
            << when << ": " << text << " window " << offset << ", " << count;
    }
}

template <class Ids> void expect_every_list_is_text(Ids ids, const std::string& when)
{
    statement_cache::query_set& set = *statement_cache::instance().set(0);
    expect_list_is_text(set.songs(), kind::songs, ids, when);
    expect_list_is_text(set.library_songs(), kind::library_songs, ids, when);
    expect_list_is_text(set.artists(), kind::artists, ids, when);
    expect_list_is_text(set.albums(), kind::albums, ids, when);
    expect_list_is_text(set.playlists(), kind::playlists, ids, when);
    expect_list_is_text(set.recognized_songs(), kind::recognized_songs, ids, when);
}

// Copies of song `id` under new file names: rows that tie with it on every sort key.
std::string copies_of(std::int64_t id, int copies)
{
    std::string sql;
    for (int i = 0; i < copies; ++i)
        sql +=
            "INSERT INTO songs (song_filename, song_title, song_artist_id, song_album_id, song_sp_id) SELECT "
            "song_filename || '.copy" +
            std::to_string(i) +
            "', song_title, song_artist_id, song_album_id, song_sp_id FROM songs WHERE song_id = " +
            std::to_string(id) + ";";
    return sql;
}

} // namespace

TEST(ListOrder, WindowsAndCountsAreTheTextsThroughChanges)
{
    const libtest::library_ids& seeded = libtest::seeded();
    auto plain = [](const std::string& sql) { return plain_ids(sql); };
    expect_every_list_is_text(plain, "first read");
    expect_every_list_is_text(plain, "read again");

    // Through the reading connection: songs and albums that tie on every key (songs with and
    // without an album), a rename that moves an artist to the front, a deleted album and a
    // new playlist.
    const std::int64_t albumless =
        own_ids("SELECT song_id FROM songs WHERE song_album_id ISNULL LIMIT 1").at(0);
    commit_here(copies_of(seeded.songs[10], 3) + copies_of(albumless, 2) + copies_of(seeded.songs[200], 1));
    commit_here("UPDATE artists SET artist_name = '  first' WHERE artist_id = " +
                std::to_string(seeded.artists[5]));
    commit_here("DELETE FROM albums WHERE album_id = " + std::to_string(seeded.albums[3]));
    commit_here("INSERT INTO playlists (playlist_name) VALUES ('Playlist 0000001.5'); INSERT INTO albums "
                "(album_name) "
                "SELECT album_name FROM albums WHERE album_id = " +
                std::to_string(seeded.albums[7]) +
                "; INSERT INTO albums (album_name) VALUES ('Album 0000004')");
    expect_every_list_is_text(plain, "after changes through the reading connection");

    // Through another connection: a title that moves a song to the front, songs deleted,
    // a song that leaves the sync point, an album and a recognised song added.
    commit_elsewhere(
        "UPDATE songs SET song_title = '' WHERE song_id = " + std::to_string(seeded.songs[100]) +
        "; DELETE FROM songs WHERE song_id IN (" + std::to_string(seeded.songs[1]) + ", " +
        std::to_string(seeded.songs[2]) +
        "); UPDATE songs SET song_sp_id = NULL WHERE song_id = (SELECT MIN(song_id) FROM songs WHERE "
        "song_sp_id NOTNULL); INSERT INTO albums (album_name) VALUES ('Album 0000000.5'); INSERT INTO "
        "recognized_songs (rs_server_id, rs_title) VALUES ('rs-new', 'New')");
    expect_every_list_is_text(plain, "after changes through another connection");
}

TEST(ListOrder, AnOpenWriteTransactionIsSeenAndItsRollbackForgotten)
{
    const libtest::library_ids& seeded = libtest::seeded();
    auto plain = [](const std::string& sql) { return plain_ids(sql); };
    expect_every_list_is_text(plain, "before the transaction");

    ASSERT_TRUE(library().exec("BEGIN IMMEDIATE"));
    library().exec(
        copies_of(seeded.songs[20], 2) +
        "UPDATE artists SET artist_name = 'zzz' WHERE artist_id = " + std::to_string(seeded.artists[1]));
    expect_every_list_is_text(own_ids, "inside the transaction");
    ASSERT_TRUE(library().exec("ROLLBACK"));
    expect_every_list_is_text(plain, "after the rollback");
}

TEST(ListOrder, AnIndexThatChangesHowTheTextRunsKeepsItsOrder)
{
    libtest::seeded();
    auto plain = [](const std::string& sql) { return plain_ids(sql); };
    commit_elsewhere("CREATE INDEX test_song_title_index ON songs(song_title DESC); DROP INDEX "
                     "albums_album_name_index");
    expect_every_list_is_text(plain, "with an index on the titles, without the one on album names");
    commit_elsewhere(
        "DROP INDEX test_song_title_index; CREATE INDEX albums_album_name_index ON albums(album_name)");
    expect_every_list_is_text(plain, "with the indexes of the schema again");
}
