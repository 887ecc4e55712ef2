#pragma once

#include "media/recorder/audio_recorder.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

namespace core2 {

// Records the default input device as raw signed 16-bit mono at 11025 Hz, with no header. The
// stream's calls are virtual so that tests can make one of them fail.
//
// The recorder touches no device until a recording starts: it is made as the window is built,
// which never waits for the scan of the devices. A recording started while that scan still runs
// (just after the program's start) does not wait for it either: its file is opened at once, and
// its stream is opened and started on PortAudio's thread once the scan has ended, provided that
// is within the scan's bound of the start and the recording still runs. Until then the recording
// is silent, and a device it cannot open then leaves it silent (logged).
class portaudio_recorder : public audio_recorder
{
public:
    static constexpr int rate = 11025;
    static constexpr int channel_count = 1;

    portaudio_recorder();
    ~portaudio_recorder() override;
    portaudio_recorder(const portaudio_recorder&) = delete;
    portaudio_recorder& operator=(const portaudio_recorder&) = delete;

    // Clears what an earlier recording left, opens the file, then opens and starts the stream;
    // on any failure the stream and the file are closed again.
    bool start(const std::filesystem::path& path) override;
    // Ends the stream before closing the file, so that no callback writes to a closed file.
    void stop() override;
    bool captured_nothing() const override { return captured_nothing_; }
    int sample_rate() const override { return rate; }
    int channels() const override { return channel_count; }

    bool file_open() const;
    bool stream_open() const { return stream_ != nullptr; }

    // Called by the library's thread for each captured buffer.
    int on_captured(const void* input, unsigned long frames);

    // What the stream's callback writes to: shared, so that a stream PortAudio did not close in
    // time never writes to a recorder that is gone.
    struct capture
    {
        std::mutex lock;
        std::FILE* file = nullptr;
        // Frames written to the file.
        std::uint64_t frames = 0;
        int write(const void* input, unsigned long frames);
    };

protected:
    virtual bool open_stream();
    virtual bool start_stream();
    virtual void stop_stream();
    virtual void close_stream();

    void* stream_ = nullptr; // PaStream

private:
    // A stream opened on PortAudio's thread after the scan of the devices (see the class).
    struct deferred_stream;
    bool defer_stream();
    void end_deferred_stream();

    std::shared_ptr<capture> capture_ = std::make_shared<capture>();
    std::shared_ptr<deferred_stream> deferred_;
    // The last recording wrote no frame by the time it stopped (its stream never opened, or the
    // device gave it nothing).
    bool captured_nothing_ = false;
};

} // namespace core2
