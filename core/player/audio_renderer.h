#pragma once

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/graph/notification_sink.h"
#include "media/output/audio_output.h"

class AudioRenderFilter;
class MediaGraph;

namespace core2 {

// The output back end the music player drives: one song file at a time.
class audio_renderer
{
public:
    // Connects `on_finished` to the end-of-song signal.
    explicit audio_renderer(std::function<void()> on_finished);
    virtual ~audio_renderer();
    audio_renderer(const audio_renderer&) = delete;
    audio_renderer& operator=(const audio_renderer&) = delete;

    virtual bool open(const std::string& utf8_path) = 0;
    // True when the stream really started.
    virtual bool play() = 0;
    // Halt the song's sound at once, also the end the output still plays out (stop also goes
    // back to the start).
    virtual void pause() = 0;
    virtual void stop() = 0;
    // False when the song cannot be moved there: at or past its end nothing is moved (a stream
    // that plays plays on), and a file that cannot be moved plays on where it was. May return
    // before the place is heard (it is reached off the caller's thread).
    virtual bool seek(std::int64_t ms) = 0;
    // The song's length as the renderer read it from its file; -1 without an open song or when it
    // cannot tell.
    virtual std::int64_t length() { return -1; }
    virtual std::int64_t position() = 0;
    // Once the end of the song's stream was reported: where the stream ends (what was handed to the
    // sound output, which may still hold it), while position() goes on with what is heard. Else,
    // and for a renderer that tells nothing more, position().
    virtual std::int64_t end_position() { return position(); }
    // Where the song is heard at this moment, asked of the sound output (the position is what
    // its last buffer told). From the player's thread only.
    virtual std::int64_t heard_position() { return position(); }
    virtual void set_volume(double volume) = 0;
    // The volume its song plays at, or the next one opened will (the player's thread only); full
    // scale for a renderer that keeps none.
    virtual double volume() const { return 1.0; }
    // Seconds until the last sound handed to the sound output is heard: once the end of a song
    // has been reported, how long the device still plays it. 0 when it has been heard or the
    // output cannot tell. Asked again when that time is up, it may tell a little more: the
    // device has not said yet that it played the end.
    virtual double until_heard() { return 0.0; }
    // The end of the song, once reported, as the sound output plays it out: whether the device has
    // played it or lost it (see AudioOutput::PlayOut). Asked as the end is reported; what it tells
    // stays true after the renderer opened the next song. By default the end is heard when
    // until_heard says so while the renderer plays that song, and at the time it told last after.
    virtual std::shared_ptr<const AudioOutput::PlayOut> play_out();
    // True once the listener hears the first sound of the song started last, by `at` (see
    // AudioOutput::soundingAt); false for a renderer that cannot tell.
    virtual bool sounding_at(std::chrono::steady_clock::time_point at)
    {
        (void)at;
        return false;
    }
    // For the next play: while the flag is set, the song's sound does not begin (its output
    // hands over silence until then). Set by a control given while the last song's end plays.
    virtual void hold_back(std::shared_ptr<const std::atomic<bool>> hold) { (void)hold; }
    // Closes the song and releases the sound output, once it has played out what it holds;
    // the position reads 0 until the next open.
    virtual void close() {}
    // True when the last open or play failed because the sound output could not be opened or
    // started (the device or its server does not answer); false when the song itself could not
    // be read, and after a success.
    virtual bool output_failed() const { return false; }
    // True while an open would first wait for the sound devices to be found (their scan, asked
    // for at the program's start, has not ended): the player waits for that without opening.
    virtual bool output_pending() const { return false; }
    // Connects `on_lost` to the signal emitted when the sound output stops playing the song by
    // itself, before its end: its stream died or stopped asking for sound (the sound server went
    // away or hangs).
    void connect_lost(std::function<void()> on_lost);
    // The stream that the renderer plays now, by number: every open and every seek begins a new
    // one. An end or a loss is reported for the stream that is numbered here while it is being
    // reported (read it from the function the report calls): one made for a stream before an open
    // or a seek never reads the number that the open or seek gave, nor does one of the stream
    // that follows read an earlier number.
    std::uint64_t stream() const { return stream_.load(); }

protected:
    // Numbers the stream that begins: called by an open or a seek once the stream before it
    // reports nothing more, and before the one that follows can report anything.
    void begin_stream() { stream_.fetch_add(1); }

    // Emitted when the song playing has ended (on the audio thread for the FFmpeg renderer).
    boost::signals2::signal<void()> finished;
    // Emitted when the sound output stopped playing the song by itself (see connect_lost), from
    // any thread; again while the stream stays dead and is neither halted nor closed, and when a
    // seek cannot start the stream again.
    boost::signals2::signal<void()> lost;

private:
    boost::signals2::connection connection_;
    boost::signals2::connection lost_connection_;
    std::atomic<std::uint64_t> stream_{0};
};

// Plays through one player graph (decoder, conversions, prefetch buffer, volume, sound output),
// rebuilt for every song around its fixed filters.
class ffmpeg_renderer : public audio_renderer
{
public:
    static constexpr int quality = 1;        // the small Kaiser kernel
    static constexpr int buffer_seconds = 5; // the prefetch buffer

    explicit ffmpeg_renderer(std::function<void()> on_finished);
    ~ffmpeg_renderer() override;

    bool open(const std::string& utf8_path) override;
    bool play() override;
    void pause() override;
    void stop() override;
    // A stream that plays is halted, moved and started again: the end of the song it may just
    // have reported (its last buffer handed over) is that stream's, and the song plays on from
    // the place sought. A start that fails then is reported as the output lost. A place at or
    // past the song's end moves nothing, and a stream that plays plays on. In a file that FFmpeg
    // moves neither by time nor by byte the place is reached by decoding and dropping what comes
    // before it (from the song's start, or on from where it was read when the place lies ahead),
    // on the graph's filling thread: the stream
    // hands over silence until then (the position stays at the place), and a halt or another
    // seek meanwhile waits a few milliseconds at most. A file that cannot be read again from its
    // start is not moved, and plays on, nothing of what the device holds lost.
    bool seek(std::int64_t ms) override;
    std::int64_t length() override;
    std::int64_t position() override { return position_.load(); }
    std::int64_t end_position() override
    {
        const std::int64_t end = end_position_.load();
        return end >= 0 ? end : position();
    }
    std::int64_t heard_position() override;
    void set_volume(double volume) override;
    // The graph's; without one, that of the new graph the next song gets.
    double volume() const override;
    double until_heard() override;
    std::shared_ptr<const AudioOutput::PlayOut> play_out() override;
    bool sounding_at(std::chrono::steady_clock::time_point at) override;
    void hold_back(std::shared_ptr<const std::atomic<bool>> hold) override;
    void close() override;
    bool output_failed() const override { return output_failed_; }
    bool output_pending() const override;

private:
    // The graph's sound output; null without a graph.
    AudioRenderFilter* render_filter() const;
    // Halts the graph (there is one) and cuts its sound at once, the end it plays out too.
    void halt();

    class sink : public NotificationSink
    {
    public:
        explicit sink(ffmpeg_renderer& owner) : owner_(owner) {}
        void notify(MediaGraph* graph, BaseFilter* filter, int event, void* data) override;

    private:
        ffmpeg_renderer& owner_;
    };

    MediaGraph* graph_ = nullptr;
    std::atomic<std::int64_t> position_{0};
    // Where the stream ends, once reported (-1 before).
    std::atomic<std::int64_t> end_position_{-1};
    bool output_failed_ = false;
    // Started and neither halted nor replaced since (the player's thread only).
    bool playing_ = false;
    // Off while a song is being opened: an end (or a lost output) reported then is the song
    // being replaced, which the player has left already.
    std::mutex end_lock_;
    bool ends_reported_ = true;
    sink sink_{*this};
};

// Renderer kinds: 1 is the FFmpeg renderer. A factory makes a renderer whose end-of-song signal
// calls the function given.
using renderer_factory = std::function<std::unique_ptr<audio_renderer>(std::function<void()> on_finished)>;
inline constexpr int ffmpeg_renderer_kind = 1;

// The factory of kind 1.
std::unique_ptr<audio_renderer> create_ffmpeg_renderer(std::function<void()> on_finished);

// Adds or replaces a kind in the process-wide registry (which starts with kind 1).
void register_renderer(int kind, renderer_factory factory);
// A new renderer of the kind; null for a kind the registry does not know.
std::unique_ptr<audio_renderer> make_renderer(int kind, std::function<void()> on_finished);

// The renderers a player has created, by kind. Every operation holds the pool's mutex.
//
// Each player owns its pool and the pool's renderers report their end of song to that player:
// the renderers are stopped and deleted with the player they call, never after it at exit.
class renderer_pool
{
public:
    // Each renderer's end of song calls `on_finished`, and the loss of its sound output `on_lost`.
    explicit renderer_pool(std::function<void()> on_finished, std::function<void()> on_lost = {})
        : on_finished_(std::move(on_finished)), on_lost_(std::move(on_lost))
    {
    }

    // The pool of the process-wide player (music_player::instance), built with it on first use
    // and destroyed with it at exit.
    static renderer_pool& instance();

    // Creates the kind's renderer once; an unknown kind gets an entry without a renderer.
    void create(int kind);
    audio_renderer* get(int kind);
    // Clears `kinds`, then appends every kind of the pool in ascending order.
    void created_kinds(std::vector<int>& kinds);
    void release_all();

private:
    std::function<void()> on_finished_;
    std::function<void()> on_lost_;
    std::map<int, std::unique_ptr<audio_renderer>> renderers_;
    std::mutex mutex_;
};

} // namespace core2
