// The output through a desktop's sound server (PulseAudio behind ALSA's default device, at the
// player's latency): a Pause tells where the song was heard, whatever the frames handed over after
// that hold, and the song resumes there.
#include "media/filters/audio_render_filter.h"
#include "media/graph/media_graph.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"
#include "support/event_counter.h"
#include "support/poll_until.h"
#include "support/pulse_sound_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using PortAudioOutputSound = test_support::pulse_server_test;
using PortAudioOutputSoundChild = test_support::pulse_child_test;

constexpr int rate = test_support::pulse_sound_server::rate;
constexpr int channels = test_support::pulse_sound_server::channels;
// A second of tone, then a second of silence.
const test_support::tone_song tone{"", 1000.0, 1.0};
// Where the child pauses, as the output tells it: the device holds 200 ms ahead, in buffers of
// 50 ms, so every buffer handed over since the tone's end (at 1000 ms) is silent, and the tone
// still plays.
constexpr std::int64_t pause_at_ms = 920;

struct ended_sink : NotificationSink
{
    void notify(MediaGraph*, BaseFilter*, int event, void*) override
    {
        if (event == NotificationSink::EndOfStream)
            ended.add();
    }
    test_support::event_counter ended;
};

// In the child: plays the song, pauses it (the output halts) as 920 ms are told heard, and plays
// it on from where the output tells it was heard, to its end. Writes the position of the pause.
TEST_F(PortAudioOutputSoundChild, PausesBeforeSilenceAndPlaysOn)
{
    ASSERT_TRUE(test_support::sound_device_ready());
    std::vector<std::int16_t> samples =
        audio_test::sine(rate, channels, std::size_t(rate * tone.seconds), tone.pitch, 0.5);
    samples.resize(samples.size() + std::size_t(rate) * channels, 0);
    ended_sink sink;
    MediaGraph graph(&sink);
    auto* source = new MemorySourceFilter(rate, channels, std::move(samples));
    auto* render = new AudioRenderFilter; // PortAudio's default device
    graph.addFilter(source);
    graph.addFilter(render);
    ASSERT_TRUE(render->init(rate, channels));
    ASSERT_EQ(render->sampleRate(), rate);
    ASSERT_TRUE(graph.connect(0, 0, 1, 0));
    graph.chain = {source, render};
    graph.prepare();
    ASSERT_TRUE(graph.play());
    ASSERT_TRUE(test_support::poll_until([&] { return graph.position() >= pause_at_ms; }, 60s, 1ms));
    ASSERT_TRUE(graph.stop());
    const std::int64_t paused = graph.position();
    std::ofstream(home / "paused.txt") << paused << '\n';
    ASSERT_TRUE(graph.seek(paused));
    ASSERT_TRUE(graph.play());
    ASSERT_TRUE(sink.ended.wait_for(1, 60s));
}

// The song is heard whole, once: the pause lost nothing and repeated nothing. Before, the output
// counted what it held ahead only up to its last sound, and a pause with only silence handed over
// since told the song heard one buffer further than it was (50 ms here): that much of the tone
// was never heard (951 ms of it were). Within 20 ms, less than half that buffer: the server tells
// when a buffer is heard within a few milliseconds, late by as much as a busy machine delays its
// answer; the sound stops as the halt begins, which a busy machine can put off from the moment
// the output takes; the monitor may keep a few milliseconds the server rendered ahead of the halt;
// the tone's part cycles at the cut and at the resumption are lost to the count (half a
// millisecond each). Heard: 1000 to 1002 ms on a quiet machine, 1000 to 1010 ms with the server
// and the child on two cores beside eight stress-ng workers, 1001 to 1007 ms in a build with
// ThreadSanitizer (whose halts take 13 to 165 ms).
TEST_F(PortAudioOutputSound, APauseBeforeSilenceResumesAtTheFirstSampleNotHeard)
{
    test_support::pulse_sound_server& server = this->server();
    const std::filesystem::path home = this->home();
    // The sink runs all along, as on a desktop: the recording holds the resumed stream's start.
    ASSERT_TRUE(server.start_background());
    for (int run = 1;; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::filesystem::path raw = home / ("heard" + std::to_string(run) + ".raw");
        ASSERT_TRUE(server.start_recording(raw, 5)) << server.log();
        ASSERT_TRUE(server.device().run_child("PortAudioOutputSoundChild.PausesBeforeSilenceAndPlaysOn"))
            << server.device().child_log();
        server.stop_recording();
        std::int64_t paused = -1;
        std::ifstream(home / "paused.txt") >> paused;
        const std::vector<audio_test::HeardTone> heard = test_support::heard_tones(raw, {tone});
        ASSERT_EQ(heard.size(), 1u);
        const double heard_ms = test_support::recorded_ms(heard[0].samples);
        std::printf("paused at %lld ms; the tone heard %.1f ms over %.1f ms\n",
                    static_cast<long long>(paused), heard_ms,
                    test_support::recorded_ms(heard[0].end - heard[0].first));
        // A machine so busy that the pause came once the tone's end was heard, or before any buffer
        // of silence was handed over, tells nothing: tried again.
        if (paused < pause_at_ms - 100 || paused > 985) {
            if (run < 3)
                continue;
            GTEST_SKIP() << "the machine was too busy to pause just before the tone's end";
        }
        EXPECT_NEAR(heard_ms, tone.seconds * 1000.0, 20.0) << "paused at " << paused << " ms";
        break;
    }
}

} // namespace
