#include "core/library/async_queue.h"
#include "core/player/action_log.h"
#include "core/player/listens.h"
#include "core/player/music_player.h"
#include "player_test_support.h"
#include "support/poll_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using playertest::memory_source;
using playertest::song;
using Calls = std::vector<std::string>;

// A player with the fake renderer kind, its signals counted and its actions recorded.
class PlayerTest : public ::testing::Test
{
protected:
    PlayerTest() : log(playertest::use_fake_renderers())
    {
        player.create_renderer(playertest::fake_kind);
        player.connect_paused([this] { ++paused; });
        player.connect_playing([this] { ++playing; });
        player.connect_song_changed([this] { ++changed; });
        player.connect_source_exhausted([this] { ++exhausted; });
    }
    // A test that failed while something of its own still held the player's thread (a hook, a
    // slot) has its player shut down once that thread answers again (bounded, longer than any
    // hold of a test), and left to itself when it never does: a player destroyed under its
    // thread would end the test program, not just fail the test.
    ~PlayerTest() override
    {
        for (int tries = 0; tries < 40; ++tries) {
            const auto asked = std::chrono::steady_clock::now();
            settle();
            if (std::chrono::steady_clock::now() - asked < core2::music_player::answer_bound)
                break;
        }
        player.shutdown();
        if (player.left_running())
            ADD_FAILURE() << "the test left the player's thread held: the player is left running";
        else
            delete &player;
    }

    // Jumps to a list of songs and plays it; the renderer's calls so far are dropped.
    void start(std::vector<core2::song_metadata> songs, bool endless = false)
    {
        player.jump(new memory_source(std::move(songs), endless));
        player.play();
        log->take();
    }
    // Waits until the event thread has handled everything handed to it before.
    void settle() { player.create_renderer(playertest::fake_kind); }
    // Waits until the next song's stream was started ahead, as an end reported plays out.
    bool next_song_started()
    {
        return test_support::poll_until(
            [this] {
                std::lock_guard guard(log->mutex);
                return std::find(log->calls.begin(), log->calls.end(), "play") != log->calls.end();
            },
            std::chrono::seconds(30));
    }
    // The next song's start, as the end of the song playing (at 5 s) plays out, holds the
    // player's thread up (a slow sound server) until that end has been heard; the control is
    // used then, and runs once the start comes back.
    // The next play, as the song's end (at 5 s, heard 50 ms after it is reported) plays out, holds
    // the player's thread up until the test lets it go; `entering` is ready once it does.
    struct held_start
    {
        std::future<void> entering;
        std::promise<void> release;
    };
    held_start hold_the_next_start()
    {
        log->until_heard = 0.05;
        log->position = 5000;
        auto entered = std::make_shared<std::promise<void>>();
        held_start held{entered->get_future(), {}};
        log->before_play = [entered, first = std::make_shared<std::atomic<bool>>(true),
                            released = held.release.get_future().share()] {
            if (!first->exchange(false))
                return;
            entered->set_value();
            released.wait_for(std::chrono::seconds(60));
        };
        return held;
    }
    void control_after_the_end_was_heard(const std::function<void()>& control)
    {
        auto [entering, release] = hold_the_next_start();
        log->end_song();
        if (entering.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the next song was never started";
            log->before_play = nullptr;
            return;
        }
        EXPECT_TRUE(test_support::poll_until([this] { return player.position() >= 5000; }, std::chrono::seconds(30)))
            << "the end was never heard";
        auto using_it = std::async(std::launch::async, control);
        // The control is on its way once it holds the next song back.
        EXPECT_TRUE(test_support::poll_until(
            [this] {
                std::lock_guard guard(log->mutex);
                return log->hold != nullptr && log->hold->load();
            },
            std::chrono::seconds(30)));
        release.set_value();
        using_it.get();
        settle();
        log->before_play = nullptr;
    }

    std::shared_ptr<playertest::renderer_log> log;
    playertest::recorded_actions actions;
    // Destroyed by the fixture (see its destructor).
    core2::music_player& player = *new core2::music_player;
    std::atomic<int> paused{0}, playing{0}, changed{0}, exhausted{0};
};

TEST_F(PlayerTest, NoneStateOnlyAnswersWithSignals)
{
    player.play();
    player.pause();
    player.skip();
    player.back();
    player.seek(5000);
    player.set_volume(0.7);
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(paused, 1);
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(player.position(), 0);
    EXPECT_TRUE(log->take().empty());
    EXPECT_TRUE(actions.listens().empty());
}

TEST_F(PlayerTest, JumpThenPlayOpensTheFirstSongAndRecordsPlay)
{
    player.jump(new memory_source({song("a.mp3"), song("b.mp3")}));
    EXPECT_FALSE(player.is_playing()); // the jump leads to the pause state
    EXPECT_TRUE(log->take().empty());
    player.play();
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(log->take(), (Calls{"open a.mp3", "play"}));
    EXPECT_EQ(actions.listens(), (std::vector<playertest::listen>{{"sa.mp3", 0, "list", "play", "ordered"}}));
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    EXPECT_TRUE(player.has_source());
}

TEST_F(PlayerTest, PauseThenPlayReopensAndResumesAtThePausedPosition)
{
    start({song("a.mp3")});
    log->position = 42000;
    player.pause();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(paused, 1);
    player.play();
    EXPECT_EQ(log->take(), (Calls{"pause", "open a.mp3", "seek 42000", "play"}));
    EXPECT_EQ(actions.actions(), (Calls{"play", "pause", "play"}));
    EXPECT_EQ(actions.listens()[1].seconds, 42);
    EXPECT_EQ(actions.listens()[2].seconds, 42);
}

TEST_F(PlayerTest, SeekWhilePausedIsWhereTheSongResumes)
{
    start({song("a.mp3")});
    log->position = 5000;
    player.pause();
    player.seek(90000);
    EXPECT_EQ(player.position(), 90000);
    player.play();
    EXPECT_EQ(log->take(), (Calls{"pause", "seek 90000", "open a.mp3", "seek 90000", "play"}));
}

TEST_F(PlayerTest, BackRestartsTheSongAfterTenSecondsAndGoesBackBefore)
{
    start({song("a.mp3"), song("b.mp3")});
    player.skip();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    log->take();

    log->position = 10001;
    player.back();
    EXPECT_EQ(log->take(), (Calls{"seek 0"}));
    EXPECT_EQ(player.current_song().file_name, "b.mp3");

    // At exactly 10 s the queue moves, to the song before.
    log->position = 10000;
    player.back();
    EXPECT_EQ(log->take(), (Calls{"pause", "open a.mp3", "play"}));
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    auto listens = actions.listens();
    auto first = std::find_if(listens.begin(), listens.end(), [](auto& l) { return l.action == "back"; });
    ASSERT_NE(first, listens.end());
    EXPECT_EQ(*first, (playertest::listen{"sb.mp3", 10, "list", "back", "ordered"}));
}

TEST_F(PlayerTest, SkipAtTheEndOfTheSourceKeepsPlaying)
{
    start({song("a.mp3")});
    player.skip();
    EXPECT_TRUE(player.is_playing());
    EXPECT_TRUE(log->take().empty());
    EXPECT_EQ(exhausted, 1);
    EXPECT_EQ(actions.actions(), (Calls{"play"}));
}

TEST_F(PlayerTest, SkipAndBackWhilePausedOnlyMoveTheQueue)
{
    start({song("a.mp3"), song("b.mp3")});
    log->position = 3000;
    player.pause();
    settle();
    log->take();
    player.skip();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    player.back();
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    EXPECT_TRUE(log->take().empty());
    auto listens = actions.listens();
    EXPECT_EQ(listens[2], (playertest::listen{"sa.mp3", 3, "list", "skip", "ordered"}));
    // b.mp3 was never heard: the Back from it records nothing.
    EXPECT_EQ(listens.size(), 3u);
    player.play();
    EXPECT_EQ(log->take(), (Calls{"open a.mp3", "play"})); // from the start: no seek
}

// The end of the list stops the player as the user's pause does, not as the output's stop: a
// Back or a Next then only moves the list, and Play plays.
TEST_F(PlayerTest, AtTheEndOfTheListBackAndNextOnlyMoveTheList)
{
    start({song("a.mp3"), song("b.mp3")});
    player.skip();
    log->until_heard = 0.0;
    log->end_song();
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    log->take();
    player.back();
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    player.skip();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(log->take(), Calls{});
    player.play();
    EXPECT_TRUE(player.is_playing());
}

TEST_F(PlayerTest, SongsThatDoNotOpenAreSkippedWithTheLastReason)
{
    {
        std::lock_guard guard(log->mutex);
        log->unopenable = {"b.mp3", "c.mp3"};
    }
    start({song("a.mp3"), song("b.mp3"), song("c.mp3"), song("d.mp3")});
    player.skip();
    EXPECT_EQ(log->take(), (Calls{"pause", "open b.mp3", "open b.mp3", "open c.mp3", "open d.mp3", "play"}));
    EXPECT_EQ(player.current_song().file_name, "d.mp3");
    EXPECT_TRUE(player.is_playing());
}

TEST_F(PlayerTest, AQueueThatNeverOpensEndsPausedWithoutRenderer)
{
    {
        std::lock_guard guard(log->mutex);
        log->unopenable = {"*"};
    }
    player.jump(new memory_source({song("a.mp3"), song("b.mp3"), song("c.mp3")}));
    player.play();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(exhausted, 1);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(player.position(), 0);
    player.set_volume(0.5); // no renderer: nothing recorded
    EXPECT_TRUE(actions.listens().empty());
}

TEST_F(PlayerTest, AnEndlessSourceThatNeverOpensStopsAfterBoundedTries)
{
    {
        std::lock_guard guard(log->mutex);
        log->unopenable = {"*"};
    }
    player.jump(new memory_source({song("a.mp3"), song("b.mp3")}, true));
    player.play();
    EXPECT_FALSE(player.is_playing());
    auto calls = log->take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open a.mp3") +
                  std::count(calls.begin(), calls.end(), "open b.mp3"),
              core2::music_player::max_failed_opens);
    player.shutdown();
}

TEST_F(PlayerTest, EmptyFileNameStopsAsAtTheEndOfTheQueue)
{
    player.jump(new memory_source({song("")}));
    player.play();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(paused, 1);
    EXPECT_TRUE(log->take().empty());
}

// A song whose file is gone: the player says it stopped, not that it plays, and play tries the
// song again, from the pause state and from the play state alike.
TEST_F(PlayerTest, ASongThatDoesNotOpenStopsThePlayerAndPlayTriesAgain)
{
    for (const bool was_playing : {false, true}) {
        SCOPED_TRACE(was_playing ? "jumped to while playing" : "jumped to first");
        if (was_playing)
            start({song("x.mp3")});
        paused = 0;
        playing = 0;
        {
            std::lock_guard guard(log->mutex);
            log->unopenable = {"gone.mp3"};
        }
        // As a double-click does it: a jump, then play.
        player.jump(new memory_source({song("gone.mp3")}));
        player.play();
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(playing, 0);
        EXPECT_GE(paused, 1);
        EXPECT_EQ(player.position(), 0);
        EXPECT_EQ(player.current_song().file_name, "gone.mp3");
        auto calls = log->take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "play"), 0);

        // Play again while the file is still missing: one more try, and stopped again.
        paused = 0;
        player.play();
        calls = log->take();
        EXPECT_GE(std::count(calls.begin(), calls.end(), "open gone.mp3"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "play"), 0);
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(paused, 1);
        EXPECT_EQ(playing, 0);

        // The file is back: play plays it.
        {
            std::lock_guard guard(log->mutex);
            log->unopenable.clear();
        }
        player.play();
        EXPECT_TRUE(player.is_playing());
        EXPECT_EQ(playing, 1);
        EXPECT_EQ(log->take(), (Calls{"open gone.mp3", "play"}));
        player.pause();
        log->take();
    }
}

// A song that the sound output cannot play (the device does not open, or its stream does not
// start) is not a broken file: the songs after it would fail alike. It stays the current song,
// paused, the failure logged, and once the device answers Play plays it and Next the one after.
TEST_F(PlayerTest, ASongTheOutputCannotPlayStaysCurrentAndPaused)
{
    struct Case
    {
        const char* what;
        std::function<void()> act; // with the output down
        Calls calls;               // what the renderer is asked meanwhile
        const char* stays;         // the song that stays current
        Calls recorded;            // the actions recorded
    };
    const auto end_song = [this] {
        log->end_song();
        settle();
    };
    const Case cases[] = {
        {"at the start", [this] { player.play(); }, {"open a.mp3", "close"}, "a.mp3", {}},
        {"at a Play",
         [this] {
             player.pause();
             paused = 0;
             player.play();
         },
         {"pause", "open a.mp3", "close"},
         "a.mp3",
         {"pause"}},
        {"at a Next", [this] { player.skip(); }, {"pause", "open b.mp3", "close"}, "b.mp3", {"skip"}},
        {"at the end of a song", end_song, {"open b.mp3", "close"}, "b.mp3", {"complete"}},
        // The next song is opened as the end plays out: it is not tried again once heard.
        {"as the next song is opened ahead",
         [this] {
             log->until_heard = 0.05;
             log->end_song();
             ASSERT_TRUE(test_support::poll_until([this] { return paused > 0; }, std::chrono::seconds(30)));
         },
         {"open b.mp3", "close"},
         "b.mp3",
         {"complete"}},
        {"a stream that does not start at a Next",
         [this] {
             log->output_down = false;
             log->play_result = false;
             player.skip();
         },
         {"pause", "open b.mp3", "play", "close"},
         "b.mp3",
         {"skip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->until_heard = 0.0;
        player.jump(new memory_source({song("a.mp3"), song("b.mp3"), song("c.mp3"), song("d.mp3")}));
        if (std::string(c.what) != "at the start")
            player.play();
        log->take();
        paused = 0;
        const auto listened = actions.listens().size();
        log->output_down = true;
        testing::internal::CaptureStdout();
        c.act();
        settle();
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log->take(), c.calls);
        EXPECT_EQ(player.current_song().file_name, c.stays);
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(paused, 1);
        EXPECT_NE(printed.find(std::string("ERROR: music_player: cannot play ") + c.stays +
                               ": the sound output could not be opened or started"),
                  std::string::npos)
            << printed;
        // Nothing is recorded for the songs after it.
        Calls recorded = actions.actions();
        EXPECT_EQ(Calls(recorded.begin() + static_cast<std::ptrdiff_t>(listened), recorded.end()),
                  c.recorded);

        // The device answers again.
        log->output_down = false;
        log->play_result = true;
        player.play();
        EXPECT_TRUE(player.is_playing());
        EXPECT_EQ(player.current_song().file_name, c.stays);
        player.skip();
        EXPECT_TRUE(player.is_playing());
        const std::string next = std::string(1, static_cast<char>(c.stays[0] + 1)) + ".mp3";
        EXPECT_EQ(player.current_song().file_name, next);
        const auto listens = actions.listens();
        ASSERT_GE(listens.size(), 3u);
        EXPECT_EQ(listens[listens.size() - 3].song + " " + listens[listens.size() - 3].action,
                  std::string("s") + c.stays + " play");
        EXPECT_EQ(listens.back().song + " " + listens.back().action, "s" + next + " play");
        player.pause();
        log->take();
    }
}

// The output does not open for the next song as the last one's end plays out, and the list
// changes meanwhile: the player stops on the song after, whichever the list holds then, without
// trying the output again for it.
// The output fails the next song opened ahead (its open, or its stream's start) and the list
// loses that song meanwhile: the player stops on the song after it, without trying it.
TEST_F(PlayerTest, AnOutputThatFailedAheadStopsOnTheSongAfterWhateverTheListHolds)
{
    struct fault
    {
        const char* name;
        bool open_fails;
        Calls calls;
    };
    for (const fault& f : {fault{"open", true, {"open b.mp3", "close"}},
                           fault{"start", false, {"open b.mp3", "play", "close"}}}) {
        SCOPED_TRACE(f.name);
        auto* list = new memory_source({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        player.jump(list);
        player.play();
        settle();
        log->take();
        paused = 0;
        log->until_heard = 0.05;
        log->output_down = f.open_fails;
        log->play_result = f.open_fails;
        log->after_open = [list](const std::string& path) {
            if (path == "b.mp3")
                list->remove("b.mp3");
        };
        const std::size_t listened = actions.actions().size();
        log->end_song();
        ASSERT_TRUE(test_support::poll_until([this] { return paused > 0; }, std::chrono::seconds(30)));
        settle();
        log->after_open = nullptr;
        log->output_down = false;
        log->play_result = true;
        EXPECT_EQ(player.current_song().file_name, "c.mp3");
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(log->take(), f.calls);
        const Calls recorded = actions.actions();
        EXPECT_EQ(Calls(recorded.begin() + static_cast<std::ptrdiff_t>(listened), recorded.end()), (Calls{"complete"}));
    }
}

// While the sound devices are still being found (their scan waits on a sound server that hangs),
// an open would wait for them, and whoever waits for the player's answer (the window) with it:
// every control answers without opening anything, and the player does not say it plays. Once
// they have been found the song current then plays and says so; a scan given up stops the player
// on it, as a device that does not open; a pause meanwhile leaves it paused, and Play plays it.
// A double-click on another row meanwhile plays that row's song instead.
TEST_F(PlayerTest, NoControlWaitsWhileTheSoundDevicesAreBeingFound)
{
    struct Case
    {
        const char* what;
        std::function<void()> meanwhile;
        std::function<void()> once_found;
        int playing_told;
        int paused_told;
        Calls calls;
        std::string current;
    };
    const auto other_row = [this] {
        player.jump(new memory_source({song("d.mp3")}));
        player.play();
    };
    const Case cases[] = {
        {"found", [] {}, [] {}, 1, 0, {"open b.mp3", "play"}, "b.mp3"},
        {"given up", [this] { log->output_down = true; }, [] {}, 0, 1, {"open b.mp3", "close"}, "b.mp3"},
        {"paused meanwhile", [this] { player.pause(); }, [this] { player.play(); }, 1, 1, {"open b.mp3", "play"},
         "b.mp3"},
        {"another row meanwhile", other_row, [] {}, 1, 0, {"open d.mp3", "play"}, "d.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        player.pause();
        settle();
        log->take();
        log->output_down = false;
        playing = 0;
        paused = 0;
        log->set_devices_pending();
        // A double-click on a row, then Next and Play.
        player.jump(new memory_source({song("a.mp3"), song("b.mp3"), song("c.mp3")}));
        const std::size_t acted = actions.actions().size();
        player.play();
        player.skip();
        player.play();
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(player.current_song().file_name, "b.mp3");
        EXPECT_EQ(playing, 0);
        c.meanwhile();
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(playing, 0);
        EXPECT_EQ(log->take(), Calls{});

        log->find_devices();
        c.once_found();
        EXPECT_TRUE(test_support::poll_until(
            [&] { return playing.load() == c.playing_told && paused.load() == c.paused_told; },
            std::chrono::seconds(30)))
            << playing << " " << paused;
        settle();
        EXPECT_EQ(player.is_playing(), c.playing_told > 0);
        EXPECT_EQ(player.current_song().file_name, c.current);
        EXPECT_EQ(log->take(), c.calls);
        const Calls recorded = actions.actions();
        EXPECT_EQ(Calls(recorded.begin() + static_cast<std::ptrdiff_t>(acted), recorded.end()),
                  c.playing_told > 0 ? Calls{"play"} : Calls{});
    }
}

// Stopped by the output, not by the user: a Next plays the song after, once the device answers.
// After the user's own pause it only moves the queue, as in any pause.
TEST_F(PlayerTest, ANextAfterTheOutputFailedPlaysTheSongAfter)
{
    start({song("a.mp3"), song("b.mp3"), song("c.mp3"), song("d.mp3")});
    playing = 0;
    log->output_down = true;
    player.skip();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    log->output_down = false;
    player.skip();
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(player.current_song().file_name, "c.mp3");
    EXPECT_EQ(playing, 1);
    // b.mp3 was never heard: it is left without a listen.
    EXPECT_EQ(actions.actions(), (Calls{"play", "skip", "play"}));

    log->output_down = true;
    player.skip();
    player.pause();
    log->output_down = false;
    player.skip();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(playing, 1);
}

// With the sound output dead or hung, the songs the user moves through are never heard: none of
// them is recorded as left. Once the device answers, the song played is recorded as usual.
TEST_F(PlayerTest, ASongWhoseSoundNeverBeganIsLeftWithoutAListen)
{
    const std::vector<core2::song_metadata> songs = {song("a.mp3"), song("b.mp3"), song("c.mp3"),
                                                     song("d.mp3"), song("e.mp3")};
    for (const bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "the stream does not start" : "the output does not open");
        log->output_down = !opens;
        log->play_result = !opens;
        player.jump(new memory_source(songs));
        const auto listened = actions.listens().size();
        player.play();
        player.skip();
        // Double-clicks on rows 4 and 5.
        player.jump(new memory_source({songs.begin() + 3, songs.end()}));
        player.play();
        player.jump(new memory_source({songs.begin() + 4, songs.end()}));
        player.play();
        player.pause();
        player.play();
        EXPECT_EQ(player.current_song().file_name, "e.mp3");
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(actions.listens().size(), listened);

        log->output_down = false;
        log->play_result = true;
        player.play();
        player.jump(new memory_source(songs));
        const auto listens = actions.listens();
        ASSERT_EQ(listens.size(), listened + 3);
        EXPECT_EQ(listens[listened].song + " " + listens[listened].action, "se.mp3 play");
        EXPECT_EQ(listens[listened + 1].song + " " + listens[listened + 1].action, "se.mp3 jump");
    }
}

// The sound output stops playing the song by itself (its stream died). The song stays current,
// shown paused where it was heard, with one line logged and no listen recorded; once the device
// answers, Play resumes it there and Next plays the song after it, leaving it as heard.
TEST_F(PlayerTest, ASongWhoseOutputWasLostStaysPausedWhereItWasHeard)
{
    struct Case
    {
        const char* what;
        double until_heard; // with an end reported before the loss, as it played out
        bool next;          // the user goes on with Next, else Play
        Calls calls;        // what the renderer is asked from the loss on
        Calls recorded;     // after the first play
    };
    const Case cases[] = {
        {"mid-song, then Play", 0.0, false, {"close", "open a.mp3", "seek 42000", "play"}, {"play"}},
        {"mid-song, then Next", 0.0, true, {"close", "open b.mp3", "play"}, {"skip", "play"}},
        {"as its end plays out, then Play", 30.0, false, {"open b.mp3", "play", "close", "open a.mp3", "seek", "play"},
         {"play"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->until_heard = 0.0;
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        const auto played = actions.listens().size();
        paused = 0;
        playing = 0;
        log->position = 42000;
        log->until_heard = c.until_heard;
        if (c.until_heard > 0.0) {
            log->end_song();
            settle();
        }
        testing::internal::CaptureStdout();
        log->lose_song();
        settle();
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(paused, 1);
        EXPECT_EQ(player.current_song().file_name, "a.mp3");
        const std::int64_t heard = player.position();
        if (c.until_heard > 0.0) {
            EXPECT_GE(heard, 12000);
            EXPECT_LE(heard, 13000);
        } else {
            EXPECT_EQ(heard, 42000);
        }
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_NE(printed.find("ERROR: music_player: the sound output stopped playing a.mp3"), std::string::npos)
            << printed;
        EXPECT_EQ(actions.listens().size(), played);
        // A loss reported again, for the song already stopped, changes nothing.
        log->lose_song();
        settle();
        EXPECT_EQ(paused, 1);

        log->until_heard = 0.0;
        if (c.next)
            player.skip();
        else
            player.play();
        EXPECT_TRUE(player.is_playing());
        EXPECT_EQ(playing, 1);
        EXPECT_EQ(player.current_song().file_name, c.next ? "b.mp3" : "a.mp3");
        Calls calls = log->take();
        for (std::string& call : calls)
            if (c.until_heard > 0.0 && call.rfind("seek ", 0) == 0)
                call = "seek";
        EXPECT_EQ(calls, c.calls);
        const auto listens = actions.listens();
        Calls recorded;
        for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(played); l != listens.end(); ++l)
            recorded.push_back(l->action);
        EXPECT_EQ(recorded, c.recorded);
        // Where it was heard: the Next leaves it there, the Play resumes it there.
        ASSERT_GT(listens.size(), played);
        EXPECT_EQ(listens[played].seconds, static_cast<int>(heard / 1000));
        player.pause();
        log->take();
    }
}

// A song heard, then sought back before where it started playing (a Back past 10 s, a seek to its
// start), whose stream dies at the place sought: what was heard of it stays heard, and a Next
// leaves it with its listen; a song sought before any of it was heard and lost there has none.
TEST_F(PlayerTest, ASongLostWhereItWasSoughtBackKeepsTheListenHeardBefore)
{
    for (const bool heard : {true, false}) {
        SCOPED_TRACE(heard ? "heard, then sought back" : "sought before it was heard");
        start({song("a.mp3"), song("b.mp3")});
        const auto played = actions.listens().size();
        if (heard)
            log->position = 42000;
        player.seek(heard ? 0 : 30000);
        log->lose_song();
        settle();
        EXPECT_FALSE(player.is_playing());
        player.skip();
        const auto listens = actions.listens();
        Calls recorded;
        for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(played); l != listens.end(); ++l)
            recorded.push_back(l->song + " " + l->action + " " + std::to_string(l->seconds));
        EXPECT_EQ(recorded, heard ? Calls({"sa.mp3 skip 0", "sb.mp3 play 0"}) : Calls({"sb.mp3 play 0"}));
        player.pause();
        log->take();
    }
}

// The first song of the history ends, and the user clicks Back as its end plays out, the next
// song started ahead and held back meanwhile. With no song before, Back moves nothing: the next
// song plays on as if nothing had been clicked, and is heard when it becomes current.
TEST_F(PlayerTest, ABackThatMovesNothingLetsTheSongStartedAheadBeHeard)
{
    log->until_heard = 3.0;
    start({song("a.mp3"), song("b.mp3")});
    log->position = 5000;
    log->end_song();
    settle();
    player.back();
    ASSERT_TRUE(test_support::poll_until([this] { return player.current_song().file_name == "b.mp3"; },
                                         std::chrono::seconds(30)))
        << "the next song never became current";
    settle();
    EXPECT_TRUE(player.is_playing());
    {
        std::lock_guard guard(log->mutex);
        ASSERT_NE(log->hold, nullptr);
        EXPECT_FALSE(log->hold->load()) << "the song playing is held back";
    }
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play"}));
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete", "play"}));
}

// The next song's start holds the player up (a slow sound server) while the end of the last
// song is heard: a Pause clicked in that end comes only once the song was heard whole. The song
// completes, and the player stops on the next one at its start; Play plays that one.
TEST_F(PlayerTest, APauseHeldUpUntilTheEndWasHeardStopsOnTheNextSong)
{
    start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
    log->take();
    control_after_the_end_was_heard([this] { player.pause(); });
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(player.position(), 0);
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete"}));
    log->take();
    player.play();
    settle();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play"}));
}

// The same held-up end, met by a double-click on a list with nothing to play: the song left is
// recorded as left by the jump, not completed, and the new list is not moved on.
TEST_F(PlayerTest, AJumpHeldUpUntilTheEndWasHeardLeavesTheNewListWhereItIs)
{
    start({song("a.mp3"), song("b.mp3")});
    log->take();
    control_after_the_end_was_heard([this] { player.jump(new memory_source({song(""), song("x.mp3")})); });
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(player.current_song().file_name, "");
    for (const std::string& action : actions.actions())
        EXPECT_NE(action, "complete");
}

// The window shows the pause as the player answers: a device whose halt is held up (a sound
// server that hangs) does not hold up the answer, nor the `paused` signal.
TEST_F(PlayerTest, APauseIsAnsweredBeforeTheDeviceHalts)
{
    start({song("a.mp3"), song("b.mp3")});
    log->position = 7000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    log->before_pause = [released] { released.wait_for(std::chrono::seconds(60)); };
    // A caller that the player does not answer goes on after a bound, and that is logged: the
    // pause must come back by the player's answer, not by that bound.
    testing::internal::CaptureStdout();
    player.pause();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    const bool halted = [this] {
        Calls calls = log->take();
        return std::find(calls.begin(), calls.end(), "pause") != calls.end();
    }();
    release.set_value();
    EXPECT_FALSE(halted) << "the pause waited for the device";
    EXPECT_EQ(printed.find("did not answer"), std::string::npos) << "the pause waited for the device: " << printed;
    EXPECT_EQ(paused, 1);
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(player.position(), 7000);
    settle();
    log->before_pause = nullptr;
    EXPECT_EQ(actions.actions(), (Calls{"play", "pause"}));
    player.play();
    EXPECT_EQ(log->take(), (Calls{"pause", "open a.mp3", "seek 7000", "play"}));
}

TEST_F(PlayerTest, VolumeUpWhenNotLowerThanTheLast)
{
    start({song("a.mp3")});
    player.set_volume(0.5);
    player.set_volume(0.5);
    player.set_volume(0.2);
    EXPECT_EQ(actions.actions(), (Calls{"play", "volume up", "volume up", "volume down"}));
    EXPECT_EQ(log->take(), (Calls{"volume 0.500000", "volume 0.500000", "volume 0.200000"}));
}

// The steps go from the renderer's own volume until one is set, and each is recorded the way
// it went; they stop at either end, on the hundredth.
TEST_F(PlayerTest, VolumeStepsStartFromTheRenderersVolumeAndStopAtTheEnds)
{
    log->volume = 0.5;
    start({song("a.mp3")});
    player.step_volume(-0.1);
    EXPECT_EQ(log->volume.load(), 0.4);
    for (int step = 0; step < 7; ++step)
        player.step_volume(0.1);
    EXPECT_EQ(log->volume.load(), 1.0);
    for (int step = 0; step < 11; ++step)
        player.step_volume(-0.1);
    EXPECT_EQ(log->volume.load(), 0.0);
    const Calls actions_taken = actions.actions();
    EXPECT_EQ(std::count(actions_taken.begin(), actions_taken.end(), "volume up"), 7);
    EXPECT_EQ(std::count(actions_taken.begin(), actions_taken.end(), "volume down"), 12);
    EXPECT_EQ(actions_taken[1], "volume down");
}

TEST_F(PlayerTest, JumpRecordsTheSongLeftOnlyOnceSomethingWasOpened)
{
    player.jump(new memory_source({song("a.mp3")}));
    player.jump(new memory_source({song("b.mp3"), song("c.mp3")}));
    EXPECT_TRUE(actions.listens().empty());
    player.play();
    log->position = 7000;
    player.jump(new memory_source({song("x.mp3")}));
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play", "pause", "open x.mp3", "play"}));
    auto listens = actions.listens();
    ASSERT_EQ(listens.size(), 3u);
    EXPECT_EQ(listens[1], (playertest::listen{"sb.mp3", 7, "list", "jump", "ordered"}));
}

// The end of a song is reported on the audio thread; the player moves on on its own thread.
TEST_F(PlayerTest, EndOfSongPlaysTheNextFromAnotherThread)
{
    start({song("a.mp3"), song("b.mp3")});
    std::thread audio([this] { log->end_song(); });
    audio.join();
    settle();
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play"}));
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete", "play"}));

    // The last song's end stops the player: its output closes and it reads as paused at the
    // start of the song, which play then plays again.
    log->position = 61000;
    log->end_song();
    settle();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(exhausted, 1);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(log->take(), (Calls{"close"}));
    EXPECT_EQ(player.position(), 0);
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete", "play", "complete"}));
    player.play();
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play"}));
}

// The end of a song is reported when its last sound was handed to the output, which still plays
// it for a while. Until it has been heard that song is the one shown and the one every control
// acts on; the next song is opened and started meanwhile (the output holds its sound back until
// then), and becomes the current song once the end has been heard.
TEST_F(PlayerTest, TheSongWhoseEndPlaysOutIsTheOneShownAndActedOn)
{
    struct Case
    {
        const char* what;
        std::function<void()> act;
        Calls calls;       // what the renderer is asked after the end was reported
        const char* shown; // the current song after the action
        bool playing;
    };
    const Case cases[] = {
        // A Next gives the next song whole: it was halted with the end, and plays from its start.
        {"next", [this] { player.skip(); }, {"pause", "open b.mp3", "play"}, "b.mp3", true},
        // A pause halts the end too: play goes on where it was heard.
        {"pause", [this] { player.pause(); }, {"pause"}, "a.mp3", false},
        // A seek halts the end as well: the place sought is what is heard next.
        {"seek", [this] { player.seek(5000); }, {"pause", "open a.mp3", "seek 5000", "play"}, "a.mp3", true},
        // 15 s into the song heard: back plays it again from its start.
        {"back", [this] { player.back(); }, {"pause", "open a.mp3", "play"}, "a.mp3", true},
        {"quit", [this] { player.shutdown(); }, {"stop"}, "", false},
        // An end reported meanwhile is the next song's, started ahead: nothing moves yet.
        {"an end reported meanwhile", [this] { log->end_song(); }, {}, "a.mp3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->until_heard = 30.0;
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        const int changes = changed;
        log->position = 45000;
        log->end_song();
        settle();
        EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play"}));
        EXPECT_EQ(player.current_song().file_name, "a.mp3");
        EXPECT_EQ(changed, changes);
        EXPECT_TRUE(player.is_playing());
        // The position is the one heard in the song shown: its end less what is still to come.
        EXPECT_GE(player.position(), 15000);
        EXPECT_LT(player.position(), 20000);

        c.act();
        settle();
        EXPECT_EQ(log->take(), c.calls);
        EXPECT_EQ(player.current_song().file_name, c.shown);
        EXPECT_EQ(player.is_playing(), c.playing);
        if (std::string(c.what) == "next") {
            const auto listens = actions.listens();
            EXPECT_EQ(listens.back().action, "play");
            const playertest::listen skip = listens[listens.size() - 2];
            EXPECT_EQ(skip.song + " " + skip.action, "sa.mp3 skip");
            EXPECT_GE(skip.seconds, 15);
            EXPECT_LT(skip.seconds, 20);
        }
        if (std::string(c.what) == "pause") {
            EXPECT_GE(player.position(), 15000);
            EXPECT_LT(player.position(), 20000);
        }
        if (std::string(c.what) == "quit")
            return;
    }
}

// The renderer reports the song's end while the player's thread is inside a seek to its start
// (a Back 15 s into the song seeks there too): that end is the stream's before the seek. The
// song plays on from where it was sought, and is complete only at the end of what was sought.
TEST_F(PlayerTest, AnEndReportedAsTheSongIsSoughtIsNotTheEndOfTheSongSought)
{
    const std::pair<const char*, std::function<void()>> controls[] = {
        {"seek", [this] { player.seek(0); }},
        {"back", [this] { player.back(); }},
    };
    for (const auto& [what, control] : controls) {
        SCOPED_TRACE(what);
        start({song("a.mp3"), song("b.mp3")});
        const auto played = actions.listens().size();
        log->position = 15000;
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        log->before_seek = [&entered, released, first = std::make_shared<std::atomic<bool>>(true)] {
            if (!first->exchange(false))
                return;
            entered.set_value();
            released.wait_for(std::chrono::seconds(60));
        };
        auto using_it = std::async(std::launch::async, control);
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        log->end_song();
        release.set_value();
        using_it.get();
        settle();
        log->before_seek = nullptr;
        EXPECT_EQ(player.current_song().file_name, "a.mp3");
        EXPECT_TRUE(player.is_playing());
        EXPECT_EQ(log->take(), (Calls{"seek 0"}));
        EXPECT_EQ(actions.listens().size(), played) << "the song sought was left";

        // The end of the song sought.
        log->position = 61000;
        log->end_song();
        settle();
        EXPECT_EQ(player.current_song().file_name, "b.mp3");
        const auto listens = actions.listens();
        ASSERT_EQ(listens.size(), played + 2);
        EXPECT_EQ(listens[played], (playertest::listen{"sa.mp3", 61, "list", "complete", "ordered"}));
        player.pause();
        log->take();
    }
}

// A song is complete once its end has been heard. A pause or a seek as the end plays out halts
// it, the end is played again, and the song ends once: one listen, one "complete". A Next then
// leaves the song as any Next does.
TEST_F(PlayerTest, ASongPausedOrSoughtAsItsEndPlaysOutCompletesOnce)
{
    struct Case
    {
        const char* what;
        std::function<void()> act;
        Calls recorded; // after the song's first "play"
    };
    const Case cases[] = {
        {"pause then play",
         [this] {
             player.pause();
             player.play();
         },
         {"pause", "play", "complete", "play"}},
        {"seek", [this] { player.seek(5000); }, {"play", "complete", "play"}},
        {"back, 15 s into the song", [this] { player.back(); }, {"play", "complete", "play"}},
        {"next", [this] { player.skip(); }, {"skip", "play"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->until_heard = 30.0;
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        const auto played = actions.listens().size();
        log->position = 45000;
        log->end_song();
        settle();
        c.act();
        settle();
        if (player.current_song().file_name == "a.mp3") {
            // The end comes again, and is heard at once.
            log->until_heard = 0.0;
            log->end_song();
            settle();
        }
        EXPECT_EQ(player.current_song().file_name, "b.mp3");
        EXPECT_TRUE(player.is_playing());
        const Calls recorded = actions.actions();
        EXPECT_EQ(Calls(recorded.begin() + static_cast<std::ptrdiff_t>(played), recorded.end()), c.recorded);
        player.pause();
    }
}

// What follows a song is what its list holds when the song's end is heard: a song opened ahead as
// the end played out, or kept through a pause there, gives way to the list as it is then.
TEST_F(PlayerTest, WhatFollowsASongIsWhatTheListHoldsWhenItsEndIsHeard)
{
    struct Case
    {
        const char* what;
        double until_heard;
        bool pause;  // paused as the end played out, then played
        Calls calls; // after the end was reported
    };
    const Case cases[] = {
        {"removed while paused as the end played out",
         30.0,
         true,
         {"open b.mp3", "play", "pause", "open a.mp3", "play", "open c.mp3", "play"}},
        {"removed as the end plays out", 0.05, false, {"open b.mp3", "play", "open c.mp3", "play"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* list = new memory_source({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        player.jump(list);
        player.play();
        log->take();
        log->until_heard = c.until_heard;
        log->position = 45000;
        if (!c.pause) {
            // The entry goes once the song after it has been opened ahead.
            log->after_open = [list](const std::string& path) {
                if (path == "b.mp3")
                    list->remove("b.mp3");
            };
        }
        log->end_song();
        settle();
        if (c.pause) {
            player.pause();
            list->remove("b.mp3");
            player.play();
            log->until_heard = 0.0;
            log->end_song();
        }
        EXPECT_TRUE(test_support::poll_until(
            [this] { return player.is_playing() && player.current_song().file_name != "a.mp3"; },
            std::chrono::seconds(30)));
        settle();
        log->after_open = nullptr;
        EXPECT_EQ(player.current_song().file_name, "c.mp3");
        Calls calls = log->take();
        // Where the paused song resumes is what was heard.
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& call) { return call.rfind("seek ", 0) == 0; }),
                    calls.end());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(actions.listens().back(), (playertest::listen{"sc.mp3", 0, "list", "play", "ordered"}));
        player.pause();
    }
}

// The next song is started as the end of the last one plays out, and is the current song once
// that end has been heard, with no second open or start.
TEST_F(PlayerTest, TheNextSongPlaysWhenTheEndHasBeenHeard)
{
    log->until_heard = 0.05;
    start({song("a.mp3"), song("b.mp3")});
    log->end_song();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ASSERT_TRUE(test_support::poll_until([this] { return player.current_song().file_name == "b.mp3"; },
                                         std::chrono::seconds(30)))
        << "the next song never played";
    settle();
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play"}));
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete", "play"}));

    // At the end of the queue the player stops once the last end has been heard.
    log->end_song();
    for (; paused == 0; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the player never stopped";
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(log->take(), (Calls{"close"}));
}

// A song that ends in silence: its last sound is heard before the last frames the output holds.
// A Pause while its end plays out resumes at the first frame not heard, not as far past it as
// the silence is long.
TEST_F(PlayerTest, APauseAsASongEndingInSilencePlaysOutResumesAtTheFirstFrameNotHeard)
{
    start({song("a.mp3"), song("b.mp3")});
    log->position = 30000;   // the song's last frame handed over
    log->heard = 26000;      // heard by the frames the output holds
    log->until_heard = 3.0;  // its last sound, a second before its end, heard in 3 s
    const auto reported = std::chrono::steady_clock::now();
    log->end_song();
    settle();
    player.pause();
    // The halt comes after the Pause's answer; the place is read again once it is done.
    settle();
    // Rounded up, as the place told is rounded to the nearest millisecond.
    const auto elapsed = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reported);
    if (elapsed > std::chrono::milliseconds(900))
        GTEST_SKIP() << "the machine was too busy to pause within the end";
    const std::int64_t told = player.position();
    EXPECT_GE(told, 26000);
    EXPECT_LE(told, 26000 + elapsed.count()) << "resumes past the frames not heard";
    log->take();
    log->heard = -1;
    player.play();
    EXPECT_EQ(log->take(), (Calls{"open a.mp3", "seek " + std::to_string(told), "play"}));
}

// The last song's end plays out and its time has come, but the device has not said it played it
// (a sound server that stalls): a Pause then is not the end of the song. The song is not recorded
// complete, and stays current where it was heard.
TEST_F(PlayerTest, APauseBeforeTheDeviceSaysItPlayedTheEndDoesNotCompleteTheSong)
{
    start({song("a.mp3")});
    log->position = 5000;
    log->until_heard = 0.05;
    log->end_unconfirmed = true;
    log->end_song();
    // Asked when the end was reported, then when its time came, then again and again.
    ASSERT_TRUE(test_support::poll_until([this] { return log->until_heard_asked >= 3; }, std::chrono::seconds(30)));
    player.pause();
    settle();
    EXPECT_EQ(actions.actions(), (Calls{"play", "pause"}));
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    // Where the device had played it: its last 5 ms, not said to be played, play again.
    EXPECT_EQ(player.position(), 4995);
    EXPECT_EQ(exhausted, 0);
    log->end_unconfirmed = false;
}

// A next song so short that its end is reported while the last one's end still plays (its sound
// still held back) becomes the current song when that end has been heard, and ends then: it is
// recorded whole, and the queue goes on.
TEST_F(PlayerTest, ANextSongThatEndsBeforeItIsCurrentStillPlaysAndEnds)
{
    log->until_heard = 0.3;
    start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
    log->end_song();
    settle();
    log->end_song(); // b's, unless a's end was heard already
    ASSERT_TRUE(test_support::poll_until([this] { return player.current_song().file_name == "c.mp3"; },
                                         std::chrono::seconds(30)))
        << "the queue stopped at " << player.current_song().file_name;
    settle();
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete", "play", "complete", "play"}));
    EXPECT_EQ(log->take(), (Calls{"open b.mp3", "play", "open c.mp3", "play"}));
}

TEST_F(PlayerTest, AnEndWhoseNextSongsDoNotOpenStops)
{
    start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
    {
        std::lock_guard guard(log->mutex);
        log->unopenable = {"b.mp3", "c.mp3"};
    }
    log->end_song();
    settle();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(exhausted, 1);
    const Calls calls = log->take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "play"), 0);
    EXPECT_EQ(calls.back(), "open c.mp3");
}

TEST_F(PlayerTest, AnEndReportedForAReplacedSongIsIgnored)
{
    start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
    // The end of a.mp3 arrives while the user's skip is being handled.
    player.connect_song_changed([this, once = true]() mutable {
        if (once) {
            once = false;
            player.complete();
        }
    });
    player.skip();
    settle();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    player.pause();
    log->end_song(); // an end while paused does not move the queue either
    settle();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
}

// A stream that does not start keeps the player's thread; the interface's calls still come back.
TEST_F(PlayerTest, CallsComeBackWhileThePlayersThreadIsHeldByTheOutput)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    log->before_play = [released] { released.wait(); };
    player.jump(new memory_source({song("a.mp3"), song("b.mp3")}));
    player.play(); // comes back after the bound, the play still under way
    player.skip(); // waits its turn, for the bound at most
    release.set_value();
    settle();
    EXPECT_EQ(player.current_song().file_name, "b.mp3");
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(actions.actions(), (Calls{"play", "skip", "play"}));
}

TEST_F(PlayerTest, ShutdownStopsRecordsPauseAndLeavesNothing)
{
    start({song("a.mp3")});
    log->position = 2000;
    player.shutdown();
    EXPECT_EQ(log->take(), (Calls{"stop"}));
    EXPECT_EQ(actions.actions(), (Calls{"play", "pause"}));
    EXPECT_FALSE(player.is_playing());
    EXPECT_FALSE(player.has_source());
    EXPECT_EQ(player.current_song().file_name, "");
    player.play(); // does nothing after shutdown
    player.shutdown();
}

// A halt that holds the player's thread past the shutdown's bound leaves the player running. The
// player is destroyed then all the same: it is not freed under its thread, which goes on to its
// end first (the halt, then the shutdown's own steps) once the halt comes back.
TEST(PlayerLeftRunning, IsNotFreedUnderItsThread)
{
    auto log = playertest::use_fake_renderers();
    playertest::recorded_actions actions;
    auto* player = new core2::music_player;
    player->create_renderer(playertest::fake_kind);
    player->jump(new memory_source({song("a.mp3")}));
    player->play();
    log->take();
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    log->before_pause = [entered, released] {
        entered->set_value();
        released.wait_for(std::chrono::seconds(60));
    };
    // Answered before the halt, which the device holds up.
    player->pause();
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    player->shutdown();
    EXPECT_TRUE(player->left_running());
    // The halt comes back once the player is being destroyed: its destructor waits for the
    // thread, or it was freed.
    const auto destroying = static_cast<pid_t>(::gettid());
    std::atomic<bool> destroyed{false};
    std::thread halt_returns([&] {
        test_support::poll_until(
            [&] {
                return destroyed.load() || (test_support::waits_on_futex(destroying) &&
                                            !test_support::waits_on_futex_with_bound(destroying));
            },
            std::chrono::seconds(60), std::chrono::milliseconds(1));
        release.set_value();
    });
    delete player;
    destroyed = true;
    halt_returns.join();
    EXPECT_EQ(log->take(), Calls{"pause"});
}

// The program's end stops the library's command queue right after the player. The "pause" of
// the song left playing, queued behind a command under way (slow on a busy machine), is stored
// as the queue stops.
TEST_F(PlayerTest, ThePauseQueuedAtShutdownIsStoredAsTheLibraryQueueStops)
{
    struct queue_state
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool pause_queued = false;
        Calls stored;
    };
    auto state = std::make_shared<queue_state>();
    // A listen, stored (its action noted) when the queue runs it.
    struct noted_listen : core2::sequential_command
    {
        noted_listen(std::unique_ptr<core2::sequential_command> listen, std::shared_ptr<queue_state> state)
            : sequential_command(0, 0), listen(std::move(listen)), state(std::move(state))
        {
            user_edit = this->listen->user_edit;
        }
        void execute() override
        {
            std::lock_guard guard(state->mutex);
            state->stored.push_back(static_cast<core2::add_listen_command&>(*listen).action);
        }
        std::unique_ptr<core2::sequential_command> listen;
        std::shared_ptr<queue_state> state;
    };
    // Under way until the pause is queued behind it, and a while after.
    struct slow_command : core2::sequential_command
    {
        explicit slow_command(std::shared_ptr<queue_state> state) : sequential_command(0, 0), state(std::move(state)) {}
        void execute() override
        {
            std::unique_lock guard(state->mutex);
            state->changed.wait_for(guard, std::chrono::seconds(30), [this] { return state->pause_queued; });
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::shared_ptr<queue_state> state;
    };

    start({song("a.mp3")});
    core2::async_queue queue;
    queue.push(new slow_command(state));
    core2::action_log::instance().set_poster([&queue, state](std::unique_ptr<core2::sequential_command> cmd) {
        auto* listen = dynamic_cast<core2::add_listen_command*>(cmd.get());
        if (listen == nullptr)
            return;
        const bool pause = listen->action == "pause";
        queue.push(new noted_listen(std::move(cmd), state));
        std::lock_guard guard(state->mutex);
        state->pause_queued = state->pause_queued || pause;
        state->changed.notify_all();
    });
    player.shutdown();
    queue.stop();
    core2::action_log::instance().set_poster({});
    std::lock_guard guard(state->mutex);
    EXPECT_EQ(state->stored, (Calls{"pause"}));
}

// A control given as the player's thread takes the end of the song heard, before the song started
// ahead becomes current: that song's sound is held back until the control has run. A Next leaves
// it: it never sounded, and neither its "play" nor a "skip" of it is recorded. A seek does not halt
// it (made in it, or dropped as one made in the song before): it sounds once the seek has run, and
// its "play" is recorded then.
TEST_F(PlayerTest, ASongHeldBackByAControlOnItsWayIsRecordedOnlyOnceItSounds)
{
    struct control_case
    {
        const char* what;
        std::function<void()> control;
        const char* current;
        Calls of_b;
    };
    const control_case cases[] = {
        {"Next", [this] { player.skip(); }, "c.mp3", {}},
        {"seek", [this] { player.seek(1000); }, "b.mp3", {"play"}},
    };
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.what);
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        const std::size_t from = actions.listens().size();
        log->until_heard = 0.05;
        // The player's thread is held as the list moves to b, until the control is on its way, or
        // the case is over (one that failed first does not leave the thread held).
        auto on_way = [this] {
            std::lock_guard guard(log->mutex);
            return log->hold != nullptr && log->hold->load();
        };
        auto over = std::make_shared<std::atomic<bool>>(false);
        struct at_the_end
        {
            std::shared_ptr<std::atomic<bool>> over;
            ~at_the_end() { over->store(true); }
        } ends{over};
        boost::signals2::scoped_connection changed_to_b =
            player.connect_song_changed([this, on_way, over, waited = std::make_shared<std::atomic<bool>>(false)] {
                if (player.current_song().file_name == "b.mp3" && !waited->exchange(true))
                    EXPECT_TRUE(
                        test_support::poll_until([&] { return over->load() || on_way(); }, std::chrono::seconds(30)));
            });
        log->end_song();
        ASSERT_TRUE(test_support::poll_until([this] { return player.current_song().file_name == "b.mp3"; },
                                             std::chrono::seconds(30)));
        c.control();
        settle();
        changed_to_b.disconnect();
        EXPECT_EQ(player.current_song().file_name, c.current);
        EXPECT_TRUE(player.is_playing());
        const auto listens = actions.listens();
        Calls of_b, recorded;
        for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(from); l != listens.end(); ++l) {
            recorded.push_back(l->song + " " + l->action);
            if (l->song == "sb.mp3")
                of_b.push_back(l->action);
        }
        EXPECT_EQ(of_b, c.of_b) << testing::PrintToString(recorded);
        EXPECT_EQ(recorded, (Calls{"sa.mp3 complete", std::string("s") + c.current + " play"}));
        log->until_heard = 0.0;
        player.pause();
        settle();
    }
}

// A control holds the sound of the song started ahead back as it is queued, in one step with it:
// the player's thread may run it as soon as the queue's lock is let go, before its caller goes on.
// A Back with no song before halts nothing, and run before its caller goes on, it still leaves that
// song to sound: its sound is not held back for a control that has run already, while the window
// shows it playing.
TEST_F(PlayerTest, AControlRunBeforeItsCallerGoesOnLeavesTheNextSongToSound)
{
    start({song("a.mp3"), song("b.mp3")});
    log->position = 5000;
    log->until_heard = 30.0;
    log->end_song();
    ASSERT_TRUE(next_song_started());
    // The caller of the Back, right out of the queue's lock, goes on only after the player's thread
    // has run it.
    player.on_control_queued([this] { settle(); });
    player.back();
    player.on_control_queued(nullptr);
    settle();
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    EXPECT_TRUE(player.is_playing());
    std::lock_guard guard(log->mutex);
    ASSERT_NE(log->hold, nullptr);
    EXPECT_FALSE(log->hold->load()) << "b.mp3 is held back for a control that ran already";
}

// A seek that reaches the player once the song started ahead sounds is dropped: the listener
// has heard the song sought end, and never hears it come back after the next one began.
TEST_F(PlayerTest, ASeekOnceTheNextSongSoundsIsDropped)
{
    start({song("a.mp3"), song("b.mp3")});
    log->position = 5000;
    log->until_heard = 0.3;
    log->end_song();
    ASSERT_TRUE(next_song_started());
    log->sounding = true;
    log->take();
    player.seek(1000);
    ASSERT_TRUE(test_support::poll_until([this] { return player.current_song().file_name == "b.mp3"; },
                                         std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(log->take(), Calls{}) << "the song sought was played again";
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(actions.actions(), (Calls{"play", "complete", "play"}));
}

// A Next, a Back or a Pause that reaches the player once the song started ahead sounds, before
// the device confirmed the end of the song before it: that end was heard. The song completes,
// and the control acts on the song the listener hears. So does a Back more than 10 s into the song
// given as the next song's first sound is handed over (after the player first asked whether it
// sounds): it goes back from the next song to the song heard, at its start, and is not dropped as
// a seek in the song heard would be. A Next that runs as the next song begins to sound leads to the
// song the listener hears, which plays on.
TEST_F(PlayerTest, AControlOnceTheNextSongSoundsActsOnIt)
{
    struct control_case
    {
        const char* what;
        std::function<void()> control;
        const char* current;
        bool playing;
        Calls actions;
        std::int64_t end_at = 2000;
        bool sounds_as_asked = false;
    };
    const control_case cases[] = {
        {"Next", [this] { player.skip(); }, "c.mp3", true, {"sa.mp3 complete", "sc.mp3 play"}},
        {"Back", [this] { player.back(); }, "a.mp3", true, {"sa.mp3 complete", "sa.mp3 play"}},
        {"Pause", [this] { player.pause(); }, "b.mp3", false, {"sa.mp3 complete"}},
        {"Back past 10 s as the next song begins to sound", [this] { player.back(); }, "a.mp3", true,
         {"sa.mp3 complete", "sa.mp3 play"}, 20000, true},
        // Given in a's end, it runs once the listener hears b: b plays on, neither skipped nor
        // played again from its start.
        {"Next as the next song begins to sound", [this] { player.skip(); }, "b.mp3", true,
         {"sa.mp3 complete", "sb.mp3 play"}, 2000, true},
    };
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.what);
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        const auto from = actions.listens().size();
        log->sounding = false;
        log->position = c.end_at;
        // (Heard 15 s into a song of 20 s: more than 10 s.)
        log->until_heard = c.sounds_as_asked ? 5.0 : 30.0;
        log->end_song();
        ASSERT_TRUE(next_song_started());
        if (c.sounds_as_asked)
            log->sounds_once_asked = true;
        else
            log->sounding = true;
        c.control();
        settle();
        EXPECT_EQ(player.current_song().file_name, c.current);
        EXPECT_EQ(player.is_playing(), c.playing);
        const auto listens = actions.listens();
        Calls recorded;
        for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(from); l != listens.end(); ++l)
            recorded.push_back(l->song + " " + l->action);
        EXPECT_EQ(recorded, c.actions);
        player.pause();
        log->sounds_once_asked = false;
        log->sounding = false;
        log->until_heard = 0.0;
        settle();
    }
}

// A Pause once the next song's sound has begun completes the song whose end played out, and
// stops on the next one where the device had played it when halted (its start is not heard
// twice); heard, it is paused as any song heard is ("play", "pause"), so a Next then records its
// listen. A place the device cannot have played of a song just begun (past its first second) is
// not kept, nor one with nothing of it played: the song resumes at its start, not heard.
TEST_F(PlayerTest, APauseOnceTheNextSongSoundsKeepsWhereTheDevicePlayedIt)
{
    struct pause_case
    {
        const char* what;
        std::int64_t heard; // where the device had played the next song to, once halted
        std::int64_t kept;
        Calls actions; // recorded from the Pause on, through a Next after it
    };
    const pause_case cases[] = {
        {"a part of it heard", 400, 400, {"sa.mp3 complete", "sb.mp3 play", "sb.mp3 pause", "sb.mp3 skip"}},
        {"nothing of it played", 0, 0, {"sa.mp3 complete"}},
        {"a place the device cannot have played", 5000, 0, {"sa.mp3 complete"}},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.what);
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        const auto from = actions.listens().size();
        log->sounding = false;
        log->position = 2000;
        log->until_heard = 30.0;
        log->end_song();
        ASSERT_TRUE(next_song_started());
        log->sounding = true;
        log->heard = c.heard;
        player.pause();
        settle();
        log->heard = -1;
        EXPECT_EQ(player.current_song().file_name, "b.mp3");
        EXPECT_FALSE(player.is_playing());
        EXPECT_EQ(player.position(), c.kept) << "the place b resumes at";
        player.skip();
        EXPECT_EQ(player.current_song().file_name, "c.mp3");
        const auto listens = actions.listens();
        Calls recorded;
        for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(from); l != listens.end(); ++l)
            recorded.push_back(l->song + " " + l->action);
        EXPECT_EQ(recorded, c.actions);
        log->sounding = false;
        log->until_heard = 0.0;
        settle();
    }
}

// Back in the first 10 s of a song plays the song before, playing or paused; the song left is
// recorded "back" where it was heard, and a song not heard is left with no listen. The first song
// of the list has none before: Back moves nothing. Past 10 s, a song playing starts again.
TEST_F(PlayerTest, BackInTheFirstTenSecondsOfASongGoesToTheSongBefore)
{
    for (const bool paused_first : {false, true}) {
        SCOPED_TRACE(paused_first ? "paused" : "playing");
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        player.skip();
        player.skip();
        ASSERT_EQ(player.current_song().file_name, "c.mp3");
        log->position = 2000;
        if (paused_first)
            player.pause();
        settle();
        log->take();
        const auto from = actions.listens().size();
        const auto recorded = [&] {
            const auto listens = actions.listens();
            Calls out;
            for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(from); l != listens.end(); ++l)
                out.push_back(l->song + " " + l->action + " " + std::to_string(l->seconds));
            return out;
        };

        struct step
        {
            const char* left;
            const char* to;
        } steps[] = {{"c.mp3", "b.mp3"}, {"b.mp3", "a.mp3"}, {"a.mp3", "a.mp3"}};
        for (const step& s : steps) {
            SCOPED_TRACE(std::string("Back from ") + s.left);
            log->position = 2000;
            player.back();
            EXPECT_EQ(player.current_song().file_name, s.to);
            EXPECT_EQ(player.is_playing(), !paused_first);
            // Playing, the song moved to starts; paused, or with no song before, nothing is opened.
            Calls opened;
            if (!paused_first && std::string(s.left) != s.to)
                opened = {"pause", std::string("open ") + s.to, "play"};
            EXPECT_EQ(log->take(), opened);
        }
        if (paused_first) {
            // Only c.mp3 was heard: b.mp3 is left with no listen, and a.mp3 plays from its start.
            player.play();
            EXPECT_EQ(log->take(), (Calls{"open a.mp3", "play"}));
            EXPECT_EQ(recorded(), (Calls{"sc.mp3 back 2", "sa.mp3 play 0"}));
        } else {
            EXPECT_EQ(recorded(),
                      (Calls{"sc.mp3 back 2", "sb.mp3 play 0", "sb.mp3 back 2", "sa.mp3 play 0"}));
            log->position = 15000;
            player.back();
            EXPECT_EQ(log->take(), (Calls{"seek 0"}));
            EXPECT_EQ(player.current_song().file_name, "a.mp3");
            EXPECT_EQ(recorded().size(), 4u);
        }
        player.pause();
        log->take();
    }
}

// A step lands on the hundredth nearest to the volume plus the step, however the sum falls in
// binary: 0.35 + 0.1 is a hair below 0.45.
TEST_F(PlayerTest, AVolumeStepLandsOnTheNearestHundredth)
{
    struct Case
    {
        double from, step, to;
    };
    const Case cases[] = {
        {0.35, 0.1, 0.45}, {0.57, 0.01, 0.58},   {0.5, 0.006, 0.51},
        {0.5, 0.004, 0.5}, {0.5, -0.004, 0.5}, {0.5, -0.006, 0.49},
    };
    start({song("a.mp3")});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " + " << c.step);
        player.set_volume(c.from);
        player.step_volume(c.step);
        EXPECT_DOUBLE_EQ(log->volume.load(), c.to);
    }
}


// ---- the song heard when the output's word and the controls cross the change of song -----------

// The player test whose cases each begin afresh on a list of three songs.
class PlayerSongChangeTest : public PlayerTest
{
protected:
    // Plays a.mp3, b.mp3 and c.mp3 from the first, with nothing of the output's state left over
    // from the case before; the number of listens recorded before.
    std::size_t start_afresh()
    {
        log->sounding = false;
        log->until_heard = 0.0;
        const std::size_t from = actions.listens().size();
        start({song("a.mp3"), song("b.mp3"), song("c.mp3")});
        return from;
    }
    // The listens recorded from the `from`th on, each as its song and its action.
    Calls listens_from(std::size_t from)
    {
        const auto listens = actions.listens();
        Calls out;
        for (auto l = listens.begin() + static_cast<std::ptrdiff_t>(from); l != listens.end(); ++l)
            out.push_back(l->song + " " + l->action);
        return out;
    }
};

// The sound of the song started ahead was handed over as the end of the song heard played out,
// and then the output is lost before the device said it played that end: the loss is the song
// heard's, handed over ahead or not. It stays current, stopped no later than the device had played
// it, without a "complete"; Play plays it from there, and the next song only after it. (A loss once
// the device said it played the end is in player_end_test, on the test's device.)
TEST_F(PlayerSongChangeTest, ALossBeforeTheDeviceSaidItPlayedTheEndStopsOnThatSongThoughTheNextSounds)
{
    const std::size_t from = start_afresh();
    log->position = 1000;
    log->until_heard = 30.0;
    log->end_song();
    ASSERT_TRUE(next_song_started());
    log->sounding = true;
    log->lose_song();
    settle();
    EXPECT_EQ(player.current_song().file_name, "a.mp3")
        << "stopped on " << player.current_song().file_name << " at " << player.position() << " ms";
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(paused, 1);
    const Calls recorded = listens_from(from);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "sa.mp3 complete"), 0) << testing::PrintToString(recorded);

    log->sounding = false;
    log->until_heard = 0.0;
    log->take();
    player.play();
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    const Calls calls = log->take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open a.mp3"), 1) << testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open b.mp3"), 0) << testing::PrintToString(calls);
}

// A device that tells only how long its end still plays, not that it played it: the end's time
// comes while the player's thread is held up (the next song's start, on a slow sound server), and
// then the output is lost. Nothing says the device played that end: the song does not complete; it
// stays current, stopped no later than its end.
TEST_F(PlayerSongChangeTest, ALossAfterTheEndsTimeCameByTheClockAloneDoesNotCompleteTheSong)
{
    const std::size_t from = start_afresh();
    auto [entering, release] = hold_the_next_start();
    log->end_song();
    const bool started_ahead = entering.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (started_ahead) {
        // Well past the time the end was to be heard, by the clock (counted from when the player
        // took the end, before it started the next song).
        const auto taken = std::chrono::steady_clock::now();
        EXPECT_TRUE(test_support::poll_until(
            [&] { return std::chrono::steady_clock::now() >= taken + std::chrono::milliseconds(150); },
            std::chrono::seconds(30)));
        log->lose_song();
    }
    release.set_value();
    settle();
    log->before_play = nullptr;
    ASSERT_TRUE(started_ahead) << "the next song was never started ahead";
    EXPECT_EQ(player.current_song().file_name, "a.mp3")
        << "stopped on " << player.current_song().file_name << " at " << player.position() << " ms";
    EXPECT_FALSE(player.is_playing());
    EXPECT_LE(player.position(), 5000);
    const Calls recorded = listens_from(from);
    EXPECT_EQ(recorded, Calls{"sa.mp3 play"});
}

// A double-click on another list once the sound of the song started ahead was handed over: the
// song whose end it follows was heard whole, and completes; before that, the jump leaves it.
TEST_F(PlayerSongChangeTest, AJumpOnceTheNextSongWasHandedOverCompletesTheSongBefore)
{
    struct Case
    {
        const char* what;
        bool handed_over;
        Calls of_a;
    };
    const Case cases[] = {
        {"the next song's sound handed over", true, {"sa.mp3 play", "sa.mp3 complete"}},
        {"nothing of it handed over yet", false, {"sa.mp3 play", "sa.mp3 jump"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = start_afresh();
        log->position = 2000;
        log->until_heard = 30.0;
        log->end_song();
        ASSERT_TRUE(next_song_started());
        log->sounding = c.handed_over;
        player.jump(new memory_source({song("x.mp3")}));
        settle();
        EXPECT_EQ(player.current_song().file_name, "x.mp3");
        EXPECT_TRUE(player.is_playing());
        const Calls recorded = listens_from(from);
        Calls of_a;
        for (const std::string& l : recorded)
            if (l.rfind("sa.mp3 ", 0) == 0)
                of_a.push_back(l);
        EXPECT_EQ(of_a, c.of_a);
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(recorded.back(), "sx.mp3 play");
        log->sounding = false;
        log->until_heard = 0.0;
        player.pause();
        settle();
    }
}

// A seek before the first song of the player was opened, while it waits for the sound devices or
// while paused: the song plays from the place sought once the devices are found, or on Play.
TEST_F(PlayerTest, ASeekBeforeAnySongWasOpenedIsWhereTheSongPlaysFrom)
{
    for (const bool devices_pending : {true, false}) {
        SCOPED_TRACE(devices_pending ? "waiting for the sound devices" : "paused");
        core2::music_player fresh;
        fresh.create_renderer(playertest::fake_kind);
        log->take();
        if (devices_pending)
            log->set_devices_pending();
        fresh.jump(new memory_source({song("a.mp3"), song("b.mp3")}));
        if (devices_pending)
            fresh.play();
        fresh.seek(42000);
        EXPECT_EQ(fresh.position(), 42000);
        if (devices_pending)
            log->find_devices();
        else
            fresh.play();
        EXPECT_TRUE(test_support::poll_until([&fresh] { return fresh.is_playing(); }, std::chrono::seconds(30)));
        fresh.create_renderer(playertest::fake_kind);
        EXPECT_EQ(log->take(), (Calls{"open a.mp3", "seek 42000", "play"}));
        fresh.shutdown();
        log->take();
    }
}

} // namespace

// ---- a pause while the sound devices are being found -------------------------------------------

namespace {

// A Pause while the song waits for the sound devices stops the player as any pause does: it looks
// for the devices no more, and once they have been found it opens nothing and stays paused; Play
// plays the song then.
TEST_F(PlayerTest, APauseWhileTheSoundDevicesAreBeingFoundStaysPausedOnceTheyAreFound)
{
    log->set_devices_pending();
    player.jump(new memory_source({song("a.mp3"), song("b.mp3")}));
    player.play();
    // Waiting, it looks whether they have been found again and again.
    const int looked = log->pending_asked;
    ASSERT_TRUE(test_support::poll_until([&] { return log->pending_asked > looked + 1; }, std::chrono::seconds(30)))
        << "the player does not wait for the devices";
    player.pause();
    EXPECT_EQ(paused, 1);
    // Paused, it stops looking: for many times as long as it takes between two looks, none.
    int last = log->pending_asked;
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_support::poll_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (log->pending_asked != last) {
                last = log->pending_asked;
                since = now;
            }
            return now - since > std::chrono::milliseconds(200);
        },
        std::chrono::seconds(30)))
        << "the paused player still waits for the devices";
    log->find_devices();
    settle();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(log->take(), Calls{}) << "the paused player opened the song once the devices were found";
    EXPECT_EQ(player.current_song().file_name, "a.mp3");
    EXPECT_EQ(actions.actions(), Calls{});
    player.play();
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(log->take(), (Calls{"open a.mp3", "play"}));
}

} // namespace
