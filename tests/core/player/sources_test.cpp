#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/read_commands.h"
#include "core/library/statement_cache.h"
#include "core/player/music_source.h"
#include "database/library/tables.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sqlite3.h>

namespace {

using core2::music_source_interface;

orm::dbo& library()
{
    libtest::use_temporary_library();
    return *core2::dbo_manager::instance().dbo(0);
}

// Each test seeds a library of its own: the process's library is emptied before it.
class empty_library : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(libtest::empty_library(library())); }
};
using SongListSource = empty_library;
using SqlSources = empty_library;
using ClickedPlace = empty_library;
using ReadAhead = empty_library;
using RandomOrder = empty_library;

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

TEST_F(SongListSource, PlaysFromTheStartAndPassesByIdsThatNoLongerLoad)
{
    auto ids = libtest::seed_library(library(), {}).songs;
    std::vector<std::int64_t> list{ids[4], ids[9], ids[2]};
    core2::songlist_music_source from_second(list.cbegin(), list.cend(), 1, false);
    EXPECT_EQ(from_second.kind_name(), "list");
    EXPECT_EQ(from_second.mode_name(), "ordered");
    EXPECT_EQ(ids_of(drain(from_second)), (std::vector<std::int64_t>{ids[9], ids[2]}));

    // A song that left the library after the list was made (the cleaner removed its row), and
    // an id the library never had: the list plays on past them.
    ASSERT_TRUE(library().exec("DELETE FROM playlist_songs WHERE pls_song_id = " + std::to_string(ids[1])));
    ASSERT_TRUE(library().exec("DELETE FROM songs WHERE song_id = " + std::to_string(ids[1])));
    std::vector<std::uint32_t> narrow{std::uint32_t(ids[0]), std::uint32_t(ids[1]), 999999, std::uint32_t(ids[3]),
                                      999998};
    core2::songlist_music_source gap(narrow.data(), narrow.data() + narrow.size(), 0, false);
    ASSERT_TRUE(gap.next("complete"));
    EXPECT_EQ(gap.current_song().id, ids[0]);
    EXPECT_EQ(gap.current_song().file_name, "/music/song-0000000.mp3");
    auto upcoming = gap.peek();
    ASSERT_TRUE(upcoming.has_value());
    EXPECT_EQ(upcoming->id, ids[3]);
    EXPECT_EQ(gap.current_song().id, ids[0]); // a peek moves nothing
    EXPECT_EQ(ids_of(drain(gap)), (std::vector<std::int64_t>{ids[3]}));
    EXPECT_FALSE(gap.peek().has_value());
    EXPECT_EQ(gap.current_song().id, ids[3]); // the end keeps the last song
}

TEST_F(SongListSource, ShuffledPlaysEveryIdOnceWhateverTheStart)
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

TEST_F(SqlSources, OrderAndCountPerSource)
{
    auto ids = libtest::seed_library(library(), {});
    const std::string join = core2::sql_music_source::songs_select;

    core2::all_songs_music_source all(5, 0, 100);
    EXPECT_EQ(ids_of(drain(all)),
              query_ids(join +
                        " ORDER BY songs.song_title, artists.artist_name, albums.album_name, songs.song_id"));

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
                        " ORDER BY songs.song_track, songs.song_id"));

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
TEST_F(SqlSources, ArtistIdsBeyond32Bits)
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

std::vector<std::int64_t> first_column(const std::string& sql)
{
    return libtest::first_column(library(), sql);
}

// An album holding songs of the artist; 0 when there is none.
std::int64_t album_of(std::int64_t artist)
{
    const std::vector<std::int64_t> albums = first_column(
        "SELECT song_album_id FROM songs WHERE song_album_id NOT NULL AND song_artist_id = " +
        std::to_string(artist));
    return albums.empty() ? 0 : albums.front();
}

// Copies of a song under new file names: songs that tie with it on every sort key of its lists.
void add_copies(std::int64_t id, int copies)
{
    for (int i = 0; i < copies; ++i)
        ASSERT_TRUE(library().exec(
            "INSERT INTO songs (song_filename, song_title, song_track, song_artist_id, song_album_id) SELECT "
            "song_filename || '.copy" +
            std::to_string(i) +
            "', song_title, song_track, song_artist_id, song_album_id FROM songs WHERE song_id = " +
            std::to_string(id)));
}

// A source over one of the library lists, and the SQL text the list reads its songs with.
struct ListCase
{
    const char* name;
    std::function<std::unique_ptr<core2::sql_music_source>()> source;
    std::string list;
};

std::vector<ListCase> list_cases(std::int64_t artist, std::int64_t album)
{
    using statement_cache_kind = statement_cache::view_kind;
    namespace reads = core2::reads;
    return {
        {"songs",
         [] {
             return std::make_unique<core2::all_songs_music_source>(music_source_interface::kind_list, 0, 7);
         },
         statement_cache::text(statement_cache_kind::songs)},
        {"artist", [artist] { return std::make_unique<core2::artist_music_source>(artist, 0, 7); },
         std::string(reads::song_join) + reads::songs_of_artist + std::to_string(artist) +
             reads::by_title_artist_album},
        {"album", [album] { return std::make_unique<core2::album_music_source>(album, 0, 7); },
         std::string(reads::song_join) + reads::songs_of_album + std::to_string(album) + reads::by_track},
    };
}

// The songs list and the artist's and album's songs, with songs that tie on every key and songs
// without an album: each source plays its list's order, and the place of every song is its row.
TEST_F(ClickedPlace, EverySongOfAListIsAtItsRowTiesIncluded)
{
    auto ids = libtest::seed_library(library(), {.artists = 5, .albums = 6, .songs = 90});
    const std::int64_t artist = ids.artists[2];
    const std::int64_t album = album_of(artist);
    ASSERT_NE(album, 0);
    // Ties in the album (same track) and in the artist's songs (same title and album), with and
    // without an album.
    add_copies(first_column("SELECT song_id FROM songs WHERE song_album_id = " + std::to_string(album) +
                            " AND song_artist_id = " + std::to_string(artist))
                   .at(0),
               2);
    add_copies(first_column("SELECT song_id FROM songs WHERE song_album_id ISNULL AND song_artist_id = " +
                            std::to_string(artist))
                   .at(0),
               2);
    for (const ListCase& c : list_cases(artist, album)) {
        SCOPED_TRACE(c.name);
        auto source = c.source();
        const std::vector<std::int64_t> played = ids_of(drain(*source));
        ASSERT_GT(played.size(), 5u);
        EXPECT_EQ(played, first_column(c.list));
        for (std::size_t row = 0; row < played.size(); ++row)
            EXPECT_EQ(source->place_of({played[row], 0, -1}), static_cast<int>(row))
                << "song " << played[row];
    }
}

// The list was read before a song was added above the clicked one, or one above it removed:
// the place is the song's row in the library as it is now; a song the list no longer holds
// has none.
TEST_F(ClickedPlace, IsTheSongsRowAfterAChangeAboveIt)
{
    auto ids = libtest::seed_library(library(), {.artists = 5, .albums = 6, .songs = 90});
    const std::int64_t artist = ids.artists[1];
    const std::int64_t album = album_of(artist);
    ASSERT_NE(album, 0);
    for (const ListCase& c : list_cases(artist, album)) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> before = ids_of(drain(*c.source()));
        ASSERT_GT(before.size(), 4u);
        const std::size_t clicked_row = before.size() / 2;
        const std::int64_t clicked = before[clicked_row];
        // First by title and by track.
        const std::int64_t added = libtest::add_song(library(), "  added first", artist, album, -5);
        ASSERT_NE(added, 0);
        auto source = c.source();
        EXPECT_EQ(source->place_of({clicked, static_cast<int>(clicked_row), -1}),
                  static_cast<int>(clicked_row) + 1);
        ASSERT_TRUE(library().exec("DELETE FROM songs WHERE song_id IN (" + std::to_string(added) + ", " +
                                   std::to_string(before[0]) + ")"));
        EXPECT_EQ(source->place_of({clicked, static_cast<int>(clicked_row), -1}),
                  static_cast<int>(clicked_row) - 1);
        EXPECT_EQ(source->place_of({before[0], 0, -1}), -1);
    }
}

// A playlist holds songs twice: the entry clicked is the one with as many entries of its song
// above it as the list showed, wherever entries were added or removed above it; without that
// count, the song's entry nearest to the row.
TEST_F(ClickedPlace, OfAPlaylistEntryIsThatEntrysPlace)
{
    auto ids = libtest::seed_library(library(), {.songs = 60, .playlists = 1, .songs_per_playlist = 12});
    const std::int64_t playlist = ids.playlists[0];
    const std::string entries =
        "SELECT pls_song_id FROM playlist_songs WHERE pls_playlist_id = " + std::to_string(playlist) +
        " ORDER BY pls_song_order";
    const std::vector<std::int64_t> shown = first_column(entries);
    auto same_above = [&](std::size_t row) {
        return static_cast<int>(
            std::count(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(row), shown[row]));
    };
    // The seeded playlist repeats its fourth song at once.
    ASSERT_EQ(shown.size(), 12u);
    ASSERT_EQ(shown[3], shown[4]);
    core2::playlist_music_source source(playlist, 0, 5);
    EXPECT_EQ(ids_of(drain(source)), shown);
    for (std::size_t row = 0; row < shown.size(); ++row) {
        EXPECT_EQ(source.place_of({shown[row], static_cast<int>(row), same_above(row)}),
                  static_cast<int>(row));
        EXPECT_EQ(source.place_of({shown[row], static_cast<int>(row), -1}), static_cast<int>(row));
    }

    const std::int64_t other = ids.songs[59];
    auto entry = [&](int row) {
        return core2::clicked_entry{shown[static_cast<std::size_t>(row)], row, same_above(row)};
    };
    // Two entries added above.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(library().exec(
            "INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, pls_song_order) VALUES (" +
            std::to_string(playlist) + ", " + std::to_string(other) + ", 1)"));
    EXPECT_EQ(source.place_of(entry(4)), 6);
    EXPECT_EQ(source.place_of(entry(3)), 5);
    EXPECT_EQ(source.place_of(entry(9)), 11);
    // Those two and the first entry removed.
    ASSERT_TRUE(library().exec("DELETE FROM playlist_songs WHERE pls_playlist_id = " +
                               std::to_string(playlist) + " AND pls_song_order = 3"));
    ASSERT_TRUE(library().exec("DELETE FROM playlist_songs WHERE pls_playlist_id = " +
                               std::to_string(playlist) + " AND pls_song_order = 1"));
    ASSERT_TRUE(library().exec("DELETE FROM playlist_songs WHERE pls_playlist_id = " +
                               std::to_string(playlist) + " AND pls_song_order = 1"));
    ASSERT_EQ(first_column(entries), std::vector<std::int64_t>(shown.begin() + 1, shown.end()));
    EXPECT_EQ(source.place_of(entry(4)), 3);
    EXPECT_EQ(source.place_of(entry(3)), 2);
    EXPECT_EQ(source.place_of(entry(9)), 8);
    EXPECT_EQ(source.place_of({other, 0, -1}), -1);
}

// Counts the statements run on the calling thread's connection to the library while it lives.
class statements_on_this_thread
{
public:
    statements_on_this_thread() : handle_(core2::dbo_manager::instance().dbo(0)->connection().handle())
    {
        sqlite3_trace_v2(
            handle_, SQLITE_TRACE_STMT,
            [](unsigned, void* self, void*, void*) {
                ++static_cast<statements_on_this_thread*>(self)->count;
                return 0;
            },
            this);
    }
    ~statements_on_this_thread() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    statements_on_this_thread(const statements_on_this_thread&) = delete;
    statements_on_this_thread& operator=(const statements_on_this_thread&) = delete;

    int count = 0;

private:
    sqlite3* handle_;
};

// The library lists, with ties (copies of a song, with and without an album), and a playlist
// that holds songs twice (one of them at once again).
std::vector<ListCase> lists_with_ties_and_repeats(const libtest::library_ids& ids)
{
    const std::int64_t artist = ids.artists[2];
    const std::int64_t album = album_of(artist);
    EXPECT_NE(album, 0);
    const std::string songs_of = " AND song_artist_id = " + std::to_string(artist);
    add_copies(first_column("SELECT song_id FROM songs WHERE song_album_id = " + std::to_string(album) + songs_of)
                   .at(0),
               2);
    add_copies(first_column("SELECT song_id FROM songs WHERE song_album_id ISNULL" + songs_of).at(0), 2);
    std::vector<ListCase> cases = list_cases(artist, album);
    const std::int64_t playlist = ids.playlists.at(0);
    cases.push_back({"playlist",
                     [playlist] { return std::make_unique<core2::playlist_music_source>(playlist, 0, 7); },
                     "SELECT pls_song_id FROM playlist_songs INNER JOIN songs ON pls_song_id = song_id WHERE "
                     "pls_playlist_id = " +
                         std::to_string(playlist) + " ORDER BY pls_song_order"});
    return cases;
}

// How many times the song at the row stands above it.
int same_song_above(const std::vector<std::int64_t>& list, std::size_t row)
{
    return static_cast<int>(std::count(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(row), list[row]));
}

// Each list plays in its order across pages of 7 songs, and once the song after the one that
// plays is prepared, next() reads nothing from the library on the caller's thread: not at a
// page boundary, not after a click, where the song that follows the clicked one comes next.
TEST_F(ReadAhead, NextReadsNothingOnTheCallersThreadAtPageBoundariesAndAfterAClick)
{
    auto ids = libtest::seed_library(library(), {.artists = 5, .albums = 6, .songs = 90, .playlists = 1,
                                                 .songs_per_playlist = 30});
    for (const ListCase& c : lists_with_ties_and_repeats(ids)) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> list = first_column(c.list);
        ASSERT_GT(list.size(), 15u);
        auto source = c.source();
        std::vector<std::int64_t> played;
        ASSERT_TRUE(source->next("skip"));
        played.push_back(source->current_song().id);
        for (;;) {
            source->wait_for_read_ahead();
            statements_on_this_thread statements;
            const bool more = source->next("skip");
            EXPECT_EQ(statements.count, 0) << "song " << played.size();
            if (!more)
                break;
            played.push_back(source->current_song().id);
        }
        EXPECT_EQ(played, list);

        // A click whose list told how many times the song stands above the row, and one that
        // did not (the song's entry nearest to the row is taken).
        for (std::size_t row : {std::size_t(0), std::size_t(6), std::size_t(7), list.size() / 2, list.size() - 1})
            for (int above : {same_song_above(list, row), -1}) {
                SCOPED_TRACE(testing::Message() << "row " << row << ", above " << above);
                auto clicked = c.source();
                clicked->start_with_clicked({list[row], static_cast<int>(row), above});
                ASSERT_TRUE(clicked->next("jump"));
                EXPECT_EQ(clicked->current_song().id, list[row]);
                clicked->wait_for_read_ahead();
                statements_on_this_thread statements;
                const bool more = clicked->next("skip");
                EXPECT_EQ(statements.count, 0);
                if (row + 1 < list.size()) {
                    ASSERT_TRUE(more);
                    EXPECT_EQ(clicked->current_song().id, list[row + 1]);
                } else {
                    EXPECT_FALSE(more);
                }
            }
    }
}

// A source of the list that plays the song at row 5, the song after it prepared; `before`: the
// list as it was then.
void play_row_5(const ListCase& c, std::vector<std::int64_t>& before,
                std::unique_ptr<core2::sql_music_source>& source)
{
    before = first_column(c.list);
    ASSERT_GT(before.size(), 13u);
    source = c.source();
    for (int i = 0; i <= 5; ++i)
        ASSERT_TRUE(source->next("skip"));
    ASSERT_EQ(source->current_song().id, before[5]);
    source->wait_for_read_ahead();
}

// While a song plays, songs ahead of it are deleted (the one prepared to follow it among them)
// and songs are added above and below it: what follows is the list as the library is now,
// from the song after the one playing, and no deleted song plays.
TEST_F(ReadAhead, ALibraryChangeDuringASongPlaysNoDeletedSong)
{
    auto ids = libtest::seed_library(library(), {.artists = 5, .albums = 6, .songs = 90, .playlists = 1,
                                                 .songs_per_playlist = 30});
    for (const ListCase& c : lists_with_ties_and_repeats(ids)) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> before;
        std::unique_ptr<core2::sql_music_source> source;
        ASSERT_NO_FATAL_FAILURE(play_row_5(c, before, source));
        const std::int64_t playing = before[5];

        // The next song, one on the next page (of 7) and one on the page after.
        std::set<std::int64_t> deleted;
        for (std::size_t row : {6, 8, 12})
            if (before[row] != playing)
                deleted.insert(before[row]);
        std::string in;
        for (std::int64_t id : deleted)
            in += (in.empty() ? "" : ", ") + std::to_string(id);
        ASSERT_TRUE(library().exec("DELETE FROM songs WHERE song_id IN (" + in + ")"));
        const core2::song_metadata shown = source->current_song();
        ASSERT_NE(libtest::add_song(library(), "  added first", shown.artist_id, shown.album_id, -5), 0);
        ASSERT_NE(libtest::add_song(library(), "~ added last", shown.artist_id, shown.album_id, 900), 0);
        source->wait_for_read_ahead();

        // The entry playing, where it is now: in a playlist, below the entries above it that are
        // left; in the other lists, its song's row.
        const std::vector<std::int64_t> after = first_column(c.list);
        auto at = std::find(after.begin(), after.end(), playing);
        if (c.name == std::string("playlist"))
            at = after.begin() + std::count_if(before.begin(), before.begin() + 5,
                                               [&](std::int64_t id) { return deleted.count(id) == 0; });
        ASSERT_NE(at, after.end());
        ASSERT_EQ(*at, playing);
        const std::vector<std::int64_t> rest = ids_of(drain(*source));
        EXPECT_EQ(rest, std::vector<std::int64_t>(at + 1, after.end()));
        for (std::int64_t id : rest)
            EXPECT_EQ(deleted.count(id), 0u) << "deleted song " << id << " played";
    }
}

// While the song at row 5 plays and the song after it is prepared, the library changes: the
// prepared song moves to the end of the list (a playlist: its entry is removed) or to its top, its file is
// renamed, a song comes right after the playing one, or the playing song itself moves to the top
// or is deleted. What follows is the list as the library is then, from the song
// after the playing one (after its last place when it is gone), each song with its record as it
// is then, to the end of the list.
TEST_F(ReadAhead, WhatFollowsASongIsTheListAsTheLibraryIsWhenTheSongEnds)
{
    auto ids = libtest::seed_library(
        library(), {.artists = 5, .albums = 6, .songs = 90, .playlists = 1, .songs_per_playlist = 30});
    const std::string playlist = std::to_string(ids.playlists.at(0));
    struct change
    {
        const char* name;
        // In a list by its songs' keys, and in a playlist where it differs; $playing and
        // $prepared stand for those songs' ids.
        std::string keyed, listed;
    };
    const change changes[] = {
        {"the prepared song moves to the end",
         "UPDATE songs SET song_title = '~~ moved', song_track = 100000 WHERE song_id = $prepared",
         "DELETE FROM playlist_songs WHERE pls_playlist_id = " + playlist + " AND pls_song_order = 7"},
        {"the prepared song moves to the top",
         "UPDATE songs SET song_title = '  moved', song_track = -5 WHERE song_id = $prepared", ""},
        {"the prepared song's file is renamed",
         "UPDATE songs SET song_filename = song_filename || '.renamed' WHERE song_id = $prepared", ""},
        {"a song comes right after the playing one",
         "INSERT INTO songs (song_filename, song_title, song_track, song_artist_id, song_album_id) SELECT "
         "song_filename || '.copy', song_title, song_track, song_artist_id, song_album_id FROM songs WHERE "
         "song_id = $playing",
         "UPDATE playlist_songs SET pls_song_order = pls_song_order + 1000 WHERE pls_playlist_id = " +
             playlist +
             " AND pls_song_order >= 7; UPDATE playlist_songs SET pls_song_order = pls_song_order - 999 "
             "WHERE "
             "pls_playlist_id = " +
             playlist +
             " AND pls_song_order > 1000; INSERT INTO playlist_songs (pls_playlist_id, pls_song_id, "
             "pls_song_order) VALUES (" +
             playlist + ", " + std::to_string(ids.songs.at(0)) + ", 7)"},
        {"the playing song moves to the top",
         "UPDATE songs SET song_title = '  moved', song_track = -5 WHERE song_id = $playing", ""},
        {"the playing song is deleted", "DELETE FROM songs WHERE song_id = $playing",
         "DELETE FROM playlist_songs WHERE pls_playlist_id = " + playlist + " AND pls_song_order = 6"},
    };
    auto with_songs = [](std::string text, std::int64_t playing, std::int64_t prepared) {
        for (auto [name, id] : {std::pair{"$playing", playing}, std::pair{"$prepared", prepared}})
            for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, std::string(name).size(), std::to_string(id));
        return text;
    };
    const std::vector<ListCase> cases = lists_with_ties_and_repeats(ids);
    for (const change& ch : changes)
        for (const ListCase& c : cases) {
            SCOPED_TRACE(testing::Message() << ch.name << ", " << c.name);
            const bool in_playlist = c.name == std::string("playlist");
            std::vector<std::int64_t> before;
            std::unique_ptr<core2::sql_music_source> source;
            ASSERT_NO_FATAL_FAILURE(play_row_5(c, before, source));
            const std::int64_t playing = before[5];

            std::string text =
                with_songs(in_playlist && !ch.listed.empty() ? ch.listed : ch.keyed, playing, before[6]);
            ASSERT_TRUE(library().exec(text)) << text;
            source->wait_for_read_ahead();

            // The songs after the playing entry where it is now; when it is gone, after its
            // last place.
            const std::vector<std::int64_t> after = first_column(c.list);
            auto next = in_playlist ? after.begin() + 5 : std::find(after.begin(), after.end(), playing);
            if (next == after.end() || *next != playing)
                next = in_playlist ? next : std::find(after.begin(), after.end(), before[6]);
            else
                ++next;
            ASSERT_NE(next, after.end());
            const std::vector<core2::song_metadata> rest = drain(*source);
            EXPECT_EQ(ids_of(rest), std::vector<std::int64_t>(next, after.end()));
            for (const core2::song_metadata& song : rest) {
                core2::song_row row;
                ASSERT_TRUE(library().query_one(
                    "SELECT * FROM songs WHERE song_id = " + std::to_string(song.id), row));
                EXPECT_EQ(song.file_name, row.song_filename) << "song " << song.id;
            }
        }
}

// Songs without a first sort key (no title; in an album, no track) come first in their lists,
// tied among them by the keys after it, some of which are missing too (no artist name, no
// album). While any of them plays, its page reaching past them, the settings are saved (a
// library change): what follows is the rest of the list in its order, those songs included.
TEST_F(ReadAhead, SongsWithoutAFirstSortKeyFollowThePlayingOneAfterALibraryChange)
{
    auto ids = libtest::seed_library(library(), {.artists = 5, .albums = 6, .songs = 90, .playlists = 0});
    const std::int64_t artist = ids.artists[2];
    const std::int64_t album = album_of(artist);
    ASSERT_NE(album, 0);
    ASSERT_TRUE(library().exec("INSERT INTO artists (artist_name) VALUES (NULL)"));
    const std::int64_t nameless =
        first_column("SELECT artist_id FROM artists WHERE artist_name ISNULL").at(0);
    const std::string a = std::to_string(artist), b = std::to_string(album), n = std::to_string(nameless);
    // Title, track, artist and album of each.
    const std::string keyless_songs[] = {
        "NULL, NULL, " + a + ", " + b,
        "NULL, 3, " + a + ", " + b,
        "NULL, NULL, " + a + ", NULL",
        "NULL, NULL, " + a + ", " + b,
        "NULL, 2, " + n + ", NULL",
        "'Untracked', NULL, " + a + ", " + b,
        "'  untracked', NULL, " + a + ", " + b,
    };
    for (std::size_t i = 0; i < std::size(keyless_songs); ++i)
        ASSERT_TRUE(
            library().exec("INSERT INTO songs (song_filename, song_title, song_track, song_artist_id, "
                           "song_album_id) VALUES ('/keyless/" +
                           std::to_string(i) + "', " + keyless_songs[i] + ")"));
    int saves = 0;
    for (const ListCase& c : list_cases(artist, album)) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> list = first_column(c.list);
        const std::string first_key = c.name == std::string("album") ? "song_track" : "song_title";
        // Those songs come first.
        const std::vector<std::int64_t> without_key =
            first_column("SELECT song_id FROM songs WHERE " + first_key + " ISNULL");
        std::size_t keyless = 0;
        while (keyless < list.size() &&
               std::find(without_key.begin(), without_key.end(), list[keyless]) != without_key.end())
            ++keyless;
        ASSERT_GE(keyless, 4u);
        ASSERT_GT(list.size(), 2 * keyless + 2);
        // Every song without the key plays, then the first song with one.
        for (std::size_t row = 0; row <= keyless; ++row) {
            SCOPED_TRACE(testing::Message() << "row " << row);
            auto source = c.source();
            for (std::size_t i = 0; i <= row; ++i)
                ASSERT_TRUE(source->next("skip"));
            ASSERT_EQ(source->current_song().id, list[row]);
            source->wait_for_read_ahead();
            ASSERT_TRUE(core2::settings_store::instance().set("volume", std::to_string(++saves), true));
            source->wait_for_read_ahead();
            EXPECT_EQ(
                ids_of(drain(*source)),
                std::vector<std::int64_t>(list.begin() + static_cast<std::ptrdiff_t>(row) + 1, list.end()));
        }
    }
}

// The playlist `s0 s1 T s3 s4 s5 s6 s7 T s9 s10` plays its first T (played through from its top,
// or clicked) while entries of T come and go, and then entries after it: it goes on after the
// playing entry itself, and once that is removed, after its place then.
TEST_F(ReadAhead, APlaylistGoesOnAfterThePlayingEntryWhateverEntriesOfItsSongComeAndGo)
{
    auto ids = libtest::seed_library(library(), {.songs = 30, .playlists = 0});
    ASSERT_TRUE(library().exec("INSERT INTO playlists (playlist_name) VALUES ('Twice')"));
    const std::string playlist =
        std::to_string(first_column("SELECT playlist_id FROM playlists WHERE playlist_name = 'Twice'").at(0));
    const std::int64_t twice = ids.songs[20];
    std::vector<std::int64_t> entries;
    for (std::size_t i = 0; i <= 10; ++i)
        entries.push_back(i == 2 || i == 8 ? twice : ids.songs[i]);
    const std::string remove_at =
        "DELETE FROM playlist_songs WHERE pls_playlist_id = " + playlist + " AND pls_song_order = ";
    const std::string add_twice_at_top =
        "INSERT INTO playlist_songs VALUES (" + playlist + ", " + std::to_string(twice) + ", 1)";
    // The id of the playing entry goes to a new entry of another song (as the id of the last
    // entry added does once that entry is removed).
    const std::string id_to_another_song =
        "BEGIN; CREATE TEMP TABLE gone AS SELECT _ROWID_ AS id FROM playlist_songs WHERE pls_playlist_id = " +
        playlist + " AND pls_song_order = 3; " + remove_at +
        "3; INSERT INTO playlist_songs (_ROWID_, pls_playlist_id, pls_song_id, pls_song_order) SELECT id, " +
        playlist + ", " + std::to_string(ids.songs[25]) + ", 1 FROM gone; DROP TABLE gone; COMMIT";
    struct change
    {
        const char* name;
        // Each step is a library change of its own; what follows then, as rows of the playlist
        // before the change.
        std::vector<std::string> steps;
        std::vector<std::size_t> rest;
    };
    const change changes[] = {
        {"the playing entry is removed", {remove_at + "3"}, {3, 4, 5, 6, 7, 8, 9, 10}},
        {"an entry of its song is added at the top", {add_twice_at_top}, {3, 4, 5, 6, 7, 8, 9, 10}},
        {"the second entry of its song is removed", {remove_at + "9"}, {3, 4, 5, 6, 7, 9, 10}},
        {"the playing entry is removed, an entry of its song added at the top, then the entry after it "
         "removed",
         {remove_at + "3", add_twice_at_top, remove_at + "4"},
         {4, 5, 6, 7, 8, 9, 10}},
        {"the playing entry is removed and its id given to an entry of another song at the top",
         {id_to_another_song},
         {3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const bool clicked : {false, true})
        for (const change& ch : changes) {
            SCOPED_TRACE(testing::Message() << ch.name << (clicked ? ", clicked" : ", played from the top"));
            ASSERT_TRUE(library().exec("DELETE FROM playlist_songs WHERE pls_playlist_id = " + playlist));
            for (std::size_t i = 0; i < entries.size(); ++i)
                ASSERT_TRUE(library().exec("INSERT INTO playlist_songs VALUES (" + playlist + ", " +
                                           std::to_string(entries[i]) + ", " + std::to_string(i + 1) + ")"));
            core2::playlist_music_source source(std::stoll(playlist), 0, 7);
            if (clicked) {
                source.start_with_clicked({twice, 2, 0});
                ASSERT_TRUE(source.next("jump"));
            } else {
                for (int i = 0; i < 3; ++i)
                    ASSERT_TRUE(source.next("skip"));
            }
            ASSERT_EQ(source.current_song().id, twice);
            source.wait_for_read_ahead();
            for (const std::string& step : ch.steps) {
                ASSERT_TRUE(library().exec(step)) << step;
                source.wait_for_read_ahead();
            }
            std::vector<std::int64_t> rest;
            for (std::size_t row : ch.rest)
                rest.push_back(entries[row]);
            EXPECT_EQ(ids_of(drain(source)), rest);
        }
}

// Marks that a statement of the source's read-ahead has begun reading its list.
std::atomic<bool> list_read_begun{false};

void mark_list_read(sqlite3_context* context, int, sqlite3_value**)
{
    list_read_begun = true;
    sqlite3_result_int(context, 1);
}

int add_mark_function(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "list_read_begun", 0, SQLITE_UTF8, nullptr, mark_list_read, nullptr,
                                   nullptr);
}

// A list whose condition takes as long as a sort of a very large library: billions of steps.
class SlowList : public core2::all_songs_music_source
{
public:
    SlowList() : all_songs_music_source(kind_list, 0, 100) {}
    std::string filter() override
    {
        return "(SELECT count(*) FROM (WITH RECURSIVE n(x) AS (SELECT list_read_begun() UNION ALL SELECT x + 1 "
               "FROM n LIMIT 5000000000) SELECT x FROM n)) > 0";
    }
};

// A source destroyed while its read-ahead reads the list stops the read instead of waiting for
// its end.
TEST_F(ReadAhead, DestroyingASourceStopsItsReadAhead)
{
    libtest::seed_library(library(), {.songs = 30});
    list_read_begun = false;
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(add_mark_function)), SQLITE_OK);
    auto source = std::make_unique<SlowList>();
    source->reset(0);
    for (int i = 0; i < 6000 && !list_read_begun; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(add_mark_function));
    ASSERT_TRUE(list_read_begun);
    auto destroyed = std::async(std::launch::async, [&source] { source.reset(); });
    EXPECT_EQ(destroyed.wait_for(std::chrono::minutes(2)), std::future_status::ready);
}

// Holds the reads of a list's whole order: a source whose order calls list_order_gate() waits
// there (for two minutes at most) while the gate is closed.
struct order_gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    bool entered = false;

    void set_open(bool value)
    {
        {
            std::lock_guard lock(mutex);
            open = value;
            entered = false;
        }
        changed.notify_all();
    }
};
order_gate gate;

void pass_order_gate(sqlite3_context* context, int, sqlite3_value**)
{
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait_for(lock, std::chrono::minutes(2), [] { return gate.open; });
    sqlite3_result_int(context, 0);
}

int add_gate_function(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "list_order_gate", 0, SQLITE_UTF8, nullptr, pass_order_gate, nullptr,
                                   nullptr);
}

// A library list whose whole order is read through the gate.
template <class List> class gated : public List
{
public:
    using List::List;
    std::string order() const override { return "list_order_gate(), " + List::order(); }
};

// Opens the gate when it goes (before the source that waits there).
struct gate_opener
{
    ~gate_opener() { gate.set_open(true); }
};

// After a click on any row of a list (top, middle, end; songs that tie on every key, songs
// without an album), the songs after the clicked one, a page of them, come in the list's order
// while the whole order of the list cannot be read yet; once it is, the rest of the list follows.
// A song of that page deleted meanwhile does not play, and the rest of the list comes without the
// list's whole order.
TEST_F(ReadAhead, TheSongsAfterAClickComeBeforeTheListsOrderIsRead)
{
    auto ids = libtest::seed_library(
        library(), {.artists = 5, .albums = 6, .songs = 90, .playlists = 1, .songs_per_playlist = 30});
    std::vector<ListCase> cases = lists_with_ties_and_repeats(ids);
    cases.pop_back(); // a playlist is read by its stored positions
    const std::int64_t artist = ids.artists[2];
    const std::int64_t album = album_of(artist);
    // Songs that tie on title and artist, one without an album and one with; in the album, two
    // songs without a track.
    ASSERT_TRUE(library().exec(
        "INSERT INTO songs (song_filename, song_title, song_track, song_artist_id, song_album_id) SELECT "
        "song_filename || '.album', song_title, song_track, song_artist_id, " +
        std::to_string(album) + " FROM songs WHERE song_album_id ISNULL AND song_artist_id = " +
        std::to_string(artist) + " LIMIT 1"));
    for (const char* copy : {".untracked0", ".untracked1"})
        ASSERT_TRUE(library().exec(
            "INSERT INTO songs (song_filename, song_title, song_artist_id, song_album_id) SELECT song_filename || '" +
            std::string(copy) + "', song_title, song_artist_id, song_album_id FROM songs WHERE song_album_id = " +
            std::to_string(album) + " AND song_track NOT NULL LIMIT 1"));
    cases[0].source = [] {
        return std::make_unique<gated<core2::all_songs_music_source>>(music_source_interface::kind_list, 0,
                                                                      7);
    };
    cases[1].source = [artist] { return std::make_unique<gated<core2::artist_music_source>>(artist, 0, 7); };
    cases[2].source = [album] { return std::make_unique<gated<core2::album_music_source>>(album, 0, 7); };
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(add_gate_function)), SQLITE_OK);
    struct cancel_gate_function
    {
        ~cancel_gate_function()
        {
            sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(add_gate_function));
        }
    } cancel;
    constexpr std::size_t page = 7;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> list = first_column(c.list);
        ASSERT_GT(list.size(), 2 * page);
        for (std::size_t row = 0; row < list.size(); ++row) {
            SCOPED_TRACE(testing::Message() << "row " << row);
            auto source = c.source();
            gate.set_open(false);
            gate_opener opener;
            source->start_with_clicked({list[row], static_cast<int>(row), -1});
            ASSERT_TRUE(source->next("jump"));
            EXPECT_EQ(source->current_song().id, list[row]);
            auto after = std::async(std::launch::async, [&source] { return source->next("skip"); });
            if (after.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
                ADD_FAILURE() << "the song after the clicked one waits for the list's whole order";
                gate.set_open(true);
                after.get();
                return;
            }
            // The rest of the page after the clicked song, as far as the list goes.
            const std::size_t shown = std::min(page, list.size() - row - 1);
            std::vector<std::int64_t> played;
            if (after.get()) {
                played.push_back(source->current_song().id);
                while (played.size() < shown && played.back() == list[row + played.size()] &&
                       source->next("skip"))
                    played.push_back(source->current_song().id);
            }
            EXPECT_EQ(played,
                      std::vector<std::int64_t>(list.begin() + static_cast<std::ptrdiff_t>(row) + 1,
                                                list.begin() + static_cast<std::ptrdiff_t>(row + 1 + shown)));
            if (HasFailure())
                return;
            gate.set_open(true);
            for (const core2::song_metadata& song : drain(*source))
                played.push_back(song.id);
            EXPECT_EQ(played, std::vector<std::int64_t>(list.begin() + static_cast<std::ptrdiff_t>(row) + 1,
                                                        list.end()));
        }

        // The song after the clicked one is deleted once it is prepared, before it plays. The
        // songs after it are found by their keys: the list's whole order is never read.
        const std::size_t row = list.size() / 2;
        gate.set_open(true);
        auto source = c.source();
        source->start_with_clicked({list[row], static_cast<int>(row), -1});
        ASSERT_TRUE(source->next("jump"));
        source->wait_for_read_ahead();
        ASSERT_TRUE(library().exec("DELETE FROM songs WHERE song_id = " + std::to_string(list[row + 1])));
        source->wait_for_read_ahead();
        EXPECT_EQ(ids_of(drain(*source)),
                  std::vector<std::int64_t>(list.begin() + static_cast<std::ptrdiff_t>(row) + 2, list.end()));
        std::lock_guard lock(gate.mutex);
        EXPECT_FALSE(gate.entered) << "the list's whole order was read";
    }
}

std::set<std::int64_t> synced_ids()
{
    auto ids = query_ids("SELECT * FROM songs WHERE song_sp_id IS NOT NULL");
    return {ids.begin(), ids.end()};
}

TEST_F(RandomOrder, PlaysEveryLocalSongOnceWhenTheyFitOnePage)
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

TEST_F(RandomOrder, NeverEndsWithMoreThanTwoPagesAndConsecutivePagesShareNoSong)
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
