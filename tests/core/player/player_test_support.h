#pragma once

#include "core/player/action_log.h"
#include "core/player/audio_renderer.h"
#include "core/player/listens.h"
#include "core/player/music_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace playertest {

// Songs named by their file; the server id is "s" + the file name.
inline core2::song_metadata song(const std::string& file)
{
    core2::song_metadata s;
    s.file_name = file;
    s.server_id = file.empty() ? "" : "s" + file;
    s.title = file;
    return s;
}

// A source over songs held in memory; an endless one starts again after its last song.
class memory_source : public core2::music_source_interface
{
public:
    memory_source(std::vector<core2::song_metadata> songs, bool endless = false, int kind = kind_list,
                  int mode = mode_ordered)
        : music_source_interface(kind, mode), songs_(std::move(songs)), endless_(endless)
    {
    }
    bool next(const std::string& reason) override
    {
        reasons.push_back(reason);
        if (songs_.empty() || (!endless_ && at_ >= songs_.size()))
            return false;
        current_ = songs_[at_++ % songs_.size()];
        return true;
    }
    void reset(int position) override { at_ = static_cast<std::size_t>(position); }
    bool peeks() const override { return peeking; }
    std::optional<core2::song_metadata> peek() override
    {
        if (songs_.empty() || (!endless_ && at_ >= songs_.size()))
            return std::nullopt;
        return songs_[at_ % songs_.size()];
    }
    // Takes the file's songs out of the list, as a removed entry: what follows the song handed
    // out is then the next one still listed.
    void remove(const std::string& file)
    {
        for (std::size_t i = songs_.size(); i-- > 0;) {
            if (songs_[i].file_name != file)
                continue;
            songs_.erase(songs_.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < at_)
                --at_;
        }
    }

    std::vector<std::string> reasons;
    // Off: the source chooses as it goes, as a shuffle does, and cannot tell its next song.
    bool peeking = true;

private:
    std::vector<core2::song_metadata> songs_;
    bool endless_;
    std::size_t at_ = 0;
};

// What the fake renderers were asked to do, shared with the test.
struct renderer_log
{
    std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> unopenable;
    // The sound output does not open (every open fails as the output's failure, after the file
    // was read), or its stream does not start (play fails, the output's failure too).
    std::atomic<bool> output_down{false};
    bool play_result = true;
    std::atomic<std::int64_t> position{0};
    // The volume set last; a new renderer's is one half, as the FFmpeg renderer's first graph.
    std::atomic<double> volume{0.5};
    // Seconds the output still plays after the end of a song was reported (through end_song):
    // it tells less as time goes on from the moment the player first asks after that report
    // (however late a busy machine lets its thread take the end).
    std::atomic<double> until_heard{0.0};
    // The device has not said yet that it played the end: it tells a few ms more until then.
    std::atomic<bool> end_unconfirmed{false};
    // The listener hears the song started last (see audio_renderer::sounding).
    std::atomic<bool> sounding{false};
    // ... from the moment the player next asks it on (its first sound handed over right then).
    std::atomic<bool> sounds_once_asked{false};
    std::atomic<int> until_heard_asked{0};
    // Where the output tells the song is heard, counted to the last frame it holds (silence
    // too); negative: at the position.
    std::atomic<std::int64_t> heard{-1};
    // Runs at the start of each play, outside the log's lock (a stream that does not start).
    std::function<void()> before_play;
    // Runs at the end of each open, on the opener's thread, outside the log's lock.
    std::function<void(const std::string& path)> after_open;
    // Runs at the start of each pause (a halt the device holds up), outside the log's lock.
    std::function<void()> before_pause;
    // Runs at the start of each seek, before the stream sought begins, outside the log's lock.
    std::function<void()> before_seek;
    std::function<void()> end_song;  // the last renderer's end-of-song signal
    std::function<void()> lose_song; // the last renderer's signal of a sound output lost
    // The hold given for the next play (see audio_renderer::hold_back).
    std::shared_ptr<const std::atomic<bool>> hold;

    // The sound devices are still being found from set_devices_pending to find_devices: the output
    // says so (output_pending), and an open waits until they have been (a minute at most), as
    // PortAudio's waits for its scan.
    void set_devices_pending()
    {
        std::lock_guard guard(mutex);
        devices_pending = true;
    }
    void find_devices()
    {
        {
            std::lock_guard guard(mutex);
            devices_pending = false;
        }
        devices_found.notify_all();
    }
    bool pending()
    {
        std::lock_guard guard(mutex);
        return devices_pending;
    }
    // Under the mutex.
    bool devices_pending = false;
    std::condition_variable devices_found;
    // How often the output was asked whether the devices are still being found.
    std::atomic<int> pending_asked{0};

    void add(const std::string& call)
    {
        std::lock_guard guard(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> take()
    {
        std::lock_guard guard(mutex);
        return std::exchange(calls, {});
    }
};

class fake_renderer : public core2::audio_renderer
{
public:
    fake_renderer(std::function<void()> on_finished, std::shared_ptr<renderer_log> log)
        : audio_renderer(std::move(on_finished)), log_(std::move(log))
    {
        log_->end_song = [this] {
            ended_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
            end_unasked_.store(true);
            finished();
        };
        log_->lose_song = [this] { lost(); };
    }
    bool open(const std::string& path) override
    {
        log_->add("open " + path);
        {
            std::unique_lock guard(log_->mutex);
            log_->devices_found.wait_for(guard, std::chrono::minutes(1), [this] { return !log_->devices_pending; });
        }
        log_->position = 0;
        begin_stream();
        {
            std::lock_guard guard(log_->mutex);
            const bool read = log_->unopenable.count(path) == 0 && log_->unopenable.count("*") == 0;
            output_failed_ = read && log_->output_down;
            if (!read)
                return false;
        }
        if (log_->after_open)
            log_->after_open(path);
        return !output_failed_;
    }
    bool play() override
    {
        if (log_->before_play)
            log_->before_play();
        log_->add("play");
        output_failed_ = !log_->play_result;
        return log_->play_result;
    }
    bool output_failed() const override { return output_failed_; }
    bool output_pending() const override
    {
        ++log_->pending_asked;
        return log_->pending();
    }
    void pause() override
    {
        if (log_->before_pause)
            log_->before_pause();
        log_->add("pause");
    }
    void stop() override { log_->add("stop"); }
    bool seek(std::int64_t ms) override
    {
        if (log_->before_seek)
            log_->before_seek();
        log_->add("seek " + std::to_string(ms));
        log_->position = ms;
        begin_stream();
        return true;
    }
    std::int64_t position() override { return log_->position; }
    std::int64_t heard_position() override { return log_->heard >= 0 ? log_->heard.load() : position(); }
    void set_volume(double v) override
    {
        log_->add("volume " + std::to_string(v));
        log_->volume = v;
    }
    double volume() const override { return log_->volume; }
    double until_heard() override
    {
        if (end_unasked_.exchange(false))
            ended_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        const std::chrono::duration<double> since =
            std::chrono::steady_clock::now() -
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ended_at_.load()));
        ++log_->until_heard_asked;
        return std::max(log_->end_unconfirmed ? 0.005 : 0.0, log_->until_heard - since.count());
    }
    // Whatever moment is asked of, what the test set (sounds_once_asked: it begins to sound as the
    // player asks).
    bool sounding_at(std::chrono::steady_clock::time_point) override
    {
        if (log_->sounds_once_asked.exchange(false))
            return log_->sounding.exchange(true);
        return log_->sounding;
    }
    void hold_back(std::shared_ptr<const std::atomic<bool>> hold) override
    {
        std::lock_guard guard(log_->mutex);
        log_->hold = std::move(hold);
    }
    void close() override
    {
        log_->add("close");
        log_->position = 0;
    }

private:
    std::shared_ptr<renderer_log> log_;
    bool output_failed_ = false;
    // When the last end was reported, then first asked about (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> ended_at_{0};
    std::atomic<bool> end_unasked_{false};
};

inline constexpr int fake_kind = 50;

// Registers the fake renderer kind over a new log.
inline std::shared_ptr<renderer_log> use_fake_renderers()
{
    auto log = std::make_shared<renderer_log>();
    core2::register_renderer(fake_kind, [log](std::function<void()> on_finished) {
        return std::make_unique<fake_renderer>(std::move(on_finished), log);
    });
    return log;
}

// One recorded listen.
struct listen
{
    std::string song;
    int seconds;
    std::string kind;
    std::string action;
    std::string mode;
    bool operator==(const listen&) const = default;
};

// Keeps what the action log posts, for the life of the object.
class recorded_actions
{
public:
    explicit recorded_actions(core2::action_log& log = core2::action_log::instance()) : log_(log)
    {
        log_.set_poster([this](std::unique_ptr<core2::sequential_command> cmd) {
            std::lock_guard guard(mutex_);
            if (auto* l = dynamic_cast<core2::add_listen_command*>(cmd.get()))
                listens_.push_back({l->song, l->seconds, l->kind_name, l->action, l->mode_name});
            else if (dynamic_cast<core2::upload_listens_command*>(cmd.get()))
                uploads_at_.push_back(listens_.size());
        });
    }
    ~recorded_actions() { log_.set_poster({}); }

    std::vector<listen> listens()
    {
        std::lock_guard guard(mutex_);
        return listens_;
    }
    std::vector<std::string> actions()
    {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (auto& l : listens_)
            out.push_back(l.action);
        return out;
    }
    // For each upload command, the number of listens posted before it.
    std::vector<std::size_t> uploads()
    {
        std::lock_guard guard(mutex_);
        return uploads_at_;
    }

private:
    core2::action_log& log_;
    std::mutex mutex_;
    std::vector<listen> listens_;
    std::vector<std::size_t> uploads_at_;
};

} // namespace playertest
