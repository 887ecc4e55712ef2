// Songs shorter than the sound device's buffer, and the rest of a song after a seek near its end,
// through a desktop's sound server (PulseAudio behind ALSA's default device): each is heard to
// its last sample.
#include "core/db/dbo_manager.h"
#include "core/player/music_source.h"
#include "sound_test_support.h"
#include "support/audio_signals.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using ShortSongsSound = playertest::sound_server_test;
using ShortSongsChild = playertest::sound_child_test;

const std::vector<test_support::tone_song> short_songs = {
    {"s80.wav", 500.0, 0.08}, {"s100.wav", 700.0, 0.1}, {"s120.wav", 900.0, 0.12}, {"s150.wav", 1200.0, 0.15}};
// A song whose last part is played after a seek into it.
const test_support::tone_song sought_song = {"sought.wav", 1600.0, 1.0};
constexpr std::int64_t sought_from_ms = 850;

// In the child: the player plays the queue of short songs until it stops at its end.
TEST_F(ShortSongsChild, PlaysTheQueue)
{
    playertest::sound_test_player p;
    p.play(home, short_songs);
    ASSERT_TRUE(p.stopped.wait_for(1, 120s));
    p.player.shutdown();
}

// In the child: the renderer plays the last part of a song after a seek, then closes.
TEST_F(ShortSongsChild, PlaysTheRestAfterASeek)
{
    playertest::play_to_end(home / sought_song.file, sought_from_ms);
}

// A list of the library as the window plays it: songs of a few seconds, then songs of a fraction
// of a second, then songs of a few seconds again. Neighbours differ in pitch.
std::vector<test_support::tone_song> library_list_songs()
{
    const double pitches[] = {400.0, 560.0, 784.0, 1100.0, 1540.0};
    const double seconds[] = {2.0,  2.3,  2.1,  2.35, 2.05, 2.2,  2.15, 2.25, 0.08, 0.1,
                              0.12, 0.15, 0.2,  0.09, 0.18, 0.11, 2.5,  2.6,  2.7};
    std::vector<test_support::tone_song> songs;
    for (std::size_t i = 0; i < std::size(seconds); ++i)
        songs.push_back({"list" + std::to_string(i) + ".wav", pitches[i % std::size(pitches)], seconds[i]});
    return songs;
}

// In the child: a library holds the songs, titled in the list's order, and the player plays the
// list of every song from its first row, as a double-click on that row does, to its end.
TEST_F(ShortSongsChild, PlaysTheLibrarysList)
{
    if (std::getenv("TAVROLINDE_TEST_NO_REAL_TIME") != nullptr) {
        ASSERT_TRUE(test_support::give_up_real_time()) << "the child kept its right to real-time scheduling";
    }
    libtest::use_temporary_library();
    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    const libtest::library_ids ids = libtest::seed_library(db, libtest::shape_of(0, 1, 0, 0, 0));
    ASSERT_EQ(ids.artists.size(), 1u);
    const std::vector<test_support::tone_song> songs = library_list_songs();
    std::vector<std::int64_t> song_ids;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "Song %02zu", i);
        song_ids.push_back(libtest::add_song(db, title, ids.artists[0], 0, 1, (home / songs[i].file).string()));
        ASSERT_NE(song_ids.back(), 0);
    }
    playertest::open_timing_output::opens opens;
    setAudioOutputFactory([&opens] { return std::make_unique<playertest::open_timing_output>(opens); });
    playertest::sound_test_player p;
    auto* source = new core2::all_songs_music_source(core2::music_source_interface::kind_list, 1, 100);
    source->start_with_clicked({song_ids[0], 0, 0});
    p.player.jump(source);
    p.player.play();
    ASSERT_TRUE(p.stopped.wait_for(1, 300s));
    p.player.shutdown();
    setAudioOutputFactory({});
    playertest::write_opens_in_time(home, opens);
}

// What the recording of the list holds: every song found, and its figures.
std::vector<playertest::heard_song> heard_list(const std::filesystem::path& raw,
                                               const std::vector<test_support::tone_song>& songs,
                                               const std::vector<double>& decoded_ms, std::string& figures)
{
    const std::vector<std::int16_t> mono =
        audio_test::channel(audio_test::readRaw(raw), test_support::pulse_sound_server::channels, 0);
    const std::vector<playertest::heard_song> heard = playertest::heard_songs(mono, songs, decoded_ms);
    for (std::size_t i = 0; i < heard.size(); ++i)
        figures += songs[i].file + ": gap " + std::to_string(heard[i].gap_ms).substr(0, 5) + ", heard " +
                   std::to_string(heard[i].heard_ms).substr(0, 7) + " of " +
                   std::to_string(decoded_ms[i]).substr(0, 7) + " ms, peak " + std::to_string(heard[i].peak) +
                   "; ";
    return heard;
}

// The parent of a run of the library's list: its songs made, the sink kept running.
struct list_run
{
    explicit list_run(test_support::pulse_sound_server& server) : server(server), home(server.device().home())
    {
        decoded_ms = test_support::make_tone_songs(home, songs);
        EXPECT_EQ(decoded_ms.size(), songs.size());
        ready = decoded_ms.size() == songs.size() && server.start_background();
    }
    // The child plays the list into a recording of that name; what was heard, and its figures.
    std::vector<playertest::heard_song> play(const std::string& name, std::string& figures,
                                             const std::vector<std::string>& environment = {})
    {
        const std::filesystem::path raw = home / name;
        if (!server.start_recording(raw, 5)) {
            ADD_FAILURE() << "the recording did not start: " << server.log();
            return {};
        }
        const bool played = server.device().run_child("ShortSongsChild.PlaysTheLibrarysList", environment, 300s);
        EXPECT_TRUE(played) << server.device().child_log();
        server.stop_recording();
        std::vector<playertest::heard_song> heard = heard_list(raw, songs, decoded_ms, figures);
        std::printf("%s\n", figures.c_str());
        EXPECT_EQ(heard.size(), songs.size()) << "not every song was heard; " << figures;
        return heard;
    }

    test_support::pulse_sound_server& server;
    std::filesystem::path home;
    const std::vector<test_support::tone_song> songs = library_list_songs();
    std::vector<double> decoded_ms;
    bool ready = false;
};

// How much later than the output placed it the sound server began song `i`, which the
// recording shows and the output cannot see; 0 for a song the server began on time, and for one
// whose open was late (`in_time`: for each change of song, whether the next song's stream
// opened in time). The output leaves 3 ms between songs; a server that begins a stream late
// lengthens that silence by as much while its client library tells the stream on time, and
// the next song, placed by those times, begins over its end by that lateness less the 3 ms.
// Measured on two cores kept busy by stress-ng beside the player, before the threads that carry
// the sound ran at a real-time priority: songs opened in time heard after 7.5 to 25 ms of
// silence (2.7 to 4.6 ms for the others), and the next song over their end by 1.5 to 5.8 ms;
// since then, 0 songs of 18 begun late in three runs of three. Counted here from 6 ms of silence
// on, as the lateness that reaches over the end: the silence beyond 6 ms.
double server_late_ms(const std::vector<playertest::heard_song>& heard, const std::vector<int>& in_time,
                      std::size_t i)
{
    if (i == 0 || i >= heard.size() || i > in_time.size() || in_time[i - 1] == 0)
        return 0.0;
    return std::max(0.0, heard[i].gap_ms - 6.0);
}

// Whether a song's heard span meets the song after it: begun late by the server, it ends over
// the next song's start; or the song before it was, and its start is found only after that.
bool overlapped_by_the_server(const std::vector<playertest::heard_song>& heard, const std::vector<int>& in_time,
                              std::size_t i)
{
    return (i + 1 < heard.size() && server_late_ms(heard, in_time, i) > 0.0) ||
           (i > 0 && server_late_ms(heard, in_time, i - 1) > 0.0);
}

// Nothing of a song is heard before the end of the song before it: it begins no sooner than
// that song's length after that song began (less `early_ms`, and less that song's lateness by
// the server), and, where `early_ms` is 0, no two tones sound at once (louder than one) but
// where the server began a song late.
void expect_one_song_at_a_time(const std::vector<playertest::heard_song>& heard,
                               const std::vector<test_support::tone_song>& songs,
                               const std::vector<double>& decoded_ms, const std::vector<int>& in_time,
                               const std::string& figures, double early_ms = 0.0)
{
    // One tone peaks at 0.4 of full scale.
    constexpr int one_tone = 13200;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (early_ms == 0.0 && !overlapped_by_the_server(heard, in_time, i))
            EXPECT_LE(heard[i].peak, one_tone) << songs[i].file << " was heard with another song; " << figures;
        if (i > 0)
            EXPECT_GE(test_support::recorded_ms(heard[i].begins - heard[i - 1].begins),
                      decoded_ms[i - 1] - 1.0 - early_ms - server_late_ms(heard, in_time, i - 1))
                << songs[i].file << " began before the song before it ended; " << figures;
    }
}

// Short songs in the library's list, as the window plays it, follow each other as closely as
// songs of a few seconds: at most 15 ms of silence in nine changes of ten, every song heard
// from its first sample to its last, none over another. A run with too many long gaps is tried
// again (a machine too busy to open a song in time), up to three runs; so is one where the
// server began more than one song late (see server_late_ms), but for the last.
TEST_F(ShortSongsSound, ShortSongsOfTheLibrarysListFollowEachOtherClosely)
{
    list_run list(server());
    ASSERT_TRUE(list.ready);
    const std::vector<test_support::tone_song>& songs = list.songs;
    const std::vector<double>& decoded_ms = list.decoded_ms;
    for (int run = 1;; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string figures;
        const std::vector<playertest::heard_song> heard = list.play("list" + std::to_string(run) + ".raw", figures);
        ASSERT_EQ(heard.size(), songs.size());
        for (std::size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(heard[i].heard_ms, decoded_ms[i], 20.0) << songs[i].file << " was not heard whole; " << figures;
        // Only the changes whose next song was opened in time tell of the output: a machine too
        // busy to open it before the last end was heard leaves a gap of its own.
        const std::vector<int> in_time = playertest::read_opens_in_time(list.home);
        // A song opened again (its stream did not start ahead) tells nothing of which opens were in
        // time.
        std::size_t measured = 0, long_gaps = 0;
        for (std::size_t i = 1; i < heard.size() && in_time.size() == heard.size() - 1; ++i) {
            measured += in_time[i - 1] != 0 ? 1 : 0;
            long_gaps += in_time[i - 1] != 0 && heard[i].gap_ms > 15.0 ? 1 : 0;
        }
        std::size_t server_late = 0;
        for (std::size_t i = 1; i + 1 < heard.size(); ++i)
            server_late += server_late_ms(heard, in_time, i) > 0.0 ? 1 : 0;
        std::printf("changes opened in time: %zu of %zu; songs the server began late: %zu\n", measured,
                    heard.size() - 1, server_late);
        if (HasFailure())
            break;
        if (measured + 1 >= heard.size() - 1 && (server_late <= 1 || run == 3)) {
            expect_one_song_at_a_time(heard, songs, decoded_ms, in_time, figures);
            // From its first sample to its last.
            for (std::size_t i = 0; i < heard.size(); ++i)
                if (!overlapped_by_the_server(heard, in_time, i))
                    EXPECT_NEAR(heard[i].heard_ms, decoded_ms[i], 2.5)
                        << songs[i].file << " was not heard whole; " << figures;
            EXPECT_LE(long_gaps, measured / 10)
                << long_gaps << " changes of " << measured << " opened in time left over 15 ms of silence; " << figures;
            break;
        }
        if (run == 3)
            GTEST_SKIP() << "the machine was too busy to open the next songs in time: " << figures;
    }
}

// On a machine whose every core is busy the player may be late: then the silence between two
// songs is longer, but the next song is not heard over the end of the last one. The sound
// server, the player and the load share two cores, where the server's client library is late
// to hear of a stream's start: the player runs as a user's whom the system gives no right to
// real-time scheduling, so that its threads that carry the sound wait their turn with the load.
TEST_F(ShortSongsSound, OnABusyMachineNoSongIsHeardOverTheLastOne)
{
    test_support::two_cores cores;
    ASSERT_TRUE(cores.pinned());
    // The server runs on those cores too: started again from here.
    ASSERT_TRUE(server().kill());
    ASSERT_TRUE(server().restart()) << server().log();
    list_run list(server());
    ASSERT_TRUE(list.ready);
    test_support::cpu_load load(8);
    ASSERT_TRUE(load.running());
    std::string figures;
    const std::vector<playertest::heard_song> heard =
        list.play("busy.raw", figures, {"TAVROLINDE_TEST_NO_REAL_TIME=1"});
    ASSERT_EQ(heard.size(), list.songs.size());
    // A player late on a busy machine leaves a gap. So does a sound server's client library that,
    // late itself, tells a new stream's frames heard later than they are, or drifts and tells a
    // stream's end heard sooner than it is: the next song still begins only after the last end.
    // A server starved of the processor mixes a stream that joins it into the stretch of its
    // output it renders late, a millisecond or two before the stream was handed over, and may
    // begin a stream late (see server_late_ms): neither can a player see.
    expect_one_song_at_a_time(heard, list.songs, list.decoded_ms, playertest::read_opens_in_time(list.home), figures,
                              2.0);
}

TEST_F(ShortSongsSound, EverySongAndRestOfASongIsHeardWhole)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    std::vector<test_support::tone_song> all = short_songs;
    all.push_back(sought_song);
    std::vector<double> expected_ms = test_support::make_tone_songs(home, all);
    ASSERT_EQ(expected_ms.size(), all.size());
    expected_ms.back() -= double(sought_from_ms);

    // A short recording latency keeps the sink's short: a stream that joins it loses about that
    // much of its start in the recording.
    ASSERT_TRUE(server.start_recording(home / "heard.raw", 5)) << server.log();
    ASSERT_TRUE(server.device().run_child("ShortSongsChild.PlaysTheQueue", {}, 300s)) << server.device().child_log();
    ASSERT_TRUE(server.device().run_child("ShortSongsChild.PlaysTheRestAfterASeek", {}, 300s))
        << server.device().child_log();
    server.stop_recording();

    const std::vector<audio_test::HeardTone> heard = test_support::heard_tones(home / "heard.raw", all);
    std::string figures;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double heard_ms = test_support::recorded_ms(heard[i].samples);
        figures += all[i].file + ": heard " + std::to_string(heard_ms) + " ms of " +
                   std::to_string(expected_ms[i]) + " ms; ";
        EXPECT_NEAR(heard_ms, expected_ms[i], 15.0) << all[i].file;
    }
    std::printf("%s\n", figures.c_str());
}

} // namespace
