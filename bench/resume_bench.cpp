// Where the controls land in a song as the listener hears it, for songs whose files FFmpeg can move
// neither by time nor by byte, against the same sound in a WAV file, which it moves by time. The
// player (the FFmpeg renderer at full volume, its output ALSA's default device routed to a
// PulseAudio server of the bench's own, as bench/song_gap_bench.cpp sets it up) plays a 12 s song
// from its start, followed by a tone, and is given one control; parec records the sink's monitor.
//
// The song is noise, first written as an AFC file (stereo ADPCM in blocks of 16 samples), which
// FFmpeg opens under its own name only; then what FFmpeg decodes of it is written as a Shorten file
// named "shorten.wav", which FFmpeg opens by its contents (as the importer takes a file of that
// name), and as a WAV file. No sample of the noise is quiet, so that every 10 ms of it is found
// again in the recording by correlation, wherever it comes. The song heard is followed sample by
// sample from its start to where the control broke it; past the silence there, the first sound
// heard gives the place the control landed on. Its distance from the place sought is the figure
// (for Pause then Play, from the place last heard before the pause: a positive figure was lost, a
// negative one heard twice). Each control, in each round, for the three files in turn:
//  - Pause then Play (300 ms later), at 2 s;
//  - a seek to 7.003 s while paused at 2 s;
//  - a seek ahead from 2 s to 5.007 s (less than what the player has read ahead);
//  - a seek back from 6 s to 2.003 s;
//  - a seek to 11.3 s as the song's end plays out (the tone started ahead);
//  - Back after 10 s, which plays the song again from its start.
// A control after which the song is not heard again (its end came, the tone played) is a failure.
//
// Built and run against an earlier build, in turns (bench/sound_turns.sh, as the other benches of
// the song change as heard; this file, sound_bench.h and tests/support/audio_files.* copied into the
// earlier tree):
//
//   bench/sound_turns.sh 3 /tmp/controls new=build/bench/resume_bench old=BASE/build/bench/resume_bench
//
// Run:
//   resume_bench [rounds, default 2] [control...]   only the controls named (as in the output)
//   resume_bench --summary NAME OUTPUT...     the summary of earlier runs' output, as NAME
// Needs pulseaudio, pacat, parec and pactl, ffmpeg, and ALSA's PulseAudio plugin.

#include "sound_bench.h"

#include "core/player/music_player.h"
#include "core/player/music_source.h"
#include "support/audio_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sound_bench;

constexpr std::int64_t song_ms = 12000;
// The samples compared to find a place: 10 ms; and the sound skipped at the edge of a silence,
// where it may be faded.
constexpr std::size_t window = rate / 100;
constexpr std::size_t margin = rate / 200;
// Two samples of the song heard and decoded differ by no more than this (the noise's samples
// differ by 1024 at least).
constexpr int same = 256;

enum class control
{
    pause_then_play,
    seek_while_paused,
    seek_ahead,
    seek_back,
    seek_as_the_end_plays_out,
    back,
};

struct control_kind
{
    control what;
    const char* name;
    double allowed; // ms either way
};

const control_kind controls[] = {
    {control::pause_then_play, "pause-play", 10.0},     {control::seek_while_paused, "seek-paused", 50.0},
    {control::seek_ahead, "seek-ahead", 50.0},          {control::seek_back, "seek-back", 50.0},
    {control::seek_as_the_end_plays_out, "seek-end", 50.0}, {control::back, "back", 50.0},
};

// Writes the noise as AFC: blocks of 16 samples, each channel's block a byte of scale (2^10) and
// predictor (none), then 16 nibbles, every nibble nonzero so that no sample is quiet. Both channels
// carry the same nibbles.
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

// FFmpeg's own decoding of the song, 16-bit stereo at the bench's rate, written raw to `raw`.
bool decode_raw(const fs::path& song, const fs::path& raw, const fs::path& home)
{
    return run({"ffmpeg", "-v", "error", "-y", "-i", song.string(), "-f", "s16le", "-ac", "2", "-ar",
                std::to_string(rate), raw.string()},
               (home / "ffmpeg.log").string(), 60s);
}

// The files of the song: AFC, Shorten named .wav and WAV, all of the same sound; and the tone that
// follows. `reference` becomes the sound's first channel.
struct song_files
{
    fs::path afc, shorten, wav, tone;
};

bool write_songs(const fs::path& home, song_files& files, std::vector<std::int16_t>& reference)
{
    files = {home / "unmovable.afc", home / "shorten.wav", home / "plain.wav", home / "tone.wav"};
    const fs::path raw = home / "reference.raw";
    if (!write_unmovable_noise(files.afc) || !decode_raw(files.afc, raw, home))
        return false;
    std::vector<std::int16_t> stereo;
    {
        std::ifstream in(raw, std::ios::binary);
        std::int16_t sample;
        while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
            stereo.push_back(sample);
    }
    if (stereo.size() < std::size_t(rate) * 2 * 10 || !audio_test::writeShorten(files.shorten, stereo, 2, rate))
        return false;
    if (!run({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", std::to_string(rate), "-ac", "2", "-i",
              raw.string(), "-c:a", "pcm_s16le", files.wav.string()},
             (home / "ffmpeg.log").string(), 60s))
        return false;
    // Each file decodes to the same sound.
    reference = first_channel(raw);
    for (const fs::path& f : {files.shorten, files.wav}) {
        const fs::path again = home / "again.raw";
        if (!decode_raw(f, again, home) || first_channel(again) != reference) {
            std::printf("%s does not decode to the song's sound\n", f.filename().c_str());
            return false;
        }
    }
    const tone_song tone{files.tone.string(), 440.0, 2.0};
    return write_tone(files.tone, tone, [](std::size_t) { return 8000.0; });
}

// Whether the `count` samples heard from `at` are the song's from `place`.
bool same_sound(const std::vector<std::int16_t>& heard, std::size_t at, const std::vector<std::int16_t>& reference,
                std::size_t place, std::size_t count)
{
    if (at + count > heard.size() || place + count > reference.size())
        return false;
    for (std::size_t i = 0; i < count; ++i)
        if (std::abs(int(heard[at + i]) - int(reference[place + i])) > same)
            return false;
    return true;
}

// Where in the reference, from `from` to `to`, the window heard at `at` best matches by normalized
// correlation; nothing when no place matches well.
std::optional<std::size_t> place_of(const std::vector<std::int16_t>& heard, std::size_t at,
                                    const std::vector<std::int16_t>& reference, std::size_t from, std::size_t to)
{
    if (at + window > heard.size())
        return std::nullopt;
    to = std::min(to, reference.size() >= window ? reference.size() - window : 0);
    double heard_energy = 0;
    for (std::size_t i = 0; i < window; ++i)
        heard_energy += double(heard[at + i]) * heard[at + i];
    if (heard_energy == 0)
        return std::nullopt;
    double best = 0;
    std::size_t best_at = 0;
    for (std::size_t p = from; p <= to; ++p) {
        double dot = 0, energy = 0;
        for (std::size_t i = 0; i < window; ++i) {
            dot += double(heard[at + i]) * reference[p + i];
            energy += double(reference[p + i]) * reference[p + i];
        }
        const double score = energy > 0 ? dot / std::sqrt(energy * heard_energy) : 0;
        if (score > best) {
            best = score;
            best_at = p;
        }
    }
    if (best < 0.9)
        return std::nullopt;
    return best_at;
}

struct trial
{
    std::int64_t control_ms = -1; // the player's position as the control was given
    double sought_ms = -1;        // the place the control is to land on
    double end_ms = -1;           // the place last heard before the control broke the song
    double landed_ms = -1;        // the place first heard after it
    std::string failure;
};

// Follows the song heard from its start to the first break, then finds where it goes on.
void judge(const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& reference, double expected_ms,
           trial& t)
{
    std::size_t first = 0;
    while (first < heard.size() && std::abs(int(heard[first])) <= quiet)
        ++first;
    const std::optional<std::size_t> start = place_of(heard, first + margin, reference, 0, rate);
    if (!start) {
        t.failure = "the song's start was not heard";
        return;
    }
    // Recording index `at` holds the song's sample `place`, on to the break.
    std::size_t at = first + margin, place = *start;
    while (same_sound(heard, at, reference, place, window)) {
        at += window;
        place += window;
    }
    while (at < heard.size() && place < reference.size() && std::abs(int(heard[at]) - int(reference[place])) <= same) {
        ++at;
        ++place;
    }
    if (at + window >= heard.size()) {
        t.failure = "the song was heard without a break";
        return;
    }
    t.end_ms = ms(place);
    // A break long before the control is a glitch of the sound server, not the control's.
    if (t.end_ms < double(t.control_ms) - 500.0) {
        t.failure = "the song broke off at " + std::to_string(std::lround(t.end_ms)) + " ms, before the control";
        return;
    }
    std::size_t after = at;
    while (after < heard.size() && std::abs(int(heard[after])) <= quiet)
        ++after;
    const auto expected = std::size_t(std::max(0.0, expected_ms) * rate / 1000.0);
    const std::size_t near_from = expected > std::size_t(rate) * 3 / 2 ? expected - std::size_t(rate) * 3 / 2 : 0;
    std::optional<std::size_t> found =
        place_of(heard, after + margin, reference, near_from, expected + std::size_t(rate) * 3 / 2);
    if (!found)
        found = place_of(heard, after + margin, reference, 0, reference.size());
    if (!found || *found < margin) {
        t.failure = "the song was not heard again after the control";
        return;
    }
    t.landed_ms = ms(*found - margin);
}

bool play_trial(sound_server& server, const fs::path& song, const fs::path& tone,
                const std::vector<std::int16_t>& reference, const control_kind& kind, std::int64_t shift, trial& t,
                bool& stuck)
{
    const std::vector<std::int64_t> ids = list_in_library({song.string(), tone.string()});
    if (ids.size() != 2) {
        t.failure = "the library did not take the songs";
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
    const auto reached = [&](std::int64_t ms) {
        return poll_until([&] { return player->is_playing() && player->position() >= ms; }, 60s, 1ms);
    };
    // Once the song is heard at `at`, a seek to `sought`, then `settle` for it to be heard.
    const auto seek_at = [&](std::int64_t at, std::int64_t sought, std::chrono::milliseconds settle) {
        t.sought_ms = double(sought);
        if (!reached(at))
            return false;
        t.control_ms = player->position();
        player->seek(sought);
        std::this_thread::sleep_for(settle);
        return true;
    };
    bool ok = true;
    switch (kind.what) {
    case control::pause_then_play:
        ok = reached(2000 + shift);
        if (ok) {
            player->pause();
            t.control_ms = player->position();
            std::this_thread::sleep_for(300ms);
            player->play();
            ok = reached(t.control_ms + 1000);
        }
        break;
    case control::seek_while_paused:
        t.sought_ms = 7003;
        ok = reached(2000 + shift);
        if (ok) {
            player->pause();
            t.control_ms = player->position();
            std::this_thread::sleep_for(200ms);
            player->seek(7003);
            std::this_thread::sleep_for(200ms);
            player->play();
            std::this_thread::sleep_for(1000ms);
        }
        break;
    case control::seek_ahead:
        ok = seek_at(2000 + shift, 5007, 1000ms);
        break;
    case control::seek_back:
        ok = seek_at(6000 + shift, 2003, 1000ms);
        break;
    case control::seek_as_the_end_plays_out:
        ok = seek_at(song_ms - 60, song_ms - 700, 1500ms);
        break;
    case control::back:
        t.sought_ms = 0;
        ok = reached(10200 + shift);
        if (ok) {
            t.control_ms = player->position();
            player->back();
            std::this_thread::sleep_for(1000ms);
        }
        break;
    }
    if (!ok)
        t.failure = "the song never reached the moment of the control, or did not play on";
    player->pause();
    std::this_thread::sleep_for(400ms); // what the device held is heard
    if (!shut_down(player)) {
        t.failure = "the player did not shut down";
        stuck = true;
        ok = false;
    }
    server.stop_recording();
    if (ok)
        judge(first_channel(raw), reference, kind.what == control::pause_then_play ? double(t.control_ms) : t.sought_ms,
              t);
    if (ok && t.failure.empty() && kind.what == control::pause_then_play)
        t.sought_ms = t.end_ms;
    return ok && t.failure.empty();
}

void print_trial(const char* file, const control_kind& kind, int round, const trial& t)
{
    if (!t.failure.empty())
        std::printf("control %s %s %d failed %s\n", file, kind.name, round, t.failure.c_str());
    else
        std::printf("control %s %s %d %lld %.2f %.2f %+.2f\n", file, kind.name, round, (long long)t.control_ms,
                    t.sought_ms, t.landed_ms, t.landed_ms - t.sought_ms);
    std::fflush(stdout);
}

struct figures
{
    std::vector<double> errors; // landed - sought, ms
    int failed = 0;
};

// By file, then control.
using summary_data = std::map<std::string, std::map<std::string, figures>>;

void read_output(std::istream& in, summary_data& data)
{
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag, file, name, value;
        int round = 0;
        if (!(words >> tag >> file >> name >> round >> value) || tag != "control")
            continue;
        if (value == "failed") {
            ++data[file][name].failed;
            continue;
        }
        double sought = 0, landed = 0, error = 0;
        if (words >> sought >> landed >> error)
            data[file][name].errors.push_back(error);
    }
}

void summarize(const std::string& name, const summary_data& data)
{
    std::printf("== summary %s: where each control lands (ms from the place sought; Pause then Play: + lost, "
                "- heard twice)\n",
                name.c_str());
    for (const auto& [file, by_control] : data) {
        for (const control_kind& kind : controls) {
            const auto found = by_control.find(kind.name);
            if (found == by_control.end())
                continue;
            const figures& f = found->second;
            std::printf("  %-8s %-12s", file.c_str(), kind.name);
            if (f.errors.empty()) {
                std::printf(" no trial heard through; failed %d\n", f.failed);
                continue;
            }
            std::vector<double> sorted = f.errors;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
            const auto within = std::count_if(sorted.begin(), sorted.end(),
                                              [&](double d) { return std::abs(d) <= kind.allowed; });
            std::printf(" median %+8.2f  min %+8.2f  max %+8.2f  within %2.0f ms: %ld of %zu  failed: %d\n", median,
                        sorted.front(), sorted.back(), kind.allowed, long(within), n + std::size_t(f.failed), f.failed);
        }
    }
    std::fflush(stdout);
}

// The controls named (by their names in the output), or every one when none is.
bool chosen(const control_kind& kind, const std::vector<std::string>& names)
{
    return names.empty() || std::find(names.begin(), names.end(), kind.name) != names.end();
}

int play_rounds(int rounds, const std::vector<std::string>& only, bool& stuck)
{
    sound_server server("resume_bench");
    if (!start_bench(server))
        return 1;
    song_files files;
    std::vector<std::int16_t> reference;
    if (!write_songs(server.home(), files, reference)) {
        std::printf("could not write the songs\n");
        return 1;
    }
    // The AFC file only gives the sound: the player takes no such file for a song.
    const std::pair<const char*, fs::path> songs[] = {{"wav", files.wav}, {"shorten", files.shorten}};
    summary_data data;
    for (int round = 1; round <= rounds && !stuck; ++round)
        for (const control_kind& kind : controls)
            for (std::size_t s = 0; chosen(kind, only) && s < std::size(songs) && !stuck; ++s) {
                const auto& [name, path] = songs[s];
                trial t;
                // The moment of the control moves a little from round to round, and from file to file.
                const std::int64_t shift = (37 * round + 11 * std::int64_t(s)) % 120;
                play_trial(server, path, files.tone, reference, kind, shift, t, stuck);
                print_trial(name, kind, round, t);
                if (t.failure.empty())
                    data[name][kind.name].errors.push_back(t.landed_ms - t.sought_ms);
                else
                    ++data[name][kind.name].failed;
            }
    summarize("this build", data);
    return 0;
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
    const int status = play_rounds(rounds_asked(argc, argv, 2), std::vector<std::string>(argv + std::min(argc, 2), argv + argc), stuck);
    return end_run(status, stuck);
}
