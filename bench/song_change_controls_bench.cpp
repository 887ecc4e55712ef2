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
//   cmake -S BASE -B BASE/build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVROLINDE_TESTS=ON -DTAVROLINDE_BENCH=ON
//   ninja -C BASE/build-rel -j3 song_change_controls_bench
//   taskset -c 6-7 bench/sound_turns.sh 2 /tmp/controls new=build-rel/bench/song_change_controls_bench old=BASE/build-rel/bench/song_change_controls_bench
//
// (each round, 125 controls a build, takes about 6 minutes a build; the summaries come at the end,
// each build's output is kept in /tmp/controls/NAME.txt).
//
// Each trial plays the list as the window does (a double-click on its first row, then Next: the
// old song plays from its start, with the song before it behind it), finds the old song's first
// full cycle in the recording as it comes, and gives the control at a chosen moment around the
// change to the next song, whose first sound is foretold as the old song's first sound, its
// length and the gap between the two songs when nothing is done (the median of three changes
// measured at the start of the run). The controls: Next, Back, Pause then Play 300 ms later
// ("pause-play"), a seek to 500 ms (in the song current at the click, as the slider does), each
// 25 times a round at moments spread evenly from 30 ms before the next song's first sound to
// 30 ms after it; and a Pause given in the old song's last 10 ms, then Play 300 ms later
// ("pause-end"), 25 times a round. Each kind's moments come in an order of their own, the same in
// every build.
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
// cut the change). For "pause-end" it is from the old song's end, foretold by its first sound.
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
// The lines "control KIND ROUND TRIAL planned MS measured MS ref heard|foretold a N b N c N ..."
// are what the summary reads: per control kind the count, how many with (a), (b) and (c), the
// range of the measured offsets and that of the controls with (a), (b) or (c); and how many of the
// controls before the next song's first sound did (d), and where.
//
// Run:
//   song_change_controls_bench [ROUNDS, default 1] [CONTROLS of each kind a round, default 25] [KIND...]
//       KIND: next, back, pause-play, seek, pause-end (default all); SONG_CHANGE_KEEP=FOLDER keeps
//       the recording there (heard.raw, the first channel) with the stamps of its reads (reads.txt);
//       SONG_CHANGE_WINDOW_MS=MS spreads the controls from MS before the next song's first sound to
//       MS after it (default 30)
//   song_change_controls_bench --summary NAME OUTPUT...   the summary of earlier runs' output
// Needs pulseaudio, pacat, parec and pactl, and ALSA's PulseAudio plugin.

#include "sound_bench.h"

#include "core/player/music_player.h"
#include "core/player/music_source.h"

#include <algorithm>
#include <cerrno>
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
// The controls of a kind a round (unless told), and the window they are spread over.
constexpr int controls_per_kind = 25;
constexpr double window_ms = 30.0;
constexpr double pause_end_ms = 10.0;
// Pause, then Play this long after.
constexpr auto play_after = 300ms;
// A seek goes here in the song current at the click.
constexpr std::int64_t seek_to_ms = 500;
// What is heard after a control (after the Play of a pause) is looked at for this long.
constexpr double watch_ms = 700.0;
// The next song heard within this of where it was foretold is the change itself.
constexpr double foretold_within_ms = 5.0;
// A stretch of a song that begins before this place in it is heard from its start (its first
// cycle tells a place of 0 to 1 ms; a song resumed where a Pause left it a few ms in is not).
constexpr double start_ms = 3.0;

enum song_index : int
{
    before_song,
    old_song,
    next_song,
    third_song,
    fourth_song
};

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

enum class control
{
    next,
    back,
    pause_play,
    seek,
    pause_end
};
const control kinds[] = {control::next, control::back, control::pause_play, control::seek, control::pause_end};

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
    }
    return "?";
}

// The offset planned for the control number `index` of the `count` of its kind: from the next
// song's first sound, or for pause-end from the old song's end.
double planned_offset(control kind, int index, int count)
{
    if (kind == control::pause_end)
        return -pause_end_ms + pause_end_ms * (index + 0.5) / count;
    static const char* const told = std::getenv("SONG_CHANGE_WINDOW_MS");
    static const double window = told ? std::atof(told) : window_ms;
    return count == 1 ? 0.0 : -window + 2 * window * index / (count - 1);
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
                                          [](const read_at& r, double t) { return r.time < t; });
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
            .write(reinterpret_cast<const char*>(mono_.data()), std::streamsize(mono_.size() * sizeof(std::int16_t)));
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
    enum what_kind
    {
        tone,
        silence,
        other
    } what;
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
        while (song >= 0 && j < cycles.size() && cycles[j].begin == cycles[j - 1].end && of_pitch(cycles[j], list[song]))
            ++j;
        // One cycle alone may be a part cycle where a sound cuts in, of another pitch.
        if (song >= 0 && j - i >= 2) {
            stretch t{stretch::tone, song, cycles[i].begin, cycles[j - 1].end, base + cycles[i].begin};
            // The place of its first cycle: the median of what its first five cycles tell, each
            // less the time from the first to it (a cycle cut into by a break tells wrong).
            std::vector<double> places;
            for (std::size_t k = i; k < j && k < i + 5; ++k)
                places.push_back(place_of(amplitude_of(mono, cycles[k], list[song])) - ms(cycles[k].begin - cycles[i].begin));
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
        std::fill(mark.begin() + std::ptrdiff_t(tones[t].begin), mark.begin() + std::ptrdiff_t(tones[t].end), int(t));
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
        if (!out.empty() && s.what == out.back().what && s.song == out.back().song && s.what != stretch::tone) {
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
    std::string heard;
};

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
        auto* list = new core2::all_songs_music_source(core2::music_source_interface::kind_list, 1, 100);
        list->start_with_clicked({run.ids.front(), 0, 0});
        std::size_t from = run.recording.frames();
        run.player.jump(list);
        run.player.play();
        std::optional<std::size_t> found;
        auto first_of = [&](int song) {
            return poll_until(
                [&] {
                    const std::vector<std::int16_t> mono = run.recording.samples(from, run.recording.frames());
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

std::optional<trial> play_trial(run_state& run, control kind, int round, int index, int count, std::string& why)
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
    const double aim = (kind == control::pause_end ? old_end : foretold) + t.planned_ms * one_ms;
    const Clock::time_point now = Clock::now();
    const std::optional<double> offset = run.recording.offset(now - 1s, now);
    if (!offset) {
        why = "nothing was read of the recording";
        return std::nullopt;
    }
    const given_at given = give(run, kind, run.recording.time_of(aim, *offset));
    const Clock::time_point last = given.play.value_or(given.at);
    const std::size_t watched = std::size_t(run.recording.sample_at(last, *offset) + watch_ms * one_ms);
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
    double reference = kind == control::pause_end ? old_end : foretold;
    if (next_begins && std::abs(double(*next_begins) - foretold) <= foretold_within_ms * one_ms) {
        t.foretold_error_ms = (double(*next_begins) - foretold) / one_ms;
        if (kind != control::pause_end) {
            reference = double(*next_begins);
            t.reference_heard = true;
        }
    }
    t.measured_ms = (control_at - reference) / one_ms;
    t.sample = std::size_t(std::max(0.0, control_at));

    if (next_begins) {
        const double period = songs()[next_song].period();
        for (const stretch& s : heard)
            if (s.what == stretch::tone && s.song == old_song && double(s.first_cycle) >= double(*next_begins) + period &&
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
            if (s.what == stretch::tone && s.song == old_song && double(s.begin) > control_at && s.from_ms < song_ms - 30)
                t.start_again = true;
    if (kind != control::pause_end && t.measured_ms < 0) {
        // Whether a stretch of the song from the place (nullopt: anywhere) was heard after `from`.
        auto heard_after = [&](int song, double from, std::optional<double> place) {
            return std::any_of(heard.begin(), heard.end(), [&](const stretch& s) {
                return s.what == stretch::tone && s.song == song && double(s.first_cycle) > from &&
                       (!place || std::abs(s.from_ms - *place) < start_ms);
            });
        };
        auto heard_from = [&](int song, double from, double low, double high) {
            return std::any_of(heard.begin(), heard.end(), [&](const stretch& s) {
                return s.what == stretch::tone && s.song == song && double(s.first_cycle) > from && s.from_ms >= low &&
                       s.from_ms < high;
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
            break;
        }
    }
    t.heard = describe(heard, std::size_t(std::max(0.0, control_at)), play_at);
    return t;
}

void print(const trial& t)
{
    std::printf("control %s %d %d planned %.1f measured %.2f ref %s a %d b %d c %d d %d : %s", name_of(t.kind),
                t.round, t.index, t.planned_ms, t.measured_ms, t.reference_heard ? "heard" : "foretold",
                int(t.old_again), int(t.next_twice), int(t.start_again), int(t.on_unheard), t.heard.c_str());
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

void summarize(const std::string& name, const std::vector<control_line>& lines, const std::vector<std::string>& failed)
{
    std::printf("== summary %s: controls at the change of song (offsets in ms from the next song's first sound;\n"
                "   pause-end: from the old song's end)\n",
                name.c_str());
    std::printf("  %-11s %5s %13s %14s %15s  %-15s %-15s %s\n", "kind", "count", "(a) old again", "(b) next twice",
                "(c) start again", "offsets", "(a)-(c) at", "(d) of those before");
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
        if (kind != control::pause_end)
            std::snprintf(d, sizeof d, "%zu of %d at %s", unheard.size(), before, range(unheard).c_str());
        std::printf("  %-11s %5d %13d %14d %15s  %-15s %-15s %s\n", name_of(kind), count, a, b,
                    kind == control::pause_end ? std::to_string(c).c_str() : "-", range(offsets).c_str(),
                    range(faults).c_str(), d);
    }
    std::vector<double> errors;
    for (const control_line& l : lines)
        if (l.foretold_error_ms)
            errors.push_back(*l.foretold_error_ms);
    std::printf("  the next song's first sound as heard less as foretold: %s ms over %zu changes\n",
                range(errors).c_str(), errors.size());
    const auto moved =
        std::count_if(lines.begin(), lines.end(), [](const control_line& l) { return std::abs(l.clock_moved_ms) > 1.0; });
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
        if (!(words >> l.kind >> round >> index >> planned_tag >> planned >> measured_tag >> l.measured_ms >> ref_tag >>
              ref >> a_tag >> a >> b_tag >> b >> c_tag >> c >> d_tag >> d))
            continue;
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
        if (!write_tone(server.home() / song.file, song, [frames](std::size_t i) { return amplitude_at(i, frames); })) {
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

    auto player = std::make_unique<core2::music_player>();
    player->create_renderer(core2::ffmpeg_renderer_kind);
    player->set_volume(1.0);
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
    std::vector<std::vector<int>> order(chosen.size());
    for (std::vector<int>& o : order) {
        for (int i = 0; i < count; ++i)
            o.push_back(i);
        std::shuffle(o.begin(), o.end(), shuffle);
    }
    for (int round = 1; round <= rounds && !failed; ++round)
        for (int step = 0; step < count; ++step)
            for (std::size_t k = 0; k < chosen.size(); ++k) {
                const int index = order[k][std::size_t(step)];
                std::string why;
                const std::optional<trial> t = play_trial(run, chosen[k], round, index, count, why);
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
    if (const std::optional<int> status =
            summary_mode(argc, argv, [&](std::istream& in) { read_output(in, lines, failed); },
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
    const int status = play_rounds(argc >= 2 ? std::max(1, std::atoi(argv[1])) : 1,
                                   argc >= 3 ? std::max(1, std::atoi(argv[2])) : controls_per_kind, chosen, stuck);
    if (stuck) {
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
