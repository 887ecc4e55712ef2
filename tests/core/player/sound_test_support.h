// What the player's sound tests share. Each runs in two halves (see pulse_server_test): the
// parent starts a private sound server (PulseAudio behind ALSA's default device) and records what
// it plays, and runs the child half in a process of its own.
#pragma once

#include "core/player/audio_renderer.h"
#include "core/player/music_player.h"
#include "media/output/portaudio_device.h"
#include "media/output/portaudio_output.h"
#include "player_test_support.h"
#include "support/alsa_file_device.h"
#include "support/event_counter.h"
#include "support/poll_until.h"
#include "support/pulse_sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace playertest {

// The parent half and the child half of a sound test.
using sound_server_test = test_support::pulse_server_test;
using sound_child_test = test_support::pulse_child_test;

// The sound device of the sound tests: PortAudio's, with each call passed on; a test overrides
// the calls it watches or acts at, and passes them on too.
class portaudio_passing_output : public AudioOutput
{
public:
    bool open(int& rate, int& channels, Callback callback) override
    {
        return inner_.open(rate, channels, std::move(callback));
    }
    bool isOpen() const override { return inner_.isOpen(); }
    bool start() override { return inner_.start(); }
    void abort() override { inner_.abort(); }
    void cut() override { inner_.cut(); }
    bool isActive() const override { return inner_.isActive(); }
    void close() override { inner_.close(); }
    void finish() override
    {
        close();
        inner_.finish();
    }
    double latency() const override { return inner_.latency(); }
    double untilHeard() const override { return inner_.untilHeard(); }
    std::shared_ptr<const PlayOut> playOut() const override { return inner_.playOut(); }
    bool soundingAt(std::chrono::steady_clock::time_point at) const override { return inner_.soundingAt(at); }
    double heldAhead() const override { return inner_.heldAhead(); }
    void holdBack(std::shared_ptr<const std::atomic<bool>> hold) override { inner_.holdBack(std::move(hold)); }
    void onLost(LostCallback lost) override { inner_.onLost(std::move(lost)); }

private:
    PortAudioOutput inner_;
};

// The player's device, telling of each stream opened while the one before still played its end
// whether it opened in time for its sound to begin as that end was heard (with room for the
// stream's start), and how long before that end was heard it opened, started and handed its
// first sound to the device. A machine too busy to open it in time, or to carry its first sound
// to the device before that end was heard, leaves a gap that tells nothing of the output.
class open_timing_output : public portaudio_passing_output
{
public:
    static constexpr auto room = std::chrono::milliseconds(30);
    using clock = std::chrono::steady_clock;
    struct step_times
    {
        // When the end of the stream before was to be heard, as the stream opened.
        clock::time_point heard{};
        clock::time_point opened{};
        clock::time_point started{};
        // When the device was first handed the song's sound (set on the device's thread: it may
        // outlive the output).
        std::shared_ptr<std::atomic<clock::rep>> handed = std::make_shared<std::atomic<clock::rep>>(0);
    };
    struct opens
    {
        std::vector<bool> in_time;
        // By open, as in_time (the first song's too).
        std::vector<step_times> steps;
        // When the end of the stream halted or closed last is heard.
        clock::time_point heard_at{};
        // Set by the test before a pause: the open after it resumes the song.
        std::atomic<bool> resuming{false};
    };
    explicit open_timing_output(opens& opens) : opens_(opens) {}
    void abort() override
    {
        note_end();
        portaudio_passing_output::abort();
    }
    void close() override
    {
        note_end();
        portaudio_passing_output::close();
    }
    bool open(int& rate, int& channels, Callback callback) override
    {
        const bool resuming = opens_.resuming.exchange(false);
        index_ = none;
        step_times step;
        step.heard = opens_.heard_at;
        // Called only for buffers that carry the song's sound: the first comes back once that
        // sound is handed over.
        Callback timed = [handed = step.handed, callback = std::move(callback)](void* out, unsigned long frames) {
            const int result = callback(out, frames);
            clock::rep none = 0;
            handed->compare_exchange_strong(none, clock::now().time_since_epoch().count());
            return result;
        };
        const bool opened = portaudio_passing_output::open(rate, channels, std::move(timed));
        step.opened = clock::now();
        if (!resuming) {
            opens_.in_time.push_back(opened && step.opened + room < opens_.heard_at);
            opens_.steps.push_back(step);
            index_ = opens_.steps.size() - 1;
        }
        return opened;
    }
    bool start() override
    {
        if (index_ != none && opens_.steps[index_].started == clock::time_point{})
            opens_.steps[index_].started = clock::now();
        return portaudio_passing_output::start();
    }

private:
    static constexpr std::size_t none = std::size_t(-1);
    void note_end()
    {
        const double left = untilHeard();
        if (left > 0.0)
            opens_.heard_at = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(left));
    }
    opens& opens_;
    std::size_t index_ = none;
};

// For a change of song, how long before the end of the song before was heard the next song's
// stream opened, started and handed its first sound to the device (after it: below 0; NaN for a
// step that never came).
struct open_steps
{
    double opened = std::nan("");
    double started = std::nan("");
    double handed = std::nan("");
};

// In the child: for each change of song, whether the next song's stream opened in time (the
// first open is the first song's), for the parent to read; and when its steps came.
inline void write_opens_in_time(const std::filesystem::path& home, const open_timing_output::opens& opens)
{
    std::ofstream in_time(home / "in_time.txt");
    for (std::size_t i = 1; i < opens.in_time.size(); ++i)
        in_time << (opens.in_time[i] ? 1 : 0) << '\n';
    std::ofstream steps(home / "steps.txt");
    for (std::size_t i = 1; i < opens.steps.size(); ++i) {
        const open_timing_output::step_times& s = opens.steps[i];
        const auto before = [&s](open_timing_output::clock::time_point at) {
            return at == open_timing_output::clock::time_point{}
                       ? std::nan("")
                       : std::chrono::duration<double, std::milli>(s.heard - at).count();
        };
        const open_timing_output::clock::time_point handed{open_timing_output::clock::duration(s.handed->load())};
        steps << before(s.opened) << ' ' << before(s.started) << ' ' << before(s.handed->load() != 0 ? handed : open_timing_output::clock::time_point{}) << '\n';
    }
}
inline std::vector<int> read_opens_in_time(const std::filesystem::path& home)
{
    std::vector<int> in_time;
    std::ifstream in_time_file(home / "in_time.txt");
    for (int started = 0; in_time_file >> started;)
        in_time.push_back(started);
    return in_time;
}
inline std::vector<open_steps> read_open_steps(const std::filesystem::path& home)
{
    std::vector<open_steps> steps;
    std::ifstream steps_file(home / "steps.txt");
    std::string line;
    while (std::getline(steps_file, line)) {
        std::istringstream fields(line);
        std::string opened, started, handed;
        fields >> opened >> started >> handed;
        const auto number = [](const std::string& text) { return text.empty() ? std::nan("") : std::strtod(text.c_str(), nullptr); };
        steps.push_back({number(opened), number(started), number(handed)});
    }
    return steps;
}

using test_support::sound_device_ready;

// The player of the sound tests: the FFmpeg renderer at full volume, its actions recorded and
// its stops (pauses, the end of its queue) counted.
struct sound_test_player
{
    sound_test_player()
    {
        sound_device_ready();
        player.connect_paused([this] { stopped.add(); });
        player.create_renderer(core2::ffmpeg_renderer_kind);
        player.set_volume(1.0);
    }
    // A player whose thread was left running (stuck in the sound output on a machine too slow
    // for the output's bounds) is not destroyed under it: the child ends here, failed, as the
    // program ends without releasing it, and, as the program does, not inside the scan of the
    // devices.
    ~sound_test_player()
    {
        if (player.left_running()) {
            std::printf("the player was left running; the child ends without destroying it\n");
            std::fflush(stdout);
            portaudio_device::finish();
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(1);
        }
    }
    sound_test_player(const sound_test_player&) = delete;
    sound_test_player& operator=(const sound_test_player&) = delete;
    // Plays the songs, files of the folder, as a queue.
    void play(const std::filesystem::path& folder, const std::vector<test_support::tone_song>& tones,
              bool endless = false)
    {
        std::vector<core2::song_metadata> songs;
        for (const test_support::tone_song& tone : tones)
            songs.push_back(song((folder / tone.file).string()));
        player.jump(new memory_source(songs, endless));
        player.play();
    }

    recorded_actions actions;
    // Outlives the player, which counts its last stop as it is destroyed.
    test_support::event_counter stopped;
    core2::music_player player;
};

// Runs the child test against the server (bounded); with `restarts` the server is started again
// whenever the child asks (see pulse_sound_server::serve_restarts). "NAME=value" entries of
// `extra` go into the child's environment. Returns the child's output.
inline std::string run_sound_child(test_support::pulse_sound_server& server, const std::string& child, bool restarts,
                                   const std::vector<std::string>& extra = {})
{
    // Read before the restarting thread starts, which changes the server.
    std::vector<std::string> environment = server.restart_environment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    if (restarts)
        server.serve_restarts({});
    bool timed_out = false;
    const bool passed = server.device().run_child(child, environment, std::chrono::seconds(300), &timed_out);
    EXPECT_FALSE(timed_out) << "the child hung";
    EXPECT_TRUE(passed) << server.device().child_log() << server.log();
    return server.device().child_log();
}

// Plays the file through the FFmpeg renderer at full volume, from `from_ms`, until its end is
// reported, then closes it, which lets the server play out the end.
inline void play_to_end(const std::filesystem::path& file, std::int64_t from_ms = 0)
{
    ASSERT_TRUE(sound_device_ready());
    test_support::event_counter end;
    core2::ffmpeg_renderer renderer([&end] { end.add(); });
    ASSERT_TRUE(renderer.open(file.string()));
    renderer.set_volume(1.0);
    if (from_ms > 0)
        renderer.seek(from_ms);
    ASSERT_TRUE(renderer.play());
    ASSERT_TRUE(end.wait_for(1, std::chrono::seconds(120)));
    renderer.close();
}

// Where the tone of the pitch begins at or after `from`: its first three full cycles in a row
// (rising zero crossing to rising zero crossing), each louder than the other stream's silence, and
// the part cycle before them; the end of the samples when there are none.
inline std::size_t tone_begins(const std::vector<std::int16_t>& mono, std::size_t from, double pitch)
{
    const double period = test_support::pulse_sound_server::rate / pitch;
    std::size_t run_start = 0;
    int cycles = 0;
    std::size_t cycle = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < mono.size(); ++i) {
        if (!(mono[i - 1] < 0 && mono[i] >= 0))
            continue;
        if (cycle != 0) {
            int peak = 0;
            for (std::size_t j = cycle; j < i; ++j)
                peak = std::max(peak, std::abs(int(mono[j])));
            if (peak > 1000 && std::abs(double(i - cycle) - period) <= period / 10) {
                if (cycles++ == 0)
                    run_start = cycle;
                if (cycles == 3) {
                    // The song's first part cycle, before its first rising crossing: the loud
                    // samples up to a period before, with no more than a sample or two of quiet
                    // between (where a lobe crosses zero).
                    std::size_t begins = run_start;
                    std::size_t quiet = 0;
                    for (std::size_t k = run_start; k > from && double(run_start - k) < period * 1.1; --k) {
                        if (std::abs(int(mono[k - 1])) > 200) {
                            quiet = 0;
                            begins = k - 1;
                        } else if (++quiet >= 3) {
                            break;
                        }
                    }
                    return begins;
                }
            } else {
                cycles = 0;
            }
        }
        cycle = i;
    }
    return mono.size();
}


// Each song of a queue as a recording of the monitor holds it, every song of a pitch other than
// the one before it: where it begins (tone_begins, looked for from halfway through the song
// before), the silence before it, how long it is heard (from its beginning to the last loud
// sample before the silence that precedes the next song, or before the end of the recording),
// and the loudest sample while it is heard (two songs at once are louder than one).
struct heard_song
{
    std::size_t begins = 0;
    double gap_ms = 0.0;
    double heard_ms = 0.0;
    int peak = 0;
};
inline std::vector<heard_song> heard_songs(const std::vector<std::int16_t>& mono,
                                           const std::vector<test_support::tone_song>& songs,
                                           const std::vector<double>& decoded_ms)
{
    const double rate = test_support::pulse_sound_server::rate;
    std::vector<heard_song> heard;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        const std::size_t from = i == 0 ? 0 : heard[i - 1].begins + std::size_t(decoded_ms[i - 1] * rate / 2000.0);
        heard_song song;
        song.begins = tone_begins(mono, from, songs[i].pitch);
        if (song.begins >= mono.size())
            return heard;
        std::size_t quiet = song.begins;
        while (quiet > 0 && std::abs(int(mono[quiet - 1])) <= 200)
            --quiet;
        song.gap_ms = test_support::recorded_ms(song.begins - quiet);
        if (i > 0) {
            heard_song& last = heard.back();
            last.heard_ms = test_support::recorded_ms(quiet - last.begins);
            for (std::size_t k = last.begins; k < quiet; ++k)
                last.peak = std::max(last.peak, std::abs(int(mono[k])));
        }
        heard.push_back(song);
    }
    if (!heard.empty()) {
        heard_song& last = heard.back();
        std::size_t end = mono.size();
        while (end > last.begins && std::abs(int(mono[end - 1])) <= 200)
            --end;
        last.heard_ms = test_support::recorded_ms(end - last.begins);
        for (std::size_t k = last.begins; k < end; ++k)
            last.peak = std::max(last.peak, std::abs(int(mono[k])));
    }
    return heard;
}

} // namespace playertest
