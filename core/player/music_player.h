#pragma once

#include "core/library/metadata.h"
#include "core/player/audio_renderer.h"
#include "core/player/music_history.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace core2 {

// The playback controller: owns the song queue with its source, borrows a renderer from its
// pool to play the current song, and keeps the position a resumed song starts at.
//
// Every operation runs on the player's own event thread, one at a time: a call from another
// thread is handed over and waited for (for `answer_bound` at most: an operation still running
// then goes on without the caller), and the end of a song, which the renderer reports on the
// audio thread, is only handed over. Opening a song runs there too,
// so a song that cannot be opened never blocks the audio thread. The current song, the position
// and the state are read from any thread.
//
// The end of a song is reported when its last sound has been handed to the sound output, which
// then plays it out for a fraction of a second. Until that has been heard the song stays the
// current one (shown, and the one every control acts on); the next song is opened and started
// meanwhile, its sound held back by the output until that end has been heard, and it becomes the
// current song then.
class music_player
{
public:
    // What each user operation does depends on the current state.
    class player_state
    {
    public:
        explicit player_state(music_player& player) : player_(player) {}
        virtual ~player_state() = default;
        virtual void play() = 0;
        virtual void pause() = 0;
        virtual void skip() = 0;
        virtual void back() = 0;
        virtual void seek(std::int64_t ms) = 0;
        virtual std::int64_t position() = 0;
        virtual void restart() = 0;
        virtual bool is_playing() const = 0;

    protected:
        music_player& player_;
    };
    class none_state;
    class pause_state;
    class play_state;

    // Consecutive songs that fail to open after which the player gives up and stops.
    static constexpr int max_failed_opens = 100;
    // The longest another thread waits for an operation of the player's thread, and shutdown
    // for the player's last steps.
    static constexpr std::chrono::milliseconds answer_bound{3000};

    static music_player& instance();

    music_player();
    // Shuts down when that was not done.
    ~music_player();
    music_player(const music_player&) = delete;
    music_player& operator=(const music_player&) = delete;

    void create_renderer(int kind);
    // Takes the source and makes it current.
    void jump(music_source_interface* source);
    void play();
    void pause();
    void skip();
    void back();
    void seek(std::int64_t ms);
    std::int64_t position();
    // Records "volume up" (not lower than the volume the songs played at) or "volume down" and
    // sets the renderer's volume. Without a renderer nothing is recorded, but the volume is kept:
    // every song opened plays at the last one set.
    void set_volume(double volume);
    // Sets the volume `step` away from the one the songs play at (the last one set, else the
    // renderer's own), within 0 to 1 in hundredths, as set_volume does; recorded as "volume up"
    // or "volume down" by the step's sign, also at either end.
    void step_volume(double step);
    // The end of the song: handed to the event thread, never run on the caller's thread. When
    // the queue has no further song the player stops: paused at the start of the song, its
    // output closed, and `paused` emitted.
    void complete();
    // The sound output stopped playing the current song by itself (its stream died): handed to
    // the event thread. The song stays current, paused where it was heard, its output closed;
    // logged, and `paused` emitted, as when the output cannot be opened. Play plays it again.
    void output_lost();

    song_metadata current_song() const;
    song_metadata get_current_song() const { return current_song(); }
    // Sets the current song's artwork file name under the queue's lock, only while the current
    // song still has the given id; false otherwise.
    bool set_current_artwork_file_name(std::int64_t song_id, const std::string& file_name);
    bool has_source() const;
    bool is_playing() const;

    boost::signals2::connection connect_song_changed(const std::function<void()>& slot);
    boost::signals2::connection connect_source_exhausted(const std::function<void()>& slot);
    boost::signals2::connection connect_paused(const std::function<void()>& slot);
    boost::signals2::connection connect_playing(const std::function<void()>& slot);

    // Stops playback, releases the renderers and the queue and ends the event thread. The
    // player does nothing after it.
    void shutdown();
    // True when shutdown gave up waiting for the player's thread (stuck in the sound output):
    // the thread was left running, and the process must end without destroying the player.
    bool left_running() const { return left_running_.load(); }

private:
    // The process-wide pool is the process-wide player's own.
    friend class renderer_pool;

    // Runs the operation on the event thread and waits for it (inline when already there).
    void run(std::function<void()> operation);
    // Answers the caller waiting for the operation running (see run) before it ends: what is
    // left of it goes on behind the answer.
    void answer();
    void post(std::function<void()> operation);
    // Runs the operation on the event thread once the time has come and nothing else waits;
    // replaces one handed over before.
    void post_at(std::chrono::steady_clock::time_point at, std::function<void()> operation);
    // Runs the current state's operation on the event thread.
    // With `halts`, as a control that halts the next song started ahead (run_halting).
    void forward(void (player_state::*operation)(), bool halts = false);
    void event_loop();

    // The playback step: opens and plays the current song, moving on past songs that do not
    // open. It runs on the event thread like every operation. When nothing plays (no song, or
    // none that opens) the player is stopped as at the end of the queue, `paused` emitted, and
    // the result is false. A song that the sound output cannot play (it does not open or
    // start) is not passed over: the player stops on it (stop_for_output).
    bool thread_func();
    bool try_renderer(audio_renderer* renderer, const std::string& path);
    // The end of the queue, or of every song that would open: stops, closes the output and
    // emits `paused`.
    void stop_at_end();
    // Records the current song's listen complete and moves the queue on; at the end of the
    // queue stops there (stop_at_end) and returns false.
    bool complete_song();
    // A pause that comes once the end of the song has been heard: the song ends, and the player
    // stops on the next one, at its start.
    void pause_after_end(audio_renderer* r);
    // The song could not be played because the sound output could not be opened or started:
    // it stays the current song, paused where it was to resume, and the renderer is kept
    // (closed) for the next play. Logged, and `paused` emitted; a Next or Back then plays the
    // song it moves to.
    void stop_for_output(audio_renderer* renderer, const std::string& path);
    // What stop_for_output does once logged: paused on the song, the output closed.
    void stay_for_output(audio_renderer* renderer);
    // The song of the generation has handed its last sound to the output: the next song is
    // opened, and played once the end has been heard.
    void end_of_song(std::uint64_t song);
    // The end of the song of the generation has been heard: it is recorded as complete and the
    // queue moves on.
    void finish_song(std::uint64_t song);
    // Forgets the song opened ahead.
    void clear_prepared();
    // From the caller's thread of a control that halts the next song started ahead: its sound
    // does not begin (nor that of one started before the control has run).
    void hold_next();
    // Runs such a control (hold_next, then the operation on the event thread).
    void run_halting(std::function<void()> operation);
    // Halts the renderer, with the next song when it was started ahead.
    void halt(audio_renderer* renderer);
    // The song's end that played out will be played again (a pause or a seek came first): what
    // follows it is asked for again when that end comes, as the queue is then.
    void forget_next();
    // The position heard: while a song's end plays out, in that song.
    std::int64_t heard_position();
    // A song whose last sound was handed over and whose end the output still plays.
    struct ending_song
    {
        std::chrono::steady_clock::time_point heard_at{};
        std::int64_t end_ms = 0;
    };
    void set_ending(std::optional<ending_song> ending);
    void set_state(player_state* state) { state_.store(state); }
    void set_renderer(audio_renderer* renderer);
    audio_renderer* renderer() const { return renderer_.load(); }
    void record(const std::string& action);
    // Records a control that leaves or pauses the current song, only when its sound began.
    void record_left(const std::string& action);
    // The current song starts playing.
    void set_sounded(bool playing);
    // The current song plays: recorded, and its sound begins unless it is held back (see
    // held_back_).
    void played();
    void record(const std::string& action, const std::string& song);

    std::shared_ptr<music_history> history() const { return std::atomic_load(&history_); }
    void teardown(bool record_pause);

    std::shared_ptr<music_history> history_;
    renderer_pool pool_;
    std::atomic<audio_renderer*> renderer_{nullptr};
    // Guards renderer_ changes against readers of the position on other threads.
    mutable std::mutex renderer_lock_;
    // Where the current song resumes, and its position while paused.
    std::atomic<std::int64_t> position_{0};
    // Set while the output plays out the end of the current song (under renderer_lock_; written
    // on the event thread only).
    std::optional<ending_song> ending_;
    // The song opened in the renderer as the last one's end played out.
    std::string prepared_;
    // Set when its stream was started then: the output holds its sound back until the last
    // song's end has been heard.
    bool prepared_started_ = false;
    // Set when its end was reported before it became the current song.
    bool prepared_ended_ = false;
    // While its sound is held back by the output, a control that halts it is given from another
    // thread and waits for the player's: it holds the sound back at once, so that nothing of it is
    // heard meanwhile (read and set from any thread).
    std::shared_ptr<std::atomic<bool>> hold_;
    // Controls that halt it, asked for and not yet run.
    std::atomic<int> halting_{0};
    // The hold last given to the renderer: let go when the last of those controls has run, so
    // that a next song none of them halted is heard.
    std::shared_ptr<std::atomic<bool>> held_;
    // Set once the current song's sound began (it played since it became current): a song left
    // before that is left without a listen.
    bool sounded_ = false;
    // Before the current song's last play began: whether it had sounded, and where it played from.
    bool sounded_before_ = false;
    std::int64_t played_from_ = 0;
    // Set by try_renderer when the song started ahead became current while a control on its way
    // held its sound back; then unheard_play_ until that control has run, when the song, still
    // playing, has sounded (a control that halts or leaves it clears it).
    bool held_back_ = false;
    bool unheard_play_ = false;
    // The generation before the current song, when it was started ahead and kept its stream.
    std::optional<std::uint64_t> adopted_from_;
    // True when the song of the generation was the one started ahead that is current now: an
    // end or a loss reported for it is the current song's.
    bool adopted(std::uint64_t song) const;
    // Opens the song in the renderer, counted in opens_.
    bool open_song(audio_renderer* renderer, const std::string& path);
    // Counts the opens, so that an end reported for a stream replaced since is ignored.
    std::atomic<std::uint64_t> opens_{0};
    // The caller of the operation running, while it waits (event thread only).
    std::shared_ptr<std::promise<void>> answer_;
    // The song that could not be opened as the last one's end played out, because the sound
    // output could not be opened: it is not tried again when that end has been heard.
    std::string unprepared_;
    // Set while the player is stopped on a song because the sound output could not play it
    // (not paused by the user): a Next or Back then plays the song it moves to.
    bool output_lost_ = false;
    // The volume the user set last, also while no renderer was there to take it. Every song
    // opened gets it: a renderer that failed to open a song starts its next one afresh.
    std::optional<double> volume_;
    // What set_volume does on the event thread, recorded as "volume up" or "volume down".
    void apply_volume(double volume, bool up);
    // The volume the songs play at: the last one set, else the renderer's (event thread).
    double playing_volume();
    // Counts the songs opened, so that an end of song reported for an earlier one is ignored.
    std::atomic<std::uint64_t> generation_{0};

    std::unique_ptr<player_state> none_;
    std::unique_ptr<player_state> pause_;
    std::unique_ptr<player_state> play_;
    std::atomic<player_state*> state_{nullptr};

    boost::signals2::signal<void()> paused_;
    boost::signals2::signal<void()> playing_;

    std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    std::deque<std::function<void()>> queue_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timed_;
    bool loop_ended_ = false;
    std::atomic<bool> left_running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> shut_down_{false};
    std::thread::id event_thread_id_;
    std::thread event_thread_;
};

} // namespace core2
