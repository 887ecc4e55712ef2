#include "core/player/audio_renderer.h"

#include "media/decoder/ffmpeg_source_filter.h"
#include "media/decoder/player_graph.h"
#include "media/filters/audio_render_filter.h"
#include "media/graph/media_graph.h"
#include "media/output/audio_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace core2 {

audio_renderer::audio_renderer(std::function<void()> on_finished)
{
    if (on_finished)
        connection_ = finished.connect(std::move(on_finished));
}

audio_renderer::~audio_renderer()
{
    connection_.disconnect();
    lost_connection_.disconnect();
}

namespace {

// The end of a renderer's song by what the renderer tells of it (audio_renderer::play_out).
class renderer_play_out : public AudioOutput::PlayOut
{
public:
    // Made as the end is reported, on the player's thread: what the output holds of the song then
    // (its last frames may be silence, heard after its last sound) is heard by the clock from then.
    explicit renderer_play_out(audio_renderer& renderer)
        : renderer_(renderer), stream_(renderer.stream()), told_at_(std::chrono::steady_clock::now()),
          held_(double(std::max<std::int64_t>(0, renderer.end_position() - renderer.heard_position())) / 1000.0)
    {
    }
    // Asks the renderer once: what it tells is read as one.
    Reading read(bool place = true) const override
    {
        (void)place;
        Reading r;
        r.untilHeard = untilHeard();
        r.state = r.untilHeard > 0.0 ? State::Playing : State::Heard;
        r.unplayed = r.untilHeard;
        r.unheard = std::max(r.untilHeard, held_ - std::chrono::duration<double>(std::chrono::steady_clock::now() - told_at_).count());
        return r;
    }
    double unheard() const override { return read().unheard; }
    State state() const override { return untilHeard() > 0.0 ? State::Playing : State::Heard; }
    double untilHeard() const override
    {
        const auto now = std::chrono::steady_clock::now();
        if (renderer_.stream() == stream_) {
            const double left = renderer_.until_heard();
            heard_at_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(left));
            return left;
        }
        return heard_at_ > now ? std::chrono::duration<double>(heard_at_ - now).count() : 0.0;
    }
    double unplayed() const override { return untilHeard(); }
    bool toldByDevice() const override { return false; }

private:
    audio_renderer& renderer_;
    std::uint64_t stream_;
    std::chrono::steady_clock::time_point told_at_;
    double held_;
    mutable std::chrono::steady_clock::time_point heard_at_{};
};

} // namespace

std::shared_ptr<const AudioOutput::PlayOut> audio_renderer::play_out()
{
    auto out = std::make_shared<renderer_play_out>(*this);
    out->untilHeard();
    return out;
}

void audio_renderer::connect_lost(std::function<void()> on_lost)
{
    lost_connection_.disconnect();
    if (on_lost)
        lost_connection_ = lost.connect(std::move(on_lost));
}

ffmpeg_renderer::ffmpeg_renderer(std::function<void()> on_finished) : audio_renderer(std::move(on_finished)) {}

ffmpeg_renderer::~ffmpeg_renderer()
{
    delete graph_;
}

bool ffmpeg_renderer::open(const std::string& utf8_path)
{
    {
        std::lock_guard guard(end_lock_);
        ends_reported_ = false;
    }
    playing_ = false;
    bool output_failed = false;
    graph_ = openPlayerGraph(graph_, utf8_path, quality, buffer_seconds, &sink_, &output_failed);
    output_failed_ = graph_ == nullptr && output_failed;
    position_.store(0);
    end_position_.store(-1);
    // The stream of the song replaced has stopped calling back by now (it was halted, or it
    // plays out its end without asking for more).
    std::lock_guard guard(end_lock_);
    begin_stream();
    ends_reported_ = true;
    return graph_ != nullptr;
}

bool ffmpeg_renderer::play()
{
    if (graph_ == nullptr)
        return false;
    // The song was read when it opened: a stream that does not start is the output's failure.
    output_failed_ = !graph_->play();
    playing_ = !output_failed_;
    return playing_;
}

void ffmpeg_renderer::pause()
{
    playing_ = false;
    if (graph_ != nullptr)
        halt();
    else
        cutEndsPlayingOut();
}

void ffmpeg_renderer::stop()
{
    playing_ = false;
    if (graph_ != nullptr) {
        halt();
        graph_->seek(0);
    } else {
        cutEndsPlayingOut();
    }
}

void ffmpeg_renderer::halt()
{
    // Nothing more is heard, not even the song's end that the output still plays out.
    if (AudioRenderFilter* render = render_filter())
        render->cut();
    graph_->stop();
}

bool ffmpeg_renderer::seek(std::int64_t ms)
{
    if (graph_ == nullptr)
        return false;
    // A place at or past the end is none of the song's: nothing moves, and a stream that plays
    // plays on.
    if (const std::int64_t length = graph_->duration(); ms < 0 || (length >= 0 && ms >= length)) {
        std::printf("ffmpeg_renderer: the song cannot be moved to %lld ms (its length is %lld ms)\n",
                    static_cast<long long>(ms), static_cast<long long>(length));
        return false;
    }
    // A file that cannot be read again from a place already read cannot be moved: known before
    // the stream is halted, so that it plays on with nothing of what the device holds lost.
    auto* source = dynamic_cast<FFMPEGSourceFilter*>(graph_->findFilter(BaseFilter::SourceTypeId).first);
    if (source == nullptr || !source->movable()) {
        std::printf("ERROR: ffmpeg_renderer: the file cannot be moved to %lld ms\n", static_cast<long long>(ms));
        return false;
    }
    // Once halted the stream reports nothing more: neither its end, which its last buffer may
    // have reported just now (after which it plays nothing more), nor its loss. The device's
    // callback is not held up by the lock meanwhile.
    const bool restart = std::exchange(playing_, false);
    if (restart)
        halt();
    {
        std::lock_guard guard(end_lock_);
        begin_stream();
    }
    // A file that cannot be moved there plays on where it was: its position stays.
    const bool moved = graph_->seek(ms);
    end_position_.store(-1);
    if (moved)
        position_.store(ms);
    else
        std::printf("ERROR: ffmpeg_renderer: the file cannot be moved to %lld ms\n", static_cast<long long>(ms));
    if (restart && !play()) {
        std::printf("ERROR: ffmpeg_renderer: the sound output did not start again at %lld ms\n",
                    static_cast<long long>(ms));
        lost();
    }
    return moved;
}

std::int64_t ffmpeg_renderer::length()
{
    return graph_ != nullptr ? graph_->duration() : -1;
}

bool ffmpeg_renderer::output_pending() const
{
    return audioDevicesPending();
}

std::int64_t ffmpeg_renderer::heard_position()
{
    return graph_ != nullptr ? graph_->position() : position_.load();
}

void ffmpeg_renderer::close()
{
    playing_ = false;
    // The end that still plays out is heard first; deleting the graph stops it and closes its
    // output.
    if (AudioRenderFilter* render = render_filter())
        render->finish();
    delete graph_;
    graph_ = nullptr;
    position_.store(0);
    end_position_.store(-1);
}

AudioRenderFilter* ffmpeg_renderer::render_filter() const
{
    return graph_ != nullptr ? dynamic_cast<AudioRenderFilter*>(graph_->findFilter(BaseFilter::RenderTypeId).first)
                             : nullptr;
}

double ffmpeg_renderer::until_heard()
{
    AudioRenderFilter* render = render_filter();
    return render != nullptr ? render->untilHeard() : 0.0;
}

std::shared_ptr<const AudioOutput::PlayOut> ffmpeg_renderer::play_out()
{
    if (AudioRenderFilter* render = render_filter())
        if (std::shared_ptr<const AudioOutput::PlayOut> out = render->playOut())
            return out;
    return audio_renderer::play_out();
}

bool ffmpeg_renderer::sounding_at(std::chrono::steady_clock::time_point at)
{
    AudioRenderFilter* render = render_filter();
    return render != nullptr && render->soundingAt(at);
}

void ffmpeg_renderer::hold_back(std::shared_ptr<const std::atomic<bool>> hold)
{
    if (AudioRenderFilter* render = render_filter())
        render->holdBack(std::move(hold));
}

void ffmpeg_renderer::set_volume(double volume)
{
    if (graph_ != nullptr)
        graph_->setVolume(volume);
}

double ffmpeg_renderer::volume() const
{
    return graph_ != nullptr ? graph_->volume() : firstPlayerGraphVolume;
}

void ffmpeg_renderer::sink::notify(MediaGraph*, BaseFilter*, int event, void* data)
{
    if (event == NotificationSink::EndOfStream) {
        // Reported under the lock, so that an open that begins meanwhile waits until the player
        // has taken the end for the song it belongs to.
        std::lock_guard guard(owner_.end_lock_);
        if (data != nullptr)
            owner_.end_position_.store(*static_cast<const std::int64_t*>(data));
        if (owner_.ends_reported_)
            owner_.finished();
    }
    else if (event == NotificationSink::OutputLost) {
        // A stream of the song being replaced is the player's no longer: it left that song
        // already. The output repeats its report while the stream stays dead and is neither
        // halted nor closed; the player takes the first that comes for the song it plays.
        std::lock_guard guard(owner_.end_lock_);
        if (owner_.ends_reported_)
            owner_.lost();
    }
    else if (event == NotificationSink::Position && data != nullptr)
        owner_.position_.store(*static_cast<const std::int64_t*>(data));
}

std::unique_ptr<audio_renderer> create_ffmpeg_renderer(std::function<void()> on_finished)
{
    return std::make_unique<ffmpeg_renderer>(std::move(on_finished));
}

namespace {

struct registry
{
    std::mutex mutex;
    std::map<int, renderer_factory> factories{{ffmpeg_renderer_kind, create_ffmpeg_renderer}};
};

registry& renderers()
{
    static registry r;
    return r;
}

} // namespace

void register_renderer(int kind, renderer_factory factory)
{
    registry& r = renderers();
    std::lock_guard guard(r.mutex);
    r.factories[kind] = std::move(factory);
}

std::unique_ptr<audio_renderer> make_renderer(int kind, std::function<void()> on_finished)
{
    renderer_factory factory;
    {
        registry& r = renderers();
        std::lock_guard guard(r.mutex);
        auto it = r.factories.find(kind);
        if (it == r.factories.end())
            return nullptr;
        factory = it->second;
    }
    return factory(std::move(on_finished));
}

void renderer_pool::create(int kind)
{
    std::lock_guard guard(mutex_);
    if (renderers_.count(kind) != 0)
        return;
    std::unique_ptr<audio_renderer> r = make_renderer(kind, on_finished_);
    if (r && on_lost_)
        r->connect_lost(on_lost_);
    renderers_[kind] = std::move(r);
}

audio_renderer* renderer_pool::get(int kind)
{
    std::lock_guard guard(mutex_);
    auto it = renderers_.find(kind);
    return it == renderers_.end() ? nullptr : it->second.get();
}

void renderer_pool::created_kinds(std::vector<int>& kinds)
{
    std::lock_guard guard(mutex_);
    kinds.clear();
    for (const auto& entry : renderers_)
        kinds.push_back(entry.first);
}

void renderer_pool::release_all()
{
    std::map<int, std::unique_ptr<audio_renderer>> gone;
    {
        std::lock_guard guard(mutex_);
        gone.swap(renderers_);
    }
    // Deleting a renderer stops its stream, which waits for the audio callback: not under the
    // pool's mutex.
}

} // namespace core2
