#include "media/output/portaudio_output.h"

#include <portaudio.h>

namespace {

int renderCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* user)
{
    auto* callback = static_cast<AudioOutput::Callback*>(user);
    return (*callback)(output, frames) == AudioOutput::Continue ? paContinue : paComplete;
}

} // namespace

bool PortAudioOutput::open(int& rate, int& channels, Callback callback)
{
    if (stream_ != nullptr || rate <= 0 || channels <= 0)
        return false;
    if (Pa_Initialize() != paNoError)
        return false;
    callback_ = std::move(callback);

    PaStreamParameters params{};
    params.device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = params.device != paNoDevice ? Pa_GetDeviceInfo(params.device) : nullptr;
    if (info != nullptr && info->maxOutputChannels < channels)
        channels = info->maxOutputChannels;
    params.channelCount = channels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0.1;
    params.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    auto openAt = [&](int r) {
        return Pa_OpenStream(&stream, nullptr, &params, r, paFramesPerBufferUnspecified,
                             paClipOff | paDitherOff, renderCallback, &callback_);
    };
    PaError error = channels > 0 ? openAt(rate) : paInvalidChannelCount;
    if (error != paNoError && info != nullptr && channels > 0) {
        // The device may not run at the song's rate; its own rate then needs a converter.
        rate = static_cast<int>(info->defaultSampleRate);
        error = openAt(rate);
    }
    if (error != paNoError) {
        callback_ = nullptr;
        Pa_Terminate();
        return false;
    }
    if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream))
        rate = static_cast<int>(streamInfo->sampleRate);
    stream_ = stream;
    return true;
}

bool PortAudioOutput::start()
{
    return stream_ != nullptr && Pa_StartStream(static_cast<PaStream*>(stream_)) == paNoError;
}

void PortAudioOutput::abort()
{
    if (stream_ != nullptr && Pa_IsStreamStopped(static_cast<PaStream*>(stream_)) != 1)
        Pa_AbortStream(static_cast<PaStream*>(stream_));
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
    callback_ = nullptr;
    Pa_Terminate();
}
