/*
 * Runs the library's read commands on an async_queue and compares what they deliver with SQL read
 * over a separate connection. The fixture's helpers build a command from its arguments, a
 * callback, the caller's output and a database id; libtest::run posts it and blocks until the
 * callback brings the status, so the output can be read once a helper returns. Status 0 also
 * covers reads that match no row, -1 is a failure, and 1 is a command discarded before it ran.
 * Record reads append to the caller's vector, so tests either clear it between reads or count on
 * the sum of several.
 */
#include "core/library/read_commands.h"
#include "library_test_support.h"

#include <gmock/gmock.h>

#include <latch>

using namespace core2;
using libtest::ids_of;
using libtest::plain_ids;
using libtest::plain_int;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

std::string text(std::int64_t n)
{
    return std::to_string(n);
}

struct ReadCommands : testing::Test
{
    // The library must exist before the first command is posted. Only the first call in the
    // process does the work.
    void SetUp() override { libtest::seeded(); }

    // Runs a count command; the int is the caller's.
    template <class Cmd> int count(int& n, int database_id = 0)
    {
        // The type given to run is the one the callback receives by reference. The command is
        // built with n itself, so the result appears in the caller's variable.
        return libtest::run<int>(queue,
                                 [&](auto callback) { return new Cmd(std::move(callback), n, database_id); });
    }
    // Runs a record read built from `args`, the callback, the caller's vector and the id.
    template <class Cmd, class Records, class... Args> int read(Records& out, Args... args)
    {
        // The arguments stand before the callback, so they must be given in the order of the
        // command's constructor. They are taken by value, which is why the tests wrap id lists in
        // std::cref: the command is then built from the caller's vector and not from a copy local
        // to this helper.
        return libtest::run<Records>(
            queue, [&](auto callback) { return new Cmd(args..., std::move(callback), out, 0); });
    }
    // The same read on a database of the caller's choice. The id comes first because the pack
    // takes everything after the output.
    template <class Cmd, class Records, class... Args>
    int read_on(int database_id, Records& out, Args... args)
    {
        return libtest::run<Records>(
            queue, [&](auto callback) { return new Cmd(args..., std::move(callback), out, database_id); });
    }

    // The fixture is made anew for each test, so no command waits behind one of another test.
    async_queue queue;
};

} // namespace

TEST_F(ReadCommands, CountsAreTheRowsOfTheirLists)
{
    // The start value is far from the expected count, so a command that reported success without
    // writing n would be noticed.
    int n = 12345;
    EXPECT_EQ(count<get_songs_count_command>(n), 0);
    EXPECT_EQ(n, plain_int("SELECT COUNT(*) FROM songs INNER JOIN artists ON song_artist_id = artist_id"));
    // A fixed number beside the query keeps two equal but wrong counts, such as two zeros, from
    // passing.
    EXPECT_EQ(n, 240);
    EXPECT_EQ(count<get_albums_count_command>(n), 0);
    EXPECT_EQ(n, plain_int("SELECT COUNT(*) FROM albums"));
    EXPECT_EQ(count<get_artists_count_command>(n), 0);
    EXPECT_EQ(n, plain_int("SELECT COUNT(*) FROM artists"));
    EXPECT_EQ(count<get_playlists_count_command>(n), 0);
    EXPECT_EQ(n, plain_int("SELECT COUNT(*) FROM playlists"));
    EXPECT_EQ(count<get_recognized_songs_count_command>(n), 0);
    EXPECT_EQ(n, 15);
}

// Windows at the start, in the middle, over the end, past the end and to the end, against
// the plain SQL of the same view; records are appended after what the vector held.
template <class Cmd, class Record>
void check_windows(ReadCommands& test, statement_cache::view_kind kind, const char* id_column)
{
    // Both sides use the text of the view, so this checks the windows and the conversion into
    // records, not whether the text itself has the right order.
    const std::string plain =
        "SELECT " + std::string(id_column) + " FROM (" + statement_cache::text(kind) + ")";
    const std::int32_t n = static_cast<std::int32_t>(plain_ids(plain).size());
    // With too few rows the windows would fall together. With 15 rows, n / 2 gives rows 7 to 11, n
    // - 2 gives the last two, n and n + 3 give none, and (4, -1) gives eleven.
    ASSERT_GT(n, 8);
    const std::pair<std::int32_t, std::int32_t> windows[] = {{0, 5},     {n / 2, 5}, {n - 2, 5}, {n, 5},
                                                             {n + 3, 1}, {4, -1},    {0, 0}};
    for (auto [offset, count] : windows) {
        std::vector<Record> records(1);
        // The marker shows whether the command appends: it must still be in front afterwards, and
        // it is removed before the ids are compared.
        records[0].id = -77;
        EXPECT_EQ(test.read<Cmd>(records, offset, count), 0) << offset;
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].id, -77);
        records.erase(records.begin());
        // SQLite reads LIMIT as offset, count and takes a negative count as no limit, so the same
        // pair of numbers can be given to the command and to the query.
        EXPECT_THAT(ids_of(records),
                    ElementsAreArray(plain_ids(plain + " LIMIT " + text(offset) + ", " + text(count))))
            << statement_cache::text(kind) << " window " << offset << ", " << count;
    }
}

TEST_F(ReadCommands, WindowsFollowTheirViews)
{
    using kind = statement_cache::view_kind;
    check_windows<get_songs_by_interval_command, song_metadata>(*this, kind::songs, "song_id");
    check_windows<get_albums_by_interval_command, album_metadata>(*this, kind::albums, "album_id");
    check_windows<get_artists_by_interval_command, artist_metadata>(*this, kind::artists, "artist_id");
    check_windows<get_recognized_songs_by_interval_command, recognized_song_metadata>(
        *this, kind::recognized_songs, "rs_id");
    // Four playlists: every window is past the middle.
    std::vector<playlist_metadata> playlists;
    // check_windows asks for more than 8 rows, so the playlists get a single window of their own:
    // the second and third by name.
    EXPECT_EQ(read<get_playlists_by_interval_command>(playlists, 1, 2), 0);
    EXPECT_THAT(ids_of(playlists), ElementsAreArray(plain_ids("SELECT playlist_id FROM playlists ORDER BY "
                                                              "playlist_name LIMIT 1, 2")));
    EXPECT_EQ(playlists[0].song_count, 12);
}

TEST_F(ReadCommands, WindowRecordsCarryTheirLinks)
{
    std::vector<song_metadata> songs;
    ASSERT_EQ(read<get_songs_by_interval_command>(songs, 0, -1), 0);
    ASSERT_EQ(songs.size(), 240u);
    int albumless = 0, synced = 0;
    for (const auto& s : songs) {
        EXPECT_GT(s.artist_id, 0);
        EXPECT_FALSE(s.artist_name.empty());
        // Only songs that show both signs, the id -1 and the empty name, are counted. A record
        // with just one of them would leave the total short of the number SQL gives below.
        albumless += s.album_id == -1 && s.album_name.empty();
        synced += !s.is_local;
        // The query gives 1 for a song with artwork and 0 for one without, so the file name must
        // be empty exactly when the link is null.
        EXPECT_EQ(s.artwork_file_name.empty(), plain_int("SELECT song_artwork_id NOTNULL FROM songs WHERE "
                                                         "song_id = " +
                                                         text(s.id)) == 0);
    }
    EXPECT_EQ(albumless, plain_int("SELECT COUNT(*) FROM songs WHERE song_album_id ISNULL"));
    EXPECT_EQ(synced, plain_int("SELECT COUNT(*) FROM songs WHERE song_sp_id NOTNULL"));

    // Every album record of a window or a list carries the first artist of the album's own
    // lookup, 0 for an album without songs, and the cover of its first song that has one,
    // none for an album without songs or covers.
    const auto& ids = libtest::seeded();
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    album_row lonely;
    lonely.album_name = "A cover without songs";
    ASSERT_TRUE(db.insert(lonely));
    // Its first song has no cover, its second one has.
    album_row late;
    late.album_name = "A cover on the second song";
    ASSERT_TRUE(db.insert(late));
    artwork_row cover;
    cover.artwork_filename = "late-cover.jpg";
    ASSERT_TRUE(db.insert(cover));
    // The song without a cover is added first and so gets the lower id, which the cover lookup
    // goes by.
    const std::int64_t bare = libtest::add_song(db, "Bare", ids.artists[0], late.album_id, 1);
    const std::int64_t covered = libtest::add_song(db, "Covered", ids.artists[0], late.album_id, 2);
    ASSERT_TRUE(bare > 0 && covered > 0);
    // Only the second song gets the artwork. A lookup that looked at the first song alone would
    // find nothing, so it has to pass over songs without a cover.
    ASSERT_TRUE(db.exec("UPDATE songs SET song_artwork_id = " + text(cover.artwork_id) + " WHERE song_id = " +
                        text(covered)));
    // The join has no ORDER BY, so for an album with several artists the first row is whatever
    // SQLite's plan for this text yields, and the records have to agree with that row.
    auto first_artist = [](std::int64_t album) {
        auto found =
            plain_ids("SELECT artists.artist_id FROM artists INNER JOIN songs ON songs.song_artist_id = "
                      "artists.artist_id INNER JOIN albums ON songs.song_album_id = albums.album_id "
                      "WHERE songs.song_album_id = " +
                      text(album));
        return found.empty() ? 0 : found.front();
    };
    // The inner join drops songs without artwork before the lowest id is taken. For the album
    // "late" this leaves only the second song.
    auto first_cover = [](std::int64_t album) {
        return libtest::plain_text("SELECT artwork_filename FROM songs INNER JOIN artworks ON song_artwork_id = "
                                   "artwork_id WHERE song_album_id = " +
                                   text(album) + " ORDER BY song_id LIMIT 1");
    };
    std::vector<album_metadata> albums;
    ASSERT_EQ(read<get_albums_by_interval_command>(albums, 0, -1), 0);
    // A repeated id gives its row once.
    const std::vector<std::int64_t> listed = {ids.albums[5], lonely.album_id, ids.albums[0], ids.albums[5],
                                              late.album_id};
    ASSERT_EQ(read<get_albums_by_ids_command_s>(albums, std::cref(listed)), 0);
    ASSERT_EQ(read<get_album_by_id_command_s>(albums, late.album_id), 0);
    ASSERT_EQ(read<get_album_by_id_command>(albums, ids.albums[2]), 0);
    // All four reads went into one vector. The window gives each album once, the list of five ids
    // gives four records because one id is repeated, and the two single reads give one each: 4 + 1
    // + 1 = 6 more than the table has rows.
    EXPECT_EQ(static_cast<std::int64_t>(albums.size()), plain_int("SELECT COUNT(*) FROM albums") + 6);
    // Once from the window and once from the list.
    EXPECT_EQ(std::count_if(albums.begin(), albums.end(), [&](auto& a) { return a.id == lonely.album_id; }),
              2);
    // Counted because the comparison with first_cover would also hold if no album had a cover at
    // all.
    int covers = 0;
    for (const auto& a : albums) {
        EXPECT_EQ(a.artist_id, first_artist(a.id)) << "album " << a.id;
        EXPECT_EQ(a.artwork_file_name, first_cover(a.id)) << "album " << a.id;
        covers += !a.artwork_file_name.empty();
        if (a.id == lonely.album_id) {
            EXPECT_EQ(a.artist_id, 0);
            EXPECT_EQ(a.artwork_file_name, "");
        }
        if (a.id == late.album_id) {
            EXPECT_EQ(a.artwork_file_name, "late-cover.jpg");
        }
    }
    // Every other album of the generated library has a cover.
    EXPECT_GT(covers, plain_int("SELECT COUNT(*) FROM albums") / 2 - 2);

    // The albums of an artist show theirs too.
    std::vector<album_metadata> of_artist;
    // This read is checked for covers separately, as it selects its albums by artist and not by
    // window or id.
    ASSERT_EQ(read<get_albums_by_artist_id_command>(of_artist, ids.artists[0]), 0);
    ASSERT_FALSE(of_artist.empty());
    for (const auto& a : of_artist)
        EXPECT_EQ(a.artwork_file_name, first_cover(a.id)) << "album " << a.id;

    // The songs go first, because they point to the artwork and to the album that are deleted
    // after them.
    EXPECT_TRUE(db.exec("DELETE FROM songs WHERE song_id IN (" + text(bare) + ", " + text(covered) + ")"));
    EXPECT_TRUE(db.exec("DELETE FROM artworks WHERE artwork_id = " + text(cover.artwork_id)));
    EXPECT_TRUE(db.exec("DELETE FROM albums WHERE album_id IN (" + text(lonely.album_id) + ", " +
                        text(late.album_id) + ")"));
}

TEST_F(ReadCommands, ByIdReadsFindOneOrNothing)
{
    const auto& ids = libtest::seeded();
    std::int64_t albumless = plain_int("SELECT song_id FROM songs WHERE song_album_id ISNULL LIMIT 1");
    std::vector<song_metadata> songs;
    EXPECT_EQ(read<get_song_by_id_command>(songs, albumless), 0);
    EXPECT_EQ(read<get_song_by_id_command_s>(songs, ids.songs[4]), 0);
    // An id that matches nothing is not a failure: the status is 0 and nothing is added, so the
    // vector holds just the two found songs, in the order of the calls.
    EXPECT_EQ(read<get_song_by_id_command>(songs, std::int64_t{987654}), 0);
    ASSERT_THAT(ids_of(songs), ElementsAreArray({albumless, ids.songs[4]}));
    EXPECT_EQ(songs[0].album_id, -1);
    EXPECT_EQ(songs[0].album_name, "");

    std::vector<album_metadata> albums;
    EXPECT_EQ(read<get_album_by_id_command>(albums, ids.albums[2]), 0);
    EXPECT_EQ(read<get_album_by_id_command_s>(albums, ids.albums[3]), 0);
    EXPECT_EQ(read<get_album_by_id_command_s>(albums, std::int64_t{-5}), 0);
    EXPECT_THAT(ids_of(albums), ElementsAreArray({ids.albums[2], ids.albums[3]}));
    // A read by id has to look up the artist too, not only copy the album's row.
    EXPECT_NE(albums[0].artist_id, 0);

    std::vector<artist_metadata> artists;
    EXPECT_EQ(read<get_artist_by_id_command>(artists, ids.artists[0]), 0);
    EXPECT_EQ(read<get_artist_by_id_command_s>(artists, ids.artists[1]), 0);
    EXPECT_EQ(read<get_artist_by_id_command>(artists, std::int64_t{987654}), 0);
    EXPECT_THAT(ids_of(artists), ElementsAreArray({ids.artists[0], ids.artists[1]}));

    std::vector<playlist_metadata> playlists;
    EXPECT_EQ(read<get_playlist_by_id_command>(playlists, ids.playlists[0]), 0);
    EXPECT_EQ(read<get_playlist_by_id_command_s>(playlists, ids.playlists[1]), 0);
    EXPECT_EQ(read<get_playlist_by_id_command_s>(playlists, std::int64_t{987654}), 0);
    EXPECT_THAT(ids_of(playlists), ElementsAreArray({ids.playlists[0], ids.playlists[1]}));

    std::vector<recognized_song_metadata> heard;
    EXPECT_EQ(read<get_recognized_song_by_id_command>(heard, ids.recognized_songs[2]), 0);
    EXPECT_EQ(read<get_recognized_song_by_id_command>(heard, std::int64_t{987654}), 0);
    EXPECT_THAT(ids_of(heard), ElementsAreArray({ids.recognized_songs[2]}));
}

TEST_F(ReadCommands, ByIdsReadsKeepOrTitleOrder)
{
    const auto& ids = libtest::seeded();
    // The last id belongs to no song, so four ids give three records and still status 0.
    const std::vector<std::int64_t> wanted = {ids.songs[5], ids.songs[3], ids.songs[9], 987654};
    const std::string in =
        text(ids.songs[5]) + ", " + text(ids.songs[3]) + ", " + text(ids.songs[9]) + ", 987654";

    std::vector<song_metadata> songs;
    // The expected order is that of the titles, whatever the order of the ids in the list.
    EXPECT_EQ(read<get_songs_by_id_command>(songs, std::cref(wanted)), 0);
    EXPECT_THAT(ids_of(songs), ElementsAreArray(plain_ids("SELECT song_id FROM songs WHERE song_id IN (" +
                                                          in + ") ORDER BY song_title")));
    EXPECT_EQ(songs.size(), 3u);
    songs.clear();
    EXPECT_EQ(read<get_songs_by_id_command_s>(songs, std::cref(wanted)), 0);
    // The expected query has no ORDER BY, so the order asked for is the one SQLite gives this
    // join, and not that of the list.
    EXPECT_THAT(ids_of(songs),
                ElementsAreArray(plain_ids(
                    "SELECT songs.song_id FROM songs LEFT JOIN albums ON songs.song_album_id = "
                    "albums.album_id INNER JOIN artists ON songs.song_artist_id = artists.artist_id "
                    "WHERE songs.song_id IN (" +
                    in + ")")));

    const std::vector<std::int64_t> album_ids = {ids.albums[7], ids.albums[1]};
    std::vector<album_metadata> albums;
    EXPECT_EQ(read<get_albums_by_ids_command_s>(albums, std::cref(album_ids)), 0);
    // The order is left open for these reads; only the set of ids is compared.
    EXPECT_THAT(ids_of(albums), testing::UnorderedElementsAreArray(album_ids));
    const std::vector<std::int64_t> artist_ids = {ids.artists[3], 987654, ids.artists[2]};
    std::vector<artist_metadata> artists;
    EXPECT_EQ(read<get_artists_by_ids_command_s>(artists, std::cref(artist_ids)), 0);
    EXPECT_THAT(ids_of(artists), testing::UnorderedElementsAre(ids.artists[3], ids.artists[2]));
    const std::vector<std::int64_t> playlist_ids = {ids.playlists[2]};
    std::vector<playlist_metadata> playlists;
    EXPECT_EQ(read<get_playlists_by_ids_command_s>(playlists, std::cref(playlist_ids)), 0);
    EXPECT_THAT(ids_of(playlists), ElementsAreArray(playlist_ids));

    // An empty list is answered without a query.
    const std::vector<std::int64_t> nothing;
    EXPECT_EQ(read<get_songs_by_id_command>(songs, std::cref(nothing)), 0);
    EXPECT_EQ(read<get_artists_by_ids_command_s>(artists, std::cref(nothing)), 0);
    // The two artists of the earlier read are still there, so an empty list neither adds to the
    // vector nor clears it.
    EXPECT_EQ(artists.size(), 2u);
}

TEST_F(ReadCommands, SongsOfAnArtistInThePlayersOrderOfAnAlbumByTrack)
{
    const auto& ids = libtest::seeded();
    std::vector<song_metadata> songs;
    // The artist with the most songs is taken, so that the order has several rows to act on.
    const std::int64_t artist = plain_int("SELECT song_artist_id FROM songs GROUP BY song_artist_id "
                                          "ORDER BY COUNT(*) DESC LIMIT 1");
    EXPECT_EQ(read<get_songs_by_artist_id_command>(songs, artist), 0);
    // Title, then artist and album name, as the player goes through an artist's songs.
    EXPECT_THAT(ids_of(songs),
                ElementsAreArray(plain_ids("SELECT song_id FROM songs LEFT JOIN albums ON song_album_id = album_id "
                                           "INNER JOIN artists ON song_artist_id = artist_id WHERE song_artist_id = " +
                                           text(artist) + " ORDER BY song_title, artist_name, album_name")));
    EXPECT_FALSE(songs.empty());
    songs.clear();
    EXPECT_EQ(read<get_songs_by_album_id_command>(songs, ids.albums[6]), 0);
    EXPECT_THAT(ids_of(songs), ElementsAreArray(plain_ids("SELECT song_id FROM songs WHERE song_album_id = " +
                                                          text(ids.albums[6]) + " ORDER BY song_track")));
    ASSERT_GT(songs.size(), 1u);
    // If all tracks had the same number, the comparison above could not show an order by track, so
    // the first and last must differ.
    EXPECT_LT(songs.front().track, songs.back().track);
    songs.clear();
    // An unknown album gives success and no songs, just as an unknown id does in the single reads.
    EXPECT_EQ(read<get_songs_by_album_id_command>(songs, std::int64_t{987654}), 0);
    EXPECT_THAT(songs, IsEmpty());
}

TEST_F(ReadCommands, AnArtistsSongsOfOneTitleGoByAlbumName)
{
    libtest::seeded();
    // An artist with one title on two albums, the album named last added first.
    auto& db = *core2::dbo_manager::instance().dbo(0);
    // The keys are fixed so that the expected order and the deletions can name them directly.
    ASSERT_TRUE(db.exec("INSERT INTO artists (artist_id, artist_name) VALUES (7001, 'Tie Artist')"));
    ASSERT_TRUE(db.exec("INSERT INTO albums (album_id, album_name) VALUES (7001, 'Zulu'), (7002, 'Alpha')"));
    std::string error;
    EXPECT_TRUE(db.exec("INSERT INTO songs (song_id, song_filename, song_title, song_artist_id, song_album_id) VALUES "
                        "(7001, '/tie/1.mp3', 'Same Title', 7001, 7001), (7002, '/tie/2.mp3', 'Same Title', 7001, 7002), "
                        "(7003, '/tie/3.mp3', 'Another', 7001, 7001)", &error)) << error;
    std::vector<song_metadata> songs;
    EXPECT_EQ(read<get_songs_by_artist_id_command>(songs, std::int64_t{7001}), 0);
    // 'Another' comes before 'Same Title', so 7003 leads. The other two tie on title and artist,
    // and 'Alpha' before 'Zulu' puts 7002 ahead of 7001. An order by id or by insertion would give
    // them the other way round.
    EXPECT_THAT(ids_of(songs), testing::ElementsAre(7003, 7002, 7001));
    // The songs are removed before the albums and the artist they point to.
    ASSERT_TRUE(db.exec("DELETE FROM songs WHERE song_id IN (7001, 7002, 7003)"));
    ASSERT_TRUE(db.exec("DELETE FROM albums WHERE album_id IN (7001, 7002)"));
    ASSERT_TRUE(db.exec("DELETE FROM artists WHERE artist_id = 7001"));
}

TEST_F(ReadCommands, AlbumsOfAnArtistByNameOrByAllTheirSongs)
{
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    artist_row solo, partner;
    solo.artist_name = "Zed Solo";
    partner.artist_name = "Zed Partner";
    ASSERT_TRUE(db.insert(solo));
    ASSERT_TRUE(db.insert(partner));
    auto album = [&](const char* name, const char* artist) {
        album_row row;
        row.album_name = name;
        row.album_artist_name = artist;
        EXPECT_TRUE(db.insert(row));
        return row;
    };
    album_row named = album("Zed Named", "Zed Solo");      // by album artist name, no songs
    album_row whole = album("Zed Compilation", "Various"); // every song by the artist
    album_row shared = album("Zed Duet", "Various");       // another artist also sings
    // The links are set before the insert, so the song is already tied to its album and artist
    // when it is stored.
    auto song = [&](const album_row& on, const artist_row& by) {
        song_row row;
        row.song_title = "Zed song";
        row.song_filename = "/zed/" + on.album_name + by.artist_name;
        row.set_album(db, on, true);
        row.set_artist(db, by, true);
        EXPECT_TRUE(db.insert(row));
    };
    song(whole, solo);
    song(whole, solo);
    song(shared, solo);
    song(shared, partner);

    std::vector<album_metadata> albums;
    // Two rules select here: "Zed Named" matches by its album artist name although it has no
    // songs, and "Zed Compilation" because both its songs are by this artist. "Zed Duet" stays
    // out, as one of its two songs is by the partner.
    EXPECT_EQ(read<get_albums_by_artist_id_command>(albums, solo.artist_id), 0);
    // By ascending id, not by name.
    EXPECT_THAT(ids_of(albums), ElementsAreArray({named.album_id, whole.album_id}));
    // This holds for "Zed Named" too, which has no song to take an artist from.
    for (const auto& a : albums)
        EXPECT_EQ(a.artist_id, solo.artist_id);
    // By name "Zed Compilation" would come first. It stands second because its row was inserted
    // after "Zed Named".
    EXPECT_EQ(albums[1].name, "Zed Compilation");
    // The test never sets this count: it has to follow from the two songs added after the album
    // row was stored.
    EXPECT_EQ(albums[1].song_count, 2);

    albums.clear();
    // The partner sings only on the duet, which also has a song by the other artist, so no album
    // qualifies.
    EXPECT_EQ(read<get_albums_by_artist_id_command>(albums, partner.artist_id), 0);
    EXPECT_THAT(albums, IsEmpty());
}

TEST_F(ReadCommands, PlaylistWindowsInPlaylistOrder)
{
    const auto& ids = libtest::seeded();
    const std::string plain =
        "SELECT pls_song_id FROM playlist_songs WHERE pls_playlist_id = " + text(ids.playlists[1]) +
        " ORDER BY pls_song_order";
    std::vector<song_metadata> songs;
    EXPECT_EQ(read<get_playlist_songs_by_interval_command>(songs, ids.playlists[1], 0, -1), 0);
    auto expected = plain_ids(plain);
    EXPECT_THAT(ids_of(songs), ElementsAreArray(expected));
    ASSERT_EQ(expected.size(), 12u);
    // This makes sure the data holds a repeat. Together with the comparison above it shows that
    // the read gives a song once for each place in the playlist and does not merge equal ids.
    EXPECT_EQ(expected[3], expected[4]); // the same song twice in a row
    songs.clear();
    // Of twelve entries only those at offsets 10 and 11 are left, so the window of 5 gives two.
    EXPECT_EQ(read<get_playlist_songs_by_interval_command>(songs, ids.playlists[1], 10, 5), 0);
    EXPECT_THAT(ids_of(songs), ElementsAreArray(plain_ids(plain + " LIMIT 10, 5")));
    songs.clear();
    // An offset equal to the length is a valid window without rows and reports 0.
    EXPECT_EQ(read<get_playlist_songs_by_interval_command>(songs, ids.playlists[1], 12, 5), 0);
    EXPECT_THAT(songs, IsEmpty());
    // An unknown playlist is reported as a failure, unlike an unknown song or album id, which
    // gives 0 and no records.
    EXPECT_EQ(read<get_playlist_songs_by_interval_command>(songs, std::int64_t{987654}, 0, 5), -1);
    EXPECT_THAT(songs, IsEmpty());
}

TEST_F(ReadCommands, EmptyListsCountZeroAndGiveNoRows)
{
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    // The rows are set aside so that the table can be emptied and restored. A temporary table is
    // visible only to the connection that made it, so the rows must be put back through that same
    // connection.
    ASSERT_TRUE(
        db.exec("CREATE TEMP TABLE kept AS SELECT * FROM recognized_songs; DELETE FROM recognized_songs"));
    int n = 5;
    // The 5 has to be overwritten with 0: an empty table is a result and not a failure.
    EXPECT_EQ(count<get_recognized_songs_count_command>(n), 0);
    EXPECT_EQ(n, 0);
    std::vector<recognized_song_metadata> heard;
    EXPECT_EQ(read<get_recognized_songs_by_interval_command>(heard, 0, 10), 0);
    EXPECT_THAT(heard, IsEmpty());
    // The copy was made with SELECT *, so its columns stand in the table's own order and need no
    // list here.
    ASSERT_TRUE(db.exec("INSERT INTO recognized_songs SELECT * FROM kept; DROP TABLE kept"));
}

TEST_F(ReadCommands, FailedStatementsReportMinusOne)
{
    // Database 5 is not registered: no query set, and every statement fails on it.
    const int broken = 5;
    int n = 3;
    EXPECT_EQ(count<get_artists_count_command>(n, broken), -1);
    // A failed count leaves -1 in the caller's variable, not the old 3, so it cannot be taken for
    // a real count.
    EXPECT_EQ(n, -1);
    const std::vector<std::int64_t> some = {1, 2};
    std::vector<song_metadata> songs;
    std::vector<album_metadata> albums;
    // Each read fails at its own statement or query set, so the commands are tried one by one.
    EXPECT_EQ(read_on<get_songs_by_interval_command>(broken, songs, 0, 5), -1);
    EXPECT_EQ(read_on<get_song_by_id_command_s>(broken, songs, std::int64_t{1}), -1);
    EXPECT_EQ(read_on<get_songs_by_id_command>(broken, songs, std::cref(some)), -1);
    EXPECT_EQ(read_on<get_songs_by_id_command_s>(broken, songs, std::cref(some)), -1);
    EXPECT_EQ(read_on<get_songs_by_artist_id_command>(broken, songs, std::int64_t{1}), -1);
    EXPECT_EQ(read_on<get_playlist_songs_by_interval_command>(broken, songs, std::int64_t{1}, 0, 5), -1);
    EXPECT_EQ(read_on<get_albums_by_artist_id_command>(broken, albums, std::int64_t{1}), -1);
    EXPECT_EQ(read_on<get_albums_by_ids_command_s>(broken, albums, std::cref(some)), -1);
    // Both vectors started empty and were handed to one failing read after another, so a failure
    // adds no partial or default records.
    EXPECT_THAT(songs, IsEmpty());
    EXPECT_THAT(albums, IsEmpty());
}

namespace {

// Holds the worker until released.
struct blocker : sequential_command
{
    blocker(std::latch& started, std::latch& release)
        : sequential_command(0, 0), started(started), release(release)
    {
    }
    void execute() override
    {
        // Started is signalled before the wait, so the test knows that the worker is held inside
        // this command and has not merely been given it.
        started.count_down();
        release.wait();
    }
    // Both latches belong to the test and must outlive the command.
    std::latch& started;
    std::latch& release;
};

} // namespace

TEST_F(ReadCommands, ADiscardedReadReportsOneWithItsContainerUntouched)
{
    std::latch started(1), release(1);
    queue.push(new blocker(started, release));
    // Without this wait the worker might not have reached the blocker yet. Once it is held there,
    // commands posted next stay pending and can be discarded.
    started.wait();

    // Each callback stores status * 100 + value, so one number shows both. No lock is needed, as
    // both entries are written on this thread during a post.
    std::vector<int> statuses;
    int first = 7, second = 7;
    // One record beforehand makes an untouched container recognisable by its size of 1.
    std::vector<artist_metadata> window(1);
    queue.push_discardable(
        new get_artists_count_command([&](int s, int& v) { statuses.push_back(s * 100 + v); }, first, 0));
    // The 7 is replaced before the command has run, so a count that is still pending or was
    // discarded reads as -1.
    EXPECT_EQ(first, -1); // from the post on
    queue.push_discardable(new get_artists_by_interval_command(
        0, 5, [&](int s, std::vector<artist_metadata>& v) { statuses.push_back(s * 100 + int(v.size())); },
        window, 0));
    // The count was discarded on this thread, inside the second post.
    EXPECT_THAT(statuses, ElementsAreArray({1 * 100 - 1}));
    std::promise<int> done;
    // This post discards the pending window read, whose callback reports 1 * 100 + 1 = 101. Its
    // own callback does not write to statuses, because it runs on the worker once the latch is
    // released.
    queue.push_discardable(new get_artists_count_command([&](int s, int&) { done.set_value(s); }, second, 0));
    EXPECT_THAT(statuses, ElementsAreArray({99, 101})); // the window kept its one record
    release.count_down();
    // Waiting for the status comes first, because the worker writes the count and it may be read
    // only after the report.
    EXPECT_EQ(done.get_future().get(), 0);
    EXPECT_EQ(second, plain_int("SELECT COUNT(*) FROM artists"));
    // The discarded count never ran, not even after the worker was released.
    EXPECT_EQ(first, -1);
}
