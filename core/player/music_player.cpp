#include "core/player/music_player.h"

#include "core/library/async_queue.h"
#include "core/player/action_log.h"
#include "platform/crash_handler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <vector>

namespace core2 {

// ---- states ------------------------------------------------------------------------------------

// The three states decide what each operation does by handing it to the song change, which is in
// one of the states of each (see song_change.h); where the song is, they tell themselves.
class music_player::none_state : public player_state
{
public:
    using player_state::player_state;
    void play() override { player_.change_.play(); }
    void pause() override { player_.change_.pause(); }
    void skip() override { player_.change_.skip(); }
    void back() override { player_.change_.back(); }
    void seek(std::int64_t ms) override { player_.change_.seek(ms); }
    std::int64_t position() override { return 0; }
    void restart() override { player_.change_.restart(); }
    bool is_playing() const override { return false; }
};

class music_player::pause_state : public player_state
{
public:
    using player_state::player_state;
    void play() override { player_.change_.play(); }
    void pause() override { player_.change_.pause(); }
    void skip() override { player_.change_.skip(); }
    void back() override { player_.change_.back(); }
    void seek(std::int64_t ms) override { player_.change_.seek(ms); }
    // Where the song resumes: where it was paused or sought.
    std::int64_t position() override { return player_.position_; }
    void restart() override { player_.change_.restart(); }
    bool is_playing() const override { return false; }
};

class music_player::play_state : public player_state
{
public:
    using player_state::player_state;
    void play() override { player_.change_.play(); }
    void pause() override { player_.change_.pause(); }
    void skip() override { player_.change_.skip(); }
    void back() override { player_.change_.back(); }
    void seek(std::int64_t ms) override { player_.change_.seek(ms); }
    // What is heard: while a song's end plays out, in that song.
    std::int64_t position() override { return player_.change_.heard_position(); }
    void restart() override { player_.change_.restart(); }
    bool is_playing() const override { return true; }
};

// ---- player ------------------------------------------------------------------------------------

music_player& music_player::instance()
{
    // What the player posts its listens to is built first, so that it outlives the player at exit.
    async_queue::instance();
    action_log::instance();
    static music_player player;
    return player;
}

renderer_pool& renderer_pool::instance()
{
    return music_player::instance().pool_;
}

music_player::music_player()
    : history_(std::make_shared<music_history>()), pool_([this] { complete(); }, [this] { output_lost(); }),
      none_(std::make_unique<none_state>(*this)), pause_(std::make_unique<pause_state>(*this)),
      play_(std::make_unique<play_state>(*this))
{
    state_.store(none_.get());
    history_->connect_song_changed([this] { song_number_.fetch_add(1); });
    event_thread_ = std::thread([this] {
        prepare_thread_for_crash_dumps();
        event_loop();
    });
    event_thread_id_ = event_thread_.get_id();
}

music_player::~music_player()
{
    teardown(false);
    // A thread left running (stuck in the sound output) still works on this player, and goes on
    // to its end once its call comes back (it takes nothing more): the player is not freed under
    // it. A program that cannot wait ends without destroying the player (see left_running).
    if (left_running_.load() && event_thread_.joinable()) {
        std::printf("ERROR: music_player: the player is destroyed while its thread is left running; waiting for "
                    "that thread to end\n");
        std::fflush(stdout);
        event_thread_.join();
    }
}

void music_player::event_loop()
{
    for (;;) {
        std::function<void()> operation;
        {
            std::unique_lock guard(queue_lock_);
            for (;;) {
                // What was handed over comes first: a control used before the time came acts on
                // the song that was heard then.
                if (!queue_.empty()) {
                    operation = std::move(queue_.front());
                    queue_.pop_front();
                    break;
                }
                if (loop_ended_)
                    return;
                if (!timed_) {
                    queue_changed_.wait(guard);
                } else if (std::chrono::steady_clock::now() >= timed_->first) {
                    operation = std::move(timed_->second);
                    timed_.reset();
                    break;
                } else {
                    queue_changed_.wait_until(guard, timed_->first);
                }
            }
        }
        operation();
    }
}

// The queue's lock, held for one step of post. A control queued under it has the test's seam
// (on_control_queued) run as the lock is let go, before anything after it on the caller's thread.
class music_player::queue_hold
{
public:
    explicit queue_hold(music_player& player) : player_(player) { player_.queue_lock_.lock(); }
    ~queue_hold()
    {
        player_.queue_lock_.unlock();
        if (control_ && player_.control_queued_)
            player_.control_queued_();
    }
    queue_hold(const queue_hold&) = delete;
    queue_hold& operator=(const queue_hold&) = delete;
    void control_queued() { control_ = true; }

private:
    music_player& player_;
    bool control_ = false;
};

void music_player::post(std::function<void()> operation, const std::function<void()>& queued)
{
    {
        queue_hold hold(*this);
        if (loop_ended_)
            return;
        if (queued)
            queued();
        queue_.push_back(std::move(operation));
        if (queued)
            hold.control_queued();
    }
    queue_changed_.notify_one();
}

void music_player::post_at(std::chrono::steady_clock::time_point at, std::function<void()> operation)
{
    {
        std::lock_guard guard(queue_lock_);
        if (loop_ended_)
            return;
        timed_.emplace(at, std::move(operation));
    }
    queue_changed_.notify_one();
}

void music_player::run(std::function<void()> operation, const std::function<void()>& queued)
{
    if (std::this_thread::get_id() == event_thread_id_) {
        if (queued)
            queued();
        operation();
        return;
    }
    if (shut_down_.load())
        return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // A dropped operation (the loop has ended) breaks the promise, which also ends the wait.
    post(
        [this, operation = std::move(operation), done] {
            answer_ = done;
            operation();
            answer();
        },
        queued);
    // The operation owns what it works on: one still running after the bound goes on alone.
    if (finished.wait_for(answer_bound) != std::future_status::ready)
        std::printf("ERROR: music_player: the player did not answer within %lld ms; going on without it\n",
                    static_cast<long long>(answer_bound.count()));
}

void music_player::answer()
{
    if (std::shared_ptr<std::promise<void>> done = std::exchange(answer_, nullptr))
        done->set_value();
}

void music_player::set_renderer(audio_renderer* r)
{
    std::lock_guard guard(renderer_lock_);
    renderer_.store(r);
}

void music_player::record(const std::string& action)
{
    record(action, history()->current_song().server_id);
}

void music_player::record_left(const std::string& action)
{
    if (change_.heard())
        record(action);
}

void music_player::record(const std::string& action, const std::string& song)
{
    // Stopped, the song was heard up to where it resumes: the renderer may no longer tell it (the
    // output stopped it and closed, or a pause during its end left the next song opened there).
    const song_change::state now = change_.current();
    const bool stopped = now == song_change::state::output_stopped || now == song_change::state::paused;
    record_listen(action, song, stopped ? position_.load() : change_.heard_position());
}

void music_player::record_at(const std::string& action, std::int64_t ms)
{
    record_listen(action, history()->current_song().server_id, ms);
}

void music_player::record_listen(const std::string& action, const std::string& song, std::int64_t ms)
{
    auto history = this->history();
    action_log::instance().record(song, static_cast<int>(ms / 1000), history->kind_name(), action,
                                  history->mode_name());
}

void music_player::run_halting(std::function<void()> operation)
{
    // The control acts on the song heard when it was given, not when this thread takes it.
    run(
        [this, operation = std::move(operation), given_at = std::chrono::steady_clock::now()] {
            change_.control_runs(given_at);
            operation();
            change_.control_ran();
        },
        [this] { change_.control_given(); });
}

void music_player::create_renderer(int kind)
{
    run([this, kind] { pool_.create(kind); });
}

void music_player::jump(music_source_interface* source)
{
    auto owned = std::make_shared<std::unique_ptr<music_source_interface>>(source);
    run_halting([this, owned] {
        auto history = this->history();
        if (!history)
            return;
        change_.complete_heard_end();
        if (history->has_source() && !history->current_song().file_name.empty() && renderer() != nullptr)
            record_left("jump");
        history->set_source(owned->release());
        history->next("jump");
        state_.load()->restart();
    });
}

void music_player::forward(void (player_state::*operation)(), bool halts)
{
    auto call = [this, operation] {
        if (player_state* s = state_.load())
            (s->*operation)();
    };
    if (halts)
        run_halting(call);
    else
        run(call);
}

void music_player::play()
{
    forward(&player_state::play);
}

void music_player::pause()
{
    forward(&player_state::pause, true);
}

void music_player::skip()
{
    // A Next halts the next song started ahead too, and plays it from its start.
    forward(&player_state::skip, true);
}

void music_player::back()
{
    forward(&player_state::back, true);
}

void music_player::seek(std::int64_t ms)
{
    // A place in the song current at the click: once that song has ended (its end was heard before
    // the seek reached this thread), the seek is not moved onto the song after.
    run_halting([this, ms, song = song_number_.load()] {
        if (song_number_.load() != song)
            return;
        if (player_state* s = state_.load())
            s->seek(ms);
    });
}

std::int64_t music_player::position()
{
    std::lock_guard guard(renderer_lock_);
    player_state* s = state_.load();
    return s ? s->position() : 0;
}

void music_player::set_volume(double volume)
{
    run([this, volume] { apply_volume(volume, volume >= playing_volume()); });
}

void music_player::step_volume(double step)
{
    run([this, step] {
        apply_volume(std::clamp(std::round((playing_volume() + step) * 100.0) / 100.0, 0.0, 1.0),
                     step >= 0.0);
    });
}

void music_player::apply_volume(double volume, bool up)
{
    volume_ = volume;
    audio_renderer* r = renderer();
    if (r == nullptr)
        return;
    // A list with nothing to play leaves no song to record it for.
    if (!history()->current_song().file_name.empty())
        record(up ? "volume up" : "volume down");
    r->set_volume(volume);
}

double music_player::playing_volume()
{
    if (volume_)
        return *volume_;
    if (audio_renderer* r = renderer())
        return r->volume();
    // Before the first song: the renderer it will first be tried on.
    std::vector<int> kinds;
    pool_.created_kinds(kinds);
    for (int kind : kinds)
        if (audio_renderer* r = pool_.get(kind))
            return r->volume();
    // Without a renderer nothing plays: the steps start from full scale.
    return 1.0;
}

void music_player::complete()
{
    // Stamped with its stream as it is reported: an end of a stream replaced or moved since, or
    // of one that played out already, is told apart on the event thread.
    post([this, stream = stream_of(renderer())] { change_.end_reported(stream); });
}

void music_player::output_lost()
{
    post([this, stream = stream_of(renderer())] { change_.loss_reported(stream); });
}

song_metadata music_player::current_song() const
{
    auto history = this->history();
    return history ? history->current_song() : song_metadata{};
}

bool music_player::set_current_artwork_file_name(std::int64_t song_id, const std::string& file_name)
{
    auto history = this->history();
    return history && history->set_current_artwork_file_name(song_id, file_name);
}

bool music_player::has_source() const
{
    auto history = this->history();
    return history && history->has_source();
}

bool music_player::is_playing() const
{
    player_state* s = state_.load();
    return s && s->is_playing();
}

boost::signals2::connection music_player::connect_song_changed(const std::function<void()>& slot)
{
    auto history = this->history();
    return history ? history->connect_song_changed(slot) : boost::signals2::connection();
}

boost::signals2::connection music_player::connect_source_exhausted(const std::function<void()>& slot)
{
    auto history = this->history();
    return history ? history->connect_source_exhausted(slot) : boost::signals2::connection();
}

boost::signals2::connection music_player::connect_paused(const std::function<void()>& slot)
{
    return paused_.connect(slot);
}

boost::signals2::connection music_player::connect_playing(const std::function<void()>& slot)
{
    return playing_.connect(slot);
}

void music_player::shutdown()
{
    change_.control_given();
    // The listens of the last actions, the "pause" of a song left playing among them, are queued
    // when this returns: the library's queue stores them as it stops, whatever waits before them.
    teardown(true);
}

void music_player::teardown(bool record_pause)
{
    if (shut_down_.exchange(true))
        return;
    stopping_.store(true);
    auto steps = [this, record_pause] {
        auto history = this->history();
        audio_renderer* r = renderer();
        if (state_.load() == play_.get() && r != nullptr && history) {
            if (record_pause)
                record_left("pause");
            r->stop();
        }
        change_.stop_for_good();
        {
            std::lock_guard guard(renderer_lock_);
            renderer_.store(nullptr);
            state_.store(nullptr);
        }
        pool_.release_all();
        // The sources' statements belong to this thread's connection: they go here.
        std::atomic_store(&history_, std::shared_ptr<music_history>());
    };
    if (std::this_thread::get_id() == event_thread_id_) {
        steps();
    } else {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        post([steps, done] {
            steps();
            done->set_value();
        });
        if (finished.wait_for(answer_bound) != std::future_status::ready) {
            // The thread is stuck (in the sound output): it is left to itself, and the player
            // with it, which must then outlive the thread (the process ends without destroying it,
            // or the destructor waits for the thread).
            std::printf("ERROR: music_player: the player did not stop within %lld ms; it is left running\n",
                        static_cast<long long>(answer_bound.count()));
            left_running_.store(true);
            {
                std::lock_guard guard(queue_lock_);
                loop_ended_ = true;
            }
            queue_changed_.notify_one();
            return;
        }
    }
    {
        std::lock_guard guard(queue_lock_);
        loop_ended_ = true;
    }
    queue_changed_.notify_one();
    if (event_thread_.joinable()) {
        if (std::this_thread::get_id() == event_thread_id_)
            event_thread_.detach();
        else
            event_thread_.join();
    }
}

} // namespace core2
