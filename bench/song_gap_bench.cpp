// The silence between songs as the listener hears it. The player (the FFmpeg renderer at full
// volume, its output ALSA's default device routed to a PulseAudio server of the bench's own, as
// on a desktop) plays queues of tone songs, each of its own pitch, while another stream keeps
// the server's sink running with zeros and parec records the sink's monitor. In the recording,
// each song begins where the first full cycle of its tone is heard; the gap before it is the run
// of quiet samples (|x| <= 200) that ends there. Each song's heard length (its first cycle to the
// last cycle of its pitch before the next song, less the silences within it) shows a song cut
// short; samples louder than one tone around a change show two songs heard at once.
//
// Three queues per round: three songs of 2.5 s; 2.5, 2.5, 2.5, 0.1, 0.2, 0.15, 0.08, 2.5 and
// 2.5 s, the eighth paused a second into it and played again at once; and eight songs of 2 to
// 2.35 s, eight of 80 to 200 ms, then 2.5, 3 and 3.5 s. Printed per round: every
// gap and heard length ("gap QUEUE ROUND SONG KIND MS mixed MS" and "heard QUEUE ROUND SONG
// SPAN LENGTH SILENCE BEFORE-SILENCE", in ms); then over all rounds: median, 90th percentile and
// maximum of the gaps and the share of them of 15 ms or less, for all gaps, for those between
// songs of 0.5 s or more, for those next to a shorter song, and for the change after the paused
// song; the paused song as heard, and every song heard more than 5 ms shorter than it is.
//
// Each queue plays as the window plays a list of the library: the songs are those of a library
// of the bench's own (a temporary one, holding the queue's songs alone, titled in its order),
// and the player plays the list of every song from its first row, as a double-click on that
// row does.
//
// The baseline is an earlier build of the player, run in turns with this one: the file uses
// nothing but the player, its sources and song record, the action log (whose listens are
// dropped) and the tests' library fixture, so that the same file builds in earlier trees.
// bench/sound_turns.sh runs the builds in turns, one round at a time, keeps each build's
// output, and hands it back for the summary.
//
// Run:
//   song_gap_bench [rounds, default 6]
//   song_gap_bench --summary NAME OUTPUT...   the summary of earlier runs' output, as NAME
// Needs pulseaudio, pacat, parec and pactl, and ALSA's PulseAudio plugin.

#include "sound_bench.h"

#include "core/library/metadata.h"
#include "core/player/music_player.h"
#include "core/player/music_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sound_bench;

constexpr int amplitude = 12000;
// Songs shorter than this count as short.
constexpr double short_song_seconds = 0.5;

struct queue_spec
{
    std::string name;
    std::vector<tone_song> songs;
    int paused = -1; // the song paused a second into it, and played again at once
};

// ---- Playing a queue ----------------------------------------------------------------------

// Plays the queue to its end, recording the sink's monitor to the file. False (and why) when
// a step did not come within its bound; `stuck` is set when that was the player's shutdown (the
// player is then left behind, running).
bool play_queue(sound_server& server, const queue_spec& queue, const fs::path& raw, std::string& why,
                std::int64_t& paused_at, bool& stuck)
{
    std::vector<std::string> files;
    for (const tone_song& song : queue.songs)
        files.push_back((server.home() / song.file).string());
    const std::vector<std::int64_t> ids = list_in_library(files);
    if (ids.size() != files.size()) {
        why = "the library did not take the songs";
        return false;
    }
    if (!server.start_recording(raw)) {
        why = "the recording did not start";
        server.stop_recording();
        return false;
    }
    auto stops = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<core2::music_player> player = bench_player();
    player->connect_paused([stops] { stops->fetch_add(1); });
    play_list_from(*player, ids.front());

    bool ok = true;
    if (queue.paused >= 0) {
        const std::string& paused = files[std::size_t(queue.paused)];
        if (poll_until([&] { return player->current_song().file_name == paused && player->position() >= 1000; }, 60s)) {
            player->pause();
            paused_at = player->position();
            player->play();
        } else {
            why = "the song to pause never played a second";
            ok = false;
        }
    }
    // The end of the queue: stopped on its last song, `paused` emitted since the last control.
    const int before = stops->load();
    if (ok && !poll_until(
                  [&] {
                      return stops->load() > before && !player->is_playing() &&
                             player->current_song().file_name == files.back();
                  },
                  60s, 5ms)) {
        why = "the queue did not end";
        ok = false;
    }
    // The last song's end is heard a little after the output was closed.
    std::this_thread::sleep_for(400ms);
    if (!shut_down(player)) {
        why = "the player did not shut down";
        stuck = true;
        ok = false;
    }
    server.stop_recording();
    return ok;
}

struct heard_song
{
    bool found = false;
    std::size_t first = 0; // the start of its first full cycle
    std::size_t end = 0;   // past its last sound
    std::size_t gap = 0;   // quiet samples just before `first`
    std::size_t silent = 0; // within first..end, in quiet runs of a millisecond or more
    std::size_t before_silence = 0; // from first to the first of those runs (all when none)
    // Around its start: the span of samples louder than one tone can be, where it sounded
    // together with the song before it.
    std::size_t mixed = 0;
};

std::vector<heard_song> find_songs(const std::vector<std::int16_t>& mono, const std::vector<tone_song>& songs)
{
    const std::vector<cycle> cycles = cycles_of(mono);
    std::vector<heard_song> heard(songs.size());
    // Where each song's first cycle is looked for: after most of the song before it.
    std::size_t from = 0;
    for (std::size_t s = 0; s < songs.size(); ++s) {
        for (const cycle& c : cycles)
            if (c.begin >= from && of_pitch(c, songs[s])) {
                heard[s].found = true;
                heard[s].first = c.begin;
                break;
            }
        if (!heard[s].found)
            continue;
        std::size_t q = heard[s].first;
        while (q > 0 && std::abs(int(mono[q - 1])) <= quiet)
            --q;
        heard[s].gap = heard[s].first - q;
        const std::size_t around = rate / 25; // less than half the shortest song
        std::optional<std::size_t> first_mixed;
        for (std::size_t i = heard[s].first > around ? heard[s].first - around : 0;
             i < std::min(mono.size(), heard[s].first + around); ++i)
            if (std::abs(int(mono[i])) > amplitude * 11 / 10) {
                first_mixed = first_mixed.value_or(i);
                heard[s].mixed = i + 1 - *first_mixed;
            }
        from = heard[s].first + songs[s].frames() * 3 / 4;
    }
    for (std::size_t s = 0; s < songs.size(); ++s) {
        if (!heard[s].found)
            continue;
        std::size_t limit = mono.size();
        for (std::size_t n = s + 1; n < songs.size(); ++n)
            if (heard[n].found) {
                limit = heard[n].first;
                break;
            }
        std::size_t end = heard[s].first;
        for (const cycle& c : cycles)
            if (c.begin >= heard[s].first && c.end <= limit && of_pitch(c, songs[s]))
                end = c.end;
        // The part cycle after the last full one: its loud samples up to a period on.
        const auto reach = std::size_t(std::ceil(songs[s].period() * 1.1));
        std::size_t last = end;
        for (std::size_t i = end; i < limit && i < end + reach; ++i)
            if (std::abs(int(mono[i])) > quiet)
                last = i + 1;
        heard[s].end = last;
        std::size_t run = 0;
        heard[s].before_silence = heard[s].end - heard[s].first;
        for (std::size_t i = heard[s].first; i <= heard[s].end; ++i) {
            if (i < heard[s].end && std::abs(int(mono[i])) <= quiet) {
                ++run;
                continue;
            }
            if (run >= std::size_t(rate / 1000)) {
                if (heard[s].silent == 0)
                    heard[s].before_silence = i - run - heard[s].first;
                heard[s].silent += run;
            }
            run = 0;
        }
    }
    return heard;
}

// ---- Figures ------------------------------------------------------------------------------

// The kinds of change a gap is counted in.
const char* kind_of_change(const queue_spec& queue, std::size_t song)
{
    if (queue.paused >= 0 && song == std::size_t(queue.paused) + 1)
        return "after-pause";
    if (queue.songs[song].seconds < short_song_seconds || queue.songs[song - 1].seconds < short_song_seconds)
        return "short";
    return "long";
}

// Prints the round's figures; the lines that begin with "gap " and "heard " are what the
// summary reads.
void report(int round, const queue_spec& queue, const std::vector<heard_song>& heard, std::int64_t paused_at)
{
    std::printf("round %d queue %s\n", round, queue.name.c_str());
    if (queue.paused >= 0)
        std::printf("the player paused song %d at %lld ms\n", queue.paused + 1, (long long)paused_at);
    for (std::size_t s = 0; s < heard.size(); ++s) {
        const tone_song& song = queue.songs[s];
        if (!heard[s].found) {
            std::printf("heard %s %d %zu missing %.1f\n", queue.name.c_str(), round, s + 1, song.seconds * 1000);
            if (s > 0)
                std::printf("gap %s %d %zu %s missing\n", queue.name.c_str(), round, s + 1, kind_of_change(queue, s));
            continue;
        }
        std::printf("heard %s %d %zu %.2f %.1f %.2f %.2f\n", queue.name.c_str(), round, s + 1,
                    ms(heard[s].end - heard[s].first), song.seconds * 1000, ms(heard[s].silent),
                    ms(heard[s].before_silence));
        if (s > 0)
            std::printf("gap %s %d %zu %s %.2f mixed %.2f\n", queue.name.c_str(), round, s + 1,
                        kind_of_change(queue, s), ms(heard[s].gap), ms(heard[s].mixed));
    }
    std::fflush(stdout);
}

struct gap_line
{
    std::string kind;
    std::optional<double> ms; // none: the song was not heard
    double mixed_ms = 0;
};

struct heard_line
{
    std::string queue;
    int round = 0;
    int song = 0;
    std::optional<double> heard_ms;
    double length_ms = 0;
    double silent_ms = 0;
    double before_silence_ms = 0;
};

std::string stats(std::vector<double> values)
{
    if (values.empty())
        return "-";
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    const double p90 = values[std::size_t(std::ceil(0.9 * double(n))) - 1];
    const auto within = std::count_if(values.begin(), values.end(), [](double v) { return v <= 15.0; });
    char text[160];
    std::snprintf(text, sizeof text, "median %6.2f  p90 %6.2f  max %6.2f  <=15ms %3ld/%-3zu (%3.0f%%)", median, p90,
                  values.back(), long(within), n, 100.0 * double(within) / double(n));
    return text;
}

void summarize(const std::string& name, const std::vector<gap_line>& gaps, const std::vector<heard_line>& heard,
               const std::vector<queue_spec>& queues)
{
    std::printf("== summary %s: gaps in ms\n", name.c_str());
    auto print = [&](const char* label, const std::function<bool(const gap_line&)>& pick) {
        std::vector<double> values;
        int missing = 0;
        for (const gap_line& g : gaps)
            if (pick(g)) {
                if (g.ms)
                    values.push_back(*g.ms);
                else
                    ++missing;
            }
        std::printf("  %-12s %s%s\n", label, stats(values).c_str(),
                    missing ? ("  songs not heard: " + std::to_string(missing)).c_str() : "");
    };
    print("all", [](const gap_line&) { return true; });
    print("long", [](const gap_line& g) { return g.kind == "long"; });
    print("short", [](const gap_line& g) { return g.kind == "short"; });
    print("after-pause", [](const gap_line& g) { return g.kind == "after-pause"; });

    std::size_t mixed = 0;
    double longest_mixed = 0;
    for (const gap_line& g : gaps)
        if (g.mixed_ms > 0) {
            ++mixed;
            longest_mixed = std::max(longest_mixed, g.mixed_ms);
        }
    std::printf("  changes where both songs sounded at once: %zu of %zu, the longest over %.2f ms\n", mixed,
                gaps.size(), longest_mixed);
    std::printf("  paused song heard, ms (tone before the pause's silence + the silence + tone after it):\n   ");
    for (const heard_line& h : heard)
        for (const queue_spec& q : queues)
            if (q.name == h.queue && q.paused + 1 == h.song)
                std::printf(" %.1f (%.1f+%.1f+%.1f)", h.heard_ms.value_or(0.0), h.before_silence_ms, h.silent_ms,
                            h.heard_ms.value_or(0.0) - h.before_silence_ms - h.silent_ms);
    std::printf("\n  heard shorter than its length by more than 5 ms:");
    int short_heard = 0;
    for (const heard_line& h : heard) {
        if (h.heard_ms && *h.heard_ms - h.silent_ms >= h.length_ms - 5.0)
            continue;
        ++short_heard;
        std::printf(" [queue %s round %d song %d: %.1f of %.0f]", h.queue.c_str(), h.round, h.song,
                    h.heard_ms.value_or(0.0) - h.silent_ms, h.length_ms);
    }
    std::printf(short_heard ? "\n" : " none\n");
    std::fflush(stdout);
}

// Reads the "gap " and "heard " lines of earlier output.
void read_output(std::istream& in, std::vector<gap_line>& gaps, std::vector<heard_line>& heard)
{
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag, queue, value;
        int round = 0, song = 0;
        if (!(words >> tag >> queue >> round >> song))
            continue;
        if (tag == "gap") {
            std::string kind, label;
            double mixed = 0;
            words >> kind >> value >> label >> mixed;
            gaps.push_back({kind, value == "missing" ? std::nullopt : std::optional<double>(std::stod(value)), mixed});
        } else if (tag == "heard") {
            double length = 0, silent = 0, before = 0;
            words >> value >> length >> silent >> before;
            heard.push_back({queue, round, song, value == "missing" ? std::nullopt : std::optional<double>(std::stod(value)),
                             length, silent, before});
        }
    }
}

std::vector<queue_spec> queues()
{
    return {
        {"a", {{"a1.wav", 400, 2.5}, {"a2.wav", 500, 2.5}, {"a3.wav", 625, 2.5}}},
        {"b",
         {{"b1.wav", 400, 2.5},
          {"b2.wav", 500, 2.5},
          {"b3.wav", 625, 2.5},
          {"b4.wav", 780, 0.1},
          {"b5.wav", 980, 0.2},
          {"b6.wav", 1220, 0.15},
          {"b7.wav", 1530, 0.08},
          {"b8.wav", 1910, 2.5},
          {"b9.wav", 2380, 2.5}},
         7},
        // Eight songs of a few seconds, eight of a fraction of one, three of a few seconds.
        {"c",
         {{"c1.wav", 400, 2.0},   {"c2.wav", 560, 2.3},    {"c3.wav", 784, 2.1},   {"c4.wav", 1100, 2.35},
          {"c5.wav", 1540, 2.05}, {"c6.wav", 400, 2.2},    {"c7.wav", 560, 2.15},  {"c8.wav", 784, 2.25},
          {"c9.wav", 1100, 0.08}, {"c10.wav", 1540, 0.1},  {"c11.wav", 400, 0.12}, {"c12.wav", 560, 0.15},
          {"c13.wav", 784, 0.2},  {"c14.wav", 1100, 0.09}, {"c15.wav", 1540, 0.18}, {"c16.wav", 400, 0.11},
          {"c17.wav", 560, 2.5},  {"c18.wav", 784, 3.0},   {"c19.wav", 1100, 3.5}}},
    };
}

} // namespace

namespace {

// Plays the rounds; `stuck` is set when a player was left behind running.
int play_rounds(int rounds, bool& stuck)
{
    // First of all: the home that routes ALSA's default device to the server.
    sound_server server("song_gap_bench");
    if (!start_bench(server))
        return 1;
    const std::vector<queue_spec> all = queues();
    for (const queue_spec& queue : all)
        for (const tone_song& song : queue.songs)
            if (!write_tone(server.home() / song.file, song, [](std::size_t) { return double(amplitude); })) {
                std::printf("could not write %s\n", song.file.c_str());
                return 1;
            }

    std::vector<gap_line> gaps;
    std::vector<heard_line> heard;
    int failed = 0;
    for (int round = 1; round <= rounds && !stuck; ++round)
        for (const queue_spec& queue : all) {
            const fs::path raw = server.home() / ("heard-" + queue.name + ".raw");
            std::string why;
            std::int64_t paused_at = -1;
            if (!play_queue(server, queue, raw, why, paused_at, stuck)) {
                std::printf("round %d queue %s: %s\n", round, queue.name.c_str(), why.c_str());
                ++failed;
                if (stuck)
                    break;
                continue;
            }
            const std::vector<heard_song> found = find_songs(first_channel(raw), queue.songs);
            report(round, queue, found, paused_at);
            for (std::size_t s = 0; s < found.size(); ++s) {
                const tone_song& song = queue.songs[s];
                const auto at = found[s].found ? std::optional<double>(ms(found[s].end - found[s].first)) : std::nullopt;
                heard.push_back({queue.name, round, int(s + 1), at, song.seconds * 1000, ms(found[s].silent),
                                 ms(found[s].before_silence)});
                if (s > 0)
                    gaps.push_back({kind_of_change(queue, s),
                                    found[s].found ? std::optional<double>(ms(found[s].gap)) : std::nullopt,
                                    ms(found[s].mixed)});
            }
        }
    summarize("this build", gaps, heard, all);
    if (failed)
        std::printf("queues that did not play through: %d\n", failed);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<gap_line> gaps;
    std::vector<heard_line> heard;
    if (const std::optional<int> status = summary_mode(
            argc, argv, [&](std::istream& in) { read_output(in, gaps, heard); },
            [&](const std::string& name) { summarize(name, gaps, heard, queues()); }))
        return *status;

    bool stuck = false;
    const int status = play_rounds(rounds_asked(argc, argv, 6), stuck);
    return end_run(status, stuck);
}
