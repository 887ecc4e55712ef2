/*
 * Builds the filter chain for a song, either around the filters of an existing graph or in a new
 * one. Both ways place the four fixed filters at indices 0 to 3 and then meet in buildPlayerChain,
 * which has build open the song, open the output and insert converters where the two formats
 * differ. Index order is therefore not playing order: sound runs 0, converters, 3, 1, 2. A failed
 * build destroys the graph, so callers must drop their old pointer on null.
 */
#include "media/decoder/player_graph.h"

#include "media/decoder/ffmpeg_source_filter.h"
#include "media/decoder/file_input.h"
#include "media/filters/audio_mux_filter.h"
#include "media/filters/audio_render_filter.h"
#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"
#include "media/graph/media_graph.h"
#include "media/resample/audio_resample_filter.h"

#include <memory>

MediaGraph* openPlayerGraph(MediaGraph* graph, const std::string& utf8Path, int quality, int bufferSeconds,
                            NotificationSink* sink, bool* outputFailed)
{
    if (outputFailed != nullptr)
        *outputFailed = false;
    // Read from the old graph before it can be deleted, so the volume carries over into a
    // replacement graph as well as a reused one.
    double volume = firstPlayerGraphVolume;
    if (graph != nullptr) {
        // Playback stops before any filter is looked up, taken out or closed.
        graph->stop();
        volume = graph->volume();
        auto* source = dynamic_cast<FFMPEGSourceFilter*>(graph->findFilter(BaseFilter::SourceTypeId).first);
        auto* level = dynamic_cast<AudioVolumeFilter*>(graph->findFilter(BaseFilter::VolumeTypeId).first);
        auto* render = dynamic_cast<AudioRenderFilter*>(graph->findFilter(BaseFilter::RenderTypeId).first);
        auto* buffering =
            dynamic_cast<AudioBufferingFilter*>(graph->findFilter(BaseFilter::BufferingTypeId).first);
        if (source != nullptr && level != nullptr && render != nullptr && buffering != nullptr) {
            // The converters of the previous song go; the four fixed filters are reused.
            auto filters = graph->takeFilters();
            // Releasing the four keeps them alive through clear(), which then destroys only the
            // converters. Until they are added again below, the raw pointers are all that holds
            // them.
            for (auto& filter : filters) {
                BaseFilter* f = filter.get();
                if (f == source || f == level || f == render || f == buffering)
                    filter.release();
            }
            filters.clear();
            // Closing runs from the output back to the source. The renderer has to be closed here,
            // since its init refuses an output that is still open.
            render->close();
            level->close();
            buffering->close();
            source->close();
            // This order fixes the indices that build relies on: source 0, volume 1, output 2,
            // buffering 3.
            graph->addFilter(source);
            graph->addFilter(level);
            graph->addFilter(render);
            graph->addFilter(buffering);
            graph->setSink(sink);
            // On failure the graph is already deleted, so it must not be touched again, not even
            // to restore the volume.
            if (buildPlayerChain(graph, utf8Path, quality, bufferSeconds, outputFailed) == nullptr)
                return nullptr;
            graph->setVolume(volume);
            return graph;
        }
        delete graph;
    }
    return createPlayerGraph(utf8Path, quality, volume, bufferSeconds, sink, outputFailed);
}

MediaGraph* createPlayerGraph(const std::string& utf8Path, int quality, double volume, int bufferSeconds,
                              NotificationSink* sink, bool* outputFailed)
{
    auto* graph = new MediaGraph(sink);
    // The same order as in openPlayerGraph, as build finds the filters by index.
    graph->addFilter(new FFMPEGSourceFilter);
    graph->addFilter(new AudioVolumeFilter);
    graph->addFilter(new AudioRenderFilter);
    graph->addFilter(new AudioBufferingFilter);
    if (buildPlayerChain(graph, utf8Path, quality, bufferSeconds, outputFailed) == nullptr)
        return nullptr;
    graph->setVolume(volume);
    return graph;
}

namespace {

// Adds a converter after `previous` and connects it; false (the filter deleted) when it does not
// initialise or connect.
template <class Filter> bool appendConverter(MediaGraph& graph, std::unique_ptr<Filter> filter, int& previous)
{
    // Kept because release() empties the unique_ptr, while the chain still needs the pointer once
    // the connection is made.
    BaseFilter* raw = filter.get();
    int index = graph.addFilter(filter.release());
    if (!graph.connect(previous, 0, index, 0))
        return false;
    graph.chain.push_back(raw);
    // The next filter connects to this one, so converters line up in the order they are appended.
    previous = index;
    return true;
}

bool build(MediaGraph& graph, const std::string& utf8Path, int quality, int bufferSeconds, bool& outputFailed)
{
    // The casts check that each index holds the expected kind of filter before anything is opened.
    auto* source = dynamic_cast<FFMPEGSourceFilter*>(graph.filterAt(0));
    auto* volume = dynamic_cast<AudioVolumeFilter*>(graph.filterAt(1));
    auto* render = dynamic_cast<AudioRenderFilter*>(graph.filterAt(2));
    auto* buffering = dynamic_cast<AudioBufferingFilter*>(graph.filterAt(3));
    if (source == nullptr || volume == nullptr || render == nullptr || buffering == nullptr)
        return false;
    graph.chain.clear();
    if (!source->open(FileInput::Prefix + utf8Path) || !FFMPEGSourceFilter::usableRate(source->sampleRate()))
        return false;
    int rate = source->sampleRate();
    int channels = source->channels();
    // The output is opened with the song's own format, and the format it then reports decides
    // which converters are needed. This is the only failure blamed on the output; a converter that
    // cannot be set up leaves the flag false.
    if (!render->init(rate, channels)) {
        outputFailed = true;
        return false;
    }
    graph.chain.push_back(source);
    int previous = 0;

    // Channels are converted before the rate, so the resampler works on the output's channel
    // count. A song with 6 channels at 44100 and a renderer reporting 2 at 48000 gets a 6 to 2 mux
    // at 44100, then a 2-channel resampler from 44100 to 48000.
    if (channels != render->channels()) {
        auto mux = std::make_unique<AudioMuxFilter>();
        if (!mux->init(rate, channels, render->channels()))
            return false;
        channels = render->channels();
        if (!appendConverter(graph, std::move(mux), previous))
            return false;
    }
    if (rate != render->sampleRate()) {
        auto resample = std::make_unique<AudioResampleFilter>();
        if (!resample->init(quality, rate, render->sampleRate(), channels))
            return false;
        rate = render->sampleRate();
        if (!appendConverter(graph, std::move(resample), previous))
            return false;
    }
    // By now `rate` and `channels` are the renderer's, so buffering and volume handle sound
    // already converted. Without converters `previous` is still 0 and buffering connects straight
    // to the source.
    if (!buffering->init(channels, rate, bufferSeconds) || !graph.connect(previous, 0, 3, 0))
        return false;
    graph.chain.push_back(buffering);
    if (!volume->init(channels, rate) || !graph.connect(3, 0, 1, 0))
        return false;
    graph.chain.push_back(volume);
    if (!graph.connect(1, 0, 2, 0))
        return false;
    graph.chain.push_back(render);
    // Called only when the whole chain is connected.
    graph.prepare();
    return true;
}

} // namespace

MediaGraph* buildPlayerChain(MediaGraph* graph, const std::string& utf8Path, int quality, int bufferSeconds,
                             bool* outputFailed)
{
    // A local flag lets build report the cause even when the caller passed no pointer for it.
    bool output = false;
    if (outputFailed != nullptr)
        *outputFailed = false;
    if (graph == nullptr)
        return nullptr;
    if (!build(*graph, utf8Path, quality, bufferSeconds, output)) {
        if (outputFailed != nullptr)
            *outputFailed = output;
        delete graph;
        return nullptr;
    }
    return graph;
}
