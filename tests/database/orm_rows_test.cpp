/*
 * Runs insert, update, remove, query and fetch calls for toy rows against a real SQLite file. The
 * fixture builds the schema and stores one artist and one album before each test, which gives
 * songs a parent row to refer to. Tests change row objects through the database layer and then
 * check the stored values with raw SQL, so a mistake made alike in writing and reading still
 * shows. The later tests cover links between rows: when they load, what an absent row leaves
 * behind, and how copies stay apart.
 */
#include "support/temp_dir.h"
#include "database/toy_rows.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sqlite3.h>

namespace {

struct RowsTest : testing::Test
{
    // Must stay declared before db: the database path comes from it, and members are destroyed in
    // reverse order, so the connection goes before the directory.
    tavrolinde_test::temp_dir dir;
    orm::proxied_dbo<orm::sqlite_copy_proxy> db{-1, dir.file("rows.db"), false, 1000};
    toy::artist singer;
    toy::album record;

    // A failed ASSERT here keeps the test body from running. Both inserts also write the generated
    // keys into singer and record, which the links in later tests depend on.
    void SetUp() override
    {
        ASSERT_TRUE(toy::create_toy_schema(db));
        singer.name = "Singer";
        ASSERT_TRUE(db.insert(singer));
        record.name = "Record";
        ASSERT_TRUE(db.insert(record));
    }

    // The artist link is set because song_artist_id is NOT NULL; without it the insert fails with
    // a constraint error. The album link stays empty unless a test sets it.
    toy::song make_song(const std::string& title, std::int32_t track = -1)
    {
        toy::song s;
        s.title = title;
        s.track = track;
        s.artist_link.set(db.proxy(), singer, true);
        return s;
    }

    std::string sql_text(const std::string& sql)
    {
        // Comes back unchanged if the query sets no value, so a missing result differs from an
        // empty text.
        std::string value = "<none>";
        db.query_string(sql, value);
        return value;
    }
    std::int64_t sql_int(const std::string& sql)
    {
        // Plays the same part as the preset text in sql_text: a value that no test expects.
        std::int64_t value = -999;
        db.query_int64(sql, value);
        return value;
    }
};

} // namespace

TEST_F(RowsTest, InsertSetsTheKeyAndOneTimeForBothStamps)
{
    toy::song s = make_song("First");
    s.id = 777; // ignored: the key is autoincrement
    // Taken ahead of the insert, so the stamp can be equal or later even when the second changes
    // in between.
    std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(db.insert(s, true));
    EXPECT_EQ(db.result_code(), SQLITE_DONE); // songs have no relations: never re-read
    EXPECT_EQ(s.id, db.connection().last_insert_rowid());
    EXPECT_NE(s.id, 777);
    EXPECT_GE(s.inserted, before);
    EXPECT_EQ(s.inserted, s.modified);
    EXPECT_EQ(sql_int("SELECT song_insertion_date FROM songs WHERE song_id = " + std::to_string(s.id)),
              s.inserted);

    // an empty text is stored as NULL; no album gives NULL
    EXPECT_EQ(sql_text("SELECT typeof(song_genre) || typeof(song_album_id) FROM songs"), "nullnull");
    // No WHERE is needed, as this test stores a single song.
    EXPECT_EQ(sql_int("SELECT song_artist_id FROM songs"), singer.id);
}

TEST_F(RowsTest, UpdateRewritesTheModifyTimeAndKeepsTriggerCounts)
{
    toy::song s = make_song("Old");
    ASSERT_TRUE(db.insert(s));
    // A value far from the current time shows that update writes the insertion stamp as it stands,
    // while the zero in modified must be replaced.
    s.inserted = 12345;
    s.modified = 0;
    s.title = "New";
    s.album_link.set(db.proxy(), record, false);
    ASSERT_TRUE(db.update(s));
    EXPECT_GT(s.modified, 0);
    auto where = " FROM songs WHERE song_id = " + std::to_string(s.id);
    EXPECT_EQ(sql_int("SELECT song_insertion_date" + where), 12345);
    EXPECT_EQ(sql_int("SELECT song_last_modify_date" + where), s.modified);
    EXPECT_EQ(sql_text("SELECT song_title" + where), "New");
    EXPECT_EQ(sql_int("SELECT song_album_id" + where), record.id); // links are rewritten too

    // Sets the counter behind the object's back, as a trigger would. The 99 in singer must not
    // reach the table, so 5 has to survive the update while the name changes.
    ASSERT_TRUE(db.exec("UPDATE artists SET artist_song_count = 5"));
    singer.song_count = 99;
    singer.name = "Renamed";
    ASSERT_TRUE(db.update(singer));
    EXPECT_EQ(sql_int("SELECT artist_song_count FROM artists"), 5);
    EXPECT_EQ(sql_text("SELECT artist_name FROM artists"), "Renamed");
}

TEST_F(RowsTest, MemberKindsRoundTrip)
{
    toy::song s = make_song("Hash");
    // 0x80000001 is 2147483649 unsigned and -2147483647 as a 32-bit signed value. SQLite integers
    // have 64 bits, so widening without the sign would store 2147483649 instead.
    s.hash = static_cast<std::int32_t>(0x80000001u);
    ASSERT_TRUE(db.insert(s));
    EXPECT_EQ(sql_int("SELECT song_content_hash FROM songs"), -2147483647LL); // sign-extended
    toy::song back;
    ASSERT_TRUE(db.query_one("SELECT * FROM songs", back));
    EXPECT_EQ(back.hash, s.hash);

    toy::setting t;
    t.key = "";               // an empty text key is bound as text by the key binder
    t.end_time = 0xffffffffu; // zero-extended
    t.weight = 0.25;
    ASSERT_TRUE(db.insert(t));
    EXPECT_EQ(sql_text("SELECT typeof(s_key) FROM settings"), "null"); // the insert binds it as a value
    // The update finds its row with s_key=?, and NULL never equals an empty text. The stored key
    // must therefore become '' before update and remove can match it.
    ASSERT_TRUE(db.exec("UPDATE settings SET s_key = ''"));
    t.value = "v";
    ASSERT_TRUE(db.update(t));
    EXPECT_EQ(sql_text("SELECT s_value FROM settings WHERE s_key = ''"), "v");
    EXPECT_EQ(sql_int("SELECT s_end FROM settings"), 4294967295LL);
    std::vector<toy::setting> all;
    ASSERT_TRUE(db.query_all("SELECT * FROM settings", all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].end_time, 0xffffffffu);
    EXPECT_DOUBLE_EQ(all[0].weight, 0.25);
    ASSERT_TRUE(db.remove(t));
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(RowsTest, ReadBackOnlyForTablesWithRelations)
{
    toy::playlist with;
    with.name = "with";
    ASSERT_TRUE(db.insert(with, true));
    // The re-read leaves the statement on a row, and it is also what opens the songs view. Without
    // it, below, the last step is the insert itself and the view stays closed, though the key is
    // still set.
    EXPECT_EQ(db.result_code(), SQLITE_ROW);
    EXPECT_TRUE(with.songs.is_open());
    EXPECT_EQ(with.songs.total_size(), 0);

    toy::playlist without;
    without.name = "without";
    ASSERT_TRUE(db.insert(without, false));
    EXPECT_EQ(db.result_code(), SQLITE_DONE);
    EXPECT_FALSE(without.songs.is_open());
    EXPECT_GT(without.id, with.id);
}

TEST_F(RowsTest, RangeWritesStopAtTheFirstFailure)
{
    std::vector<toy::song> songs = {make_song("a"), make_song("b"), make_song("c"), make_song("d")};
    songs[2].artist_link.reset(); // NOT NULL artist
    // Rows a and b are stored and stay, c breaks the constraint, and d is not tried; so the count
    // is 2 and the last two ids remain 0.
    EXPECT_FALSE(db.insert(songs.begin(), songs.end(), false));
    EXPECT_EQ(db.result_code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM songs"), 2);
    EXPECT_EQ(songs[2].id, 0);
    EXPECT_EQ(songs[3].id, 0);

    // one writer for many rows binds each from parameter 1
    orm::inserter<toy::song> writer(db, false);
    toy::song e = make_song("e"), f = make_song("f");
    EXPECT_TRUE(db.insert(writer, e));
    EXPECT_TRUE(db.insert(writer, f));
    EXPECT_EQ(f.id, e.id + 1);

    // These copies carry the ids that the range insert wrote back, and update and remove find
    // their rows by them.
    std::vector<toy::song> first_two(songs.begin(), songs.begin() + 2);
    for (auto& s : first_two)
        s.title += "!";
    EXPECT_TRUE(db.update(first_two.begin(), first_two.end()));
    EXPECT_EQ(sql_text("SELECT group_concat(song_title, ',') FROM songs"), "a!,b!,e,f");
    EXPECT_TRUE(db.remove(first_two.begin(), first_two.end()));
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM songs"), 2);
}

TEST_F(RowsTest, QueriesReportMissingRowsAndEmptyResults)
{
    toy::song s = make_song("kept");
    EXPECT_FALSE(db.query_one("SELECT * FROM songs WHERE song_id = 42", s));
    EXPECT_EQ(s.title, "kept");
    EXPECT_EQ(db.result_code(), SQLITE_DONE);
    // Starts with three rows to show that query_all replaces the contents rather than appending.
    // An empty result still counts as success, unlike in query_one.
    std::vector<toy::song> rows(3);
    EXPECT_TRUE(db.query_all("SELECT * FROM songs", rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(db.query_all("SELECT * FROM nowhere", rows));
    EXPECT_TRUE(db.failed());

    for (const char* title : {"one", "two"}) {
        toy::song n = make_song(title);
        ASSERT_TRUE(db.insert(n));
    }
    orm::statement st(db.connection(), "SELECT * FROM songs ORDER BY song_id");
    toy::song r;
    EXPECT_TRUE(db.fetch(st, r, false));
    EXPECT_EQ(r.title, "one");
    EXPECT_TRUE(db.fetch(st, r, false)); // not reset: the next row
    EXPECT_EQ(r.title, "two");
    // The flag acts after the step: this call still runs past "two" and returns false, and only
    // then rewinds. A reset before the step would have returned "one" here.
    EXPECT_FALSE(db.fetch(st, r, true));
    EXPECT_TRUE(db.fetch(st, r, true)); // reset: from the start again
    EXPECT_EQ(r.title, "one");
}

TEST_F(RowsTest, ReadingLeavesAbsentColumnsAndReadsNullIntegersAsZero)
{
    toy::song s;
    // The result has a single column, so the other members keep their defaults. An empty link
    // counts as loaded, and get() gives null.
    ASSERT_TRUE(db.query_one("SELECT 'Only' AS song_title", s));
    EXPECT_EQ(s.title, "Only");
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.track, -1);
    EXPECT_TRUE(s.artist_link.empty());
    EXPECT_TRUE(s.artist_link.is_loaded());
    EXPECT_EQ(s.album_link.get(), nullptr);

    s.genre = "old genre";
    // NULL is treated differently by type: the integer goes from -1 to 0, while the text keeps its
    // old value.
    ASSERT_TRUE(db.query_one("SELECT NULL AS song_track, NULL AS song_genre", s));
    EXPECT_EQ(s.track, 0);
    EXPECT_EQ(s.genre, "old genre");
}

TEST_F(RowsTest, KeyOnlyLinksLoadLazilyAndStayEmptyOnceTheirRowIsGone)
{
    toy::song s = make_song("linked");
    s.album_link.set(db.proxy(), record, false);
    ASSERT_TRUE(db.insert(s));

    toy::song read;
    ASSERT_TRUE(db.query_one("SELECT * FROM songs", read));
    ASSERT_FALSE(read.album_link.empty());
    EXPECT_FALSE(read.album_link.is_loaded());
    // peek() shows the row as it is, with only the key filled in; get() is what runs the query.
    EXPECT_EQ(read.album_link.peek()->id, record.id);
    EXPECT_EQ(read.album_link.peek()->name, "");
    toy::song copy = read; // loads independently later

    ASSERT_NE(read.album_link.get(), nullptr);
    EXPECT_EQ(read.album_link.get()->name, "Record");
    EXPECT_TRUE(read.album_link.is_loaded());

    ASSERT_TRUE(db.exec("UPDATE songs SET song_album_id = NULL"));
    ASSERT_TRUE(db.exec("DELETE FROM albums"));
    // The copy was made before the load, so it still holds the old key and queries only now.
    // Finding no row turns it into an empty, loaded link.
    EXPECT_EQ(copy.album_link.get(), nullptr);
    EXPECT_TRUE(copy.album_link.empty());
    ASSERT_TRUE(db.exec("INSERT INTO albums (album_id, album_name) VALUES (" + std::to_string(record.id) +
                        ", 'Back')"));
    EXPECT_EQ(copy.album_link.get(), nullptr); // loaded: no second query
}

TEST_F(RowsTest, JoinedRowsFillLinksWithoutQueries)
{
    toy::song with_album = make_song("with");
    with_album.album_link.set(db.proxy(), record, true);
    toy::song without_album = make_song("without");
    ASSERT_TRUE(db.insert(with_album));
    ASSERT_TRUE(db.insert(without_album));

    std::vector<toy::song> rows;
    ASSERT_TRUE(
        db.query_all("SELECT songs.*, artists.*, albums.* FROM songs LEFT JOIN artists ON song_artist_id = "
                     "artist_id LEFT JOIN albums ON song_album_id = album_id ORDER BY song_id",
                     rows));
    ASSERT_EQ(rows.size(), 2u);
    // Songs go first because their artist reference restricts deletion. With all rows gone, the
    // names checked below can only come from the joined result.
    ASSERT_TRUE(db.exec("DELETE FROM songs; DELETE FROM albums; DELETE FROM artists"));
    EXPECT_TRUE(rows[0].album_link.is_loaded());
    ASSERT_NE(rows[0].album_link.get(), nullptr);
    EXPECT_EQ(rows[0].album_link.get()->name, "Record");
    EXPECT_EQ(rows[0].artist_link.get()->name, "Singer");
    // The LEFT JOIN yields NULL album columns for this song, which gives an empty link that needs
    // no later query.
    EXPECT_TRUE(rows[1].album_link.empty());
    EXPECT_TRUE(rows[1].album_link.is_loaded());

    // a joined album binds its own has-many view, unloaded
    EXPECT_TRUE(rows[0].album_link.get()->songs.is_open());
    EXPECT_EQ(rows[0].album_link.get()->songs.size(), 0);
}

TEST_F(RowsTest, RowsCopyTheirLinksDeep)
{
    toy::song s = make_song("deep");
    toy::song copy = s;
    copy.artist_link.get()->name = "Changed";
    EXPECT_EQ(s.artist_link.get()->name, "Singer");
    {
        // temp is destroyed before s is checked, so the assignment must have made its own artist
        // row instead of pointing into temp.
        toy::song temp = copy;
        s = temp;
    }
    EXPECT_EQ(s.artist_link.get()->name, "Changed");

    toy::song key_only;
    key_only.album_link.set(db.proxy(), record, false);
    key_only.album_link = toy::song().album_link; // an empty link
    EXPECT_TRUE(key_only.album_link.empty());
    EXPECT_TRUE(key_only.album_link.is_loaded());
}
