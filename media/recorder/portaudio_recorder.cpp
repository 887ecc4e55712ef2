#include "media/recorder/portaudio_recorder.h"

#include "media/output/portaudio_device.h"

#include <portaudio.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace core2 {

namespace {

// The longest a call into PortAudio is waited for (see media/output/portaudio_device.h).
constexpr std::chrono::milliseconds call_bound{3000};

int recorder_stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                             PaStreamCallbackFlags, void* user)
{
    return static_cast<portaudio_recorder::capture*>(user)->write(input, frames);
}

// Makes the call on PortAudio's thread; false, logged, when it could not be made or did not come
// back in time.
bool on_device(const char* what, std::function<void()> call)
{
    if (portaudio_device::run(std::move(call), call_bound) == portaudio_device::Answer::Done)
        return true;
    std::printf("ERROR: the sound device did not answer the recording's %s\n", what);
    std::fflush(stdout);
    return false;
}

} // namespace

int portaudio_recorder::capture::write(const void* input, unsigned long frames)
{
    if (frames == 0 || input == nullptr)
        return paComplete;
    std::lock_guard guard(lock);
    // A failed write is not reported; the recording goes on.
    if (file != nullptr)
        std::fwrite(input, 2 * channel_count, frames, file);
    return paContinue;
}

portaudio_recorder::portaudio_recorder()
{
    auto initialised = std::make_shared<bool>(false);
    if (portaudio_device::prepare(true))
        on_device("initialisation", [initialised] { *initialised = Pa_Initialize() == paNoError; });
    initialised_ = *initialised;
}

portaudio_recorder::~portaudio_recorder()
{
    stop();
    if (initialised_)
        portaudio_device::post([] { Pa_Terminate(); });
}

int portaudio_recorder::on_captured(const void* input, unsigned long frames)
{
    return capture_->write(input, frames);
}

bool portaudio_recorder::file_open() const
{
    std::lock_guard guard(capture_->lock);
    return capture_->file != nullptr;
}

bool portaudio_recorder::start(const std::filesystem::path& path)
{
    stop();
    {
        std::lock_guard guard(capture_->lock);
        capture_->file = std::fopen(path.c_str(), "wb");
        if (capture_->file == nullptr)
            return false;
    }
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
    std::lock_guard guard(capture_->lock);
    if (capture_->file != nullptr) {
        std::fclose(capture_->file);
        capture_->file = nullptr;
    }
}

bool portaudio_recorder::open_stream()
{
    if (!initialised_)
        return false;
    auto stream = std::make_shared<PaStream*>(nullptr);
    capture* target = capture_.get();
    if (!on_device("open", [stream, target] {
            if (Pa_OpenDefaultStream(stream.get(), channel_count, 0, paInt16, double(rate), paFramesPerBufferUnspecified,
                                     recorder_stream_callback, target) != paNoError)
                *stream = nullptr;
        })) {
        // A stream it may still open is closed once the call comes back; what its callback writes
        // to stays until then.
        portaudio_device::post([stream, kept = capture_] {
            if (*stream != nullptr)
                Pa_CloseStream(*stream);
        });
        return false;
    }
    stream_ = *stream;
    return stream_ != nullptr;
}

bool portaudio_recorder::start_stream()
{
    auto* stream = static_cast<PaStream*>(stream_);
    auto started = std::make_shared<bool>(false);
    return on_device("start", [stream, started] { *started = Pa_StartStream(stream) == paNoError; }) && *started;
}

void portaudio_recorder::stop_stream()
{
    auto* stream = static_cast<PaStream*>(stream_);
    on_device("stop", [stream] {
        if (Pa_IsStreamStopped(stream) != 1)
            Pa_StopStream(stream);
    });
}

void portaudio_recorder::close_stream()
{
    // Null once PortAudio has closed (and freed) it: a close that came back late has done so, and
    // the stream is not closed again.
    auto stream = std::make_shared<PaStream*>(static_cast<PaStream*>(stream_));
    // Made in any case, once PortAudio can: the capture it writes to is kept until then.
    if (!on_device("close", [stream] {
            Pa_CloseStream(*stream);
            *stream = nullptr;
        }))
        portaudio_device::post([stream, kept = capture_] {
            if (*stream == nullptr)
                return;
            Pa_AbortStream(*stream);
            Pa_CloseStream(*stream);
            *stream = nullptr;
        });
}

} // namespace core2
