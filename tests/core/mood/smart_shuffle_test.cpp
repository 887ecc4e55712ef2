/*
 * Drives the smart shuffle over small hand-built mood maps and checks which mood and which song an
 * advance lands on. A fixture test writes a map into its temporary folder, gets a manager for it
 * and builds a source from that manager and a seed song id. It then calls next() with a reason and
 * reads selection(), skip_heat() and current_song(). The two tests at the end work as a pair: one
 * starts the test program again as child processes, the other runs inside such a child and hands
 * its result back through a file named in the environment.
 */
#include "core/db/dbo_manager.h"
#include "core/player/smart_shuffle.h"
#include "mood_test_support.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace {

using core2::smart_shuffle_music_source;
using moodtest::map_of;

// 30 library songs; ids above 900000 are not in the library.
class SmartShuffle : public ::testing::Test
{
protected:
    void SetUp() override { s = moodtest::library_songs(); }

    std::int64_t song_of(smart_shuffle_music_source& source) { return source.current_song().id; }

    // A fixture member, so the folder outlives the managers and sources that a test body creates
    // over it.
    tavrolinde_test::temp_dir dir;
    std::vector<std::int64_t> s;
};

bool in(std::int64_t id, std::initializer_list<std::int64_t> ids)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(SmartShuffle, SkipsMoveToSimilarThenDifferentMoodsAndAnEndStays)
{
    // A mood is its songs followed by three lists of links, each link a mood index and a number.
    // Here mood 0 links to mood 1 in the first list and to mood 2 in the second, and mood 2 links
    // to mood 3 in the third, so the mood reached shows which list an advance used.
    auto manager = moodtest::manager_with(dir, map_of({
                                                   {{s[0], s[1], s[2]}, {{1, 0.9}}, {{2, 0.5}}, {}},
                                                   {{s[3], s[4]}, {}, {}, {}},
                                                   {{s[5], s[6]}, {}, {}, {{3, 0.1}}},
                                                   {{s[7], s[8], s[9]}, {}, {}, {}},
                                               }));
    smart_shuffle_music_source source(s[0], *manager);
    EXPECT_EQ(source.kind_name(), "smart shuffle");
    EXPECT_EQ(source.mode_name(), "random");
    EXPECT_EQ(source.selection().mood, 0);

    struct Step
    {
        const char* reason;
        unsigned heat;
        // The heat counts skips in a row and "complete" resets it. The first skip stays in mood 0,
        // the second takes the second list from mood 0 to mood 2, and the third takes the last
        // list from mood 2 to mood 3. The closing "complete" drops the heat from 3 to 0 without
        // leaving mood 3.
        int mood;
    } steps[] = {{"jump", 0, 0}, {"skip", 1, 0}, {"skip", 2, 2}, {"skip", 3, 3}, {"complete", 0, 3}};
    std::set<std::int64_t> mood3;
    for (const Step& step : steps) {
        ASSERT_TRUE(source.next(step.reason)) << step.reason;
        EXPECT_EQ(source.skip_heat(), step.heat) << step.reason;
        EXPECT_EQ(source.selection().mood, step.mood) << step.reason;
        const auto& songs = source.selection().songs;
        EXPECT_NE(std::find(songs.begin(), songs.end(), song_of(source)), songs.end()) << step.reason;
        if (step.mood == 3)
            mood3.insert(song_of(source));
    }
    // Mood 3 is entered by the third skip and kept by "complete". Two different ids show that the
    // second advance did not repeat the first song.
    EXPECT_EQ(mood3.size(), 2u); // the end of a song goes on within the mood
}

TEST_F(SmartShuffle, AUsedUpMoodGoesToASameMoodElseToARandomOneWithSongs)
{
    // Mood 0 links to both others in its first list. Mood 2 has no songs, so mood 1 is the one
    // that can follow.
    auto manager = moodtest::manager_with(dir, map_of({
                                                   {{s[0], s[1], s[2]}, {{1, 0.9}, {2, 0.8}}, {}, {}},
                                                   {{s[3], s[4]}, {}, {}, {}},
                                                   {{}, {}, {}, {}}, // no songs: never chosen
                                               }));
    smart_shuffle_music_source source(s[1], *manager);
    std::set<std::int64_t> first;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(source.next("complete"));
        first.insert(song_of(source));
    }
    // Three advances give three different songs, the seed s[1] among them, so the mood is used up
    // exactly when the fourth advance comes.
    EXPECT_EQ(first, (std::set<std::int64_t>{s[0], s[1], s[2]}));
    ASSERT_TRUE(source.next("complete"));
    EXPECT_EQ(source.selection().mood, 1);
    EXPECT_TRUE(in(song_of(source), {s[3], s[4]}));
    // Mood 1 has no links at all, so leaving it needs the random choice. One "complete" followed
    // by three skips, five times over, takes that choice through different heats, and the mood
    // without songs must not turn up in any of them.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(source.next(i % 4 == 0 ? "complete" : "skip"));
        EXPECT_NE(source.selection().mood, 2);
    }
}

TEST_F(SmartShuffle, MissingSongsEmptyMoodsAndEmptyMapsEndTheAdvanceSafely)
{
    // Songs that left the library are passed over.
    auto gaps = moodtest::manager_with(
        dir, map_of({{{900001, s[1], 900002}, {{1, 0.9}}, {}, {}}, {{900003}, {}, {}, {}}}));
    smart_shuffle_music_source source(0, *gaps);
    // s[1] is the one song of the map that can be played, so the shuffle has to come back to it on
    // each advance instead of giving up once it has been played.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(source.next(i % 3 ? "skip" : "complete"));
        EXPECT_EQ(song_of(source), s[1]);
    }
    // A new map that is empty: nothing left to play.
    moodtest::write_file(moodtest::use_map_file(dir), core2::write_mood_map({}));
    // The source was built while the map still had songs. It has to notice through its manager
    // that the map is now empty, and next() then returns false.
    gaps->archive_file(false);
    EXPECT_FALSE(source.next("complete"));
    EXPECT_FALSE(source.next("skip"));

    struct Case
    {
        const char* what;
        core2::mood_map_data map;
    } cases[] = {
        {"moods without songs", map_of({{{}, {{1, 0.9}}, {{1, 0.5}}, {{0, 0.1}}}, {{}, {{0, 0.9}}, {}, {}}})},
        {"songs all gone", map_of({{{900001, 900002}, {{1, 0.9}}, {}, {}}, {{900003}, {{0, 0.9}}, {}, {}}})},
    };
    // The moods of both maps link to each other in a circle, and in the first map mood 0 also
    // links to itself. A search for a playable song must therefore end even though the links never
    // run out.
    for (Case& c : cases) {
        auto manager = moodtest::manager_with(dir, c.map);
        // The seed is in mood 0 of the second map and in no mood of the first. Construction
        // succeeds for both; the lack of songs shows when next() is called.
        smart_shuffle_music_source none(900001, *manager);
        for (const char* reason : {"jump", "skip", "skip", "skip", "complete"})
            EXPECT_FALSE(none.next(reason)) << c.what << " " << reason;
    }

    // A map without moods is refused by the constructor, unlike a map that becomes empty later,
    // which makes next() return false.
    auto empty = moodtest::manager_with(dir, {});
    try {
        smart_shuffle_music_source never(0, *empty);
        ADD_FAILURE() << "an empty map makes no shuffle";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "No moodmap available!");
    }
}

TEST_F(SmartShuffle, ASeedOutsideTheMapStartsWithARandomMood)
{
    // Mood 1 has no songs, so the random start can choose mood 0 alone and the result is
    // predictable.
    auto manager = moodtest::manager_with(dir, map_of({{{s[0]}, {}, {}, {}}, {{}, {}, {}, {}}}));
    smart_shuffle_music_source source(s[20], *manager);
    EXPECT_EQ(source.selection().mood, 0);
    ASSERT_TRUE(source.next("jump"));
    EXPECT_EQ(song_of(source), s[0]);
}

// Set by ShuffleStarts.FreshStartsBeginWithMoodsOfTheirOwn for the start it runs: where the
// moods that start chose are written.
constexpr const char* MoodsOutputVariable = "TAVROLINDE_TEST_FIRST_MOODS";

// One start: the mood a shuffle begins with, drawn by the mood map's manager, and the mood a
// shuffle seeded by a song of every mood begins with, drawn by the shuffle itself; 40 moods.
TEST(ShuffleStarts, ChoosesItsFirstMoods)
{
    const char* output = std::getenv(MoodsOutputVariable);
    if (output == nullptr)
        GTEST_SKIP() << "run by ShuffleStarts.FreshStartsBeginWithMoodsOfTheirOwn";
    constexpr std::int64_t everywhere = 1;
    std::vector<moodtest::mood_spec> moods(40);
    // Song 1 is in all 40 moods, so seeding with it leaves 40 candidates. The second id, 100 to
    // 139, differs from mood to mood. No song is played here; the chosen mood is read straight
    // after construction.
    for (std::size_t i = 0; i < moods.size(); ++i)
        moods[i].songs = {everywhere, static_cast<std::int64_t>(100 + i)};
    tavrolinde_test::temp_dir dir;
    auto manager = moodtest::manager_with(dir, map_of(moods));
    smart_shuffle_music_source random_start(0, *manager);
    smart_shuffle_music_source seeded_start(everywhere, *manager);
    // The two numbers are separated by one blank, which the parent test splits on.
    tavrolinde_test::write_file(output, std::to_string(random_start.selection().mood) + " " +
                                            std::to_string(seeded_start.selection().mood));
}

// Fresh starts of the program do not all begin with the same moods. Five starts that each
// choose two of 40 moods: that all choose alike by chance is well below one in a million.
TEST(ShuffleStarts, FreshStartsBeginWithMoodsOfTheirOwn)
{
    tavrolinde_test::temp_dir dir;
    // The link /proc/self/exe leads to the running test program. A new process is needed because a
    // second shuffle in this one would go on with random state that is already set up.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::set<std::string> random_starts, seeded_starts;
    for (int start = 0; start < 5; ++start) {
        // A file of its own for each start, so a result left by an earlier child cannot be taken
        // for this one's.
        const std::string output = dir.file("start" + std::to_string(start));
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        environment.push_back(std::string(MoodsOutputVariable) + "=" + output);
        ASSERT_TRUE(tavrolinde_test::run_child_process(self, {"--gtest_filter=ShuffleStarts.ChoosesItsFirstMoods"},
                                                       dir.file("start.log"), &environment))
            << tavrolinde_test::read_file(dir.file("start.log"));
        const std::string moods = tavrolinde_test::read_file(output);
        const std::size_t blank = moods.find(' ');
        // Without a blank, npos + 1 wraps to 0 and both substr calls would return the whole text,
        // so the sets would compare something other than moods.
        ASSERT_NE(blank, std::string::npos) << moods;
        random_starts.insert(moods.substr(0, blank));
        seeded_starts.insert(moods.substr(blank + 1));
    }
    // With even draws the first start is free and four more must match it: 1/40 to the fourth
    // power, or 1 in 2,560,000. The two sets are checked apart because one varying draw must not
    // hide a constant other one.
    EXPECT_GT(random_starts.size(), 1u) << "every start began the shuffle with mood " << *random_starts.begin();
    EXPECT_GT(seeded_starts.size(), 1u) << "every start began the song's shuffle with mood "
                                        << *seeded_starts.begin();
}

} // namespace
