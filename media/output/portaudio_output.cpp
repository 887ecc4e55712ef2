#include "media/output/portaudio_output.h"

#include <portaudio.h>

#include <algorithm>

namespace {

int renderCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* user)
{
    auto* entry = static_cast<PortAudioOutput::Entry*>(user);
    if (entry->callback(output, frames) == AudioOutput::Continue)
        return paContinue;
    entry->completing.store(true);
    return paComplete;
}

} // namespace

bool PortAudioOutput::open(int& rate, int& channels, Callback callback)
{
    if (stream_ != nullptr || rate <= 0 || channels <= 0)
        return false;
    if (Pa_Initialize() != paNoError)
        return false;
    entry_.callback = std::move(callback);
    entry_.completing.store(false);

    PaStreamParameters params{};
    params.device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = params.device != paNoDevice ? Pa_GetDeviceInfo(params.device) : nullptr;
    if (info != nullptr && info->maxOutputChannels < channels)
        channels = info->maxOutputChannels;
    params.channelCount = channels;
    params.sampleFormat = paInt16;
    if (latencyChoice_ == Latency::DeviceLow)
        params.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0.1;
    else
        params.suggestedLatency =
            std::max(playbackLatency, info != nullptr ? info->defaultHighOutputLatency : playbackLatency);
    params.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    auto openAt = [&](int r) {
        return Pa_OpenStream(&stream, nullptr, &params, r, paFramesPerBufferUnspecified,
                             paClipOff | paDitherOff, renderCallback, &entry_);
    };
    PaError error = channels > 0 ? openAt(rate) : paInvalidChannelCount;
    if (error != paNoError && info != nullptr && channels > 0) {
        // The device may not run at the song's rate; its own rate then needs a converter.
        rate = static_cast<int>(info->defaultSampleRate);
        error = openAt(rate);
    }
    if (error != paNoError) {
        entry_.callback = nullptr;
        Pa_Terminate();
        return false;
    }
    latency_ = params.suggestedLatency;
    if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream)) {
        rate = static_cast<int>(streamInfo->sampleRate);
        if (streamInfo->outputLatency > 0.0)
            latency_ = streamInfo->outputLatency;
    }
    stream_ = stream;
    return true;
}

bool PortAudioOutput::start()
{
    if (stream_ == nullptr)
        return false;
    entry_.completing.store(false);
    return Pa_StartStream(static_cast<PaStream*>(stream_)) == paNoError;
}

void PortAudioOutput::abort()
{
    auto* stream = static_cast<PaStream*>(stream_);
    if (stream == nullptr || Pa_IsStreamStopped(stream) == 1)
        return;
    // A stream that has played its end lets the device play out what it still holds: with a
    // player's latency that is the last fraction of a second of the song.
    if (entry_.completing.load())
        Pa_StopStream(stream);
    else
        Pa_AbortStream(stream);
}

bool PortAudioOutput::isActive() const
{
    return stream_ != nullptr && Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1;
}

void PortAudioOutput::close()
{
    if (stream_ == nullptr)
        return;
    abort();
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
    entry_.callback = nullptr;
    latency_ = 0.0;
    Pa_Terminate();
}
