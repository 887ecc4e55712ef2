#include "core/player/song_change.h"

#include "core/player/music_player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace core2 {

namespace {

using clock_type = std::chrono::steady_clock;

// How often the player looks whether the sound devices have been found while a song waits for them.
constexpr auto output_poll = std::chrono::milliseconds(20);

} // namespace

// ---- the state -----------------------------------------------------------------------------------

bool song_change::in_ending(state s) const
{
    return s == state::ending || s == state::ending_unplayable || s == state::ending_next ||
           s == state::ending_next_ended;
}

bool song_change::ending() const
{
    return in_ending(state_.load());
}

void song_change::enter(state next)
{
    music_player::player_state* object = nullptr;
    switch (next) {
    case state::idle:
        object = player_.none_.get();
        break;
    case state::paused:
    case state::output_stopped:
    case state::awaiting_output:
        object = player_.pause_.get();
        break;
    default:
        object = player_.play_.get();
        break;
    }
    std::lock_guard guard(player_.renderer_lock_);
    state_.store(next);
    if (!in_ending(next))
        ending_.reset();
    player_.state_.store(object);
}

void song_change::set_ending(std::optional<ending_song> ending)
{
    std::lock_guard guard(player_.renderer_lock_);
    ending_ = ending;
}

std::int64_t song_change::heard_position() const
{
    if (ending_)
        return ending_->out ? heard_in_end(*ending_, ending_->out->read()) : heard_in_end(*ending_, std::nullopt);
    audio_renderer* r = player_.renderer();
    return r ? r->position() : 0;
}

std::int64_t song_change::heard_in_end(const ending_song& end, const std::optional<AudioOutput::PlayOut::Reading>& reading)
{
    // The output's one account of where the listener stands (see AudioOutput::PlayOut::unheard):
    // the same for the time shown, a pause, a loss and the listens.
    if (reading) {
        const std::int64_t at = std::max<std::int64_t>(0, end.end_ms - std::llround(reading->unheard * 1000.0));
        // The last sound is heard once the output says it was played: until then the listener
        // stands short of the end (the device's clock may have passed it before the device said
        // so), and a song stopped there plays its last sound again rather than completing unplayed.
        return reading->state == AudioOutput::PlayOut::State::Heard ? at : std::min(at, std::max<std::int64_t>(0, end.end_ms - 1));
    }
    // An output that tells nothing: by the time the end was to be heard.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end.heard_at - clock_type::now());
    return std::max<std::int64_t>(0, end.end_ms - std::max<std::int64_t>(0, left.count()));
}

stream_token stream_of(const audio_renderer* renderer)
{
    return renderer != nullptr ? stream_token{renderer, renderer->stream()} : stream_token{};
}

// ---- the events ----------------------------------------------------------------------------------

void song_change::play()
{
    switch (state_.load()) {
    case state::paused:
    case state::output_stopped:
        start_and_say();
        return;
    case state::awaiting_output:
        // It plays once the devices have been found, and says so then.
        return;
    default:
        player_.playing_();
        return;
    }
}

void song_change::pause()
{
    switch (state_.load()) {
    case state::idle:
    case state::paused:
        player_.paused_();
        return;
    case state::output_stopped:
    case state::awaiting_output:
        enter(state::paused);
        player_.paused_();
        return;
    case state::playing:
        pause_here();
        return;
    default:
        // The player was held up (a slow call of the device as the next song started) until the
        // end had been heard, or the listener hears the next song by now (also when the Pause was
        // given just before): the song was heard whole. It ends as at its end, and the pause stops
        // on the next song where it was heard.
        if (end_was_heard() || next_heard_by(clock_type::now()))
            pause_after_end();
        else
            pause_here();
        return;
    }
}

void song_change::skip()
{
    // Given in the song whose end plays out, and the listener hears the next song by now: that
    // song is where a Next leads, and it plays on from where it is heard instead of again from its
    // start.
    if (in_ending(state_.load()) && !next_sounds() && next_heard_by(clock_type::now())) {
        complete_then_play();
        return;
    }
    take_heard_end();
    move(&music_history::next, "skip");
}

void song_change::back()
{
    take_heard_end();
    // More than 10 s into a song that plays, Back plays it again from its start; in its first
    // 10 s, the song before.
    const state now = state_.load();
    if (now != state::idle && now != state::paused && now != state::output_stopped &&
        now != state::awaiting_output && static_cast<std::uint64_t>(heard_position()) > 10000) {
        // Should the next song be heard already, the song heard has ended, and Back goes back from
        // the next song to it, at its start.
        if (!seek_heard(0)) {
            take_heard_end();
            move(&music_history::back, "back");
        }
        return;
    }
    move(&music_history::back, "back");
}

void song_change::move(bool (music_history::*step)(const std::string&), const char* action)
{
    switch (state_.load()) {
    case state::idle:
        return;
    case state::paused:
    case state::output_stopped:
    case state::awaiting_output:
        move_while_stopped(step, action);
        return;
    default:
        leave(step, action);
        return;
    }
}

void song_change::seek(std::int64_t ms)
{
    seek_heard(ms);
}

bool song_change::seek_heard(std::int64_t ms)
{
    switch (state_.load()) {
    case state::idle:
        return true;
    case state::paused:
    case state::output_stopped:
    case state::awaiting_output:
        // The next play resumes where the user sought, not where the pause began: also before
        // the song was opened (it waits for the sound devices, or nothing played yet), when the
        // renderer is moved there as it opens it.
        if (audio_renderer* r = player_.renderer())
            r->seek(ms);
        player_.position_ = ms;
        return true;
    case state::playing:
        seek_playing(ms);
        return true;
    default:
        // The listener heard the next song when the seek was given: the song sought has ended for
        // the listener, and the seek is dropped, as one that reaches the player after its end was
        // heard.
        if (next_sounds())
            return false;
        // The renderer holds what was started ahead: the song heard is started again where sought.
        // The end that plays out is cut at once, as Next and Pause cut it: the listener hears the
        // place sought next, not the old end first.
        if (audio_renderer* r = player_.renderer())
            halt(r);
        drop_ahead(true);
        player_.position_ = ms;
        start();
        return true;
    }
}

void song_change::restart()
{
    // The list is new: the song it starts on has not sounded.
    sound_ = sound::unheard;
    switch (state_.load()) {
    case state::idle:
        enter(state::paused);
        return;
    case state::paused:
    case state::output_stopped:
        player_.position_ = 0;
        enter(state::paused);
        return;
    case state::awaiting_output:
        player_.position_ = 0;
        start_and_say();
        return;
    default:
        // A new list with nothing to play: the end that plays out is the old list's, and is only
        // halted.
        if (player_.history()->current_song().file_name.empty()) {
            pause_here();
            return;
        }
        if (audio_renderer* r = player_.renderer())
            halt(r);
        player_.position_ = 0;
        start();
        return;
    }
}

void song_change::end_reported(stream_token stream)
{
    switch (state_.load()) {
    case state::playing:
        if (stream && stream == heard_)
            end_of_song();
        return;
    case state::ending_next:
        // A very short next song ended before it became current: it ends once it has.
        if (stream && stream == ahead_)
            enter(state::ending_next_ended);
        return;
    default:
        // Paused, stopped, the end of the song heard reported again (sought to its end before
        // the next song was opened), or a stream replaced since.
        return;
    }
}

void song_change::loss_reported(stream_token stream)
{
    const state now = state_.load();
    if (now != state::playing && !in_ending(now))
        return;
    if (!stream || (stream != heard_ && stream != ahead_))
        return;
    audio_renderer* r = player_.renderer();
    if (r == nullptr)
        return;
    if (in_ending(now)) {
        // Read in one piece: an end heard meanwhile cannot be read as still playing with nothing
        // left to hear.
        const std::shared_ptr<const AudioOutput::PlayOut> out = ending_ ? ending_->out : nullptr;
        const std::optional<AudioOutput::PlayOut::Reading> reading =
            out ? std::optional<AudioOutput::PlayOut::Reading>(out->read()) : std::nullopt;
        // The device played the end before it lost the stream: the song was heard whole and
        // completes, and the loss is the next song's, which stops where it was heard.
        if (reading && out->toldByDevice() && reading->state == AudioOutput::PlayOut::State::Heard) {
            complete_then_play();
            // Lost is the stream started ahead, now the song heard (a report of the stream whose
            // end was played is none of the song after's).
            if (state_.load() == state::playing && heard_ == stream && player_.renderer() != nullptr)
                stop_lost(player_.renderer()->heard_position());
            return;
        }
        lose_ending(reading);
        return;
    }
    // Where it was heard is what the output tells, not what was handed to it (a short song may
    // have been handed over whole as it started).
    stop_lost(r->heard_position());
}

void song_change::stop_lost(std::int64_t heard_ms)
{
    // The song stays current, paused where it was heard; no listen is recorded, as the user did
    // nothing (a Next then leaves it as heard, a Play resumes it there).
    player_.position_ = heard_ms;
    // Lost before anything of this start was heard: the song sounded only if it had before.
    if (player_.position_ <= started_from_)
        sound_ = heard_before_start_ ? sound::heard : sound::unheard;
    std::printf("ERROR: music_player: the sound output stopped playing %s at %lld ms; paused there\n",
                player_.history()->current_song().file_name.c_str(),
                static_cast<long long>(player_.position_.load()));
    drop_ahead(in_ending(state_.load()));
    stay_for_output();
}

void song_change::lose_ending(const std::optional<AudioOutput::PlayOut::Reading>& reading)
{
    // Heard up to where the listener stood when the device stopped, by the output's one account
    // (no later than the device had played): a Play plays from there, that end again.
    stop_lost(ending_ ? heard_in_end(*ending_, reading) : heard_position());
}

void song_change::end_heard(stream_token stream)
{
    if (!in_ending(state_.load()) || stream != heard_ || !ending_)
        return;
    // The song is heard to its end once the device says it played it, whatever was opened after
    // it meanwhile. One whose stream died or whose device stopped asking first was not: it stays
    // current where it was heard.
    const std::shared_ptr<const AudioOutput::PlayOut> out = ending_->out;
    if (!out) {
        complete_then_play();
        return;
    }
    const AudioOutput::PlayOut::Reading reading = out->read();
    switch (reading.state) {
    case AudioOutput::PlayOut::State::Heard:
        complete_then_play();
        return;
    case AudioOutput::PlayOut::State::Lost:
        lose_ending(reading);
        return;
    case AudioOutput::PlayOut::State::Playing:
        player_.post_at(clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                std::chrono::duration<double>(reading.untilHeard)),
                        [this, stream] { end_heard(stream); });
        return;
    }
}

void song_change::output_found()
{
    if (state_.load() != state::awaiting_output)
        return;
    if (output_pending()) {
        player_.post_at(clock_type::now() + output_poll, [this] { output_found(); });
        return;
    }
    start_and_say();
}

bool song_change::next_sounds() const
{
    return next_heard_by(control_at_.value_or(clock_type::now()));
}

bool song_change::next_heard_by(clock_type::time_point at) const
{
    audio_renderer* r = player_.renderer();
    return r != nullptr && ahead_ && stream_of(r) == ahead_ && r->sounding_at(at);
}

void song_change::take_heard_end()
{
    if (in_ending(state_.load()) && next_sounds())
        complete_then_play();
}

bool song_change::end_was_heard() const
{
    if (!ending_)
        return false;
    // By the device's word where it tells it; else by the time the end was to be heard.
    return ending_->out ? ending_->out->read(false).state == AudioOutput::PlayOut::State::Heard
                        : ending_->heard_at <= clock_type::now();
}

void song_change::complete_heard_end()
{
    // The list moves on to the next song, which is left as one not heard yet (what follows
    // replaces it): only the song heard is recorded.
    if (in_ending(state_.load()) && next_sounds())
        complete_song();
}

void song_change::control_given()
{
    std::lock_guard guard(hold_lock_);
    ++on_way_;
    if (hold_to_set_)
        hold_to_set_->store(true);
}

void song_change::control_runs(clock_type::time_point given_at)
{
    control_at_ = given_at;
}

void song_change::control_ran()
{
    control_at_.reset();
    {
        std::lock_guard guard(hold_lock_);
        if (--on_way_ > 0)
            return;
        // A song started ahead that none of the controls halted (a Back with no song before, a
        // seek while paused) plays on as if nothing had been clicked.
        if (hold_given_)
            hold_given_->store(false);
    }
    controls_done();
}

bool song_change::set_hold(std::shared_ptr<std::atomic<bool>> hold, bool given)
{
    std::lock_guard guard(hold_lock_);
    const bool on_way = on_way_ > 0;
    // Held back from the start when a control that halts it is on its way already.
    if (hold)
        hold->store(on_way);
    hold_to_set_ = hold;
    if (given)
        hold_given_ = std::move(hold);
    return on_way;
}

void song_change::controls_done()
{
    // A song that became current while controls were on their way, still playing, has sounded.
    if (sound_ == sound::held_back) {
        const state now = state_.load();
        sound_ = now == state::playing || in_ending(now) ? sound::heard : sound::unheard;
        if (sound_ == sound::heard)
            player_.record("play");
    }
}

void song_change::stop_for_good()
{
    std::lock_guard guard(player_.renderer_lock_);
    ending_.reset();
    state_.store(state::idle);
}

// ---- the steps -----------------------------------------------------------------------------------

void song_change::start_and_say()
{
    // A song that does not open leaves the player stopped, and that is what it says.
    if (start())
        player_.playing_();
}

bool song_change::start()
{
    // The next song started ahead, if any, is taken by start_on when it is the song to play.
    const state was = state_.load();
    const bool ahead = was == state::ending_next || was == state::ending_next_ended;
    const bool ahead_ended = was == state::ending_next_ended;
    if (await_output())
        return false;
    enter(state::playing);
    auto history = player_.history();
    std::string path = history->current_song().file_name;
    if (path.empty()) {
        stop_at_end();
        return false;
    }
    if (audio_renderer* r = player_.renderer()) {
        switch (start_on(r, path, ahead, ahead_ended)) {
        case started::playing:
            return true;
        case started::at_end:
            return complete_at_end();
        case started::failed:
            break;
        }
        // The song is fine, the device is not: the songs after it would fail alike.
        if (r->output_failed()) {
            stop_for_output(path);
            return false;
        }
        player_.set_renderer(nullptr);
    }
    drop_ahead(false);
    // The song resumes where it was left, or sought before anything was opened; the songs passed
    // over to after it play from their start.
    std::vector<int> kinds;
    for (int failures = 1;; ++failures) {
        player_.pool_.created_kinds(kinds);
        audio_renderer* output_failed = nullptr;
        for (int kind : kinds) {
            audio_renderer* r = player_.pool_.get(kind);
            if (r == nullptr)
                continue;
            switch (start_on(r, path, false, false)) {
            case started::playing:
                return true;
            case started::at_end:
                return complete_at_end();
            case started::failed:
                break;
            }
            if (output_failed == nullptr && r->output_failed())
                output_failed = r;
        }
        if (output_failed != nullptr) {
            player_.set_renderer(output_failed);
            stop_for_output(path);
            return false;
        }
        std::printf("ERROR: music_player: cannot play %s\n", path.c_str());
        // A source that never runs dry, with nothing that opens, would keep this going for ever.
        if (player_.stopping_.load() || failures >= music_player::max_failed_opens ||
            !history->next(history->reason())) {
            player_.set_renderer(nullptr);
            // Nothing opened: the player stops as at the end of the list, and the next play
            // tries the song that is current then. At shutdown nobody is told any more.
            if (player_.stopping_.load())
                enter(state::paused);
            else
                stop_at_end();
            return false;
        }
        sound_ = sound::unheard;
        player_.position_ = 0;
        path = history->current_song().file_name;
    }
}

bool song_change::output_pending() const
{
    std::vector<int> kinds;
    player_.pool_.created_kinds(kinds);
    for (int kind : kinds)
        if (const audio_renderer* r = player_.pool_.get(kind); r != nullptr && r->output_pending())
            return true;
    return false;
}

bool song_change::await_output()
{
    // The open would wait for the scan of the devices, and whoever waits for the player (the
    // window) with it: the song plays once the scan has ended.
    const std::string path = player_.history()->current_song().file_name;
    if (path.empty() || !output_pending())
        return false;
    if (state_.load() != state::awaiting_output)
        std::printf("music_player: the sound devices are still being found; %s plays once they are\n",
                    path.c_str());
    drop_ahead(false);
    enter(state::awaiting_output);
    player_.post_at(clock_type::now() + output_poll, [this] { output_found(); });
    return true;
}

bool song_change::complete_at_end()
{
    // Resumed at its end (paused as its last sound was heard, or sought there while stopped):
    // nothing of it is left to hear, and nothing of its start is played again. It completes, and
    // the next song plays; sought there before anything of it sounded, it is passed over with no
    // listen, as a song not heard is.
    std::printf("music_player: %s resumes at its end (%lld ms); it completes\n",
                player_.history()->current_song().file_name.c_str(), static_cast<long long>(player_.position_.load()));
    if (!complete_song(player_.position_.load(), sound_ != sound::heard))
        return false;
    return start();
}

song_change::started song_change::start_on(audio_renderer* r, const std::string& path, bool ahead, bool ahead_ended)
{
    // The song may have been opened, and started, as the end of the last one played out; it may
    // even have ended already (a very short one). It keeps that stream.
    const bool adopted = ahead && ahead_ && r == player_.renderer() && ahead_path_ == path && player_.position_ == 0;
    const stream_token adopted_stream = ahead_;
    // Its sound is held back while a control on its way has not run: one counted as the hold is
    // let go, which a control given later no longer finds.
    const bool held_back = drop_ahead(false) && adopted;
    if (!adopted) {
        // The renderer's reports are the player's from its open on: a short song may end before
        // its start has come back.
        player_.set_renderer(r);
        if (!r->open(path))
            return started::failed;
        if (player_.volume_)
            r->set_volume(*player_.volume_);
    }
    std::printf("play %s\n", path.c_str());
    std::printf("music_player::thread_func: time = %llu\n", static_cast<unsigned long long>(player_.position_));
    if (player_.position_ != 0 && !r->seek(player_.position_)) {
        // A place past what the file holds is its end, not its start.
        const std::int64_t length = r->length();
        if (length >= 0 && player_.position_ >= length) {
            player_.position_ = length;
            return started::at_end;
        }
        std::printf("ERROR: music_player: %s cannot be moved to %lld ms\n", path.c_str(),
                    static_cast<long long>(player_.position_.load()));
    }
    if (!adopted && !r->play()) {
        std::printf("ERROR: music_player: the sound output did not start for %s\n", path.c_str());
        return started::failed;
    }
    heard_ = adopted ? adopted_stream : stream_of(r);
    played(held_back);
    // Its end came before it became the current song: it ends now, as this song.
    if (adopted && ahead_ended)
        player_.post([this, stream = heard_] { end_reported(stream); });
    return started::playing;
}

void song_change::played(bool held_back)
{
    heard_before_start_ = sound_ == sound::heard;
    started_from_ = player_.position_;
    // A song started ahead whose sound a control on its way holds back has not begun: left by
    // that control, it is left without a listen, and without a "play"; let go, it sounds, and
    // its "play" is recorded then.
    sound_ = held_back ? sound::held_back : sound::heard;
    if (!held_back)
        player_.record("play");
}

void song_change::move_while_stopped(bool (music_history::*step)(const std::string&), const char* action)
{
    auto history = player_.history();
    const song_metadata left = history->current_song();
    const bool moved = ((*history).*step)(action);
    // Recorded only for a song left that was heard, where it was heard.
    if (moved && std::exchange(sound_, sound::unheard) == sound::heard)
        player_.record(action, left.server_id);
    // A control that moves nothing leaves the song where it resumes.
    if (!moved)
        return;
    player_.position_ = 0;
    // Stopped by the output, not by the user: the song moved to plays, as it would have then.
    if (state_.load() != state::output_stopped)
        return;
    start_and_say();
}

void song_change::leave(bool (music_history::*step)(const std::string&), const char* action)
{
    auto history = player_.history();
    const song_metadata left = history->current_song();
    // A control that moves nothing leaves the song as it was.
    if (!((*history).*step)(action))
        return;
    // A song whose sound never began is left without a listen.
    const bool was_heard = std::exchange(sound_, sound::unheard) == sound::heard;
    if (audio_renderer* r = player_.renderer()) {
        if (was_heard)
            player_.record(action, left.server_id);
        halt(r);
    }
    player_.position_ = 0;
    start();
}

void song_change::pause_here()
{
    audio_renderer* r = player_.renderer();
    player_.record_left("pause");
    // While the end of a song plays out the renderer holds the next song, whose sound has not
    // begun: the song paused is the one heard, whose end the pause halts. Otherwise it resumes at
    // the first sound not heard, as the output tells it.
    const bool was_ending = ending();
    // (The end's account outlives the state: it tells where its halt left the listener.)
    const std::optional<ending_song> end = ending_;
    if (r != nullptr)
        player_.position_ = was_ending ? heard_position() : r->heard_position();
    if (was_ending)
        drop_ahead(true);
    enter(state::paused);
    player_.paused_();
    // The pause is shown at once: the caller is answered before the device's halt, which a sound
    // server that hangs can hold up for a long while.
    player_.answer();
    if (r == nullptr)
        return;
    const std::int64_t clicked = player_.position_;
    halt(r);
    // What played between the click and the halt was heard too: once halted, the output tells
    // where its sound stopped (nothing runs on this thread in between), in the song or in the end
    // that played out. A halt that did not come back tells nothing better than the click.
    std::int64_t halted = -1;
    if (!was_ending)
        halted = r->heard_position();
    else if (end && end->out)
        halted = heard_in_end(*end, end->out->read());
    if (halted >= clicked && halted - clicked < 1000)
        player_.position_ = halted;
    std::printf("music_player::play_state::pause: time = %llu\n", static_cast<unsigned long long>(player_.position_));
}

void song_change::seek_playing(std::int64_t ms)
{
    audio_renderer* r = player_.renderer();
    if (r == nullptr)
        return;
    // The seek starts the song anew from where it was sought, as far as a loss is concerned: what
    // was heard of it before stays heard, also when the stream dies at a place sought before it.
    const bool heard_so_far =
        heard_before_start_ || (sound_ == sound::heard && r->heard_position() > started_from_);
    // The stream moved is another: an end reported for the one before is not the song sought's.
    // A seek the file refuses may have begun a new stream too (the renderer halted and started it
    // again where it was): the reports to come are of the stream it plays now, whatever it answered.
    const bool moved = r->seek(ms);
    heard_ = stream_of(r);
    if (!moved) {
        // Sought to its end: the song has been heard to it, and the next one plays.
        const std::int64_t length = r->length();
        if (length >= 0 && ms >= length) {
            complete_then_play(length);
            return;
        }
        // A file that cannot be moved there plays on where it was, to its end.
        std::printf("ERROR: music_player: %s cannot be moved to %lld ms; it plays on where it was\n",
                    player_.history()->current_song().file_name.c_str(), static_cast<long long>(ms));
        return;
    }
    heard_before_start_ = heard_so_far;
    started_from_ = ms;
}

void song_change::end_of_song()
{
    player_.position_ = 0;
    audio_renderer* r = player_.renderer();
    // Asked before the next song opens, and read once: the output tells of this end after that
    // too, and its state and how long it still plays agree (the place heard is not asked: nobody
    // is told it).
    const std::shared_ptr<const AudioOutput::PlayOut> out = r ? r->play_out() : nullptr;
    const std::optional<AudioOutput::PlayOut::Reading> reading =
        out ? std::optional<AudioOutput::PlayOut::Reading>(out->read(false)) : std::nullopt;
    const double left = reading && reading->state == AudioOutput::PlayOut::State::Playing ? reading->untilHeard : 0.0;
    if (r == nullptr || left <= 0.0) {
        // Nothing more to hear: the device played the end, or lost it (then the song stops there).
        if (reading && reading->state == AudioOutput::PlayOut::State::Lost)
            stop_lost(r->heard_position());
        else
            complete_then_play();
        return;
    }
    const auto heard_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(left));
    set_ending(ending_song{heard_at, r->end_position(), out});
    // The next song is opened while the end plays out, and its stream started: its sound begins
    // as this song's end is heard, so that the way of its first sound to the listener is not
    // added to the silence between the two. Its output opens beside the one playing out; the
    // list moves only once the end has been heard.
    state next_state = state::ending;
    if (std::optional<song_metadata> next = player_.history()->upcoming("complete");
        next && !next->file_name.empty()) {
        auto hold = std::make_shared<std::atomic<bool>>(false);
        set_hold(hold, true);
        if (r->open(next->file_name)) {
            if (player_.volume_)
                r->set_volume(*player_.volume_);
            r->hold_back(hold);
            if (r->play()) {
                ahead_ = stream_of(r);
                ahead_path_ = next->file_name;
                next_state = state::ending_next;
            }
        }
        // A stream that did not start is not kept. When the output could not open or start it,
        // the player stops on the song that follows once this end has been heard, without trying
        // it; a song that could not be read is opened anew when it plays.
        if (next_state != state::ending_next) {
            set_hold(nullptr, false);
            if (r->output_failed())
                next_state = state::ending_unplayable;
        }
    }
    enter(next_state);
    player_.post_at(heard_at, [this, stream = heard_] { end_heard(stream); });
}

void song_change::complete_then_play(std::optional<std::int64_t> end_ms)
{
    const bool unplayable = state_.load() == state::ending_unplayable;
    // Recorded once heard: a pause or a seek before that plays the end again, which ends the song
    // only then.
    if (!complete_song(end_ms))
        return;
    // The output did not open for the next song as this one played out: it stays on the song
    // after, whichever the list holds now, without trying it. A next song that does not open
    // stops the player in the playback step itself.
    if (audio_renderer* r = player_.renderer(); r != nullptr && unplayable)
        stop_for_output(player_.history()->current_song().file_name);
    else
        start();
}

bool song_change::complete_song(std::optional<std::int64_t> end_ms, bool unheard)
{
    // Heard to its end: a control given once the next song's sound was handed over cuts what the
    // device had not played yet of that end, but the song was heard whole as far as its listen goes.
    if (!end_ms && ending_)
        end_ms = ending_->end_ms;
    if (unheard)
        std::printf("music_player: %s was not heard; no listen is recorded for it\n",
                    player_.history()->current_song().file_name.c_str());
    else if (end_ms)
        player_.record_at("complete", *end_ms);
    else
        player_.record("complete");
    // Its listen ends here: at the end of the list it stays current, at its start, unheard.
    sound_ = sound::unheard;
    set_ending(std::nullopt);
    player_.position_ = 0;
    if (player_.history()->next("complete"))
        return true;
    stop_at_end();
    return false;
}

void song_change::pause_after_end()
{
    audio_renderer* r = player_.renderer();
    // The renderer plays the next song's stream, started ahead (its sound may have begun).
    const bool on_next = r != nullptr && ahead_ && stream_of(r) == ahead_;
    if (!complete_song()) {
        player_.answer();
        return;
    }
    enter(state::paused);
    player_.paused_();
    player_.answer();
    // The next song started ahead is let go: it opens again when it plays, where the device had
    // played it to when it was halted (its start, as a rule; what was heard of it, when the pause
    // came as its sound began), so that nothing of it is heard twice.
    if (r != nullptr)
        halt(r);
    if (on_next) {
        const std::int64_t heard = r->heard_position();
        if (heard > 0 && heard < 1000) {
            player_.position_ = heard;
            // Its sound began: it was heard, and paused where it was, as a song paused as it
            // plays is (a Next or Back then records its listen, a Play its "play" again).
            sound_ = sound::heard;
            player_.record("play");
            player_.record("pause");
        }
    }
    drop_ahead(false);
}

void song_change::stop_at_end()
{
    // Nothing more to play: the player stops as if paused at the start of the current song, and
    // the output closes once the device has played out the end.
    drop_ahead(false);
    enter(state::paused);
    player_.position_ = 0;
    if (audio_renderer* r = player_.renderer())
        r->close();
    player_.paused_();
}

void song_change::stop_for_output(const std::string& path)
{
    std::printf("ERROR: music_player: cannot play %s: the sound output could not be opened or started\n",
                path.c_str());
    stay_for_output();
}

void song_change::stay_for_output()
{
    drop_ahead(false);
    enter(state::output_stopped);
    // What the output holds of the song is let go; the next play opens it again.
    if (audio_renderer* r = player_.renderer())
        r->close();
    if (!player_.stopping_.load())
        player_.paused_();
}

void song_change::halt(audio_renderer* r)
{
    // A song held back by a control on its way is halted before it sounded.
    if (sound_ == sound::held_back)
        sound_ = sound::unheard;
    r->pause();
    // What was started ahead has been halted with the rest: it is opened again when it plays.
    drop_ahead(false);
}

bool song_change::drop_ahead(bool forget)
{
    const bool on_way = set_hold(nullptr, false);
    ahead_ = {};
    ahead_path_.clear();
    if (forget)
        player_.history()->forget_upcoming();
    return on_way;
}

} // namespace core2
