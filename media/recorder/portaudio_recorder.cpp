#include "media/recorder/portaudio_recorder.h"

#include <portaudio.h>

#include <filesystem>
#include <system_error>

namespace core2 {

namespace {

int recorder_stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                             PaStreamCallbackFlags, void* user)
{
    return static_cast<portaudio_recorder*>(user)->on_captured(input, frames);
}

} // namespace

portaudio_recorder::portaudio_recorder()
{
    initialised_ = Pa_Initialize() == paNoError;
}

portaudio_recorder::~portaudio_recorder()
{
    stop();
    if (initialised_)
        Pa_Terminate();
}

int portaudio_recorder::on_captured(const void* input, unsigned long frames)
{
    if (frames == 0 || input == nullptr)
        return paComplete;
    // A failed write is not reported; the recording goes on.
    if (file_ != nullptr)
        std::fwrite(input, 2 * channel_count, frames, file_);
    return paContinue;
}

bool portaudio_recorder::start(const std::filesystem::path& path)
{
    stop();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        return false;
    // A start that fails leaves no empty clip behind.
    if (!open_stream() || !start_stream()) {
        stop();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return false;
    }
    return true;
}

void portaudio_recorder::stop()
{
    if (stream_ != nullptr) {
        stop_stream();
        close_stream();
        stream_ = nullptr;
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool portaudio_recorder::open_stream()
{
    PaStream* stream = nullptr;
    if (Pa_OpenDefaultStream(&stream, channel_count, 0, paInt16, double(rate), paFramesPerBufferUnspecified,
                             recorder_stream_callback, this) != paNoError)
        return false;
    stream_ = stream;
    return true;
}

bool portaudio_recorder::start_stream()
{
    return Pa_StartStream(static_cast<PaStream*>(stream_)) == paNoError;
}

void portaudio_recorder::stop_stream()
{
    if (Pa_IsStreamStopped(static_cast<PaStream*>(stream_)) != 1)
        Pa_StopStream(static_cast<PaStream*>(stream_));
}

void portaudio_recorder::close_stream()
{
    Pa_CloseStream(static_cast<PaStream*>(stream_));
}

} // namespace core2
