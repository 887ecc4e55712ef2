// Random orders of the user's controls at random moments, against a sound device that at random
// fails, is slow, hangs or dies in the middle of a song: after every step the player is checked
// for what a listener would notice. Seeded and reproducible: TAVROLINDE_PLAYER_SEED picks the
// seed (printed with any failure), TAVROLINDE_PLAYER_STEPS the number of steps.
#include "core/player/music_player.h"
#include "player_test_support.h"
#include "support/poll_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using playertest::song;

// Song milliseconds played in one real millisecond: songs of seconds last tens of milliseconds.
constexpr double song_ms_per_ms = 800.0;
// Longer than a call the player waits for: the player goes on without it. Each costs its length,
// so a run has a few.
constexpr auto long_hang = core2::music_player::answer_bound + 200ms;
int long_hangs_left = 0;

// A source over a list that the library may change while the player reads it.
class shared_list_source : public core2::music_source_interface
{
public:
    shared_list_source(std::vector<core2::song_metadata> songs, std::size_t from)
        : music_source_interface(kind_list, mode_ordered), songs_(std::move(songs)), at_(from)
    {
    }
    bool next(const std::string&) override
    {
        std::lock_guard guard(mutex_);
        if (at_ >= songs_.size())
            return false;
        current_ = songs_[at_++];
        return true;
    }
    void reset(int position) override
    {
        std::lock_guard guard(mutex_);
        at_ = static_cast<std::size_t>(position);
    }
    bool peeks() const override { return true; }
    std::optional<core2::song_metadata> peek() override
    {
        std::lock_guard guard(mutex_);
        if (at_ >= songs_.size())
            return std::nullopt;
        return songs_[at_];
    }
    // Takes the entry out of the list (the library removed it).
    void remove_entry(std::size_t index)
    {
        std::lock_guard guard(mutex_);
        if (index >= songs_.size())
            return;
        songs_.erase(songs_.begin() + static_cast<std::ptrdiff_t>(index));
        if (index < at_)
            --at_;
    }

private:
    std::mutex mutex_;
    std::vector<core2::song_metadata> songs_;
    std::size_t at_;
};

class timed_renderer;

// The sound device as a listener hears it: one stream at a time, whose position advances in
// (scaled) time while it plays and its sound is not held back, the end of a stream that ended
// still heard for a while, and faults the test arms.
struct device_model
{
    struct stream
    {
        std::string path;
        double length_ms = 0;
        double position_ms = 0;
        enum { opened, playing, paused, ended } state = opened;
        std::shared_ptr<const std::atomic<bool>> hold;
        clock_type::time_point sound_from{};
        bool begun = false;
    };

    std::mutex mutex;
    std::condition_variable changed;
    // Guards the signals of the renderer against its open and its destruction.
    std::mutex signal_lock;
    timed_renderer* renderer = nullptr;
    std::map<std::string, double> lengths; // song ms
    std::map<std::string, double> tails;   // real ms its end is still heard once reported
    std::optional<stream> current;
    std::shared_ptr<const std::atomic<bool>> next_hold;
    // The end of a stream that ended, heard until then.
    std::string tail_path;
    clock_type::time_point tail_until{};
    // Faults, armed by the test.
    bool fail_open = false, fail_play = false;
    std::chrono::milliseconds hang{0};
    std::optional<clock_type::time_point> die_at;
    std::chrono::milliseconds down_for{0};
    clock_type::time_point down_until{};
    std::atomic<int> hanging{0};
    // Checks.
    std::set<std::string> sounded;
    std::optional<std::string> failed; // an output failure, since the last control
    // While a control runs: a song it opens is the user's choice.
    bool in_control = false;
    std::vector<std::string> faults;
    clock_type::time_point last_tick = clock_type::now();
    bool stopping = false;
    std::thread ticker;

    device_model()
    {
        ticker = std::thread([this] { run(); });
    }
    ~device_model()
    {
        {
            std::lock_guard guard(mutex);
            stopping = true;
        }
        changed.notify_all();
        ticker.join();
    }

    bool down(clock_type::time_point now) const { return now < down_until; }
    bool tail_heard(clock_type::time_point now) const { return !tail_path.empty() && now < tail_until; }
    // What the listener hears now: the path, or empty.
    std::string heard(clock_type::time_point now) const
    {
        if (tail_heard(now))
            return tail_path;
        if (current && current->state == stream::playing && current->begun)
            return current->path;
        return {};
    }
    void run();
    // The sound of the stream playing begins once nothing holds it back (under the lock).
    void note_begun(clock_type::time_point now)
    {
        if (current && current->state == stream::playing && !current->begun &&
            !(current->hold && current->hold->load()) && now >= current->sound_from) {
            current->begun = true;
            sounded.insert(current->path);
        }
    }
    // Takes the hang armed for the next call.
    std::chrono::milliseconds take_hang()
    {
        std::lock_guard guard(mutex);
        return std::exchange(hang, std::chrono::milliseconds(0));
    }
    // Waits (bounded) until the predicate holds, under the model's lock.
    template <class Predicate> bool wait(std::chrono::milliseconds bound, Predicate predicate)
    {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, bound, [&] { return predicate(clock_type::now()); });
    }
};

class timed_renderer : public core2::audio_renderer
{
public:
    timed_renderer(std::function<void()> on_finished, std::shared_ptr<device_model> model)
        : audio_renderer(std::move(on_finished)), model_(std::move(model))
    {
        std::lock_guard guard(model_->signal_lock);
        model_->renderer = this;
    }
    ~timed_renderer() override
    {
        std::lock_guard guard(model_->signal_lock);
        model_->renderer = nullptr;
    }
    void emit_finished() { finished(); }
    void emit_lost() { lost(); }

    bool open(const std::string& path) override
    {
        hang();
        // An end being reported for the stream replaced is taken before it goes.
        std::lock_guard signals(model_->signal_lock);
        std::lock_guard guard(model_->mutex);
        const auto now = clock_type::now();
        model_->note_begun(now);
        model_->current.reset();
        // The hold is given for the stream opened.
        model_->next_hold.reset();
        output_failed_ = std::exchange(model_->fail_open, false) || model_->down(now);
        if (output_failed_) {
            model_->failed = path;
            return false;
        }
        check_tried(path);
        device_model::stream s;
        s.path = path;
        s.length_ms = model_->lengths[path];
        model_->current = s;
        model_->changed.notify_all();
        return true;
    }
    bool play() override
    {
        hang();
        std::lock_guard guard(model_->mutex);
        const auto now = clock_type::now();
        if (!model_->current)
            return false;
        output_failed_ = std::exchange(model_->fail_play, false) || model_->down(now);
        if (output_failed_) {
            model_->failed = model_->current->path;
            return false;
        }
        // The output plays again: what follows may be tried.
        model_->failed.reset();
        device_model::stream& s = *model_->current;
        s.state = device_model::stream::playing;
        s.hold = std::exchange(model_->next_hold, nullptr);
        // The sound of a stream started while another one's end is heard begins after it.
        s.sound_from = model_->tail_heard(now) ? model_->tail_until : now;
        // Nothing before it: its sound begins as it starts.
        if (s.sound_from == now && !(s.hold && s.hold->load())) {
            s.begun = true;
            model_->sounded.insert(s.path);
        }
        model_->changed.notify_all();
        return true;
    }
    void pause() override { halt(false); }
    void stop() override { halt(true); }
    void seek(std::int64_t ms) override
    {
        hang();
        std::lock_guard guard(model_->mutex);
        if (!model_->current)
            return;
        model_->current->position_ms = std::min<double>(double(ms), model_->current->length_ms);
        if (model_->current->state == device_model::stream::ended)
            model_->current->state = device_model::stream::playing;
    }
    std::int64_t position() override
    {
        std::lock_guard guard(model_->mutex);
        return model_->current ? static_cast<std::int64_t>(model_->current->position_ms) : 0;
    }
    void set_volume(double) override {}
    double until_heard() override
    {
        std::lock_guard guard(model_->mutex);
        const auto now = clock_type::now();
        return model_->tail_heard(now) ? std::chrono::duration<double>(model_->tail_until - now).count() : 0.0;
    }
    void hold_back(std::shared_ptr<const std::atomic<bool>> hold) override
    {
        std::lock_guard guard(model_->mutex);
        model_->next_hold = std::move(hold);
    }
    void close() override
    {
        hang();
        std::lock_guard guard(model_->mutex);
        model_->note_begun(clock_type::now());
        // What the device holds of an end is still heard.
        model_->current.reset();
        model_->changed.notify_all();
    }
    bool output_failed() const override { return output_failed_; }

private:
    void hang()
    {
        const std::chrono::milliseconds hang = model_->take_hang();
        if (hang.count() == 0)
            return;
        ++model_->hanging;
        std::this_thread::sleep_for(hang); // the device does not answer meanwhile
        --model_->hanging;
    }
    void halt(bool rewind)
    {
        hang();
        std::lock_guard guard(model_->mutex);
        model_->note_begun(clock_type::now());
        // A halt cuts the end still heard too.
        model_->tail_path.clear();
        if (model_->current && model_->current->state == device_model::stream::playing)
            model_->current->state = device_model::stream::paused;
        if (rewind && model_->current)
            model_->current->position_ms = 0;
        model_->changed.notify_all();
    }
    // After an output failure no other song is tried until the user acts (a song the user's control
    // opens is not checked: the failure may have come as the control was on its way).
    void check_tried(const std::string& path)
    {
        if (!model_->in_control && model_->failed && *model_->failed != path)
            model_->faults.push_back("opened " + path + " after the output failed for " + *model_->failed);
    }

    std::shared_ptr<device_model> model_;
    bool output_failed_ = false;
};

void device_model::run()
{
    std::unique_lock signals(signal_lock, std::defer_lock);
    for (;;) {
        signals.lock();
        bool ended = false, lost = false;
        {
            std::unique_lock guard(mutex);
            if (stopping)
                return;
            const auto now = clock_type::now();
            const double elapsed = std::chrono::duration<double, std::milli>(now - last_tick).count();
            last_tick = now;
            if (!tail_path.empty() && now >= tail_until)
                tail_path.clear();
            if (current && current->state == stream::playing) {
                stream& s = *current;
                if (die_at && now >= *die_at) {
                    // The stream dies; the device answers again a while later.
                    die_at.reset();
                    down_until = now + down_for;
                    tail_path.clear();
                    s.state = stream::paused;
                    lost = true;
                } else {
                    note_begun(now);
                    if (s.begun)
                        s.position_ms += elapsed * song_ms_per_ms;
                    if (s.position_ms >= s.length_ms) {
                        s.position_ms = s.length_ms;
                        s.state = stream::ended;
                        tail_path = s.path;
                        tail_until = now + std::chrono::microseconds(static_cast<long long>(tails[s.path] * 1000));
                        ended = true;
                    }
                }
            }
            changed.notify_all();
        }
        if (renderer != nullptr && ended)
            renderer->emit_finished();
        if (renderer != nullptr && lost)
            renderer->emit_lost();
        signals.unlock();
        // The device's clock ticks about every millisecond until the model stops. Nothing is
        // checked against this period: each tick advances the songs by the time that really went
        // by, so a busy machine only makes the steps coarser.
        std::unique_lock guard(mutex);
        changed.wait_for(guard, 1ms, [this] { return stopping; });
    }
}

inline constexpr int timed_kind = 51;

// Each listen follows the rules a listener's history keeps: a song is left, paused or completed
// only in a visit that played it (which its sound began), and completes once a visit.
class listen_checker
{
public:
    void take(const std::vector<playertest::listen>& listens, const std::set<std::string>& sounded,
              std::vector<std::string>& faults, std::vector<std::string>& trail)
    {
        for (; seen_ < listens.size(); ++seen_) {
            const playertest::listen& l = listens[seen_];
            const std::string file = l.song.empty() ? "" : l.song.substr(1);
            trail.push_back("    recorded \"" + l.action + "\" for " + file + " at " + std::to_string(l.seconds) + " s");
            if (l.action == "play") {
                visiting_.insert(file);
                continue;
            }
            if (l.action == "volume up" || l.action == "volume down")
                continue;
            if (visiting_.count(file) == 0)
                faults.push_back("\"" + l.action + "\" for " + file + " with no play of it since it was left");
            else if (sounded.count(file) == 0 && l.seconds > 0)
                faults.push_back("\"" + l.action + "\" for " + file + " at " + std::to_string(l.seconds) +
                                 " s, which never sounded");
            if (l.action == "skip" || l.action == "jump" || l.action == "complete")
                visiting_.erase(file);
        }
    }

private:
    std::size_t seen_ = 0;
    std::set<std::string> visiting_;
};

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
    return 2000;
}

// One player's life, from its first play to its quit.
class episode
{
public:
    episode(std::mt19937_64& random, std::vector<std::string>& trail) : random_(random), trail_(trail)
    {
        model_ = std::make_shared<device_model>();
        for (int i = 0; i < 6; ++i) {
            const std::string file = "r" + std::to_string(i) + ".mp3";
            songs_.push_back(song(file));
            // Songs of 3 to 20 s, some under the 10 s before which Back goes to the song before.
            model_->lengths[file] = 3000.0 + double(uniform(0, 17000));
            model_->tails[file] = double(uniform(0, 15));
        }
        std::shared_ptr<device_model> model = model_;
        core2::register_renderer(timed_kind, [model](std::function<void()> on_finished) {
            return std::make_unique<timed_renderer>(std::move(on_finished), model);
        });
        player_ = std::make_unique<core2::music_player>();
        player_->create_renderer(timed_kind);
        jump(uniform(0, 3));
        control("play", [this] { player_->play(); });
    }
    ~episode()
    {
        if (player_ && player_->left_running())
            (void)player_.release(); // its thread is stuck: it must outlive the process
        player_.reset();
        // The registry lets go of the device, whose clock stops.
        core2::register_renderer(timed_kind, {});
    }

    // One random step; false once the player has quit.
    bool step()
    {
        arm_faults();
        wait_for_a_moment();
        const int what = uniform(0, 99);
        if (what < 20)
            control("play", [this] { player_->play(); });
        else if (what < 35)
            control("pause", [this] { player_->pause(); });
        else if (what < 50)
            control("next", [this] { player_->skip(); });
        else if (what < 64)
            control("back", [this] { player_->back(); });
        else if (what < 74) {
            const int at = uniform(0, 20000);
            control("seek " + std::to_string(at), [this, at] { player_->seek(at); });
        } else if (what < 84)
            jump(uniform(0, int(songs_.size()) - 1));
        else if (what < 89) {
            const int entry = uniform(0, int(songs_.size()) - 1);
            trail_.push_back("the library removes entry " + std::to_string(entry));
            if (list_ != nullptr)
                list_->remove_entry(std::size_t(entry));
        } else if (what < 98) {
            trail_.push_back("listens a while");
            std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 15))); // as the user does
        } else {
            quit();
            return false;
        }
        check();
        return true;
    }

    void quit()
    {
        // A call hung beyond the bound would leave the player running: it is not a quit's case.
        ASSERT_TRUE(test_support::poll_until([this] { return model_->hanging.load() == 0; }, 30s));
        {
            std::lock_guard guard(model_->mutex);
            if (model_->hang >= long_hang)
                model_->hang = std::chrono::milliseconds(0);
        }
        trail_.push_back("quit");
        const auto began = clock_type::now();
        player_->shutdown();
        const auto took = clock_type::now() - began;
        EXPECT_LT(took, core2::music_player::answer_bound + 2s) << "quit took too long";
        EXPECT_FALSE(player_->left_running()) << "the player was left running";
        check_listens();
        player_.reset();
    }

private:
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    void jump(int row)
    {
        trail_.push_back("double-click on row " + std::to_string(row));
        auto* list = new shared_list_source(songs_, std::size_t(row));
        list_ = list;
        control("jump", [this, list] { player_->jump(list); });
        control("play", [this] { player_->play(); });
    }

    // Runs a control, which the user gives: an output failure before it is left behind.
    void control(const std::string& name, const std::function<void()>& call)
    {
        if (name != "jump")
            trail_.push_back(name);
        {
            std::lock_guard guard(model_->mutex);
            model_->failed.reset();
            model_->in_control = true;
        }
        const auto began = clock_type::now();
        call();
        const auto took = clock_type::now() - began;
        {
            std::lock_guard guard(model_->mutex);
            model_->in_control = false;
        }
        EXPECT_LT(took, core2::music_player::answer_bound + 2s) << name << " did not answer within its bound";
        // The pause is shown once the player answered (it may not have, after a call hung).
        if (name == "pause" && took < core2::music_player::answer_bound)
            EXPECT_FALSE(player_->is_playing()) << "a pause that is not shown";
    }

    void arm_faults()
    {
        const int fault = uniform(0, 999);
        std::lock_guard guard(model_->mutex);
        std::ostringstream said;
        if (fault < 50) {
            model_->fail_open = true;
            said << "the next open fails";
        } else if (fault < 100) {
            model_->fail_play = true;
            said << "the next start fails";
        } else if (fault < 160) {
            model_->hang = std::chrono::milliseconds(uniform(1, 40));
            said << "the next call hangs " << model_->hang.count() << " ms";
        } else if (fault < 161 && long_hangs_left > 0) {
            --long_hangs_left;
            model_->hang = std::chrono::duration_cast<std::chrono::milliseconds>(long_hang);
            said << "the next call hangs beyond the player's bound";
        } else if (fault < 200 && !model_->die_at) {
            const int in = uniform(0, 40);
            model_->die_at = clock_type::now() + std::chrono::milliseconds(in);
            model_->down_for = std::chrono::milliseconds(uniform(0, 60));
            said << "the stream dies in " << in << " ms, the device back " << model_->down_for.count()
                 << " ms later";
        }
        if (!said.str().empty())
            trail_.push_back("(" + said.str() + ")");
    }

    void wait_for_a_moment()
    {
        const int moment = uniform(0, 9);
        // The moments of a song's end come only while one plays.
        if (moment < 3 || (moment >= 6 && !player_->is_playing()))
            return;
        if (moment < 6) {
            const int ms = uniform(0, 15);
            trail_.push_back("[" + std::to_string(ms) + " ms later]");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms)); // a moment chosen at random
            return;
        }
        if (moment < 8) {
            trail_.push_back("[in the last 0.2 s of a song]");
            model_->wait(100ms, [this](clock_type::time_point) {
                return model_->current && model_->current->state == device_model::stream::playing &&
                       model_->current->begun && model_->current->length_ms - model_->current->position_ms < 200.0;
            });
            return;
        }
        if (moment < 9) {
            trail_.push_back("[as the end of a song plays out]");
            model_->wait(100ms, [this](clock_type::time_point now) { return model_->tail_heard(now); });
            return;
        }
        trail_.push_back("[as the next song begins]");
        if (model_->wait(100ms, [this](clock_type::time_point now) { return model_->tail_heard(now); }))
            model_->wait(100ms, [this](clock_type::time_point now) { return !model_->tail_heard(now); });
    }

    // What a listener would notice.
    void check()
    {
        // The current song is heard, or shown paused: a song shown playing while nothing of it is
        // heard is silent for a moment at most (a call the device takes its time with, a song
        // opened or ending).
        std::string shown, heard;
        const bool heard_or_paused = test_support::poll_until(
            [&] {
                shown = player_->current_song().file_name;
                const bool playing = player_->is_playing();
                std::lock_guard guard(model_->mutex);
                heard = model_->heard(clock_type::now());
                return !playing || (!shown.empty() && heard == shown);
            },
            long_hang + 5s, 1ms);
        EXPECT_TRUE(heard_or_paused) << shown << " is shown playing while the listener hears "
                                     << (heard.empty() ? std::string("nothing") : heard);
        check_listens();
    }

    void check_listens()
    {
        std::vector<std::string> faults;
        std::set<std::string> sounded;
        {
            std::lock_guard guard(model_->mutex);
            model_->note_begun(clock_type::now());
            faults = std::exchange(model_->faults, {});
            sounded = model_->sounded;
        }
        listens_.take(actions_.listens(), sounded, faults, trail_);
        for (const std::string& fault : faults)
            ADD_FAILURE() << fault;
    }

    std::mt19937_64& random_;
    std::vector<std::string>& trail_;
    std::shared_ptr<device_model> model_;
    std::vector<core2::song_metadata> songs_;
    shared_list_source* list_ = nullptr;
    playertest::recorded_actions actions_;
    listen_checker listens_;
    std::unique_ptr<core2::music_player> player_;
};

// Thousands of steps, each checked; the seed and the steps that led to a failure are printed.
TEST(PlayerRandomTest, EveryOrderOfControlsAndDeviceFaultsKeepsWhatTheListenerHears)
{
    const std::uint64_t seed = seed_from_environment();
    const int steps = steps_from_environment();
    std::mt19937_64 random(seed);
    std::vector<std::string> trail;
    long_hangs_left = 2;
    for (int done = 0; done < steps && !HasFailure();) {
        trail.clear();
        const int episode_number = done;
        SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVROLINDE_PLAYER_SEED), from step " +
                     std::to_string(episode_number));
        {
            episode e(random, trail);
            const int length = std::uniform_int_distribution<int>(10, 80)(random);
            bool quit = false;
            for (int i = 0; i < length && done < steps && !quit && !HasFailure(); ++i, ++done)
                quit = !e.step();
            if (!HasFailure() && !quit)
                e.quit();
        }
        if (HasFailure()) {
            std::string said;
            for (std::size_t i = trail.size() > 60 ? trail.size() - 60 : 0; i < trail.size(); ++i)
                said += "  " + trail[i] + "\n";
            ADD_FAILURE() << "seed " << seed << ": the last steps were\n" << said;
        }
    }
}

} // namespace
