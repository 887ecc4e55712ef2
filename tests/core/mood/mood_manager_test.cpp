#include "core/db/dbo_manager.h"
#include "core/player/mood_manager.h"
#include "core/service/service_test_support.h"
#include "mood_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

namespace {

using core2::mood_manager;
using core2::moods_relation;
using moodtest::map_of;

// Completions as they arrive, from any thread.
struct completions
{
    std::mutex mutex;
    std::condition_variable changed;
    // Each entry is the request's name, then its status and count; the mutex guards the list
    // because callbacks may come from another thread.
    std::vector<std::pair<std::string, std::pair<int, int>>> calls;

    mood_manager::completion make(std::string name)
    {
        // The callback keeps a copy of the name but only a pointer to this object, so the object
        // must outlive every request it was handed to.
        return [this, name](int status, int count) {
            std::lock_guard guard(mutex);
            calls.push_back({name, {status, count}});
            changed.notify_all();
        };
    }
    // Until `count` completions came and the manager's exchanges are over.
    bool wait(std::size_t count, mood_manager& manager)
    {
        std::unique_lock guard(mutex);
        // The count is cumulative over the whole test, so a second request waits for 2. The
        // predicate also catches callbacks that came before the wait began.
        if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return calls.size() >= count; }))
            return false;
        // Released before polling, so that a further callback can still take the mutex while this
        // thread sleeps.
        guard.unlock();
        // A callback alone does not show that the exchange has ended, so the flag is polled for up
        // to 6000 times 10 ms, about a minute.
        for (int i = 0; i < 6000 && manager.is_exchanging(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !manager.is_exchanging();
    }
};

TEST(MoodManagerFile, LoadsTheFileRefusesADamagedOneAndStartsEmptyWithout)
{
    tavrolinde_test::temp_dir dir;
    // Mood 0 holds songs 10 and 20 and is the same as mood 1 (0.75); mood 1 holds song 30 and is
    // different from mood 0 (0.25).
    auto map = map_of({{{10, 20}, {{1, 0.75}}, {}, {}}, {{30}, {}, {}, {{0, 0.25}}}});
    auto manager = moodtest::manager_with(dir, map);
    EXPECT_EQ(manager->snapshot(), map);
    EXPECT_FALSE(manager->is_empty());

    std::string path = moodtest::use_map_file(dir);
    std::string bytes = core2::write_mood_map(map);
    // A single missing byte is enough for the file to be refused.
    moodtest::write_file(path, bytes.substr(0, bytes.size() - 1));
    EXPECT_THROW(mood_manager{}, boost::archive::archive_exception);
    // A damaged file read into a running manager leaves its map as it was.
    EXPECT_THROW(manager->archive_file(false), boost::archive::archive_exception);
    EXPECT_EQ(manager->snapshot(), map);

    // Unlike a damaged file, a missing one is no error: the constructor gives an empty map.
    std::filesystem::remove(path);
    mood_manager empty;
    EXPECT_TRUE(empty.is_empty());
    mood_manager::selection s;
    // Filled with old values first, to show that a failed pick resets the selection rather than
    // leaving it untouched.
    s.mood = 4;
    s.songs = {1, 2};
    empty.get_random_mood(s);
    EXPECT_EQ(s.mood, -1);
    EXPECT_TRUE(s.songs.empty());
    std::vector<mood_manager::selection> related;
    empty.get_related_moods(s, core2::mood::same, related);
    EXPECT_TRUE(related.empty());
}

// A file written with an older archive version loads: the manager is built, so start-up keeps
// the file rather than deleting it as damaged.
TEST(MoodManagerFile, AnOlderArchiveVersionLoadsAndTheFileStays)
{
    tavrolinde_test::temp_dir dir;
    auto map = map_of({{{10, 20}, {{1, 0.75}}, {}, {}}, {{30}, {}, {}, {{0, 0.25}}}});
    std::string path = moodtest::use_map_file(dir);
    // Version 6 stores class versions in 2 bytes where the current writer uses 4, so the byte
    // comparison at the end would notice if loading rewrote the file.
    std::string bytes = moodtest::older_archive(map, 6);
    moodtest::write_file(path, bytes);
    std::unique_ptr<mood_manager> manager;
    ASSERT_NO_THROW(manager = std::make_unique<mood_manager>());
    EXPECT_EQ(manager->snapshot(), map);
    EXPECT_EQ(moodtest::read_file(path), bytes);
}

TEST(MoodManagerQueries, SelectionsCarryTheMoodTheVersionAndItsSongs)
{
    tavrolinde_test::temp_dir dir;
    // Mood 0 is the same as moods 1 and 2 and similar to mood 2; song 20 is in moods 0 and 1; mood
    // 2 has no songs.
    auto manager = moodtest::manager_with(
        dir,
        map_of({{{10, 20}, {{1, 0.8}, {2, 0.7}}, {{2, 0.5}}, {}}, {{20, 30}, {}, {}, {}}, {{}, {}, {}, {}}}));
    std::vector<mood_manager::selection> moods;
    manager->get_song_moods(20, moods);
    ASSERT_EQ(moods.size(), 2u);
    EXPECT_EQ(moods[0].mood, 0);
    EXPECT_EQ(moods[1].mood, 1);
    EXPECT_EQ(moods[1].songs, (std::vector<std::int64_t>{20, 30}));
    EXPECT_EQ(moods[1].version, 1);
    // An unknown song adds nothing and does not clear what the vector already held.
    manager->get_song_moods(99, moods);
    EXPECT_EQ(moods.size(), 2u);

    std::vector<mood_manager::selection> same;
    // Related moods come in the order of the relation list, and mood 2 is included although it has
    // no songs.
    manager->get_related_moods(moods[0], core2::mood::same, same);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].mood, 1);
    EXPECT_EQ(same[1].mood, 2);

    std::vector<std::int64_t> all;
    manager->get_all_songs(all);
    // Songs are listed mood by mood without removing duplicates, so song 20 appears twice.
    EXPECT_EQ(all, (std::vector<std::int64_t>{10, 20, 20, 30}));

    // Only moods with songs, and not the excluded ones.
    for (int i = 0; i < 20; ++i) {
        mood_manager::selection s;
        // With mood 0 excluded and mood 2 empty only mood 1 is left; the pick is random, so it is
        // repeated.
        ASSERT_TRUE(manager->get_random_mood_with_songs(s, {0}));
        EXPECT_EQ(s.mood, 1);
    }
    mood_manager::selection none;
    EXPECT_FALSE(manager->get_random_mood_with_songs(none, {0, 1}));
    EXPECT_EQ(none.mood, -1);
}

// Exchanges with the stand-in over the test library (moodtest::library_songs).
class MoodExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service_test::use_stand_in(stand_in);
        ids = moodtest::library_songs();
        path = moodtest::use_map_file(dir);
    }

    static test_support::stand_in_reply answer(const std::string& moods)
    {
        return test_support::stand_in_reply::result(5, service_test::object_of("{\"moods\": " + moods + "}"));
    }

    // Sorts its own copy, so that a comparison does not depend on the order of songs within a
    // mood.
    std::vector<std::int64_t> sorted(std::vector<std::int64_t> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }

    tavrolinde_test::temp_dir dir;
    test_support::service_stand_in stand_in;
    std::vector<std::int64_t> ids;
    std::string path;
    completions done;
};

TEST_F(MoodExchange, AnAnswerBecomesTheMapAfterTheLibraryIdsArePlaced)
{
    mood_manager manager(false);
    manager.archive_file(true); // an empty map's file before
    // The songs are in reverse on purpose: ids[9] ends up in mood 1 and ids[0] in mood 0, so
    // moving to mood 1 proves that the first song decides.
    mood_manager::selection before;
    before.mood = 0;
    before.version = manager.version();
    before.songs = {ids[9], ids[0]};

    // The relations 0.6, 0.45 and 0.3 land in the same, similar and different lists. Targets 7 and
    // -1 lie outside moods 0 to 2 and are dropped. The quote in "o'brien" must not upset the
    // library lookup.
    stand_in.reply_json(5, answer(R"([
        {"relations": [{"mood": 1, "relation": 0.6}, {"mood": 2, "relation": 0.3}, {"mood": 1, "relation": 0.45},
                       {"mood": 7, "relation": 0.9}, {"mood": -1, "relation": 0.9}],
         "songs": ["srv-0000000", "srv-0000003", "srv-0000006", "unknown", "o'brien"]},
        {"relations": [], "songs": ["srv-0000009"]},
        {"relations": [{"mood": 0, "relation": 0.1}], "songs": ["nope"]}])"));
    manager.get_mood_map({"srv-0000000", "srv-0000006", "srv-0000009"}, done.make("a"));
    ASSERT_TRUE(done.wait(1, manager));
    // Status 0 is success, and the count is the number of moods, including the third, which ends
    // up without songs.
    EXPECT_EQ(done.calls[0].second, std::make_pair(0, 3));

    auto received = stand_in.received(5);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(service_test::params_of(received[0])["songs"].as_array().size(), 3u);
    EXPECT_TRUE(stand_in.shape_errors().empty());

    auto map = manager.snapshot();
    ASSERT_EQ(map.moods.size(), 3u);
    EXPECT_EQ(map.moods[0].relations[0], (std::vector<moods_relation>{{1, 0.6}}));
    EXPECT_EQ(map.moods[0].relations[1], (std::vector<moods_relation>{{1, 0.45}}));
    EXPECT_EQ(map.moods[0].relations[2], (std::vector<moods_relation>{{2, 0.3}}));
    EXPECT_EQ(sorted(map.moods[0].songs), sorted({ids[0], ids[6]})); // song 3 is another computer's
    EXPECT_EQ(map.moods[1].songs, (std::vector<std::int64_t>{ids[9]}));
    // A mood without known songs keeps its place: relations refer to moods by position, and mood 0
    // points at mood 2.
    EXPECT_TRUE(map.moods[2].songs.empty());
    EXPECT_TRUE(map.moods[0].server_song_ids.empty());
    ASSERT_EQ(map.song_moods.size(), 3u);
    EXPECT_EQ(
        std::vector<std::uint32_t>(map.song_moods.find(ids[9]).begin(), map.song_moods.find(ids[9]).end()),
        (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(manager.version(), 2);

    // Saved before the completion, and read back equal.
    std::string bytes = moodtest::read_file(path);
    EXPECT_EQ(core2::read_mood_map(bytes.data(), bytes.size()), map);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A selection of the old map goes to the first mood of its first song the new map knows.
    std::vector<mood_manager::selection> same;
    // The selection is updated in place to the current mood and version; mood 1 has no same
    // relations, so nothing is returned.
    manager.get_related_moods(before, core2::mood::same, same);
    EXPECT_EQ(before.mood, 1);
    EXPECT_EQ(before.version, 2);
    EXPECT_TRUE(same.empty());
}

TEST_F(MoodExchange, ErrorsReportAndLeaveTheMap)
{
    auto map = map_of({{{1}, {}, {}, {}}});
    auto manager = moodtest::manager_with(dir, map);
    // The replies are used in order: a service error gives status -1, a result without moods gives
    // -2. Both report count -1 and leave the version at 1.
    stand_in.script_json(
        5, {test_support::stand_in_reply::error(7, "no"), test_support::stand_in_reply::result(99, {})});
    manager->get_mood_map({"srv-0000000"}, done.make("error"));
    ASSERT_TRUE(done.wait(1, *manager));
    manager->get_mood_map({"srv-0000000"}, done.make("nothing"));
    ASSERT_TRUE(done.wait(2, *manager));
    EXPECT_EQ(done.calls[0].second, std::make_pair(-1, -1));
    EXPECT_EQ(done.calls[1].second, std::make_pair(-2, -1));
    EXPECT_EQ(manager->snapshot(), map);
    EXPECT_EQ(manager->version(), 1);
}

TEST_F(MoodExchange, OneExchangeAtATimeAndTheLatestIdsAfterIt)
{
    mood_manager manager(false);
    // The first answer is held back so that "b" and "c" are asked while "a" is still running.
    stand_in.script_json(
        5, {answer(R"([{"relations": [], "songs": ["srv-0000000"]}])").after(std::chrono::milliseconds(300)),
            answer(R"([{"relations": [], "songs": ["srv-0000009"]},
                                        {"relations": [], "songs": ["srv-0000006"]}])")});
    manager.get_mood_map({"srv-0000000"}, done.make("a"));
    manager.get_mood_map({"srv-0000006"}, done.make("b"));
    manager.get_mood_map({"srv-0000009", "srv-0000006"}, done.make("c"));
    ASSERT_TRUE(done.wait(3, manager));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // nothing more arrives
    std::lock_guard guard(done.mutex);
    using call = std::pair<std::string, std::pair<int, int>>;
    // "b" is never sent by itself: it completes along with "c" and reports the 2 moods of that
    // answer.
    EXPECT_EQ(done.calls, (std::vector<call>{{"a", {0, 1}}, {"b", {0, 2}}, {"c", {0, 2}}}));
    auto received = stand_in.received(5);
    ASSERT_EQ(received.size(), 2u);
    auto songs = service_test::params_of(received[1])["songs"].as_array();
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs[0].as_string(), "srv-0000009");
    EXPECT_EQ(manager.snapshot().moods[0].songs, (std::vector<std::int64_t>{ids[9]}));
    // The version starts at 1 and rises by one with each answer applied, here two.
    EXPECT_EQ(manager.version(), 3);
}

TEST_F(MoodExchange, AnAnswerForAManagerThatHasGoneIsDropped)
{
    // The delay leaves time to destroy the first manager while its request is still waiting for an
    // answer.
    stand_in.script_json(
        5, {answer(R"([{"relations": [], "songs": ["srv-0000000"]}])").after(std::chrono::milliseconds(200)),
            answer(R"([{"relations": [], "songs": ["srv-0000009"]}])")});
    auto gone = std::make_unique<mood_manager>(false);
    // An empty completion is passed, as nobody is left to be told.
    gone->get_mood_map({"srv-0000000"}, {});
    gone.reset();
    // The request queue answers one request after the other: the second answer comes after the
    // first has been handled.
    mood_manager manager(false);
    manager.get_mood_map({"srv-0000009"}, done.make("after"));
    ASSERT_TRUE(done.wait(1, manager));
    EXPECT_EQ(manager.snapshot().moods[0].songs, (std::vector<std::int64_t>{ids[9]}));
}

} // namespace
