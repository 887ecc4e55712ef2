// The diff file: a whole copy for since 0, else the rows the journal names since then.
#include "core/sync/db_diff.h"
#include "database/library/tables.h"
#include "support/diverging_libraries.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using namespace libtest;

// The `table` text goes in straight after FROM, so a caller can add a WHERE clause to the name, as
// the playlist check below does. NULL is spelt out, which keeps it apart from an empty string in
// the comparison.
std::vector<std::string> rows(orm::dbo& db, const std::string& table)
{
    std::vector<std::string> out;
    orm::statement st(db.connection(), "SELECT * FROM " + table + " ORDER BY 1, 2, 3");
    while (st.step() == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < st.column_count(); ++i)
            line += (st.column_type(i) == SQLITE_NULL ? std::string("NULL") : st.get_column<std::string>(i)) +
                    "|";
        out.push_back(line);
    }
    return out;
}

// The value starts at -1, which no COUNT can give, so a query that leaves it untouched cannot pass
// for an expected zero.
std::int64_t count(orm::dbo& db, const std::string& sql)
{
    std::int64_t n = -1;
    db.query_int64(sql, n);
    return n;
}

struct diff_fixture : ::testing::Test
{
    // Declared first because `library` and `path` take their file names from it, and because
    // members are destroyed in reverse order: the library closes before its folder object goes.
    tavrolinde_test::temp_dir dir;
    std::unique_ptr<library_db> library = open_library(dir.file("library.db"));
    library_ids ids;
    std::string path = dir.file("diff.db");

    diff_fixture()
    {
        library_shape shape = small_shape(40, 2, 5);
        // Recognized songs are asked for so that the whole copy has rows to match there and the
        // incremental diff has rows to leave out.
        shape.recognized_songs = 3;
        ids = seed_library(*library, shape);
    }
    // Reads `path` at the moment of the call, so a test that wants another file sets `path` first.
    int diff_since(std::int64_t since) { return core2::sync_manager::db_diff(*library, path, since, false); }
};

TEST_F(diff_fixture, SinceZeroIsAWholeCopy)
{
    // For a whole copy the result is the fixed value 1, not a row count as in the incremental
    // case.
    ASSERT_EQ(diff_since(0), 1);
    library_db copy(-1, path, false, 1000);
    // Reading sqlite_master with SELECT * takes in the SQL text and the root page of each table
    // and index, so the copy must match in layout as well as in rows.
    for (const char* table :
         {"songs", "const_songs", "artists", "albums", "artworks", "playlists", "playlist_songs", "kv_store",
          "sync_points", "change_log", "recognized_songs", "sqlite_master"})
        EXPECT_EQ(rows(copy, table), rows(*library, table)) << table;
    // The number is that of the library schema's triggers, so adding or dropping one there means
    // changing it here.
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 25);
}

TEST_F(diff_fixture, IncrementalDiffHoldsTheRowsTheJournalNames)
{
    // Taken after the seeding and before the edits, so that the seeded rows lie at or below it and
    // only what follows counts as changed.
    std::int64_t since = last_change(*library);
    std::int64_t edited = ids.songs[4], deleted = ids.songs[5], member = ids.songs[6], other = ids.songs[7];
    ASSERT_TRUE(library->exec(
        "UPDATE songs SET song_title = 'Edited', song_artist_id = " + std::to_string(ids.artists[3]) +
        ", song_album_id = " + std::to_string(ids.albums[5]) + " WHERE song_id = " + std::to_string(edited)));
    ASSERT_TRUE(library->exec("DELETE FROM songs WHERE song_id = " + std::to_string(deleted)));
    std::string playlist = std::to_string(ids.playlists[1]);
    for (std::int64_t song : {other, member})
        ASSERT_TRUE(library->exec("INSERT INTO playlist_songs VALUES (" + playlist + ", " +
                                  std::to_string(song) + ", 1)"));
    // A quote in the path is bound, not spliced into the text.
    path = dir.file("it's.db");
    int result = diff_since(since);

    library_db diff(-1, path, false, 1000);
    std::int64_t journal = count(diff, "SELECT COUNT(*) FROM change_log");
    // An incremental diff returns the number of journal rows it carries, whatever the number of
    // songs or playlist entries that came with them.
    EXPECT_EQ(result, journal);
    EXPECT_EQ(journal,
              count(*library, "SELECT COUNT(*) FROM change_log WHERE cl_id > " + std::to_string(since)));
    EXPECT_EQ(rows(diff, "kv_store"), rows(*library, "kv_store"));
    EXPECT_EQ(rows(diff, "sync_points"), rows(*library, "sync_points"));
    // The edited song and the two new members, with their artworks left behind; the deleted
    // song only as its journal row.
    std::string wanted = std::to_string(edited) + "," + std::to_string(member) + "," + std::to_string(other);
    // This count and the next work as a pair: three of the wanted songs are there, and three songs
    // are there in all, so no other song came along.
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM songs WHERE song_id IN (" + wanted +
                              ") AND song_artwork_id IS NULL"),
              3);
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM songs"), 3);
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM const_songs WHERE song_id IN (" + wanted + ")"), 3);
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM change_log WHERE cl_object_type = 3 AND cl_operation = 3 AND "
                          "cl_rowid = " +
                              std::to_string(deleted)),
              1);
    // Artists and albums of both the current tags and the tags at insertion.
    EXPECT_EQ(
        count(diff,
              "SELECT COUNT(*) FROM songs s JOIN const_songs c USING (song_id) WHERE NOT EXISTS (SELECT 1 "
              "FROM artists WHERE artist_id = s.song_artist_id) OR NOT EXISTS (SELECT 1 FROM artists "
              "WHERE artist_id = c.song_artist_id) OR (s.song_album_id IS NOT NULL AND NOT EXISTS "
              "(SELECT 1 FROM albums WHERE album_id = s.song_album_id)) OR (c.song_album_id IS NOT NULL "
              "AND NOT EXISTS (SELECT 1 FROM albums WHERE album_id = c.song_album_id))"),
        0);
    EXPECT_EQ(rows(diff, "playlists"), rows(*library, "playlists WHERE playlist_id = " + playlist));
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM playlist_songs WHERE pls_playlist_id = " + playlist), 2);
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM artworks") +
                  count(diff, "SELECT COUNT(*) FROM recognized_songs"),
              0);
    // Unlike the whole copy, the incremental file has tables without triggers, so rows written
    // into it journal nothing of their own.
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
}

TEST_F(diff_fixture, NothingSinceGivesAnEmptyDiffAndTheIdListIsAscending)
{
    // The result is 0 but the file is still made: it opens below, with the kv_store rows in it and
    // no songs or journal.
    EXPECT_EQ(diff_since(last_change(*library)), 0);
    library_db diff(-1, path, false, 1000);
    EXPECT_EQ(rows(diff, "kv_store"), rows(*library, "kv_store"));
    EXPECT_EQ(count(diff, "SELECT COUNT(*) FROM songs") + count(diff, "SELECT COUNT(*) FROM change_log"), 0);

    ::testing::internal::CaptureStderr();
    {
        library_db traced(-1, dir.file("traced.db"), true, 1000);
        // The list is given as 9, 2, 30 and must reach the statement as (2,9,30), put in order by
        // the function and appended to the text.
        EXPECT_TRUE(core2::sync_manager::exec_with_id_list(traced, "SELECT 1 WHERE 2 IN", {9, 2, 30}));
        // With an empty list the call succeeds without running anything: the text is not valid
        // SQL, and the trace must not show it.
        EXPECT_TRUE(core2::sync_manager::exec_with_id_list(traced, "no statement at all", {}));
    }
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("SELECT 1 WHERE 2 IN (2,9,30)"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("no statement"), std::string::npos);
}

TEST_F(diff_fixture, AFileThatCannotBeAttachedGivesMinusTwo)
{
    path = dir.file("missing-folder/diff.db");
    // SQLite creates a missing file but not a missing folder. The incremental path reports this as
    // -2, the whole copy as -1.
    EXPECT_EQ(diff_since(1), -2);
    EXPECT_EQ(diff_since(0), -1);
}

} // namespace
