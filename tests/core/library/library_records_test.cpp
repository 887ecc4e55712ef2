/*
 * Compares what the record fillers and the statement cache's paged views give with SQL run on the
 * same seeded library. A filler takes a row and writes its values, and those of the rows it links
 * to, into a metadata record; a view is loaded one window at a time and then read by index.
 * Expected values come from scalar queries on the library's own database object, or from plain_ids
 * and plain_int, which read the file through a separate read-only connection. Tests that need the
 * library call seeded() first, directly or through library(), because the first call creates and
 * fills it.
 */
#include "core/library/metadata.h"
#include "library_test_support.h"

#include <gmock/gmock.h>

#include <algorithm>

using namespace core2;
using libtest::plain_ids;
using libtest::seeded;

namespace {

orm::dbo& library()
{
    // This has to run before dbo(0) is asked for: the first call puts the temporary library in
    // place, and later calls return the ids already made.
    seeded();
    return *dbo_manager::instance().dbo(0);
}

song_row song_by_id(std::int64_t id)
{
    song_row row;
    // A failed query is only recorded here and the row is returned all the same, so the caller's
    // own comparisons still run.
    EXPECT_TRUE(library().query_one("SELECT * FROM songs WHERE song_id = " + std::to_string(id), row));
    return row;
}

} // namespace

TEST(LibraryRecords, DefaultsAreEmptyAndLocal)
{
    song_metadata song;
    EXPECT_TRUE(song.is_local);
    EXPECT_EQ(song.id, 0);
    EXPECT_EQ(song.album_id, 0);
    EXPECT_TRUE(song.title.empty());
    album_metadata album;
    // get_id() gives a reference to the id, so the assignment has to show in the field itself.
    album.get_id() = 7;
    EXPECT_EQ(album.id, 7);
    EXPECT_EQ(album.artist_id, 0);
}

TEST(LibraryRecords, SongFillerFollowsLinksOrMarksThemMissing)
{
    orm::dbo& db = library();
    // A song with album, artwork and sync point, read without joins: the links load by key.
    std::int64_t linked = libtest::plain_ids(
        "SELECT song_id FROM songs WHERE song_album_id NOT NULL AND song_artwork_id NOT NULL "
        "AND song_sp_id NOT NULL LIMIT 1")[0];
    song_row row = song_by_id(linked);
    song_metadata record;
    record.second_artist = "kept";
    fill_song_metadata(row, record);
    EXPECT_EQ(record.id, linked);
    EXPECT_EQ(record.file_name, row.song_filename);
    EXPECT_EQ(record.title, row.song_title);
    EXPECT_EQ(record.content_hash, row.song_content_hash);
    EXPECT_EQ(record.duration, row.song_duration);
    EXPECT_EQ(record.second_artist, "kept"); // fields no filler fills keep their values
    EXPECT_FALSE(record.is_local);
    std::int64_t album_id = 0;
    // The bare column is read here, so the expected album id does not depend on the row type's
    // handling of links.
    db.query_int64("SELECT song_album_id FROM songs WHERE song_id = " + std::to_string(linked), album_id);
    EXPECT_EQ(record.album_id, album_id);
    std::string album_name, cover, artist_name;
    db.query_string("SELECT album_name FROM albums WHERE album_id = " + std::to_string(album_id), album_name);
    db.query_string("SELECT artwork_filename FROM artworks JOIN songs ON song_artwork_id = artwork_id "
                    "WHERE song_id = " +
                        std::to_string(linked),
                    cover);
    db.query_string("SELECT artist_name FROM artists JOIN songs ON song_artist_id = artist_id "
                    "WHERE song_id = " +
                        std::to_string(linked),
                    artist_name);
    EXPECT_EQ(record.album_name, album_name);
    EXPECT_EQ(record.artwork_file_name, cover);
    EXPECT_EQ(record.artist_name, artist_name);

    // A song without album, artwork or sync point: -1 and empty names, overwriting the old.
    std::int64_t bare = libtest::plain_ids("SELECT song_id FROM songs WHERE song_album_id ISNULL AND "
                                           "song_artwork_id ISNULL AND song_sp_id ISNULL LIMIT 1")[0];
    row = song_by_id(bare);
    // The same record is filled again without being reset. is_local was false for the linked song
    // and has to turn true again, so the filler must write the flag in both cases and not only
    // when a sync point is found.
    fill_song_metadata(row, record);
    EXPECT_EQ(record.id, bare);
    EXPECT_EQ(record.album_id, -1);
    EXPECT_EQ(record.album_name, "");
    EXPECT_EQ(record.artwork_file_name, "");
    EXPECT_TRUE(record.is_local);
    // The artist is independent of the three missing links and is still found.
    EXPECT_GT(record.artist_id, 0);

    // An artist link that gives no row (a row that only exists in memory).
    song_row loose;
    // No artist was ever set on this row. The record still holds the positive artist id of the
    // song before, so -1 shows that a lookup without a result is written and not skipped.
    loose.song_title = "loose";
    fill_song_metadata(loose, record);
    EXPECT_EQ(record.artist_id, -1);
    EXPECT_EQ(record.artist_name, "");
}

TEST(LibraryRecords, AlbumFillerFindsAnArtistAndACoverOfItsSongs)
{
    orm::dbo& db = library();
    album_row lonely;
    lonely.album_name = "No songs at all";
    lonely.album_artist_name = "Whoever";
    // No song points to this album, so the artist and cover lookups have nothing to find.
    ASSERT_TRUE(db.insert(lonely));
    album_metadata record;
    // Leftovers of another album. A filler that wrote only what it found would leave 99 and the
    // old cover standing.
    record.artist_id = 99;
    record.artwork_file_name = "of another album.jpg";
    fill_album_metadata_find_artist(lonely, record);
    EXPECT_EQ(record.id, lonely.album_id);
    // An album without an artist gets 0, where a song without one gets -1.
    EXPECT_EQ(record.artist_id, 0);
    EXPECT_EQ(record.artwork_file_name, "");
    EXPECT_EQ(record.name, "No songs at all");
    // The name comes from the album row itself and does not depend on the lookup, so it is present
    // although the artist id is 0.
    EXPECT_EQ(record.artist_name, "Whoever");

    // The generated library gives every other album a cover, which all its songs show.
    for (std::size_t i : {0, 1}) {
        album_row used;
        std::int64_t album_id = seeded().albums[i];
        ASSERT_TRUE(db.query_one("SELECT * FROM albums WHERE album_id = " + std::to_string(album_id), used));
        fill_album_metadata_find_artist(used, record, 0);
        auto artists = plain_ids("SELECT DISTINCT song_artist_id FROM songs WHERE song_album_id = " +
                                 std::to_string(album_id));
        // An album can hold songs of several artists, so the test accepts any artist of its songs
        // here. Which one is chosen is compared in the test of many albums below.
        EXPECT_THAT(artists, testing::Contains(record.artist_id));
        EXPECT_EQ(record.song_count, used.album_song_count);
        EXPECT_EQ(record.track_count, used.album_track_count);
        EXPECT_EQ(record.year, used.album_year);
        // The record is reused for both passes: albums[0] sets the cover to cover-0000000.jpg, and
        // albums[1], which has none, must clear it again.
        EXPECT_EQ(record.artwork_file_name, i == 0 ? "cover-0000000.jpg" : "") << i;
    }

    // An unknown database id: the lookups fail and give 0 and no cover.
    album_row covered;
    ASSERT_TRUE(
        db.query_one("SELECT * FROM albums WHERE album_id = " + std::to_string(seeded().albums[0]), covered));
    // Only the lookups use the id 7, as the row was already read from database 0. The artist id
    // left by the last pass of the loop has to be replaced by 0.
    fill_album_metadata_find_artist(covered, record, 7);
    EXPECT_EQ(record.artist_id, 0);
    EXPECT_EQ(record.artwork_file_name, "");
}

TEST(LibraryRecords, ManyAlbumsTakeTheArtistsOfTheirSingleLookups)
{
    orm::dbo& db = library();
    album_row lonely;
    lonely.album_name = "Nobody sings here";
    ASSERT_TRUE(db.insert(lonely));
    std::vector<album_row> rows;
    // Reading after the insert puts the album without songs among the rows.
    ASSERT_TRUE(db.query_all("SELECT * FROM albums ORDER BY album_id DESC", rows));
    // The first row of the join must decide where an album has songs of several artists.
    ASSERT_GT(libtest::plain_int("SELECT COUNT(*) FROM (SELECT song_album_id FROM songs GROUP BY "
                                 "song_album_id HAVING COUNT(DISTINCT song_artist_id) > 1)"),
              0);
    // Reversed ids, a repeated row and an album without songs.
    std::vector<const album_row*> list;
    // The list points into rows, so rows must keep its elements where they are until the last fill
    // is done.
    for (const album_row& row : rows)
        list.push_back(&row);
    list.push_back(&rows[2]);
    ASSERT_TRUE(
        std::any_of(list.begin(), list.end(), [&](auto* r) { return r->album_id == lonely.album_id; }));

    std::vector<album_metadata> batched(1);
    batched[0].name = "kept";
    // The batch fill appends, so the entry at list[i] lands in batched[i + 1] and the record
    // already there keeps its name. The repeated row gets a record of its own, as the result
    // follows the list and not the set of ids.
    fill_album_metadata_find_artists(list, batched, 0);
    ASSERT_EQ(batched.size(), list.size() + 1);
    EXPECT_EQ(batched[0].name, "kept");
    for (std::size_t i = 0; i < list.size(); ++i) {
        album_metadata single;
        fill_album_metadata_find_artist(*list[i], single, 0);
        const album_metadata& many = batched[i + 1];
        EXPECT_EQ(many.id, list[i]->album_id);
        EXPECT_EQ(many.artist_id, single.artist_id) << "album " << many.id;
        EXPECT_EQ(many.artwork_file_name, single.artwork_file_name) << "album " << many.id;
        EXPECT_EQ(many.name, single.name);
        EXPECT_EQ(many.song_count, single.song_count);
        // Counted on the other connection, this ties the value 0 to albums without songs, so the
        // two fillers cannot agree on a wrong 0.
        const bool has_songs = libtest::plain_int("SELECT COUNT(*) FROM songs WHERE song_album_id = " +
                                                  std::to_string(many.id)) > 0;
        EXPECT_EQ(many.artist_id != 0, has_songs) << "album " << many.id;
    }

    // The comparison above would also hold if both fillers gave no cover at all, so at least one
    // record must have one.
    EXPECT_GT(std::count_if(batched.begin(), batched.end(), [](auto& a) { return !a.artwork_file_name.empty(); }),
              0);

    std::vector<std::int64_t> artist_ids{5};
    std::vector<std::string> covers{"old.jpg"};
    // An empty list counts as success and still clears both outputs, here dropping the 5 and
    // "old.jpg".
    EXPECT_TRUE(find_album_artists({}, 0, artist_ids, &covers));
    EXPECT_TRUE(artist_ids.empty());
    EXPECT_TRUE(covers.empty());
    // An unknown database id: both lookups fail and every album gets 0 and no cover.
    EXPECT_FALSE(find_album_artists({rows[0].album_id, rows[1].album_id}, 7, artist_ids, &covers));
    EXPECT_EQ(artist_ids, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(covers, (std::vector<std::string>{"", ""}));
    batched.clear();
    // The vector was cleared, so the sizes are equal this time, without the extra 1. Failed
    // lookups cost the artist and the cover but no record.
    fill_album_metadata_find_artists(list, batched, 7);
    ASSERT_EQ(batched.size(), list.size());
    for (const album_metadata& record : batched) {
        EXPECT_EQ(record.artist_id, 0);
        EXPECT_EQ(record.artwork_file_name, "");
    }

    // The library is shared by the whole process, so the extra album is taken out again.
    EXPECT_TRUE(db.exec("DELETE FROM albums WHERE album_id = " + std::to_string(lonely.album_id)));
}

TEST(LibraryRecords, ArtistPlaylistAndRecognisedFillers)
{
    orm::dbo& db = library();
    artist_row artist;
    db.query_one("SELECT * FROM artists WHERE artist_id = " + std::to_string(seeded().artists[0]), artist);
    artist_metadata a;
    fill_artist_metadata(artist, a);
    EXPECT_EQ(a.id, artist.artist_id);
    EXPECT_EQ(a.name, artist.artist_name);
    EXPECT_EQ(a.song_count, artist.artist_song_count);
    // Two zero counts would also be equal, so the seeded artist must really have songs.
    EXPECT_GT(a.song_count, 0);

    playlist_row playlist;
    db.query_one("SELECT * FROM playlists WHERE playlist_id = " + std::to_string(seeded().playlists[0]),
                 playlist);
    playlist_metadata p;
    fill_playlist_metadata(playlist, p);
    EXPECT_EQ(p.id, playlist.playlist_id);
    EXPECT_EQ(p.name, playlist.playlist_name);
    EXPECT_EQ(p.song_count, 12);

    recognized_song_row heard;
    db.query_one("SELECT * FROM recognized_songs WHERE rs_id = " +
                     std::to_string(seeded().recognized_songs[1]),
                 heard);
    recognized_song_metadata r;
    fill_recognized_song_metadata(heard, r);
    EXPECT_EQ(r.id, heard.rs_id);
    EXPECT_EQ(r.server_id, heard.rs_server_id);
    EXPECT_EQ(r.title, heard.rs_title);
    EXPECT_EQ(r.album_name, "Somewhere");
    EXPECT_EQ(r.artist_name, "Somebody");
    EXPECT_EQ(r.file_name, heard.rs_file_name);
    EXPECT_EQ(r.artwork_file_name, heard.rs_artwork_file_name);
}

// ---- paged query sets ------------------------------------------------------------------------

TEST(StatementCache, OnlyTheLibraryHasASet)
{
    seeded();
    statement_cache& cache = statement_cache::instance();
    EXPECT_NE(cache.set(0), nullptr);
    // An id without a set gives null from every accessor tried here, and not a view on some other
    // database.
    for (int id : {-1, 1, 5, 9, 10, 42}) {
        EXPECT_EQ(cache.set(id), nullptr) << id;
        EXPECT_EQ(cache.songs(id), nullptr) << id;
        EXPECT_EQ(cache.recognized_songs(id), nullptr) << id;
    }
    EXPECT_NE(cache.library_songs(0), nullptr);
}

// Pages of every view, put together, are the rows of the view's text as plain SQL.
template <class Row, class Key>
void expect_pages_equal_plain_sql(orm::interval_view<Row>& view, statement_cache::view_kind kind, Key key)
{
    // The view and the kind must belong together: rows are paged through the view, while the
    // expected ids come from the text of the kind.
    statement_cache::query_set& set = *statement_cache::instance().set(0);
    const std::string& text = statement_cache::text(kind);
    // plain_ids reads the first column only, so the text is wrapped to put the key there. The
    // column named by key.second must be the one that the member key.first holds.
    auto expected = plain_ids("SELECT " + std::string(key.second) + " FROM (" + text + ")");
    ASSERT_FALSE(expected.empty()) << text;
    std::vector<std::int64_t> paged;
    // A page shorter than 7 ends the loop. With 16 rows the pages hold 7, 7 and 2; with 14 rows a
    // third page at offset 14 loads successfully but empty, and that ends it.
    for (std::int32_t offset = 0;; offset += 7) {
        ASSERT_TRUE(set.load_window(view, offset, 7));
        for (std::int32_t i = 0; i < view.size(); ++i)
            paged.push_back(view.at(i).*(key.first));
        if (view.size() < 7)
            break;
    }
    EXPECT_EQ(paged, expected) << text;
    EXPECT_EQ(set.count(kind), static_cast<std::int32_t>(expected.size()));
    // Everything from an offset on, and a window past the end.
    ASSERT_TRUE(set.load_window(view, 3, -1));
    EXPECT_EQ(view.size(), static_cast<std::int32_t>(expected.size()) - 3);
    // Loading past the end succeeds and has to empty the view, not leave the rows of the window
    // before.
    ASSERT_TRUE(set.load_window(view, static_cast<std::int32_t>(expected.size()) + 5, 10));
    EXPECT_EQ(view.size(), 0);
}

TEST(StatementCache, PagedTextsGiveThePlainRows)
{
    seeded();
    using kind = statement_cache::view_kind;
    statement_cache::query_set& set = *statement_cache::instance().set(0);
    expect_pages_equal_plain_sql(set.songs(), kind::songs, std::pair{&song_row::song_id, "song_id"});
    expect_pages_equal_plain_sql(set.library_songs(), kind::library_songs,
                                 std::pair{&song_row::song_id, "song_id"});
    expect_pages_equal_plain_sql(set.artists(), kind::artists,
                                 std::pair{&artist_row::artist_id, "artist_id"});
    expect_pages_equal_plain_sql(set.albums(), kind::albums, std::pair{&album_row::album_id, "album_id"});
    expect_pages_equal_plain_sql(set.playlists(), kind::playlists,
                                 std::pair{&playlist_row::playlist_id, "playlist_id"});
    expect_pages_equal_plain_sql(set.recognized_songs(), kind::recognized_songs,
                                 std::pair{&recognized_song_row::rs_id, "rs_id"});
}

TEST(StatementCache, ViewsFollowTheirSpecifiedOrderAndFilters)
{
    seeded();
    statement_cache::query_set& set = *statement_cache::instance().set(0);
    // The library songs are exactly the songs of no sync point.
    auto& library_songs = set.library_songs();
    ASSERT_TRUE(set.load_window(library_songs, 0, -1));
    ASSERT_GT(library_songs.size(), 0);
    for (std::int32_t i = 0; i < library_songs.size(); ++i)
        EXPECT_EQ(library_songs.at(i).get_sync_point(), nullptr);
    // The two groups must add up to the songs view, so no song is missing from both or counted in
    // both.
    EXPECT_EQ(library_songs.size() + static_cast<std::int32_t>(plain_ids("SELECT song_id FROM songs WHERE "
                                                                         "song_sp_id NOT NULL")
                                                                   .size()),
              set.count(statement_cache::view_kind::songs));

    // Songs by title, then artist, then album name; songs without an album are included.
    auto& songs = set.songs();
    ASSERT_TRUE(set.load_window(songs, 0, -1));
    bool albumless = false;
    for (std::int32_t i = 1; i < songs.size(); ++i) {
        song_row& a = songs.at(i - 1);
        song_row& b = songs.at(i);
        // Tuples compare from left to right, so a later name matters only when the earlier ones
        // are equal. A song without an album takes part with an empty name and comes first among
        // equal titles and artists.
        auto key = [](song_row& s) {
            return std::tuple(s.song_title, s.artist()->artist_name, s.album() ? s.album()->album_name : "");
        };
        EXPECT_LE(key(a), key(b)) << i;
        albumless = albumless || !b.album();
    }
    EXPECT_TRUE(albumless);

    // A window of (count - 2, 5) loads the last two rows.
    auto& artists = set.artists();
    std::int32_t n = set.count(statement_cache::view_kind::artists);
    // With n artists only the rows n - 2 and n - 1 are left, so a request for 5 gives 2.
    ASSERT_TRUE(set.load_window(artists, n - 2, 5));
    EXPECT_EQ(artists.size(), 2);
}

TEST(StatementCache, AViewMovesToTheThreadThatUsesIt)
{
    seeded();
    statement_cache::query_set& set = *statement_cache::instance().set(0);
    ASSERT_TRUE(set.load_window(set.artists(), 0, 3));
    auto on_thread = [&] {
        // launch::async forces a new thread for each call, and get() waits for it, so the view
        // passes from thread to thread and is never used by two at once.
        return std::async(std::launch::async,
                          [&] {
                              bool ok = set.load_window(set.artists(), 1, 2);
                              return ok ? set.artists().at(0).artist_id : -1;
                          })
            .get();
    };
    // This has to be read before on_thread() reloads the view. Row 1 of a window from offset 0 is
    // row 0 of a window from offset 1, so every later load must give this id at index 0.
    std::int64_t second = set.artists().at(1).artist_id;
    EXPECT_EQ(on_thread(), second);
    EXPECT_EQ(on_thread(), second); // the first thread is gone with its connection
    // The view now comes back to the thread that loaded it first.
    ASSERT_TRUE(set.load_window(set.artists(), 1, 1));
    EXPECT_EQ(set.artists().at(0).artist_id, second);
}
