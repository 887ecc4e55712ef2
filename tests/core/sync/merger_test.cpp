// Merge rules between two libraries that were in sync: conflicts, deletions, refusals,
// failures that leave the target as it was, and the playlist phase.
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "two_libraries.h"

#include <filesystem>
#include <fstream>
#include <sqlite3.h>

namespace {

using synctest::two_libraries;
using namespace libtest;

// Starts at -1 so that a query which leaves the value untouched is told apart from a count of
// zero; the artwork test relies on this to notice that no song was found.
std::int64_t number(orm::dbo& db, const std::string& sql)
{
    std::int64_t n = -1;
    db.query_int64(sql, n);
    return n;
}

// Gives an empty string when the query leaves the value untouched, which the test of playlist
// entries uses to check that it found a second entry to remove.
std::string text_of(orm::dbo& db, const std::string& sql)
{
    std::string s;
    db.query_string(sql, s);
    return s;
}

// Two libraries that synced once both ways, so that later changes are incremental.
struct synced : ::testing::Test
{
    // Both libraries come from one import, so a song or playlist id such as 7 names the same thing
    // on either side until one of them adds rows of its own.
    two_libraries libs;
    // Base time for the edits of a test. Tests add small offsets to it, so which side is later is
    // fixed by the test and not by how fast it runs.
    std::int64_t stamp = libs.now + 1000;

    synced() { libs.sync_both("first sync"); }

    // Runs `sql` on `db` and stamps what it journaled with `time`.
    void change(orm::dbo& db, const std::string& sql, std::int64_t time)
    {
        // The journal's end is read before the statement runs, so that only the rows this
        // statement adds are given `time`; earlier rows keep theirs. A failed ASSERT here returns
        // from this helper only, and the calling test goes on.
        std::int64_t before = last_change(db);
        ASSERT_TRUE(db.exec(sql)) << sql;
        stamp_journal(db, before, time);
    }
    // One direction only: the first library named is the source and the second is the one written
    // to. Both helpers use the same diff file name, so the file holds just the latest sync.
    sync_result b_into_a() { return sync_into(*libs.b, *libs.a, libs.dir.file("diff.db")); }
    sync_result a_into_b() { return sync_into(*libs.a, *libs.b, libs.dir.file("diff.db")); }
};

TEST_F(synced, TheLaterEditWinsAndATieKeepsTheTarget)
{
    struct edit_case
    {
        const char* name;
        std::int64_t a_time, b_time;
        // The title that a must hold after b is merged into it. The two times are offsets from
        // `stamp`.
        const char* a_keeps;
    } cases[] = {{"b later", 10, 20, "from b"}, {"a later", 20, 10, "from a"}, {"tie", 30, 30, "from a"}};
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        change(*libs.a, "UPDATE songs SET song_title = 'from a' WHERE song_id = 7", stamp + c.a_time);
        change(*libs.b, "UPDATE songs SET song_title = 'from b' WHERE song_id = 7", stamp + c.b_time);
        EXPECT_TRUE(b_into_a().merged);
        EXPECT_EQ(text_of(*libs.a, "SELECT song_title FROM songs WHERE song_id = 7"), c.a_keeps);
        // Moves each case past the one before: the offsets 10 and 20 become 110 and 120 in the
        // second case, and both edits of the tie fall at 230. Otherwise an edit left from an
        // earlier case could share a time with a new one.
        stamp += 100;
    }
}

TEST_F(synced, ANewServerIdClearsTheArtwork)
{
    // The song must have an artwork in a to begin with, or the 'none' expected at the end would
    // hold without the merge doing anything.
    std::int64_t song =
        number(*libs.a, "SELECT song_id FROM songs WHERE song_artwork_id IS NOT NULL LIMIT 1");
    ASSERT_GT(song, 0);
    // The title changes along with the server id, so the final check shows that the rest of the
    // edit arrived and that only the artwork was dropped.
    change(*libs.b,
           "UPDATE songs SET song_server_id = 'new-id', song_title = 'Renamed' WHERE song_id = " +
               std::to_string(song),
           stamp);
    EXPECT_TRUE(b_into_a().merged);
    EXPECT_EQ(
        text_of(*libs.a,
                "SELECT song_server_id || '/' || song_title || '/' || COALESCE(song_artwork_id, 'none') "
                "FROM songs WHERE song_id = " +
                    std::to_string(song)),
        "new-id/Renamed/none");
}

TEST_F(synced, DeletionsTravelAndOnlyLocalFilesAreListed)
{
    // Song 5 is local, song 4 came from the seed's sync point (every seventh, from the fourth).
    ASSERT_EQ(number(*libs.a, "SELECT COUNT(*) FROM songs WHERE song_id = 5 AND song_sp_id IS NULL"), 1);
    ASSERT_EQ(number(*libs.a, "SELECT COUNT(*) FROM songs WHERE song_id = 4 AND song_sp_id IS NOT NULL"), 1);
    // Read before the merge, since the row that holds the file name is gone afterwards.
    std::string file = text_of(*libs.a, "SELECT song_filename FROM songs WHERE song_id = 5");
    change(*libs.b, "DELETE FROM songs WHERE song_id IN (4, 5)", stamp);
    // a deleted song 20 itself: b must not bring it back.
    change(*libs.a, "DELETE FROM songs WHERE song_id = 20", stamp);

    // Songs 4 and 5 are both deleted by the merge, but only song 5, which has no sync point, has
    // its file reported for the caller to deal with.
    sync_result into_a = b_into_a();
    EXPECT_TRUE(into_a.merged);
    EXPECT_EQ(into_a.deleted_files, std::vector<std::string>{file});
    EXPECT_EQ(number(*libs.a, "SELECT COUNT(*) FROM songs WHERE song_id IN (4, 5, 20)"), 0);
    // The way back carries a's own deletion. Song 20 was still in b during the first merge, and it
    // must neither return to a nor stay in b.
    EXPECT_TRUE(a_into_b().merged);
    EXPECT_EQ(number(*libs.b, "SELECT COUNT(*) FROM songs WHERE song_id = 20"), 0);
}

TEST_F(synced, AStoreOfTypeOneNeverDeletesTargetSongs)
{
    // The sync_points row named after b's store exists in a since the first sync, and its type is
    // what the merge goes by. Song 4 is also deleted in the test above, where the type is left
    // alone, and there the deletion goes through.
    ASSERT_TRUE(
        libs.a->exec("UPDATE sync_points SET sp_type = 1 WHERE sp_name = '" + store_id_of(*libs.b) + "'"));
    change(*libs.b, "DELETE FROM songs WHERE song_id = 4", stamp);
    // The merge still succeeds: the deletion is passed over, not treated as an error.
    EXPECT_TRUE(b_into_a().merged);
    EXPECT_EQ(number(*libs.a, "SELECT COUNT(*) FROM songs WHERE song_id = 4"), 1);
}

TEST_F(synced, AMergeThatCannotBeginLeavesTheMarksAndTheNextSyncCompletesIt)
{
    change(*libs.b, "UPDATE songs SET song_title = 'Later' WHERE song_id = 8", stamp);
    // The marks say how far the two journals have been merged. They are kept here to compare with
    // those after the failed attempt.
    auto marks = sync_marks(*libs.a, store_id_of(*libs.b));
    {
        // Another connection holds the write lock longer than the target waits.
        library_db other(0, libs.dir.file("a.db"), false, 1000);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, so a can still be read but the merge
        // cannot start writing.
        ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
        // Cuts a's wait for the lock to 50 milliseconds, so the merge gives up while `other` still
        // holds it. Both run on one thread, and the lock could never be released during the wait.
        libs.a->exec("PRAGMA busy_timeout = 50");
        EXPECT_FALSE(b_into_a().merged);
        other.exec("ROLLBACK");
    }
    // If the failed merge had moved the marks, the edit of song 8 would count as already merged
    // and the next sync could leave it out.
    EXPECT_EQ(sync_marks(*libs.a, store_id_of(*libs.b)), marks);
    EXPECT_NE(text_of(*libs.a, "SELECT song_title FROM songs WHERE song_id = 8"), "Later");
    EXPECT_TRUE(b_into_a().merged);
    EXPECT_EQ(text_of(*libs.a, "SELECT song_title FROM songs WHERE song_id = 8"), "Later");
}

TEST_F(synced, RefusedSourcesLeaveTheTargetAsItWas)
{
    change(*libs.b, "UPDATE songs SET song_title = 'Changed' WHERE song_id = 9", stamp);
    std::string whole = libs.dir.file("whole.db");
    // A whole copy serves as the sound starting point: four of the sources below are this file
    // with one thing spoilt, so the refusal can be put down to that one thing.
    ASSERT_EQ(core2::sync_manager::db_diff(*libs.b, whole, 0, false), 1);
    // Half of this size is what the truncated source keeps: its beginning is intact, and the
    // damage shows only further in.
    auto bytes = std::filesystem::file_size(whole);

    std::vector<std::string> before = library_picture(*libs.a);
    std::int64_t journal = last_change(*libs.a);
    auto marks = sync_marks(*libs.a, store_id_of(*libs.b));
    struct bad_source
    {
        const char* name;
        // Writes the spoilt file at the path it is given. The path must not exist yet, as
        // copy_file without options refuses to overwrite; the distinct names of the sources see to
        // that.
        std::function<void(const std::string&)> make;
    } sources[] = {
        {"truncated",
         [&](const std::string& path) {
             std::filesystem::copy_file(whole, path);
             std::filesystem::resize_file(path, bytes / 2);
         }},
        {"random bytes",
         [&](const std::string& path) {
             std::ofstream out(path, std::ios::binary);
             // The bytes look random but are the same in each run: they begin 13, 151, 38, which
             // is not how an SQLite file begins.
             for (int i = 0; i < 20000; ++i)
                 out.put(static_cast<char>((i * 7919 + 13) % 251));
         }},
        {"another schema",
         [&](const std::string& path) {
             // The store_id here is not a's own, so the refusal has to come from the tables: songs
             // has just two columns, and the other tables of a library are absent.
             library_db db(-1, path, false, 1000);
             db.exec(
                 "CREATE TABLE kv_store (kv_key TEXT PRIMARY KEY, kv_value TEXT); INSERT INTO kv_store "
                 "VALUES "
                 "('store_id', 'elsewhere'); CREATE TABLE songs (song_id INTEGER PRIMARY KEY, title TEXT)");
         }},
        {"the target's own store",
         [&](const std::string& path) {
             std::filesystem::copy_file(whole, path);
             library_db db(-1, path, false, 1000);
             // A library must not merge with itself, and the store_id is what tells stores apart,
             // so this otherwise whole copy of b passes for a.
             db.exec("UPDATE kv_store SET kv_value = '" + store_id_of(*libs.a) +
                     "' WHERE kv_key = 'store_id'");
         }},
        {"a playlist without a usable id",
         [&](const std::string& path) {
             std::filesystem::copy_file(whole, path);
             library_db db(-1, path, false, 1000);
             // Negating keeps the ids distinct, so playlist 1 becomes -1 and the only thing amiss
             // is that the ids are not positive.
             db.exec("UPDATE playlists SET playlist_id = -playlist_id");
         }},
        {"a song of a missing artist",
         [&](const std::string& path) {
             std::filesystem::copy_file(whole, path);
             library_db db(-1, path, false, 1000);
             // Enforcement is switched off first, or SQLite could reject the update for naming an
             // artist that does not exist. The setting belongs to this connection alone and is not
             // stored in the file.
             db.exec("PRAGMA foreign_keys = OFF; UPDATE songs SET song_artist_id = 99999 WHERE song_id = 9");
         }},
    };
    // All the sources are tried on the same target, one after another, and the target is checked
    // once at the end, so a trace left by any of them makes the checks fail.
    for (const bad_source& source : sources) {
        SCOPED_TRACE(source.name);
        std::string path = libs.dir.file(std::string(source.name) + ".db");
        source.make(path);
        library_db diff(-1, path, false, 1000);
        // The merger is called directly because the source is the file just made, where the
        // fixture's helpers would write a new diff from b.
        core2::sync_manager::merger merger(diff, *libs.a);
        EXPECT_FALSE(merger.merge());
    }
    // The picture covers the contents, and the next two checks cover what a picture could miss:
    // rows added to the journal, and marks moved although nothing was merged.
    EXPECT_EQ(library_picture(*libs.a), before);
    EXPECT_EQ(last_change(*libs.a), journal);
    EXPECT_EQ(sync_marks(*libs.a, store_id_of(*libs.b)), marks);
    EXPECT_EQ(text_of(*libs.a, "PRAGMA integrity_check"), "ok");
}

TEST_F(synced, ASourceWhoseTablesAreViewsIsRefusedBeforeAnyRowIsRead)
{
    // Gives the merge something to bring, so that an unchanged picture of a at the end means the
    // source was refused.
    change(*libs.b, "UPDATE songs SET song_title = 'Changed' WHERE song_id = 9", stamp);
    std::string whole = libs.dir.file("whole.db");
    ASSERT_EQ(core2::sync_manager::db_diff(*libs.b, whole, 0, false), 1);
    std::vector<std::string> before = library_picture(*libs.a);
    std::int64_t journal = last_change(*libs.a);
    // Each view reads the table it replaces, so that a merge that took it would succeed.
    for (const char* table : {"kv_store", "const_songs", "change_log"}) {
        SCOPED_TRACE(table);
        std::string path = libs.dir.file(std::string("view-") + table + ".db");
        std::filesystem::copy_file(whole, path);
        {
            library_db db(-1, path, false, 1000);
            // The rows stay in the file under another name and the view shows them with the same
            // columns, so reading the data would reveal no difference. Only the kind of object
            // behind the name gives it away.
            ASSERT_TRUE(db.exec(std::string("ALTER TABLE ") + table + " RENAME TO stored_rows; CREATE VIEW " +
                                table + " AS SELECT * FROM stored_rows"));
        }
        library_db source(-1, path, false, 1000);
        // The reason for a refusal goes to standard output, and the capture must be ended before
        // another can begin, so the output is fetched straight after the merge.
        testing::internal::CaptureStdout();
        bool merged = core2::sync_manager::merger(source, *libs.a).merge();
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(merged);
        // Checking the message as well as the result shows that the view was the cause, and not
        // some other failure of the merge.
        EXPECT_NE(log.find(std::string("the source's ") + table + " is not an ordinary table"), std::string::npos)
            << log;
        // The same file as a device's database: no diff is made of it.
        std::string diff = libs.dir.file("device-diff.db");
        // Clears the file an earlier turn of the loop may have left; removing one that is not
        // there is no error.
        std::filesystem::remove(diff);
        testing::internal::CaptureStdout();
        // Asks for changes since 1, which takes the incremental path and not the whole copy. The
        // result -3 is distinct from the codes for a file that cannot be written.
        EXPECT_EQ(core2::sync_manager::db_diff(source, diff, 1, false), -3);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(library_picture(*libs.a), before);
    EXPECT_EQ(last_change(*libs.a), journal);
}

// What a library learns of a third store through a second one must not hide its own later
// deletions from its first direct merge with that store.
TEST(Merger, AStoreLearntThroughAnotherDoesNotBringBackWhatTheTargetDeleted)
{
    tavrolinde_test::temp_dir dir;
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    auto a = open_library(dir.file("a.db"));
    auto b = open_library(dir.file("b.db"));
    auto c = open_library(dir.file("c.db"));
    for (library_db* db : {a.get(), b.get(), c.get()}) {
        // The same shape for each library gives all three the same songs, so song 17 is one song
        // with one content hash everywhere.
        seed_library(*db, small_shape(40, 2, 6));
        stamp_journal(*db, 0, now - 10000);
    }
    // b's journal runs far ahead of a's (playlists made and deleted again).
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(b->exec("INSERT INTO playlists (playlist_name) VALUES ('Scratch'); DELETE FROM playlists "
                            "WHERE playlist_name = 'Scratch'"));
    const std::string diff = dir.file("diff.db");
    ASSERT_TRUE(sync_into(*c, *b, diff).merged);
    ASSERT_TRUE(sync_into(*b, *a, diff).merged);
    // Checks the setup: a has never met c directly but already holds marks for it, learnt from b.
    // With no marks at all the test would prove nothing.
    ASSERT_NE(sync_marks(*a, store_id_of(*c)), std::make_pair(std::int64_t(0), std::int64_t(0)));

    // The hash is noted because a song brought back could get a new id, and a check by id 17 would
    // then miss it.
    std::int64_t hash = number(*a, "SELECT song_content_hash FROM songs WHERE song_id = 17");
    std::int64_t before = last_change(*a);
    ASSERT_TRUE(a->exec("DELETE FROM songs WHERE song_id = 17"));
    stamp_journal(*a, before, now);
    before = last_change(*c);
    ASSERT_TRUE(c->exec("UPDATE songs SET song_title = 'Edited on c' WHERE song_id = 17"));
    // The edit is later than a's deletion, so c's diff does name the song. The deletion must stand
    // all the same.
    stamp_journal(*c, before, now + 10);
    ASSERT_TRUE(sync_into(*c, *a, diff).merged);
    EXPECT_EQ(number(*a, "SELECT COUNT(*) FROM songs WHERE song_content_hash = " + std::to_string(hash)), 0);
}

TEST(Merger, FirstMergeIntoAnEmptyLibraryBringsInsertionTagsThenCurrentOnes)
{
    tavrolinde_test::temp_dir dir;
    auto source = open_library(dir.file("source.db"));
    auto target = open_library(dir.file("target.db"));
    library_shape shape = small_shape(30, 1, 4);
    seed_library(*source, shape);
    // Changes the current title of song 2 but not the one kept in const_songs, so the two tables
    // differ and each can be checked to have arrived.
    ASSERT_TRUE(source->exec("UPDATE songs SET song_title = 'Current' WHERE song_id = 2"));
    std::int64_t source_last = last_change(*source);
    // A song without a title has no identity to merge by; it stays behind.
    ASSERT_TRUE(source->exec("INSERT INTO songs (song_filename, song_artist_id, song_content_hash) VALUES "
                             "('/music/untitled.mp3', 1, 424242)"));
    // Read again so that it includes the untitled song's journal row. The mark must move past that
    // row even though the song itself is not brought over.
    source_last = last_change(*source);

    // Here the source is the open library itself, with no diff file in between.
    core2::sync_manager::merger merger(*source, *target);
    ASSERT_TRUE(merger.merge());
    // Takes out the song that stayed behind, so that the two pictures can be equal. It comes after
    // the merge, and its journal row lies past `source_last`, so the marks check is unaffected.
    ASSERT_TRUE(source->exec("DELETE FROM songs WHERE song_content_hash = 424242"));
    EXPECT_EQ(library_picture(*target), library_picture(*source));
    // Found by title because the target gives out its own ids, which need not match the source's.
    std::int64_t song = number(*target, "SELECT song_id FROM songs WHERE song_title = 'Current'");
    EXPECT_EQ(text_of(*target, "SELECT song_title FROM const_songs WHERE song_id = " + std::to_string(song)),
              text_of(*source, "SELECT song_title FROM const_songs WHERE song_id = 2"));
    // The first mark is the end of the target's journal after the merge, so the merge's own writes
    // do not count as later changes of the target.
    EXPECT_EQ(sync_marks(*target, store_id_of(*source)), std::make_pair(last_change(*target), source_last));
    // Songs the source had from its own sync point keep that store; local ones link to the source.
    EXPECT_EQ(number(*target, "SELECT COUNT(*) FROM songs WHERE song_sp_id IS NULL"), 0);
    // One is the sync point the source's seeded songs came with, the other the source's own store.
    EXPECT_EQ(number(*target, "SELECT COUNT(DISTINCT song_sp_id) FROM songs"), 2);
}

// ---- playlists -------------------------------------------------------------------------------

TEST_F(synced, RenamesTravelAndTheNewerRenameWins)
{
    // Three cases in one merge: playlist 1 is renamed only in b, playlist 2 on both sides with a's
    // rename 10 later, and playlist 3 to a name that a has given to another playlist.
    change(*libs.b, "UPDATE playlists SET playlist_name = 'Renamed in b' WHERE playlist_id = 1", stamp + 10);
    change(*libs.b, "UPDATE playlists SET playlist_name = 'Older in b' WHERE playlist_id = 2", stamp + 10);
    change(*libs.a, "UPDATE playlists SET playlist_name = 'Newer in a' WHERE playlist_id = 2", stamp + 20);
    // A name that a is already using: the rename takes the first free "name (n)".
    change(*libs.b, "UPDATE playlists SET playlist_name = 'Taken' WHERE playlist_id = 3", stamp + 10);
    // With 'Taken' and 'Taken (1)' both in use, the first free name for playlist 3 is 'Taken (2)'.
    change(*libs.a, "INSERT INTO playlists (playlist_name) VALUES ('Taken'), ('Taken (1)')", stamp + 5);
    ASSERT_TRUE(libs.a->exec("INSERT INTO playlist_songs VALUES (5, 1, 1), (6, 2, 1)"));
    EXPECT_TRUE(b_into_a().merged);
    // The inner query sorts by id, so the joined names come out in the order of playlists 1, 2 and
    // 3.
    EXPECT_EQ(text_of(*libs.a,
                      "SELECT group_concat(playlist_name, '/') FROM (SELECT playlist_name FROM playlists "
                      "WHERE playlist_id <= 3 ORDER BY playlist_id)"),
              "Renamed in b/Newer in a/Taken (2)");
}

TEST_F(synced, PlaylistCopiesAndDeletionsFollowTheJournals)
{
    // New in b: one playlist with a song a has, one with a song only b has and then deleted.
    change(*libs.b,
           "INSERT INTO playlists (playlist_name) VALUES ('Kept'), ('Nothing a has'), ('Deleted in a'); "
           "INSERT INTO "
           "playlist_songs VALUES ((SELECT playlist_id FROM playlists WHERE playlist_name = 'Kept'), 11, 1); "
           "INSERT "
           "INTO playlist_songs VALUES ((SELECT playlist_id FROM playlists WHERE playlist_name = 'Deleted in "
           "a'), 12, "
           "1)",
           stamp);
    // Song 13 is the only entry of b's 'Nothing a has'. With it deleted in a, the playlist has no
    // song that a could put in it, and it is not made there.
    change(*libs.a, "DELETE FROM songs WHERE song_id = 13", stamp);
    change(*libs.b,
           "INSERT INTO playlist_songs VALUES ((SELECT playlist_id FROM playlists WHERE playlist_name = "
           "'Nothing a "
           "has'), 13, 1)",
           stamp);
    // a made and deleted a playlist of the name b now uses: b never saw it, and b's own comes
    // over. b deleted one that a has.
    change(*libs.a,
           "INSERT INTO playlists (playlist_name) VALUES ('Deleted in a'); DELETE FROM playlists WHERE "
           "playlist_name = 'Deleted in a'",
           stamp);
    // The name is read from b while the playlist is still there, for the check by name at the end.
    std::string dropped = text_of(*libs.b, "SELECT playlist_name FROM playlists WHERE playlist_id = 4");
    change(*libs.b, "DELETE FROM playlists WHERE playlist_id = 4", stamp);

    EXPECT_TRUE(b_into_a().merged);
    EXPECT_EQ(
        number(*libs.a,
               "SELECT COUNT(*) FROM playlists WHERE playlist_name = 'Kept' AND playlist_song_count = 1"),
        1);
    // That a once deleted a playlist of this name must not stop b's from coming: they are
    // different playlists that happen to share a name.
    EXPECT_EQ(number(*libs.a, "SELECT COUNT(*) FROM playlists WHERE playlist_name = 'Deleted in a' AND "
                              "playlist_song_count = 1"),
              1);
    EXPECT_EQ(number(*libs.a, "SELECT COUNT(*) FROM playlists WHERE playlist_name IN ('Nothing a has', '" +
                                  dropped + "')"),
              0);
}

// b takes something out, a follows, b hears back from a, then b puts it back: a gets it
// back too (the merge's own writes are not changes of the target made since the merge).
TEST_F(synced, WhatIsPutBackAfterARemovalThatSyncedComesBack)
{
    // A song that is in no playlist, as deleting one that is would also touch its entries, and
    // putting the song back would not bring those back.
    std::int64_t song =
        number(*libs.b, "SELECT MIN(song_id) FROM songs WHERE song_id NOT IN (SELECT pls_song_id FROM playlist_songs)");
    // The song must occur just once in playlist 2, so that deleting by song id removes a single
    // entry. Of those that qualify, the one furthest down is taken.
    std::int64_t entry_song = number(*libs.b, "SELECT pls_song_id FROM playlist_songs WHERE pls_playlist_id = 2 "
                                              "GROUP BY pls_song_id HAVING COUNT(*) = 1 ORDER BY MAX(pls_song_order) "
                                              "DESC LIMIT 1");
    std::string entry = "pls_playlist_id = 2 AND pls_song_id = " + std::to_string(entry_song);
    // Each case is three statements: `take` removes the thing from b, `give` puts it back, and
    // `count` gives 1 while it is present. The song's row waits in a temporary table with its id
    // cleared, so it returns under a new id and is recognised by its content hash.
    struct put_back
    {
        const char* name;
        std::string take, give, count;
    } cases[] = {
        {"song", "CREATE TEMP TABLE kept AS SELECT * FROM songs WHERE song_id = " + std::to_string(song) +
                     "; UPDATE kept SET song_id = NULL; DELETE FROM songs WHERE song_id = " + std::to_string(song),
         "INSERT INTO songs SELECT * FROM kept; DROP TABLE kept",
         "SELECT COUNT(*) FROM songs WHERE song_content_hash = " +
             std::to_string(number(*libs.b, "SELECT song_content_hash FROM songs WHERE song_id = " +
                                                std::to_string(song)))},
        {"playlist entry", "DELETE FROM playlist_songs WHERE " + entry,
         "INSERT INTO playlist_songs VALUES (2, " + std::to_string(entry_song) +
             ", (SELECT COUNT(*) + 1 FROM playlist_songs WHERE pls_playlist_id = 2))",
         "SELECT COUNT(*) FROM playlist_songs WHERE " + entry},
    };
    for (const put_back& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(number(*libs.a, c.count), 1);
        // The time moves on by 10 at each removal and each return, so a return is later than the
        // removal it undoes, and the second case is later than the first.
        change(*libs.b, c.take, stamp += 10);
        EXPECT_TRUE(b_into_a().merged);
        EXPECT_EQ(number(*libs.a, c.count), 0);
        // Lets b hear back what a recorded when it followed the removal. Those rows are echoes of
        // b's own change, and must not weigh against the return that comes next.
        a_into_b();
        change(*libs.b, c.give, stamp += 10);
        libs.sync_both("put back");
        libs.sync_both("once more");
        EXPECT_EQ(number(*libs.a, c.count), 1);
        libs.expect_same();
    }
}

// Two different songs of one title and artist: a playlist that changes from one to the other
// changes on the other side too.
TEST_F(synced, PlaylistEntriesOfSongsOfOneNameAreToldApartByTheirContent)
{
    change(*libs.b,
           "INSERT INTO songs (song_filename, song_title, song_content_hash, song_artist_id, song_year) VALUES "
           "('/music/intro-1.mp3', 'Intro', 777001, 1, 2000), ('/music/intro-2.mp3', 'Intro', 777002, 1, 2000);"
           "INSERT INTO playlists (playlist_name) VALUES ('Road');"
           "INSERT INTO playlist_songs SELECT playlist_id, song_id, 1 FROM playlists, songs WHERE "
           "playlist_name = 'Road' AND song_content_hash = 777001",
           stamp);
    libs.sync_both("the two songs and the playlist");
    libs.expect_same();
    // Title, artist, year and position stay the same, and only the content hash goes from 777001
    // to 777002. Compared by name, the playlist would seem unchanged.
    change(*libs.b,
           "DELETE FROM playlist_songs WHERE pls_song_id = (SELECT song_id FROM songs WHERE song_content_hash = "
           "777001); INSERT INTO playlist_songs SELECT playlist_id, song_id, 1 FROM playlists, songs WHERE "
           "playlist_name = 'Road' AND song_content_hash = 777002",
           stamp + 10);
    libs.sync_both("swapped on b");
    libs.sync_both("once more");
    libs.expect_same();
    EXPECT_EQ(number(*libs.a, "SELECT s.song_content_hash FROM playlist_songs JOIN playlists ON playlist_id = "
                              "pls_playlist_id JOIN songs s ON s.song_id = pls_song_id WHERE playlist_name = 'Road'"),
              777002);
}

TEST_F(synced, EntriesAreAddedAtTheEndAndRemovedEntriesGoFromTheHighestPositionDown)
{
    // b takes two entries out of playlist 1 and adds two songs it did not hold; a has
    // meanwhile taken song 30 out of it, which b took out and added again: a keeps it out.
    ASSERT_TRUE(libs.a->exec("INSERT INTO playlist_songs VALUES (1, 30, 1)"));
    ASSERT_TRUE(libs.b->exec("INSERT INTO playlist_songs VALUES (1, 30, 1)"));
    libs.sync_both("song 30 in playlist 1 on both sides");
    auto entries = [&](orm::dbo& db, const std::string& where) {
        return text_of(db,
                       "SELECT group_concat(pls_song_id) FROM (SELECT pls_song_id FROM playlist_songs WHERE "
                       "pls_playlist_id = 1 AND " +
                           where + " ORDER BY pls_song_order)");
    };
    // Picks entries by position, leaving out position 1, where song 30 sits, and songs that occur
    // more than once: removing one entry then takes its song out of the playlist altogether. The
    // queries that use it must name the table p.
    const std::string once =
        "pls_playlist_id = 1 AND pls_song_order > 1 AND (SELECT COUNT(*) FROM playlist_songs q "
        "WHERE q.pls_playlist_id = 1 AND q.pls_song_id = p.pls_song_id) = 1";
    std::string first = text_of(*libs.b, "SELECT MIN(pls_song_order) FROM playlist_songs p WHERE " + once);
    std::string second = text_of(*libs.b, "SELECT MIN(pls_song_order) FROM playlist_songs p WHERE " + once +
                                              " AND pls_song_order > " + first);
    std::string fresh =
        text_of(*libs.b, "SELECT group_concat(song_id) FROM (SELECT song_id FROM songs WHERE song_id "
                         "NOT IN (SELECT pls_song_id FROM playlist_songs WHERE pls_playlist_id = 1) "
                         "ORDER BY song_id LIMIT 2)");
    ASSERT_FALSE(second.empty());
    // The order a should be left with, noted before anything changes: the shared entries without
    // song 30 and without the two that b removes.
    std::string kept = entries(*libs.b, "pls_song_order NOT IN (1, " + first + ", " + second + ")");
    change(*libs.a, "DELETE FROM playlist_songs WHERE pls_playlist_id = 1 AND pls_song_id = 30", stamp);
    // Splits the pair at the comma: '7,12' gives '7' and '12'.
    std::string fresh_one = fresh.substr(0, fresh.find(',')), fresh_two = fresh.substr(fresh.find(',') + 1);
    // The higher position goes first, so that `first` still points at the chosen entry even if a
    // removal moves later ones up. The new songs go in near the top of b's list, which makes it
    // plain when a appends them at the end instead.
    change(*libs.b,
           "DELETE FROM playlist_songs WHERE pls_playlist_id = 1 AND pls_song_order = " + second +
               "; DELETE FROM playlist_songs WHERE pls_playlist_id = 1 AND pls_song_order = " + first +
               "; INSERT INTO playlist_songs VALUES (1, " + fresh_two +
               ", 1); INSERT INTO playlist_songs VALUES (1, " + fresh_one +
               ", 2); DELETE FROM playlist_songs WHERE pls_playlist_id = 1 AND pls_song_id = 30; INSERT INTO "
               "playlist_songs VALUES (1, 30, 1)",
           stamp);
    EXPECT_TRUE(b_into_a().merged);
    // The added songs follow, in the order of their tag texts.
    std::string added =
        text_of(*libs.a, "SELECT group_concat(song_id) FROM (SELECT const_songs.song_id FROM const_songs "
                         "JOIN artists ON artist_id = song_artist_id WHERE song_id IN (" +
                             fresh + ") ORDER BY song_title || artist_name)");
    // The condition '1' is true for each row, so this is the whole playlist. With '8,9' kept and
    // '3,4' added it would read '8,9,3,4'; song 30 is absent, as b's putting it back does not undo
    // a's removal.
    EXPECT_EQ(entries(*libs.a, "1"), kept + "," + added);
    EXPECT_TRUE(playlists_with_gaps(*libs.a).empty());
}

} // namespace
