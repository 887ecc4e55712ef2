#include "core/db/dbo_manager.h"
#include "core/player/music_source.h"
#include "database/library/tables.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using core2::music_source_interface;

orm::dbo& library()
{
    libtest::use_temporary_library();
    return *core2::dbo_manager::instance().dbo(0);
}

// The songs a source gives until it ends (at most `limit`).
std::vector<core2::song_metadata> drain(music_source_interface& source, std::size_t limit = 100000)
{
    std::vector<core2::song_metadata> songs;
    while (songs.size() < limit && source.next("skip"))
        songs.push_back(source.current_song());
    return songs;
}

std::vector<std::int64_t> ids_of(const std::vector<core2::song_metadata>& songs)
{
    std::vector<std::int64_t> ids;
    for (auto& s : songs)
        ids.push_back(s.id);
    return ids;
}

std::vector<std::int64_t> query_ids(const std::string& sql)
{
    std::vector<core2::song_row> rows;
    library().query_all(sql, rows);
    std::vector<std::int64_t> ids;
    for (auto& r : rows)
        ids.push_back(r.song_id);
    return ids;
}

TEST(SongListSource, PlaysFromTheStartAndEndsAtAMissingSong)
{
    auto ids = libtest::seed_library(library(), {}).songs;
    std::vector<std::int64_t> list{ids[4], ids[9], ids[2]};
    core2::songlist_music_source from_second(list.cbegin(), list.cend(), 1, false);
    EXPECT_EQ(from_second.kind_name(), "list");
    EXPECT_EQ(from_second.mode_name(), "ordered");
    EXPECT_EQ(ids_of(drain(from_second)), (std::vector<std::int64_t>{ids[9], ids[2]}));

    std::vector<std::uint32_t> narrow{std::uint32_t(ids[0]), 999999, std::uint32_t(ids[1])};
    core2::songlist_music_source gap(narrow.data(), narrow.data() + narrow.size(), 0, false);
    auto songs = drain(gap);
    ASSERT_EQ(songs.size(), 1u);
    EXPECT_EQ(songs[0].id, ids[0]);
    EXPECT_EQ(songs[0].file_name, "/music/song-0000000.mp3");
    EXPECT_EQ(gap.current_song().id, ids[0]); // a failed load keeps the song
}

TEST(SongListSource, ShuffledPlaysEveryIdOnceWhateverTheStart)
{
    auto ids = libtest::seed_library(library(), {}).songs;
    std::vector<std::int64_t> list(ids.begin(), ids.begin() + 50);
    core2::songlist_music_source shuffled(list.cbegin(), list.cend(), 30, true);
    EXPECT_EQ(shuffled.mode_name(), "random");
    auto played = ids_of(drain(shuffled));
    EXPECT_NE(played, list);
    std::sort(played.begin(), played.end());
    EXPECT_EQ(played, list);
}

TEST(SqlSources, OrderAndCountPerSource)
{
    auto ids = libtest::seed_library(library(), {});
    const std::string join = core2::sql_music_source::songs_select;

    core2::all_songs_music_source all(5, 0, 100);
    EXPECT_EQ(ids_of(drain(all)),
              query_ids(join + " ORDER BY songs.song_title, artists.artist_name, albums.album_name"));

    core2::all_songs_music_source from_row(5, 37, 100);
    auto tail = drain(from_row);
    EXPECT_EQ(tail.size(), ids.songs.size() - 37);

    core2::album_music_source album(ids.albums[3], 0, 4);
    auto album_songs = drain(album);
    EXPECT_EQ(album.kind_name(), "album");
    ASSERT_FALSE(album_songs.empty());
    EXPECT_TRUE(std::is_sorted(album_songs.begin(), album_songs.end(),
                               [](auto& a, auto& b) { return a.track < b.track; }));
    for (auto& s : album_songs)
        EXPECT_EQ(s.album_id, ids.albums[3]);
    EXPECT_EQ(ids_of(album_songs),
              query_ids(join + " WHERE albums.album_id = " + std::to_string(ids.albums[3]) +
                        " ORDER BY songs.song_track"));

    core2::playlist_music_source playlist(ids.playlists[1], 0, 5);
    EXPECT_EQ(playlist.kind_name(), "playlist");
    std::vector<std::int64_t> expected;
    expected = query_ids("SELECT songs.* FROM playlist_songs JOIN songs ON pls_song_id = song_id WHERE "
                         "pls_playlist_id = " + std::to_string(ids.playlists[1]) + " ORDER BY pls_song_order");
    EXPECT_EQ(ids_of(drain(playlist)), expected);

    // Reset goes back to a row and counts again.
    playlist.reset(2);
    EXPECT_EQ(ids_of(drain(playlist)), std::vector<std::int64_t>(expected.begin() + 2, expected.end()));
}

// Ids above 32 bits reach the query whole.
TEST(SqlSources, ArtistIdsBeyond32Bits)
{
    orm::dbo& db = library();
    libtest::seed_library(db, {.artists = 6, .albums = 3, .songs = 30});
    const std::int64_t big = (std::int64_t(1) << 33) + 2; // 2 as a 32-bit value: a seeded artist
    ASSERT_TRUE(db.exec("INSERT INTO artists (artist_id, artist_name) VALUES (" + std::to_string(big) +
                        ", 'Far')"));
    for (const char* title : {"One", "Two"})
        ASSERT_TRUE(db.exec(std::string("INSERT INTO songs (song_filename, song_title, song_artist_id) VALUES ('/") +
                            title + ".mp3', '" + title + "', " + std::to_string(big) + ")"));
    core2::artist_music_source artist(big, 0, 100);
    auto songs = drain(artist);
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs[0].title, "One");
    EXPECT_EQ(songs[1].artist_id, big);
    EXPECT_EQ(artist.kind_name(), "artist");
}

std::set<std::int64_t> synced_ids()
{
    auto ids = query_ids("SELECT * FROM songs WHERE song_sp_id IS NOT NULL");
    return {ids.begin(), ids.end()};
}

TEST(RandomOrder, PlaysEveryLocalSongOnceWhenTheyFitOnePage)
{
    // 350 songs, every seventh on another computer: 300 local songs.
    libtest::seed_library(library(), {.songs = 350, .synced_every = 7});
    auto synced = synced_ids();
    ASSERT_EQ(synced.size(), 50u);
    core2::randomized random(1000);
    EXPECT_EQ(random.kind_name(), "list");
    EXPECT_EQ(random.mode_name(), "random");
    auto played = ids_of(drain(random));
    ASSERT_EQ(played.size(), 300u);
    std::set<std::int64_t> distinct(played.begin(), played.end());
    EXPECT_EQ(distinct.size(), 300u);
    for (auto id : played)
        EXPECT_EQ(synced.count(id), 0u);
}

TEST(RandomOrder, NeverEndsWithMoreThanTwoPagesAndConsecutivePagesShareNoSong)
{
    libtest::seed_library(library(), {.songs = 2917, .synced_every = 7}); // 2500 local
    auto synced = synced_ids();
    core2::randomized random(1000);
    auto played = ids_of(drain(random, 4000));
    ASSERT_EQ(played.size(), 4000u);
    for (std::size_t page = 0; page + 1 < 4; ++page) {
        std::set<std::int64_t> a(played.begin() + page * 1000, played.begin() + (page + 1) * 1000);
        std::set<std::int64_t> b(played.begin() + (page + 1) * 1000, played.begin() + (page + 2) * 1000);
        EXPECT_EQ(a.size(), 1000u);
        for (auto id : b)
            EXPECT_EQ(a.count(id), 0u) << "page " << page + 1;
    }
    for (auto id : played)
        EXPECT_EQ(synced.count(id), 0u);
}

} // namespace
