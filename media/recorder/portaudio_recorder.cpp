#include "media/recorder/portaudio_recorder.h"

#include "media/output/portaudio_device.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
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

// On PortAudio's thread: opens the default input's stream writing into `target`, with PortAudio's
// initialisation counted for it; null (and the count given back) when it does not open.
PaStream* open_now(portaudio_recorder::capture* target)
{
    if (Pa_Initialize() != paNoError)
        return nullptr;
    PaStream* stream = nullptr;
    if (Pa_OpenDefaultStream(&stream, portaudio_recorder::channel_count, 0, paInt16,
                             double(portaudio_recorder::rate), paFramesPerBufferUnspecified, recorder_stream_callback,
                             target) != paNoError) {
        Pa_Terminate();
        return nullptr;
    }
    return stream;
}

// On PortAudio's thread: closes a stream open_now opened, and gives its count back.
void close_now(PaStream* stream)
{
    Pa_CloseStream(stream);
    Pa_Terminate();
}

} // namespace

struct portaudio_recorder::deferred_stream
{
    // Cleared as the recording stops: a stream not opened yet is then never opened.
    std::atomic<bool> wanted{true};
    // Touched on PortAudio's thread only.
    PaStream* stream = nullptr;
};

int portaudio_recorder::capture::write(const void* input, unsigned long frames)
{
    if (frames == 0 || input == nullptr)
        return paComplete;
    std::lock_guard guard(lock);
    // A failed write is not reported; the recording goes on.
    if (file != nullptr)
        this->frames += std::fwrite(input, 2 * channel_count, frames, file);
    return paContinue;
}

portaudio_recorder::portaudio_recorder() = default;

portaudio_recorder::~portaudio_recorder()
{
    stop();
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
    // A stream of an earlier recording that PortAudio has not closed yet keeps writing to its own.
    capture_ = std::make_shared<capture>();
    {
        std::lock_guard guard(capture_->lock);
        // Sound of the user's room: a clip only the user can read, never written through a link.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        capture_->file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (capture_->file == nullptr) {
            if (fd >= 0)
                close(fd);
            return false;
        }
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
    const bool was_recording = deferred_ != nullptr || stream_ != nullptr;
    end_deferred_stream();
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
    captured_nothing_ = was_recording && capture_->frames == 0;
}

bool portaudio_recorder::open_stream()
{
    if (!portaudio_device::prepare(false)) {
        if (portaudio_device::busy()) {
            std::printf("ERROR: the sound device has not answered a call given up earlier; the recording is not "
                        "started\n");
            std::fflush(stdout);
            return false;
        }
        return defer_stream();
    }
    auto stream = std::make_shared<PaStream*>(nullptr);
    capture* target = capture_.get();
    if (!on_device("open", [stream, target] { *stream = open_now(target); })) {
        // A stream it may still open is closed once the call comes back; what its callback writes
        // to stays until then.
        portaudio_device::post([stream, kept = capture_] {
            if (*stream != nullptr)
                close_now(*stream);
        });
        return false;
    }
    stream_ = *stream;
    return stream_ != nullptr;
}

bool portaudio_recorder::defer_stream()
{
    auto deferred = std::make_shared<deferred_stream>();
    const auto asked = std::chrono::steady_clock::now();
    // Made after the scan, which was asked for before it.
    portaudio_device::post([deferred, kept = capture_, asked] {
        if (!deferred->wanted.load())
            return;
        if (!portaudio_device::ready() || std::chrono::steady_clock::now() > asked + portaudio_device::scanBound) {
            std::printf("ERROR: the sound devices were not scanned in time for the recording; it records nothing\n");
            std::fflush(stdout);
            return;
        }
        PaStream* stream = open_now(kept.get());
        if (stream != nullptr && Pa_StartStream(stream) != paNoError) {
            close_now(stream);
            stream = nullptr;
        }
        if (stream == nullptr) {
            std::printf("ERROR: the recording's stream did not open or start; it records nothing\n");
            std::fflush(stdout);
        }
        deferred->stream = stream;
    });
    deferred_ = std::move(deferred);
    return true;
}

void portaudio_recorder::end_deferred_stream()
{
    if (deferred_ == nullptr)
        return;
    deferred_->wanted.store(false);
    // Made after the open, without waiting: the scan may still hold PortAudio. The capture the
    // stream writes to is kept until the stream is closed.
    portaudio_device::post([deferred = std::move(deferred_), kept = capture_] {
        if (deferred->stream == nullptr)
            return;
        Pa_AbortStream(deferred->stream);
        close_now(deferred->stream);
        deferred->stream = nullptr;
    });
}

bool portaudio_recorder::start_stream()
{
    if (deferred_ != nullptr)
        return true; // started with its open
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
            close_now(*stream);
            *stream = nullptr;
        }))
        portaudio_device::post([stream, kept = capture_] {
            if (*stream == nullptr)
                return;
            Pa_AbortStream(*stream);
            close_now(*stream);
            *stream = nullptr;
        });
}

} // namespace core2
