/*
 * Exercises orm::interval_view, which shows a window of rows from a database, in three forms: a
 * plain query, songs found through an album or artist link, and playlist entries kept in order in
 * a join table. The fixture fills a new database with one artist, one album and six songs. The
 * tests then move windows, insert and remove through the views, and compare the loaded rows with
 * what direct SQL finds in the tables. Row indexes count from the start of the loaded window, so a
 * window is set before rows are read or removed by index.
 */
#include "support/temp_dir.h"
#include "database/toy_rows.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

struct ViewTest : testing::Test
{
    // Declared before db, which takes its file path from here; members are destroyed in reverse
    // order, so the connection closes before the directory object goes.
    tavrolinde_test::temp_dir dir;
    orm::proxied_dbo<orm::sqlite_copy_proxy> db{-1, dir.file("views.db"), false, 1000};
    toy::artist singer;
    toy::album record;
    std::vector<toy::song> songs;

    void SetUp() override
    {
        ASSERT_TRUE(toy::create_toy_schema(db));
        singer.name = "Singer";
        ASSERT_TRUE(db.insert(singer));
        record.name = "Record";
        ASSERT_TRUE(db.insert(record));
        // Titles rise while tracks fall, from A with track 6 to F with track 1, so sorting by
        // title and sorting by track give opposite results.
        for (int i = 0; i < 6; ++i) {
            toy::song s;
            s.title = std::string(1, static_cast<char>('A' + i));
            s.track = 6 - i;
            s.artist_link.set(db.proxy(), singer, true);
            ASSERT_TRUE(db.insert(s));
            // Copied after the insert, because tests use the id in these copies as the stored
            // row's id.
            songs.push_back(s);
        }
    }

    // Joins the loaded rows, not the whole query: after set_interval(4, 10), at(0) is E and the
    // text is "EF".
    static std::string titles(orm::interval_view<toy::song>& view)
    {
        std::string text;
        for (int i = 0; i < view.size(); ++i)
            text += view.at(i).title;
        return text;
    }

    toy::playlist new_playlist(const std::string& name)
    {
        toy::playlist p;
        p.name = name;
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(db.insert(p, true));
        return p;
    }

    // The playlist's entries as "title@order" in order.
    std::string entries(std::int64_t playlist_id)
    {
        // Reads the join table with its own statement, so the result doesn't depend on what a view
        // has loaded. Each entry ends in a space, hence the trailing space in the expected texts.
        std::string text;
        orm::statement st(db.connection(),
                          "SELECT song_title, pls_song_order FROM playlist_songs JOIN songs ON "
                          "pls_song_id = song_id WHERE pls_playlist_id = ? ORDER BY pls_song_order");
        st.bind_int64(1, playlist_id);
        while (st.step() == SQLITE_ROW)
            text += std::string(st.column_text(0)) + "@" + std::to_string(st.column_int64(1)) + " ";
        return text;
    }
};

} // namespace

TEST_F(ViewTest, QueryWindowsAndCounts)
{
    orm::interval_view<toy::song> view(db, "SELECT * FROM songs ORDER BY song_title", false);
    // A count of -1 takes the rest of the rows from the offset on.
    EXPECT_EQ(view.set_interval(0, -1), 6);
    EXPECT_EQ(titles(view), "ABCDEF");
    EXPECT_EQ(view.set_interval(4, 10), 2);
    EXPECT_EQ(titles(view), "EF");
    EXPECT_EQ(view.offset(), 4);
    // An offset at or past the end is an empty window, not an error.
    EXPECT_EQ(view.set_interval(6, 5), 0);
    EXPECT_EQ(view.set_interval(600, 5), 0);
    EXPECT_EQ(view.count(), 6); // however the window is set
    EXPECT_EQ(view.total_size(), 6);

    orm::interval_view<toy::song> where_form;
    // With true the text is just a condition, with false a whole SELECT. Tracks 6, 5 and 4 pass,
    // which are songs A, B and C.
    where_form.set_query(db, "song_track > 3", true);
    EXPECT_EQ(where_form.set_interval(0, -1), 3);
    EXPECT_EQ(where_form.count(), 3);

    orm::interval_view<toy::song> closed;
    EXPECT_EQ(closed.load(), 0);
    EXPECT_EQ(closed.set_interval(0, 5), 0);

    // a COUNT over a long query text
    std::string long_query = "SELECT * FROM songs WHERE song_title NOT IN ('" + std::string(3000, 'x') + "')";
    // No song has the 3000-character title, so NOT IN keeps all six.
    orm::interval_view<toy::song> long_view(db, long_query, false);
    EXPECT_EQ(long_view.count(), 6);
}

TEST_F(ViewTest, CopiesPrepareTheirOwnStatement)
{
    orm::interval_view<toy::song> view(db, "SELECT * FROM songs ORDER BY song_title", false);
    ASSERT_EQ(view.set_interval(1, 2), 2);
    orm::interval_view<toy::song> copy(view);
    // The copy brings its loaded rows along; moving its window afterwards must leave the source at
    // "BC".
    EXPECT_EQ(titles(copy), "BC");
    EXPECT_EQ(copy.set_interval(3, 2), 2);
    EXPECT_EQ(titles(copy), "DE");
    EXPECT_EQ(titles(view), "BC");
    view = copy;
    EXPECT_EQ(titles(view), "DE");
    // Self-assignment must keep both query and window, so load still finds two rows.
    view = view;
    EXPECT_EQ(view.load(), 2);
}

TEST_F(ViewTest, QueryViewInsertsAndRemovesTableRows)
{
    orm::interval_view<toy::song> view(db, "SELECT * FROM songs ORDER BY song_id", false);
    EXPECT_EQ(view.total_size(), 6);
    toy::song extra;
    extra.title = "G";
    extra.artist_link.set(db.proxy(), singer, true);
    EXPECT_TRUE(view.insert(extra));
    EXPECT_GT(extra.id, songs.back().id);
    EXPECT_EQ(view.total_size(), 7);
    EXPECT_EQ(view.set_interval(0, -1), 7);
    // The loaded rows and the known total both shrink by one without a new set_interval.
    EXPECT_TRUE(view.remove(0));
    EXPECT_EQ(view.size(), 6);
    EXPECT_EQ(view.total_size(), 6);
    // Six rows are left, with indexes 0 to 5, so 6 is just past the end. The count below shows
    // that neither refused call touched the table.
    EXPECT_FALSE(view.remove(6));
    EXPECT_FALSE(view.remove(-1));
    std::int32_t n = 0;
    db.query_int("SELECT COUNT(*) FROM songs", n);
    EXPECT_EQ(n, 6);
}

TEST_F(ViewTest, AlbumSongsFollowTheLinkColumn)
{
    toy::album read;
    ASSERT_TRUE(db.query_one("SELECT * FROM albums", read));
    ASSERT_TRUE(read.songs.is_open());
    EXPECT_EQ(read.songs.size(), 0); // nothing loaded until a window is set
    EXPECT_EQ(read.songs.total_size(), 0);
    // A, C and E have tracks 6, 4 and 2, so track order gives "ECA".
    for (int i : {0, 2, 4})
        EXPECT_TRUE(read.songs.insert(songs[static_cast<std::size_t>(i)]));
    EXPECT_EQ(read.songs.total_size(), 3);
    EXPECT_EQ(read.songs.set_interval(0, -1), 3);
    EXPECT_EQ(titles(read.songs), "ECA"); // ordered by track
    EXPECT_EQ(read.songs.at(0).album_link.get()->name, "Record");

    // Takes C out of the album by clearing its link; with B, D and F that makes four songs without
    // an album.
    EXPECT_TRUE(read.songs.remove(1));
    EXPECT_EQ(titles(read.songs), "EA");
    EXPECT_EQ(read.songs.count(), 2);
    std::int32_t n = 0;
    db.query_int("SELECT COUNT(*) FROM songs WHERE song_album_id IS NULL", n);
    EXPECT_EQ(n, 4); // the song stays, without album

    toy::artist artist_read;
    ASSERT_TRUE(db.query_one("SELECT * FROM artists", artist_read));
    EXPECT_EQ(artist_read.songs.set_interval(0, -1), 6);
    // An order by track would give "FEDCBA" here.
    EXPECT_EQ(titles(artist_read.songs), "ABCDEF");
}

TEST_F(ViewTest, PlaylistPositionsStayDense)
{
    toy::playlist p = new_playlist("list");
    auto& view = p.songs;
    EXPECT_TRUE(view.insert(songs[0]));     // unknown size: counts, then appends at 1
    EXPECT_TRUE(view.insert(songs[1], -1)); // 2
    EXPECT_TRUE(view.insert(songs[2], 1));  // before A
    EXPECT_EQ(entries(p.id), "C@1 A@2 B@3 ");
    EXPECT_EQ(view.total_size(), 3);
    EXPECT_EQ(view.set_interval(0, -1), 3);
    EXPECT_EQ(titles(view), "CAB");
    // Removing A from position 2 moves B from 3 to 2, in the table and in the loaded rows.
    EXPECT_TRUE(view.remove(1));
    EXPECT_EQ(entries(p.id), "C@1 B@2 ");
    EXPECT_EQ(titles(view), "CB");
    EXPECT_EQ(view.total_size(), 2);

    // another playlist's positions are not touched
    toy::playlist other = new_playlist("other");
    EXPECT_TRUE(other.songs.insert(songs[3], 1));
    EXPECT_TRUE(other.songs.insert(songs[4], 1));
    EXPECT_EQ(entries(other.id), "E@1 D@2 ");
    EXPECT_EQ(entries(p.id), "C@1 B@2 ");
}

TEST_F(ViewTest, AdjacentDuplicatesCanBeShiftedRemovedAndMoved)
{
    toy::playlist p = new_playlist("dups");
    auto& view = p.songs;
    for (std::size_t i : {0u, 0u, 1u, 0u})
        ASSERT_TRUE(view.insert(songs[i]));
    EXPECT_EQ(entries(p.id), "A@1 A@2 B@3 A@4 ");

    // inserting before the adjacent pair shifts both
    ASSERT_TRUE(view.insert(songs[2], 1));
    EXPECT_EQ(entries(p.id), "C@1 A@2 A@3 B@4 A@5 ");
    ASSERT_TRUE(view.insert(songs[0], 2));
    EXPECT_EQ(entries(p.id), "C@1 A@2 A@3 A@4 B@5 A@6 ");

    // removing by index deletes exactly that entry of the repeated song
    ASSERT_EQ(view.set_interval(0, -1), 6);
    // Read before the removal, while the index still names this entry. The entries text would look
    // the same whichever of the three neighbouring A's went, so the row id is what proves the
    // right one did.
    std::int64_t third = view.row_id(2);
    ASSERT_TRUE(view.remove(2));
    std::int32_t gone = -1;
    db.query_int("SELECT COUNT(*) FROM playlist_songs WHERE _ROWID_ = " + std::to_string(third), gone);
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(entries(p.id), "C@1 A@2 A@3 B@4 A@5 ");

    // moving an entry: take C out and put it between the two A's
    toy::song moved = view.at(0);
    ASSERT_TRUE(view.remove(0));
    EXPECT_EQ(entries(p.id), "A@1 A@2 B@3 A@4 ");
    ASSERT_TRUE(view.insert(moved, 2));
    EXPECT_EQ(entries(p.id), "A@1 C@2 A@3 B@4 A@5 ");
    ASSERT_EQ(view.set_interval(0, -1), 5);
    EXPECT_EQ(titles(view), "ACABA");
}

TEST_F(ViewTest, JoinTableRowIdsAre64Bit)
{
    toy::playlist p = new_playlist("big ids");
    // 5000000001 doesn't fit in 32 bits; cut down it would be 705032705, and the removal by index
    // would miss the row.
    ASSERT_TRUE(
        db.exec("INSERT INTO playlist_songs (_ROWID_, pls_playlist_id, pls_song_id, pls_song_order) VALUES "
                "(5000000001, " +
                std::to_string(p.id) + ", " + std::to_string(songs[0].id) + ", 1)"));
    ASSERT_TRUE(p.songs.insert(songs[1]));
    ASSERT_EQ(p.songs.set_interval(0, -1), 2);
    EXPECT_EQ(p.songs.row_id(0), 5000000001LL);
    ASSERT_TRUE(p.songs.remove(0));
    EXPECT_EQ(entries(p.id), "B@1 ");
}

TEST_F(ViewTest, DeletingOwnersCascades)
{
    toy::playlist p = new_playlist("gone");
    ASSERT_TRUE(p.songs.insert(songs[0]));
    ASSERT_TRUE(db.remove(p));
    // Starts at -1 so that the expected 0 has to come from the query.
    std::int32_t n = -1;
    db.query_int("SELECT COUNT(*) FROM playlist_songs", n);
    EXPECT_EQ(n, 0);
}
