// The player with its FFmpeg renderer and the PortAudio output on the test's own device, whose
// sound server goes away or hangs as a song's end plays out, before the device played that end:
// the song is not completed, the player stops on it where the device had played it to, and a Play
// then plays that end, after which the song completes.
#include "core/player/music_player.h"
#include "core/player/player_test_support.h"
#include "fake_portaudio_device.h"
#include "support/audio_files.h"
#include "support/event_counter.h"
#include "support/poll_until.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fake_portaudio_device::fault;

constexpr std::int64_t song_ms = 1000;

struct end_case
{
    const char* what;
    // The songs after the one whose end is lost: "bad" cannot be read, anything else is a song.
    std::vector<std::string> after;
    fault fails;
};

void PrintTo(const end_case& c, std::ostream* os)
{
    *os << c.what;
}

class PlayerEndOnDevice : public ::testing::TestWithParam<end_case>
{
protected:
    void SetUp() override
    {
        fake_portaudio_device::reset();
        for (const char* name : {"a.wav", "b.wav"}) {
            audio_test::SongFile tone;
            tone.rate = int(fake_portaudio_device::rate());
            tone.seconds = double(song_ms) / 1000.0;
            ASSERT_TRUE(audio_test::makeSong(dir.path() / name, tone));
        }
        std::ofstream(dir.file("bad.wav")) << "not a song";
        player.connect_paused([this] { stopped.add(); });
        player.create_renderer(core2::ffmpeg_renderer_kind);
    }
    void TearDown() override
    {
        player.shutdown();
        fake_portaudio_device::reset();
    }

    std::vector<core2::song_metadata> songs()
    {
        std::vector<core2::song_metadata> list{playertest::song(dir.file("a.wav"))};
        for (const std::string& name : GetParam().after)
            list.push_back(playertest::song(dir.file(name + ".wav")));
        return list;
    }
    std::vector<playertest::listen> listens_of(const std::string& file)
    {
        std::vector<playertest::listen> of;
        for (const playertest::listen& l : actions.listens())
            if (l.song == "s" + dir.file(file))
                of.push_back(l);
        return of;
    }
    bool completed(const std::string& file)
    {
        for (const playertest::listen& l : listens_of(file))
            if (l.action == "complete")
                return true;
        return false;
    }

    tavrolinde_test::temp_dir dir;
    playertest::recorded_actions actions;
    test_support::event_counter stopped;
    core2::music_player player;
};

TEST_P(PlayerEndOnDevice, AnEndTheDeviceNeverPlayedIsPlayedAgainBeforeTheSongCompletes)
{
    fake_portaudio_device::set_fault_at_next_end(GetParam().fails);
    player.jump(new playertest::memory_source(songs()));
    player.play();
    // The device fails as a's end begins to play out; the player finds it lost once the device
    // ends the stream, or once it has asked for nothing for longer than a stream may.
    ASSERT_TRUE(test_support::poll_until([this] { return fake_portaudio_device::faulty(); }, 60s))
        << "the song never ended";
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s))
        << "the player never stopped";
    EXPECT_FALSE(completed("a.wav")) << "a song whose end the device never played was completed";
    EXPECT_EQ(player.current_song().file_name, dir.file("a.wav")) << "the player left the song whose end was lost";
    // The device holds 200 ms: that much of the song was handed over and never played.
    const std::int64_t stopped_at = player.position();
    EXPECT_GT(stopped_at, 0);
    EXPECT_LE(stopped_at, song_ms - 100) << "the player stopped past what the device played";

    // The server answers again: Play plays the end not heard, and then the song completes.
    fake_portaudio_device::set_fault(fault::none);
    const int started = fake_portaudio_device::streams_started();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completed("a.wav"); }, 60s))
        << "the song did not complete once its end was played";
    EXPECT_GT(fake_portaudio_device::streams_started(), started);
    const std::vector<playertest::listen> of_a = listens_of("a.wav");
    EXPECT_EQ(of_a.front().action, "play");
    EXPECT_EQ(of_a.back().action, "complete");
    EXPECT_EQ(std::count_if(of_a.begin(), of_a.end(), [](const playertest::listen& l) { return l.action == "complete"; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerEndOnDevice,
    ::testing::Values(end_case{"TheLastSongsServerGoesAway", {}, fault::gone},
                      end_case{"TheLastSongsServerHangs", {}, fault::hang},
                      // The next file is opened as the end plays out, fails, and deletes the graph.
                      end_case{"AnUnreadableNextFile", {"bad", "b"}, fault::gone},
                      // The next song's stream does not open on a server gone.
                      end_case{"ANextSongWhoseOpenMeetsAGoneServer", {"b"}, fault::gone},
                      // The next song's stream opens and starts, and the server hangs.
                      end_case{"ANextSongStartedAheadAsTheServerHangs", {"b"}, fault::hang}),
    [](const ::testing::TestParamInfo<end_case>& info) { return info.param.what; });

} // namespace
