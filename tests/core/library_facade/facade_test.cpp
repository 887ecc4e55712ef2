/*
 * Drives the library facade against a seeded temporary library and checks what comes back through
 * its callbacks. A test posts a request from its own thread, the callback stores the result in the
 * test's locals and then reports to a probe, and the test waits on that probe before reading
 * anything. The first test runs a table of requests one at a time. The other two hold the queue's
 * worker first, so that several requests wait together and their discarding and order can be
 * observed. The seeded library is created once and shared by the tests, so an edit left behind by
 * one is seen by the next.
 */
#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "core/library/core.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using core2::core;

// What one post function did: how often its callback ran, with which status, and whether
// its result shows that the command it names ran.
struct probe
{
    // Guards calls and status, which the callback writes while the test thread may be waiting.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // A start value that no check expects, so a status that was never reported cannot pass for
    // success.
    int status = -100;

    // Notifies while still holding the lock: the waiter cannot return, and let a probe on its
    // stack go, before notify_all is done.
    void heard(int s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        status = s;
        changed.notify_all();
    }
    // Returns false if no callback came within 60 seconds. The predicate looks at calls, so a
    // callback that ran before the wait began is not missed.
    bool wait_first()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls > 0; });
    }
};

// One request of the table. The name identifies it in failure messages, since the same loop runs
// them all.
struct row
{
    std::string name;
    // Posts through the facade, reporting to the probe; the check runs once it reported.
    std::function<void(probe&)> post;
    // Runs on the test thread and reads the locals that the request filled, so it must not run
    // before the probe has reported.
    std::function<void()> check;
};

const libtest::library_ids& library()
{
    // A function-local static, so seeding happens on the first call only and later tests get the
    // same ids. Inside the lambda the temporary library is set up before dbo(0) is asked for,
    // because the seeding writes to whatever dbo(0) gives.
    static const libtest::library_ids ids = [] {
        libtest::use_temporary_library();
        return libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::library_shape{});
    }();
    return ids;
}

// Every post function of the facade, one after another through the process's command queue:
// each reaches the command it names (its result shows it) and calls back exactly once.
TEST(LibraryFacade, EveryPostReachesItsCommandAndCallsBackOnce)
{
    const libtest::library_ids& ids = library();
    core& facade = core::instance();

    // The requests below take these results by reference and fill them later, so they have to
    // outlive the commands.
    int songs_count = 0, albums_count = 0, artists_count = 0, playlists_count = 0, recognized_count = 0;
    std::vector<core2::song_metadata> songs[8];
    std::vector<core2::album_metadata> albums[5];
    std::vector<core2::artist_metadata> artists[4];
    std::vector<core2::playlist_metadata> playlists[4];
    std::vector<core2::recognized_song_metadata> recognized[2];
    const core::id_list song_ids = {ids.songs[0], ids.songs[1], ids.songs[2]};
    const core::id_list album_ids = {ids.albums[0], ids.albums[1]};
    const core::id_list artist_ids = {ids.artists[0], ids.artists[1]};
    const core::id_list playlist_ids = {ids.playlists[0]};
    // created_playlist is set by the create_playlist row and read by the edit rows after it.
    // edit_tag is shared by all edit rows; each passes a different tag, so a value left by the
    // previous row fails the check.
    int created_playlist = 0, edit_tag = 0;
    std::string artwork_path;

    // The second parameter is generic because it is an int for counts and a vector for records. It
    // is ignored: the checks read the locals instead.
    auto records = [](probe& p) { return [&p](int s, auto&) { p.heard(s); }; };
    auto edit = [&](probe& p) {
        return [&p, &edit_tag](int s, int tag) {
            // Stored before heard(), which releases the test thread to read it.
            edit_tag = tag;
            p.heard(s);
        };
    };
    // Takes n by reference and the expected value by copy: n is still 0 when the table is built
    // and is read only when the check runs.
    auto count_is = [](int& n, std::size_t expected) {
        return [&n, expected] { EXPECT_EQ(n, static_cast<int>(expected)); };
    };
    auto size_is = [](auto& v, std::size_t expected) { return [&v, expected] { EXPECT_EQ(v.size(), expected); }; };
    auto first_id_is = [](auto& v, std::int64_t id) {
        return [&v, id] {
            // Guards front() on an empty vector. The ASSERT leaves only this lambda, so the loop
            // goes on with the next row.
            ASSERT_FALSE(v.empty());
            EXPECT_EQ(v.front().id, id);
        };
    };
    auto tag_is = [&](int tag) { return [&, tag] { EXPECT_EQ(edit_tag, tag); }; };

    // The order of rows matters. The reads that expect exactly the seeded playlists come before
    // create_playlist, which would make the count one too high; the edits need the created
    // playlist, and delete_playlist removes it last. Building the table posts nothing: ids from
    // the seed are fixed now, while created_playlist is read when its row is posted.
    const std::vector<row> table = {
        {"get_songs_count", [&](probe& p) { facade.get_songs_count(records(p), songs_count); },
         [&] { EXPECT_GT(songs_count, 0); }},
        {"get_song_by_id (discardable)",
         [&](probe& p) { facade.get_song_by_id(ids.songs[3], records(p), songs[0], true); },
         first_id_is(songs[0], ids.songs[3])},
        {"get_song_by_id (sequential)",
         [&](probe& p) { facade.get_song_by_id(ids.songs[4], records(p), songs[1], false); },
         first_id_is(songs[1], ids.songs[4])},
        {"get_songs_by_interval", [&](probe& p) { facade.get_songs_by_interval(0, 5, records(p), songs[2]); },
         size_is(songs[2], 5)},
        {"get_songs_by_id (discardable)",
         [&](probe& p) { facade.get_songs_by_id(song_ids, records(p), songs[3], true); }, size_is(songs[3], 3)},
        {"get_songs_by_id (sequential)",
         [&](probe& p) { facade.get_songs_by_id(song_ids, records(p), songs[4], false); }, size_is(songs[4], 3)},
        {"get_songs_by_artist_id",
         [&](probe& p) { facade.get_songs_by_artist_id(ids.artists[0], records(p), songs[5]); },
         [&] { EXPECT_FALSE(songs[5].empty()); }},
        {"get_songs_by_album_id", [&](probe& p) { facade.get_songs_by_album_id(ids.albums[0], records(p), songs[6]); },
         [&] { EXPECT_FALSE(songs[6].empty()); }},
        {"get_albums_count", [&](probe& p) { facade.get_albums_count(records(p), albums_count); },
         count_is(albums_count, ids.albums.size())},
        {"get_album_by_id (discardable)",
         [&](probe& p) { facade.get_album_by_id(ids.albums[2], records(p), albums[0], true); },
         first_id_is(albums[0], ids.albums[2])},
        {"get_album_by_id (sequential)",
         [&](probe& p) { facade.get_album_by_id(ids.albums[3], records(p), albums[1], false); },
         first_id_is(albums[1], ids.albums[3])},
        {"get_albums_by_ids", [&](probe& p) { facade.get_albums_by_ids(album_ids, records(p), albums[2]); },
         size_is(albums[2], 2)},
        {"get_albums_by_interval", [&](probe& p) { facade.get_albums_by_interval(1, 3, records(p), albums[3]); },
         size_is(albums[3], 3)},
        {"get_albums_by_artist_id",
         [&](probe& p) { facade.get_albums_by_artist_id(ids.artists[0], records(p), albums[4]); },
         [&] { EXPECT_FALSE(albums[4].empty()); }},
        {"get_artists_count", [&](probe& p) { facade.get_artists_count(records(p), artists_count); },
         count_is(artists_count, ids.artists.size())},
        {"get_artist_by_id (discardable)",
         [&](probe& p) { facade.get_artist_by_id(ids.artists[1], records(p), artists[0], true); },
         first_id_is(artists[0], ids.artists[1])},
        {"get_artist_by_id (sequential)",
         [&](probe& p) { facade.get_artist_by_id(ids.artists[2], records(p), artists[1], false); },
         first_id_is(artists[1], ids.artists[2])},
        {"get_artists_by_ids", [&](probe& p) { facade.get_artists_by_ids(artist_ids, records(p), artists[2]); },
         size_is(artists[2], 2)},
        {"get_artists_by_interval", [&](probe& p) { facade.get_artists_by_interval(0, 4, records(p), artists[3]); },
         size_is(artists[3], 4)},
        {"get_playlists_count", [&](probe& p) { facade.get_playlists_count(records(p), playlists_count); },
         count_is(playlists_count, ids.playlists.size())},
        {"get_playlist_by_id (discardable)",
         [&](probe& p) { facade.get_playlist_by_id(ids.playlists[1], records(p), playlists[0], true); },
         first_id_is(playlists[0], ids.playlists[1])},
        {"get_playlist_by_id (sequential)",
         [&](probe& p) { facade.get_playlist_by_id(ids.playlists[2], records(p), playlists[1], false); },
         first_id_is(playlists[1], ids.playlists[2])},
        {"get_playlists_by_ids",
         [&](probe& p) { facade.get_playlists_by_ids(playlist_ids, records(p), playlists[2]); },
         size_is(playlists[2], 1)},
        {"get_playlists_by_interval",
         [&](probe& p) { facade.get_playlists_by_interval(0, -1, records(p), playlists[3]); },
         size_is(playlists[3], ids.playlists.size())},
        {"get_playlist_songs_by_interval",
         [&](probe& p) { facade.get_playlist_songs_by_interval(ids.playlists[0], 0, 3, records(p), songs[7]); },
         size_is(songs[7], 3)},
        {"create_playlist",
         [&](probe& p) {
             // This callback gets the new playlist's id instead of a status. A positive id is
             // turned into the 0 the loop expects, so 42 is heard as 0 while -1 stays -1.
             facade.create_playlist("made by the facade", 11, [&p, &created_playlist, &edit_tag](int id, int tag) {
                 created_playlist = id;
                 edit_tag = tag;
                 p.heard(id > 0 ? 0 : id);
             });
         },
         tag_is(11)},
        {"rename_playlist", [&](probe& p) { facade.rename_playlist(created_playlist, "renamed", 12, edit(p)); },
         tag_is(12)},
        {"insert_songs_to_playlist",
         [&](probe& p) { facade.insert_songs_to_playlist(song_ids, -1, created_playlist, 13, edit(p)); },
         tag_is(13)},
        {"remove_songs_from_playlist",
         [&](probe& p) { facade.remove_songs_from_playlist({0}, created_playlist, 14, edit(p)); }, tag_is(14)},
        {"change_song_position_in_playlist",
         [&](probe& p) { facade.change_song_position_in_playlist(created_playlist, 0, -1, 15, edit(p)); },
         tag_is(15)},
        {"insert_songs_before_entry",
         [&](probe& p) { facade.insert_songs_before_entry(song_ids, {-1, 0}, created_playlist, 18, edit(p)); },
         tag_is(18)},
        {"remove_playlist_entries",
         [&](probe& p) { facade.remove_playlist_entries({{0, 0}}, created_playlist, 19, edit(p)); }, tag_is(19)},
        {"move_playlist_entry",
         [&](probe& p) { facade.move_playlist_entry(created_playlist, {0, 0}, -1, 20, edit(p)); }, tag_is(20)},
        {"insert_playlist",
         [&](probe& p) { facade.insert_playlist(ids.playlists[0], 0, created_playlist, 16, edit(p)); },
         tag_is(16)},
        {"delete_playlist",
         [&](probe& p) {
             // The callback gets an id here too; only the id of the playlist that was to be
             // deleted counts as success.
             facade.delete_playlist(created_playlist, 17, [&p, &edit_tag, &created_playlist](int id, int tag) {
                 edit_tag = tag;
                 p.heard(id == created_playlist ? 0 : -1);
             });
         },
         tag_is(17)},
        {"get_recognized_songs_count",
         [&](probe& p) { facade.get_recognized_songs_count(records(p), recognized_count); },
         count_is(recognized_count, ids.recognized_songs.size())},
        {"get_recognized_song_by_id",
         [&](probe& p) { facade.get_recognized_song_by_id(ids.recognized_songs[0], records(p), recognized[0]); },
         first_id_is(recognized[0], ids.recognized_songs[0])},
        {"get_recognized_songs_by_interval",
         [&](probe& p) { facade.get_recognized_songs_by_interval(0, 2, records(p), recognized[1]); },
         size_is(recognized[1], 2)},
        {"get_now_playing_artwork",
         [&](probe& p) {
             // A seeded song of an album with a cover.
             facade.get_now_playing_artwork(ids.songs[2], [&p, &artwork_path](int s, long long, const std::string& path) {
                 // Copied, since the callback only has a reference to the path and the check runs
                 // later on another thread.
                 artwork_path = path;
                 p.heard(s);
             });
         },
         [&] { EXPECT_FALSE(artwork_path.empty()); }},
    };

    // Held by pointer because a probe cannot be moved and the callbacks keep its address while the
    // vector grows. All are kept to the end, so a second callback would still find its probe and
    // be counted.
    std::vector<std::unique_ptr<probe>> probes;
    for (const row& r : table) {
        SCOPED_TRACE(r.name);
        probes.push_back(std::make_unique<probe>());
        probe& p = *probes.back();
        r.post(p);
        // Waiting here before the next post keeps one request in the queue at a time, so no
        // discardable read can be dropped by the next one.
        ASSERT_TRUE(p.wait_first());
        EXPECT_EQ(p.status, 0);
        r.check();
    }
    // A probe command behind every post: nothing calls back a second time.
    probe last;
    facade.get_songs_count([&](int s, int&) { last.heard(s); }, songs_count);
    ASSERT_TRUE(last.wait_first());
    // Probe i belongs to row i, as the loop above adds one per row. The name is given again
    // because the trace ended with that loop.
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(probes[i]->calls, 1) << table[i].name;
}

// A count reads -1 from its post until it ran; a newer read of the same kind discards it
// (status 1, -1 kept) from inside the newer post call. The now-playing cover overtakes
// waiting sequential commands, but not the pending discardable read.
TEST(LibraryFacade, DiscardsAndOrderOfWaitingCommands)
{
    const libtest::library_ids& ids = library();
    core& facade = core::instance();
    // Holds the worker, so that everything posted below waits.
    std::mutex gate;
    // Locked before the blocker is pushed; otherwise the worker would pass straight through it.
    std::unique_lock<std::mutex> hold(gate);
    // Occupies the worker: execute() announces that it has started, then blocks until the test
    // unlocks the gate.
    struct blocker : core2::sequential_command
    {
        blocker(std::mutex& m, std::promise<void>& r) : sequential_command(0, 1000), gate(m), running(r) {}
        void execute() override
        {
            running.set_value();
            std::lock_guard<std::mutex> wait(gate);
        }
        // References to the test's locals, which must live until execute() has returned.
        std::mutex& gate;
        std::promise<void>& running;
    };
    std::promise<void> running;
    core2::async_queue::instance().push(new blocker(gate, running));
    // Until execute() has started, the blocker is itself only a waiting command, and a later post
    // could run ahead of it.
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    std::mutex order_mutex;
    std::vector<std::string> order;
    auto ran = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(what);
    };
    // Starts at 7 so that the -1 checked below must have been written by the post.
    int first = 7, second = 7;
    // Needs no lock: the discard is reported on the test thread, inside the second get_songs_count
    // call.
    std::vector<int> first_status;
    std::vector<core2::song_metadata> songs;
    facade.get_song_by_id(ids.songs[4], [&](int, auto&) { ran("sequential song"); }, songs, false);
    facade.get_songs_count([&](int s, int&) { first_status.push_back(s); }, first);
    EXPECT_EQ(first, -1);
    facade.get_songs_count([&](int s, int&) { ran("count " + std::to_string(s)); }, second);
    EXPECT_EQ(first_status, std::vector<int>{1});
    EXPECT_EQ(first, -1);
    probe done;
    facade.get_now_playing_artwork(ids.songs[2], [&](int s, long long, const std::string&) { ran("now playing"); });
    const core::id_list last_ids = {ids.songs[0]};
    // Posted last and sequential, so it runs after the other sequential read. Once it reports, the
    // three commands named in order have run.
    facade.get_songs_by_id(last_ids, [&](int s, auto&) { done.heard(s); }, songs, false);
    hold.unlock();
    ASSERT_TRUE(done.wait_first());
    // Posted as song, count, now playing, but run as count, now playing, song. The discarded first
    // count is absent because it reported to first_status.
    EXPECT_EQ(order, (std::vector<std::string>{"count 0", "now playing", "sequential song"}));
    EXPECT_GT(second, 0);
}

// The playlist lookup with its own result holder is sequential: a list page's discardable
// read posted right after it cannot drop it, and two lookups at once each get their own record.
TEST(LibraryFacade, PlaylistLookupWithItsOwnHolderSurvivesADiscardableRead)
{
    const libtest::library_ids& ids = library();
    core& facade = core::instance();
    // Held until all three requests are posted. Without it the first lookup could finish before
    // the page read arrives, and nothing would be put to the test.
    test_support::library_worker_gate gate;

    // Each lookup gets an answer of its own, so a record delivered to the wrong callback shows up
    // as a wrong id.
    struct answer
    {
        int status = -100;
        std::vector<core2::playlist_metadata> records;
    };
    answer first, second;
    probe first_done, second_done, page_done;
    facade.get_playlist_by_id(ids.playlists[1], [&](int s, std::vector<core2::playlist_metadata> records) {
        first.status = s;
        // The records arrive by value and can be moved out; heard() comes last because the test
        // reads the answer once it is released.
        first.records = std::move(records);
        first_done.heard(s);
    });
    facade.get_playlist_by_id(ids.playlists[2], [&](int s, std::vector<core2::playlist_metadata> records) {
        second.status = s;
        second.records = std::move(records);
        second_done.heard(s);
    });
    std::vector<core2::playlist_metadata> page;
    // The discardable read, posted while both lookups still wait, which is when it could drop
    // them.
    facade.get_playlists_by_interval(0, 10, [&](int s, auto&) { page_done.heard(s); }, page);
    gate.release();
    ASSERT_TRUE(first_done.wait_first());
    ASSERT_TRUE(second_done.wait_first());
    ASSERT_TRUE(page_done.wait_first());
    EXPECT_EQ(first.status, 0);
    // An ASSERT, because the next line indexes the first record.
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(first.records[0].id, ids.playlists[1]);
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].id, ids.playlists[2]);
    // A lookup that was dropped and then run again would have called back twice.
    EXPECT_EQ(first_done.calls, 1);

    // A playlist that is not there: an empty answer, not a failure of the caller's.
    probe missing_done;
    // Starts at 99 so that the 0 expected below can only come from the callback.
    std::size_t missing_size = 99;
    facade.get_playlist_by_id(987654321, [&](int s, std::vector<core2::playlist_metadata> records) {
        missing_size = records.size();
        missing_done.heard(s);
    });
    ASSERT_TRUE(missing_done.wait_first());
    EXPECT_EQ(missing_size, 0u);
}

} // namespace
