// The desktop's sound server (PulseAudio behind ALSA's default device) goes away at a change of
// song and comes back: nothing the player or its output calls waits for ever, Next, Play and a
// jump to another source play again, and the player shuts down within a bound while the server
// is gone.
#include "media/output/audio_output.h"
#include "media/output/portaudio_output.h"
#include "sound_test_support.h"
#include "support/poll_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SoundServerRestart = playertest::sound_server_test;
using SoundServerRestartChild = playertest::sound_child_test;

// The queue: the server goes away as the second song starts.
const std::vector<test_support::tone_song> queue_songs = {
    {"a.wav", 500.0, 0.6}, {"b.wav", 700.0, 3.0}, {"c.wav", 900.0, 3.0}, {"d.wav", 1100.0, 3.0}};
// The song of the source jumped to once the server is back.
const test_support::tone_song jumped_song = {"e.wav", 1500.0, 3.0};

// The player's device, which kills the sound server as the second stream starts: the player has
// then printed the song's "play" line.
class killing_output : public playertest::portaudio_passing_output
{
public:
    explicit killing_output(std::atomic<bool>& killed, bool restarted = true) : killed_(killed), restarted_(restarted) {}
    bool start() override
    {
        if (++starts_ == 2)
            killed_.store(test_support::pulse_sound_server::kill_from_child(restarted_));
        return portaudio_passing_output::start();
    }

private:
    std::atomic<bool>& killed_;
    bool restarted_;
    // Counted over every output of the process (a child runs one test): the player makes a new
    // output whenever it builds its graph anew.
    static inline std::atomic<int> starts_{0};
};

// Runs the call on a thread of its own and waits for it (bounded). A call that hangs ends the
// child at once: nothing after it could end.
void within(const char* what, std::chrono::seconds bound, std::function<void()> call)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([call = std::move(call), done] {
        call();
        done->store(true);
    }).detach();
    if (!test_support::poll_until([&done] { return done->load(); }, bound, 2ms)) {
        std::fprintf(stderr, "HUNG: %s did not come back within %lld s\n", what, static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
}

// Until the player plays and its output has handed over `ms` more of the song (bounded).
bool plays_on(core2::music_player& player, std::int64_t ms, const std::string& song = {})
{
    const std::int64_t from = player.position();
    return test_support::poll_until(
        [&] {
            return player.is_playing() && player.position() >= from + ms &&
                   (song.empty() || player.current_song().file_name == song);
        },
        30s);
}

// Until the song is the current one and has played on for `ms` from there (bounded).
bool plays_song(core2::music_player& player, const std::string& song, std::int64_t ms)
{
    return test_support::poll_until([&] { return player.current_song().file_name == song; }, 30s) &&
           plays_on(player, ms, song);
}

TEST_F(SoundServerRestartChild, PlaysAgainAfterTheServerCameBack)
{
    std::atomic<bool> killed{false};
    setAudioOutputFactory([&killed] { return std::make_unique<killing_output>(killed); });
    playertest::sound_test_player p;
    core2::music_player& player = p.player;
    within("jump and play", 30s, [&] { p.play(home, queue_songs, true); });
    ASSERT_TRUE(test_support::poll_until([&killed] { return killed.load(); }, 60s, 1ms))
        << "the second song never started";
    ASSERT_TRUE(test_support::pulse_sound_server::wait_for_restart_from_child(60s));

    within("Next", 30s, [&] { player.skip(); });
    EXPECT_TRUE(plays_on(player, 300)) << "Next did not play";
    within("Pause", 30s, [&] { player.pause(); });
    within("Play", 30s, [&] { player.play(); });
    EXPECT_TRUE(plays_on(player, 300)) << "Play did not play";
    const std::string jumped = (home / jumped_song.file).string();
    within("a jump to another source", 30s,
           [&] { player.jump(new playertest::memory_source({playertest::song(jumped)})); });
    within("Play after the jump", 30s, [&] { player.play(); });
    EXPECT_TRUE(plays_on(player, 300, jumped)) << "the other source did not play";

    // The server goes away for good, in the middle of a song: the player still shuts down.
    ASSERT_TRUE(test_support::pulse_sound_server::kill_from_child(false));
    const auto shutdown_from = Clock::now();
    within("shutdown", 30s, [&] { player.shutdown(); });
    std::printf("shutdown without a sound server took %lld ms; streams given up: %d\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shutdown_from).count()),
                PortAudioOutput::lostStreams());
    setAudioOutputFactory({});
}

// In the child: the server goes away as the second song's stream starts, and the program ends
// right then, as a quit does: it gives up on the sound devices and shuts the player down.
TEST_F(SoundServerRestartChild, QuitsWhileAStartWaitsOnTheServer)
{
    std::atomic<bool> killed{false};
    setAudioOutputFactory([&killed] { return std::make_unique<killing_output>(killed, false); });
    playertest::sound_test_player p;
    within("jump and play", 30s, [&] { p.play(home, queue_songs); });
    ASSERT_TRUE(test_support::poll_until([&killed] { return killed.load(); }, 60s, 1ms))
        << "the second song never started";
    const auto quit_from = Clock::now();
    abandonAudioDevices();
    within("shutdown", 30s, [&] { p.player.shutdown(); });
    std::printf("a quit as the server went away at a change of song took %lld ms; streams given up: %d\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit_from).count()),
                PortAudioOutput::lostStreams());
    setAudioOutputFactory({});
}

// The queue whose first song plays as the server goes away.
const std::vector<test_support::tone_song> gone_songs = {
    {"f.wav", 600.0, 6.0}, {"g.wav", 800.0, 3.0}, {"h.wav", 1000.0, 3.0}, {"i.wav", 1200.0, 3.0}};

// In the child: the server goes away in the middle of the first song, and a Next comes while it
// is gone. The second song cannot be played; it stays current and paused, and no song after it
// is tried. Once the server is back, Play plays it and Next the third.
TEST_F(SoundServerRestartChild, StaysOnTheSongTheGoneServerCannotPlay)
{
    playertest::sound_test_player p;
    core2::music_player& player = p.player;
    int exhausted = 0;
    player.connect_source_exhausted([&exhausted] { ++exhausted; });
    within("jump and play", 30s, [&] { p.play(home, gone_songs); });
    ASSERT_TRUE(plays_on(player, 1000)) << "the first song did not play";
    ASSERT_TRUE(test_support::pulse_sound_server::kill_from_child(false));

    const auto next_from = Clock::now();
    within("Next without a server", 30s, [&] { player.skip(); });
    const std::string second = (home / gone_songs[1].file).string();
    EXPECT_TRUE(p.stopped.wait_for(1, 30s)) << "the player did not say it paused";
    std::printf("a Next without a sound server took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - next_from).count()));
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(player.current_song().file_name, second);
    EXPECT_EQ(exhausted, 0) << "the queue was run down";
    for (const playertest::listen& l : p.actions.listens())
        EXPECT_TRUE(l.action != "play" || l.song == "s" + (home / gone_songs[0].file).string())
            << l.song << " was played";

    ASSERT_TRUE(test_support::pulse_sound_server::ask_restart_from_child());
    ASSERT_TRUE(test_support::pulse_sound_server::wait_for_restart_from_child(60s));
    within("Play", 30s, [&] { player.play(); });
    EXPECT_TRUE(plays_on(player, 300, second)) << "Play did not play the song that stayed";
    within("Next", 30s, [&] { player.skip(); });
    EXPECT_TRUE(plays_on(player, 300, (home / gone_songs[2].file).string()))
        << "Next did not play the third song";
    within("shutdown", 30s, [&] { player.shutdown(); });
}

// The queue whose first song plays as the server dies under it.
const std::vector<test_support::tone_song> dying_songs = {
    {"j.wav", 650.0, 6.0}, {"k.wav", 850.0, 3.0}, {"l.wav", 1050.0, 3.0}};

// The player's device, which kills the server (when asked) as soon as the second song's stream
// has started: ahead, while the first song's end plays out.
class ahead_killing_output : public playertest::portaudio_passing_output
{
public:
    bool start() override
    {
        const bool started = portaudio_passing_output::start();
        if (++starts_ == 2 && started && kill.load())
            killed.store(test_support::pulse_sound_server::kill_from_child(false));
        return started;
    }
    static inline std::atomic<bool> kill{false};
    static inline std::atomic<bool> killed{false};

private:
    // Over every output of the process (a child runs one test).
    static inline std::atomic<int> starts_{0};
};

// In the child: the server is killed while the first song plays, in its middle or at its end
// (its last fraction of a second plays out and the second song's stream has started ahead). The player notices:
// it stops on the first song, paused where it was heard, and tries nothing after it. Once the
// server is back, Play plays that song, and Next the one after.
void lose_the_server_while_playing(const std::filesystem::path& home, bool at_end)
{
    ahead_killing_output::kill.store(at_end);
    setAudioOutputFactory([] { return std::make_unique<ahead_killing_output>(); });
    playertest::sound_test_player p;
    core2::music_player& player = p.player;
    test_support::event_counter playing;
    player.connect_playing([&playing] { playing.add(); });
    int exhausted = 0;
    player.connect_source_exhausted([&exhausted] { ++exhausted; });
    const std::string first = (home / dying_songs[0].file).string();
    const std::string second = (home / dying_songs[1].file).string();
    const std::string third = (home / dying_songs[2].file).string();
    within("jump and play", 30s, [&] { p.play(home, dying_songs); });
    std::int64_t heard = 0;
    if (at_end) {
        ASSERT_TRUE(test_support::poll_until([] { return ahead_killing_output::killed.load(); }, 60s, 1ms))
            << "the second song's stream did not start";
    } else {
        ASSERT_TRUE(plays_on(player, 2000)) << "the first song did not play";
        heard = player.position();
        ASSERT_TRUE(test_support::pulse_sound_server::kill_from_child(false));
    }

    EXPECT_TRUE(p.stopped.wait_for(1, 30s)) << "the player did not notice the stream died";
    EXPECT_FALSE(player.is_playing());
    // At the end, the server may die as the first song's end is heard (a slow machine starts the
    // second song's stream late): the player has moved on to the second song then, which it
    // stops on, near its start (what the stream handed to the dying server counts as heard).
    const std::string stopped_on = player.current_song().file_name;
    std::printf("the player stopped on %s at %lld ms\n", stopped_on.c_str(), static_cast<long long>(player.position()));
    if (at_end && stopped_on == second)
        EXPECT_LT(player.position(), 500);
    else
        EXPECT_EQ(stopped_on, first);
    if (stopped_on == first && at_end)
        EXPECT_GE(player.position(), 5000) << "not where the first song's end was heard";
    else if (stopped_on == first)
        EXPECT_NEAR(static_cast<double>(player.position()), static_cast<double>(heard), 1000.0);
    EXPECT_EQ(exhausted, 0) << "the queue was run down";
    for (const playertest::listen& l : p.actions.listens())
        EXPECT_TRUE(l.action != "play" || l.song == "s" + first || l.song == "s" + stopped_on)
            << l.song << " was played";

    // Kept at its very end (the device lost the stream as its last sound was heard, before it
    // said it played it), the first song has nothing left to hear: Play completes it, and the
    // second song plays. Else Play plays the rest of the song that stayed.
    const bool at_its_length =
        stopped_on == first && player.position() >= static_cast<std::int64_t>(dying_songs[0].seconds * 1000.0);
    ASSERT_TRUE(test_support::pulse_sound_server::ask_restart_from_child());
    ASSERT_TRUE(test_support::pulse_sound_server::wait_for_restart_from_child(60s));
    const int plays = playing.count();
    within("Play", 30s, [&] { player.play(); });
    EXPECT_TRUE(playing.wait_for(plays + 1, 30s)) << "Play did not play";
    const std::vector<playertest::listen> listens = p.actions.listens();
    const auto recorded = [&listens](const std::string& action, const std::string& song) {
        return std::count_if(listens.begin(), listens.end(), [&](const playertest::listen& l) {
            return l.action == action && l.song == "s" + song;
        });
    };
    EXPECT_EQ(recorded("play", stopped_on), at_its_length ? 1 : 2) << "Play did not play the song that stayed";
    if (at_its_length)
        EXPECT_EQ(recorded("complete", first), 1) << "the song kept at its end did not complete";
    // At its end, the first song has a fraction of a second left: the second follows it.
    EXPECT_TRUE(plays_song(player, at_end ? second : first, 300)) << "Play did not play the song that stayed";
    within("Next", 30s, [&] { player.skip(); });
    EXPECT_TRUE(plays_song(player, at_end ? third : second, 300)) << "Next did not play the song after it";
    within("shutdown", 30s, [&] { player.shutdown(); });
    setAudioOutputFactory({});
}

TEST_F(SoundServerRestartChild, NoticesTheStreamDyingInTheMiddleOfASong)
{
    lose_the_server_while_playing(home, false);
}

TEST_F(SoundServerRestartChild, NoticesTheStreamsDyingAtTheEndOfASong)
{
    lose_the_server_while_playing(home, true);
}

// The player's device, which kills the server (for good) as the last song's end plays out: as
// the song's callback tells it has handed over all of the song, while the server still holds
// its last fraction of a second. Killed right there on the device's thread, whenever the
// player's thread comes to the end it was told of: a busy machine may run it after the end
// would have been heard, and the server must not have played it out by then.
class end_killing_output : public playertest::portaudio_passing_output
{
public:
    bool open(int& rate, int& channels, Callback callback) override
    {
        return portaudio_passing_output::open(
            rate, channels, [callback = std::move(callback)](void* output, unsigned long frames) {
                const int result = callback(output, frames);
                if (result == AudioOutput::Complete && !ended.exchange(true)) {
                    killed.store(test_support::pulse_sound_server::kill_from_child(false));
                    tried.store(true);
                }
                return result;
            });
    }
    static inline std::atomic<bool> ended{false};
    // Once the kill was tried, whether the server was killed.
    static inline std::atomic<bool> tried{false};
    static inline std::atomic<bool> killed{false};
};

// In the child: the last song's stream dies while its end plays out, nothing after it. Its end
// was not heard: the song is not recorded complete, and the player stops on it, paused where it
// was heard, not at its start as at the end of the list.
TEST_F(SoundServerRestartChild, NoticesTheLastSongsStreamDyingAsItsEndPlaysOut)
{
    setAudioOutputFactory([] { return std::make_unique<end_killing_output>(); });
    playertest::sound_test_player p;
    core2::music_player& player = p.player;
    const std::vector<test_support::tone_song> last = {dying_songs[1]};
    within("jump and play", 30s, [&] { p.play(home, last); });
    ASSERT_TRUE(test_support::poll_until([] { return end_killing_output::tried.load(); }, 60s, 1ms))
        << "the end of the song was never handed to the device";
    ASSERT_TRUE(end_killing_output::killed.load());
    EXPECT_TRUE(p.stopped.wait_for(1, 30s)) << "the player did not stop";
    EXPECT_FALSE(player.is_playing());
    std::printf("the player stopped on %s at %lld ms\n", player.current_song().file_name.c_str(),
                static_cast<long long>(player.position()));
    EXPECT_EQ(player.current_song().file_name, (home / last[0].file).string());
    EXPECT_GE(player.position(), 2000) << "not where the song was heard";
    for (const playertest::listen& l : p.actions.listens())
        EXPECT_NE(l.action, "complete") << "a song whose end was not heard was recorded complete";
    within("shutdown", 30s, [&] { player.shutdown(); });
    setAudioOutputFactory({});
}

// Runs the child test against the server (bounded) and prints the line of the child's output
// that begins with `figure`.
std::string run_restart_child(test_support::pulse_sound_server& server, const std::string& child,
                              const std::string& figure, bool restarts = true)
{
    const std::string log = playertest::run_sound_child(server, child, restarts);
    const auto at = log.find(figure);
    std::printf("%s\n", at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at).c_str());
    return log;
}

// The quit comes as the player's thread starts a stream on a server that has just gone away.
TEST_F(SoundServerRestart, AQuitWhileAStartWaitsOnTheGoneServerEndsAtOnce)
{
    ASSERT_EQ(test_support::make_tone_songs(home(), queue_songs).size(), queue_songs.size());
    run_restart_child(server(), "SoundServerRestartChild.QuitsWhileAStartWaitsOnTheServer", "a quit as", false);
}

// The server is killed as the player starts the next song's stream, and started again.
TEST_F(SoundServerRestart, PlaybackComesBackAndNothingWaitsForEver)
{
    test_support::pulse_sound_server& server = this->server();
    std::vector<test_support::tone_song> all = queue_songs;
    all.push_back(jumped_song);
    ASSERT_EQ(test_support::make_tone_songs(home(), all).size(), all.size());
    // The restarted server is not recorded: a recorder of the sink's monitor is what sets off the
    // server's own abort on memory blocks of a client that went away (memblock.c:780), which
    // would end the server under the player. The child checks that its output plays.
    run_restart_child(server, "SoundServerRestartChild.PlaysAgainAfterTheServerCameBack", "shutdown without");
    EXPECT_EQ(server.restarts(), 1);
}

// The server is killed in the middle of a song and a Next comes while it is gone; then it is
// started again.
TEST_F(SoundServerRestart, ASongTheGoneServerCannotPlayStaysCurrent)
{
    test_support::pulse_sound_server& server = this->server();
    ASSERT_EQ(test_support::make_tone_songs(home(), gone_songs).size(), gone_songs.size());
    run_restart_child(server, "SoundServerRestartChild.StaysOnTheSongTheGoneServerCannotPlay",
                      "a Next without");
    EXPECT_EQ(server.restarts(), 1);
}

// The server is killed while a song plays, and started again: the player stops on the song and
// says why.
void lose_the_server(test_support::pulse_sound_server& server, const std::filesystem::path& home,
                     const std::string& child)
{
    ASSERT_EQ(test_support::make_tone_songs(home, dying_songs).size(), dying_songs.size());
    const std::string log = run_restart_child(server, child, "the player stopped on");
    EXPECT_NE(log.find("ERROR: music_player: the sound output stopped playing "), std::string::npos) << log;
    EXPECT_EQ(server.restarts(), 1);
}

TEST_F(SoundServerRestart, AStreamThatDiesInTheMiddleOfASongStopsThePlayerOnIt)
{
    lose_the_server(server(), home(), "SoundServerRestartChild.NoticesTheStreamDyingInTheMiddleOfASong");
}

TEST_F(SoundServerRestart, StreamsThatDieAsASongEndsStopThePlayerOnIt)
{
    lose_the_server(server(), home(), "SoundServerRestartChild.NoticesTheStreamsDyingAtTheEndOfASong");
}

// The server is killed for good as the last song's end plays out.
TEST_F(SoundServerRestart, TheLastSongsStreamThatDiesAsItsEndPlaysOutStopsThePlayerOnIt)
{
    ASSERT_EQ(test_support::make_tone_songs(home(), dying_songs).size(), dying_songs.size());
    const std::string log = run_restart_child(
        server(), "SoundServerRestartChild.NoticesTheLastSongsStreamDyingAsItsEndPlaysOut", "the player stopped on", false);
    EXPECT_NE(log.find("ERROR: music_player: the sound output stopped playing "), std::string::npos) << log;
}

} // namespace
