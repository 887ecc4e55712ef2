#pragma once

#include "media/graph/base_filter.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

// A prefetch ring filled by a thread of its own, so that reading and decoding run ahead of the
// audio callback. Without a ring the filter passes reads straight through.
//
// Locks: the reader holds the read lock while it copies (or, without a ring, while it pulls
// upstream) and takes the fill lock only to wait for data; the filling thread holds the fill lock
// while it pulls from upstream and hands it over between two fills to whoever waits for it. A
// graph seek takes the read lock, then the fill lock, so nothing moves data while the chain seeks.
//
// A chain that must first reach the place sought by decoding from the song's start (see
// BaseFilter::catchUp) is caught up by the filling thread, a short step at a time, before it fills
// the ring; meanwhile the filter is not ready, and the device's callback hands over silence
// rather than wait.
class BufferingFilter : public BaseFilter
{
public:
    ~BufferingFilter() override;

    std::size_t read(void* buffer, std::size_t bytes) override;
    bool start() override;
    bool stop() override;
    // Empties the ring. Called by a graph seek, which holds both locks.
    void flush() override;
    void close() override;

    std::mutex& readLock() { return readLock_; }
    // Takes the fill lock ahead of the filling thread, which yields it after its current fill.
    std::unique_lock<std::mutex> lockFill();

    // False while the filling thread catches the chain up to the place sought.
    bool ready() override { return !catchingUp_.load(); }

    std::size_t capacity() const { return capacity_; }
    std::size_t bufferedBytes() const;
    bool endOfStream() const { return endOfStream_.load(); }

protected:
    BufferingFilter() = default;
    // Sizes the ring for `seconds` of audio (0 = pass-through) and creates the pins.
    bool initRing(int channels, int rate, int seconds);

private:
    std::size_t usedBytes() const;
    std::size_t freeBytes() const { return capacity_ - 1 - usedBytes(); }
    void fill();
    void run();
    void freeRing();

    std::unique_ptr<unsigned char[]> ring_;
    std::size_t capacity_ = 0;
    std::size_t mask_ = 0;
    std::size_t frameSize_ = 2;
    std::atomic<std::size_t> write_{0};
    std::atomic<std::size_t> read_{0};

    std::atomic<bool> endOfStream_{false};
    // Set by a start whose chain is not ready, until the filling thread has caught it up.
    std::atomic<bool> catchingUp_{false};
    std::atomic<bool> stopRequested_{false};
    bool threadStopped_ = true;  // guarded by the fill lock
    std::size_t dataWanted_ = 0; // bytes a waiting reader needs; guarded by the fill lock
    std::atomic<int> lockWanted_{0};
    std::thread thread_;

    std::mutex fillLock_;
    std::mutex readLock_;
    std::condition_variable space_;
    std::condition_variable data_;
};

class AudioBufferingFilter : public BufferingFilter
{
public:
    // False while the filling thread runs.
    bool init(int channels, int rate, int seconds) { return initRing(channels, rate, seconds); }
    int typeId() const override { return BufferingTypeId; }
};
