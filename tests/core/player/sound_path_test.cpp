// Songs played by the player's own renderer through the whole graph, compared with what the
// ffmpeg command-line tool decodes from the same files.
#include "core/db/dbo_manager.h"
#include "core/player/audio_renderer.h"
#include "core/player/music_player.h"
#include "player_test_support.h"
#include "support/alsa_file_device.h"
#include "support/event_counter.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

namespace {

using Samples = std::vector<std::int16_t>;
using audio_test::SongFile;

struct SoundCase
{
    const char* file;
    SongFile song;
    int channels; // what the device plays
};

// The songs of the real sound path, one of each kind the player meets.
const std::vector<SoundCase>& soundCases()
{
    static const std::vector<SoundCase> cases = {
        {"stereo.mp3", {.rate = 44100, .seconds = 1.5, .codec = {"-c:a", "libmp3lame", "-b:a", "192k"}}, 2},
        {"hi.flac", {.rate = 48000, .seconds = 1.5, .codec = {"-c:a", "flac", "-sample_fmt", "s32"}}, 2},
        {"surround.flac", {.rate = 48000, .layout = "5.1", .seconds = 1, .codec = {"-c:a", "flac"}}, 2},
        {"mono8.wav", {.rate = 22050, .layout = "mono", .seconds = 1, .codec = {"-c:a", "pcm_u8"}}, 1},
        {"song.m4a", {.rate = 44100, .seconds = 1.5, .codec = {"-c:a", "aac", "-b:a", "128k"}}, 2},
        {"Ærø – 東京.flac", {.rate = 44100, .seconds = 1, .codec = {"-c:a", "flac"}}, 2},
    };
    return cases;
}

std::size_t firstLoud(const Samples& s)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(int(s[i])) > 64)
            return i;
    return s.size();
}


// In the child: plays every song through the renderer into the ALSA file device, keeping what
// each song wrote as <song>.raw.
TEST(SoundPathChild, PlaysEverySongThroughPortAudio)
{
    std::filesystem::path home = test_support::alsa_file_device::in_child() ? test_support::alsa_file_device::child_home() : std::filesystem::path();
    if (home.empty())
        GTEST_SKIP() << "runs only inside SoundPath.PortAudioPlaysWhatFfmpegDecodes";
    test_support::event_counter end;
    core2::ffmpeg_renderer renderer([&end] { end.add(); });
    int count = 0;
    for (const SoundCase& c : soundCases()) {
        ASSERT_TRUE(renderer.open((home / c.file).string())) << c.file;
        renderer.set_volume(1.0);
        ASSERT_TRUE(renderer.play()) << c.file;
        ASSERT_TRUE(end.wait_for(++count, std::chrono::seconds(60))) << c.file;
        EXPECT_GE(renderer.end_position(), std::int64_t(c.song.seconds * 1000) - 30);
        // The device may still hand over its last buffer; it goes into the renamed file.
        std::filesystem::rename(home / "out.raw", home / (std::string(c.file) + ".raw"));
    }
}

TEST(SoundPath, PortAudioPlaysWhatFfmpegDecodes)
{
    if (test_support::alsa_file_device::in_child())
        GTEST_SKIP();
    test_support::alsa_file_device home;
    for (const SoundCase& c : soundCases())
        ASSERT_TRUE(audio_test::makeSong(home.home() / c.file, c.song)) << c.file;
    ASSERT_TRUE(home.run_child("SoundPathChild.PlaysEverySongThroughPortAudio")) << home.child_log();

    for (const SoundCase& c : soundCases()) {
        Samples played = audio_test::readRaw(home.home() / (std::string(c.file) + ".raw"));
        Samples expected = audio_test::ffmpegDecode(home.home() / c.file, c.channels);
        ASSERT_FALSE(expected.empty()) << c.file;
        // Align on the first audible sample: the device may start with a little silence.
        std::size_t at = firstLoud(played), from = firstLoud(expected);
        ASSERT_GE(at, from) << c.file;
        at -= from;
        ASSERT_GE(played.size(), at + expected.size()) << c.file;
        Samples segment(played.begin() + std::ptrdiff_t(at), played.begin() + std::ptrdiff_t(at + expected.size()));
        EXPECT_LE(audio_test::maxDifference(segment, expected), 1) << c.file;
        EXPECT_TRUE(std::all_of(played.begin() + std::ptrdiff_t(at + expected.size()), played.end(),
                                [](std::int16_t s) { return s == 0; }))
            << c.file << ": only silence after the song";
    }
}

// On a device that runs at another rate, the song keeps its length (within the converter's
// delay) and its tone.
TEST(SoundPath, OtherDeviceRateKeepsLengthAndTone)
{
    tavrolinde_test::temp_dir dir;
    struct Case
    {
        const char* file;
        SongFile song;
        int deviceRate;
    } cases[] = {
        {"a.mp3", {.rate = 44100, .layout = "mono", .seconds = 2, .frequency = 1000,
                   .codec = {"-c:a", "libmp3lame"}}, 48000},
        {"b.flac", {.rate = 48000, .layout = "mono", .seconds = 2, .frequency = 1000,
                    .codec = {"-c:a", "flac"}}, 44100},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(audio_test::makeSong(dir.file(c.file), c.song));
        auto device = VirtualAudioDevice::create({.rate = c.deviceRate});
        device->install();
        test_support::event_counter end;
        core2::ffmpeg_renderer renderer([&end] { end.add(); });
        ASSERT_TRUE(renderer.open(dir.file(c.file)));
        renderer.set_volume(1.0);
        ASSERT_TRUE(renderer.play());
        ASSERT_TRUE(end.wait_for(1, std::chrono::seconds(60)));
        ASSERT_TRUE(device->waitUntilInactive(std::chrono::seconds(60)));
        EXPECT_EQ(device->openRate(), c.deviceRate);
        Samples played = device->played();
        Samples source = audio_test::ffmpegDecode(dir.file(c.file), 1);
        std::size_t last = played.size();
        while (last > 0 && std::abs(int(played[last - 1])) < 64)
            --last;
        double expectedFrames = double(source.size()) * c.deviceRate / c.song.rate;
        EXPECT_NEAR(double(last), expectedFrames, c.deviceRate * 0.01) << c.file; // within 10 ms
        Samples middle(played.begin() + c.deviceRate / 2, played.begin() + c.deviceRate * 3 / 2);
        EXPECT_NEAR(audio_test::zeroCrossingFrequency(middle, c.deviceRate), 1000.0, 2.0) << c.file;
    }
}

// ---- the player over a list ----------------------------------------------------------------------

// Songs on the player's list: a mono tone each, A 300 Hz, B 600 Hz, C 1200 Hz, one second long.
// The library is the process's: each test adds an artist and songs of its own, in files of its
// own folder, and reads nothing that another test added.
class PlayerList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        libtest::use_temporary_library();
        orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
        ASSERT_TRUE(db.exec("INSERT INTO artists (artist_name) VALUES ('Tones of " + dir.file("") + "')"));
        const std::int64_t artist = db.connection().last_insert_rowid();
        const std::pair<const char*, double> tones[] = {{"A", 300}, {"B", 600}, {"C", 1200}};
        for (auto [name, frequency] : tones) {
            std::string path = dir.file(std::string(name) + ".flac");
            ASSERT_TRUE(audio_test::makeSong(path, {.rate = 44100, .layout = "mono", .seconds = 1,
                                                    .frequency = frequency, .codec = {"-c:a", "flac"}}));
            ASSERT_TRUE(db.exec("INSERT INTO songs (song_filename, song_title, song_artist_id) VALUES ('" + path +
                                "', '" + name + "', " + std::to_string(artist) + ")"));
            ids[name] = db.connection().last_insert_rowid();
            frequencies[name] = frequency;
        }
        device = VirtualAudioDevice::create({.framesPerBuffer = 4410, .threaded = false});
        device->install();
        player.create_renderer(core2::ffmpeg_renderer_kind);
    }

    void jump(std::initializer_list<const char*> names)
    {
        std::vector<std::int64_t> list;
        for (const char* n : names)
            list.push_back(ids[n]);
        player.jump(new core2::songlist_music_source(list.cbegin(), list.cend(), 0, false));
        player.play();
    }

    // Pulls one buffer (0.1 s) and names the song it came from by its tone; "-" when nothing
    // played, "end" when the song ended.
    std::string pump()
    {
        device->clearPlayed();
        int result = device->pump();
        if (result < 0)
            return "-";
        Samples played = device->played();
        double f = audio_test::zeroCrossingFrequency(played, 44100);
        for (auto& [name, frequency] : frequencies)
            if (std::abs(f - frequency) < 20)
                return result == AudioOutput::Continue ? name : name + " end";
        return result == AudioOutput::Continue ? "?" : "end";
    }
    // Waits until the player's own thread has handled what was handed to it.
    void settle() { player.create_renderer(core2::ffmpeg_renderer_kind); }

    tavrolinde_test::temp_dir dir;
    std::map<std::string, std::int64_t> ids;
    std::map<std::string, double> frequencies;
    std::shared_ptr<VirtualAudioDevice> device;
    playertest::recorded_actions actions;
    core2::music_player player;
};

TEST_F(PlayerList, NextBackJumpPauseResumeAndSeekPlayTheSongsInOrder)
{
    jump({"A", "B", "C"});
    std::vector<std::string> heard;
    heard.push_back(pump());
    heard.push_back(pump());
    player.skip();
    heard.push_back(pump());
    player.back();
    heard.push_back(pump());
    heard.push_back(pump());
    player.pause();
    settle(); // the pause is answered before the device halts
    heard.push_back(pump());
    std::int64_t paused_at = player.position();
    EXPECT_EQ(paused_at, 200);
    player.play();
    heard.push_back(pump());
    EXPECT_EQ(player.position(), 300);
    player.seek(800);
    heard.push_back(pump());
    heard.push_back(pump());
    heard.push_back(pump()); // the end of A
    settle();                // A's end moved on to B
    heard.push_back(pump());
    jump({"C", "B"});
    for (int i = 0; i < 11; ++i)
        heard.push_back(pump());
    settle();
    heard.push_back(pump());
    EXPECT_EQ(heard, (std::vector<std::string>{"A", "A", "B", "A", "A", "-", "A", "A", "A", "end", "B", "C", "C",
                                               "C", "C", "C", "C", "C", "C", "C", "C", "end", "B"}));
    EXPECT_EQ(player.current_song().title, "B");
    EXPECT_EQ(actions.actions(),
              (std::vector<std::string>{"play", "skip", "play", "back", "play", "pause", "play", "complete", "play",
                                        "jump", "play", "complete", "play"}));
    player.shutdown();
}

// The renderer reports the end of A just as a seek to its start reaches the player's thread, which
// runs the seek first (it was busy recording a volume set meanwhile): that end is the stream's
// before the seek. A plays again from its start, and ends only then.
TEST_F(PlayerList, AnEndReportedAsTheSongIsSoughtIsNotTheEndOfTheSongSought)
{
    jump({"A", "B"});
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(pump(), "A");
    std::vector<std::string> recorded;
    core2::action_log::instance().set_poster([&](std::unique_ptr<core2::sequential_command> cmd) {
        auto* listen = dynamic_cast<core2::add_listen_command*>(cmd.get());
        if (listen == nullptr)
            return;
        recorded.push_back(listen->action);
        if (listen->action == "volume up") {
            EXPECT_EQ(pump(), "end");
            player.seek(0);
        }
    });
    player.set_volume(0.5);
    settle();
    EXPECT_EQ(player.current_song().title, "A");
    EXPECT_TRUE(player.is_playing());
    EXPECT_EQ(recorded, (std::vector<std::string>{"volume up"}));
    std::vector<std::string> heard;
    for (int i = 0; i < 11; ++i)
        heard.push_back(pump());
    settle();
    heard.push_back(pump());
    EXPECT_EQ(heard, (std::vector<std::string>{"A", "A", "A", "A", "A", "A", "A", "A", "A", "A", "end", "B"}));
    EXPECT_EQ(recorded, (std::vector<std::string>{"volume up", "complete", "play"}));
    player.shutdown();
    core2::action_log::instance().set_poster({});
}

// A song that does not open leaves its renderer to start the next one on a new graph: the volume
// the user set holds there too, and a volume set while no renderer played holds for the next
// song played.
TEST_F(PlayerList, TheVolumeSetHoldsPastSongsThatDoNotOpen)
{
    std::ofstream(dir.file("broken.flac")) << "not a song\n";
    auto peak = [](const Samples& samples) {
        int most = 0;
        for (std::int16_t s : samples)
            most = std::max(most, std::abs(int(s)));
        return most;
    };
    // The tones are at 0.4 of full scale; the volume filter takes whole 256ths of it.
    auto level = [](double volume) { return 0.4 * 32767 * int(volume * 256) / 256; };

    player.jump(new playertest::memory_source({playertest::song(dir.file("A.flac")),
                                               playertest::song(dir.file("broken.flac")),
                                               playertest::song(dir.file("C.flac"))}));
    player.play();
    player.set_volume(0.1);
    ASSERT_EQ(pump(), "A");
    EXPECT_NEAR(peak(device->played()), level(0.1), level(0.1) * 0.05);
    player.skip(); // the broken song is passed over, C opens
    ASSERT_EQ(pump(), "C");
    EXPECT_NEAR(peak(device->played()), level(0.1), level(0.1) * 0.05);

    // Nothing opens: the player pauses without a renderer; the volume set then is the next song's.
    player.jump(new playertest::memory_source({playertest::song(dir.file("broken.flac"))}));
    player.play();
    ASSERT_FALSE(player.is_playing());
    player.set_volume(0.8);
    player.jump(new playertest::memory_source({playertest::song(dir.file("B.flac"))}));
    player.play();
    ASSERT_EQ(pump(), "B");
    EXPECT_NEAR(peak(device->played()), level(0.8), level(0.8) * 0.05);
    player.shutdown();
}

// Songs that cannot be played are logged and skipped; what decodes plays.
TEST(BadInput, PlaybackGoesOnPastBrokenSongs)
{
    tavrolinde_test::temp_dir dir;
    auto song = [&](const char* name, double frequency, std::vector<std::string> codec, bool video = false) {
        EXPECT_TRUE(audio_test::makeSong(dir.file(name), {.rate = 44100, .layout = "mono", .seconds = 1,
                                                          .frequency = frequency, .codec = codec,
                                                          .videoFirst = video}));
        return playertest::song(dir.file(name));
    };
    auto truncated = song("truncated.mp3", 300, {"-c:a", "libmp3lame"});
    audio_test::truncateFile(truncated.file_name, 0.5);
    std::ofstream(dir.file("empty.mp3")).close();
    std::ofstream(dir.file("text.flac")) << "not a song\n";
    auto video = song("video.m4a", 600, {"-c:a", "alac"}, true);
    auto deleted = song("deleted.flac", 1200, {"-c:a", "flac"});
    auto last = song("last.flac", 2400, {"-c:a", "flac"});

    // Paced at twenty times real time, so that the deletion below meets the song playing.
    auto device = VirtualAudioDevice::create({.rate = 44100, .speed = 20.0});
    device->install();
    playertest::recorded_actions actions;
    core2::music_player player;
    std::atomic<int> exhausted{0};
    player.connect_source_exhausted([&] { ++exhausted; });
    player.create_renderer(core2::ffmpeg_renderer_kind);
    player.jump(new playertest::memory_source({truncated, playertest::song(dir.file("empty.mp3")),
                                               playertest::song(dir.file("text.flac")),
                                               playertest::song(dir.file("gone/missing.flac")), video, deleted,
                                               last}));
    player.play();
    // Wait for the last song's end, deleting a song file while it plays on the way.
    bool removed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (exhausted.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        // The third song heard is the one deleted: it is open once its play is recorded.
        auto so_far = actions.actions();
        if (!removed && std::count(so_far.begin(), so_far.end(), "play") == 3) {
            EXPECT_EQ(player.current_song().file_name, deleted.file_name);
            std::filesystem::remove(deleted.file_name);
            removed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(exhausted.load(), 1);
    EXPECT_TRUE(removed);
    EXPECT_EQ(player.current_song().file_name, last.file_name);

    // Every playable song was heard, in order: the truncated one, the video's audio, the one
    // deleted while it played, and the last.
    Samples played = device->played();
    std::vector<int> heard;
    for (std::size_t at = 0; at + 4410 <= played.size(); at += 4410) {
        Samples piece(played.begin() + std::ptrdiff_t(at), played.begin() + std::ptrdiff_t(at + 4410));
        int f = int(std::lround(audio_test::zeroCrossingFrequency(piece, 44100) / 100) * 100);
        // Pieces where one song ends and the next begins mix two tones: they are not counted.
        bool tone = f == 300 || f == 600 || f == 1200 || f == 2400;
        if (tone && (heard.empty() || heard.back() != f))
            heard.push_back(f);
    }
    EXPECT_EQ(heard, (std::vector<int>{300, 600, 1200, 2400}));
    auto plays = actions.actions();
    EXPECT_EQ(std::count(plays.begin(), plays.end(), "play"), 4);

    player.shutdown();
}

} // namespace
