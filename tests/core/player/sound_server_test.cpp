// The player's sound through a desktop's sound server (PulseAudio behind ALSA's default device):
// a steady tone must come out without gaps while every core is busy, and every song of a queue
// is heard whole.
#include "media/output/audio_output.h"
#include "media/output/portaudio_output.h"
#include "sound_test_support.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/poll_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using SoundServer = playertest::sound_server_test;
using SoundServerChild = playertest::sound_child_test;

constexpr double tone_seconds = 4.0;

// In the child, whose ALSA default device is the test's sound server: plays the tone to its end
// through the player's renderer.
TEST_F(SoundServerChild, PlaysTheTone)
{
    playertest::play_to_end(home / "tone.wav");
}

TEST_F(SoundServer, AToneComesOutWithoutGapsOnABusyMachine)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    ASSERT_TRUE(audio_test::makeSong(home / "tone.wav", {.rate = 48000, .seconds = tone_seconds, .codec = {"-c:a", "pcm_s16le"}}));

    test_support::cpu_load load;
    ASSERT_TRUE(load.running());
    ASSERT_TRUE(server.start_recording(home / "heard.raw")) << server.log();
    ASSERT_TRUE(server.device().run_child("SoundServerChild.PlaysTheTone")) << server.device().child_log();
    server.stop_recording();

    const std::vector<std::int16_t> heard = audio_test::readRaw(home / "heard.raw");
    ASSERT_GE(heard.size(), std::size_t(tone_seconds * 0.9 * test_support::pulse_sound_server::rate * 2));
    const double silent = test_support::silent_block_share(heard, test_support::pulse_sound_server::rate,
                                                           test_support::pulse_sound_server::channels);
    EXPECT_LE(silent, 0.05) << "silent 10 ms blocks: " << silent * 100 << "%, "
                            << test_support::silent_gaps(heard, test_support::pulse_sound_server::rate,
                                                         test_support::pulse_sound_server::channels);
}

// Songs of about 2.5 s whose lengths end inside the device's buffers. The user presses Next
// during the third, a second into it.
const std::vector<test_support::tone_song> queued_songs = {
    {"first.wav", 600.0, 2.5}, {"second.wav", 1000.0, 2.513}, {"skipped.wav", 1400.0, 2.5}, {"last.wav", 1800.0, 2.527}};
constexpr std::size_t skipped_song = 2;
constexpr std::int64_t skipped_at_ms = 1000;

// In the child: the player plays the queue until it stops at the queue's end, with a Next during
// the song to skip.
TEST_F(SoundServerChild, PlaysAQueueToItsEnd)
{
    playertest::sound_test_player p;
    p.play(home, queued_songs);
    // Its play is the player's fifth action (after play, complete, play, complete): from then on
    // the position is the song's.
    ASSERT_TRUE(test_support::poll_until(
        [&p] { return p.actions.actions().size() >= 5 && p.player.position() >= skipped_at_ms; }, 120s, 2ms))
        << "the song to skip never played a second";
    p.player.skip();
    // The player stops once the queue has ended and its output has played out.
    ASSERT_TRUE(p.stopped.wait_for(1, 120s));
    EXPECT_EQ(p.actions.actions(),
              (std::vector<std::string>{"play", "complete", "play", "complete", "play", "skip", "play", "complete"}));
    p.player.shutdown();
}

// The end of a song is what the device still holds when the song's last buffer was handed over:
// it must be heard at every change of song and at the end of the queue, not dropped with the
// stream. Each song's tone is heard for the song's decoded length; a Next during a song still
// cuts it at once.
TEST_F(SoundServer, EverySongOfAQueueIsHeardToItsLastSample)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    const std::vector<double> decoded_ms = test_support::make_tone_songs(home, queued_songs);
    ASSERT_EQ(decoded_ms.size(), queued_songs.size());

    // A stream that joins the sink makes the server render again what it had rendered ahead;
    // the monitor keeps the first rendering, so the recording lacks about the sink's latency of
    // each song's start. A short recording latency keeps the sink's short.
    ASSERT_TRUE(server.start_recording(home / "heard.raw", 5)) << server.log();
    ASSERT_TRUE(server.device().run_child("SoundServerChild.PlaysAQueueToItsEnd")) << server.device().child_log();
    server.stop_recording();

    const std::vector<audio_test::HeardTone> heard = test_support::heard_tones(home / "heard.raw", queued_songs);
    std::string figures;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double heard_ms = test_support::recorded_ms(heard[i].samples);
        figures += queued_songs[i].file + ": heard " + std::to_string(heard_ms) + " ms of " +
                   std::to_string(decoded_ms[i]) + " ms";
        if (i > 0)
            figures += ", after a gap of " +
                       std::to_string(test_support::recorded_ms(heard[i].first) -
                                      test_support::recorded_ms(heard[i - 1].end)) +
                       " ms";
        figures += "; ";
        // Whole, from its first sample, whether it was started by the play, at the end of the
        // song before or by the Next.
        if (i == skipped_song)
            EXPECT_LT(heard_ms, decoded_ms[i] - 500.0) << queued_songs[i].file << ": cut by the Next";
        else {
            // Nothing of its start is lost; a stray cycle where the next one begins may add to it.
            EXPECT_GE(heard_ms, decoded_ms[i] - 1.5) << queued_songs[i].file << "; " << figures;
            EXPECT_LE(heard_ms, decoded_ms[i] + 20.0) << queued_songs[i].file << "; " << figures;
        }
    }
    std::printf("%s\n", figures.c_str());
}

// Songs after which the user acts while the end of the first one still plays. The control is
// named in the child's environment.
const std::vector<test_support::tone_song> ending_songs = {
    {"a.wav", 600.0, 2.0}, {"b.wav", 1000.0, 1.0}, {"c.wav", 1400.0, 1.0}};
constexpr const char* control_variable = "TAVROLINDE_TEST_CONTROL";
// What the child prints when the next song had begun before the control came (a machine so busy
// that the test's thread woke after the end was heard): that run tells nothing.
constexpr const char* missed_moment = "the control came after the end was heard";

// The player's device, counting the streams opened: the second is the next song's, opened as
// the end of the first one plays out.
class opens_counting_output : public playertest::portaudio_passing_output
{
public:
    explicit opens_counting_output(std::atomic<int>& opens) : opens_(opens) {}
    bool open(int& rate, int& channels, Callback callback) override
    {
        const bool opened = portaudio_passing_output::open(rate, channels, std::move(callback));
        ++opens_;
        return opened;
    }

private:
    std::atomic<int>& opens_;
};

// In the child: plays the three songs and uses the control as soon as the end of the first has
// been reported (its last sound handed to the output, which still plays it, and the next song
// opened).
TEST_F(SoundServerChild, UsesAControlWhileASongsEndPlays)
{
    const char* control = std::getenv(control_variable);
    if (control == nullptr)
        GTEST_SKIP() << "runs only inside SoundServer.AControlUsedWhileASongsEndPlaysActsOnThatSong";
    std::atomic<int> opens{0};
    setAudioOutputFactory([&opens] { return std::make_unique<opens_counting_output>(opens); });
    const std::string what = control;
    playertest::sound_test_player p;
    p.play(home, ending_songs);
    ASSERT_TRUE(test_support::poll_until([&opens] { return opens.load() >= 2; }, 120s, 1ms))
        << "the first song never ended";
    if (what == "next")
        p.player.skip();
    else if (what == "pause")
        p.player.pause();
    else if (what == "back")
        p.player.back();
    else
        p.player.shutdown();
    // The control's own action comes right after the first play: a "complete" there means the
    // end had been heard. A Back with no song before records nothing: one that records means
    // the next song was current already.
    const std::vector<std::string> acted = p.actions.actions();
    ASSERT_GE(acted.size(), what == "back" ? 1u : 2u);
    const auto played = std::find(acted.begin(), acted.end(), "play");
    if (what == "back" ? std::find(played, acted.end(), "back") != acted.end() : acted[1] == "complete") {
        std::printf("%s\n", missed_moment);
        p.player.shutdown();
        setAudioOutputFactory({});
        return;
    }
    if (what == "back") {
        // Nothing before the first song: the Back moves nothing, and the queue plays on to its end.
        ASSERT_TRUE(p.stopped.wait_for(1, 60s)) << "the queue never ended; at " << p.player.current_song().file_name
                                                << ", " << p.player.position() << " ms";
        EXPECT_EQ(p.actions.actions(),
                  (std::vector<std::string>{"play", "complete", "play", "complete", "play", "complete"}));
        p.player.shutdown();
        setAudioOutputFactory({});
        return;
    }
    EXPECT_EQ(acted[1], what == "next" ? "skip" : "pause");
    if (what == "next") {
        ASSERT_TRUE(p.stopped.wait_for(1, 120s));
        EXPECT_EQ(p.actions.actions(), (std::vector<std::string>{"play", "skip", "play", "complete", "play", "complete"}));
    }
    p.player.shutdown();
    setAudioOutputFactory({});
}

// A control used while the end of a song still plays acts on that song, the one heard: it halts
// that end as it would any part of the song, a Next gives the next song whole, and a Pause or a
// quit lets nothing of the next song out. A Back with no song before moves nothing: every song is
// heard whole, as if it had not been clicked.
TEST_F(SoundServer, AControlUsedWhileASongsEndPlaysActsOnThatSong)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    const std::vector<double> decoded_ms = test_support::make_tone_songs(home, ending_songs);
    ASSERT_EQ(decoded_ms.size(), ending_songs.size());
    // The controls the machine was too busy to give in the end, in 5 tries each: the others are
    // checked all the same.
    std::string missed;
    for (const std::string control : {"back", "next", "pause", "quit"}) {
        SCOPED_TRACE(control);
        const std::filesystem::path raw = home / (control + ".raw");
        bool given = false;
        for (int tries = 1; !given && tries <= 5; ++tries) {
            ASSERT_TRUE(server.start_recording(raw, 5)) << server.log();
            ASSERT_TRUE(server.device().run_child("SoundServerChild.UsesAControlWhileASongsEndPlays",
                                                  {std::string(control_variable) + "=" + control}))
                << server.device().child_log();
            server.stop_recording();
            // (What the program does when it misses is another test's: a control after the end
            // was heard.)
            given = server.device().child_log().find(missed_moment) == std::string::npos;
        }
        if (!given) {
            missed += " " + control;
            continue;
        }

        const std::vector<audio_test::HeardTone> heard = test_support::heard_tones(raw, ending_songs);
        ASSERT_EQ(heard.size(), ending_songs.size());
        std::string figures = control + ":";
        for (std::size_t i = 0; i < heard.size(); ++i)
            figures += " " + ending_songs[i].file + " heard " + std::to_string(test_support::recorded_ms(heard[i].samples)) +
                       " ms of " + std::to_string(decoded_ms[i]) + " ms;";
        std::printf("%s\n", figures.c_str());
        // The first song is heard up to the control, which came while its end played (whole,
        // after a Back that moves nothing).
        EXPECT_GT(test_support::recorded_ms(heard[0].samples), decoded_ms[0] - 300.0) << figures;
        EXPECT_LT(test_support::recorded_ms(heard[0].samples), decoded_ms[0] + 20.0) << figures;
        for (std::size_t i = 1; i < heard.size(); ++i) {
            if (control == "next" || control == "back") {
                // Whole from its first sample.
                EXPECT_GE(test_support::recorded_ms(heard[i].samples), decoded_ms[i] - 1.5) << figures;
                EXPECT_LE(test_support::recorded_ms(heard[i].samples), decoded_ms[i] + 20.0) << figures;
            } else {
                // Nothing of it: at most a stray cycle where the last song was cut.
                EXPECT_LE(test_support::recorded_ms(heard[i].samples), 1.5) << figures;
            }
        }
    }
    if (!missed.empty())
        GTEST_SKIP() << "the machine was too busy to give these controls while the end of the song played, in 5 tries:"
                     << missed;
}

// Songs of a few seconds and of a fraction of one, each of its own pitch; the user pauses the
// sixth a second into it and plays on at once.
const std::vector<test_support::tone_song> gap_songs = {
    {"g1.wav", 400.0, 2.5},  {"g2.wav", 560.0, 2.5},   {"g3.wav", 784.0, 0.1},  {"g4.wav", 1100.0, 0.2},
    {"g5.wav", 1540.0, 0.08}, {"g6.wav", 2160.0, 2.5}, {"g7.wav", 3020.0, 2.5}};
constexpr std::size_t paused_song = 5;

// In the child: plays the queue to its end, pausing and playing the sixth song once.
TEST_F(SoundServerChild, PlaysAQueueWithAPause)
{
    playertest::open_timing_output::opens opens;
    setAudioOutputFactory([&opens] { return std::make_unique<playertest::open_timing_output>(opens); });
    playertest::sound_test_player p;
    const std::string paused = (home / gap_songs[paused_song].file).string();
    p.play(home, gap_songs);
    ASSERT_TRUE(test_support::poll_until(
        [&] { return p.player.current_song().file_name == paused && p.player.position() >= 1000; }, 120s, 2ms))
        << "the song to pause never played a second";
    opens.resuming.store(true);
    p.player.pause();
    p.player.play();
    // The player stops once the queue has ended and its output has played out: the pause, then
    // the end.
    ASSERT_TRUE(p.stopped.wait_for(2, 120s));
    p.player.shutdown();
    setAudioOutputFactory({});
    playertest::write_opens_in_time(home, opens);
}

// The silence between two songs is the time the next song's sound takes to reach the listener
// once the last one's end has been heard: with the next song's stream started ahead, none. With
// the sink kept running by another stream (as on a desktop), the recording holds every song from
// its first sample, and each gap is measured as heard: the run of quiet samples before the place
// where a song's tone is first heard. Every song must be heard whole, none over the end of the
// last, in every run. The gaps must be short in nine changes of ten, of those whose next song's
// stream was opened in time and handed its first sound to the device before the last end was
// heard: a machine too busy for either leaves a gap that tells nothing of the output, and such a
// run is tried again. (With stress-ng giving CPU, memory and disk work to every core, a stream
// opened in time started up to 120 ms later and handed its first sound 20 to 70 ms after its
// start: of 65 changes opened in time, the 10 whose first sound reached the device after the
// end before it was heard left 12 to 86 ms of silence; of the other 55, one left over 15 ms.)
TEST_F(SoundServer, TheSilenceBetweenSongsIsShort)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    const std::vector<double> decoded_ms = test_support::make_tone_songs(home, gap_songs);
    ASSERT_EQ(decoded_ms.size(), gap_songs.size());
    ASSERT_TRUE(server.start_background());
    // Over the runs: the changes whose next song's stream was opened and started in time, and of
    // those, the ones that handed its first sound to the device before the end was heard.
    std::size_t started_in_time = 0, handed_in_time = 0;
    for (int run = 1;; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::filesystem::path raw = home / ("heard" + std::to_string(run) + ".raw");
        ASSERT_TRUE(server.start_recording(raw, 5)) << server.log();
        ASSERT_TRUE(server.device().run_child("SoundServerChild.PlaysAQueueWithAPause")) << server.device().child_log();
        server.stop_recording();

        const std::vector<std::int16_t> mono =
            audio_test::channel(audio_test::readRaw(raw), test_support::pulse_sound_server::channels, 0);
        const std::vector<audio_test::HeardTone> heard = test_support::heard_tones(raw, gap_songs);
        ASSERT_EQ(heard.size(), gap_songs.size());
        // Where each song begins: its first three cycles in a row, looked for from halfway through
        // the song before (a stray cycle at a cut can have another song's length).
        std::vector<std::size_t> begins;
        for (std::size_t i = 0; i < gap_songs.size(); ++i) {
            const std::size_t from =
                i == 0 ? 0 : begins[i - 1] + std::size_t(decoded_ms[i - 1] * test_support::pulse_sound_server::rate / 2000.0);
            begins.push_back(playertest::tone_begins(mono, from, gap_songs[i].pitch));
            ASSERT_LT(begins.back(), mono.size()) << gap_songs[i].file << " was never heard";
        }
        std::string figures = "gaps (ms):";
        std::vector<double> gaps;
        for (std::size_t i = 1; i < begins.size(); ++i) {
            std::size_t quiet = begins[i];
            while (quiet > 0 && std::abs(int(mono[quiet - 1])) <= 200)
                --quiet;
            gaps.push_back(test_support::recorded_ms(begins[i] - quiet));
            figures += " " + std::to_string(gaps.back()).substr(0, 5);
        }
        std::printf("%s\n", figures.c_str());
        // Every song is heard whole: one heard over the end of the last, or the last cut short by
        // it, would not be. The paused song resumes at the first sample not heard at the pause
        // (checked closer below, on a machine not too busy to measure it).
        for (std::size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(test_support::recorded_ms(heard[i].samples), decoded_ms[i], i == paused_song ? 60.0 : 20.0)
                << gap_songs[i].file << "; " << figures;
        const std::vector<int> in_time = playertest::read_opens_in_time(home);
        std::string started_ahead;
        for (int started : in_time)
            started_ahead += std::to_string(started);
        ASSERT_EQ(in_time.size(), gaps.size()) << "the changes of song are not those started ahead: " << started_ahead;
        const std::vector<playertest::open_steps> steps = playertest::read_open_steps(home);
        ASSERT_EQ(steps.size(), gaps.size()) << "a change of song's stream was not told of";
        std::vector<bool> told;
        std::size_t measured = 0, long_gaps = 0;
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            told.push_back(in_time[i] != 0 && steps[i].handed >= 0.0);
            measured += told[i] ? 1 : 0;
            const bool started = in_time[i] != 0 && steps[i].started >= double(playertest::open_timing_output::room.count());
            started_in_time += started ? 1 : 0;
            handed_in_time += started && told[i] ? 1 : 0;
            long_gaps += told[i] && gaps[i] > 15.0 ? 1 : 0;
            figures += "; change " + std::to_string(i + 1) + " opened " + std::to_string(steps[i].opened).substr(0, 5) +
                       ", started " + std::to_string(steps[i].started).substr(0, 5) + " and handed its first sound over " +
                       std::to_string(steps[i].handed).substr(0, 5) + " ms before the end was heard";
        }
        std::printf("changes opened and handed over in time: %zu of %zu; %s\n", measured, gaps.size(), figures.c_str());
        // Nothing of a song is heard before the last one's end: it begins no sooner than that
        // song's whole length after its beginning, within what the sound server tells of when a
        // buffer is heard (a few milliseconds) and where a tone is first found. A song whose own
        // stream was opened or handed over late began late, and what the output is told of when such
        // a stream is heard can then be early (see the output's lateTimeline): the song after it
        // can begin over its end. Such a run tells nothing of the output and is tried
        // again. (Seen once with every core busy: a song opened 22 ms after the end before it was
        // heard began 83 ms late, and the next song, started 66 ms ahead, began 11 ms over its end.)
        std::string over_late_songs;
        for (std::size_t i = 1; i < heard.size(); ++i) {
            if (i - 1 == paused_song)
                continue;
            const double apart = test_support::recorded_ms(begins[i] - begins[i - 1]);
            if (i - 1 == 0 || told[i - 2])
                EXPECT_GT(apart, decoded_ms[i - 1] - 10.0)
                    << gap_songs[i].file << " began before the song before it ended; " << figures;
            else if (apart <= decoded_ms[i - 1] - 10.0)
                over_late_songs += " " + gap_songs[i].file + " began " + std::to_string(decoded_ms[i - 1] - apart).substr(0, 5) +
                                   " ms before the end of the late " + gap_songs[i - 1].file + ";";
        }
        if (HasFailure())
            break;
        if (measured >= gaps.size() - 1 && over_late_songs.empty()) {
            EXPECT_LE(long_gaps, 1u) << "more than one change in ten left over 15 ms of silence: " << figures;
            // Nothing lost at the pause but the part cycles where the song was cut and resumed.
            EXPECT_NEAR(test_support::recorded_ms(heard[paused_song].samples), decoded_ms[paused_song], 10.0)
                << gap_songs[paused_song].file << " lost sound at its pause; " << figures;
            break;
        }
        // A busy machine holds up some of the first sounds, not all: one stream after another that
        // started in time and had its first sound handed over only after the end was heard, in every
        // run, is the output holding that sound back (each of those changes leaves a gap as long as
        // the device's buffer).
        if (run == 3 && started_in_time >= gaps.size() && handed_in_time == 0)
            FAIL() << "none of the " << started_in_time << " next songs whose streams started in time had their first "
                   << "sound handed to the device before the end before it was heard: " << figures;
        if (run == 3)
            GTEST_SKIP() << "the machine was too busy to open the next songs and hand them over in time: " << figures
                         << over_late_songs;
    }
}

} // namespace
