#include "media/fingerprint/fp_renderer_filter.h"

#include "media/decoder/ffmpeg_source_filter.h"
#include "media/fingerprint/fir_audio_resampler.h"
#include "media/fingerprint/frame_analyzer.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool FPRendererFilter::configure(int rate, int channels)
{
    // The run allocates a second of samples at the rate: a forged rate is refused here already.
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
    const std::size_t blockBytes = static_cast<std::size_t>(rate_) * frameBytes;
    std::vector<std::int16_t> pcm(blockBytes / 2);
    std::vector<float> mono(static_cast<std::size_t>(rate_));

    SpectralFrameAnalyzer analyzer;
    if (!analyzer.init(&creator_, true, LowHz, HighHz))
        return false;
    FirAudioResampler resampler;
    if (!resampler.init(static_cast<float>(rate_), static_cast<float>(AnalysisRate)))
        return false;
    // The windows not yet analysed (fewer than 2048 samples carried over) and one second more.
    std::vector<float> analysis(WindowSize - 1 + resampler.maxOutput(rate_));
    std::size_t count = 0;

    while (!stopped()) {
        // One second of input; a source that delivers in pieces is read until the block is full.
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
        count += static_cast<std::size_t>(
            resampler.process(static_cast<int>(frames), mono.data(), nullptr, analysis.data() + count));
        if (count >= WindowSize) {
            std::size_t pos = 0;
            do {
                analyzer.processFrame(analysis.data() + pos);
                pos += WindowStep;
            } while (count - pos >= WindowSize);
            std::memmove(analysis.data(), analysis.data() + pos, (count - pos) * sizeof(float));
            count -= pos;
        }
        if (got < blockBytes)
            break; // the input ended inside this block
    }
    analyzer.release();
    return true;
}
