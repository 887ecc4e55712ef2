#include "media/fingerprint/fp_renderer_filter.h"
#include "media/fingerprint/simd_clones.h"

#include "media/decoder/ffmpeg_source_filter.h"
#include "media/fingerprint/fir_audio_resampler.h"
#include "media/fingerprint/frame_analyzer.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool FPRendererFilter::configure(int rate, int channels)
{
    // A forged rate is refused here already: the resampler's filter grows with the rate.
    if (rate <= 0 || rate > FFMPEGSourceFilter::MaxSampleRate || channels <= 0 || channels > MaxChannels)
        return false;
    rate_ = rate;
    channels_ = channels;
    clearPins();
    addInputPin(MediaFormat::audio(rate, channels));
    return true;
}

const std::uint8_t* FPRendererFilter::data() const
{
    if (creator_.subFingerprints.empty())
        return nullptr;
    return reinterpret_cast<const std::uint8_t*>(creator_.subFingerprints.data());
}

void FPRendererFilter::close()
{
    clearPins();
    creator_.subFingerprints.clear();
    creator_.masks.clear();
}

// Built for 256-bit integer vectors too, chosen when the program is loaded.
SIMD_CLONES("avx2", "default")
void FPRendererFilter::mixDown(const std::int16_t* pcm, std::size_t frames, float* mono) const
{
    // One loop per layout, so that each runs without a branch per frame.
    if (channels_ == 1) {
        for (std::size_t f = 0; f < frames; ++f)
            mono[f] = pcm[f] / 32768.0f;
    } else if (channels_ == 2) {
        for (std::size_t f = 0; f < frames; ++f)
            mono[f] = static_cast<float>(int(pcm[2 * f]) + int(pcm[2 * f + 1])) / 65536.0f;
    } else {
        const auto channels = static_cast<std::size_t>(channels_);
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int16_t* s = pcm + f * channels;
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c)
                sum += s[c] / 32768.0f;
            mono[f] = sum / static_cast<float>(channels_);
        }
    }
}

bool FPRendererFilter::start()
{
    if (inputPinCount() == 0 || rate_ <= 0 || channels_ <= 0 || channels_ > MaxChannels)
        return false;
    const auto channels = static_cast<std::size_t>(channels_);
    const std::size_t frameBytes = channels * 2;
    // Blocks of a few thousand frames, so that the samples stay in the processor's caches on
    // their way through mixdown, resampler and analysis, beside the decoder's own data.
    const std::size_t blockBytes = BlockFrames * frameBytes;
    std::vector<std::int16_t> pcm(blockBytes / 2);
    std::vector<float> mono(BlockFrames);

    SpectralFrameAnalyzer analyzer;
    if (!analyzer.init(&creator_, true, LowHz, HighHz))
        return false;
    FirAudioResampler resampler;
    if (!resampler.init(static_cast<float>(rate_), static_cast<float>(AnalysisRate)))
        return false;
    // The resampled samples from `first` to `count`: the windows not yet analysed. Room for
    // several blocks, so that the rest is moved to the front only now and then.
    const std::size_t blockOutput = resampler.maxOutput(static_cast<int>(BlockFrames));
    std::vector<float> analysis(WindowSize + 8 * blockOutput);
    std::size_t first = 0;
    std::size_t count = 0;

    while (!stopped()) {
        // A source that delivers in pieces is read until the block is full.
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(pcm.data());
        while (got < blockBytes) {
            std::size_t n = readInput(bytes + got, blockBytes - got);
            if (n == 0 || stopped())
                break;
            got += n;
        }
        if (got == 0 || stopped())
            break;
        const std::size_t frames = got / frameBytes;
        mixDown(pcm.data(), frames, mono.data());
        if (analysis.size() - count < blockOutput) {
            std::memmove(analysis.data(), analysis.data() + first, (count - first) * sizeof(float));
            count -= first;
            first = 0;
        }
        count += static_cast<std::size_t>(
            resampler.process(static_cast<int>(frames), mono.data(), nullptr, analysis.data() + count));
        while (count - first >= WindowSize) {
            analyzer.processFrame(analysis.data() + first);
            first += WindowStep;
        }
        if (got < blockBytes)
            break; // the input ended inside this block
    }
    analyzer.release();
    return true;
}
