#include "core/player/music_player.h"

#include "core/library/async_queue.h"
#include "core/player/action_log.h"
#include "platform/crash_handler.h"

#include <algorithm>
#include <cstdio>
#include <future>

namespace core2 {

// ---- states ------------------------------------------------------------------------------------

class music_player::none_state : public player_state
{
public:
    using player_state::player_state;
    void play() override { player_.playing_(); }
    void pause() override { player_.paused_(); }
    void skip() override {}
    void back() override {}
    void seek(std::int64_t) override {}
    std::int64_t position() override { return 0; }
    void restart() override { player_.set_state(player_.pause_.get()); }
    bool is_playing() const override { return false; }
};

class music_player::pause_state : public player_state
{
public:
    using player_state::player_state;
    void play() override
    {
        player_.set_state(player_.play_.get());
        // A song that does not open leaves the player stopped, and that is what it says.
        if (player_.thread_func())
            player_.playing_();
    }
    void pause() override
    {
        player_.output_lost_ = false;
        player_.paused_();
    }
    void skip() override { move(&music_history::next, "skip"); }
    void back() override { move(&music_history::back, "back"); }
    void seek(std::int64_t ms) override
    {
        if (audio_renderer* r = player_.renderer()) {
            r->seek(ms);
            // The next play resumes where the user sought, not where the pause began.
            player_.position_ = ms;
        }
    }
    // Where the song resumes: where it was paused or sought.
    std::int64_t position() override { return player_.position_; }
    void restart() override
    {
        player_.position_ = 0;
        player_.output_lost_ = false;
    }
    bool is_playing() const override { return false; }

private:
    // Moves the queue. Stopped because the output could not play the song, and not paused by
    // the user, the player plays the song moved to, as it would have while playing.
    void move(bool (music_history::*step)(const std::string&), const char* action)
    {
        auto history = player_.history();
        const song_metadata left = history->current_song();
        const bool moved = ((*history).*step)(action);
        // Recorded only for a song left that was heard, where it was heard.
        if (moved && std::exchange(player_.sounded_, false))
            player_.record(action, left.server_id);
        player_.position_ = 0;
        if (!moved || !player_.output_lost_)
            return;
        player_.set_state(player_.play_.get());
        if (player_.thread_func())
            player_.playing_();
    }
};

class music_player::play_state : public player_state
{
public:
    using player_state::player_state;
    void play() override { player_.playing_(); }
    void pause() override
    {
        audio_renderer* r = player_.renderer();
        // The player was held up (a slow call of the device as the next song started) until the
        // end had been heard: the song was heard whole. It ends as at its end, and the pause
        // stops on the next song, at its start.
        if (player_.ending_ && player_.ending_->heard_at <= std::chrono::steady_clock::now()) {
            player_.pause_after_end(r);
            return;
        }
        pause_here();
    }
    // Pauses the song heard where it was heard (or halts the end that plays out).
    void pause_here()
    {
        audio_renderer* r = player_.renderer();
        player_.record_left("pause");
        // While the end of a song plays out the renderer holds the next song, whose sound has not
        // begun: the song paused is the one heard, whose end the pause halts. Otherwise it
        // resumes at the first sound not heard, as the output tells it.
        const bool ending = player_.ending_.has_value();
        if (r != nullptr)
            player_.position_ = ending ? player_.heard_position() : r->heard_position();
        player_.set_state(player_.pause_.get());
        if (player_.ending_)
            player_.forget_next();
        player_.set_ending(std::nullopt);
        player_.paused_();
        // The pause is shown at once: the caller is answered before the device's halt, which a
        // sound server that hangs can hold up for a long while.
        player_.answer();
        if (r == nullptr)
            return;
        const std::int64_t clicked = player_.position_;
        player_.halt(r);
        // What played between the click and the halt was heard too: once halted, the output
        // tells where its sound stopped (nothing runs on this thread in between). A halt that did
        // not come back tells nothing better than the click.
        if (!ending) {
            const std::int64_t halted = r->heard_position();
            if (halted >= clicked && halted - clicked < 1000)
                player_.position_ = halted;
        }
        std::printf("music_player::play_state::pause: time = %llu\n",
                    static_cast<unsigned long long>(player_.position_));
    }
    void skip() override { leave(&music_history::next, "skip"); }
    void back() override
    {
        const auto at = static_cast<std::uint64_t>(player_.heard_position());
        if (at > 10000) {
            seek(0);
            return;
        }
        leave(&music_history::back, "back");
    }
    void seek(std::int64_t ms) override
    {
        if (player_.ending_) {
            // The renderer holds the next song: the song heard is opened again where sought.
            player_.forget_next();
            player_.position_ = ms;
            player_.thread_func();
            return;
        }
        if (audio_renderer* r = player_.renderer())
            r->seek(ms);
    }
    std::int64_t position() override { return player_.heard_position(); }
    void restart() override
    {
        // A new list with nothing to play: the end that plays out is the old list's, and is only
        // halted.
        if (player_.history()->current_song().file_name.empty()) {
            pause_here();
            return;
        }
        if (audio_renderer* r = player_.renderer())
            player_.halt(r);
        player_.position_ = 0;
        player_.thread_func();
    }
    bool is_playing() const override { return true; }

private:
    // Skip and back: move the queue and play the song that is then current.
    void leave(bool (music_history::*move)(const std::string&), const char* action)
    {
        auto history = player_.history();
        song_metadata left = history->current_song();
        // A control that moves nothing leaves the song as it was.
        if (!((*history).*move)(action))
            return;
        // A song whose sound never began is left without a listen.
        const bool sounded = std::exchange(player_.sounded_, false);
        if (audio_renderer* r = player_.renderer()) {
            if (sounded)
                player_.record(action, left.server_id);
            player_.halt(r);
        }
        player_.position_ = 0;
        player_.thread_func();
    }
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
    event_thread_ = std::thread([this] {
        prepare_thread_for_crash_dumps();
        event_loop();
    });
    event_thread_id_ = event_thread_.get_id();
}

music_player::~music_player()
{
    teardown(false);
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

void music_player::post(std::function<void()> operation)
{
    {
        std::lock_guard guard(queue_lock_);
        if (loop_ended_)
            return;
        queue_.push_back(std::move(operation));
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

void music_player::run(std::function<void()> operation)
{
    if (std::this_thread::get_id() == event_thread_id_) {
        operation();
        return;
    }
    if (shut_down_.load())
        return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // A dropped operation (the loop has ended) breaks the promise, which also ends the wait.
    post([this, operation = std::move(operation), done] {
        answer_ = done;
        operation();
        answer();
    });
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

bool music_player::adopted(std::uint64_t song) const
{
    return adopted_from_ && song == *adopted_from_ && generation_.load() == song + 1;
}

void music_player::set_sounded(bool playing)
{
    sounded_before_ = sounded_;
    played_from_ = position_;
    sounded_ = playing;
}

void music_player::played()
{
    // A song started ahead whose sound a control on its way holds back has not begun: left by
    // that control, it is left without a listen; let go, it sounds.
    unheard_play_ = std::exchange(held_back_, false);
    set_sounded(!unheard_play_);
    record("play");
}

void music_player::record_left(const std::string& action)
{
    if (sounded_)
        record(action);
}

void music_player::record(const std::string& action, const std::string& song)
{
    auto history = this->history();
    // Stopped by the output, the song's output is closed: it was heard up to where it resumes.
    int seconds = static_cast<int>((output_lost_ ? position_.load() : heard_position()) / 1000);
    action_log::instance().record(song, seconds, history->kind_name(), action, history->mode_name());
}

void music_player::set_ending(std::optional<ending_song> ending)
{
    std::lock_guard guard(renderer_lock_);
    ending_ = ending;
}

std::int64_t music_player::heard_position()
{
    if (ending_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(ending_->heard_at -
                                                                       std::chrono::steady_clock::now());
        return std::max<std::int64_t>(0, ending_->end_ms - std::max<std::int64_t>(0, left.count()));
    }
    audio_renderer* r = renderer();
    return r ? r->position() : 0;
}

bool music_player::try_renderer(audio_renderer* r, const std::string& path)
{
    // The song may have been opened, and started, as the end of the last one played out; it may
    // even have ended already (a very short one).
    const bool opened = r == renderer() && !prepared_.empty() && prepared_ == path && position_ == 0;
    const bool started = opened && prepared_started_;
    const bool ended = started && prepared_ended_;
    clear_prepared();
    unheard_play_ = false;
    held_back_ = started && halting_.load() > 0;
    adopted_from_ = started ? std::optional<std::uint64_t>(generation_.load()) : std::nullopt;
    if (!opened) {
        if (!open_song(r, path))
            return false;
        if (volume_)
            r->set_volume(*volume_);
    }
    generation_.fetch_add(1);
    std::printf("play %s\n", path.c_str());
    std::printf("music_player::thread_func: time = %llu\n", static_cast<unsigned long long>(position_));
    if (position_ != 0)
        r->seek(position_);
    if (!started && !r->play()) {
        std::printf("ERROR: music_player: the sound output did not start for %s\n", path.c_str());
        return false;
    }
    // Its end came before it became the current song: it ends now, as this song.
    if (ended)
        complete();
    return true;
}

void music_player::hold_next()
{
    ++halting_;
    if (std::shared_ptr<std::atomic<bool>> hold = std::atomic_load(&hold_))
        hold->store(true);
}

void music_player::run_halting(std::function<void()> operation)
{
    hold_next();
    run([this, operation = std::move(operation)] {
        operation();
        // The last control on its way has run: a next song started ahead that none of them
        // halted (a Back with no song before, a seek while paused) plays on as if nothing had
        // been clicked.
        if (--halting_ == 0) {
            if (std::shared_ptr<std::atomic<bool>> held = std::atomic_load(&held_))
                held->store(false);
            if (std::exchange(unheard_play_, false) && state_.load() == play_.get())
                sounded_ = true;
        }
    });
}

void music_player::clear_prepared()
{
    std::atomic_store(&hold_, std::shared_ptr<std::atomic<bool>>());
    prepared_.clear();
    prepared_started_ = false;
    prepared_ended_ = false;
}

void music_player::halt(audio_renderer* r)
{
    unheard_play_ = false;
    r->pause();
    // A next song started ahead has been halted with the rest: it is opened again when it plays.
    if (prepared_started_)
        clear_prepared();
}

bool music_player::thread_func()
{
    set_ending(std::nullopt);
    unprepared_.clear();
    output_lost_ = false;
    auto history = this->history();
    std::string path = history->current_song().file_name;
    if (path.empty()) {
        stop_at_end();
        return false;
    }
    if (audio_renderer* r = renderer()) {
        if (try_renderer(r, path)) {
            played();
            return true;
        }
        // The song is fine, the device is not: the songs after it would fail alike.
        if (r->output_failed()) {
            stop_for_output(r, path);
            return false;
        }
        set_renderer(nullptr);
    }
    position_ = 0;
    std::vector<int> kinds;
    for (int failures = 1;; ++failures) {
        pool_.created_kinds(kinds);
        audio_renderer* output_failed = nullptr;
        for (int kind : kinds) {
            audio_renderer* r = pool_.get(kind);
            if (r == nullptr)
                continue;
            if (try_renderer(r, path)) {
                set_renderer(r);
                played();
                return true;
            }
            if (output_failed == nullptr && r->output_failed())
                output_failed = r;
        }
        if (output_failed != nullptr) {
            stop_for_output(output_failed, path);
            return false;
        }
        std::printf("ERROR: music_player: cannot play %s\n", path.c_str());
        // A source that never runs dry, with nothing that opens, would keep this going for ever.
        if (stopping_.load() || failures >= max_failed_opens || !history->next(history->reason())) {
            set_renderer(nullptr);
            // Nothing opened: the player stops as at the end of the queue, and the next play
            // tries the song that is current then. At shutdown nobody is told any more.
            if (stopping_.load())
                set_state(pause_.get());
            else
                stop_at_end();
            return false;
        }
        sounded_ = false;
        path = history->current_song().file_name;
    }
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
        if (history->has_source() && !history->current_song().file_name.empty() && renderer() != nullptr)
            record_left("jump");
        history->set_source(owned->release());
        history->next("jump");
        sounded_ = false;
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
    run_halting([this, ms] {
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
    run([this, volume] {
        volume_ = volume;
        audio_renderer* r = renderer();
        if (r == nullptr)
            return;
        record(volume >= last_volume_ ? "volume up" : "volume down");
        r->set_volume(volume);
        last_volume_ = volume;
    });
}

bool music_player::open_song(audio_renderer* r, const std::string& path)
{
    const bool opened = r->open(path);
    // The renderer reports no end of the stream it replaced once the open is done.
    opens_.fetch_add(1);
    return opened;
}

void music_player::complete()
{
    const std::uint64_t song = generation_.load();
    // The stream whose end this is: an end reported before a seek is not the end of the song
    // sought, nor one reported before an open that of the song opened.
    audio_renderer* reporting = renderer();
    const std::uint64_t stream = reporting != nullptr ? reporting->stream() : 0;
    post([this, song, stream] {
        // An end reported for a song that has been replaced since, or that came as the user
        // paused, does not move the queue. While the end of the song plays out, the renderer
        // reports the ends of the next song, started ahead: a very short one may end before it
        // has become the current song, and ends once it has; one whose end is reported just as
        // it becomes current ends then.
        // An end reported again for a song whose end plays out (sought to its end meanwhile)
        // came before the next song was opened, and is not that song's.
        audio_renderer* r = renderer();
        if (r == nullptr || stream != r->stream() || (song != generation_.load() && !adopted(song)) ||
            state_.load() != play_.get())
            return;
        if (ending_) {
            if (prepared_started_)
                prepared_ended_ = true;
            return;
        }
        end_of_song(generation_.load());
    });
}

void music_player::output_lost()
{
    const std::uint64_t song = generation_.load();
    post([this, song] {
        // Reported for a song replaced since, or after the user paused: nothing plays to lose. A
        // song started ahead keeps its stream when it becomes current: a loss reported before
        // is its own.
        if ((song != generation_.load() && !adopted(song)) || state_.load() != play_.get())
            return;
        audio_renderer* r = renderer();
        if (r == nullptr)
            return;
        // The song stays current, paused where it was heard; no listen is recorded, as the user
        // did nothing (a Next then leaves it as heard, a Play resumes it there).
        position_ = heard_position();
        // Lost before anything of this play was heard: the song sounded only if it had before.
        if (position_ <= played_from_)
            sounded_ = sounded_before_;
        std::printf("ERROR: music_player: the sound output stopped playing %s at %lld ms; paused there\n",
                    history()->current_song().file_name.c_str(), static_cast<long long>(position_.load()));
        if (ending_)
            forget_next();
        stay_for_output(r);
    });
}

void music_player::end_of_song(std::uint64_t song)
{
    position_ = 0;
    unprepared_.clear();
    audio_renderer* r = renderer();
    const double left = r ? r->until_heard() : 0.0;
    if (r == nullptr || left <= 0.0) {
        finish_song(song);
        return;
    }
    const auto heard_at =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left));
    set_ending(ending_song{heard_at, r->position()});
    // The next song is opened while the end plays out, and started as it has been heard. Its
    // output opens beside the one playing out; the queue moves only then.
    if (std::optional<song_metadata> next = history()->upcoming("complete");
        next && !next->file_name.empty()) {
        // Held back from the start when a control that halts it is on its way already.
        auto hold = std::make_shared<std::atomic<bool>>(halting_.load() > 0);
        std::atomic_store(&hold_, hold);
        std::atomic_store(&held_, hold);
        if (open_song(r, next->file_name)) {
            if (volume_)
                r->set_volume(*volume_);
            prepared_ = next->file_name;
            // Its stream starts now, and its sound begins as this song's end is heard: the way
            // of its first sound to the listener is not added to the silence between the two.
            r->hold_back(hold);
            prepared_started_ = r->play();
            // A stream that did not start is not kept. When the output could not start it, the
            // player stops on the song that follows once this end has been heard, as for an
            // output that does not open, without trying it; otherwise it opens anew when it plays.
            if (!prepared_started_) {
                clear_prepared();
                if (r->output_failed())
                    unprepared_ = next->file_name;
            }
        } else if (r->output_failed()) {
            unprepared_ = next->file_name;
        }
    }
    post_at(heard_at, [this, song] { finish_song(song); });
}

void music_player::finish_song(std::uint64_t song)
{
    if (song != generation_.load() || state_.load() != play_.get())
        return;
    const std::string unprepared = std::exchange(unprepared_, std::string());
    // Recorded once heard: a pause or a seek before that plays the end again, which ends the
    // song only then.
    if (!complete_song())
        return;
    // The output did not open for the next song as this one played out: it stays on the song
    // after, whichever the list holds now, without trying it. A next song that does not open
    // stops the player in the playback step itself.
    if (audio_renderer* r = renderer(); r != nullptr && !unprepared.empty())
        stop_for_output(r, history()->current_song().file_name);
    else
        thread_func();
}

bool music_player::complete_song()
{
    record("complete");
    // Its listen ends here: at the end of the queue it stays current, at its start, unheard.
    sounded_ = false;
    set_ending(std::nullopt);
    position_ = 0;
    if (history()->next("complete"))
        return true;
    stop_at_end();
    return false;
}

void music_player::pause_after_end(audio_renderer* r)
{
    unprepared_.clear();
    if (!complete_song()) {
        answer();
        return;
    }
    set_state(pause_.get());
    paused_();
    answer();
    // The next song started ahead, held back by the pause, is let go: it opens again when it
    // plays.
    if (r != nullptr)
        halt(r);
    clear_prepared();
}

void music_player::stop_at_end()
{
    // Nothing more to play: the player stops as if paused at the start of the current song,
    // and the output closes once the device has played out the end.
    set_state(pause_.get());
    set_ending(std::nullopt);
    clear_prepared();
    position_ = 0;
    if (audio_renderer* r = renderer())
        r->close();
    paused_();
}

void music_player::forget_next()
{
    clear_prepared();
    unprepared_.clear();
    history()->forget_upcoming();
}

void music_player::stop_for_output(audio_renderer* r, const std::string& path)
{
    std::printf("ERROR: music_player: cannot play %s: the sound output could not be opened or started\n",
                path.c_str());
    stay_for_output(r);
}

void music_player::stay_for_output(audio_renderer* r)
{
    set_state(pause_.get());
    set_ending(std::nullopt);
    clear_prepared();
    unprepared_.clear();
    output_lost_ = true;
    // What the output holds of the song is let go; the next play opens it again.
    r->close();
    set_renderer(r);
    if (!stopping_.load())
        paused_();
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
    hold_next();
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
        {
            std::lock_guard guard(renderer_lock_);
            renderer_.store(nullptr);
            state_.store(nullptr);
            ending_.reset();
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
            // with it, which must then outlive the process.
            std::printf("ERROR: music_player: the player did not stop within %lld ms; it is left running\n",
                        static_cast<long long>(answer_bound.count()));
            left_running_.store(true);
            {
                std::lock_guard guard(queue_lock_);
                loop_ended_ = true;
            }
            queue_changed_.notify_one();
            event_thread_.detach();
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
