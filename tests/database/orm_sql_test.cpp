/*
 * Checks the SQL that row descriptions generate, first as text and then by running it. The text
 * tests take the shared description of each toy row and compare its statements, relations and
 * triggers with literal SQL. The schema tests hand the same descriptions to a schema object, call
 * create() once everything has been added, and read sqlite_master to see which tables, indexes and
 * triggers exist. One of them makes a table creation fail to check that nothing further is built.
 */
#include "support/temp_dir.h"
#include "database/toy_rows.h"

#include <gtest/gtest.h>

#include <set>

using orm::row_table;

namespace {

// A missing relation is recorded as a failure but does not end the test: the caller gets an empty
// relation, so its comparisons fail with readable texts instead of following a null pointer. The
// fallback is static because a reference to it outlives the call.
const orm::relation& relation_of(const orm::table& t, const char* name)
{
    const orm::relation* r = t.find_relation(name);
    EXPECT_NE(r, nullptr) << name;
    static orm::relation none;
    return r ? *r : none;
}

// With foreign keys enforced, RESTRICT keeps an artist from being deleted while a song refers to
// it.
const std::string artist_ref =
    "song_artist_id INTEGER NOT NULL REFERENCES artists(artist_id) ON DELETE RESTRICT ON "
    "UPDATE CASCADE";
// The column may be NULL, which SET NULL relies on: deleting an album keeps its songs and clears
// their reference.
const std::string album_ref =
    "song_album_id INTEGER REFERENCES albums(album_id) ON DELETE SET NULL ON UPDATE CASCADE";

} // namespace

// Texts are compared character by character, so spacing and column order count. The order of the
// question marks is also the order in which values must be bound, for example with the key last in
// an update.
TEST(OrmSql, GeneratedTextsMatchTheWorkedExamples)
{
    // The integer key is left out of the insert because SQLite generates it.
    const auto& songs = row_table<toy::song>::instance();
    // The two song counters appear in the insert but not in the update, so saving an album object
    // cannot overwrite counts kept in the database.
    const auto& albums = row_table<toy::album>::instance();
    const auto& artists = row_table<toy::artist>::instance();
    const auto& playlists = row_table<toy::playlist>::instance();
    // Nothing generates a text key, so the insert has to list s_key along with the values.
    const auto& settings = row_table<toy::setting>::instance();
    const auto& mixes = row_table<toy::mix>::instance();
    // This relation has no join table: the link is a column of songs. Adding a song to an album is
    // therefore an UPDATE that sets the column, and removing it sets NULL and keeps the song.
    const auto& album_songs = relation_of(albums, "songs");
    // This relation goes through a join table whose key includes the position, so one song can
    // appear twice in a playlist. The select therefore also returns the join row's _ROWID_, and
    // the delete uses it to remove exactly one entry.
    const auto& playlist_songs = relation_of(playlists, "playlist_songs");
    // Sorting uses a column that songs already has, so the join table stores no position: its
    // insert takes two values instead of three, and no triggers are needed.
    const auto& mix_songs = relation_of(mixes, "mix_songs");
    const auto& mix_plain = relation_of(mixes, "mix_plain");

    // The position triggers work in two steps through negative numbers, since a direct shift could
    // collide with the primary key when a song sits at adjacent positions. Inserting at 1 into 0,
    // 1, 2 turns 1 and 2 into -2 and -3, then into 2 and 3, leaving 1 free. Deleting 1 turns 2
    // into -3, and then 3 - 2 gives 1, which closes the gap. The added 1 makes even position 0
    // negative, so the second step can find it.
    struct
    {
        const char* what;
        std::string actual;
        std::string expected;
    } cases[] = {
        {"albums update", albums.update_sql(),
         "UPDATE albums SET "
         "album_name=?,album_track_count=?,album_disc_count=?,album_year=?,album_internal_info=?,"
         "album_artist_name=? WHERE album_id=?"},
        {"albums insert", albums.insert_sql(),
         "INSERT INTO albums(album_name,album_track_count,album_disc_count,album_year,album_song_count,"
         "album_const_song_count,album_internal_info,album_artist_name) VALUES (?,?,?,?,?,?,?,?)"},
        {"albums select all", albums.select_all_sql(), "SELECT * FROM albums"},
        {"albums select by key", albums.select_by_key_sql(), "SELECT * FROM albums WHERE album_id=?"},
        {"albums delete", albums.delete_sql(), "DELETE FROM albums WHERE album_id=?"},
        {"albums create", albums.create_sql(),
         "CREATE TABLE albums (album_id INTEGER PRIMARY KEY AUTOINCREMENT, album_name TEXT NOT NULL, "
         "album_track_count INTEGER, album_disc_count INTEGER, album_year INTEGER, album_song_count INTEGER "
         "DEFAULT "
         "0, album_const_song_count INTEGER DEFAULT 0, album_internal_info TEXT, album_artist_name TEXT)"},
        {"artists create", artists.create_sql(),
         "CREATE TABLE artists (artist_id INTEGER PRIMARY KEY AUTOINCREMENT, artist_name TEXT UNIQUE, "
         "artist_song_count INTEGER DEFAULT 0)"},
        {"songs create", songs.create_sql(),
         "CREATE TABLE songs (song_id INTEGER PRIMARY KEY AUTOINCREMENT, song_title TEXT, song_genre TEXT, "
         "song_track INTEGER, song_content_hash INTEGER, song_insertion_date INTEGER, song_last_modify_date "
         "INTEGER, " +
             artist_ref + ", " + album_ref + ")"},
        {"songs insert", songs.insert_sql(),
         "INSERT INTO songs(song_title,song_genre,song_track,song_content_hash,song_insertion_date,"
         "song_last_modify_date,song_artist_id,song_album_id) VALUES (?,?,?,?,?,?,?,?)"},
        {"songs update", songs.update_sql(),
         "UPDATE songs SET song_title=?,song_genre=?,song_track=?,song_content_hash=?,song_insertion_date=?,"
         "song_last_modify_date=?,song_artist_id=?,song_album_id=? WHERE song_id=?"},
        {"text key insert", settings.insert_sql(),
         "INSERT INTO settings(s_key,s_value,s_weight,s_end) VALUES (?,?,?,?)"},
        {"text key update", settings.update_sql(),
         "UPDATE settings SET s_value=?,s_weight=?,s_end=? WHERE s_key=?"},
        {"text key create", settings.create_sql(),
         "CREATE TABLE settings (s_key TEXT, s_value TEXT, s_weight REAL, s_end INTEGER NOT NULL, PRIMARY "
         "KEY "
         "(s_key))"},
        {"album songs select", album_songs.select,
         "SELECT * FROM songs WHERE song_album_id=? ORDER BY song_track"},
        {"album songs insert", album_songs.insert, "UPDATE songs SET song_album_id=? WHERE song_id=?"},
        {"album songs delete", album_songs.remove, "UPDATE songs SET song_album_id=NULL WHERE song_id=?"},
        {"playlist select", playlist_songs.select,
         "SELECT songs.*, playlist_songs._ROWID_ AS _ROWID_ FROM playlist_songs INNER JOIN songs ON "
         "playlist_songs.pls_song_id=songs.song_id WHERE pls_playlist_id=? ORDER BY pls_song_order"},
        {"playlist insert", playlist_songs.insert, "INSERT INTO playlist_songs VALUES(?,?,?)"},
        {"playlist delete", playlist_songs.remove, "DELETE FROM playlist_songs WHERE _ROWID_ = ?"},
        {"playlist join table", orm::create_table_sql(playlist_songs.columns, "playlist_songs"),
         "CREATE TABLE playlist_songs (pls_playlist_id INTEGER REFERENCES playlists(playlist_id) ON DELETE "
         "CASCADE "
         "ON UPDATE CASCADE, pls_song_id INTEGER REFERENCES songs(song_id) ON DELETE CASCADE ON UPDATE "
         "CASCADE, "
         "pls_song_order INTEGER, PRIMARY KEY (pls_playlist_id, pls_song_id, pls_song_order))"},
        {"playlist insert trigger", playlists.trigger_texts().at(0),
         "CREATE TRIGGER playlist_songs_insert_trigger BEFORE INSERT ON playlist_songs BEGIN UPDATE "
         "playlist_songs "
         "SET pls_song_order = -(pls_song_order + 1) WHERE pls_song_order >= new.pls_song_order AND "
         "pls_playlist_id = new.pls_playlist_id; UPDATE playlist_songs SET pls_song_order = -pls_song_order "
         "WHERE "
         "pls_song_order < 0 AND pls_playlist_id = new.pls_playlist_id; END"},
        {"playlist delete trigger", playlists.trigger_texts().at(1),
         "CREATE TRIGGER playlist_songs_delete_trigger AFTER DELETE ON playlist_songs BEGIN UPDATE "
         "playlist_songs "
         "SET pls_song_order = -(pls_song_order + 1) WHERE pls_song_order >= old.pls_song_order AND "
         "pls_playlist_id = old.pls_playlist_id; UPDATE playlist_songs SET pls_song_order = -pls_song_order "
         "- 2 "
         "WHERE pls_song_order < 0 AND pls_playlist_id = old.pls_playlist_id; END"},
        {"ordered by an existing column", mix_songs.select,
         "SELECT songs.*, mix_songs._ROWID_ AS _ROWID_ FROM mix_songs INNER JOIN songs ON "
         "mix_songs.mx_song_id=songs.song_id WHERE mx_mix_id=? ORDER BY SONG_TITLE"},
        {"ordered by an existing column: insert", mix_songs.insert, "INSERT INTO mix_songs VALUES(?,?)"},
        {"unordered", mix_plain.select,
         "SELECT songs.*, mix_plain._ROWID_ AS _ROWID_ FROM mix_plain INNER JOIN songs ON "
         "mix_plain.mp_song_id=songs.song_id WHERE mp_mix_id=?"},
        {"unordered: insert", mix_plain.insert, "INSERT INTO mix_plain VALUES(?,?)"},
        {"link without action bits", mixes.value_column(1).sql(),
         "mix_song_id INTEGER NOT NULL REFERENCES songs(song_id)"},
    };
    // EXPECT keeps the loop going after a mismatch, and the label tells which text differs.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;

    EXPECT_TRUE(playlist_songs.positioned);
    EXPECT_EQ(playlist_songs.owner_column_count, 1u);
    EXPECT_FALSE(mix_songs.positioned);
    EXPECT_TRUE(mixes.trigger_texts().empty());
    EXPECT_EQ(mix_plain.order_column, "");
    EXPECT_EQ(mix_plain.columns.size(), 2u);
    EXPECT_EQ(songs.reference_columns("albums").at(0).name(), "song_album_id");
    EXPECT_EQ(songs.reference_columns("albums").at(0).flags(), 0x30000010u);
    EXPECT_EQ(songs.reference_columns("artists").at(0).flags(), 0x50000014u);
    EXPECT_TRUE(songs.reference_columns("nowhere").empty());
    EXPECT_EQ(songs.find_relation("nowhere"), nullptr);
    // Songs have no relations to open, so an insert has no reason to read the row back; playlists
    // do.
    EXPECT_FALSE(songs.reads_back_inserts());
    EXPECT_TRUE(playlists.reads_back_inserts());
    // Names match whatever their case, as in SQL, which is how an order column written SONG_TITLE
    // is found. The whole name must match, so the prefix "song" is refused.
    EXPECT_TRUE(songs.has_column("SONG_TITLE"));
    EXPECT_TRUE(songs.has_column("Song_Id"));
    EXPECT_FALSE(songs.has_column("song"));
}

TEST(OrmSql, TemporaryDescriptionsHoldOnlyPlainColumns)
{
    // Passing false leaves out links and relations. Of the eight columns in the full songs insert,
    // the artist and album links drop out and six remain; no insert text is generated either.
    row_table<toy::song> plain("songs", false);
    EXPECT_EQ(plain.value_column_count(), 6u); // no link columns
    EXPECT_EQ(plain.key_column_count(), 1u);
    EXPECT_TRUE(plain.insert_sql().empty());
    row_table<toy::playlist> no_relations("playlists", false);
    EXPECT_TRUE(no_relations.relations().empty());
    EXPECT_TRUE(no_relations.trigger_texts().empty());
    // Comparing with a std::string checks the characters rather than two pointers.
    EXPECT_EQ(orm::sql_type_name<int>(), std::string("INTEGER"));
    EXPECT_EQ(orm::sql_type_name<double>(), std::string("REAL"));
    EXPECT_EQ(orm::sql_type_name<std::string>(), std::string("TEXT"));
}

namespace {

// Starts from an empty database, unlike a fixture that creates the toy schema, because here
// create() itself is under test.
struct SchemaTest : testing::Test
{
    tavrolinde_test::temp_dir dir;
    orm::proxied_dbo<orm::sqlite_copy_proxy> db{-1, dir.file("schema.db"), false, 1000};

    // Leaves out SQLite's own entries, such as the sqlite_sequence table that AUTOINCREMENT brings
    // and the automatic indexes behind UNIQUE columns. Returning a set makes the checks
    // independent of creation order.
    std::set<std::string> names(const char* type)
    {
        std::set<std::string> result;
        db.query_string_set(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                "' AND name NOT LIKE 'sqlite_%'",
                            result);
        return result;
    }
};

} // namespace

TEST_F(SchemaTest, PassesCreateTablesJoinTablesOnceIndexesAndTriggers)
{
    orm::schema s(db);
    // Songs refer to artists and albums, which are added later; SQLite accepts a reference to a
    // table that does not exist yet.
    s.add(row_table<toy::song>::instance());
    s.add(row_table<toy::artist>::instance());
    s.add(row_table<toy::album>::instance());
    s.add(row_table<toy::playlist>::instance());
    s.add(row_table<toy::mix>::instance());
    // Brings its own table, mix_twins, but no new join table in the list below. A join table named
    // by two rows must be created once, since a second plain CREATE TABLE with the same name would
    // fail.
    s.add(row_table<toy::mix_twin>::instance());
    s.add_statement("CREATE TABLE extra_done (a)");
    ASSERT_TRUE(s.create());
    EXPECT_EQ(names("table"),
              (std::set<std::string>{"songs", "artists", "albums", "playlists", "mixes", "mix_twins",
                                     "playlist_songs", "mix_songs", "mix_plain", "extra_done"}));
    // Index names are built as table, column and "index", so song_album_id in songs gives
    // songs_song_album_id_index.
    EXPECT_EQ(names("index"),
              (std::set<std::string>{"songs_song_content_hash_index", "songs_song_artist_id_index",
                                     "songs_song_album_id_index", "artists_artist_song_count_index",
                                     "albums_album_name_index", "albums_album_song_count_index",
                                     "mixes_mix_title_index", "mixes_mix_song_id_index"}));
    std::string sql;
    db.query_string("SELECT sql FROM sqlite_master WHERE name = 'mixes_mix_title_index'", sql);
    EXPECT_EQ(sql, "CREATE UNIQUE INDEX mixes_mix_title_index ON mixes(mix_title)");
    db.query_string("SELECT sql FROM sqlite_master WHERE name = 'songs_song_album_id_index'", sql);
    EXPECT_EQ(sql, "CREATE INDEX songs_song_album_id_index ON songs(song_album_id)");
    // Only the playlist relation stores positions, so the mix join tables add no triggers.
    EXPECT_EQ(names("trigger"),
              (std::set<std::string>{"playlist_songs_insert_trigger", "playlist_songs_delete_trigger"}));
}

TEST_F(SchemaTest, FailingCreateStopsEveryLaterPass)
{
    // Occupies the name with a table of another shape, so that creating artists fails partway
    // through.
    ASSERT_TRUE(db.exec("CREATE TABLE artists (x)"));
    orm::schema s(db);
    s.add(row_table<toy::song>::instance());
    s.add(row_table<toy::artist>::instance());
    s.add(row_table<toy::album>::instance());
    s.add(row_table<toy::playlist>::instance());
    EXPECT_FALSE(s.create());
    EXPECT_TRUE(db.failed());
    // Songs was added ahead of artists, yet no songs table remains: after the failure the database
    // holds just the table made by hand.
    EXPECT_EQ(names("table"), std::set<std::string>{"artists"});
    EXPECT_TRUE(names("index").empty());
    EXPECT_TRUE(names("trigger").empty());
}
