#pragma once

#include "media/output/audio_output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The default output device through PortAudio. Each open initialises the library and each
// close terminates it (PortAudio counts these). A stream closed after its callback ended goes on
// playing out what the device holds while the next one opens; the next start, close or the
// destructor waits until that has been heard, then halts it.
//
// A sound server that goes away at the wrong moment can leave a PortAudio call waiting for ever
// inside its ALSA plugin. So every PortAudio call that may block runs on a device thread and is
// waited for with a bound: a call that does not come back in time fails, its stream is given up
// (never touched again, not even closed, and PortAudio stays initialised for it), and the next
// open goes to a new device thread. The stuck thread never holds up the caller or the process's end.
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
    // The longest a call into PortAudio may take before its stream is given up: legitimate
    // calls take milliseconds, opening one (which may initialise the library) a little more.
    static constexpr std::chrono::milliseconds openBound{3000};
    static constexpr std::chrono::milliseconds callBound{1500};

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

    // Streams given up since the process started because a call into PortAudio did not come
    // back in time (for the log and for tests).
    static int lostStreams();

    // What the device's thread calls.
    struct Entry
    {
        // Set while no callback runs.
        Callback callback;
        int channels = 0;
        int rate = 0;
        // Frames the device holds when its buffer is full: a new stream asks for that much at
        // once, and from then on asks for as many frames as it has played.
        std::uint64_t bufferFrames = 0;
        // Set once the stream has been given up: the callback hands over silence and ends it.
        std::atomic<bool> lost{false};

        // Held by the device's thread through each callback; guards what follows.
        std::mutex lock;
        // Set once the callback ended the stream: the device still plays what it holds, and the
        // stream goes on with silence until then.
        bool completing = false;
        // Frames the device asked for since the stream started.
        std::uint64_t asked = 0;
        // Where, in those frames, the last sound handed over ends.
        std::uint64_t soundEnd = 0;
        // When the last sound handed over is heard; the clock's epoch before the first buffer.
        std::chrono::steady_clock::time_point heardEnd{};
        // Set once heardEnd comes from a device that has begun to play.
        bool heardEndKnown = false;
        // Seconds the stream holds ahead of the listener when the device gives no time.
        double latency = 0.0;
        // Set, and announced, once the device has played the end.
        bool drained = false;
        std::condition_variable drainedChanged;
    };

    class DeviceThread;

private:
    // Halts, closes and terminates the stream that plays out its end, once that has been heard
    // (at once without `playOut`).
    void finishEnding(bool playOut = true);
    // Gives up the open stream (its call did not come back in time).
    void loseStream();

    Latency latencyChoice_;
    void* stream_ = nullptr; // PaStream
    std::shared_ptr<Entry> entry_;
    std::shared_ptr<DeviceThread> thread_;
    // The stream closed while its device still played its end, with what its callback uses.
    void* ending_ = nullptr; // PaStream
    std::shared_ptr<Entry> endingEntry_;
    std::shared_ptr<DeviceThread> endingThread_;
    double latency_ = 0.0;
};
