#pragma once

#include "core/library/metadata.h"
#include "core/player/audio_renderer.h"
#include "core/player/music_history.h"
#include "core/player/song_change.h"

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
// current song then. How each control and each report acts on the way from one song to the next
// is one machine, song_change: the three state objects hand their operations to it.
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
    // Shuts down when that was not done. A player whose thread was left running (see
    // left_running) is not freed under that thread: the destructor waits for it to end.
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

    // Stops playback, releases the renderers and the queue and ends the event thread; the
    // listens of the last actions are then queued in the library. The player does nothing
    // after it.
    void shutdown();
    // True when shutdown gave up waiting for the player's thread (stuck in the sound output):
    // the thread was left running, and the process must end without destroying the player (its
    // destruction would wait for that thread).
    bool left_running() const { return left_running_.load(); }
    // For tests: runs on the caller's thread of each control that halts the song started ahead,
    // as the queue's lock is let go once the control is queued, before anything else on that
    // thread: the player's thread may run the control meanwhile (woken by an operation queued
    // after it, or awake already), and the caller then wakes it and waits for the control. Set
    // while no control is given.
    void on_control_queued(std::function<void()> seam) { control_queued_ = std::move(seam); }

private:
    // The process-wide pool is the process-wide player's own.
    friend class renderer_pool;
    friend class song_change;

    // Runs the operation on the event thread and waits for it (inline when already there).
    // `queued`, when given, runs as the operation is queued, in one step with it: before any
    // operation queued after it, and never for one that is not.
    void run(std::function<void()> operation, const std::function<void()>& queued = {});
    // Answers the caller waiting for the operation running (see run) before it ends: what is
    // left of it goes on behind the answer.
    void answer();
    void post(std::function<void()> operation, const std::function<void()>& queued = {});
    // The queue's lock for one step of post (see on_control_queued).
    class queue_hold;
    // Runs the operation on the event thread once the time has come and nothing else waits;
    // replaces one handed over before.
    void post_at(std::chrono::steady_clock::time_point at, std::function<void()> operation);
    // Runs the current state's operation on the event thread.
    // With `halts`, as a control that halts the next song started ahead (run_halting).
    void forward(void (player_state::*operation)(), bool halts = false);
    // Runs a control that halts the next song started ahead: its sound is held back at once, from
    // the caller's thread, as the control is queued (an end heard that the player's thread takes
    // after that is taken after the control), and the operation runs on the event thread.
    void run_halting(std::function<void()> operation);
    void event_loop();

    void set_renderer(audio_renderer* renderer);
    audio_renderer* renderer() const { return renderer_.load(); }
    void record(const std::string& action);
    // Records a control that leaves or pauses the current song, only when its sound began.
    void record_left(const std::string& action);
    void record(const std::string& action, const std::string& song);
    // Recorded for the current song at the place given (ms), not where it is heard now.
    void record_at(const std::string& action, std::int64_t ms);
    void record_listen(const std::string& action, const std::string& song, std::int64_t ms);

    std::shared_ptr<music_history> history() const { return std::atomic_load(&history_); }
    void teardown(bool record_pause);

    std::shared_ptr<music_history> history_;
    renderer_pool pool_;
    std::atomic<audio_renderer*> renderer_{nullptr};
    // Guards renderer_ changes, the state and the end playing out against readers of the
    // position on other threads.
    mutable std::mutex renderer_lock_;
    // Where the current song resumes, and its position while paused.
    std::atomic<std::int64_t> position_{0};
    // Counts the songs made current (event thread): a control made for one song is told from
    // one that reaches the player after the next became current.
    std::atomic<std::uint64_t> song_number_{0};
    // The caller of the operation running, while it waits (event thread only).
    std::shared_ptr<std::promise<void>> answer_;
    // The volume the user set last, also while no renderer was there to take it. Every song
    // opened gets it: a renderer that failed to open a song starts its next one afresh.
    std::optional<double> volume_;
    // What set_volume does on the event thread, recorded as "volume up" or "volume down".
    void apply_volume(double volume, bool up);
    // The volume the songs play at: the last one set, else the renderer's (event thread).
    double playing_volume();
    // The song change, with the state it is in (event thread only, but for what it says).
    song_change change_{*this};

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
    std::function<void()> control_queued_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> shut_down_{false};
    std::thread::id event_thread_id_;
    std::thread event_thread_;
};

} // namespace core2
