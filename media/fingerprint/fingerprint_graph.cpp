#include "media/fingerprint/fingerprint_graph.h"

#include "media/decoder/ffmpeg_source_filter.h"
#include "media/decoder/file_input.h"
#include "media/filters/pcm16_source_filter.h"
#include "media/fingerprint/fp_renderer_filter.h"

namespace {

constexpr double MaximumErrorRatio = 0.05;

// Adds the renderer behind an opened source and prepares the graph; null on failure.
std::unique_ptr<FPMediaGraph> finish(std::unique_ptr<FPMediaGraph> graph, BaseFilter* source, int rate, int channels)
{
    auto* renderer = new FPRendererFilter;
    graph->addFilter(renderer);
    graph->chain = {source, renderer};
    if (!renderer->configure(rate, channels) || !graph->connect(0, 0, 1, 0))
        return nullptr;
    graph->prepare();
    return graph;
}

int standardRun(std::unique_ptr<FPMediaGraph> graph, FingerprintCallback callback, void* user)
{
    if (!graph)
        return 1;
    graph->play();
    auto [data, bytes] = graphFingerprint(*graph);
    // Only a share of failed packets above the limit rejects the file. A source that read no
    // packet has a ratio that is not a number; it has no fingerprint either, so the callback
    // is not called below.
    if (graphErrorRatio(*graph) > MaximumErrorRatio)
        return 1;
    if (bytes != 0 && callback != nullptr)
        callback(data, bytes, user);
    return 0;
}

} // namespace

std::unique_ptr<FPMediaGraph> createFileFingerprintGraph(const std::string& utf8Path, NotificationSink* sink)
{
    auto graph = std::make_unique<FPMediaGraph>(sink);
    auto* source = new FFMPEGSourceFilter;
    graph->addFilter(source);
    if (!source->open(FileInput::Prefix + utf8Path) || !FFMPEGSourceFilter::usableRate(source->sampleRate()))
        return nullptr;
    // The whole song is fingerprinted, and no more than a song holds: a file whose sound never
    // ends (or that is read without end) is given up at the bounds of a song's read.
    source->boundReads();
    return finish(std::move(graph), source, source->sampleRate(), source->channels());
}

std::unique_ptr<FPMediaGraph> createRawFingerprintGraph(const std::string& utf8Path, int sampleRate, int channels,
                                                        bool swapBytes, NotificationSink* sink)
{
    if (!FFMPEGSourceFilter::usableRate(sampleRate))
        return nullptr;
    auto graph = std::make_unique<FPMediaGraph>(sink);
    auto* source = new PCM16SourceFilter;
    graph->addFilter(source);
    if (!source->open(utf8Path, channels, sampleRate, swapBytes))
        return nullptr;
    return finish(std::move(graph), source, sampleRate, channels);
}

std::pair<const std::uint8_t*, std::size_t> graphFingerprint(const MediaGraph& graph)
{
    auto* renderer = dynamic_cast<FPRendererFilter*>(graph.findFilter(FPRendererFilter::FingerprintTypeId).first);
    if (renderer == nullptr || renderer->bytes() == 0)
        return {nullptr, 0};
    // A file read past the bounds of a song is no song: what was read of it has no fingerprint.
    if (auto* source = dynamic_cast<FFMPEGSourceFilter*>(graph.findFilter(BaseFilter::SourceTypeId).first);
        source != nullptr && source->overrun())
        return {nullptr, 0};
    return {renderer->data(), renderer->bytes()};
}

double graphErrorRatio(const MediaGraph& graph)
{
    BaseFilter* source = graph.findFilter(BaseFilter::SourceTypeId).first;
    return source != nullptr ? source->errorRatio() : 0.0;
}

bool fingerprintAcceptable(double errorRatio, std::size_t bytes)
{
    return errorRatio <= MaximumErrorRatio && bytes != 0;
}

int fingerprintFile(const std::string& utf8Path, FingerprintCallback callback, void* user)
{
    return standardRun(createFileFingerprintGraph(utf8Path, nullptr), callback, user);
}

int fingerprintRawFile(const std::string& utf8Path, int sampleRate, int channels, bool swapBytes,
                       FingerprintCallback callback, void* user)
{
    return standardRun(createRawFingerprintGraph(utf8Path, sampleRate, channels, swapBytes, nullptr), callback,
                       user);
}
