#include "core/player/music_history.h"
#include "player_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using playertest::memory_source;
using playertest::song;

struct counted_history
{
    counted_history()
    {
        history.connect_song_changed([this] { ++changed; });
        history.connect_source_exhausted([this] { ++exhausted; });
    }
    std::string current() const { return history.current_song().file_name; }

    core2::music_history history;
    int changed = 0;
    int exhausted = 0;
};

TEST(MusicHistory, NewHistoryHasNothing)
{
    counted_history h;
    EXPECT_EQ(h.current(), "");
    EXPECT_FALSE(h.history.has_source());
    EXPECT_FALSE(h.history.back("back"));
    EXPECT_FALSE(h.history.next("skip"));
    EXPECT_EQ(h.exhausted, 1);
    EXPECT_EQ(h.changed, 0);
    EXPECT_EQ(h.history.kind_name(), "");
}

TEST(MusicHistory, WalksBackAndForwardThroughTheSongsTaken)
{
    counted_history h;
    auto* source = new memory_source({song("A"), song("B"), song("C"), song("D")}, false,
                                     core2::music_source_interface::kind_album);
    h.history.set_source(source);
    EXPECT_EQ(h.history.kind_name(), "album");
    EXPECT_EQ(h.history.mode_name(), "ordered");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(h.history.next("jump"));
    EXPECT_EQ(h.current(), "C");

    // From the live end, the first back goes to the song before the one playing.
    const char* backs[] = {"B", "A"};
    for (const char* expected : backs) {
        ASSERT_TRUE(h.history.back("back"));
        EXPECT_EQ(h.current(), expected);
    }
    EXPECT_FALSE(h.history.back("back"));
    EXPECT_EQ(h.history.reason(), "back");

    ASSERT_TRUE(h.history.next("skip"));
    EXPECT_EQ(h.current(), "B");
    ASSERT_TRUE(h.history.next("skip"));
    EXPECT_EQ(h.current(), "C");
    EXPECT_EQ(source->reasons.size(), 3u); // walked through the list, not the source
    ASSERT_TRUE(h.history.next("complete"));
    EXPECT_EQ(h.current(), "D");
    EXPECT_EQ(source->reasons.back(), "complete");

    // Exhausted: the position stays, and every further call says so again.
    EXPECT_FALSE(h.history.next("complete"));
    EXPECT_FALSE(h.history.next("complete"));
    EXPECT_EQ(h.current(), "D");
    EXPECT_EQ(h.exhausted, 2);

    // Back from the live end again, and forward through the list in the order taken.
    ASSERT_TRUE(h.history.back("back"));
    EXPECT_EQ(h.current(), "C");
    ASSERT_TRUE(h.history.upcoming("skip"));
    EXPECT_EQ(h.history.upcoming("skip")->file_name, "D");
    ASSERT_TRUE(h.history.next("skip"));
    EXPECT_EQ(h.current(), "D");
    EXPECT_EQ(source->reasons.size(), 6u); // the list, not the source
    EXPECT_EQ(h.changed, 10);
}

TEST(MusicHistory, NewSourceEmptiesTheList)
{
    counted_history h;
    h.history.set_source(new memory_source({song("A"), song("B")}));
    h.history.next("jump");
    h.history.next("skip");
    h.history.set_source(new memory_source({song("X")}));
    EXPECT_EQ(h.current(), ""); // the new source has no current song yet
    EXPECT_FALSE(h.history.back("back"));
    EXPECT_EQ(h.history.reason(), "back");
    h.history.next("jump");
    EXPECT_EQ(h.current(), "X");
    EXPECT_TRUE(h.history.set_current_artwork_file_name(0, "cover.jpg"));
    EXPECT_EQ(h.history.current_song().artwork_file_name, "cover.jpg");
    EXPECT_FALSE(h.history.back("back")); // the only song taken: none before it
    EXPECT_EQ(h.current(), "X");
    EXPECT_EQ(h.history.current_song().artwork_file_name, "cover.jpg");
}

// A cover found for a song is written only while that song is still the current one: a
// reply that arrives after the player moved on must not land on the next song.
TEST(MusicHistory, ArtworkNameIsSetOnlyForTheCurrentSongsId)
{
    counted_history h;
    auto a = song("A");
    a.id = 7;
    auto b = song("B");
    b.id = 8;
    h.history.set_source(new memory_source({a, b}));
    EXPECT_FALSE(h.history.set_current_artwork_file_name(7, "early.jpg")); // nothing current yet
    h.history.next("jump");
    EXPECT_TRUE(h.history.set_current_artwork_file_name(7, "a.jpg"));
    EXPECT_EQ(h.history.current_song().artwork_file_name, "a.jpg");
    h.history.next("skip");
    EXPECT_FALSE(h.history.set_current_artwork_file_name(7, "late.jpg"));
    EXPECT_EQ(h.history.current_song().artwork_file_name, "");
    EXPECT_TRUE(h.history.set_current_artwork_file_name(8, "b.jpg"));
    EXPECT_EQ(h.history.current_song().artwork_file_name, "b.jpg");
}

// The song that follows, asked for ahead: a source that can tell it is not moved, so that the
// next next() gives what its list holds then; one that draws as it goes is asked at once, and
// the song it gave is kept for the next next() until it is let go.
TEST(MusicHistory, TheUpcomingSongIsTakenAheadOnlyFromASourceThatCannotTellIt)
{
    for (const bool peeking : {true, false}) {
        SCOPED_TRACE(peeking ? "a list" : "a source that draws");
        counted_history h;
        auto* source = new memory_source({song("A"), song("B"), song("C"), song("D")});
        source->peeking = peeking;
        h.history.set_source(source);
        h.history.next("jump");
        ASSERT_TRUE(h.history.upcoming("complete"));
        EXPECT_EQ(h.history.upcoming("complete")->file_name, "B");
        EXPECT_EQ(h.current(), "A");
        EXPECT_EQ(h.changed, 1);
        source->remove("B");
        ASSERT_TRUE(h.history.next("complete"));
        EXPECT_EQ(h.current(), peeking ? "C" : "B");

        h.history.upcoming("complete");
        h.history.forget_upcoming();
        ASSERT_TRUE(h.history.next("complete"));
        // The list gives its next song; the source that draws has let C go, as a draw not taken.
        EXPECT_EQ(h.current(), "D");
        EXPECT_EQ(source->reasons.size(), peeking ? 3u : 4u);
    }
}

// ---- action log ----------------------------------------------------------------------------

TEST(ActionLog, PostsAnUploadAfterEveryTenthListen)
{
    core2::action_log log;
    playertest::recorded_actions recorded(log);
    for (int i = 0; i < 25; ++i)
        log.record("s1", i, "list", "play", "ordered");
    EXPECT_EQ(recorded.uploads(), (std::vector<std::size_t>{10, 20}));
    auto listens = recorded.listens();
    ASSERT_EQ(listens.size(), 25u);
    EXPECT_EQ(listens[7], (playertest::listen{"s1", 7, "list", "play", "ordered"}));
}

TEST(ActionLog, TimeZoneOffsetIsStandardTimeInMinutes)
{
    const char* saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    struct zone
    {
        const char* tz;
        int minutes;
    } zones[] = {{"CET-1CEST,M3.5.0,M10.5.0/3", 60}, {"EST5EDT,M3.2.0,M11.1.0", -300}, {"UTC0", 0},
                 {"IST-5:30", 330}};
    for (const zone& z : zones) {
        setenv("TZ", z.tz, 1);
        tzset();
        const std::time_t winter = 1767268800; // 2026-01-01 12:00 UTC
        const std::time_t summer = 1782907200; // 2026-07-01 12:00 UTC
        EXPECT_EQ(core2::action_log::local_time_zone_offset(winter), z.minutes) << z.tz;
        EXPECT_EQ(core2::action_log::local_time_zone_offset(summer), z.minutes) << z.tz;
        EXPECT_EQ(core2::action_log().time_zone_offset(), z.minutes) << z.tz;
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
