#pragma once

#include "media/output/audio_output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A sound device for tests. Its clock is the count of frames it pulled: in threaded mode a thread
// of its own calls the render callback as fast as it can (or at a multiple of real time), in
// manual mode the test pulls each buffer with pump(). Everything played is recorded.
//
//   auto device = VirtualAudioDevice::create({.rate = 48000});
//   device->install();          // every render filter created from now on plays into it
class VirtualAudioDevice : public std::enable_shared_from_this<VirtualAudioDevice>
{
public:
    struct Options
    {
        int rate = 0;                        // the rate the device claims; 0 = the one asked for
        int maxChannels = 0;                 // the channels it has at most; 0 = any count
        unsigned long framesPerBuffer = 512; // frames per callback
        bool threaded = true;                // false: the test calls pump()
        double speed = 0.0;                  // pacing as a multiple of real time; 0 = none
        bool failOpen = false;               // open() fails, as without a device
        bool failStart = false;              // start() fails
        bool keepPlayed = true;              // false: only counted, as a real device forgets it
        double latency = 0.0;                // seconds it holds ahead of the listener
    };

    static std::shared_ptr<VirtualAudioDevice> create(Options options);
    static std::shared_ptr<VirtualAudioDevice> create() { return create(Options{}); }
    ~VirtualAudioDevice();

    // Makes the render filters' output factory hand out streams of this device; the destructor
    // restores PortAudio.
    void install();
    std::unique_ptr<AudioOutput> makeOutput();

    // Runs the callback of the started stream once on the calling thread (manual mode); returns
    // the callback's result, or -1 when no stream is running.
    int pump();
    int pump(unsigned long frames);

    // The running stream fails as a device whose server went away: it is called back no more,
    // and its output reports it lost (on the calling thread). Nothing without a running stream.
    void loseStream();

    std::vector<std::int16_t> played() const;
    void clearPlayed();
    std::uint64_t framesPulled() const;
    int callbacks() const;
    int openRate() const;
    int openChannels() const;
    bool active() const;
    // Waits until a stream that ran has become inactive (completed), or the time is up.
    bool waitUntilInactive(std::chrono::milliseconds timeout) const;
    bool waitForFrames(std::uint64_t frames, std::chrono::milliseconds timeout) const;
    // When the first buffer after the latest start of a stream was handed over (the first
    // sample reaching the output); the epoch while none was since that start.
    std::chrono::steady_clock::time_point firstBufferAfterStart() const;

private:
    friend class VirtualAudioOutput;
    explicit VirtualAudioDevice(Options options) : options_(options) {}
    void record(const std::int16_t* samples, std::size_t count, unsigned long frames);
    // Runs one callback of the stream; the caller holds pullLock_.
    int pullFrom(class VirtualAudioOutput& output, unsigned long frames);
    // Holds pullLock_ once no callback runs on another thread (empty on the callback's thread).
    std::unique_lock<std::mutex> waitForPull();

    Options options_;
    bool installed_ = false;
    mutable std::mutex lock_;
    // Held while a callback runs, by pump() or by a stream's thread; stopping a stream waits for it.
    std::mutex pullLock_;
    std::atomic<std::thread::id> puller_{};
    mutable std::condition_variable changed_;
    std::vector<std::int16_t> played_;
    std::uint64_t frames_ = 0;
    int callbacks_ = 0;
    bool fresh_ = false; // no buffer handed over since the latest start
    std::chrono::steady_clock::time_point firstBuffer_{};
    int rate_ = 0;
    int channels_ = 0;
    class VirtualAudioOutput* current_ = nullptr; // the open stream, for pump()
};
