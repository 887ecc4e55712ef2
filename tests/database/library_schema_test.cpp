/*
 * Checks the library's SQLite schema: which tables, indexes and triggers a new database holds, and
 * what the triggers and constraints do as rows change. One fixture offers helpers over an empty
 * database, and a second builds on it by creating the schema with triggers before each test. Tests
 * write through row types and a playlist's song view, then read counts, const copies and the
 * change log back with plain SQL. Later writes can replace earlier log lines for the same object,
 * so the order of steps within a test decides what the log should hold. Failed creation and the
 * upgrade of earlier triggers are covered too.
 */
#include "database/library/schema.h"
#include "database/library/tables.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sqlite3.h>

using namespace core2;
using testing::HasSubstr;

namespace {

using db_type = orm::proxied_dbo<orm::sqlite_copy_proxy>;

// Starts with no schema, for tests that create one themselves or need creation to fail. The
// directory is declared before the database that lives in it, so it is also destroyed after it.
struct LibraryTest : testing::Test
{
    tavrolinde_test::temp_dir dir;
    db_type db{-1, dir.file("library.db"), false, 1000};

    // Takes the database as a parameter because some tests open a second one. The name filter
    // drops SQLite's own objects, such as the automatic indexes behind primary keys, which would
    // otherwise show up beside the schema's indexes.
    std::set<std::string> names(db_type& d, const char* type)
    {
        std::set<std::string> result;
        d.query_string_set(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                               "' AND name NOT LIKE 'sqlite_%'",
                           result);
        return result;
    }
    std::int64_t number(const std::string& sql)
    {
        // No test expects this value, so an expected 0 has to come from the query.
        std::int64_t value = -999;
        db.query_int64(sql, value);
        return value;
    }
    std::string text(const std::string& sql)
    {
        std::string value = "<none>";
        db.query_string(sql, value);
        return value;
    }
    // The change log as "type,operation,rowid,related[,description]" lines in order.
    std::vector<std::string> log(int object_type)
    {
        std::vector<change_log_row> rows;
        // Ordered by cl_id so the lines can be compared as a sequence. The timestamp is left out
        // of the lines because it differs from run to run.
        EXPECT_TRUE(db.query_all("SELECT * FROM change_log WHERE cl_object_type = " +
                                     std::to_string(object_type) + " ORDER BY cl_id",
                                 rows));
        std::vector<std::string> lines;
        for (const auto& r : rows) {
            std::string line = std::to_string(r.cl_object_type) + "," + std::to_string(r.cl_operation) + "," +
                               std::to_string(r.cl_rowid) + "," + std::to_string(r.cl_rowid_related);
            // A line has four fields without a description and five with one, as in "3,1,7,0"
            // against "3,3,7,99,TitleA".
            if (!r.cl_description.empty())
                line += "," + r.cl_description;
            lines.push_back(line);
        }
        return lines;
    }

    // The returned row carries its new id, so songs can be linked to it. Failures are reported
    // with EXPECT because a fatal assertion isn't allowed in a function that returns a value.
    artist_row add_artist(const std::string& name)
    {
        artist_row a;
        a.artist_name = name;
        EXPECT_TRUE(db.insert(a, true));
        return a;
    }
    album_row add_album(const std::string& name)
    {
        album_row a;
        a.album_name = name;
        EXPECT_TRUE(db.insert(a, true));
        return a;
    }
    artwork_row add_artwork(const std::string& file)
    {
        artwork_row a;
        a.artwork_filename = file;
        EXPECT_TRUE(db.insert(a));
        return a;
    }
};

// Compared as a whole set, so an extra table fails the test just as a missing one does. A table
// added to the schema must be added here too.
const std::set<std::string> library_tables = {
    "songs",          "const_songs",  "artists",          "albums",     "playlists",
    "playlist_songs", "kv_store",     "sync_points",      "change_log", "deleted_server_songs",
    "song_uploads",   "song_listens", "recognized_songs", "artworks",   "android_metadata"};

// songs and const_songs share the same six indexed columns; the one on song_filename exists for
// songs alone.
const std::set<std::string> library_indexes = {
    "songs_song_server_id_index",       "songs_song_content_hash_index",
    "songs_song_artist_id_index",       "songs_song_album_id_index",
    "songs_song_sp_id_index",           "songs_song_artwork_id_index",
    "const_songs_song_server_id_index", "const_songs_song_content_hash_index",
    "const_songs_song_artist_id_index", "const_songs_song_album_id_index",
    "const_songs_song_sp_id_index",     "const_songs_song_artwork_id_index",
    "artists_artist_song_count_index",  "albums_album_name_index",
    "albums_album_song_count_index",    "sync_points_sp_type_index",
    "change_log_cl_object_type_index",  "change_log_cl_operation_index",
    "change_log_cl_rowid_index",        "change_log_cl_rowid_related_index",
    "song_uploads_su_song_id_index",    "songs_song_filename_index"};

// Includes the two playlist_songs triggers, which the upgrade test leaves out when it compares
// trigger texts.
const std::set<std::string> library_triggers = {"playlist_songs_insert_trigger",
                                                "playlist_songs_delete_trigger",
                                                "song_insert_trigger",
                                                "song_update_trigger",
                                                "song_update_content_hash_trigger",
                                                "song_update_server_id_trigger",
                                                "song_delete_trigger",
                                                "song_delete_trigger2",
                                                "song_insert_trigger_ar",
                                                "song_update_trigger_ar",
                                                "song_delete_trigger_ar",
                                                "const_song_delete_trigger",
                                                "song2album_insert_trigger",
                                                "song2album_update_trigger",
                                                "song2album_delete_trigger",
                                                "song2artist_insert_trigger",
                                                "song2artist_update_trigger",
                                                "song2artist_delete_trigger",
                                                "artist_update_trigger",
                                                "album_update_trigger",
                                                "song2playlist_insert_trigger",
                                                "song2playlist_delete_trigger",
                                                "playlist_insert_trigger",
                                                "playlist_update_trigger",
                                                "playlist_delete_trigger"};

// Given to schema creation as the store's id and expected back unchanged from kv_store.
const char* const store = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct SchemaLibraryTest : LibraryTest
{
    // If this fails, the fatal assertion in SetUp keeps the test body from running on a half-made
    // database.
    void SetUp() override { ASSERT_TRUE(create_schema_with_triggers(db, store, 2)); }

    // Builds the row without inserting it, so a test can add fields first or try a row that must
    // be refused. A null pointer leaves that link unset; for the artist this makes a song the
    // database rejects. The file name follows from the title: "Song" becomes "/music/Song.mp3".
    song_row make_song(const std::string& title, const artist_row* artist, const album_row* album = nullptr,
                       const artwork_row* artwork = nullptr)
    {
        song_row s;
        s.song_title = title;
        s.song_filename = "/music/" + title + ".mp3";
        s.song_content_hash = 4242;
        s.set_artist(db, artist, false);
        s.set_album(db, album, false);
        s.set_artwork(db, artwork, false);
        return s;
    }
};

} // namespace

TEST_F(SchemaLibraryTest, NewDatabaseHoldsTheWholeSchema)
{
    EXPECT_EQ(names(db, "table"), library_tables);
    EXPECT_EQ(names(db, "index"), library_indexes);
    // A set silently drops a repeated name, so the size is checked as well to catch a duplicate in
    // the list above.
    EXPECT_EQ(library_indexes.size(), 22u);
    EXPECT_EQ(names(db, "trigger"), library_triggers);
    EXPECT_EQ(library_triggers.size(), 25u);
    std::map<std::string, std::string> kv;
    EXPECT_TRUE(db.query_string_map("SELECT * FROM kv_store", kv));
    // A new store keeps its files' own times from the start: the upgrade of older ones never
    // looks at its rows.
    EXPECT_EQ(kv, (std::map<std::string, std::string>{
                      {"store_id", store}, {"store_type", "2"}, {"song_times_from_files", "true"}}));
    // group_concat would join several locales with commas, so this also proves there is a single
    // one.
    EXPECT_EQ(text("SELECT group_concat(locale) FROM android_metadata"), "en_US");

    // the trigger texts are stored as written
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'song_delete_trigger2'"),
              library_trigger_texts().at(5));
    // The key includes pls_song_order, so one song can appear in a playlist several times at
    // different positions. SQLite stores the text as it was given, so a change in spacing alone
    // also fails here.
    EXPECT_EQ(
        text("SELECT sql FROM sqlite_master WHERE name = 'playlist_songs'"),
        "CREATE TABLE playlist_songs (pls_playlist_id INTEGER REFERENCES playlists(playlist_id) ON DELETE "
        "CASCADE ON UPDATE CASCADE, pls_song_id INTEGER REFERENCES songs(song_id) ON DELETE CASCADE ON "
        "UPDATE "
        "CASCADE, pls_song_order INTEGER, PRIMARY KEY (pls_playlist_id, pls_song_id, pls_song_order))");
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'kv_store'"),
              "CREATE TABLE kv_store (kv_key TEXT, kv_value TEXT, PRIMARY KEY (kv_key))");
    // The links differ on deletion: an artist in use can't be deleted, while deleting an album,
    // sync point or artwork just empties the song's link.
    EXPECT_THAT(
        text("SELECT sql FROM sqlite_master WHERE name = 'songs'"),
        HasSubstr(
            "song_artist_id INTEGER NOT NULL REFERENCES artists(artist_id) ON DELETE RESTRICT ON UPDATE "
            "CASCADE, song_album_id INTEGER REFERENCES albums(album_id) ON DELETE SET NULL ON UPDATE "
            "CASCADE, song_sp_id INTEGER REFERENCES sync_points(sp_id) ON DELETE SET NULL ON UPDATE "
            "CASCADE, song_artwork_id INTEGER REFERENCES artworks(artwork_id) ON DELETE SET NULL ON "
            "UPDATE CASCADE)"));
    // mhash isn't built into SQLite, so this also proves that the connection has the function
    // registered.
    EXPECT_EQ(number("SELECT mhash('abc')"), 324500635);
}

TEST_F(LibraryTest, CopyWithoutTriggersHasNoneAndNoIdentity)
{
    ASSERT_TRUE(create_schema_without_triggers(db));
    EXPECT_EQ(names(db, "table"), library_tables);
    EXPECT_EQ(names(db, "index"), library_indexes);
    EXPECT_TRUE(names(db, "trigger").empty());
    // Such a copy has no store_id or store_type, but android_metadata still gets its row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM kv_store"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM android_metadata"), 1);
}

TEST_F(LibraryTest, FailedCreationLeavesNothingBehind)
{
    // The schema's own playlists table now clashes with this one, which makes creation fail.
    ASSERT_TRUE(db.exec("CREATE TABLE playlists (x)")); // a half-made file from elsewhere
    // The error message goes to standard output, so capturing has to begin before the failing
    // call.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(create_schema_with_triggers(db, store, 2));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("ERROR: "));
    EXPECT_TRUE(db.failed());
    // The table that was there before stays, and nothing created before the clash is left beside
    // it.
    EXPECT_EQ(names(db, "table"), std::set<std::string>{"playlists"});
    EXPECT_TRUE(names(db, "index").empty());
    // Nonzero means no transaction is open, so the failed creation has ended its own and the
    // connection can be used again.
    EXPECT_TRUE(sqlite3_get_autocommit(db.connection().handle()));

    // inside a caller's transaction the schema joins it
    db_type other(-1, dir.file("other.db"), false, 1000);
    {
        orm::transaction_guard guard(other);
        EXPECT_TRUE(create_schema_without_triggers(other));
        // Had creation committed by itself, the tables would survive this rollback and the check
        // below would find them.
        EXPECT_TRUE(guard.rollback());
    }
    EXPECT_TRUE(names(other, "table").empty());
}

TEST_F(SchemaLibraryTest, SongTriggersKeepCountsConstCopiesAndTheLog)
{
    artist_row a = add_artist("A");
    album_row b = add_album("B");
    album_row d = add_album("D");
    artwork_row c = add_artwork("/art/c.jpg");
    song_row s = make_song("Title", &a, &b, &c);
    // Both ids are set so that the deletion further down has something to record in
    // deleted_server_songs.
    s.song_server_id = "srv-1";
    s.song_upload_id = "up-1";
    ASSERT_TRUE(db.insert(s));

    auto id = std::to_string(s.song_id);
    // The first number counts rows in songs, the second their copies in const_songs. One insert
    // raises both, because a trigger makes the copy.
    EXPECT_EQ(text("SELECT artist_song_count || ',' || artist_const_song_count FROM artists"), "1,1");
    EXPECT_EQ(
        text("SELECT album_song_count || ',' || album_const_song_count FROM albums WHERE album_name = 'B'"),
        "1,1");
    EXPECT_EQ(number("SELECT artwork_song_count FROM artworks"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM const_songs WHERE song_id = " + id), 1);
    // The fields are object type 3 for songs, operation 1 for an insert, the song's id, and no
    // related id.
    EXPECT_EQ(log(3), std::vector<std::string>{"3,1," + id + ",0"});
    // Just a lower bound, as the test can't know the exact second; an unset timestamp of 0 would
    // fail.
    EXPECT_GT(number("SELECT cl_timestamp FROM change_log"), 1600000000);

    // the const copy follows only the hash and the server id
    s.song_title = "Changed";
    s.song_content_hash = 99;
    s.song_server_id = "srv-2";
    // Moves the song from B to D, while the const copy keeps its link to B. The counts below
    // therefore split: B has 0 songs and 1 const copy, D has 1 and 0.
    s.set_album(db, d, false);
    ASSERT_TRUE(db.update(s));
    const_song_row frozen;
    ASSERT_TRUE(db.query_one("SELECT * FROM const_songs", frozen));
    EXPECT_EQ(frozen.song_title, "Title");
    EXPECT_EQ(frozen.song_content_hash, 99);
    EXPECT_EQ(frozen.song_server_id, "srv-2");
    ASSERT_NE(frozen.album(), nullptr);
    EXPECT_EQ(frozen.album()->album_name, "B");

    EXPECT_EQ(
        text("SELECT album_song_count || ',' || album_const_song_count FROM albums WHERE album_name = 'B'"),
        "0,1"); // B stays: its const count holds it
    EXPECT_EQ(
        text("SELECT album_song_count || ',' || album_const_song_count FROM albums WHERE album_name = 'D'"),
        "1,0");
    // The update line has taken the place of the insert line, so the log holds one line for this
    // song.
    EXPECT_EQ(log(3), std::vector<std::string>{"3,2," + id + ",0"});

    // Deleting the song also deletes its const copy, which brings every count of A, B and D down
    // to 0. Artists and albums are removed at that point, but an artwork row stays with a count of
    // 0.
    ASSERT_TRUE(db.remove(s));
    EXPECT_EQ(number("SELECT COUNT(*) FROM const_songs"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM albums"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM artists"), 0);
    EXPECT_EQ(number("SELECT artwork_song_count FROM artworks"), 0); // artworks stay
    // A delete line keeps the content hash as the related number, and the title joined to the
    // artist name as its description. The title is the const copy's "Title", not the later
    // "Changed".
    EXPECT_EQ(log(3), std::vector<std::string>{"3,3," + id + ",99,TitleA"});
    // The server id is the updated one, so the record is made from the song as it was when
    // deleted.
    EXPECT_EQ(text("SELECT dss_server_id || ',' || dss_upload_id FROM deleted_server_songs"), "srv-2,up-1");
}

TEST_F(SchemaLibraryTest, PlaylistTriggersLogMembershipRenamesAndDeletes)
{
    artist_row a = add_artist("A");
    song_row s = make_song("Song", &a);
    ASSERT_TRUE(db.insert(s));
    playlist_row p;
    p.playlist_name = "Mine";
    ASSERT_TRUE(db.insert(p, true));
    auto pid = std::to_string(p.playlist_id), sid = std::to_string(s.song_id);
    // Object type 1 is the playlist itself; type 2, read further down, is a song's membership in
    // it.
    EXPECT_EQ(log(1), std::vector<std::string>{"1,1," + pid + ",0"});

    ASSERT_TRUE(p.songs.insert(s));
    // The insert went into playlist_songs, so a trigger has to bring the count in playlists up to
    // date.
    EXPECT_EQ(number("SELECT playlist_song_count FROM playlists"), 1);
    ASSERT_EQ(p.songs.set_interval(0, -1), 1);
    EXPECT_EQ(p.songs.at(0).song_title, "Song");
    ASSERT_TRUE(p.songs.remove(0));
    EXPECT_EQ(number("SELECT playlist_song_count FROM playlists"), 0);
    // The song was added and then removed, yet one line remains: the removal replaces the line for
    // the addition. The related id names the song.
    EXPECT_EQ(log(2), std::vector<std::string>{"2,3," + pid + "," + sid});

    // Every rename is kept in order after the playlist's making, one row each; writing the name
    // it already has is no rename.
    const auto renamed = [&](const char* old_name) { return "1,2," + pid + ",0," + old_name; };
    // Five updates but four renames, since the second "Final" changes nothing. Each line holds the
    // name before the change, so going from "Mine" to "Ours" logs "Mine", and "Ours" is listed
    // twice because the playlist left that name twice.
    for (const char* name : {"Ours", "Final", "Final", "Ours", "Last"}) {
        p.playlist_name = name;
        ASSERT_TRUE(db.update(p));
    }
    const std::vector<std::string> made_and_renamed = {"1,1," + pid + ",0", renamed("Mine"), renamed("Ours"),
                                                       renamed("Final"), renamed("Ours")};
    EXPECT_EQ(log(1), made_and_renamed);

    // Puts a song back so the deletion has an entry to cascade to and a membership line to clear.
    // The lines for making and renaming the playlist stay, followed by a delete line with its last
    // name.
    ASSERT_TRUE(p.songs.insert(s));
    ASSERT_TRUE(db.remove(p));
    std::vector<std::string> deleted = made_and_renamed;
    deleted.push_back("1,3," + pid + ",0,Last");
    EXPECT_EQ(log(1), deleted);
    EXPECT_TRUE(log(2).empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM playlist_songs"), 0);
}

TEST_F(SchemaLibraryTest, ConstraintsHold)
{
    artist_row a = add_artist("A");
    album_row b = add_album("B");

    // Without an artist the song breaks the NOT NULL rule on song_artist_id.
    song_row orphan = make_song("No artist", nullptr);
    EXPECT_FALSE(db.insert(orphan));
    EXPECT_EQ(db.result_code(), SQLITE_CONSTRAINT);

    song_row s = make_song("S", &a, &b);
    ASSERT_TRUE(db.insert(s));
    // The song still refers to the artist, so the delete is restricted. The album below can be
    // deleted though the same song refers to it.
    EXPECT_FALSE(db.remove(a)); // in use
    EXPECT_EQ(db.result_code(), SQLITE_CONSTRAINT);

    ASSERT_TRUE(db.remove(b));
    // Asks for the type because a NULL read as a number comes out as 0, which would look like a
    // stored id.
    EXPECT_EQ(number("SELECT typeof(song_album_id) = 'null' FROM songs"), 1);

    // Artist names are unique, as are playlist and sync point names further down, unlike album
    // names.
    artist_row twin;
    twin.artist_name = "A";
    EXPECT_FALSE(db.insert(twin));
    album_row b2 = add_album("Same"), b3 = add_album("Same"); // album names may repeat
    EXPECT_NE(b2.album_id, b3.album_id);
    playlist_row p1, p2;
    p1.playlist_name = p2.playlist_name = "Twice";
    EXPECT_TRUE(db.insert(p1));
    EXPECT_FALSE(db.insert(p2));
    sync_point_row sp1, sp2;
    sp1.sp_name = sp2.sp_name = "peer";
    sp1.sp_data = "data";
    sp1.sp_description = "description";
    EXPECT_TRUE(db.insert(sp1));
    EXPECT_FALSE(db.insert(sp2));
    // Built with 7 although the stored row has sp_type 1, so the value checked below has to come
    // from the database.
    sync_point_row read(7);
    ASSERT_TRUE(db.query_one("SELECT * FROM sync_points", read));
    EXPECT_EQ(read.sp_type, 1);
    EXPECT_EQ(read.sp_data, "data");
    EXPECT_EQ(read.sp_description, "description");

    // uploads go with their song
    song_upload_row up;
    up.su_type = 1;
    up.song_link.set(db.proxy(), s, true);
    ASSERT_TRUE(db.insert(up));
    // Nothing restricts this delete, in contrast to the artist's: the upload that points at the
    // song goes with it.
    ASSERT_TRUE(db.remove(s));
    EXPECT_EQ(number("SELECT COUNT(*) FROM song_uploads"), 0);

    // A listen with nothing filled in is refused; the one below, with its fields set, is accepted.
    song_listen_row blank;
    EXPECT_FALSE(db.insert(blank));
    song_listen_row listen;
    listen.listen_server_id = "srv";
    listen.listen_mode = "m";
    listen.listen_source = "s";
    listen.listen_action = "a";
    // 4294967280 is above the largest signed 32-bit number, 2147483647. Passed through a signed
    // 32-bit value it would come back as -16, so the read below checks that the full range
    // survives.
    listen.listen_end_time = 0xfffffff0u;
    listen.listen_latitude = 52.5;
    ASSERT_TRUE(db.insert(listen));
    // The test doesn't set this field, so the row must have received its time by the end of the
    // insert.
    EXPECT_GT(listen.listen_date, 1600000000);
    std::vector<song_listen_row> listens;
    ASSERT_TRUE(db.query_all("SELECT * FROM song_listens", listens));
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].listen_end_time, 0xfffffff0u);
    EXPECT_DOUBLE_EQ(listens[0].listen_latitude, 52.5);
}

TEST_F(SchemaLibraryTest, RowsReadTheirOwnColumnsAndLinks)
{
    artist_row a = add_artist("A");
    artwork_row c = add_artwork("/art/c.jpg");
    song_row s = make_song("Song", &a, nullptr, &c);
    ASSERT_TRUE(db.insert(s));

    artwork_row art;
    ASSERT_TRUE(db.query_one("SELECT * FROM artworks", art));
    EXPECT_EQ(art.artwork_id, c.artwork_id);
    EXPECT_EQ(art.artwork_filename, "/art/c.jpg");
    // A trigger raised this count when the song was inserted, after the artwork row itself had
    // been written.
    EXPECT_EQ(art.artwork_song_count, 1);
    // Reads the same row by hand through row_reader, which must agree with query_one. The step
    // comes first because column values exist only while the statement stands on a row.
    orm::statement st(db.connection(), "SELECT * FROM artworks");
    ASSERT_EQ(st.step(), SQLITE_ROW);
    orm::row_reader reader(st, &db.proxy());
    artwork_row walked;
    walked.read(reader);
    EXPECT_EQ(walked.artwork_filename, art.artwork_filename);
    art.artwork_song_count = 5; // not trigger-only: an update writes it
    ASSERT_TRUE(db.update(art));
    EXPECT_EQ(number("SELECT artwork_song_count FROM artworks"), 5);

    song_row read;
    ASSERT_TRUE(db.query_one("SELECT * FROM songs", read));
    // Fatal, because the next line dereferences the pointer. Links that were not set come back as
    // nullptr.
    ASSERT_NE(read.artist(), nullptr);
    EXPECT_EQ(read.artist()->artist_name, "A");
    EXPECT_EQ(read.artwork()->artwork_filename, "/art/c.jpg");
    EXPECT_EQ(read.album(), nullptr);
    EXPECT_EQ(read.get_sync_point(), nullptr);
    EXPECT_EQ(read.title(), "Song");

    tagged_song_row tagged;
    // The row type takes the computed column along with the song's own. The const title "Song" and
    // the artist "A" give "SongA"; the LEFT JOIN and COALESCE would keep a song even without a
    // matching artist.
    ASSERT_TRUE(
        db.query_one("SELECT songs.*, const_songs.song_title || COALESCE(artist_name, '') AS song_tag_used "
                     "FROM songs JOIN const_songs USING (song_id) LEFT JOIN artists ON "
                     "songs.song_artist_id = artist_id",
                     tagged));
    EXPECT_EQ(tagged.song_tag_used, "SongA");
    EXPECT_EQ(tagged.song_id, s.song_id);

    kv_row kv;
    kv.kv_key = "some key";
    // The quote would end a string literal early if the value were pasted into the SQL as it is.
    kv.kv_value = "it's";
    ASSERT_TRUE(db.insert(kv));
    kv_row back;
    ASSERT_TRUE(db.query_one("SELECT * FROM kv_store WHERE kv_key = 'some key'", back));
    EXPECT_EQ(back.kv_value, "it's");
    recognized_song_row rs;
    rs.rs_server_id = "r1";
    rs.rs_title = "Heard";
    ASSERT_TRUE(db.insert(rs));
    rs.rs_artwork_file_name = "/art/r.png";
    // Updates the same object that was just inserted, so the update must find that row and write
    // the file name set in between.
    ASSERT_TRUE(db.update(rs));
    EXPECT_EQ(text("SELECT rs_artwork_file_name FROM recognized_songs"), "/art/r.png");
}

// A library made by an earlier version, whose journal kept only a playlist's latest old name,
// gets this version's triggers, in place of the earlier ones; one made without triggers stays
// without.
TEST_F(SchemaLibraryTest, TheEarlierPlaylistJournalTriggersAreUpgraded)
{
    // The first version's, and the next one's, which kept one rename row per old name.
    const std::vector<std::vector<std::string>> earlier = {
        {"CREATE TRIGGER playlist_update_trigger AFTER UPDATE OF playlist_name ON playlists BEGIN DELETE FROM "
         "change_log WHERE cl_object_type=1 AND cl_rowid=old.playlist_id; INSERT INTO change_log "
         "(cl_object_type, cl_operation, cl_rowid, cl_rowid_related, cl_description) VALUES(1, 2, "
         "new.playlist_id, 0, old.playlist_name); END",
         "CREATE TRIGGER playlist_delete_trigger AFTER DELETE ON playlists BEGIN DELETE FROM change_log WHERE "
         "cl_object_type IN (1,2) AND cl_rowid=old.playlist_id; INSERT INTO change_log (cl_object_type, "
         "cl_operation, cl_rowid, cl_rowid_related, cl_description) VALUES(1, 3, old.playlist_id, 0, "
         "old.playlist_name); END"},
        {"CREATE TRIGGER playlist_update_trigger AFTER UPDATE OF playlist_name ON playlists BEGIN DELETE FROM "
         "change_log WHERE cl_object_type=1 AND cl_rowid=old.playlist_id AND (cl_operation<>2 OR "
         "cl_description=old.playlist_name); INSERT INTO change_log (cl_object_type, cl_operation, cl_rowid, "
         "cl_rowid_related, cl_description) VALUES(1, 2, new.playlist_id, 0, old.playlist_name); END",
         "CREATE TRIGGER playlist_delete_trigger AFTER DELETE ON playlists BEGIN DELETE FROM change_log WHERE "
         "cl_rowid=old.playlist_id AND (cl_object_type=2 OR (cl_object_type=1 AND cl_operation<>2)); INSERT INTO "
         "change_log (cl_object_type, cl_operation, cl_rowid, cl_rowid_related, cl_description) VALUES(1, 3, "
         "old.playlist_id, 0, old.playlist_name); END"}};
    // SQLite keeps the texts without the closing semicolon some of them carry.
    std::set<std::string> current;
    // Brings the expected texts into the stored form, so that a closing semicolon alone can't make
    // them differ.
    for (const std::string& text : library_trigger_texts())
        current.insert(text.back() == ';' ? text.substr(0, text.size() - 1) : text);
    // Leaves out the playlist_songs triggers, whose texts are not part of library_trigger_texts. A
    // set is enough here, as the order of creation doesn't matter.
    auto stored = [](db_type& d) {
        std::set<std::string> texts;
        EXPECT_TRUE(d.query_string_set("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE "
                                       "'playlist_songs_%'",
                                       texts));
        return texts;
    };
    for (const std::vector<std::string>& version : earlier) {
        // The older triggers have the same names as the current ones, so those must go first. Each
        // round can start this way because the upgrade at the end of the previous one put the
        // current triggers back.
        ASSERT_TRUE(db.exec("DROP TRIGGER playlist_update_trigger") &&
                    db.exec("DROP TRIGGER playlist_delete_trigger"));
        for (const std::string& text : version)
            ASSERT_TRUE(db.exec(text));
        // Makes sure the older triggers really are in place; otherwise the upgrade could pass
        // without doing anything.
        ASSERT_NE(stored(db), current);

        EXPECT_TRUE(upgrade_library_triggers(db));
        EXPECT_EQ(stored(db), current);
        // Checks the names as well, since the text comparison doesn't cover the playlist_songs
        // triggers.
        EXPECT_EQ(names(db, "trigger"), library_triggers);
    }
    EXPECT_TRUE(upgrade_library_triggers(db)); // nothing left to do

    playlist_row p;
    p.playlist_name = "Mine";
    ASSERT_TRUE(db.insert(p, true));
    // Shows that the upgraded triggers also work, not just that their texts match. The first older
    // version would leave a single line with "Ours", and the second would keep both renames but
    // lose the line for the playlist's making.
    for (const char* name : {"Ours", "Final"}) {
        p.playlist_name = name;
        ASSERT_TRUE(db.update(p));
    }
    const std::string pid = std::to_string(p.playlist_id);
    EXPECT_EQ(log(1), (std::vector<std::string>{"1,1," + pid + ",0", "1,2," + pid + ",0,Mine",
                                                "1,2," + pid + ",0,Ours"}));

    db_type copy(-1, dir.file("copy.db"), false, 1000);
    ASSERT_TRUE(create_schema_without_triggers(copy));
    // Finding no triggers counts as success, and the upgrade must not add any to such a copy.
    EXPECT_TRUE(upgrade_library_triggers(copy));
    EXPECT_TRUE(names(copy, "trigger").empty());
}
