// Random orders of the user's controls and of the sound device's faults, each at a moment a
// listener notices (a song's last moment, its end playing out, the next song's first moment, a
// pause), against a device whose songs advance only as the test lets the listener listen: after
// every step the test checks what the listener hears and sees and every listen recorded.
//
// Reproducible from its seed: TAVROLINDE_PLAYER_SEED picks the seed (printed with any failure),
// TAVROLINDE_PLAYER_STEPS the number of steps (3,000 by default), e.g.
//   TAVROLINDE_PLAYER_SEED=7 TAVROLINDE_PLAYER_STEPS=100000 test_core_player --gtest_filter='PlayerRandom*'
// The only real time in a run is the end of a song still heard once its last sound was handed
// over, which the player times itself: a few milliseconds, or up to a second when a control or a
// fault is to come while it plays.
//
// The device behaves as real ones do now and then: it tells an end twice, tells the end of its
// last stream a little short the first time it is asked, reads a position seconds ahead after a
// halt that was held up, refuses to start a stream that plays already, does not seek a song at or
// past its end, starts the next song's first sound a moment after the end it follows, and forgets
// its volume with a failed or closed output. Besides the song heard and from where, the listener notices the window's state and its
// answers (a Play answered with `playing`), the volume heard, every listen (also one missing when
// a song listened to is left or paused), a player that stops or plays with nothing that asked it
// to (paused by the user, a Next only moves the list; stopped by the output, it plays the song
// moved to), and one that tries the output again after it failed with no control that asked it to.
//
// Controls come from other threads too: one given while the player's thread, held up, has not
// taken the end of the song yet, and two on their way at once, the first of which leaves the next
// song started ahead alone. That song makes no sound while they are on their way.
//
// The song started ahead hands its first sound to the device while the end before it still plays
// out, a moment or long before that end is heard: from then on it sounds for the player, and a
// control acts on it (the song before completes). The device may lose an end as it plays out and
// tell it only by that end (what it had not played), or lose the next song once it played the end
// before it. And a player may begin while the sound devices are still being found: it opens
// nothing until they have been, and then plays the song that waits, unless it was paused.
#include "core/player/music_player.h"
#include "player_test_support.h"
#include "support/poll_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ms_t = std::int64_t;
using playertest::song;

constexpr auto answer_bound = core2::music_player::answer_bound;
// A song's end heard for this long leaves room for any control or fault the test brings on
// while it plays; the player times it in real time.
constexpr ms_t long_tail_ms = 1000;
// ... and this long when the player's thread, held up, takes the end only once a control has been
// given: long enough that it still starts the next song ahead of it.
constexpr ms_t taken_tail_ms = 300;
constexpr int sim_kind = 52;

ms_t since(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class sim_renderer;

// The sound device and the listener in front of it, with what the player told the window and
// recorded, all under one lock. A stream advances only when the test lets the listener listen;
// once its last sound is handed over, its end is still heard for a time (real time, as the
// player times it), and a stream started meanwhile sounds only after it.
class world
{
public:
    struct stream
    {
        int id = 0;
        std::string path;
        ms_t length = 0;
        ms_t pos = 0; // the position handed over, and heard, while its sound plays
        bool playing = false;
        bool ended = false; // its last sound handed over
        bool begun = false; // its sound began
        bool dead = false;  // the device lost it
        bool opened_ahead = false; // behind the end of the stream before
        std::shared_ptr<const std::atomic<bool>> hold;
        // Its first sound handed to the device (it sounds, for the player); started behind the
        // end of another stream, that is `lead` ms before that end is heard.
        bool handed = false;
        ms_t lead = 0;
        int died_in = 0; // the song changes before the device lost it
    };
    // The end of an ended stream, heard from `from` until `until`, one song ms a real ms.
    struct segment
    {
        int stream = 0;
        std::string path;
        ms_t length = 0;
        clock_type::time_point from{}, until{};
        bool sounded = false;
        ms_t start = 0; // where its sound begins, when it had not before
        std::shared_ptr<const std::atomic<bool>> hold;
        // The device told the player this much less of the end than there is, when first asked:
        // asked again once that time is up, it tells the rest.
        ms_t late = 0;
        bool asked = false;
    };
    // A song from the moment it became current: whether its sound began since, and whether a
    // listen that leaves it was recorded.
    struct visit
    {
        std::string song;
        long start = 0;
        bool sounded = false;
        bool closed = false;
        bool checked = false;
        int streams_before = 0;
        // The listener listened to it (past where its sound began): a Next or Back that leaves it
        // records that listen.
        bool listened = false;
        // Where its last start began to sound, and whether it had been listened to before then.
        ms_t began_at = 0;
        bool listened_before = false;
        bool sounded_before = false;
        long played_at = 0; // its last "play" recorded
        bool sought_to_end = false; // sought to its end (it may complete then)
        long paused_seq = 0; // ... and "pause", and when
        clock_type::time_point paused_time{};
    };
    enum class release { on_answer, when_heard };

    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, ms_t> lengths;
    sim_renderer* renderer = nullptr;
    // When the player last read where the listener stands (an end's reading, the renderer's
    // place): a listen carries the place read then, and an end that plays out moves on until the
    // listen is recorded (busy cores can hold the player's thread in between).
    clock_type::time_point place_read{};

    // ---- the device ----
    std::optional<stream> cur;
    std::deque<segment> segs;
    std::shared_ptr<const std::atomic<bool>> next_hold;
    int next_id = 0;
    std::map<std::string, int> latest_stream;
    // Where each song's sound last stopped (cut, halted, replaced or lost).
    std::map<std::string, ms_t> stopped_at;
    // ... when that was in its end playing out, timed by the player in real time.
    // Where the current song resumes: its start when it became current, then where its sound
    // stopped or the user sought; and whether that was in its end playing out.
    ms_t resume_at = 0;
    bool resume_in_tail = false;
    bool resume_loose = false;
    // A stream of the song from before it became current again (a Back to the song playing) is
    // not this visit's.
    void set_stopped(const std::string& path, ms_t pos, bool in_tail, int stream = 1 << 30)
    {
        stopped_at[path] = pos;
        if (path == now_visit.song && stream > now_visit.streams_before) {
            resume_at = pos;
            resume_in_tail = in_tail;
        }
    }
    // The stream whose end was last heard whole, and when, per song.
    std::map<std::string, std::pair<int, long>> end_heard;
    // The streams whose end was heard while a call of the player was held up (a halt the device
    // holds up lets what was handed over play on): the player need not have counted it.
    std::set<int> heard_while_held_up;
    std::map<std::string, clock_type::time_point> end_heard_time;
    std::set<int> sounded_streams;
    int changes = 0; // the song changes announced
    // The end of each song as the first sound of the song after it was handed over (the stream of
    // that end, and when): a control from then on completes the song.
    std::map<std::string, std::pair<int, long>> end_passed;
    // ... and by the stream of that end (kept when taken).
    std::map<int, long> passed_at;
    // The ends played out, by stream, as the device tells them once it has played them or lost
    // them: lost, with what it had not played (a stream whose end is no longer played out
    // otherwise, by a halt or a seek, has played it).
    std::map<int, ms_t> lost_ends;
    // The ends halted as they played out, and how much of each was left unheard then.
    std::map<int, ms_t> cut_ends;
    // The lead of the next stream started behind an end.
    ms_t hand_lead_ms = 0;
    ms_t next_tail_ms = 0; // the end of the next stream to end is heard this long

    // ---- faults armed ----
    int down_calls = 0; // the next opens and starts fail as the output's
    int fail_plays = 0; // the next starts fail
    bool hang_armed = false;
    bool hang_halt_only = false; // only a halt (the device's pause) hangs
    bool hang_start_ahead_only = false; // only the start of a song started ahead hangs
    release hang_how = release::on_answer;
    bool hanging = false, released = false;
    // A place sought while the call is held up: the player keeps it, whatever plays meanwhile.
    bool place_kept = false;
    std::optional<clock_type::time_point> heard_out;
    // The place of a seek being given.
    std::optional<ms_t> seeking_to;
    // The player's thread stops in its "complete" record (as it takes the end as heard, the next
    // song started ahead about to become current) until a control given meanwhile has held that
    // song back: the control reaches it at that moment.
    bool stall_armed = false, stalled = false, stall_released = false;
    // ... until the test lets it go (more than one control comes then), not once the first came;
    // and whether the step's control is sure to halt that song.
    bool stall_until_released = false, stall_halts = false;
    bool end_at_call = false;  // the stream's end is reported as the next call reaches the device
    bool loss_at_call = false; // the stream dies as the next call reaches the device
    bool loss_at_change = false; // ... as the next song becomes current
    int down_after_loss = 0;
    // A call of the device that failed (an open or a start), or a stream lost: counted for the
    // checks of a step. After an open or start that failed, the player tries the output again
    // only when the user asks it to (Play, Next, Back, a seek, a new list).
    int failures = 0;
    int failures_at_play = 0; // ... as the last stream started
    bool retry_forbidden = false;
    std::string forbidden_why = "after it failed";
    bool retry_granted = false; // a control given asks for a song to play: its first open or start may
    // The player's thread is held up by the device as the control is given: whose call comes first
    // is not known.
    bool retry_unchecked = false;
    // The volume the user set last, and the one the device plays at (unset: no stream open).
    std::optional<double> user_volume;
    std::optional<double> device_volume;
    int playing_signals = 0;
    int paused_signals = 0;
    // Controls were given before the player took the end of the song playing, each sure to be on
    // its way (given, not run) as the player then starts the next song ahead: that song's sound is
    // held back from its start, and never begins when one of the controls is sure to halt it.
    bool controls_before_start = false;
    bool one_halts = false;
    int held_ahead = 0;          // the stream started ahead meanwhile
    bool starting_ahead = false; // ... in its start, before any of the controls has run
    // The song started ahead, its sound not begun, is held back by controls on their way (none has
    // run): with one sure to halt it, it never sounds.
    void keep_ahead_silent(bool halts)
    {
        if (halts && cur && cur->hold && cur->playing && sounded_streams.count(cur->id) == 0) {
            held_ahead = cur->id;
            one_halts = true;
        }
    }
    // The next song's first sound is not out yet as the player takes the end as heard: a control
    // that comes then holds it back before it sounded.
    bool stall_defer = false;
    // The end of the last stream may be told short (no control of the step halts it meanwhile).
    bool late_ok = false;
    bool defer_begin = false;
    // The sound devices are still being found: the output says so, and nothing is opened; how
    // often the output was asked.
    std::atomic<bool> devices_pending{false};
    std::atomic<int> pending_asked{0};
    // The device loses the stream started ahead once the end before it has been heard, the
    // player's thread held up until then (in that stream's start): as that start comes back.
    bool lose_when_heard = false, lose_after_call = false;
    // ... done: the song whose end the device played, and the song after, lost.
    std::optional<std::pair<std::string, std::string>> lost_after_heard;
    // After a halt that was held up, the device reads the position of what it was handed, up to
    // its buffer ahead of what was heard.
    ms_t bogus_after_halt = 0;
    // What the device reports next, outside the world's lock (as its audio thread would), with
    // the stream it reports for: an end or a loss of a stream replaced meanwhile is not reported.
    struct report
    {
        bool end = false, loss = false;
        bool end_twice = false; // the device tells the end twice (its drain and its finish)
        std::uint64_t stream = 0, opens = 0;
    };
    report pending;
    report take_report() { return std::exchange(pending, {}); }
    // A loss the device reports only later (the player may find it first by the end that played
    // out), once that time has come.
    std::optional<std::pair<clock_type::time_point, report>> later;
    void stamp_report();

    // ---- what the window was told, and the listens ----
    bool shown_playing = false;
    bool stopping = false;
    bool quitting = false; // (the quit pauses the song shown, whatever sounds)
    long seq = 0;
    visit now_visit, prev_visit;
    std::vector<std::string> faults;
    std::deque<std::string> trail;
    // The player is meant to be paused: sound is a fault.
    std::function<bool()> player_playing;

    // Events of the step, read by the test's model.
    struct event
    {
        enum kind_t { changed, listen, sound, loss, opened } kind;
        std::string song, action;
        ms_t value = 0;
    };
    std::vector<event> events;

    void say(const std::string& line)
    {
        trail.push_back(line);
        if (trail.size() > 120)
            trail.pop_front();
    }
    void fault(const std::string& what)
    {
        faults.push_back(what);
        say("  FAULT: " + what);
    }

    // Brings the device up to now: ends heard, sounds begun.
    void advance_to(clock_type::time_point now)
    {
        // An end not begun waits while a control holds its song back.
        // (Not once its first sound was handed over: the device plays it whatever comes.)
        const auto front_held = [&] {
            return !segs.empty() && !segs.front().sounded && sounded_streams.count(segs.front().stream) == 0 &&
                   (defer_begin || (segs.front().hold && segs.front().hold->load()));
        };
        if (front_held() && segs.front().from < now) {
            const auto by = now - segs.front().from;
            for (segment& s : segs) {
                s.from += by;
                s.until += by;
            }
        }
        while (!segs.empty() && segs.front().until <= now) {
            segment s = segs.front();
            segs.pop_front();
            if (!s.sounded)
                begin_sound(s.stream, s.path, s.start);
            end_heard[s.path] = {s.stream, ++seq};
            end_heard_time[s.path] = now;
            if (hanging)
                heard_while_held_up.insert(s.stream);
            lost_ends.erase(s.stream);
            if (!place_kept)
                set_stopped(s.path, s.length, true, s.stream);
            say("    (the end of " + s.path + " has been heard)");
        }
        if (!segs.empty() && segs.front().from <= now && !segs.front().sounded && !front_held()) {
            segs.front().sounded = true;
            begin_sound(segs.front().stream, segs.front().path, segs.front().start);
        }
        if (cur && cur->playing && !cur->ended && !cur->begun && segs.empty() &&
            (cur->handed || (!(cur->hold && cur->hold->load()) && !defer_begin))) {
            cur->begun = true;
            begin_sound(cur->id, cur->path, cur->pos);
        }
        // The stream's first sound is handed over: at once, or, behind the end of another
        // stream, its lead before that end is heard; never while a control holds it back.
        if (cur && cur->playing && !cur->dead && !cur->handed && !defer_begin &&
            !(cur->hold && cur->hold->load())) {
            const segment* before = nullptr;
            for (const segment& s : segs)
                if (s.stream != cur->id)
                    before = &s;
            if (cur->begun || before == nullptr || now + std::chrono::milliseconds(cur->lead) >= before->until)
                hand_over(before);
        }
    }
    void hand_over(const segment* before)
    {
        cur->handed = true;
        if (sounded_streams.count(cur->id) == 0)
            check_not_held(cur->id, cur->path, "is handed over");
        sounded_streams.insert(cur->id);
        if (before != nullptr) {
            end_passed[before->path] = {before->stream, ++seq};
            passed_at[before->stream] = seq;
            say("    (the first sound of " + cur->path + " is handed over as the end of " + before->path +
                " plays out)");
        }
    }
    void check_not_held(int stream, const std::string& path, const std::string& what)
    {
        if (stream == held_ahead && (starting_ahead || one_halts))
            fault(path + ", started ahead while a control given before was on its way, " + what +
                  " before the control " + (starting_ahead ? "has run" : "halts it"));
    }
    void begin_sound(int stream, const std::string& path, ms_t pos)
    {
        if (sounded_streams.count(stream) == 0)
            check_not_held(stream, path, "sounds");
        sounded_streams.insert(stream);
        sounds(path, pos);
    }
    void sounds(const std::string& path, ms_t pos)
    {
        say("    (" + path + " sounds from " + std::to_string(pos) + " ms)");
        events.push_back({event::sound, path, "", pos});
        if (now_visit.song == path) {
            now_visit.sounded_before = now_visit.sounded;
            now_visit.sounded = true;
            now_visit.began_at = pos;
            now_visit.listened_before = now_visit.listened;
        }
    }
    // What the listener hears now: a song, or nothing.
    std::string heard(clock_type::time_point now)
    {
        advance_to(now);
        if (!segs.empty())
            return segs.front().from <= now && segs.front().sounded ? segs.front().path : std::string();
        if (cur && cur->playing && cur->begun && !cur->ended)
            return cur->path;
        return {};
    }
    // Where the song is heard, or was last heard, now.
    ms_t heard_at(const std::string& path, clock_type::time_point now)
    {
        advance_to(now);
        for (const segment& s : segs)
            if (s.path == path)
                return std::clamp<ms_t>(s.length - since(now, s.until), 0, s.length);
        if (cur && cur->path == path && !cur->ended)
            return cur->pos;
        if (auto at = stopped_at.find(path); at != stopped_at.end())
            return at->second;
        return 0;
    }
    // Everything heard stops (a halt, a loss): each song's place is kept.
    void cut(clock_type::time_point now)
    {
        advance_to(now);
        // (One whose sound had not begun, behind another, stops where it would have begun.)
        for (const segment& s : segs) {
            if (s.from <= now)
                set_stopped(s.path, std::clamp<ms_t>(s.length - since(now, s.until), 0, s.length), true, s.stream);
            else
                set_stopped(s.path, s.start, false, s.stream);
            cut_ends[s.stream] = s.length - stopped_at[s.path];
        }
        if (!segs.empty())
            say("    (the end of " + segs.front().path + " is cut)");
        segs.clear();
        if (cur && cur->playing && cur->begun && !cur->ended)
            set_stopped(cur->path, cur->pos, false, cur->id);
    }
    // The stream playing hands over its last sound: its end is heard `tail` ms from now, or
    // after what is heard before it.
    void end_stream(clock_type::time_point now, ms_t tail)
    {
        stream& s = *cur;
        clock_type::time_point from = segs.empty() ? now : std::max(now, segs.back().until);
        // Not yet heard at all (a short song behind another's end): all of it is still to come.
        if (!s.begun)
            tail = s.length - s.pos;
        const ms_t start = s.pos;
        s.pos = s.length;
        s.ended = true;
        segs.push_back({s.id, s.path, s.length, from, from + std::chrono::milliseconds(tail), s.begun, start, s.hold});
        pending.end = true;
        pending.end_twice = s.id % 4 == 1;
        stamp_report();
        say("    (" + s.path + " hands over its last sound; its end is heard " + std::to_string(tail) + " ms later)");
    }
    // The stream open is replaced or closed: its sound stops; what the device holds of an end
    // already heard plays out, an end not begun is dropped.
    void cut_replaced(clock_type::time_point now)
    {
        advance_to(now);
        if (!cur)
            return;
        if (cur->playing && cur->begun && !cur->ended) {
            set_stopped(cur->path, cur->pos, false, cur->id);
        }
        // What it handed over before its sound began is dropped with it; a stream whose callback
        // ended, all of it handed over, plays out (unless a control holds its sound back).
        const int id = cur->id;
        const bool ended = cur->ended;
        std::erase_if(segs, [&](const segment& s) {
            return s.stream == id && !s.sounded && (!ended || (s.hold && s.hold->load()));
        });
    }
    // `taken`: the player is sure to take the loss (it plays the stream lost, and nothing of it
    // is on its way to the player). `told_at`: the device reports the loss only then (the player
    // may find it first by the end that played out); none: at once.
    void lose(clock_type::time_point now, int down_for, bool taken = false,
              std::optional<clock_type::time_point> told_at = std::nullopt)
    {
        // An end handed over and cut by the loss: the device tells that end lost, and what it
        // had not played of it.
        advance_to(now);
        for (const segment& s : segs)
            lost_ends[s.stream] =
                s.from <= now ? std::clamp<ms_t>(since(now, s.until), 0, s.length) : s.length - s.start;
        // Lost before anything past where it began to sound was heard: the listen of this start
        // is none (within a few ms, the player may judge either way).
        if (!now_visit.song.empty() && heard_at(now_visit.song, now) <= now_visit.began_at + 5)
            now_visit.listened = now_visit.listened_before;
        // Lost right where it began, not in its end playing out: it did not sound, unless it had
        // before.
        bool in_tail = false;
        for (const segment& s : segs)
            in_tail = in_tail || s.path == now_visit.song;
        if (taken && !now_visit.song.empty() && !in_tail && cur && cur->path == now_visit.song &&
            heard_at(now_visit.song, now) <= now_visit.began_at)
            now_visit.sounded = now_visit.sounded_before;
        cut(now);
        if (cur) {
            cur->playing = false;
            cur->dead = true;
            cur->died_in = changes;
        }
        down_calls = std::max(down_calls, down_for);
        ++failures;
        pending.loss = true;
        stamp_report();
        if (told_at) {
            report loss;
            loss.loss = true;
            loss.stream = pending.stream;
            loss.opens = pending.opens;
            pending.loss = false;
            later = {*told_at, loss};
        }
        events.push_back({event::loss, cur ? cur->path : std::string(), "", 0});
        say("    (the stream dies" + (down_for ? "; the device fails its next " + std::to_string(down_for) + " calls" : "") + ")");
    }

    // ---- checks of each listen ----
    void on_changed(const std::string& song)
    {
        say("  song_changed: " + song);
        events.push_back({event::changed, song, "", 0});
        check_visit(prev_visit);
        prev_visit = now_visit;
        // The stream started ahead is the song's own (not the stream of the song left, when a
        // Back goes to the song playing).
        const bool ahead = cur && cur->path == song && cur->playing && now_visit.song != song;
        // Its sound may have begun, and been cut, a moment before the player made it current (not
        // lost before the song left became current: that is the stream of an earlier visit).
        const bool ahead_sounded = cur && cur->path == song && now_visit.song != song &&
                                   (cur->id > now_visit.streams_before || cur->opened_ahead) &&
                                   sounded_streams.count(cur->id) > 0 && !(cur->dead && cur->died_in < changes);
        ++changes;
        now_visit = {song, ++seq};
        now_visit.streams_before = ahead ? cur->id - 1 : next_id;
        resume_at = 0;
        resume_in_tail = false;
        resume_loose = false;
        // Its sound cut (lost) before it became current: it resumes where it was cut, in its end.
        if (ahead_sounded && cur && cur->dead && stopped_at.count(song) > 0) {
            resume_at = stopped_at[song];
            resume_in_tail = true;
        }
        // The song started ahead, already heard, becomes current with its sound.
        if (heard(clock_type::now()) == song || ahead_sounded)
            now_visit.sounded = true;
    }
    // A song whose end was heard whole in its visit has that listen recorded: the end of a stream
    // of this visit (that of the visit before, left by a control that reached the player before
    // the end was heard, and whose halt came after it, is not this one's).
    void check_visit(visit& v)
    {
        if (v.song.empty() || v.checked)
            return;
        v.checked = true;
        auto heard_end = end_heard.find(v.song);
        if (!v.closed && heard_end != end_heard.end() && heard_end->second.second > v.start &&
            heard_end->second.first == latest_stream[v.song] && heard_end->second.first > v.streams_before &&
            heard_while_held_up.count(heard_end->second.first) == 0)
            fault("the end of " + v.song + " was heard, and no \"complete\" recorded for it");
    }
    void on_listen(const playertest::listen& l)
    {
        const std::string file = l.song.empty() ? "" : l.song.substr(1);
        say("  recorded \"" + l.action + "\" for " + file + " at " + std::to_string(l.seconds) + " s");
        events.push_back({event::listen, file, l.action, l.seconds});
        if (l.action == "pause" && file == now_visit.song) {
            now_visit.paused_seq = ++seq;
            now_visit.paused_time = clock_type::now();
        }
        if (l.action == "play" && file == now_visit.song)
            now_visit.played_at = ++seq;
        const auto now = clock_type::now();
        advance_to(now);
        if (file.empty()) {
            fault("\"" + l.action + "\" recorded for no song");
            return;
        }
        if (l.action == "play" || l.action == "volume up" || l.action == "volume down") {
            if (file != now_visit.song)
                fault("\"" + l.action + "\" recorded for " + file + " while " + now_visit.song + " is current");
            if (l.action == "play")
                check_visit(prev_visit);
            return;
        }
        // A leave comes after the move to the song left (the visit before), a jump before it.
        visit* v = &now_visit;
        if ((l.action == "skip" || l.action == "back") && prev_visit.song == file && !prev_visit.closed)
            v = &prev_visit;
        if (v->song != file) {
            fault("\"" + l.action + "\" recorded for " + file + ", which is not the song current");
            return;
        }
        if (!v->sounded)
            fault("\"" + l.action + "\" recorded for " + file + ", which did not sound since it became current");
        // Once the first sound of the song after it was handed over, a control acts on that song:
        // the song whose end plays out completes first.
        if (l.action != "complete" && !quitting && cur && cur->path != file && cur->handed && cur->playing &&
            !cur->dead && ends_in_visit(end_passed, file, *v) && segs_of(file))
            fault("\"" + l.action + "\" recorded for " + file + " after the first sound of " + cur->path +
                  " was handed over: the control is that song's, and " + file + " completes first");
        if (l.action == "pause")
            ;
        else if (v->closed)
            fault("\"" + l.action + "\" recorded for " + file + " after its listen ended already");
        else
            v->closed = true;
        const ms_t length = lengths[file];
        if (l.action == "complete") {
            // Its end was heard, or the first sound of the song after it was handed over as that
            // end played out (a control then completes it), or it resumed at its end: the device
            // had played all of it. An end the device lost is not heard.
            const bool heard = ends_in_visit(end_heard, file, *v);
            const bool passed = ends_in_visit(end_passed, file, *v);
            const bool at_its_end = (v == &now_visit && resume_at >= length) || v->sought_to_end;
            // (An end the device lost, and the next song, opened after it, sounds: the player may
            // take that as the end heard.)
            const bool next_sounds = lost_ends.count(latest_stream[file]) > 0 && cur && cur->path != file &&
                                     cur->id > latest_stream[file] && cur->handed && !cur->dead;
            // (A seek on its way to or past the song's end as the song became current: it was
            // made in that song, current for the player at the click.)
            const bool sought_there = seeking_to && *seeking_to >= length;
            if (!heard && !passed && !at_its_end && !next_sounds && !sought_there)
                fault("\"complete\" recorded for " + file + ", whose end was not heard");
            // (Taken: the song played again ends anew.)
            if (heard)
                end_heard[file].first = -1;
            if (passed)
                end_passed[file].first = -1;
            // (Completed by a control as its end played out: where its end was heard then, or its
            // length.)
            const ms_t from = heard || !passed ? length : heard_at(file, now) - 5;
            if (l.seconds < from / 1000 || l.seconds > length / 1000)
                fault("\"complete\" recorded for " + file + " at " + std::to_string(l.seconds) + " s, not at its " +
                      std::to_string(length / 1000) + " s");
            // The song's listen ended; played again, it is a new one.
            check_visit(*v);
            now_visit = {file, ++seq};
            // A stream of the next song started ahead as this end played out comes after it (it
            // may have sounded, even ended, before the player makes that song current).
            now_visit.streams_before = cur && cur->path != file ? std::min(next_id, cur->id - 1) : next_id;
            resume_at = 0;
            resume_in_tail = false;
            resume_loose = false;
            return;
        }
        const ms_t at = heard_at(file, now);
        // (An end that played out after the player read the place, or plays out still, moved on
        // since.)
        const auto heard_end_at = end_heard_time.find(file);
        const bool moved_on = place_read != clock_type::time_point{} &&
                              (segs_of(file) || (heard_end_at != end_heard_time.end() && heard_end_at->second >= place_read));
        const ms_t lag = moved_on ? std::max<ms_t>(0, since(place_read, now)) : 0;
        // (Sought to its end while stopped, the song is left there: the stream, which does not
        // seek past what it holds, stays where it was heard.)
        const bool left_at_end = v->sought_to_end && l.seconds == length / 1000;
        if ((l.seconds < (at - 5 - lag) / 1000 || l.seconds > (at + 5) / 1000) && !left_at_end)
            fault("\"" + l.action + "\" recorded for " + file + " at " + std::to_string(l.seconds) +
                  " s; it was heard up to " + std::to_string(at) + " ms");
    }
    // Whether the end of the song in `ends` is that of the visit's stream: the song's last stream,
    // opened in the visit (its end may have been heard before the song became current, the player
    // held up meanwhile: the stream started ahead for it is its own).
    bool ends_in_visit(const std::map<std::string, std::pair<int, long>>& ends, const std::string& file,
                       const visit& v)
    {
        const auto end = ends.find(file);
        return end != ends.end() && end->second.first == latest_stream[file] &&
               !(end->second.second <= v.start && end->second.first <= v.streams_before);
    }
    // Whether the end of the song still plays out.
    bool segs_of(const std::string& file)
    {
        for (const segment& s : segs)
            if (s.path == file)
                return true;
        return false;
    }
    void on_signal(bool playing)
    {
        shown_playing = playing;
        ++(playing ? playing_signals : paused_signals);
        say(playing ? "  signal: playing" : "  signal: paused");
    }
};

// The end of a stream as the device plays it out: played once it was heard whole (or no longer
// played out: halted, sought, replaced; the listener stays where a halt left him), lost with what
// it had not played. Read at one moment, as
// the outputs read theirs: a loss between two separate reads would read as an end still playing
// with nothing left to hear.
class end_played_out : public AudioOutput::PlayOut
{
public:
    end_played_out(std::shared_ptr<world> w, int stream) : w_(std::move(w)), stream_(stream) {}
    Reading read(bool place = true) const override
    {
        (void)place;
        std::lock_guard guard(w_->m);
        const auto now = clock_type::now();
        w_->place_read = now;
        w_->advance_to(now);
        Reading r;
        const world::segment* s = playing_out();
        if (s != nullptr) {
            r.state = State::Playing;
            r.untilHeard = std::max(0.001, std::chrono::duration<double>(s->until - now).count());
            r.unplayed = s->from <= now ? std::chrono::duration<double>(s->until - now).count()
                                        : double(s->length - s->start) / 1000.0;
            r.unheard = r.unplayed;
        } else {
            const auto lost = w_->lost_ends.find(stream_);
            r.state = lost != w_->lost_ends.end() ? State::Lost : State::Heard;
            r.unplayed = lost != w_->lost_ends.end() ? double(lost->second) / 1000.0 : 0.0;
            // (Halted, the listener stays where the halt left him.)
            const auto cut = w_->cut_ends.find(stream_);
            r.unheard = cut != w_->cut_ends.end() ? double(cut->second) / 1000.0 : r.unplayed;
        }
        return r;
    }
    State state() const override { return read(false).state; }
    double untilHeard() const override { return read(false).untilHeard; }
    double unplayed() const override { return read(false).unplayed; }

private:
    // Under the world's lock.
    const world::segment* playing_out() const
    {
        for (const world::segment& s : w_->segs)
            if (s.stream == stream_)
                return &s;
        return nullptr;
    }
    std::shared_ptr<world> w_;
    int stream_;
};

// The player's renderer over the world's device.
class sim_renderer : public core2::audio_renderer
{
public:
    sim_renderer(std::function<void()> on_finished, std::shared_ptr<world> w)
        : audio_renderer(std::move(on_finished)), w_(std::move(w))
    {
        std::lock_guard guard(w_->m);
        w_->renderer = this;
    }
    ~sim_renderer() override
    {
        std::lock_guard guard(w_->m);
        w_->renderer = nullptr;
    }
    // Reports what the device did, as its audio thread would: outside the world's lock.
    // A stream opened or moved since the device did it reports nothing of the one before; a loss
    // is the device's, and reaches a stream moved since (its restart fails), not one opened since.
    void emit(const world::report& r)
    {
        std::lock_guard guard(report_);
        if (r.end && stream() == r.stream) {
            finished();
            if (r.end_twice)
                finished();
        }
        if (r.loss && opens_.load() == r.opens)
            lost();
    }
    // Under the world's lock.
    void stamp(world::report& r)
    {
        std::lock_guard guard(report_);
        r.stream = stream();
        r.opens = opens_.load();
    }

    bool open(const std::string& path) override
    {
        take_grant(false);
        return call("open " + path, [&](clock_type::time_point now) {
            tried_again("open " + path);
            if (w_->devices_pending)
                w_->fault("the player opened " + path + " while the sound devices were still being found");
            // A stream opened behind an end: that end is told whole (only the last stream of the
            // device drifts).
            for (world::segment& s : w_->segs)
                if (s.late > 0) {
                    s.until -= std::chrono::milliseconds(s.late);
                    s.late = 0;
                }
            w_->bogus_after_halt = 0;
            const bool ahead = w_->cur && w_->cur->playing && w_->cur->ended;
            w_->cut_replaced(now);
            w_->cur.reset();
            started_ = false;
            w_->next_hold.reset();
            {
                std::lock_guard guard(report_);
                ++opens_;
                begin_stream();
            }
            if (fails()) {
                // The output is gone with the graph: the next song opened plays at full scale.
                w_->device_volume.reset();
                return false;
            }
            if (!w_->device_volume)
                w_->device_volume = 1.0;
            world::stream s;
            s.id = ++w_->next_id;
            s.path = path;
            s.length = w_->lengths[path];
            s.opened_ahead = ahead;
            w_->latest_stream[path] = s.id;
            w_->cur = s;
            w_->events.push_back({world::event::opened, path, "", 0});
            return true;
        });
    }
    bool play() override
    {
        take_grant(true);
        return call("play", [&](clock_type::time_point now) {
            tried_again("play");
            if (w_->cur && w_->cur->playing) {
                output_failed_ = true;
                w_->say("    (the stream plays already: the output refuses to start it)");
                return false;
            }
            if (fails() || !w_->cur)
                return false;
            if (w_->fail_plays > 0) {
                --w_->fail_plays;
                ++w_->failures;
                w_->retry_forbidden = true;
                w_->forbidden_why = "after it failed";
                output_failed_ = true;
                w_->say("    (the stream does not start)");
                return false;
            }
            w_->cur->playing = true;
            w_->failures_at_play = w_->failures;
            started_ = true;
            w_->cur->hold = std::exchange(w_->next_hold, nullptr);
            w_->cur->lead = w_->hand_lead_ms;
            // (The player gives a hold to a song it starts ahead only.)
            w_->starting_ahead = std::exchange(w_->controls_before_start, false) && w_->cur->hold;
            if (w_->starting_ahead)
                w_->held_ahead = w_->cur->id;
            w_->advance_to(now);
            w_->starting_ahead = false;
            // A short song started behind the end of another hands over all of it at once.
            if (!w_->cur->begun && !w_->cur->ended && w_->cur->length < 1000 && !w_->segs.empty())
                w_->end_stream(now, 0);
            return true;
        });
    }
    void pause() override { halt("pause", false); }
    void stop() override { halt("stop", true); }
    bool seek(std::int64_t ms) override
    {
        bool moved = true;
        call("seek " + std::to_string(ms), [&](clock_type::time_point now) {
            if (!w_->cur)
                return true;
            // At or past its end the song is not sought: the stream stays where it was.
            if (ms >= w_->cur->length) {
                moved = false;
                w_->say("    (at or past the song's end: not moved)");
                return true;
            }
            // Sought while it plays: heard before the seek is heard for good (for a loss after it).
            if (w_->cur->playing && w_->cur->begun && w_->cur->path == w_->now_visit.song) {
                world::visit& v = w_->now_visit;
                const ms_t at = w_->heard_at(w_->cur->path, now);
                v.sounded_before = v.sounded_before || (v.sounded && at > v.began_at);
                v.listened_before = v.listened_before || (v.listened && at > v.began_at);
                v.began_at = std::clamp<ms_t>(ms, 0, w_->cur->length);
            }
            // The end that plays out is that stream's no more; nor is an end heard already (told
            // as the seek reached the device, and played before it took the seek): the stream plays
            // again from the place sought, and ends anew.
            std::erase_if(w_->segs, [&](const world::segment& s) { return s.stream == w_->cur->id; });
            if (auto heard = w_->end_heard.find(w_->cur->path);
                heard != w_->end_heard.end() && heard->second.first == w_->cur->id)
                heard->second.first = -1;
            w_->cur->pos = std::clamp<ms_t>(ms, 0, w_->cur->length);
            w_->cur->ended = false;
            w_->bogus_after_halt = 0;
            {
                std::lock_guard guard(report_);
                begin_stream();
            }
            // A stream that plays is started again at the place sought: one the device lost
            // does not start, and is reported lost (a loss of the stream before it is not).
            if (started_ && w_->cur->dead) {
                w_->pending.loss = true;
                w_->stamp_report();
            }
            // Not playing, the song resumes there.
            if (!w_->cur->playing) {
                w_->set_stopped(w_->cur->path, w_->cur->pos, false);
            }
            w_->advance_to(now);
            return true;
        });
        return moved;
    }
    std::int64_t length() override
    {
        std::lock_guard guard(w_->m);
        return w_->cur ? w_->cur->length : -1;
    }
    std::int64_t position() override
    {
        std::lock_guard guard(w_->m);
        w_->place_read = clock_type::now();
        return w_->cur ? w_->cur->pos : 0;
    }
    // Behind what was handed over by the end that still plays out.
    std::int64_t heard_position() override
    {
        std::lock_guard guard(w_->m);
        w_->place_read = clock_type::now();
        if (!w_->cur)
            return 0;
        const ms_t at = w_->heard_at(w_->cur->path, w_->place_read);
        // (Seconds off, as the player expects of such a reading; none near the end of the song.)
        const bool bogus = !w_->cur->playing && w_->bogus_after_halt > 0 && at + w_->bogus_after_halt <= w_->cur->length;
        return bogus ? at + w_->bogus_after_halt : at;
    }
    void set_volume(double v) override
    {
        call("volume " + std::to_string(v), [&](clock_type::time_point) {
            if (w_->device_volume)
                w_->device_volume = v;
            return true;
        });
    }
    double until_heard() override
    {
        std::lock_guard guard(w_->m);
        const auto now = clock_type::now();
        w_->advance_to(now);
        if (w_->segs.empty())
            return 0.0;
        world::segment& last = w_->segs.back();
        auto until = last.until;
        if (!last.asked) {
            last.asked = true;
            // Now and then the end of the stream playing is longer than the device first tells.
            if (w_->late_ok && w_->cur && w_->cur->id == last.stream && last.stream % 4 != 0) {
                last.late = 2 + last.stream % 4;
                last.until += std::chrono::milliseconds(last.late);
            }
        } else {
            return std::chrono::duration<double>(until - now).count();
        }
        return std::chrono::duration<double>(until - now).count();
    }
    void hold_back(std::shared_ptr<const std::atomic<bool>> hold) override
    {
        std::lock_guard guard(w_->m);
        w_->next_hold = std::move(hold);
    }
    // The stream open has handed its first sound to the device (this device tells it of any
    // moment asked as of now).
    bool sounding_at(std::chrono::steady_clock::time_point) override
    {
        std::lock_guard guard(w_->m);
        w_->advance_to(clock_type::now());
        return w_->cur && w_->cur->playing && !w_->cur->dead && w_->cur->handed;
    }
    std::shared_ptr<const AudioOutput::PlayOut> play_out() override
    {
        std::lock_guard guard(w_->m);
        return std::make_shared<end_played_out>(w_, w_->cur ? w_->cur->id : 0);
    }
    bool output_pending() const override
    {
        ++w_->pending_asked;
        return w_->devices_pending.load();
    }
    void close() override
    {
        call("close", [&](clock_type::time_point now) {
            w_->cut_replaced(now);
            w_->device_volume.reset();
            w_->cur.reset();
            started_ = false;
            return true;
        });
    }
    bool output_failed() const override { return output_failed_; }

private:
    bool fails()
    {
        if (w_->down_calls > 0) {
            --w_->down_calls;
            ++w_->failures;
            w_->retry_forbidden = true;
            w_->forbidden_why = "after it failed";
            output_failed_ = true;
            w_->say("    (the output fails)");
            return true;
        }
        output_failed_ = false;
        return false;
    }
    // A call that reaches the device after a control that asks for a song to play was given is
    // that control's (once).
    // (Not the player's own start of the next song behind the end of the one playing.)
    void take_grant(bool play)
    {
        std::lock_guard guard(w_->m);
        const bool ahead = w_->cur && (play ? w_->cur->opened_ahead : w_->cur->playing && w_->cur->ended);
        if (!ahead && std::exchange(w_->retry_granted, false))
            w_->retry_forbidden = false;
    }
    void tried_again(const std::string& name)
    {
        if (w_->retry_forbidden && !w_->retry_unchecked)
            w_->fault("the player tried the output (" + name + ") " + w_->forbidden_why +
                      ", with no control that asked it to");
    }
    void halt(const std::string& name, bool rewind)
    {
        call(name, [&](clock_type::time_point now) {
            w_->cut(now);
            started_ = false;
            if (w_->cur) {
                w_->cur->playing = false;
                if (rewind)
                    w_->cur->pos = 0;
            }
            return true;
        });
    }
    // Every call: a fault armed for it first (the stream's end or its loss reported just as the
    // call reaches the device, a call that does not come back), then what it does.
    template <class Action> bool call(const std::string& name, Action action)
    {
        world::report reported;
        bool result;
        {
            std::unique_lock guard(w_->m);
            const auto now = clock_type::now();
            w_->advance_to(now);
            w_->say("    device: " + name);
            if (std::exchange(w_->end_at_call, false) && w_->cur && w_->cur->playing && w_->cur->begun &&
                !w_->cur->ended) {
                w_->say("    (as the call comes:)");
                w_->end_stream(now, w_->cur->length - w_->cur->pos);
            }
            if (std::exchange(w_->loss_at_call, false) && w_->cur && w_->cur->playing) {
                w_->say("    (as the call comes:)");
                w_->lose(now, w_->down_after_loss);
            }
            reported = w_->take_report();
        }
        emit(reported);
        {
            std::unique_lock guard(w_->m);
            const bool start_ahead = name == "play" && w_->next_hold;
            if (w_->hang_armed && (!w_->hang_halt_only || name == "pause") &&
                (!w_->hang_start_ahead_only || start_ahead)) {
                w_->hang_armed = false;
                w_->hanging = true;
                w_->released = false;
                w_->say("    (the call hangs)");
                w_->cv.notify_all();
                const bool ending = !w_->segs.empty();
                // Released by the test, or once the end playing out has been heard (bounded: a
                // test that forgets it fails rather than hangs).
                const bool back = w_->cv.wait_for(guard, 60s, [&] { return w_->released; });
                if (!back)
                    w_->fault("a hung call was never released (the test's own fault)");
                w_->hanging = false;
                w_->place_kept = false;
                w_->say("    (the call comes back)");
                // A halt held up: what the device reads as its position afterwards is what it had
                // been handed, seconds ahead of what was heard.
                if (name == "pause" && w_->cur)
                    w_->bogus_after_halt = 1500 + (w_->next_id % 5) * 700;
                // An end that played on while the halt was held up (to its last sound, maybe): the
                // player keeps the place of the click, the listener heard on to the halt.
                if (name == "pause" && ending)
                    w_->resume_loose = true;
            }
            result = action(clock_type::now());
            if (std::exchange(w_->lose_after_call, false) && w_->cur && w_->cur->playing) {
                w_->say("    (as the call comes back, the end before it heard:)");
                w_->lost_after_heard = {w_->now_visit.song, w_->cur->path};
                w_->lose(clock_type::now(), 0);
            }
            reported = w_->take_report();
        }
        emit(reported);
        return result;
    }

    std::shared_ptr<world> w_;
    bool output_failed_ = false;
    bool started_ = false; // as the renderer knows it: started, not halted since
    std::mutex report_;
    std::atomic<std::uint64_t> opens_{0};
};

void world::stamp_report()
{
    if (renderer != nullptr)
        renderer->stamp(pending);
}

// ---- the test's model of what the listener expects ----

// The queue as the user sees it: the songs of the list played so far, which Back returns to.
// At the list's live end the song playing is the last one kept: a Back goes to the one before.
struct queue_model
{
    std::vector<std::string> list;
    std::size_t taken_to = 0; // the songs handed out of the list
    std::vector<std::string> kept;
    std::size_t pos = 0;

    void jump(std::vector<std::string> songs, std::size_t row)
    {
        list = std::move(songs);
        if (list.empty()) {
            kept.clear();
            taken_to = pos = 0;
            return;
        }
        kept = {list[row]};
        taken_to = row + 1;
        pos = 0;
    }
    std::string current() const
    {
        if (pos < kept.size())
            return kept[pos];
        return taken_to > 0 ? list[taken_to - 1] : std::string();
    }
    std::optional<std::string> next() const
    {
        if (!kept.empty() && pos + 1 < kept.size())
            return kept[pos + 1];
        if (taken_to < list.size())
            return list[taken_to];
        return std::nullopt;
    }
    std::optional<std::string> back() const
    {
        return kept.empty() || pos == 0 ? std::nullopt : std::optional<std::string>(kept[pos - 1]);
    }
    void move_next()
    {
        if (!kept.empty() && pos + 1 < kept.size()) {
            ++pos;
            return;
        }
        kept.push_back(list[taken_to++]);
        ++pos;
    }
    void move_back() { --pos; }
};

// Whether the kernel tells the system call a thread of this process is in: how the test knows that
// a control given from another thread is on its way (its caller waits for the player's answer).
bool kernel_tells_waits()
{
    static const bool tells = [] {
        std::ifstream file("/proc/self/task/" + std::to_string(::gettid()) + "/syscall");
        std::string line;
        return std::getline(file, line) && !line.empty();
    }();
    return tells;
}

std::uint64_t seed_from_environment()
{
    if (const char* seed = std::getenv("TAVROLINDE_PLAYER_SEED"))
        return std::strtoull(seed, nullptr, 10);
    return 20261214;
}

int steps_from_environment()
{
    if (const char* steps = std::getenv("TAVROLINDE_PLAYER_STEPS"))
        return std::max(1, std::atoi(steps));
    return 3000;
}

} // namespace

namespace {

// One player's life, from its first list to its quit.
class episode
{
public:
    enum class act { play, pause, skip, back, seek, jump, volume, loss, listen, found };
    enum class moment { now, mid, last, tail, next_first };

    episode(std::mt19937_64& random, int& long_hangs) : random_(random), long_hangs_(long_hangs)
    {
        w_ = std::make_shared<world>();
        std::shared_ptr<world> w = w_;
        core2::register_renderer(sim_kind, [w](std::function<void()> on_finished) {
            return std::make_unique<sim_renderer>(std::move(on_finished), w);
        });
        core2::action_log::instance().set_poster([w](std::unique_ptr<core2::sequential_command> cmd) {
            if (auto* l = dynamic_cast<core2::add_listen_command*>(cmd.get())) {
                std::unique_lock guard(w->m);
                // Now and then the next song's first sound is not out yet when the control comes.
                const bool defer = l->action == "complete" && w->stall_armed && w->stall_defer;
                if (defer)
                    w->defer_begin = true;
                struct undefer
                {
                    world* w;
                    bool on;
                    ~undefer()
                    {
                        if (on)
                            w->defer_begin = false;
                    }
                } undo{w.get(), defer};
                w->on_listen({l->song, l->seconds, l->kind_name, l->action, l->mode_name});
                if (l->action != "complete" || !std::exchange(w->stall_armed, false))
                    return;
                // Only a song started ahead of this end, its sound not held back yet, waits for the
                // control (a song at the end of its list has none).
                const std::string ended = l->song.empty() ? std::string() : l->song.substr(1);
                const std::shared_ptr<const std::atomic<bool>> hold =
                    w->cur && w->cur->playing && w->cur->path != ended ? w->cur->hold : nullptr;
                if (!hold || hold->load())
                    return;
                w->stalled = true;
                w->say("    (the player takes the end as heard: a control comes now)");
                w->cv.notify_all();
                // The hold is set from the control's thread without a word: looked at every ms,
                // for a bounded time (a control that never comes is the test's fault).
                const auto until = clock_type::now() + 30s;
                const auto let_go = [&] {
                    return w->stall_released || w->stopping || (!w->stall_until_released && hold->load());
                };
                while (!let_go() && clock_type::now() < until)
                    w->cv.wait_for(guard, 1ms);
                if (!hold->load() && !w->stall_released && !w->stopping)
                    w->fault("the control that came as the player took the end as heard did not hold back the song "
                             "started ahead (or none came: the test's own fault)");
                if (!w->stall_until_released && hold->load())
                    w->keep_ahead_silent(w->stall_halts);
                w->stalled = false;
            }
        });
        // A call held up until the end playing out has been heard comes back then.
        releaser_ = std::thread([w] {
            std::unique_lock guard(w->m);
            while (!w->stopping) {
                if (w->hanging && !w->released && w->hang_how == world::release::when_heard) {
                    const auto now = clock_type::now();
                    w->advance_to(now);
                    if (!w->segs.empty()) {
                        const auto until = w->segs.back().until;
                        w->cv.wait_until(guard, until);
                    } else if (!w->heard_out) {
                        // The device answers a moment after the end has been heard.
                        w->heard_out = now + 20ms;
                    } else if (now >= *w->heard_out) {
                        w->heard_out.reset();
                        // The device loses the song after the end, which it played, as the held-up
                        // call comes back.
                        if (std::exchange(w->lose_when_heard, false))
                            w->lose_after_call = true;
                        w->released = true;
                        w->cv.notify_all();
                    } else {
                        const auto until = *w->heard_out;
                        w->cv.wait_until(guard, until);
                    }
                    continue;
                }
                w->cv.wait(guard);
            }
        });
        player_ = std::make_unique<core2::music_player>();
        player_->connect_paused([w] {
            std::lock_guard guard(w->m);
            w->on_signal(false);
        });
        player_->connect_playing([w] {
            std::lock_guard guard(w->m);
            w->on_signal(true);
        });
        player_->connect_song_changed([this, w] {
            const std::string now = player_->current_song().file_name;
            world::report reported;
            sim_renderer* r;
            {
                std::lock_guard guard(w->m);
                w->on_changed(now);
                // The stream dies just as the song becomes current.
                if (std::exchange(w->loss_at_change, false) && w->cur && w->cur->playing) {
                    w->say("    (as the song becomes current:)");
                    w->lose(clock_type::now(), w->down_after_loss, true);
                }
                reported = w->take_report();
                r = w->renderer;
            }
            if (r != nullptr)
                r->emit(reported);
        });
        // The moment the step's control is queued, given (and read what it is given for) before.
        player_->on_control_queued([this] {
            std::lock_guard guard(w_->m);
            if (std::this_thread::get_id() == control_thread_)
                events_at_queued_ = w_->events.size();
        });
        player_->create_renderer(sim_kind);
        // Now and then the player begins while the sound devices are still being found: they are
        // found some steps later.
        if (uniform(0, 2) == 0) {
            pending_steps_ = uniform(1, 10);
            w_->devices_pending = true;
        }
        begin_step(-1);
        control_context c;
        c.pending = w_->devices_pending;
        jump_to_new_list(true);
        settle();
        check(act::jump, c);
    }
    ~episode()
    {
        release_hangs();
        // Shut down before it is deleted: a thread stuck past the player's bound (an episode that
        // ended on a fault may leave one) keeps the player, which must then outlive the process.
        if (player_) {
            player_->shutdown();
            if (player_->left_running())
                (void)player_.release();
        }
        player_.reset();
        {
            std::lock_guard guard(w_->m);
            w_->stopping = true;
        }
        w_->cv.notify_all();
        releaser_.join();
        core2::action_log::instance().set_poster({});
        core2::register_renderer(sim_kind, {});
    }

    std::vector<std::string> trail()
    {
        std::lock_guard guard(w_->m);
        return {w_->trail.begin(), w_->trail.end()};
    }
    std::vector<std::string> take_faults()
    {
        std::lock_guard guard(w_->m);
        return std::exchange(w_->faults, {});
    }

    // One step: a moment reached, then an action at it, perhaps with a device fault armed.
    void step(int number)
    {
        begin_step(number);
        const std::string song = player_->current_song().file_name;
        // While paused the listener mostly plays again (not while the devices are being found, where
        // a Play only waits).
        const int pick =
            !player_->is_playing() && pending_steps_ == 0 && uniform(0, 1) == 0 ? 0 : uniform(0, 99);
        act a = pick < 12 ? act::play
                : pick < 28 ? act::pause
                : pick < 42 ? act::skip
                : pick < 54 ? act::back
                : pick < 66 ? act::seek
                : pick < 73 ? act::jump
                : pick < 80 ? act::volume
                : pick < 90 ? act::loss
                            : act::listen;
        // The sound devices are found at last.
        if (pending_steps_ > 0 && --pending_steps_ == 0)
            a = act::found;
        moment mo = moment::now;
        if (sounding_now(song)) {
            const int m = uniform(0, 99);
            mo = m < 12 ? moment::now : m < 27 ? moment::mid : m < 52 ? moment::last : m < 80 ? moment::tail : moment::next_first;
        }
        // A fault armed before the moment meets the next song's open or start, or the call held
        // up while the end plays out; one armed at the moment meets the control's first call.
        const int fault = uniform(0, 99);
        bool held_up = false, stall = false, busy = false, early = false, loss_once_heard = false;
        const bool halting = a == act::pause || a == act::skip || a == act::back || a == act::seek || a == act::jump;
        {
            std::lock_guard guard(w_->m);
            if (fault < 8) {
                w_->down_calls = uniform(1, 4);
                w_->say("  (the output will fail its next " + std::to_string(w_->down_calls) + " opens or starts)");
            } else if (fault < 13) {
                w_->fail_plays = 1;
                w_->say("  (the next stream will not start)");
            } else if (fault < 19 && (mo == moment::tail || mo == moment::next_first)) {
                w_->loss_at_change = true;
                w_->down_after_loss = uniform(0, 1) ? 0 : uniform(1, 3);
                w_->say("  (the stream will die as the next song becomes current)");
            } else if (fault < 27 && mo == moment::tail && a == act::loss) {
                // The player's thread is held up in the start of the next song ahead until the end
                // has been heard; the device loses that song as the start comes back: the loss
                // reaches the player before it takes the end.
                loss_once_heard = true;
                w_->hang_armed = true;
                w_->hang_halt_only = false;
                w_->hang_start_ahead_only = true;
                w_->hang_how = world::release::when_heard;
                w_->lose_when_heard = true;
                w_->say("  (the next song's start will be held up until the end has been heard, and the song lost "
                        "then)");
            } else if (fault < 27 && mo == moment::tail && a != act::listen && a != act::loss) {
                held_up = true;
                w_->hang_armed = true;
                w_->hang_halt_only = false;
                w_->hang_how = world::release::when_heard;
                w_->say("  (the next call will be held up until the end has been heard)");
            } else if (fault >= 62 && fault < 82 && mo == moment::tail && halting) {
                stall = true;
                w_->stall_armed = true;
                w_->stall_released = false;
                w_->stall_defer = uniform(0, 1) == 0;
                w_->stall_until_released = false;
                // (Next may find no song after the one started ahead, a seek is made in the song
                // that ends.)
                w_->stall_halts = a == act::pause || a == act::back || a == act::jump;
                w_->say("  (the control will come as the player takes the end as heard)");
            } else if (fault >= 82 && fault < 92 && mo == moment::tail && a != act::listen && a != act::loss &&
                       a != act::volume) {
                // The player's thread is busy with a volume change whose call the device holds up
                // until the end has been heard: the control waits behind it.
                busy = true;
                w_->hang_armed = true;
                w_->hang_halt_only = false;
                w_->hang_how = world::release::when_heard;
                w_->say("  (a volume change will keep the player busy until the end has been heard)");
            } else if (fault >= 92 && mo == moment::tail && halting && kernel_tells_waits()) {
                // The player's thread is busy with a volume change whose call the device holds up
                // as the song's end is reported: the control is given before the player takes that
                // end, and reaches it once the next song has been started ahead.
                early = true;
                w_->hang_armed = true;
                w_->hang_halt_only = false;
                w_->hang_how = world::release::on_answer;
                w_->say("  (a volume change will keep the player busy until the control has been given)");
            }
        }
        const bool ends_tail = a == act::pause || a == act::seek || a == act::jump || a == act::loss;
        unsure_step_ = stall || busy || held_up || early || loss_once_heard;
        loss_once_heard_ = loss_once_heard;
        {
            std::lock_guard guard(w_->m);
            w_->late_ok = (a == act::listen || a == act::volume || a == act::play) && !unsure_step_;
            // The next song started behind an end hands its first sound over as that end is heard,
            // a while before, or at once (where the player's thread is held up, or a control
            // comes as it takes the end, as that end is heard).
            const int lead = uniform(0, 2);
            w_->hand_lead_ms =
                unsure_step_ || lead == 0 ? 0 : lead == 1 ? uniform(1, int(long_tail_ms)) : 1 << 20;
        }
        std::thread busy_with, first_control, letting_go;
        std::atomic<bool> busy_done{false};
        // The player's thread busy with a volume change, its call held up by the device.
        auto keep_busy = [&] {
            {
                std::lock_guard guard(w_->m);
                w_->user_volume = 0.5;
            }
            busy_with = std::thread([this, &busy_done] {
                player_->set_volume(0.5);
                busy_done = true;
            });
            test_support::poll_until(
                [&] {
                    std::lock_guard guard(w_->m);
                    return w_->hanging || busy_done.load();
                },
                10s, 1ms);
        };
        if (early)
            keep_busy();
        no_barrier_ = stall;
        reach(mo, early ? taken_tail_ms : (ends_tail && !held_up && !stall) || busy ? long_tail_ms : 0);
        no_barrier_ = false;
        if (stall) {
            // Until the player stops in the "complete" record (or took the end without waiting).
            const bool met = test_support::poll_until(
                [&] {
                    std::lock_guard guard(w_->m);
                    return w_->stalled || !w_->stall_armed;
                },
                10s, 1ms);
            bool stalled;
            {
                std::lock_guard guard(w_->m);
                if (!met)
                    w_->stall_armed = false;
                stalled = w_->stalled;
            }
            if (stalled && uniform(0, 1) == 0 && kernel_tells_waits())
                give_while_stalled(song, first_control, letting_go);
        }
        if (busy)
            keep_busy();
        if (early)
            give_before_end(a, song, first_control, letting_go);
        if (a != act::loss && a != act::listen && a != act::found && !held_up && !stall && !busy && !early) {
            std::lock_guard guard(w_->m);
            if (fault >= 27 && fault < 42 && mo == moment::last) {
                w_->end_at_call = true;
                w_->say("  (the end will be reported as the control reaches the device)");
            } else if (fault >= 42 && fault < 50) {
                w_->loss_at_call = true;
                w_->down_after_loss = uniform(0, 1) ? 0 : uniform(1, 3);
                w_->say("  (the stream will die as the control reaches the device)");
            } else if (fault >= 50 && fault < 62 && (a == act::pause || (long_hangs_ > 0 && fault == 50))) {
                if (a != act::pause)
                    --long_hangs_;
                w_->hang_armed = true;
                w_->hang_halt_only = a == act::pause;
                w_->hang_how = world::release::on_answer;
                w_->say(a == act::pause ? "  (the device will hold up the next call)"
                                        : "  (the device will hold up the next call beyond the player's bound)");
            }
        }
        const control_context c = act_on(a);
        for (std::thread* t : {&letting_go, &first_control, &busy_with})
            if (t->joinable())
                t->join();
        settle();
        check(a, c);
    }

    // The player's thread is held up before it takes the end of `song`: the step's control is given
    // then, after a Back given from another thread first when it moves nothing (there is no song
    // before, and the song was not heard past 10 s), which leaves it to the step's control to halt
    // the next song started ahead. Once they are on their way, the player's thread goes on, takes
    // the end and starts the next song ahead, and the device holds up that start until the end has
    // been heard.
    void give_before_end(act a, const std::string& song, std::thread& first_control, std::thread& letting_go)
    {
        const bool back_first = !queue_.back() && length_of(song) < 9000;
        const bool given = !back_first || give_from_another_thread("Back", [this] { player_->back(); }, first_control);
        // (A Back with a song before goes to it, or to the start of the song heard past 10 s.)
        const bool halts = a != act::back || queue_.back().has_value();
        letting_go = once_given([this, given, halts, song](bool on_way) {
            // (The player's thread still held up, the end of the song reported before the controls.)
            if (on_way && given && w_->hanging && w_->cur && w_->cur->path == song && w_->cur->ended) {
                w_->controls_before_start = true;
                w_->one_halts = halts;
            }
            w_->hang_armed = true;
            w_->hang_halt_only = false;
            w_->hang_start_ahead_only = true;
            w_->hang_how = world::release::when_heard;
            w_->released = true;
        });
    }

    // The player's thread is stopped as it takes the end of `song` as heard, the next song started
    // ahead: a seek made in `song` is given first, from another thread, and the step's control
    // after it. The seek reaches the player once that song has ended, and does nothing: it leaves
    // it to the step's control to halt the song started ahead. The player's thread goes on once
    // both are on their way.
    void give_while_stalled(const std::string& song, std::thread& first_control, std::thread& letting_go)
    {
        {
            std::lock_guard guard(w_->m);
            w_->stall_until_released = true;
        }
        const ms_t to = uniform(0, int(length_of(song)));
        const bool given = give_from_another_thread("seek to " + std::to_string(to) + " ms",
                                                    [this, to] { player_->seek(to); }, first_control);
        letting_go = once_given([this, given](bool on_way) {
            if (on_way && given)
                w_->keep_ahead_silent(w_->stall_halts);
            w_->stall_released = true;
        });
    }

    // A control given from `caller`, a thread of its own: true once it is on its way (given, not
    // run), as its caller waits for the player's answer.
    bool give_from_another_thread(const std::string& name, std::function<void()> control, std::thread& caller)
    {
        say("  " + name + ", from another thread");
        auto id = std::make_shared<std::atomic<pid_t>>(0);
        caller = std::thread([id, control = std::move(control)] {
            *id = static_cast<pid_t>(::gettid());
            control();
        });
        const bool on_way = test_support::poll_until(
            [&] { return *id != 0 && test_support::waits_on_futex_with_bound(*id); }, 10s, 1ms);
        if (!on_way)
            fault("the " + name + " given from another thread was not seen waiting for the player's answer");
        return on_way;
    }

    // A thread that, once the step's control given on this thread is on its way (its caller waits
    // for the player's answer), or was not seen so within a bound, does `then` under the world's
    // lock, told which.
    std::thread once_given(std::function<void(bool)> then)
    {
        giving_ = false;
        return std::thread([this, then = std::move(then), caller = static_cast<pid_t>(::gettid())] {
            const bool on_way = test_support::poll_until(
                [&] { return giving_.load() && test_support::waits_on_futex_with_bound(caller); }, 10s, 1ms);
            std::lock_guard guard(w_->m);
            then(on_way);
            w_->say(on_way ? "    (the control waits for its answer: the player goes on)"
                           : "    (the control was not seen waiting for its answer: the player goes on)");
            w_->cv.notify_all();
        });
    }

    void quit()
    {
        release_hangs();
        say("quit");
        {
            std::lock_guard guard(w_->m);
            w_->quitting = true;
        }
        const auto began = clock_type::now();
        player_->shutdown();
        const auto took = clock_type::now() - began;
        std::lock_guard guard(w_->m);
        if (took >= answer_bound)
            w_->fault("the quit was not answered within the player's bound");
        if (player_->left_running())
            w_->fault("the player was left running at its quit");
        // The song playing at the quit is paused, heard to its end or not.
        w_->check_visit(w_->prev_visit);
    }

private:
    // What the step's control found, for the checks once the player has settled.
    struct control_context
    {
        std::string song;
        bool was_playing = false;
        bool was_paused_shown = false;
        ms_t heard_before = 0;
        bool in_tail = false;
        bool moved_before = false, lost_before = false;
        int tail_stream = 0;
        std::size_t events_from = 0;
        // ... and the events as the song current was found announced, before that song was read:
        // a change recorded from then on may have come before the click.
        std::size_t events_at_song = 0;
        std::optional<std::string> next, back;
        bool back_seeks = false, back_unsure = false;
        ms_t seek_to = -1;
        bool faults_armed = false;
        ms_t resume = 0;
        bool resume_in_tail = false;
        bool resume_loose = false;
        bool listened = false;
        int stopped_by = 0;
        long seq_at_act = 0;
        // The sound devices were still being found as the control came, and the player waited
        // for them to play the song current.
        bool pending = false, awaiting = false;
        // The first sound of the song after the end that played out had been handed over by the
        // time the control came back (the control then acts on that song).
        bool passed = false;
        // The song current resumes at its end (sought there, or paused as its end was heard): it
        // is passed over as it plays (completed, if it sounded).
        bool at_end = false;
    };

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    void begin_step(int number)
    {
        std::lock_guard guard(w_->m);
        // What happened after the last step's checks (an end heard once the player had settled)
        // is followed in this one.
        w_->events.erase(w_->events.begin(),
                         w_->events.begin() + std::ptrdiff_t(std::min(replayed_, w_->events.size())));
        replayed_ = 0;
        raced_ = false;
        w_->say(number < 0 ? std::string("a new player:") : "step " + std::to_string(number) + ":");
        step_began_ = clock_type::now();
        w_->lost_after_heard.reset();
        failures_at_step_ = w_->failures;
        playing_signals_at_step_ = w_->playing_signals;
    }
    void say(const std::string& line)
    {
        std::lock_guard guard(w_->m);
        w_->say(line);
    }
    void fault(const std::string& what)
    {
        std::lock_guard guard(w_->m);
        w_->fault(what);
    }
    // Reports what the device did, as its audio thread would.
    void emit()
    {
        world::report reported;
        sim_renderer* r;
        {
            std::lock_guard guard(w_->m);
            reported = w_->take_report();
            r = w_->renderer;
        }
        if (r != nullptr)
            r->emit(reported);
    }
    // The player's thread has done what was handed to it.
    void barrier()
    {
        const auto began = clock_type::now();
        player_->create_renderer(sim_kind);
        if (clock_type::now() - began >= answer_bound)
            fault("the player did not answer within its bound");
    }
    bool sounding_now(const std::string& song)
    {
        std::lock_guard guard(w_->m);
        return !song.empty() && w_->heard(clock_type::now()) == song && w_->cur && w_->cur->path == song &&
               !w_->cur->ended && w_->segs.empty();
    }
    // The listener listens: the song playing advances by `ms`, and may hand over its last sound,
    // whose end is then heard `tail` ms later.
    void listen(ms_t ms, ms_t tail)
    {
        const bool playing = player_->is_playing();
        {
            std::lock_guard guard(w_->m);
            const auto now = clock_type::now();
            w_->advance_to(now);
            w_->next_tail_ms = tail;
            if (w_->cur && w_->cur->playing && w_->cur->begun && !w_->cur->ended && w_->segs.empty()) {
                if (!playing)
                    w_->fault("the listener hears " + w_->cur->path + " while the player is paused");
                w_->say("  [listens " + std::to_string(ms) + " ms]");
                // (Once the player has started it: before, it may still take it as held back.)
                if (ms > 0 && w_->cur->path == w_->now_visit.song && w_->cur->id > w_->now_visit.streams_before &&
                    w_->now_visit.played_at > 0)
                    w_->now_visit.listened = true;
                w_->cur->pos = std::min(w_->cur->length, w_->cur->pos + ms);
                if (w_->cur->pos >= w_->cur->length)
                    w_->end_stream(now, tail);
            }
        }
        emit();
    }
    // The device's audio thread: a stream sought or started at its end hands it over now, and a
    // loss to be told later is told once its time has come.
    void tick()
    {
        std::optional<world::report> told;
        sim_renderer* r;
        {
            std::lock_guard guard(w_->m);
            const auto now = clock_type::now();
            w_->advance_to(now);
            if (w_->cur && w_->cur->playing && w_->cur->begun && !w_->cur->ended && w_->segs.empty() &&
                w_->cur->pos >= w_->cur->length)
                w_->end_stream(now, 2);
            if (w_->later && now >= w_->later->first) {
                told = w_->later->second;
                w_->later.reset();
                w_->say("    (the device tells the loss)");
            }
            r = w_->renderer;
        }
        emit();
        if (told && r != nullptr)
            r->emit(*told);
    }
    ms_t left_of(const std::string& song)
    {
        std::lock_guard guard(w_->m);
        return w_->cur && w_->cur->path == song ? w_->cur->length - w_->cur->pos : 0;
    }

    // At the song's end, `long_tail` (if any) is how long its end is heard.
    void reach(moment mo, ms_t long_tail)
    {
        const std::string song = player_->current_song().file_name;
        const ms_t left = left_of(song);
        switch (mo) {
        case moment::now:
            return;
        case moment::mid:
            listen(uniform(0, int(left / 2)), 0);
            say("  [in the middle of " + song + "]");
            return;
        case moment::last:
            listen(std::max<ms_t>(0, left - uniform(1, 30)), 0);
            say("  [in the last moment of " + song + "]");
            return;
        case moment::tail: {
            const ms_t tail = long_tail > 0 ? long_tail : uniform(1, 8);
            listen(left, tail);
            bool held;
            {
                std::lock_guard guard(w_->m);
                held = w_->hang_armed || w_->hanging || no_barrier_;
            }
            if (!held)
                barrier();
            say("  [as the end of " + song + " plays out]");
            return;
        }
        case moment::next_first: {
            listen(left, uniform(0, 8));
            const bool moved = test_support::poll_until(
                [&] {
                    tick();
                    if (!player_->is_playing())
                        return true;
                    const std::string now = player_->current_song().file_name;
                    std::lock_guard guard(w_->m);
                    return now != song && w_->heard(clock_type::now()) == now;
                },
                10s, 1ms);
            if (!moved)
                fault("the song after " + song + " never began");
            // Stopped instead (at the end of the list, or by a fault): the player's thread is done
            // stopping, the output it closes closed, before a fault is armed for the control's
            // call, which would otherwise meet that close.
            if (!player_->is_playing())
                barrier();
            say("  [as the song after " + song + " begins]");
            return;
        }
        }
    }

    control_context act_on(act a)
    {
        control_context c;
        {
            std::vector<world::event> events;
            {
                std::lock_guard guard(w_->m);
                events = w_->events;
            }
            bool control_moved = false;
            replay(events, act::listen, control_moved, c.moved_before, c.lost_before);
        }
        // The song current is the one announced (a song made current a moment ago is announced
        // once the player has counted it: a control clicked then is made in it).
        test_support::poll_until(
            [&] {
                const std::string now = player_->current_song().file_name;
                std::lock_guard guard(w_->m);
                c.events_at_song = w_->events.size();
                return now == w_->now_visit.song;
            },
            10s, 1ms);
        c.song = player_->current_song().file_name;
        c.was_playing = player_->is_playing();
        c.next = queue_.next();
        c.back = queue_.back();
        {
            std::lock_guard guard(w_->m);
            const auto now = clock_type::now();
            c.was_paused_shown = !w_->shown_playing;
            c.events_from = w_->events.size();
            c.heard_before = w_->heard_at(c.song, now);
            c.resume = w_->resume_at;
            c.at_end = w_->now_visit.song == c.song && !c.song.empty() &&
                       (w_->now_visit.sought_to_end || w_->resume_at >= w_->lengths[c.song]);
            c.resume_in_tail = w_->resume_in_tail;
            c.resume_loose = w_->resume_loose;
            // (Listened to once the player had started it: a song it makes current as the control
            // comes is held back for the control, though its first sound may be out.)
            c.listened = w_->now_visit.song == c.song && w_->now_visit.listened && w_->now_visit.played_at > 0;
            c.seq_at_act = w_->seq;
            c.stopped_by = stopped_by_;
            c.pending = w_->devices_pending;
            c.awaiting = awaiting_;
            // Stopped since the last step's checks: at the end of the list (as by the user, when
            // nothing failed meanwhile), or not known.
            if (!c.was_playing && c.stopped_by == not_stopped) {
                std::string completed_last;
                for (const world::event& e : w_->events) {
                    if (e.kind == world::event::listen && e.action == "complete")
                        completed_last = e.song;
                    if (e.kind == world::event::changed)
                        completed_last.clear();
                }
                const bool ended_list = !c.song.empty() && completed_last == c.song;
                c.stopped_by = ended_list && w_->failures == failures_at_step_ ? by_user : not_known;
            }
            // A control that asks for a song to play may try the output again, once.
            // (A Play while playing may find the player stopped meanwhile.)
            if (a == act::play || a == act::skip || a == act::back || a == act::seek || a == act::jump)
                w_->retry_granted = true;
            for (const world::segment& s : w_->segs)
                if (s.path == c.song) {
                    c.in_tail = true;
                    c.tail_stream = s.stream;
                }
            w_->retry_unchecked = unsure_step_ || w_->hang_armed;
            c.faults_armed = w_->end_at_call || w_->loss_at_call || w_->hang_armed || w_->down_calls > 0 ||
                             w_->fail_plays > 0 || w_->loss_at_change;
        }
        const ms_t length = length_of(c.song);
        switch (a) {
        case act::play:
            control("Play", [&] { player_->play(); });
            break;
        case act::pause: {
            const ms_t took = control("Pause", [&] { player_->pause(); });
            // Shown at once, whatever the device does meanwhile.
            bool shown;
            {
                std::lock_guard guard(w_->m);
                shown = !w_->shown_playing;
            }
            if (player_->is_playing() || !shown)
                fault("a Pause that is not shown once it returns");
            if (took >= answer_bound.count())
                fault("a Pause answered only when the player's bound ran out");
            break;
        }
        case act::skip:
            control("Next", [&] { player_->skip(); });
            break;
        case act::back:
            c.back_seeks = c.was_playing && c.heard_before > 10000;
            c.back_unsure = c.in_tail && c.heard_before > 10000 - long_tail_ms - 100 && c.heard_before < 10100;
            control("Back", [&] { player_->back(); });
            if (c.back_seeks || c.back_unsure)
                sought(c.song, 0);
            break;
        case act::seek: {
            const int where = uniform(0, 9);
            const ms_t to = where < 2 ? 0
                            : where < 6 ? std::max<ms_t>(0, length - uniform(1, 300))
                            : where < 7 ? length
                                        : uniform(0, int(std::max<ms_t>(1, length)));
            c.seek_to = to;
            // (Sought to its end, the song may complete as the seek runs.)
            long visit;
            {
                std::lock_guard guard(w_->m);
                visit = w_->now_visit.start;
                if (to >= length && w_->now_visit.song == c.song)
                    w_->now_visit.sought_to_end = true;
                w_->seeking_to = to;
            }
            control("seek to " + std::to_string(to) + " ms", [&] { player_->seek(to); });
            {
                std::lock_guard guard(w_->m);
                w_->seeking_to.reset();
            }
            // The song resumes where sought, also when its sound does not go on (sought to its end
            // as it plays, before its end, its stream does not move: it resumes where it stops).
            sought(c.song, std::min(to, length), !c.was_playing || c.in_tail || to < length, visit);
            break;
        }
        case act::jump:
            jump_to_new_list(uniform(0, 1) == 0);
            break;
        case act::volume: {
            const double v = uniform(0, 100) / 100.0;
            {
                std::lock_guard guard(w_->m);
                w_->user_volume = v;
            }
            control("volume " + std::to_string(v), [&] { player_->set_volume(v); });
            break;
        }
        case act::loss: {
            if (loss_once_heard_) {
                // Until the start held up came back, or the end was heard with none to hold up.
                const bool done = test_support::poll_until(
                    [&] {
                        std::lock_guard guard(w_->m);
                        w_->advance_to(clock_type::now());
                        return !w_->hanging && (!w_->hang_armed || w_->segs.empty()) && !w_->lose_after_call;
                    },
                    10s, 1ms);
                if (!done)
                    fault("the start held up until the end was heard never came back");
                break;
            }
            {
                std::lock_guard guard(w_->m);
                const auto now = clock_type::now();
                w_->advance_to(now);
                // As the end of the song shown plays out, the device may tell the loss only later:
                // the player may find it by that end first.
                std::optional<clock_type::time_point> told_at;
                if (!w_->segs.empty() && w_->segs.front().path == w_->now_visit.song && uniform(0, 1) == 0)
                    told_at = w_->segs.front().until + 50ms;
                if (w_->cur && w_->cur->playing) {
                    w_->lose(now, uniform(0, 1) ? 0 : uniform(1, 3), true, told_at);
                    if (told_at)
                        w_->say("    (the device tells the loss only once the end would have been heard)");
                }
            }
            emit();
            break;
        }
        case act::found: {
            // (A player waiting for them looks again and again meanwhile.)
            const int asked = w_->pending_asked;
            if (c.awaiting && !test_support::poll_until([&] { return w_->pending_asked > asked; }, 10s, 1ms))
                fault("the player waiting for the sound devices did not look whether they were found");
            {
                std::lock_guard guard(w_->m);
                w_->devices_pending = false;
                // Waiting, the song may be opened now; paused, nothing may be.
                if (c.awaiting) {
                    w_->retry_granted = true;
                } else {
                    w_->retry_forbidden = true;
                    w_->forbidden_why = "once the sound devices were found, though paused";
                }
            }
            int paused_shown;
            {
                std::lock_guard guard(w_->m);
                paused_shown = w_->paused_signals;
            }
            say("  (the sound devices have been found)");
            // (Sought to its end, the last song of the list is passed over: the player stops.)
            if (c.awaiting && !test_support::poll_until(
                                  [&] {
                                      if (player_->is_playing())
                                          return true;
                                      std::lock_guard guard(w_->m);
                                      return w_->failures != failures_at_step_ ||
                                             (c.at_end && w_->paused_signals != paused_shown);
                                  },
                                  10s, 1ms))
                fault(c.song + ", waiting for the sound devices, did not play once they were found");
            break;
        }
        case act::listen:
            listen(uniform(0, 3000), uniform(0, 8));
            break;
        }
        {
            std::lock_guard guard(w_->m);
            const auto passed = w_->passed_at.find(c.tail_stream);
            c.passed = c.in_tail && passed != w_->passed_at.end();
        }
        release_hangs();
        return c;
    }

    // `visit`: the start of the song's visit as the seek was given; a seek to the end that
    // completed the song (the list at its end, it stays current, at its start) leaves no place.
    // The song may also have completed as the seek was given, the seek running after it: the
    // song, current still, then stands at its end, where the seek put it.
    void sought(const std::string& song, ms_t to, bool place = true, long visit = -1)
    {
        const std::string now = player_->current_song().file_name;
        const ms_t stands_at = player_->is_playing() ? -1 : player_->position();
        std::lock_guard guard(w_->m);
        if (visit >= 0 && w_->now_visit.start != visit && to >= w_->lengths[song] && stands_at < to)
            return;
        if (place && !song.empty() && now == song && w_->now_visit.song == song &&
            !(w_->cur && w_->cur->path == song && w_->cur->playing)) {
            w_->set_stopped(song, to, false);
            w_->place_kept = w_->hanging;
        }
        if (!song.empty() && w_->now_visit.song == song)
            w_->now_visit.sought_to_end = to >= w_->lengths[song];
    }

    void jump_to_new_list(bool play)
    {
        // Now and then a list with nothing to play.
        const int kind_of_list = uniform(0, 99);
        const int n = kind_of_list < 76 ? uniform(30, 60) : kind_of_list < 94 ? uniform(1, 4) : 0;
        std::vector<std::string> files;
        std::vector<core2::song_metadata> songs;
        {
            std::lock_guard guard(w_->m);
            for (int i = 0; i < n; ++i) {
                const std::string file = "l" + std::to_string(lists_) + "s" + std::to_string(i) + ".mp3";
                files.push_back(file);
                songs.push_back(song(file));
                const int kind = uniform(0, 99);
                // Some shorter than a second, some about the 10 s past which Back goes to the start.
                w_->lengths[file] = kind < 12 ? uniform(200, 900) : kind < 30 ? uniform(9000, 12000) : uniform(2000, 25000);
            }
        }
        ++lists_;
        jump_played_ = play;
        const std::size_t row = n == 0 ? 0 : std::size_t(uniform(0, std::min(3, n - 1)));
        new_list_ = files;
        new_row_ = row;
        auto* list = new playertest::memory_source(
            std::vector<core2::song_metadata>(songs.begin() + std::ptrdiff_t(row), songs.end()));
        control("double-click on row " + std::to_string(row) + " of a list of " + std::to_string(n),
                [&] { player_->jump(list); });
        if (files.empty()) {
            // Nothing becomes current, nothing is announced: the queue is empty from here on, after
            // what the old list did before the double-click reached the player.
            std::vector<world::event> events;
            {
                std::lock_guard guard(w_->m);
                events = w_->events;
            }
            bool control_moved = false, moved = false, lost = false;
            replay(events, act::listen, control_moved, moved, lost);
            queue_.jump({}, 0);
            std::lock_guard guard(w_->m);
            w_->check_visit(w_->prev_visit);
            w_->prev_visit = std::exchange(w_->now_visit, {});
            w_->resume_at = 0;
            w_->resume_in_tail = false;
            w_->resume_loose = false;
        }
        if (play) {
            {
                std::lock_guard guard(w_->m);
                w_->retry_granted = true;
            }
            control("Play", [&] { player_->play(); });
        }
    }

    // A control, answered within the player's bound unless a device call it waits on is held up.
    template <class Call> ms_t control(const std::string& name, Call call)
    {
        {
            std::lock_guard guard(w_->m);
            w_->say("  " + name);
            events_at_control_ = w_->events.size();
            events_at_queued_ = events_at_control_;
            control_thread_ = std::this_thread::get_id();
        }
        const auto began = clock_type::now();
        giving_ = true;
        call();
        giving_ = false;
        const ms_t took = since(began, clock_type::now());
        bool held;
        {
            std::lock_guard guard(w_->m);
            held = w_->hanging && w_->hang_how == world::release::on_answer;
        }
        if (!held && took >= answer_bound.count())
            fault(name + " was not answered: the caller gave up after the player's bound");
        return took;
    }

    void release_hangs()
    {
        std::lock_guard guard(w_->m);
        w_->hang_armed = false;
        w_->hang_start_ahead_only = false;
        w_->released = true;
        w_->stall_armed = false;
        w_->stall_released = true;
        w_->cv.notify_all();
    }

    ms_t length_of(const std::string& song)
    {
        std::lock_guard guard(w_->m);
        auto at = w_->lengths.find(song);
        return at == w_->lengths.end() ? 0 : at->second;
    }

    // Until the player has done what it was handed, and what is shown is heard.
    void settle()
    {
        release_hangs();
        tick();
        barrier();
        std::string shown, heard;
        bool playing = false, signalled = false, play_recorded = true;
        // What the player's thread was doing as it all looked settled (a song it was making
        // current as its end was heard) has been done too: settled again after that.
        bool settled = false;
        for (int round = 0; round < 2; ++round) {
            if (round > 0)
                barrier();
            settled = test_support::poll_until(
            [&] {
                tick();
                shown = player_->current_song().file_name;
                playing = player_->is_playing();
                std::lock_guard guard(w_->m);
                signalled = w_->shown_playing;
                heard = w_->heard(clock_type::now());
                // The song heard has sounded since it became current: its "play" was recorded
                // then (also one whose sound a control on its way held back, once that control ran).
                play_recorded = shown.empty() || (w_->now_visit.song == shown && w_->now_visit.played_at > 0);
                // An end longer than told is heard whole before the next step.
                for (const world::segment& s : w_->segs)
                    if (s.late > 0)
                        return false;
                // A song started ahead whose whole sound was handed over before it became current
                // is heard to its end first: the player then moves on from it.
                if (playing && w_->cur && w_->cur->path == shown && w_->cur->opened_ahead && w_->cur->ended &&
                    !w_->segs.empty())
                    return false;
                return playing == signalled && (playing ? heard == shown && play_recorded : heard.empty());
            },
            10s, 1ms);
            if (!settled)
                break;
        }
        std::lock_guard guard(w_->m);
        // Nothing armed for this step outlives it, but a device that stays down.
        w_->end_at_call = w_->loss_at_call = w_->loss_at_change = false;
        w_->lose_when_heard = w_->lose_after_call = false;
        w_->controls_before_start = false;
        w_->one_halts = false;
        w_->held_ahead = 0;
        w_->fail_plays = 0;
        w_->retry_granted = false;
        w_->retry_unchecked = false;
        if (settled && playing) {
            w_->retry_forbidden = false;
            // The song plays at the volume the user set last.
            if (w_->user_volume && w_->device_volume && std::abs(*w_->device_volume - *w_->user_volume) > 1e-9)
                w_->fault(shown + " plays at volume " + std::to_string(*w_->device_volume) + " where " +
                          std::to_string(*w_->user_volume) + " was set");
        }
        if (settled)
            return;
        if (playing != signalled)
            w_->fault(std::string("the player is ") + (playing ? "playing" : "paused") + " and its window was told " +
                      (signalled ? "playing" : "paused"));
        else if (playing && heard != shown)
            w_->fault(shown + " is shown playing while the listener hears " + (heard.empty() ? "nothing" : heard));
        else if (playing)
            w_->fault(shown + " is heard, and no \"play\" was recorded for it since it became current");
        else
            w_->fault("the player is paused on " + shown + " while the listener hears " + heard);
    }

    // Follows the song moves of the step's events not seen yet: each the end of a song heard
    // (after its "complete") or the control's.
    bool replay(const std::vector<world::event>& events, act a, bool& control_moved, bool& moved, bool& lost,
                bool at_end = false)
    {
        for (; replayed_ < events.size(); ++replayed_) {
            const world::event& e = events[replayed_];
            if (e.kind == world::event::loss)
                lost = true;
            if (e.kind == world::event::listen && e.action == "complete") {
                completed_ = e.song;
                // The song's end was heard before the control reached the player (at the end of
                // the list, it stays current): the control acts on what followed.
                if (a != act::listen && !control_moved && e.song == queue_.current())
                    raced_ = true;
            }
            if (e.kind != world::event::changed)
                continue;
            moved = true;
            if (!completed_.empty() && completed_ == queue_.current() && queue_.next() == e.song) {
                queue_.move_next();
                completed_.clear();
                // The song's end was heard before the control reached the player: it acts on the
                // song after.
                raced_ = raced_ || (a != act::listen && !control_moved);
                continue;
            }
            if (!control_moved && (a == act::play || a == act::found) && at_end && queue_.next() == e.song) {
                queue_.move_next();
                control_moved = true;
                continue;
            }
            if (!control_moved && a == act::skip && queue_.next() == e.song) {
                queue_.move_next();
                control_moved = true;
                continue;
            }
            if (!control_moved && a == act::back && queue_.back() == e.song) {
                queue_.move_back();
                control_moved = true;
                continue;
            }
            if (!control_moved && a == act::jump && !new_list_.empty() && e.song == new_list_[new_row_]) {
                queue_.jump(new_list_, new_row_);
                control_moved = true;
                continue;
            }
            fault("the song changed from " + queue_.current() + " to " + e.song + ", which nothing asked for");
            return false;
        }
        return true;
    }

    // The step's song moves and positions against what the listener asked for.
    void check(act a, const control_context& c)
    {
        std::vector<world::event> events;
        bool control_moved = false, moved = c.moved_before, lost = c.lost_before, followed = true;
        std::string current;
        // The song current changes a moment before the change is announced: what was announced
        // catches up with it.
        test_support::poll_until(
            [&] {
                current = player_->current_song().file_name;
                {
                    std::lock_guard guard(w_->m);
                    events = w_->events;
                }
                followed = replay(events, a, control_moved, moved, lost, c.at_end);
                return !followed || current == queue_.current();
            },
            10s, 1ms);
        if (!followed)
            return;
        // The song's end heard as the control was given: it acts on what followed.
        for (const world::event& e : events)
            if (e.kind == world::event::listen && e.action == "complete" && e.song == c.song)
                raced_ = true;
        if (!raced_) {
            if (a == act::skip && c.next && !control_moved)
                fault("Next did not move on from " + c.song);
            if (a == act::back && c.back && !c.back_seeks && !c.back_unsure && !control_moved)
                fault("Back did not go back from " + c.song + " (heard to " + std::to_string(c.heard_before) + " ms)");
            if (a == act::back && c.back_seeks && !c.back_unsure && control_moved)
                fault("Back went to the song before although " + c.song + " was heard past 10 s");
            if (a == act::jump && !control_moved && !new_list_.empty())
                fault("a double-click did not make the list's song current");
        }
        if (current != queue_.current()) {
            fault(current + " is current where " + queue_.current() + " is expected");
            return;
        }
        const bool playing = player_->is_playing();
        // Where a stopped player shows the song resumes.
        const ms_t place = playing ? 0 : player_->position();
        std::lock_guard guard(w_->m);
        // Where the song's sound began in this step: first, and since the action.
        std::optional<ms_t> first, first_since, last_since;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const world::event& e = events[i];
            if (e.kind != world::event::sound || e.song != current)
                continue;
            if (!first)
                first = e.value;
            if (i >= c.events_from && !first_since)
                first_since = e.value;
            if (i >= c.events_from)
                last_since = e.value;
        }
        const bool changed = moved && !(a == act::back && c.back_seeks && !control_moved);
        if (playing && changed && first && *first != 0 && !(a == act::seek && control_moved == false))
            w_->fault(current + " began at " + std::to_string(*first) + " ms, not at its start");
        std::optional<ms_t> began = first_since;
        if ((a == act::play || a == act::found) && !c.was_playing && !moved && playing && began && !lost &&
            !c.resume_loose) {
            const ms_t slack = c.resume_in_tail ? 50 + since(step_began_, clock_type::now()) : 2;
            if (*began < c.resume - slack || *began > c.resume + slack)
                w_->fault(current + " resumed at " + std::to_string(*began) + " ms; it was to resume at " +
                          std::to_string(c.resume) + " ms");
        }
        // A seek made in the song whose end plays out, once the first sound of the song after it was
        // handed over, is dropped: the song is not heard again.
        if (a == act::seek && c.passed)
            for (std::size_t i = c.events_from; i < events.size(); ++i)
                if (events[i].kind == world::event::sound && events[i].song == c.song)
                    w_->fault("the seek made in " + c.song + " as the song after it sounded was not dropped: " +
                              c.song + " plays again from " + std::to_string(events[i].value) + " ms");
        listener_checks(a, c, control_moved, playing, place, current, events);
        if (c.faults_armed || lost || moved || !playing || current != c.song)
            return;
        // The end that played out is halted by a seek as by any control: the song is heard where
        // sought at once.
        if ((a == act::seek || (a == act::back && c.back_seeks)) && c.in_tail && !c.passed)
            for (const world::segment& s : w_->segs)
                if (s.stream == c.tail_stream && s.from <= clock_type::now())
                    w_->fault("the end of " + current + " plays on after the " + (a == act::seek ? "seek" : "Back") +
                              " instead of the song where asked");
        // A seek while playing, and a Back past 10 s, go where asked at once.
        ms_t expected = -1;
        if (a == act::seek && c.seek_to < length_of_locked(current))
            expected = c.seek_to;
        if (a == act::back && c.back_seeks && !c.back_unsure)
            expected = 0;
        if (expected < 0)
            return;
        began = last_since;
        const ms_t at = began ? *began : (w_->cur && w_->cur->path == current ? w_->cur->pos : -1);
        if (at >= 0 && at != expected)
            w_->fault(current + " plays from " + std::to_string(at) + " ms after the " + (a == act::seek ? "seek" : "Back") +
                      "; " + std::to_string(expected) + " ms was asked");
    }
    ms_t length_of_locked(const std::string& song) { return w_->lengths[song]; }

    // How the player stopped, as the listener saw it happen: by the user (a Pause, the end of the
    // list, a new list), by the sound output (a stream lost, an open or a start failed), or not known.
    // (Or it waits for the sound devices to be found, to play.)
    enum stopped_by_t { not_stopped, by_user, by_output, not_known, awaiting_devices };

    // What the listener notices of the step besides the song heard (under the world's lock).
    void listener_checks(act a, const control_context& c, bool control_moved, bool playing, ms_t place,
                         const std::string& current, const std::vector<world::event>& events)
    {
        // A failure stops the player in its step, or later: the next song that failed as it was
        // started ahead stops it once the end before it has been heard.
        const bool failed_now = w_->failures != failures_at_step_;
        const bool failed = failed_now || w_->failures != w_->failures_at_play;
        // The end of the list: a song completed stays current, stopped (nothing moved after it).
        std::string completed_last;
        for (const world::event& e : events) {
            if (e.kind == world::event::listen && e.action == "complete")
                completed_last = e.song;
            if (e.kind == world::event::changed)
                completed_last.clear();
        }
        const bool ended_list = !current.empty() && completed_last == current;
        if (a == act::play && playing && w_->playing_signals == playing_signals_at_step_)
            w_->fault("a Play was not answered with `playing`");
        // (The place kept loosely is taken by the song resumed.)
        if ((a == act::play || a == act::found) && playing)
            w_->resume_loose = false;
        // While the sound devices are being found nothing plays; once they have been, the song
        // that waited for them plays, and the player says so, unless it was paused meanwhile.
        if (c.pending && a != act::found && playing)
            w_->fault("the player plays " + current + " while the sound devices are still being found");
        if (a == act::found && c.awaiting && !failed_now && !(c.at_end && current == c.song)) {
            if (!playing)
                w_->fault(current + ", waiting for the sound devices, did not play once they were found");
            else if (w_->playing_signals == playing_signals_at_step_)
                w_->fault(current + " played once the sound devices were found, and the window was not told");
        }
        // A loss of the song after an end the device played: that end's song completes, and the
        // player stops on the song lost.
        if (w_->lost_after_heard) {
            const auto& [ended, lost_song] = *w_->lost_after_heard;
            bool completed = false;
            for (std::size_t i = c.events_from; i < events.size(); ++i)
                completed = completed || (events[i].kind == world::event::listen &&
                                          events[i].action == "complete" && events[i].song == ended);
            if (!completed || current != lost_song || playing)
                w_->fault("the device lost " + lost_song + " once it had played the end of " + ended + ": " +
                          ended + " was to complete and the player to stop on " + lost_song + " (it is " +
                          (playing ? "playing " : "stopped on ") + current + ")");
        }
        if (a == act::found && !c.awaiting) {
            if (playing)
                w_->fault("the player, paused while the sound devices were being found, played " + current +
                          " once they were");
            for (std::size_t i = c.events_from; i < events.size(); ++i)
                if (events[i].kind == world::event::opened)
                    w_->fault("the player, paused while the sound devices were being found, opened " +
                              events[i].song + " once they were");
        }
        if (c.was_playing && !playing && a != act::pause && a != act::jump && !failed && !ended_list && !raced_)
            w_->fault("the player stopped on " + current + " with nothing to stop it");
        // (Resumed at its end, the last song of the list is passed over: the list ends, and it
        // stays current at its start, unheard.)
        if ((a == act::play || (a == act::found && c.awaiting)) && c.at_end && current == c.song && !playing &&
            !failed_now && !w_->devices_pending && w_->now_visit.song == c.song) {
            w_->resume_at = 0;
            w_->now_visit.sought_to_end = false;
        }
        if (!c.was_playing && a == act::play && !playing && !failed_now && !ended_list && !current.empty() &&
            !c.pending && !(c.at_end && current == c.song))
            w_->fault("a Play did not play " + current);
        if ((a == act::skip || a == act::back) && control_moved && !failed_now && !raced_ && c.stopped_by == by_output &&
            !playing)
            w_->fault("a " + std::string(a == act::skip ? "Next" : "Back") +
                      " while the output had stopped the player did not play " + current);
        // Paused by the user (a Pause, the end of the list), a Next or Back only moves the list:
        // the song moved to waits for a Play.
        if ((a == act::skip || a == act::back) && control_moved && !c.was_playing && c.stopped_by == by_user && playing)
            w_->fault("a " + std::string(a == act::skip ? "Next" : "Back") + " while the user had paused the player played " +
                      current);
        // A song listened to is left with its listen recorded.
        if ((a == act::skip || a == act::back) && control_moved && c.listened && !raced_ && !unsure_step_) {
            bool recorded = false;
            for (std::size_t i = c.events_from; i < events.size(); ++i)
                if (events[i].kind == world::event::listen && events[i].song == c.song &&
                    events[i].action == (a == act::skip ? "skip" : "back"))
                    recorded = true;
            if (!recorded)
                w_->fault(c.song + " was listened to and left by " + (a == act::skip ? "Next" : "Back") +
                          " with no listen recorded");
        }
        // ... and one listened to and paused has that listen recorded (or its end, heard first).
        if (a == act::pause && c.was_playing && c.listened && !raced_ && !unsure_step_) {
            bool recorded = false;
            for (std::size_t i = c.events_from; i < events.size(); ++i)
                if (events[i].kind == world::event::listen && events[i].song == c.song &&
                    (events[i].action == "pause" || events[i].action == "complete"))
                    recorded = true;
            if (!recorded)
                w_->fault(c.song + " was listened to and paused with no listen recorded");
        }
        // A seek is made in the song current at the click: not in the song after, should that one
        // have become current first (unless it had as the seek was given). The player makes the song
        // after current a moment before the test hears of it: a seek given once the song's
        // "complete" was recorded may have been given in the song after. The click is before the
        // seek is queued: what was recorded until then may have come before it, from the moment
        // the test read the song current.
        bool changed_first = false;
        for (std::size_t i = c.events_at_song; i < std::min(events_at_queued_, events.size()); ++i)
            changed_first = changed_first || events[i].kind == world::event::changed ||
                            (events[i].kind == world::event::listen && events[i].action == "complete" &&
                             events[i].song == c.song);
        if (a == act::seek && c.seek_to > 0 && playing && current != c.song && w_->cur && w_->cur->path == current &&
            !w_->cur->ended && w_->cur->pos != 0 && !changed_first)
            w_->fault("the seek made in " + c.song + " moved " + current + " to " + std::to_string(w_->cur->pos) + " ms");
        // Made in the song after, the player stopped on it, the seek leaves it where sought: it
        // resumes there, or at its start (the seek dropped).
        if (a == act::seek && current != c.song && changed_first && !playing && w_->now_visit.song == current)
            w_->resume_loose = true;
        // A Pause that reaches the player once the end of the song has been heard (its thread was
        // held up) ends the song: it does not stay on it, at its end.
        // (A Pause that reached it before, whose halt came after the end, pauses it at its end.)
        if (a == act::pause && c.was_playing && !playing && current == c.song && w_->now_visit.song == current) {
            auto heard_end = w_->end_heard.find(current);
            const world::visit& v = w_->now_visit;
            // (... or within a moment of its end: who came first is not known.)
            const bool paused_first = v.paused_seq > c.seq_at_act && heard_end != w_->end_heard.end() &&
                                      (v.paused_seq < heard_end->second.second ||
                                       v.paused_time < w_->end_heard_time[current] + 10ms);
            if (heard_end != w_->end_heard.end() && heard_end->second.first == w_->latest_stream[current] &&
                heard_end->second.second > w_->now_visit.start && heard_end->second.first > w_->now_visit.streams_before &&
                !paused_first)
                w_->fault("a Pause left " + current + " current, its end heard, without ending it");
        }
        // A Play on a list with nothing to play shows no place.
        if ((a == act::play || (a == act::jump && jump_played_)) && current.empty() && !playing && place != 0)
            w_->fault("a Play with nothing to play left the place at " + std::to_string(place) + " ms");
        // How the player stands now.
        if (playing)
            stopped_by_ = not_stopped;
        else if (a == act::pause)
            stopped_by_ = by_user;
        else if (a == act::play && !c.was_playing && failed_now)
            stopped_by_ = by_output; // (also when it came at the end of the list)
        else if (ended_list)
            stopped_by_ = by_user;
        else if (failed_now || (c.was_playing && failed))
            stopped_by_ = a == act::jump ? not_known : by_output;
        else if (a == act::jump)
            stopped_by_ = by_user;
        else if (c.stopped_by == by_output)
            stopped_by_ = a == act::play ? not_known : by_output;
        else if (c.stopped_by == by_user || c.stopped_by == not_stopped)
            stopped_by_ = by_user;
        else
            stopped_by_ = not_known;
        // While the devices are being found: a Play (or a new list played) waits for them, a Pause
        // stops waiting, a new list with nothing to play stops; a new list not played waits as the
        // player did (a song moved to waits in the stead of the one left).
        if (c.pending) {
            if (a == act::found || a == act::pause || current.empty())
                awaiting_ = false;
            else if (a == act::play || (a == act::jump && jump_played_))
                awaiting_ = true;
        }
        if (w_->devices_pending)
            stopped_by_ = awaiting_ ? awaiting_devices : by_user;
    }

    std::mt19937_64& random_;
    int& long_hangs_;
    std::shared_ptr<world> w_;
    std::thread releaser_;
    std::unique_ptr<core2::music_player> player_;
    clock_type::time_point step_began_{};
    int lists_ = 0;
    std::vector<std::string> new_list_;
    std::size_t replayed_ = 0;
    bool raced_ = false;
    bool no_barrier_ = false;
    bool unsure_step_ = false;
    bool loss_once_heard_ = false;
    // The step's events before its control was given, and once it was queued (under the world's
    // lock); the thread that gives it.
    std::size_t events_at_control_ = 0;
    std::size_t events_at_queued_ = 0;
    std::thread::id control_thread_;
    // The sound devices are still being found for so many more steps; the player waits for them
    // to play the song current (not paused).
    int pending_steps_ = 0;
    bool awaiting_ = false;
    // The step's control is being given: its caller is in the player's call.
    std::atomic<bool> giving_{false};
    bool jump_played_ = false;
    int failures_at_step_ = 0;
    int playing_signals_at_step_ = 0;
    int stopped_by_ = not_known;
    std::string completed_;
    std::size_t new_row_ = 0;
    queue_model queue_;
};

// Thousands of steps, each checked; the seed and the steps that led to a failure are printed.
TEST(PlayerRandomTest, EveryOrderOfControlsAndDeviceFaultsKeepsWhatTheListenerHears)
{
    const std::uint64_t seed = seed_from_environment();
    const int steps = steps_from_environment();
    std::mt19937_64 random(seed);
    int long_hangs = 2;
    for (int done = 0; done < steps && !HasFailure();) {
        const int first = done;
        std::vector<std::string> faults, trail;
        {
            episode e(random, long_hangs);
            const int length = std::uniform_int_distribution<int>(40, 160)(random);
            for (int i = 0; i < length && done < steps && faults.empty(); ++i, ++done) {
                e.step(done);
                faults = e.take_faults();
            }
            if (faults.empty()) {
                e.quit();
                faults = e.take_faults();
            }
            trail = e.trail();
        }
        if (faults.empty())
            continue;
        std::string said;
        for (const std::string& line : trail)
            said += "  " + line + "\n";
        ADD_FAILURE() << "seed " << seed << " (TAVROLINDE_PLAYER_SEED), the player of step " << first
                      << " on, failed at step " << done << ":\n  " << faults.front() << "\nthe last steps were:\n"
                      << said;
    }
}

} // namespace
