/*
 * Supplies graph tests with a filter they can script and a sink that records events. A test sets
 * StubFilter's public result fields to steer start, stop and seek, and raises events through emit.
 * Those that reach RecordingSink are stored under one mutex, so a test can wait for the end or
 * copy the positions while another thread delivers.
 */
#pragma once

#include "media/graph/base_filter.h"
#include "media/graph/media_graph.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// A filter whose results and type id the test sets, counting the calls it gets.
class StubFilter : public BaseFilter
{
public:
    explicit StubFilter(int typeId = 0, std::int64_t duration = -1, std::int64_t position = -1)
        : typeId_(typeId), duration_(duration), position_(position)
    {
    }
    // The call is qualified because virtual dispatch in a destructor goes no further than this
    // class: a derived stub's part is already gone.
    ~StubFilter() override { StubFilter::close(); }

    void addPins(const MediaFormat& in, const MediaFormat& out)
    {
        addInputPin(in);
        addOutputPin(out);
    }
    void emit(int event, void* data) { notify(event, data); }

    std::size_t read(void*, std::size_t) override { return 0; }
    bool start() override
    {
        ++starts;
        return startResult;
    }
    bool stop() override
    {
        ++stops;
        return stopResult;
    }
    bool seek(std::int64_t ms) override
    {
        seeks.push_back(ms);
        return seekResult;
    }
    std::int64_t duration() override { return duration_; }
    std::int64_t position() override { return position_; }
    bool isRunning() override { return running; }
    void close() override { clearPins(); }
    int typeId() const override { return typeId_; }

    bool startResult = true;
    bool stopResult = true;
    bool seekResult = true;
    bool running = false;
    int starts = 0;
    int stops = 0;
    std::vector<std::int64_t> seeks;

private:
    int typeId_;
    std::int64_t duration_;
    std::int64_t position_;
};

// A client sink that keeps what it is told.
class RecordingSink : public NotificationSink
{
public:
    void notify(MediaGraph* graph, BaseFilter*, int event, void* data) override
    {
        std::lock_guard guard(lock_);
        lastGraph = graph;
        // A Position event must carry a pointer to a 64-bit value, as it is read unchecked; an end
        // may carry null, which leaves endAt_ as it was.
        if (event == NotificationSink::Position)
            positions.push_back(*static_cast<std::int64_t*>(data));
        else if (event == NotificationSink::EndOfStream) {
            ++endOfStream;
            if (data != nullptr)
                endAt_ = *static_cast<std::int64_t*>(data);
        }
        changed_.notify_all();
    }
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock guard(lock_);
        // The count is tested before sleeping, so an end that came earlier returns true at once; a
        // timeout returns false.
        return changed_.wait_for(guard, timeout, [this] { return endOfStream > 0; });
    }
    std::vector<std::int64_t> positionsSeen()
    {
        std::lock_guard guard(lock_);
        return positions;
    }
    int ends()
    {
        std::lock_guard guard(lock_);
        return endOfStream;
    }
    // Where the stream ended, as its end was told (-1: not told).
    std::int64_t endAt()
    {
        std::lock_guard guard(lock_);
        return endAt_;
    }
    // Lets a later waitForEnd wait for a new end; lastGraph is kept.
    void reset()
    {
        std::lock_guard guard(lock_);
        positions.clear();
        endOfStream = 0;
        endAt_ = -1;
    }

    // Read without the lock, so only once deliveries have finished.
    MediaGraph* lastGraph = nullptr;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::int64_t> positions;
    int endOfStream = 0;
    std::int64_t endAt_ = -1;
};
