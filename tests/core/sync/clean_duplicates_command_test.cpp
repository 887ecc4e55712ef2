/*
 * Tests the command that removes songs synced from another store when the library has a local song
 * with the same title and content hash. The fixture opens a temporary library and empties its
 * songs before each test; a song counts as synced when `song_sp_id` names a sync point and as
 * local when it is NULL. The tests add songs, run the command and then query the tables for the
 * songs, playlist entries and journal rows left behind.
 */
#include "core/sync/clean_duplicates_command.h"

#include "core/db/dbo_manager.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct CleanDuplicates : testing::Test
{
    // Set while the fixture is constructed, so the library is open before `SetUp` uses it.
    orm::dbo& db = open();

    static orm::dbo& open()
    {
        libtest::use_temporary_library();
        return *core2::dbo_manager::instance().dbo(0);
    }

    // Triggers drop an artist with its last song: make it again for every test.
    void SetUp() override
    {
        // Songs go first: deleting them can drop the artist, so the insert must follow. The
        // journal isn't emptied here.
        ASSERT_TRUE(db.exec("DELETE FROM songs;"
                            "INSERT OR IGNORE INTO artists (artist_name) VALUES ('Dup artist');"
                            "INSERT OR IGNORE INTO sync_points (sp_type, sp_name) VALUES (1, 'other store')"));
    }

    // A song; `title` "NULL" stores NULL.
    void add(const std::string& file, const std::string& title, int hash, bool synced)
    {
        // Values are pasted in unescaped, so a quote in `file` or `title` would break the
        // statement.
        std::string sql = "INSERT INTO songs (song_filename, song_title, song_content_hash, song_artist_id, "
                          "song_sp_id) VALUES ('" + file + "', " + (title == "NULL" ? title : "'" + title + "'") +
                          ", " + std::to_string(hash) +
                          ", (SELECT artist_id FROM artists WHERE artist_name = 'Dup artist'), " +
                          (synced ? "(SELECT sp_id FROM sync_points WHERE sp_name = 'other store')" : "NULL") + ")";
        std::string error;
        ASSERT_TRUE(db.exec(sql, &error)) << sql << ": " << error;
    }
    std::int64_t number(const std::string& sql)
    {
        // Starts at -1 so that a query that yields nothing can't pass for a count of 0.
        std::int64_t n = -1;
        db.query_int64(sql, n);
        return n;
    }
    std::string text(const std::string& sql)
    {
        std::string t;
        db.query_string(sql, t);
        return t;
    }
    std::int64_t songs() { return number("SELECT count(*) FROM songs"); }
    std::int64_t last_journal_row() { return number("SELECT coalesce(max(cl_id), 0) FROM change_log"); }
};

TEST_F(CleanDuplicates, RemovesSyncedCopiesOfLocalSongsAndTheirJournalRows)
{
    // Of five songs three stay: hash 42 matches with equal titles, hash 43 has no local partner,
    // and at hash 7 an empty title matches a NULL one.
    add("/local/a.mp3", "Same", 42, false);
    add("/synced/a.mp3", "Same", 42, true);
    add("/synced/other-hash.mp3", "Same", 43, true);
    add("/local/empty.mp3", "", 7, false);
    add("/synced/null.mp3", "NULL", 7, true);
    // Read after the adds, which write journal rows themselves, so that higher ids can come only
    // from the command.
    const std::int64_t journal = last_journal_row();
    core2::clean_duplicates_from_sync_command(0).execute();
    EXPECT_EQ(songs(), 3);
    EXPECT_EQ(number("SELECT count(*) FROM songs WHERE song_filename IN ('/synced/a.mp3', '/synced/null.mp3')"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM songs WHERE song_filename = '/local/a.mp3'"), 1);
    // The deletions are not journaled; a journal row of a song replaces its older one.
    EXPECT_EQ(number("SELECT count(*) FROM change_log WHERE cl_id > " + std::to_string(journal) +
                     " OR cl_operation = 3"),
              0);
}

TEST_F(CleanDuplicates, PlaylistEntriesOfARemovedCopyMoveToTheKeptCopy)
{
    add("/synced/s.mp3", "Held", 11, true);
    add("/synced/other.mp3", "Other", 12, true);
    // The song id doubles as the position, so '/synced/s.mp3' comes first. The local copy, added
    // later, has no entry and a higher id; it can lead the list below only if the moved entry
    // keeps its old position.
    ASSERT_TRUE(db.exec("DELETE FROM playlists; INSERT INTO playlists (playlist_name) VALUES ('Road');"
                        "INSERT INTO playlist_songs SELECT playlist_id, song_id, song_id FROM playlists, songs"));
    add("/local/s.mp3", "Held", 11, false);
    core2::clean_duplicates_from_sync_command(0).execute();
    EXPECT_EQ(number("SELECT count(*) FROM songs WHERE song_filename = '/synced/s.mp3'"), 0);
    EXPECT_EQ(text("SELECT group_concat(s.song_filename, ',') FROM (SELECT song_filename FROM playlist_songs "
                   "JOIN songs ON song_id = pls_song_id ORDER BY pls_song_order) s"),
              "/local/s.mp3,/synced/other.mp3");
    EXPECT_EQ(number("SELECT playlist_song_count FROM playlists"), 2);
    // The journal row of the entry names the kept copy, so a diff still carries it.
    EXPECT_EQ(number("SELECT count(*) FROM change_log JOIN songs ON song_id = cl_rowid_related "
                     "WHERE cl_object_type = 2 AND cl_operation = 1 AND song_filename = '/local/s.mp3'"),
              1);
}

TEST_F(CleanDuplicates, KeepsSyncedSongsWithoutALocalCopy)
{
    // Equal title and hash, but neither is local, so neither may go.
    add("/synced/1.mp3", "Twin", 5, true);
    add("/synced/2.mp3", "Twin", 5, true);
    core2::clean_duplicates_from_sync_command(0).execute();
    EXPECT_EQ(songs(), 2);
}

TEST_F(CleanDuplicates, AnEmptyJournalStopsTheCommand)
{
    add("/local/b.mp3", "Same", 9, false);
    add("/synced/b.mp3", "Same", 9, true);
    // Must follow the adds, which fill the journal. With journal rows present, this pair would
    // lose its synced song as in the first test.
    ASSERT_TRUE(db.exec("DELETE FROM change_log"));
    testing::internal::CaptureStdout();
    core2::clean_duplicates_from_sync_command(0).execute();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "clean_duplicates_from_sync_command::execute: ERROR: no items selected\n");
    EXPECT_EQ(songs(), 2);
}

} // namespace
