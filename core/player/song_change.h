#pragma once

#include "media/output/audio_output.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace core2 {

class audio_renderer;
class music_history;
class music_player;

// A stream of a renderer, by the number the renderer gave it (audio_renderer::stream): what an
// end or a loss is reported for. The null stream is no stream.
struct stream_token
{
    const audio_renderer* renderer = nullptr;
    std::uint64_t number = 0;
    bool operator==(const stream_token&) const = default;
    explicit operator bool() const { return renderer != nullptr; }
};

// The stream the renderer plays now (null: no stream).
stream_token stream_of(const audio_renderer* renderer);

// How the player goes from one song to the next, and what each control and each report of the
// sound output does on the way: one machine, run on the player's event thread only (the three
// state objects of the player hand their operations to it). Its state is one of these:
//
//   idle             no list yet (the player's none state)
//   paused           stopped by the user, at the end of the list, or on a song that did not open
//   output_stopped   stopped on the current song by the sound output: it did not open or start
//                    the song, or the song's stream died; not paused by the user
//   awaiting_output  the current song is to play, but the sound devices are still being found
//                    (their scan, asked for at the program's start, has not ended): nothing is
//                    opened until they are, so that no control waits on the scan; not playing
//   playing          the current song's stream plays; its end not reported yet
//   ending           the current song's end was reported and the output plays it out; nothing
//                    started ahead (no next song, or one that cannot be read)
//   ending_unplayable  the same, and the output failed the next song as it was opened or
//                    started ahead: once the end is heard the player stops on the song that then
//                    follows, without trying it
//   ending_next      the same, and the next song's stream started ahead, its sound held back by
//                    the output until the end has been heard
//   ending_next_ended  the same, and that next song reported its own end already (a very short
//                    one): it becomes current when the end is heard, and ends then
//
// The song shown and acted on is the current song of the list; in the ending states that is the
// song whose end plays out, until its end has been heard (the timer "heard").
//
// The change of song, as far as the controls go, is the moment the listener hears the first sound
// of the song started ahead, by the device's account ("the song started ahead sounds"), and a
// control is judged by the moment it was given (the click), not the moment this thread takes it.
// Given before it, a control acts on the song whose end plays out, as the window shows it: it cuts
// what was started ahead, whose sound handed over and not heard yet the halt drops. Given from
// then on, it acts on the next song. A song completes by itself only on the device's word that it
// played the end.
//
// The place heard in the ending states is one reading of the output (AudioOutput::PlayOut::
// unheard: the end less what the listener has not heard of it), the same for the time shown, a
// Pause, a loss and the listens, each read of the output made in one call: never more than a few
// milliseconds past what the device has played (its clock, and no further than what it was handed
// less what it holds: a device late with its request plays silence in the gap, and one that stays
// late, its server hanging, is taken to have stopped at its last request), and never taken back
// by more than a few milliseconds while the end plays.
//
// What each event does, by state (idle, paused, output_stopped, playing, ending*; awaiting_output
// below):
//
//   play     idle: `playing` emitted. paused, output_stopped: the current song starts where it
//            was left (start). playing, ending*: `playing` emitted.
//   pause    idle, paused: `paused` emitted. output_stopped: -> paused, `paused` emitted.
//            playing: the song stops where it was heard until the device halted its sound
//            (pause_here; the click's place if the halt did not come back), short of its length
//            when its last sound was handed over and the device has not said it played it (its end
//            not reported yet, or the player's thread held up before it took it) -> paused. ending*: the
//            same while the end plays out (what was started ahead is let go and the list asked
//            again at the next end), no later than the device played it, and short of the song's
//            length until the device said it played the end (Play then plays its last sound,
//            and the song completes on the device's word); once the device said it
//            played the end (the player's thread was held up) or the listener hears the song
//            started ahead by now (also for a Pause given just before), the song completes and
//            the player stops on the next -> paused: at its start, or where the device played it
//            when its sound had begun (its first second at most), heard then, as a song paused as
//            it plays: its "play" and "pause" are recorded.
//   skip, back  idle: nothing. paused: the list moves (nothing when it cannot: the song resumes
//            where it would have); a song left that was heard is recorded left, where it
//            resumes. output_stopped: the same, and the song moved to starts. playing, ending*: the
//            list moves (nothing when it cannot), the song left is recorded when it was heard,
//            the renderer halted with anything started ahead, and the song moved to starts. A
//            Back more than 10 s into the song heard is a seek to 0; in its first 10 s it goes
//            to the song before (so does every Back while stopped). ending*, once the song
//            started ahead sounds: its end was heard, the song completes (heard), and the control
//            acts on the next song, now current. A Next given before the song started ahead
//            sounded, that runs once the listener hears it: the song completes, and the next
//            plays on from where it is heard (not again from its start).
//   seek     (made in the song current at the click: once that song has ended, the seek is
//            dropped, not moved onto the song after) idle: nothing. paused, output_stopped: the
//            song resumes there (the renderer moves there, or the song is moved there as it opens,
//            when nothing was opened yet; in a file that cannot be moved, reached as below).
//            playing: the renderer moves its stream, which is a new
//            stream: a report of the one before is not this one's; a place at or past the song's
//            end is its end: the song completes ("complete" recorded at its length), and the
//            next plays; a place inside it is reached also in a file that FFmpeg moves neither by
//            time nor by byte: the renderer decodes from the song's start and drops what comes
//            before the place, off this thread (the song is silent until it is reached, its
//            position the place; no control waits for it). Only a file that cannot be read again
//            moves nothing: the song plays on where it was, nothing of what the device holds
//            lost, on whatever stream the renderer plays then, and its end
//            and a loss are taken as ever. ending*: once the song started ahead sounds (when the
//            seek was given), dropped; before, the end that plays out is cut (as by Next or
//            Pause), what was started ahead let go, and the song is started again at the place
//            sought -> playing.
//   restart  (a jump to a new list, which is current already) idle: -> paused. paused,
//            output_stopped: -> paused at the new song's start. playing, ending*: the renderer
//            halted, the new list's song starts; with nothing to play, the song heard stops
//            where it was heard -> paused. ending*, once the song started ahead sounds: before
//            the list is replaced, the song whose end it was completes (complete_heard_end), and
//            the song started ahead is left unheard.
//   end      (reported for a stream) playing, of the current song's stream: with the end heard
//            already, the song completes (complete); else -> ending, the next song opened and
//            started ahead -> ending_next (its open failed on the output -> ending_unplayable;
//            on the file -> ending), and the timer set for when the end is heard. ending_next,
//            of the stream started ahead: -> ending_next_ended. Anything else is dropped.
//   loss     (the output stopped playing a stream by itself) playing, ending*, of the current
//            song's stream or the one started ahead: the song stops where it was heard (in
//            ending*, the end read in one piece: whether the device played it, and where the
//            listener stood, at one moment; no later than the device had played it, and short of the
//            song's length until the device says it played the end), its listen
//            not recorded, its output closed -> output_stopped. ending*, once the device said it
//            played the end: the song completes, the next one becomes current (heard), and the
//            loss is that one's: it stops where it was heard -> output_stopped. Anything else is
//            dropped.
//   heard    (the timer, for the stream whose end it was set for) ending*, of the current song's
//            stream: the output is asked whether the device played the end (asked as the end was
//            reported, it tells after the next song opened too). Not yet: the timer is set again.
//            Lost first (the stream died, or the device stopped asking): as a loss. Played: the
//            song completes: "complete" recorded, the list moves, and the next song
//            plays: the one started ahead keeps its stream (ending_next, ending_next_ended, the
//            latter ending at once), else it is opened (ending); ending_unplayable stops on it
//            -> output_stopped. At the end of the list -> paused, the output closed. Anything
//            else is dropped.
//   controls on their way  (a control that halts the song started ahead holds its sound back
//            at once, from the caller's thread, as it is queued: an end heard that the player's
//            thread takes after that runs after the control; until it has run): when the last
//            has run, a song none of them halted is heard; one that became current meanwhile has
//            sounded, and its "play" is recorded then (a song a control left before it sounded
//            has none).
//
// In awaiting_output:
//
//   play     nothing: the song plays once the devices are found.
//   pause    -> paused, `paused` emitted.
//   skip, back  as paused (a Back is never a seek), and the song moved to waits in its stead.
//   seek     as paused: the song plays from there once the devices are found.
//   restart  the new list's song plays from its start (start, `playing` emitted once it plays; a
//            new list with nothing to play -> paused, `paused` emitted).
//   found    (the devices looked at again, every 20 ms while awaiting_output; dropped in any other
//            state) once they have been found or their scan given up: the song plays (start,
//            `playing` emitted once it plays; an output that cannot open it stops the player on
//            it -> output_stopped).
//   end, loss, heard  dropped.
//
// Start (the playback step): the current song is opened and played at the position it resumes
// at (in a file that cannot be moved, reached as a seek reaches it; a song the renderer cannot
// move there at all plays from its start, not as one at its end) -> playing; a song that
// resumes at its end (the place is its length: the device played it whole, or it was sought
// there) plays nothing of its start: it completes, and the next song
// starts ("complete" is recorded only for a song heard since it became current); a song whose
// file cannot be read is passed over (after 100 in a row, or at the end of the list, the player
// stops -> paused); one the output cannot open or start stops the player on it -> output_stopped.
// While the sound devices are still being found nothing is opened -> awaiting_output: the caller
// is answered at once, and the song plays once they are (found).
//
// Every report carries the stream it was made for (stream_token): a report is taken only for the
// stream heard (the current song's) or the one started ahead, as the state says; any stream the
// player opened or moved since is another. The timer carries the stream heard when it was set.
class song_change
{
public:
    enum class state : std::uint8_t
    {
        idle,
        paused,
        output_stopped,
        awaiting_output,
        playing,
        ending,
        ending_unplayable,
        ending_next,
        ending_next_ended,
    };

    explicit song_change(music_player& player) : player_(player) {}

    // The events, each run on the player's event thread (control_given excepted).
    void play();
    void pause();
    void skip();
    void back();
    void seek(std::int64_t ms);
    void restart();
    void end_reported(stream_token stream);
    void loss_reported(stream_token stream);
    void end_heard(stream_token stream);
    void output_found();
    // The last control on its way has run.
    void controls_done();
    // Shutdown: the player stops here and is told nothing more.
    void stop_for_good();
    // Before a jump to another list: in an ending state, once the next song's sound has been
    // handed over, the song whose end it was completes (the list moves on to a song
    // not heard yet), so that the jump leaves the song heard as completed, not as left.
    void complete_heard_end();

    // From the caller's thread of a control that halts the song started ahead: its sound does not
    // begin (nor that of one started before the control has run). Then the control runs, and
    // control_ran after it.
    void control_given();
    // On the player's thread, as the control given at `given_at` runs (the moment it was given
    // decides which song it acts on), and once it has run.
    void control_runs(std::chrono::steady_clock::time_point given_at);
    void control_ran();

    state current() const { return state_.load(); }
    bool ending() const;
    // The position heard (any thread, under the player's renderer lock): while an end plays out,
    // in the song whose end it is.
    std::int64_t heard_position() const;
    // Whether the current song sounded since it became current: a song left before that is left
    // without a listen.
    bool heard() const { return sound_ == sound::heard; }

private:
    // Whether the current song has sounded since it became current: not yet, started but held
    // back by a control on its way, or heard.
    enum class sound : std::uint8_t
    {
        unheard,
        held_back,
        heard,
    };
    // While the output plays out the end of the current song, `end_ms` long.
    // `heard_at` is when its last sound is heard, as told when the end was reported.
    // `out` tells whether the device has played that end, or lost it, and where the listener
    // stands in it.
    struct ending_song
    {
        std::chrono::steady_clock::time_point heard_at{};
        std::int64_t end_ms = 0;
        std::shared_ptr<const AudioOutput::PlayOut> out;
    };

    void enter(state next);
    bool in_ending(state s) const;
    // Whether the end that played out has been heard: its time has come and the device says it
    // has played it.
    bool end_was_heard() const;
    // Whether the listener heard the first sound of the song started ahead by the moment the
    // control that runs was given (by now, outside a control), by the device's account: a control
    // given from then on acts on that song.
    bool next_sounds() const;
    bool next_heard_by(std::chrono::steady_clock::time_point at) const;
    // In an ending state, once the song started ahead sounds, the song whose end it was completes
    // and the next one becomes current: a control then acts on the song heard.
    void take_heard_end();
    // The output stopped playing as the end played out (the song's own stream or the one
    // started ahead): the song stops where the listener stood by `reading`, the end read once as
    // the loss was taken.
    void lose_ending(const std::optional<AudioOutput::PlayOut::Reading>& reading);
    // The output lost the current song, heard up to `heard_ms`: it stays current, stopped there.
    void stop_lost(std::int64_t heard_ms);
    // The playback step: starts the current song (see the table). True when it plays.
    bool start();
    // Starts the song on the renderer; `ahead` when the song started ahead may be the one (it
    // reported its end already with `ahead_ended`). at_end: the place it resumes at is its end.
    enum class started : std::uint8_t
    {
        playing,
        failed,
        at_end,
    };
    started start_on(audio_renderer* renderer, const std::string& path, bool ahead, bool ahead_ended);
    // The song resumed at its end completes, and the next one starts (false: the player stopped).
    bool complete_at_end();
    // Where the listener stands in the song whose end plays out, by the reading of that end (none:
    // an output that tells nothing, by the time the end was to be heard).
    static std::int64_t heard_in_end(const ending_song& end, const std::optional<AudioOutput::PlayOut::Reading>& reading);
    void played(bool held_back);
    // Start, then `playing` emitted when it plays.
    void start_and_say();
    // Whether a renderer of the player would wait for the sound devices to be found as it opens.
    bool output_pending() const;
    // With a current song that a renderer would wait for the devices to open: -> awaiting_output,
    // the devices looked at again shortly (found), and true.
    bool await_output();
    // Next and Back: the queue moves as the state allows (see the table).
    void move(bool (music_history::*step)(const std::string&), const char* action);
    void move_while_stopped(bool (music_history::*step)(const std::string&), const char* action);
    void leave(bool (music_history::*step)(const std::string&), const char* action);
    void pause_here();
    // The seek in the song heard; false where it is dropped because the next song sounds.
    bool seek_heard(std::int64_t ms);
    void seek_playing(std::int64_t ms);
    void end_of_song();
    // The song completes: "complete" recorded (at `end_ms`, else at the end that played out, else
    // where it is heard) unless `unheard` (nothing of it sounded since it became current), the
    // list moved; false (stopped) at its end.
    bool complete_song(std::optional<std::int64_t> end_ms = std::nullopt, bool unheard = false);
    void complete_then_play(std::optional<std::int64_t> end_ms = std::nullopt);
    void pause_after_end();
    void stop_at_end();
    void stop_for_output(const std::string& path);
    void stay_for_output();
    // Halts the renderer, with whatever was started ahead.
    void halt(audio_renderer* renderer);
    // Lets go of what was started ahead; with `forget`, the list is asked for the song after
    // the end again when that end comes (a pause or a seek came first). True when controls were
    // on their way as it let go of the hold.
    bool drop_ahead(bool forget);
    // Sets the hold of the song started ahead (null: none), held at once when controls are on
    // their way (given, not yet run); with `given`, also the hold they let go once they have
    // run. True when controls were on their way: one given later finds this hold.
    bool set_hold(std::shared_ptr<std::atomic<bool>> hold, bool given);
    void set_ending(std::optional<ending_song> ending);

    music_player& player_;
    std::atomic<state> state_{state::idle};
    // The stream heard (the current song's), and the one started ahead, with its song and the
    // hold on its sound (given to the output).
    stream_token heard_;
    stream_token ahead_;
    std::string ahead_path_;
    std::shared_ptr<std::atomic<bool>> ahead_hold_;
    // Set in the ending states (written under the player's renderer lock).
    std::optional<ending_song> ending_;
    sound sound_ = sound::unheard;
    // Before the current song's last start: whether it had sounded, and where it started from.
    bool heard_before_start_ = false;
    std::int64_t started_from_ = 0;
    // Controls on their way (given, not yet run), and the hold they set: the one of the song
    // started ahead, and the one last given to the renderer, let go once they ran. Under
    // hold_lock_: a control given from another thread as the song starts ahead either finds its
    // hold or is counted by it.
    mutable std::mutex hold_lock_;
    int on_way_ = 0;
    std::shared_ptr<std::atomic<bool>> hold_to_set_;
    std::shared_ptr<std::atomic<bool>> hold_given_;
    // When the control that runs now was given (none outside a control).
    std::optional<std::chrono::steady_clock::time_point> control_at_;
};

} // namespace core2
