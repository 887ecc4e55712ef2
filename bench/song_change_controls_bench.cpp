// What the listener hears when a control is given at the very change of song. The player (the
// FFmpeg renderer at full volume, its output ALSA's default device routed to a PulseAudio server
// of the bench's own, as bench/song_gap_bench.cpp sets it up) plays a list of five songs of
// 1.5 s, each a sine of its own pitch whose amplitude rises evenly over the song (5,000 at its
// start to 15,000 at its end), so that the recording of the sink's monitor tells which song is
// heard and where in it: the songs are called "before", "old", "next", "third" and "fourth".
//
// Built and run against an earlier build, in turns. From the top of this tree, with BASE a work
// tree of the earlier commit (git worktree add BASE e97e92a) into whose bench/ this file and
// sound_bench.h are copied for the run (not committed there):
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVROLINDE_TESTS=ON -DTAVROLINDE_BENCH=ON
//   ninja -C build-rel -j3 song_change_controls_bench
//   cp bench/song_change_controls_bench.cpp bench/sound_bench.h BASE/bench/
//   cmake -S BASE -B BASE/build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVROLINDE_TESTS=ON
//   -DTAVROLINDE_BENCH=ON ninja -C BASE/build-rel -j3 song_change_controls_bench taskset -c 6-7
//   bench/sound_turns.sh 2 /tmp/controls new=build-rel/bench/song_change_controls_bench
//   old=BASE/build-rel/bench/song_change_controls_bench
//
// (each round, 160 controls a build, takes about 13 minutes a build; the summaries come at the end,
// each build's output is kept in /tmp/controls/NAME.txt).
//
// Each trial plays the list as the window does (a double-click on its first row, then Next: the
// old song plays from its start, with the song before it behind it), finds the old song's first
// full cycle in the recording as it comes, and gives the control at a chosen moment around the
// change to the next song, whose first sound is foretold as the old song's first sound, its
// length and the gap between the two songs when nothing is done (the median of three changes
// measured at the start of the run). The controls: Next, Back, Pause then Play 300 ms later
// ("pause-play"), a seek to 500 ms (in the song current at the click, as the slider does), each
// 30 times a round at moments spread evenly from 300 ms before the next song's first sound to
// 30 ms after it; a Pause given in the old song's last 10 ms, then Play 300 ms later
// ("pause-end"), 30 times a round; and Next given in the old song's last 250 ms ("next-end"),
// 10 times a round. Each kind's moments come in an order of their own, the same in every build.
//
// The moment of a sample. parec's output is read as it comes, through a pipe, with a latency of
// 5 ms, and each read is stamped with the steady clock. The sample clock is tied to it by the
// lower envelope of (time read - samples read so far / rate) over the reads of the two seconds
// around the moment: the time a sample reached the bench at the earliest, less the samples after
// it in its read. The null sink's clock runs a little fast of the steady clock (about 220
// millionths here), which is why the envelope is taken near the moment; a stall of the server or
// of the recorder can move it more, and the summary counts the controls about which it moved by
// more than 1 ms from the second before them to the second after (their moment is doubtful).
// The control is given at the moment of the sample planned; its offset is then measured from the
// recording: from the next song's first full cycle as heard, when that was heard within 5 ms of
// where it was foretold ("ref heard"), else from the one foretold ("ref foretold": the control
// cut the change). For "pause-end" and "next-end" it is from the old song's end, foretold by its
// first sound.
// The sink mixes its samples 5 ms at a time (parec's latency), so "when a sample is heard" is
// only defined to about that: the moment given to a sample here is up to 5 ms before the moment
// its block of samples was mixed, the same for every build; the envelope itself, and where the
// next song's first sound was foretold, are good to well under a millisecond (the summary shows
// the latter).
//
// What was heard. The recording is cut into stretches: a song (two or more full cycles of its
// pitch in a row, with the part cycles around them), a silence (1 ms or more of samples of at most 200: a
// tone never has more than two such samples in a row, while the usual gap between songs is 3 to
// 4 ms) or other sound (two songs at once, a cut, at least 1 ms). Each control's line tells them
// from the control on, a song as "NAME LENGTH from PLACE" (the place heard in the song, in ms,
// told by the tone's amplitude), and "[play]" where the Play of a pause came; then judges:
//   (a) the old song heard again after the next song began (its pitch after the next song's first
//       full cycle; for Back, from a place other than its start, which is Back's own effect);
//   (b) the next song's start heard twice: a stretch of the next song from its start (its first
//       3 ms) after an earlier stretch of it, e.g. after a blip and a silence;
//   (c) for pause-end: the old song heard again, after the control, from more than 30 ms before
//       its end;
//   (d) for a control given before the next song's first sound (a measured offset below 0), that
//       it acted on the next song, not heard yet: after Next the third song plays (the next one
//       unheard), after Back the old song from its start, a seek is dropped (the old song is not
//       heard from 500 ms), after Pause and Play the rest of the old song is not played.
//
// By ear, what the control did, as the listener would tell it (judge_by_ear has the details): until
// the next song is heard a control is meant for the old song, the one heard and shown, and from
// then on for the next song.
//   - The song it acted on. Next on the old song plays the next one from its start, on the next
//     song the third one. Back on the old song plays the song before it (the songs are far shorter
//     than the 10 s within which Back goes to the song before), on the next song the old one from
//     its start. A seek plays that song from 500 ms. Pause and Play plays the old song's rest, or
//     the next song from where it was paused.
//   - Heard twice, in ms: of the old song, and of the next song (its start heard twice up to 10 ms
//     is allowed: a control as the next song begins to sound may bring it back), but for what a
//     seek or a Back asks to hear again.
//   - Never heard, in ms: the old song's rest after a Pause or a seek (Next and Back pass it over by
//     their nature), and the next song's start or a piece of it before the last place of it heard
//     (a seek passes over what it passes over).
//   - A song passed over: one between the old song and the last one heard, never heard at all.
//   - For next-end: whether the next song was heard whole, from its start to its end.
// The lines "control KIND ROUND TRIAL planned MS measured MS ref heard|foretold a N b N c N d N
// acted old|next|? twice-old MS twice-next MS thrown-old MS thrown-next MS skipped SONG|- whole N
// : ..." are what the summary reads: per control kind the count, how many with (a), (b) and (c),
// the range of the measured offsets and that of the controls with (a), (b) or (c); and how many of
// the controls before the next song's first sound did (d), and where. Then by ear, per kind and
// apart for the controls before the next song's first sound and after it: how many acted on the
// old song, on the next, or could not be told; how many had a song heard twice or never heard
// (beyond a few ms), and the largest of those; how many passed a song over; and how many of the
// Next in the old song's last moments let the next song be heard whole.
//
// Run:
//   song_change_controls_bench [ROUNDS, default 1] [CONTROLS of each kind a round, default 30] [KIND...]
//       KIND: next, back, pause-play, seek, pause-end, next-end (default all; next-end comes a third
//       as often); SONG_CHANGE_KEEP=FOLDER keeps the recording there (heard.raw, the first channel)
//       with the stamps of its reads (reads.txt); SONG_CHANGE_WINDOW_MS=MS spreads the controls from
//       MS before the next song's first sound to MS after it (default: from 300 ms before to 30 ms
//       after)
//   song_change_controls_bench --summary NAME OUTPUT...   the summary of earlier runs' output
// Needs pulseaudio, pacat, parec and pactl, and ALSA's PulseAudio plugin.

#include "sound_bench.h"

#include "core/player/music_player.h"
#include "core/player/music_source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace sound_bench;

constexpr double song_ms = 1500.0;
constexpr double low_amplitude = 5000.0;
constexpr double high_amplitude = 15000.0;
constexpr std::size_t one_ms = rate / 1000;
// The controls of a kind a round (unless told), and the window they are spread over: from this
// long before the next song's first sound to this long after it.
constexpr int controls_per_kind = 30;
constexpr double window_before_ms = 300.0;
constexpr double window_after_ms = 30.0;
constexpr double pause_end_ms = 10.0;
// Next in the old song's last moments ("next-end", a third as many a round as the other kinds):
// spread over this long before its end.
constexpr double next_end_ms = 250.0;
// Pause, then Play this long after.
constexpr auto play_after = 300ms;
// A seek goes here in the song current at the click.
constexpr std::int64_t seek_to_ms = 500;
// What is heard after a control (after the Play of a pause) is looked at for this long; after a
// seek until the rest of the song sought in and the start of the one after it were heard, after
// next-end until the whole of the song after it was.
constexpr double watch_ms = 700.0;
constexpr double seek_watch_ms = 1300.0;
constexpr double next_end_watch_ms = 1900.0;
// How much of the next song's start may be heard twice, and the least of a song heard twice or
// never that counts (the place heard is told to about a millisecond, a stretch's ends to a cycle).
constexpr double next_twice_allowed_ms = 10.0;
constexpr double fault_ms = 5.0;
// The next song heard within this of where it was foretold is the change itself.
constexpr double foretold_within_ms = 5.0;
// A stretch of a song that begins before this place in it is heard from its start (its first
// cycle tells a place of 0 to 1 ms; a song resumed where a Pause left it a few ms in is not).
constexpr double start_ms = 3.0;

enum song_index : int { before_song, old_song, next_song, third_song, fourth_song };

const std::vector<tone_song>& songs()
{
    static const std::vector<tone_song> list = {{"before.wav", 400, 1.5},
                                                {"old.wav", 560, 1.5},
                                                {"next.wav", 784, 1.5},
                                                {"third.wav", 1100, 1.5},
                                                {"fourth.wav", 1540, 1.5}};
    return list;
}
const char* const song_names[] = {"before", "old", "next", "third", "fourth"};

enum class control { next, back, pause_play, seek, pause_end, next_end };
const control kinds[] = {control::next, control::back,      control::pause_play,
                         control::seek, control::pause_end, control::next_end};

const char* name_of(control kind)
{
    switch (kind) {
    case control::next:
        return "next";
    case control::back:
        return "back";
    case control::pause_play:
        return "pause-play";
    case control::seek:
        return "seek";
    case control::pause_end:
        return "pause-end";
    case control::next_end:
        return "next-end";
    }
    return "?";
}

// Whether the kind's moments are measured from the old song's end (else from the next song's
// first sound).
bool from_old_end(control kind)
{
    return kind == control::pause_end || kind == control::next_end;
}

// The offset planned for the control number `index` of the `count` of its kind: from the next
// song's first sound, or from the old song's end.
double planned_offset(control kind, int index, int count)
{
    if (kind == control::pause_end)
        return -pause_end_ms + pause_end_ms * (index + 0.5) / count;
    if (kind == control::next_end)
        return -next_end_ms + next_end_ms * (index + 0.5) / count;
    static const char* const told = std::getenv("SONG_CHANGE_WINDOW_MS");
    static const double before = told ? std::atof(told) : window_before_ms;
    static const double after = told ? std::atof(told) : window_after_ms;
    return count == 1 ? 0.0 : -before + (before + after) * index / (count - 1);
}

double amplitude_at(std::size_t frame, std::size_t frames)
{
    return low_amplitude + (high_amplitude - low_amplitude) * double(frame) / double(frames);
}

// ---- The recording, read as it comes ----------------------------------------------------

// The sink's monitor as the server's recorder hands it over, each read stamped with the steady
// clock.
class live_recording
{
public:
    explicit live_recording(sound_server& server) : server_(server), fd_(server.start_live_recording())
    {
        if (fd_ >= 0)
            reader_ = std::thread([this] { read_on(); });
    }
    ~live_recording() { finish(); }
    live_recording(const live_recording&) = delete;
    live_recording& operator=(const live_recording&) = delete;

    bool started() const { return fd_ >= 0; }
    // Stops the recorder and reads what it sent last.
    void finish()
    {
        server_.stop_recording();
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::size_t frames() const
    {
        std::lock_guard guard(lock_);
        return mono_.size();
    }
    // The first channel's samples from..to, as far as they came.
    std::vector<std::int16_t> samples(std::size_t from, std::size_t to) const
    {
        std::lock_guard guard(lock_);
        to = std::min(to, mono_.size());
        if (from >= to)
            return {};
        return {mono_.begin() + std::ptrdiff_t(from), mono_.begin() + std::ptrdiff_t(to)};
    }
    // Waits (bounded) until the samples up to `to` came.
    bool wait_for(std::size_t to, Clock::duration bound) const
    {
        return poll_until([&] { return frames() >= to; }, bound, 2ms);
    }

    // The offset of the sample clock from the steady clock, in seconds from the start of the
    // recording: the lower envelope of (time read - frames read / rate) over the reads made from
    // `from` to `to`; nullopt without reads there.
    std::optional<double> offset(Clock::time_point from, Clock::time_point to) const
    {
        const double a = seconds(from), b = seconds(to);
        std::lock_guard guard(lock_);
        std::optional<double> lowest;
        for (auto read = std::lower_bound(reads_.begin(), reads_.end(), a,
                                          [](const read_at&r, double t) { return r.time < t; });
             read != reads_.end() && read->time <= b; ++read) {
            const double o = read->time - double(read->frames) / rate;
            if (!lowest || o < *lowest)
                lowest = o;
        }
        return lowest;
    }
    Clock::time_point time_of(double sample, double offset) const
    {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(offset + sample / rate));
    }
    double sample_at(Clock::time_point t, double offset) const { return (seconds(t) - offset) * rate; }

    // Writes the first channel (16-bit, raw) and the reads ("SECONDS FRAMES" a line) into the
    // folder, for a closer look.
    void keep(const fs::path& folder) const
    {
        std::lock_guard guard(lock_);
        fs::create_directories(folder);
        std::ofstream(folder / "heard.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(mono_.data()),
                   std::streamsize(mono_.size() * sizeof(std::int16_t)));
        std::ofstream reads(folder / "reads.txt");
        for (const read_at& r : reads_)
            reads << std::fixed << r.time << ' ' << r.frames << '\n';
    }

private:
    struct read_at
    {
        double time;
        std::size_t frames;
    };

    double seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - start_).count(); }

    void read_on()
    {
        std::vector<char> buffer(1 << 16);
        std::vector<char> left; // a frame's first bytes, read without the rest
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            const Clock::time_point now = Clock::now();
            left.insert(left.end(), buffer.begin(), buffer.begin() + got);
            const std::size_t whole = left.size() / 4;
            std::lock_guard guard(lock_);
            for (std::size_t i = 0; i < whole; ++i) {
                std::int16_t value;
                std::memcpy(&value, left.data() + 4 * i, sizeof value);
                mono_.push_back(value);
            }
            left.erase(left.begin(), left.begin() + std::ptrdiff_t(whole * 4));
            reads_.push_back({seconds(now), mono_.size()});
        }
    }

    sound_server& server_;
    int fd_;
    const Clock::time_point start_ = Clock::now();
    mutable std::mutex lock_;
    std::vector<std::int16_t> mono_;
    std::vector<read_at> reads_;
    std::thread reader_;
};

// ---- Reading what was heard -----------------------------------------------------------------

// The amplitude of a cycle of the song's tone: for a sine x[n] = A sin(wn + p),
// x[n]^2 - x[n-1] x[n+1] = A^2 sin^2 w at every n. The median over the cycle, as a cycle that
// begins where the sound does (cut in at another phase) has an outlier there.
double amplitude_of(const std::vector<std::int16_t>& mono, const cycle& c, const tone_song& song)
{
    std::vector<double> terms;
    for (std::size_t i = std::max<std::size_t>(c.begin, 1); i < c.end && i + 1 < mono.size(); ++i)
        terms.push_back(double(mono[i]) * mono[i] - double(mono[i - 1]) * mono[i + 1]);
    if (terms.empty())
        return 0.0;
    std::nth_element(terms.begin(), terms.begin() + std::ptrdiff_t(terms.size() / 2), terms.end());
    const double middle = terms[terms.size() / 2];
    return middle <= 0 ? 0.0 : std::sqrt(middle) / std::sin(2.0 * M_PI * song.pitch / rate);
}

// Where in its song a cycle of that amplitude is, in ms.
double place_of(double amplitude)
{
    return (amplitude - low_amplitude) / (high_amplitude - low_amplitude) * song_ms;
}

struct stretch
{
    enum what_kind { tone, silence, other } what;
    int song = -1; // of a tone
    std::size_t begin = 0, end = 0;
    // Of a tone: where its first full cycle begins, and the place heard in the song there.
    std::size_t first_cycle = 0;
    double from_ms = 0;
};

// The stretches of the samples (see the file's comment); `base` is the number of the first.
std::vector<stretch> stretches_of(const std::vector<std::int16_t>& mono, std::size_t base)
{
    const std::vector<tone_song>& list = songs();
    const std::vector<cycle> cycles = cycles_of(mono);
    constexpr int unset = -1, silent = -2, sound = -3;
    std::vector<int> mark(mono.size(), unset);
    std::vector<stretch> tones;
    for (std::size_t i = 0; i < cycles.size();) {
        int song = -1;
        for (std::size_t s = 0; s < list.size(); ++s)
            if (of_pitch(cycles[i], list[s]))
                song = int(s);
        std::size_t j = i + 1;
        while (song >= 0 && j < cycles.size() && cycles[j].begin == cycles[j - 1].end &&
               of_pitch(cycles[j], list[song]))
            ++j;
        // One cycle alone may be a part cycle where a sound cuts in, of another pitch.
        if (song >= 0 && j - i >= 2) {
            stretch t{stretch::tone, song, cycles[i].begin, cycles[j - 1].end, base + cycles[i].begin};
            // The place of its first cycle: the median of what its first five cycles tell, each
            // less the time from the first to it (a cycle cut into by a break tells wrong).
            std::vector<double> places;
            for (std::size_t k = i; k < j && k < i + 5; ++k)
                places.push_back(place_of(amplitude_of(mono, cycles[k], list[song])) -
                                 ms(cycles[k].begin - cycles[i].begin));
            std::sort(places.begin(), places.end());
            t.from_ms = places[places.size() / 2];
            // The part cycles around the full ones: their loud samples up to a period away.
            const auto reach = std::size_t(std::ceil(list[song].period() * 1.1));
            for (std::size_t k = t.end; k < mono.size() && k < cycles[j - 1].end + reach; ++k)
                if (std::abs(int(mono[k])) > quiet)
                    t.end = k + 1;
            for (std::size_t k = t.begin; k > 0 && k + reach > cycles[i].begin; --k)
                if (std::abs(int(mono[k - 1])) > quiet)
                    t.begin = k - 1;
            tones.push_back(t);
        }
        i = j;
    }
    // Each sample's tone (its number), else silence or other sound. A tone's part cycles may
    // reach into the next one's: the later one keeps its samples.
    for (std::size_t t = 0; t < tones.size(); ++t)
        std::fill(mark.begin() + std::ptrdiff_t(tones[t].begin), mark.begin() + std::ptrdiff_t(tones[t].end),
                  int(t));
    for (std::size_t i = 0; i < mono.size();) {
        if (mark[i] != unset) {
            ++i;
            continue;
        }
        std::size_t j = i;
        const bool is_quiet = std::abs(int(mono[i])) <= quiet;
        while (j < mono.size() && mark[j] == unset && (std::abs(int(mono[j])) <= quiet) == is_quiet)
            ++j;
        std::fill(mark.begin() + std::ptrdiff_t(i), mark.begin() + std::ptrdiff_t(j),
                  is_quiet && j - i >= one_ms ? silent : sound);
        i = j;
    }
    // Runs of the marks; sound of less than a millisecond goes with the stretch before it.
    std::vector<stretch> out;
    for (std::size_t i = 0; i < mono.size();) {
        std::size_t j = i;
        while (j < mono.size() && mark[j] == mark[i])
            ++j;
        stretch s{mark[i] == silent ? stretch::silence : stretch::other, -1, base + i, base + j};
        if (mark[i] >= 0) {
            s = tones[std::size_t(mark[i])];
            s.begin = base + i;
            s.end = base + j;
        }
        i = j;
        if (!out.empty() && s.what == stretch::other && s.end - s.begin < one_ms) {
            out.back().end = s.end;
            continue;
        }
        if (!out.empty() && s.what == out.back().what && s.song == out.back().song &&
            s.what != stretch::tone) {
            out.back().end = s.end;
            continue;
        }
        out.push_back(s);
    }
    return out;
}

// ---- A trial ---------------------------------------------------------------------------------

struct trial
{
    control kind = control::next;
    int round = 0;
    int index = 0;
    double planned_ms = 0;
    // Measured from the recording.
    double measured_ms = 0;
    bool reference_heard = false;
    // The next song's first full cycle as heard less as foretold, ms (when it was heard near it).
    std::optional<double> foretold_error_ms;
    // How long the control's call took, ms; for the pauses, when Play came after the Pause.
    double call_ms = 0;
    double play_ms = 0;
    // The sample of the recording the control was given at, and how much the sample clock's offset
    // moved about it, ms.
    std::size_t sample = 0;
    double clock_moved_ms = 0;
    bool old_again = false, next_twice = false, start_again = false, on_unheard = false;
    // By ear (see judge_by_ear): the song the control acted on ("old", "next", "none" or "?"), the ms of
    // the old song and of the next song heard twice, of the old song's rest and of the next song's
    // start never heard, a song passed over unheard (-1: none), and whether the next song was
    // heard whole.
    std::string acted = "?";
    double twice_old_ms = 0, twice_next_ms = 0, thrown_old_ms = 0, thrown_next_ms = 0;
    int skipped = -1;
    bool next_whole = false;
    std::string heard;
};

// ---- Judging by ear -------------------------------------------------------------------------

// A stretch of a song as the places in it heard, in ms; `epoch` 1 from the place a seek or a
// Back sent the song to (heard again by the control's own wish), else 0.
struct placed
{
    double from, to;
    int epoch;
};

placed span_of(const stretch& s)
{
    const double from = s.from_ms - (double(s.first_cycle) - double(s.begin)) / one_ms;
    return {std::max(0.0, from), from + (double(s.end) - double(s.begin)) / one_ms, 0};
}

// The ms heard more than once, and the ms from `low` to `high` never heard, of the places.
double heard_twice(std::vector<placed> places)
{
    std::sort(places.begin(), places.end(), [](const placed& a, const placed& b) { return a.from < b.from; });
    double twice = 0, reach = -1e9;
    for (const placed& p : places) {
        twice += std::max(0.0, std::min(reach, p.to) - p.from);
        reach = std::max(reach, p.to);
    }
    return twice;
}
double never_heard(std::vector<placed> places, double low, double high)
{
    std::sort(places.begin(), places.end(), [](const placed& a, const placed& b) { return a.from < b.from; });
    double missing = 0, reach = low;
    for (const placed& p : places) {
        if (p.from > reach && reach < high)
            missing += std::min(p.from, high) - reach;
        reach = std::max(reach, p.to);
    }
    return missing + std::max(0.0, high - reach);
}

// What the control did as the listener hears it, from the stretches from the old song's middle
// on (`control_at` the sample it was given at, `play_at` that of a pause's Play; `gap_ms` the
// usual gap between the songs):
//   - The song it acted on. Next: the first song heard 300 ms or more from its start after the
//     click is the next one (on the old song) or the third (on the next song). Back: the first of
//     the song before (on the old song) and the old song (on the next song) heard from its start
//     after the click. A seek: the song heard from 500 ms after it ("none" when no song is: the seek
//     was dropped). Pause and Play: the song heard
//     first after Play, the old one's rest or the next one from where it was paused; the next
//     song from its start after Play is on the old song when some of it was heard before (its rest
//     was nothing, the next song starts over), on the next song when the old song's rest was never
//     played, or it played on to its end over a Pause given well before it.
//   - Heard twice: the ms of the old song, and of the next song, heard more than once, but what a
//     seek or a Back asked to hear again.
//   - Never heard: the old song's rest from its middle (but after Next or Back, which pass it over
//     by their nature), and the next song's start, or a piece of it, before the last place of it
//     heard (but what a seek passed over).
//   - A song passed over: one between the old song and the last heard after the click, never heard.
//   - The next song heard whole: all of it, to its end, with no more of it twice than allowed.
void judge_by_ear(trial& t, const std::vector<stretch>& heard, double control_at,
                  std::optional<std::size_t> play_at, double gap_ms)
{
    const double after = control_at;
    auto tone = [](const stretch& s) { return s.what == stretch::tone; };
    auto from_start = [&](const stretch& s) { return tone(s) && s.from_ms < start_ms; };
    // The stretch the control sent to a place of its own (epoch 1 from it on, in its song).
    std::optional<std::size_t> target;
    switch (t.kind) {
    case control::next:
    case control::next_end:
        for (const stretch& s : heard)
            if (from_start(s) && double(s.first_cycle) > after &&
                (s.song == next_song || s.song == third_song) &&
                (double(s.end) - double(s.begin)) / one_ms >= 300) {
                t.acted = s.song == next_song ? "old" : "next";
                break;
            }
        break;
    case control::back:
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (from_start(heard[i]) && double(heard[i].first_cycle) > after &&
                (heard[i].song == before_song || heard[i].song == old_song)) {
                t.acted = heard[i].song == before_song ? "old" : "next";
                target = i;
                break;
            }
        break;
    case control::seek:
        t.acted = "none";
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (tone(heard[i]) && double(heard[i].first_cycle) > after &&
                std::abs(heard[i].from_ms - double(seek_to_ms)) < 20 &&
                (heard[i].song == old_song || heard[i].song == next_song)) {
                t.acted = heard[i].song == old_song ? "old" : "next";
                target = i;
                break;
            }
        break;
    case control::pause_play:
    case control::pause_end: {
        if (!play_at)
            break;
        const double play = double(*play_at);
        bool next_before = false;
        double old_reach = 0;
        for (const stretch& s : heard)
            if (tone(s) && double(s.begin) < play) {
                next_before |= s.song == next_song && (double(s.end) - double(s.begin)) / one_ms > start_ms;
                if (s.song == old_song)
                    old_reach = std::max(old_reach, span_of(s).to);
            }
        // Where in the old song the click came.
        const double clicked =
            t.kind == control::pause_end ? song_ms + t.measured_ms : song_ms + gap_ms + t.measured_ms;
        for (const stretch& s : heard)
            if (tone(s) && double(s.end) > play && (s.song == old_song || s.song == next_song)) {
                if (s.song == old_song && double(s.begin) >= play)
                    t.acted = "old";
                else if (s.song == next_song && s.from_ms >= start_ms)
                    t.acted = "next";
                else if (s.song == next_song && next_before)
                    t.acted = "old";
                else if (s.song == next_song &&
                         (old_reach < song_ms - fault_ms || clicked < song_ms - 3 * fault_ms))
                    t.acted = "next";
                if (s.song == next_song || double(s.begin) >= play)
                    break;
            }
        break;
    }
    }

    std::vector<placed> old_places, next_places;
    std::optional<double> old_from;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const stretch& s = heard[i];
        if (!tone(s))
            continue;
        placed p = span_of(s);
        if (target && i >= *target && s.song == heard[*target].song)
            p.epoch = 1;
        if (s.song == old_song) {
            old_places.push_back(p);
            if (!old_from)
                old_from = p.from;
        } else if (s.song == next_song) {
            next_places.push_back(p);
        }
    }
    auto of_epoch = [](const std::vector<placed>& all, int epoch) {
        std::vector<placed> some;
        for (const placed& p : all)
            if (p.epoch == epoch)
                some.push_back(p);
        return some;
    };
    auto reach_of = [](const std::vector<placed>& some) {
        double reach = 0;
        for (const placed& p : some)
            reach = std::max(reach, p.to);
        return reach;
    };
    for (int epoch : {0, 1}) {
        t.twice_old_ms += heard_twice(of_epoch(old_places, epoch));
        const std::vector<placed> next = of_epoch(next_places, epoch);
        t.twice_next_ms += heard_twice(next);
        if (!next.empty())
            t.thrown_next_ms += never_heard(next, epoch == 0 ? 0.0 : double(seek_to_ms), reach_of(next));
    }
    if (old_from &&
        (t.kind == control::pause_play || t.kind == control::pause_end || t.kind == control::seek))
        t.thrown_old_ms = never_heard(old_places, *old_from, song_ms);

    int last = old_song;
    for (const stretch& s : heard)
        if (tone(s) && double(s.first_cycle) > after)
            last = std::max(last, s.song);
    for (int song = old_song + 1; song < last && t.skipped < 0; ++song)
        if (std::none_of(heard.begin(), heard.end(),
                         [&](const stretch& s) { return tone(s) && s.song == song; }))
            t.skipped = song;

    const std::vector<placed> next = of_epoch(next_places, 0);
    t.next_whole = !next.empty() && never_heard(next, 0.0, song_ms) <= fault_ms &&
                   t.twice_next_ms <= next_twice_allowed_ms;
}

// The stretches from the sample `from` on, e.g. "old 12.0 ms from 1488, 3.4 ms silence, next
// 18.2 ms from 0, ...", with "[play]" where Play was given.
std::string describe(const std::vector<stretch>& all, std::size_t from, std::optional<std::size_t> play_given)
{
    std::size_t play = play_given.value_or(std::numeric_limits<std::size_t>::max());
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    auto tell = [&](const stretch& s, std::size_t begin, std::size_t end) {
        char part[96];
        if (s.what == stretch::tone)
            std::snprintf(part, sizeof part, "%s %.1f ms from %.0f", song_names[s.song], ms(end - begin),
                          s.begin < begin ? s.from_ms + ms(begin - s.begin) : s.from_ms);
        else
            std::snprintf(part, sizeof part, "%.1f ms %s", ms(end - begin),
                          s.what == stretch::silence ? "silence" : "other sound");
        add(part);
    };
    for (const stretch& s : all) {
        if (s.end <= from)
            continue;
        std::size_t begin = std::max(s.begin, from);
        if (play >= from && play < s.end) {
            if (play > begin)
                tell(s, begin, play);
            add("[play]");
            begin = play;
            play = std::numeric_limits<std::size_t>::max();
        }
        if (s.end > begin)
            tell(s, begin, s.end);
    }
    return text + " (on)";
}

struct run_state
{
    core2::music_player& player;
    live_recording& recording;
    std::vector<std::int64_t> ids;
    // The gap between the old song's last sample and the next song's first, when nothing is
    // done, in samples (measured at the start of the run).
    double gap = 0;
};

// Plays the list from the song before, then Next: the old song plays from its start. Its first
// full cycle, once it has played 100 ms without a break; nullopt (and why) when that did not come.
std::optional<std::size_t> start_old_song(run_state& run, std::string& why)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::size_t from = run.recording.frames();
        play_list_from(run.player, run.ids.front());
        std::optional<std::size_t> found;
        auto first_of = [&](int song) {
            return poll_until(
                [&] {
                    const std::vector<std::int16_t> mono =
                        run.recording.samples(from, run.recording.frames());
                    for (const cycle& c : cycles_of(mono))
                        if (of_pitch(c, songs()[song])) {
                            found = from + c.begin;
                            return true;
                        }
                    return false;
                },
                5s, 5ms);
        };
        if (!first_of(before_song)) {
            why = "the song before was not heard";
            continue;
        }
        from = run.recording.frames();
        run.player.skip();
        found.reset();
        if (!first_of(old_song)) {
            why = "the old song was not heard";
            continue;
        }
        const std::size_t onset = *found;
        if (!run.recording.wait_for(onset + 100 * one_ms, 5s)) {
            why = "the recording stopped";
            return std::nullopt;
        }
        const std::vector<std::int16_t> mono = run.recording.samples(onset, onset + 100 * one_ms);
        const std::vector<stretch> heard = stretches_of(mono, onset);
        if (heard.size() == 1 && heard[0].song == old_song && heard[0].from_ms < start_ms)
            return onset;
        why = "the old song's start was broken: " + describe(heard, onset, std::nullopt);
    }
    return std::nullopt;
}

// Gives the control at the moment planned.
// The moment given, the time the call took, and for the pauses the moment of Play.
struct given_at
{
    Clock::time_point at;
    Clock::duration call{};
    std::optional<Clock::time_point> play;
};

given_at give(run_state& run, control kind, Clock::time_point at)
{
    // A moment planned wrong (the recording held up) is not waited for long.
    at = std::min(at, Clock::now() + 3s);
    std::this_thread::sleep_until(at - 4ms);
    while (Clock::now() < at) {
    }
    given_at given{Clock::now(), {}, std::nullopt};
    switch (kind) {
    case control::next:
    case control::next_end:
        run.player.skip();
        break;
    case control::back:
        run.player.back();
        break;
    case control::seek:
        run.player.seek(seek_to_ms);
        break;
    case control::pause_play:
    case control::pause_end:
        run.player.pause();
        break;
    }
    given.call = Clock::now() - given.at;
    if (kind == control::pause_play || kind == control::pause_end) {
        std::this_thread::sleep_until(given.at + play_after);
        given.play = Clock::now();
        run.player.play();
    }
    return given;
}

std::optional<trial> play_trial(run_state& run, control kind, int round, int index, int count,
                                std::string& why)
{
    const std::optional<std::size_t> onset = start_old_song(run, why);
    if (!onset)
        return std::nullopt;
    const std::size_t old_frames = songs()[old_song].frames();
    // The old song's first full cycle begins at its first sample but one, and so does the next
    // song's.
    const double old_end = double(*onset - 1 + old_frames);
    const double foretold = old_end + run.gap + 1;
    trial t;
    t.kind = kind;
    t.round = round;
    t.index = index;
    t.planned_ms = planned_offset(kind, index, count);
    const double aim = (from_old_end(kind) ? old_end : foretold) + t.planned_ms * one_ms;
    const Clock::time_point now = Clock::now();
    const std::optional<double> offset = run.recording.offset(now - 1s, now);
    if (!offset) {
        why = "nothing was read of the recording";
        return std::nullopt;
    }
    const given_at given = give(run, kind, run.recording.time_of(aim, *offset));
    const Clock::time_point last = given.play.value_or(given.at);
    const double watch = kind == control::seek       ? seek_watch_ms
                         : kind == control::next_end ? next_end_watch_ms
                                                     : watch_ms;
    const std::size_t watched = std::size_t(run.recording.sample_at(last, *offset) + watch * one_ms);
    if (!run.recording.wait_for(watched + 50 * one_ms, 5s)) {
        why = "the recording stopped";
        return std::nullopt;
    }
    // The offset over the reads around the control, the ones after it too; and how much it moved
    // from the second before the control to the second after.
    const std::optional<double> around = run.recording.offset(given.at - 1s, given.at + 1s);
    const std::optional<double> before = run.recording.offset(given.at - 1s, given.at);
    const std::optional<double> after = run.recording.offset(given.at, given.at + 1s);
    t.clock_moved_ms = before && after ? (*after - *before) * 1000 : 0.0;
    const double control_at = run.recording.sample_at(given.at, around.value_or(*offset));
    t.call_ms = std::chrono::duration<double, std::milli>(given.call).count();
    std::optional<std::size_t> play_at;
    if (given.play) {
        play_at = std::size_t(run.recording.sample_at(*given.play, around.value_or(*offset)));
        t.play_ms = std::chrono::duration<double, std::milli>(*given.play - given.at).count();
    }

    const std::size_t from = *onset + old_frames / 2;
    const std::vector<stretch> heard = stretches_of(run.recording.samples(from, watched), from);
    // The next song's first sound: its first stretch that begins at its start.
    std::optional<std::size_t> next_begins;
    for (const stretch& s : heard)
        if (s.what == stretch::tone && s.song == next_song && s.from_ms < start_ms) {
            next_begins = s.first_cycle;
            break;
        }
    double reference = from_old_end(kind) ? old_end : foretold;
    if (next_begins && std::abs(double(*next_begins) - foretold) <= foretold_within_ms * one_ms) {
        t.foretold_error_ms = (double(*next_begins) - foretold) / one_ms;
        if (!from_old_end(kind)) {
            reference = double(*next_begins);
            t.reference_heard = true;
        }
    }
    t.measured_ms = (control_at - reference) / one_ms;
    t.sample = std::size_t(std::max(0.0, control_at));

    if (next_begins) {
        const double period = songs()[next_song].period();
        for (const stretch& s : heard)
            if (s.what == stretch::tone && s.song == old_song &&
                double(s.first_cycle) >= double(*next_begins) + period &&
                (kind != control::back || s.from_ms >= start_ms))
                t.old_again = true;
    }
    bool next_heard = false;
    for (const stretch& s : heard)
        if (s.what == stretch::tone && s.song == next_song) {
            if (next_heard && s.from_ms < start_ms)
                t.next_twice = true;
            next_heard = true;
        }
    if (kind == control::pause_end)
        for (const stretch& s : heard)
            if (s.what == stretch::tone && s.song == old_song && double(s.begin) > control_at &&
                s.from_ms < song_ms - 30)
                t.start_again = true;
    if (!from_old_end(kind) && t.measured_ms < 0) {
        // Whether a stretch of the song from the place (nullopt: anywhere) was heard after `from`.
        auto heard_after = [&](int song, double from, std::optional<double> place) {
            return std::any_of(heard.begin(), heard.end(), [&](const stretch& s) {
                return s.what == stretch::tone && s.song == song && double(s.first_cycle) > from &&
                       (!place || std::abs(s.from_ms - *place) < start_ms);
            });
        };
        auto heard_from = [&](int song, double from, double low, double high) {
            return std::any_of(heard.begin(), heard.end(), [&](const stretch& s) {
                return s.what == stretch::tone && s.song == song && double(s.first_cycle) > from &&
                       s.from_ms >= low && s.from_ms < high;
            });
        };
        switch (kind) {
        case control::next:
            t.on_unheard = heard_after(third_song, control_at, std::nullopt) &&
                           !heard_after(next_song, control_at, std::nullopt);
            break;
        case control::back:
            t.on_unheard = heard_from(old_song, control_at, -start_ms, start_ms);
            break;
        case control::seek:
            t.on_unheard = !heard_from(old_song, control_at, seek_to_ms - 20, seek_to_ms + 20);
            break;
        case control::pause_play:
            t.on_unheard = play_at && !heard_after(old_song, double(*play_at), std::nullopt) &&
                           heard_after(next_song, double(*play_at), std::nullopt);
            break;
        case control::pause_end:
        case control::next_end:
            break;
        }
    }
    judge_by_ear(t, heard, control_at, play_at, run.gap / one_ms);
    t.heard = describe(heard, std::size_t(std::max(0.0, control_at)), play_at);
    return t;
}

void print(const trial& t)
{
    std::printf(
        "control %s %d %d planned %.1f measured %.2f ref %s a %d b %d c %d d %d acted %s twice-old %.1f "
        "twice-next %.1f thrown-old %.1f thrown-next %.1f skipped %s whole %d : %s",
        name_of(t.kind), t.round, t.index, t.planned_ms, t.measured_ms,
        t.reference_heard ? "heard" : "foretold", int(t.old_again), int(t.next_twice), int(t.start_again),
        int(t.on_unheard), t.acted.c_str(), t.twice_old_ms, t.twice_next_ms, t.thrown_old_ms,
        t.thrown_next_ms, t.skipped < 0 ? "-" : song_names[t.skipped], int(t.next_whole), t.heard.c_str());
    std::printf(" [sample %zu, clock %+.2f ms, call %.1f ms", t.sample, t.clock_moved_ms, t.call_ms);
    if (t.play_ms > 0)
        std::printf(", play at +%.1f ms", t.play_ms);
    if (t.foretold_error_ms)
        std::printf(", next heard %+.2f ms from foretold", *t.foretold_error_ms);
    std::printf("]\n");
    std::fflush(stdout);
}

// ---- The summary ----------------------------------------------------------------------------

struct control_line
{
    std::string kind;
    double measured_ms = 0;
    bool a = false, b = false, c = false, d = false;
    // By ear; `by_ear` once read (an output of an earlier version has none).
    bool by_ear = false;
    std::string acted, skipped;
    double twice_old_ms = 0, twice_next_ms = 0, thrown_old_ms = 0, thrown_next_ms = 0;
    bool whole = false;
    std::optional<double> foretold_error_ms;
    double clock_moved_ms = 0;
};

std::string range(const std::vector<double>& values)
{
    if (values.empty())
        return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.1f .. %.1f", *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

std::string count_and_largest(const std::vector<double>& values)
{
    if (values.empty())
        return "0";
    char text[48];
    std::snprintf(text, sizeof text, "%zu (<= %.1f)", values.size(),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

// Per kind, the controls before the next song's first sound and those after it: what they acted
// on, how many had a song heard twice (beyond the next song's start allowed) or never heard, the
// largest of those ms, and how many passed a song over.
void summarize_by_ear(const std::vector<control_line>& lines)
{
    std::printf("  by ear (\"before\": given before the next song's first sound; ms heard twice: of the old "
                "song over\n"
                "  %.0f ms, of the next song's start over %.0f; never heard: the old song's rest, the next "
                "song's start,\n"
                "  over %.0f ms; the largest in brackets):\n",
                fault_ms, next_twice_allowed_ms, fault_ms);
    std::printf("  %-11s %-6s %5s %6s %7s %4s %4s  %-16s %-16s %s\n", "kind", "when", "count", "on old",
                "on next", "none", "?", "heard twice", "never heard", "song passed over");
    for (control kind : kinds)
        for (bool before : {true, false}) {
            int count = 0, on_old = 0, on_next = 0, none = 0, unclear = 0, skipped = 0;
            std::vector<double> twice, thrown;
            for (const control_line& l : lines)
                if (l.by_ear && l.kind == name_of(kind) && (l.measured_ms < 0) == before) {
                    ++count;
                    on_old += l.acted == "old";
                    on_next += l.acted == "next";
                    none += l.acted == "none";
                    unclear += l.acted != "old" && l.acted != "next" && l.acted != "none";
                    skipped += l.skipped != "-";
                    if (l.twice_old_ms > fault_ms || l.twice_next_ms > next_twice_allowed_ms)
                        twice.push_back(std::max(l.twice_old_ms, l.twice_next_ms));
                    if (l.thrown_old_ms > fault_ms || l.thrown_next_ms > fault_ms)
                        thrown.push_back(std::max(l.thrown_old_ms, l.thrown_next_ms));
                }
            if (count == 0)
                continue;
            std::printf("  %-11s %-6s %5d %6d %7d %4d %4d  %-16s %-16s %d\n", name_of(kind),
                        before ? "before" : "after", count, on_old, on_next, none, unclear,
                        count_and_largest(twice).c_str(), count_and_largest(thrown).c_str(), skipped);
        }
    // Next in the old song's last moments: the next song heard whole each time?
    std::vector<double> cut;
    int next_end = 0;
    for (const control_line& l : lines)
        if (l.by_ear && l.kind == name_of(control::next_end)) {
            ++next_end;
            if (!l.whole)
                cut.push_back(l.measured_ms);
        }
    if (next_end > 0)
        std::printf(
            "  next-end: the next song heard whole after %d of %d (not after those at %s ms from the old "
            "song's end)\n",
            next_end - int(cut.size()), next_end, range(cut).c_str());
}

void summarize(const std::string& name, const std::vector<control_line>& lines,
               const std::vector<std::string>& failed)
{
    std::printf(
        "== summary %s: controls at the change of song (offsets in ms from the next song's first sound;\n"
        "   pause-end, next-end: from the old song's end)\n",
        name.c_str());
    std::printf("  %-11s %5s %13s %14s %15s  %-15s %-15s %s\n", "kind", "count", "(a) old again",
                "(b) next twice", "(c) start again", "offsets", "(a)-(c) at", "(d) of those before");
    for (control kind : kinds) {
        int count = 0, a = 0, b = 0, c = 0, before = 0;
        std::vector<double> offsets, faults, unheard;
        for (const control_line& l : lines)
            if (l.kind == name_of(kind)) {
                ++count;
                a += l.a;
                b += l.b;
                c += l.c;
                before += l.measured_ms < 0;
                offsets.push_back(l.measured_ms);
                if (l.a || l.b || l.c)
                    faults.push_back(l.measured_ms);
                if (l.d)
                    unheard.push_back(l.measured_ms);
            }
        char d[64] = "-";
        if (!from_old_end(kind))
            std::snprintf(d, sizeof d, "%zu of %d at %s", unheard.size(), before, range(unheard).c_str());
        std::printf("  %-11s %5d %13d %14d %15s  %-15s %-15s %s\n", name_of(kind), count, a, b,
                    kind == control::pause_end ? std::to_string(c).c_str() : "-", range(offsets).c_str(),
                    range(faults).c_str(), d);
    }
    summarize_by_ear(lines);
    std::vector<double> errors;
    for (const control_line& l : lines)
        if (l.foretold_error_ms)
            errors.push_back(*l.foretold_error_ms);
    std::printf("  the next song's first sound as heard less as foretold: %s ms over %zu changes\n",
                range(errors).c_str(), errors.size());
    const auto moved = std::count_if(lines.begin(), lines.end(),
                                     [](const control_line& l) { return std::abs(l.clock_moved_ms) > 1.0; });
    std::printf("  controls about which the sample clock moved by more than 1 ms: %ld\n", long(moved));
    std::printf("  trials that did not play (the player or the server held up):");
    for (const std::string& kind : failed)
        std::printf(" %s", kind.c_str());
    std::printf(failed.empty() ? " none\n" : "\n");
    std::fflush(stdout);
}

void read_output(std::istream& in, std::vector<control_line>& lines, std::vector<std::string>& failed)
{
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "trial" && line.find(" failed: ") != std::string::npos) {
            std::string kind;
            words >> kind;
            failed.push_back(kind);
            continue;
        }
        if (tag != "control")
            continue;
        control_line l;
        int round = 0, index = 0, a = 0, b = 0, c = 0, d = 0;
        std::string planned_tag, measured_tag, ref_tag, ref, a_tag, b_tag, c_tag, d_tag;
        double planned = 0;
        if (!(words >> l.kind >> round >> index >> planned_tag >> planned >> measured_tag >> l.measured_ms >>
              ref_tag >> ref >> a_tag >> a >> b_tag >> b >> c_tag >> c >> d_tag >> d))
            continue;
        std::string acted_tag, twice_old_tag, twice_next_tag, thrown_old_tag, thrown_next_tag, skipped_tag,
            whole_tag;
        int whole = 0;
        if (words >> acted_tag >> l.acted >> twice_old_tag >> l.twice_old_ms >> twice_next_tag >>
                l.twice_next_ms >> thrown_old_tag >> l.thrown_old_ms >> thrown_next_tag >> l.thrown_next_ms >>
                skipped_tag >> l.skipped >> whole_tag >> whole &&
            acted_tag == "acted") {
            l.by_ear = true;
            l.whole = whole != 0;
        }
        l.d = d != 0;
        l.a = a != 0;
        l.b = b != 0;
        l.c = c != 0;
        const std::size_t at = line.find("next heard ");
        if (at != std::string::npos)
            l.foretold_error_ms = std::atof(line.c_str() + at + 11);
        const std::size_t clock = line.find(", clock ");
        if (clock != std::string::npos)
            l.clock_moved_ms = std::atof(line.c_str() + clock + 8);
        lines.push_back(l);
    }
}

// ---- The run ----------------------------------------------------------------------------------

int play_rounds(int rounds, int count, const std::vector<control>& chosen, bool& stuck)
{
    // First of all: the home that routes ALSA's default device to the server.
    sound_server server("song_change_controls_bench");
    if (!start_bench(server))
        return 1;
    std::vector<std::string> files;
    for (const tone_song& song : songs()) {
        const std::size_t frames = song.frames();
        if (!write_tone(server.home() / song.file, song,
                        [frames](std::size_t i) { return amplitude_at(i, frames); })) {
            std::printf("could not write %s\n", song.file.c_str());
            return 1;
        }
        files.push_back((server.home() / song.file).string());
    }
    const std::vector<std::int64_t> ids = list_in_library(files);
    if (ids.size() != files.size())
        return 1;
    live_recording recording(server);
    if (!recording.started() || !recording.wait_for(100 * one_ms, 10s)) {
        std::printf("nothing was recorded\n");
        return 1;
    }

    std::unique_ptr<core2::music_player> player = bench_player();
    run_state run{*player, recording, ids};
    int failed = 0;

    // The gap between the songs when nothing is done: the median of three changes.
    std::vector<double> gaps;
    for (int i = 0; i < 3; ++i) {
        std::string why;
        const std::optional<std::size_t> onset = start_old_song(run, why);
        if (!onset) {
            std::printf("the gap was not measured: %s\n", why.c_str());
            continue;
        }
        const std::size_t old_frames = songs()[old_song].frames();
        const std::size_t until = *onset + old_frames + 200 * one_ms;
        if (!recording.wait_for(until, 5s))
            break;
        const std::vector<stretch> heard = stretches_of(recording.samples(*onset, until), *onset);
        for (const stretch& s : heard)
            if (s.what == stretch::tone && s.song == next_song) {
                gaps.push_back(double(s.first_cycle) - double(*onset - 1 + old_frames) - 1);
                std::printf("gap %.2f ms: %s\n", gaps.back() / one_ms,
                            describe(heard, *onset + old_frames - 20 * one_ms, std::nullopt).c_str());
                break;
            }
    }
    if (gaps.empty()) {
        std::printf("the gap between the songs was never heard\n");
        failed = 1;
    } else {
        std::sort(gaps.begin(), gaps.end());
        run.gap = gaps[gaps.size() / 2];
    }

    // Each kind's offsets in an order of their own, the same in every build.
    std::mt19937 shuffle(1);
    // Next in the old song's last moments comes a third as often as the others, at least once.
    auto count_of = [count](control kind) {
        return kind == control::next_end ? std::max(1, count / 3) : count;
    };
    std::vector<std::vector<int>> order(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        for (int i = 0; i < count_of(chosen[k]); ++i)
            order[k].push_back(i);
        std::shuffle(order[k].begin(), order[k].end(), shuffle);
    }
    for (int round = 1; round <= rounds && !failed; ++round)
        for (int step = 0; step < count; ++step)
            for (std::size_t k = 0; k < chosen.size(); ++k) {
                if (step >= count_of(chosen[k]))
                    continue;
                const int index = order[k][std::size_t(step)];
                std::string why;
                const std::optional<trial> t =
                    play_trial(run, chosen[k], round, index, count_of(chosen[k]), why);
                if (!t) {
                    std::printf("trial %s %d %d failed: %s\n", name_of(chosen[k]), round, index, why.c_str());
                    ++failed;
                    continue;
                }
                print(*t);
            }

    if (!shut_down(player)) {
        std::printf("the player did not shut down\n");
        stuck = true;
        return 1;
    }
    recording.finish();
    if (const char* folder = std::getenv("SONG_CHANGE_KEEP"))
        recording.keep(folder);
    if (failed)
        std::printf("trials that did not play: %d\n", failed);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<control_line> lines;
    std::vector<std::string> failed;
    if (const std::optional<int> status = summary_mode(
            argc, argv, [&](std::istream& in) { read_output(in, lines, failed); },
            [&](const std::string& name) { summarize(name, lines, failed); }))
        return *status;
    std::vector<control> chosen;
    for (int i = 3; i < argc; ++i)
        for (control kind : kinds)
            if (std::strcmp(argv[i], name_of(kind)) == 0)
                chosen.push_back(kind);
    if (chosen.empty())
        chosen.assign(std::begin(kinds), std::end(kinds));
    bool stuck = false;
    const int status = play_rounds(rounds_asked(argc, argv, 1),
                                   argc >= 3 ? std::max(1, std::atoi(argv[2])) : controls_per_kind, chosen, stuck);
    return end_run(status, stuck);
}
