#include "media/output/portaudio_output.h"

#include <portaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The longest a stream that has ended waits for its device to play out what it holds: more than
// any latency a stream is opened with.
constexpr auto longestPlayOut = std::chrono::seconds(2);

// How long until the first frame of the buffer being filled is heard.
double ahead(const PortAudioOutput::Entry& entry, const PaStreamCallbackTimeInfo* time)
{
    if (time != nullptr && time->outputBufferDacTime > time->currentTime &&
        time->outputBufferDacTime - time->currentTime < 1.0)
        return time->outputBufferDacTime - time->currentTime;
    return entry.latency;
}

// The buffer's frames up to its last one that is not silent.
unsigned long soundingFrames(const void* output, unsigned long frames, int channels)
{
    const auto* samples = static_cast<const std::int16_t*>(output);
    std::size_t n = std::size_t(frames) * std::size_t(channels);
    while (n > 0 && samples[n - 1] == 0)
        --n;
    return static_cast<unsigned long>((n + std::size_t(channels) - 1) / std::size_t(channels));
}

Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// PortAudio drops what the device still holds when a stream ends, whether the callback completed
// it or it was stopped (its ALSA host never drains). So the callback's end does not end the
// stream: the device gets silence until it has played the last sound handed over, and only then
// does the stream complete, dropping nothing but silence.
int renderCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags, void* user)
{
    auto* entry = static_cast<PortAudioOutput::Entry*>(user);
    // The callback reports the end of the stream before it returns: abort() reads whether the
    // stream ended only after a callback in progress is done.
    std::lock_guard guard(entry->lock);
    const Clock::time_point now = Clock::now();
    if (!entry->completing) {
        const Clock::time_point start = now + seconds(ahead(*entry, time));
        if (entry->callback(output, frames) == AudioOutput::Continue) {
            // The stream's last buffer ends with the silence that fills it up: its end is heard
            // with its last sound.
            entry->heardEnd = start + seconds(double(soundingFrames(output, frames, entry->channels)) / entry->rate);
            return paContinue;
        }
        // This buffer holds no more of the stream.
        if (entry->heardEnd == Clock::time_point{})
            entry->heardEnd = start;
        entry->completing = true;
        // Each later callback comes once the device played as much as it asks for: a device that
        // plays faster than real time (a file) has played the end when that much silence followed.
        entry->silenceLeft =
            entry->heardEnd > now
                ? static_cast<unsigned long>(std::chrono::duration<double>(entry->heardEnd - now).count() * entry->rate) + 1
                : 0;
    } else {
        entry->silenceLeft -= std::min(entry->silenceLeft, frames);
    }
    std::memset(output, 0, std::size_t(frames) * std::size_t(entry->channels) * sizeof(std::int16_t));
    if (entry->silenceLeft > 0 && now < entry->heardEnd)
        return paContinue;
    entry->drained = true;
    entry->drainedChanged.notify_all();
    return paComplete;
}

// Until the device has played the end of a stream whose callback ended it (bounded).
void waitForPlayOut(PortAudioOutput::Entry& entry)
{
    std::unique_lock guard(entry.lock);
    if (entry.completing)
        entry.drainedChanged.wait_until(guard, std::min(entry.heardEnd, Clock::now() + longestPlayOut),
                                        [&entry] { return entry.drained; });
}

} // namespace

bool PortAudioOutput::open(int& rate, int& channels, Callback callback)
{
    if (stream_ != nullptr || rate <= 0 || channels <= 0)
        return false;
    if (Pa_Initialize() != paNoError)
        return false;
    entry_ = std::make_unique<Entry>();
    entry_->callback = std::move(callback);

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
    const int asked = rate;
    auto openAt = [&](int r) {
        return Pa_OpenStream(&stream, nullptr, &params, r, paFramesPerBufferUnspecified,
                             paClipOff | paDitherOff, renderCallback, entry_.get());
    };
    auto openStream = [&] {
        rate = asked;
        PaError error = channels > 0 ? openAt(rate) : paInvalidChannelCount;
        if (error != paNoError && info != nullptr && channels > 0) {
            // The device may not run at the song's rate; its own rate then needs a converter.
            rate = static_cast<int>(info->defaultSampleRate);
            error = openAt(rate);
        }
        return error;
    };
    PaError error = openStream();
    if (error != paNoError && ending_ != nullptr) {
        // A device that takes one stream at a time is free once the previous one has ended.
        finishEnding();
        error = openStream();
    }
    if (error != paNoError) {
        entry_->callback = nullptr;
        Pa_Terminate();
        return false;
    }
    latency_ = params.suggestedLatency;
    if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream)) {
        rate = static_cast<int>(streamInfo->sampleRate);
        if (streamInfo->outputLatency > 0.0)
            latency_ = streamInfo->outputLatency;
    }
    entry_->channels = channels;
    entry_->rate = rate;
    entry_->latency = latency_;
    stream_ = stream;
    return true;
}

bool PortAudioOutput::start()
{
    if (stream_ == nullptr)
        return false;
    // The previous song is heard to its end before this one begins.
    finishEnding();
    auto* stream = static_cast<PaStream*>(stream_);
    if (Pa_IsStreamStopped(stream) != 1) {
        // A stream that ended by itself is stopped before it starts again.
        waitForPlayOut(*entry_);
        Pa_AbortStream(stream);
    }
    {
        std::lock_guard guard(entry_->lock);
        entry_->completing = false;
        entry_->drained = false;
        entry_->heardEnd = {};
        entry_->silenceLeft = 0;
    }
    return Pa_StartStream(stream) == paNoError;
}

void PortAudioOutput::abort()
{
    auto* stream = static_cast<PaStream*>(stream_);
    if (stream == nullptr || Pa_IsStreamStopped(stream) == 1)
        return;
    // A stream that has played its end lets the device play out what it still holds: with a
    // player's latency that is the last fraction of a second of the song. Halting the stream
    // drops what it holds, so it goes on, with silence, and is halted once that has been heard
    // (by itself, or by the next start or close).
    {
        std::lock_guard guard(entry_->lock);
        if (entry_->completing)
            return;
    }
    Pa_AbortStream(stream);
}

bool PortAudioOutput::isActive() const
{
    return stream_ != nullptr && Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1;
}

double PortAudioOutput::untilHeard() const
{
    if (stream_ == nullptr)
        return 0.0;
    std::lock_guard guard(entry_->lock);
    const Clock::time_point now = Clock::now();
    return entry_->heardEnd > now ? std::chrono::duration<double>(entry_->heardEnd - now).count() : 0.0;
}

void PortAudioOutput::close()
{
    if (stream_ == nullptr)
        return;
    bool playingOut = false;
    {
        std::lock_guard guard(entry_->lock);
        playingOut = entry_->completing && !entry_->drained;
    }
    if (playingOut) {
        // The device plays out the end while the next stream opens.
        finishEnding();
        ending_ = std::exchange(stream_, nullptr);
        endingEntry_ = std::move(entry_);
        latency_ = 0.0;
        return;
    }
    Pa_AbortStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
    entry_->callback = nullptr;
    latency_ = 0.0;
    Pa_Terminate();
}

void PortAudioOutput::finishEnding()
{
    if (ending_ == nullptr)
        return;
    auto* stream = static_cast<PaStream*>(std::exchange(ending_, nullptr));
    waitForPlayOut(*endingEntry_);
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    endingEntry_.reset();
    Pa_Terminate();
}
