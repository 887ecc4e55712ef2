#pragma once

#include "media/graph/notification_sink.h"
#include "media/graph/pin.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

// The abstract filter of a media graph. A filter creates all its pins in its own initialisation
// and never adds pins once the graph is connected; connections point at the pins in place.
class BaseFilter
{
public:
    // Type ids that a graph's users look filters up by.
    static constexpr int RenderTypeId = 1;
    static constexpr int SourceTypeId = 2;
    static constexpr int VolumeTypeId = 3;
    static constexpr int BufferingTypeId = 4;

    BaseFilter() = default;
    BaseFilter(const BaseFilter&) = delete;
    BaseFilter& operator=(const BaseFilter&) = delete;
    virtual ~BaseFilter() = default;

    // Produces up to `bytes` bytes into `buffer`; 0 means end of stream.
    virtual std::size_t read(void* buffer, std::size_t bytes) = 0;
    virtual bool start() { return true; }
    virtual bool stop() { return true; }
    virtual bool seek(std::int64_t ms)
    {
        (void)ms;
        flush();
        return true;
    }
    virtual void flush() {}
    virtual std::int64_t duration() { return -1; }
    virtual std::int64_t position() { return -1; }
    virtual bool isRunning() { return false; }
    // Releases everything the initialisation acquired and clears both pin lists.
    virtual void close() = 0;
    virtual int typeId() const { return 0; }
    virtual double errorRatio() { return 0.0; }

    std::size_t inputPinCount() const { return inputs_.size(); }
    std::size_t outputPinCount() const { return outputs_.size(); }
    InputPin* inputPin(std::size_t index) { return index < inputs_.size() ? &inputs_[index] : nullptr; }
    OutputPin* outputPin(std::size_t index) { return index < outputs_.size() ? &outputs_[index] : nullptr; }

    void setSink(NotificationSink* sink) { sink_.store(sink); }
    NotificationSink* sink() const { return sink_.load(); }

protected:
    InputPin& addInputPin(const MediaFormat& format) { return inputs_.emplace_back(this, format); }
    OutputPin& addOutputPin(const MediaFormat& format) { return outputs_.emplace_back(this, format); }
    void clearPins()
    {
        inputs_.clear();
        outputs_.clear();
    }
    // Pulls from input pin 0; nothing when the filter has no connected input.
    std::size_t readInput(void* buffer, std::size_t bytes)
    {
        return inputs_.empty() ? 0 : inputs_.front().read(buffer, bytes);
    }
    // Reports an event; the graph's delegating sink fills in the graph.
    void notify(int event, void* data)
    {
        if (NotificationSink* s = sink_.load())
            s->notify(nullptr, this, event, data);
    }

private:
    std::deque<InputPin> inputs_;
    std::deque<OutputPin> outputs_;
    std::atomic<NotificationSink*> sink_{nullptr};
};
