#pragma once

#include "media/output/audio_output.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The default output device through PortAudio. Each open initialises the library and each
// close terminates it (PortAudio counts these). A stream closed after its callback ended goes on
// playing out what the device holds while the next one opens; the next start, close or the
// destructor waits until that has been heard, then halts it.
class PortAudioOutput : public AudioOutput
{
public:
    // How much audio the stream keeps queued ahead of the listener.
    enum class Latency
    {
        // A player's: enough for a desktop's sound server on a busy machine. The device's high
        // default latency, and never less than playbackLatency.
        Playback,
        // The device's lowest (a few milliseconds): what a sound server starves at. Kept for
        // comparison only.
        DeviceLow,
    };
    static constexpr double playbackLatency = 0.2; // seconds

    explicit PortAudioOutput(Latency latency = Latency::Playback) : latencyChoice_(latency) {}
    PortAudioOutput(const PortAudioOutput&) = delete;
    PortAudioOutput& operator=(const PortAudioOutput&) = delete;
    ~PortAudioOutput() override
    {
        PortAudioOutput::close();
        finishEnding();
    }

    bool open(int& rate, int& channels, Callback callback) override;
    bool isOpen() const override { return stream_ != nullptr; }
    bool start() override;
    void abort() override;
    bool isActive() const override;
    void close() override;
    double latency() const override { return latency_; }
    double untilHeard() const override;

    // What the device's thread calls.
    struct Entry
    {
        // Set while no callback runs.
        Callback callback;
        int channels = 0;
        int rate = 0;
        // Seconds the stream holds ahead of the listener when the device gives no time.
        double latency = 0.0;

        // Held by the device's thread through each callback; guards what follows.
        std::mutex lock;
        // Set once the callback ended the stream: the device still plays what it holds, and the
        // stream goes on with silence until then.
        bool completing = false;
        // When the last sound handed over is heard; the clock's epoch before the first buffer.
        std::chrono::steady_clock::time_point heardEnd{};
        // Frames of silence after which a device that does not play in real time has played the end.
        unsigned long silenceLeft = 0;
        // Set, and announced, once the device has played the end.
        bool drained = false;
        std::condition_variable drainedChanged;
    };

private:
    // Halts, closes and terminates the stream that plays out its end, once that has been heard.
    void finishEnding();

    Latency latencyChoice_;
    void* stream_ = nullptr; // PaStream
    std::unique_ptr<Entry> entry_ = std::make_unique<Entry>();
    // The stream closed while its device still played its end, with what its callback uses.
    void* ending_ = nullptr; // PaStream
    std::unique_ptr<Entry> endingEntry_;
    double latency_ = 0.0;
};
