// The smart shuffle played by the player through its own renderer on a virtual sound device.
#include "core/db/dbo_manager.h"
#include "core/player/music_player.h"
#include "core/player/player_test_support.h"
#include "core/player/smart_shuffle.h"
#include "mood_test_support.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

namespace {

// Mono tones of one second: A 300 Hz and B 600 Hz in mood 0, C 1200 Hz in mood 1, which is
// similar to mood 0, and D 2400 Hz in mood 2, which is different from mood 1.
class ShufflePlayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        moodtest::library_songs();
        orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
        ASSERT_TRUE(db.exec("INSERT INTO artists (artist_name) VALUES ('Tones')"));
        const std::int64_t artist = db.connection().last_insert_rowid();
        const std::pair<const char*, double> tones[] = {{"A", 300}, {"B", 600}, {"C", 1200}, {"D", 2400}};
        for (auto [name, frequency] : tones) {
            std::string path = dir.file(std::string(name) + ".flac");
            ASSERT_TRUE(audio_test::makeSong(path, {.rate = 44100,
                                                    .layout = "mono",
                                                    .seconds = 1,
                                                    .frequency = frequency,
                                                    .codec = {"-c:a", "flac"}}));
            ASSERT_TRUE(db.exec("INSERT INTO songs (song_filename, song_title, song_artist_id) VALUES ('" +
                                path + "', '" + name + "', " + std::to_string(artist) + ")"));
            ids[name] = db.connection().last_insert_rowid();
            frequencies[name] = frequency;
        }
        manager = moodtest::manager_with(dir, moodtest::map_of({{{ids["A"], ids["B"]}, {}, {{1, 0.5}}, {}},
                                                                {{ids["C"]}, {}, {}, {{2, 0.1}}},
                                                                {{ids["D"]}, {}, {}, {}}}));
        device = VirtualAudioDevice::create({.framesPerBuffer = 4410, .threaded = false});
        device->install();
        player.create_renderer(core2::ffmpeg_renderer_kind);
    }

    // Pulls 0.1 s and names the song it came from by its tone.
    std::string pump()
    {
        device->clearPlayed();
        if (device->pump() < 0)
            return "-";
        double f = audio_test::zeroCrossingFrequency(device->played(), 44100);
        for (auto& [name, frequency] : frequencies)
            if (std::abs(f - frequency) < 40)
                return name;
        return "?";
    }

    tavrolinde_test::temp_dir dir;
    std::map<std::string, std::int64_t> ids;
    std::map<std::string, double> frequencies;
    std::unique_ptr<core2::mood_manager> manager;
    std::shared_ptr<VirtualAudioDevice> device;
    playertest::recorded_actions actions;
    core2::music_player player;
};

TEST_F(ShufflePlayer, SkipsLeadToSimilarThenDifferentMoods)
{
    player.jump(new core2::smart_shuffle_music_source(ids["A"], *manager));
    player.play();
    std::vector<std::string> heard{pump()};
    player.skip(); // stays in the mood
    heard.push_back(pump());
    player.skip(); // a similar mood
    heard.push_back(pump());
    player.skip(); // a different mood
    heard.push_back(pump());
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_TRUE((heard[0] == "A" && heard[1] == "B") || (heard[0] == "B" && heard[1] == "A"))
        << heard[0] << heard[1];
    EXPECT_EQ(heard[2], "C");
    EXPECT_EQ(heard[3], "D");
    // D ends: its mood is used up and has no same mood, so a random mood with songs goes on.
    int pulled = 0;
    while (device->pump() == AudioOutput::Continue && ++pulled < 20) {
    }
    player.create_renderer(core2::ffmpeg_renderer_kind); // the end of D was handled
    // The renderer may report the end a moment after its last buffer: wait for the next song.
    std::string after = pump();
    for (int i = 0; i < 3000 && (after == "-" || after == "?"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = pump();
    }
    EXPECT_TRUE(after == "A" || after == "B" || after == "C" || after == "D") << after;
    EXPECT_TRUE(player.is_playing());

    auto listens = actions.listens();
    ASSERT_FALSE(listens.empty());
    EXPECT_EQ(listens.back().kind, "smart shuffle");
    EXPECT_EQ(listens.back().mode, "random");
    player.shutdown();
}

} // namespace
