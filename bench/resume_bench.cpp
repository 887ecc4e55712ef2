// Pause then Play of a song whose file cannot be moved, as the listener hears it. The player (the
// FFmpeg renderer at full volume, its output ALSA's default device routed to a PulseAudio server
// of the bench's own, as bench/song_gap_bench.cpp sets it up) plays one song of 5 s from its
// start, is paused at a chosen moment, played again 300 ms later, and paused again a second
// after; parec records the sink's monitor.
//
// The song is an AFC file (stereo ADPCM in blocks of 16 samples), which FFmpeg decodes but can
// move neither by time nor by byte: the player can only reach a place in it by decoding. Its
// samples are noise (no sample is quiet), so that every 10 ms of it is found again in the
// recording by correlation with FFmpeg's own decoding of the file, wherever it comes. Around the
// pause's silence, the last 10 ms heard before it and the first 10 ms heard after it each give
// their place in the song; the difference of the two places is what the Pause and Play lost (a
// positive figure) or played twice (a negative one).
//
// Built and run against an earlier build, in turns (bench/sound_turns.sh, as the other benches of
// the song change as heard; this file and sound_bench.h copied into the earlier tree's bench/):
//
//   bench/sound_turns.sh 2 /tmp/resume new=build/bench/resume_bench old=BASE/build/bench/resume_bench
//
// Run:
//   resume_bench [rounds, default 2]          each round pauses at 10 moments, 1.0 to 3.07 s in
//   resume_bench --summary NAME OUTPUT...     the summary of earlier runs' output, as NAME
// Needs pulseaudio, pacat, parec and pactl, ffmpeg, and ALSA's PulseAudio plugin.

#include "sound_bench.h"

#include "core/player/music_player.h"
#include "core/player/music_source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sound_bench;

constexpr std::int64_t song_ms = 5000;
constexpr int trials_per_round = 10;
// The samples compared, on each side of the pause's silence: 10 ms.
constexpr std::size_t window = rate / 100;

// Writes the song: blocks of 16 samples, each channel's block a byte of scale (2^10) and
// predictor (none), then 16 nibbles, every nibble of the noise nonzero so that no sample is
// quiet. Both channels carry the same nibbles.
bool write_unmovable_noise(const fs::path& path)
{
    const auto samples = std::uint32_t(std::int64_t(rate) * song_ms / 1000);
    const std::uint32_t blocks = (samples + 15) / 16;
    std::string data;
    const auto be = [&data](std::uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            data.push_back(char((v >> (8 * i)) & 0xff));
    };
    be(blocks * 18, 4);
    be(samples, 4);
    be(rate, 2);
    data.append(22, '\0');
    std::mt19937 noise(20261216);
    std::uniform_int_distribution<int> nibble(1, 15); // 0 is the only quiet one: 8..15 are negative
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::string block(1, char(0xa0));
        for (int i = 0; i < 8; ++i)
            block.push_back(char((nibble(noise) << 4) | nibble(noise)));
        data += block; // left
        data += block; // right
    }
    std::ofstream out(path, std::ios::binary);
    out << data;
    return bool(out);
}

// FFmpeg's own decoding of the song, its first channel.
std::vector<std::int16_t> decoded(const fs::path& song, const fs::path& home)
{
    const fs::path raw = home / "reference.raw";
    if (!run({"ffmpeg", "-v", "error", "-y", "-i", song.string(), "-f", "s16le", "-ac", "2", "-ar",
              std::to_string(rate), raw.string()},
             (home / "ffmpeg.log").string(), 60s))
        return {};
    return first_channel(raw);
}

// Where in the reference the samples `heard` (of `window` samples) best match, by normalized
// correlation; nothing when no place matches well.
std::optional<std::size_t> place_of(const std::int16_t* heard, const std::vector<std::int16_t>& reference)
{
    if (reference.size() < window)
        return std::nullopt;
    double heard_energy = 0;
    for (std::size_t i = 0; i < window; ++i)
        heard_energy += double(heard[i]) * heard[i];
    if (heard_energy == 0)
        return std::nullopt;
    double best = 0;
    std::size_t best_at = 0;
    for (std::size_t at = 0; at + window <= reference.size(); ++at) {
        double dot = 0, energy = 0;
        for (std::size_t i = 0; i < window; ++i) {
            dot += double(heard[i]) * reference[at + i];
            energy += double(reference[at + i]) * reference[at + i];
        }
        const double score = energy > 0 ? dot / std::sqrt(energy * heard_energy) : 0;
        if (score > best) {
            best = score;
            best_at = at;
        }
    }
    if (best < 0.9)
        return std::nullopt;
    return best_at;
}

struct trial
{
    std::int64_t pause_ms = 0;  // the moment the Pause was given, by the player's position
    double end_ms = -1;         // the place in the song last heard before the pause's silence
    double resumed_ms = -1;     // the place first heard after it
    std::string failure;
};

// Finds the pause's silence (the longest quiet run of 100 ms or more after the song is first
// heard) and the places on either side of it.
void judge(const std::vector<std::int16_t>& mono, const std::vector<std::int16_t>& reference, trial& t)
{
    std::size_t first = 0;
    while (first < mono.size() && std::abs(int(mono[first])) <= quiet)
        ++first;
    std::size_t best_from = 0, best_length = 0, run = 0;
    for (std::size_t i = first; i <= mono.size(); ++i) {
        if (i < mono.size() && std::abs(int(mono[i])) <= quiet) {
            ++run;
            continue;
        }
        if (run > best_length && i < mono.size()) {
            best_length = run;
            best_from = i - run;
        }
        run = 0;
    }
    if (best_length < std::size_t(rate / 10) || best_from < first + window + rate / 200 ||
        best_from + best_length + window + rate / 200 > mono.size()) {
        t.failure = "no pause heard between two stretches of the song";
        return;
    }
    // 5 ms away from the silence's edges, where the sound may be faded.
    const std::size_t margin = rate / 200;
    const std::size_t before = best_from - margin - window;
    const std::size_t after = best_from + best_length + margin;
    const std::optional<std::size_t> a = place_of(&mono[before], reference);
    const std::optional<std::size_t> b = place_of(&mono[after], reference);
    if (!a || !b) {
        t.failure = "the song was not found around the pause";
        return;
    }
    t.end_ms = ms(*a + window + margin);
    t.resumed_ms = ms(*b > margin ? *b - margin : 0);
}

bool play_trial(sound_server& server, const fs::path& song, const std::vector<std::int16_t>& reference,
                std::int64_t pause_at, trial& t, bool& stuck)
{
    const std::vector<std::int64_t> ids = list_in_library({song.string()});
    if (ids.size() != 1) {
        t.failure = "the library did not take the song";
        return false;
    }
    const fs::path raw = server.home() / "heard.raw";
    if (!server.start_recording(raw)) {
        server.stop_recording();
        t.failure = "the recording did not start";
        return false;
    }
    std::unique_ptr<core2::music_player> player = bench_player();
    play_list_from(*player, ids.front());
    bool ok = poll_until([&] { return player->is_playing() && player->position() >= pause_at; }, 60s, 1ms);
    if (ok) {
        player->pause();
        t.pause_ms = player->position();
        std::this_thread::sleep_for(300ms);
        player->play();
        ok = poll_until([&] { return player->is_playing() && player->position() >= t.pause_ms + 1000; }, 60s);
        if (!ok)
            t.failure = "the song did not play on after the Play";
        player->pause();
        std::this_thread::sleep_for(400ms); // what the device held is heard
    } else {
        t.failure = "the song never reached the moment of the Pause";
    }
    if (!shut_down(player)) {
        t.failure = "the player did not shut down";
        stuck = true;
        ok = false;
    }
    server.stop_recording();
    if (ok)
        judge(first_channel(raw), reference, t);
    return ok && t.failure.empty();
}

void print_trial(int round, int number, const trial& t)
{
    if (!t.failure.empty()) {
        std::printf("resume %d %d failed %s\n", round, number, t.failure.c_str());
    } else {
        std::printf("resume %d %d %lld %.2f %.2f %.2f\n", round, number, (long long)t.pause_ms, t.end_ms,
                    t.resumed_ms, t.resumed_ms - t.end_ms);
    }
    std::fflush(stdout);
}

struct summary_data
{
    std::vector<double> deltas; // resumed - end, ms
    int failed = 0;
};

void read_output(std::istream& in, summary_data& data)
{
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag, value;
        int round = 0, number = 0;
        if (!(words >> tag >> round >> number >> value) || tag != "resume")
            continue;
        if (value == "failed") {
            ++data.failed;
            continue;
        }
        double end = 0, resumed = 0, delta = 0;
        if (words >> end >> resumed >> delta)
            data.deltas.push_back(delta);
    }
}

void summarize(const std::string& name, const summary_data& data)
{
    std::printf("== summary %s: Pause then Play of a song that cannot be moved (ms; + lost, - heard twice)\n",
                name.c_str());
    if (data.deltas.empty()) {
        std::printf("  no trial was heard through; failed: %d\n", data.failed);
        return;
    }
    std::vector<double> sorted = data.deltas;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const auto within = std::count_if(sorted.begin(), sorted.end(), [](double d) { return std::abs(d) <= 10.0; });
    std::printf("  trials %zu  median %+.2f  min %+.2f  max %+.2f  within 10 ms: %ld of %zu  failed: %d\n", n, median,
                sorted.front(), sorted.back(), long(within), n, data.failed);
    std::fflush(stdout);
}

int play_rounds(int rounds, bool& stuck)
{
    sound_server server("resume_bench");
    if (!start_bench(server))
        return 1;
    const fs::path song = server.home() / "unmovable.afc";
    if (!write_unmovable_noise(song)) {
        std::printf("could not write the song\n");
        return 1;
    }
    const std::vector<std::int16_t> reference = decoded(song, server.home());
    if (reference.size() < std::size_t(rate) * 4) {
        std::printf("FFmpeg did not decode the song\n");
        return 1;
    }
    summary_data data;
    for (int round = 1; round <= rounds && !stuck; ++round)
        for (int k = 0; k < trials_per_round && !stuck; ++k) {
            trial t;
            play_trial(server, song, reference, 1000 + 230 * k, t, stuck);
            print_trial(round, k + 1, t);
            if (t.failure.empty())
                data.deltas.push_back(t.resumed_ms - t.end_ms);
            else
                ++data.failed;
        }
    summarize("this build", data);
    return data.failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    summary_data data;
    if (const std::optional<int> status = summary_mode(
            argc, argv, [&](std::istream& in) { read_output(in, data); },
            [&](const std::string& name) { summarize(name, data); }))
        return *status;
    bool stuck = false;
    const int status = play_rounds(rounds_asked(argc, argv, 2), stuck);
    return end_run(status, stuck);
}
