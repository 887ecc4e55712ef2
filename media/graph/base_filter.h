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
    // Work that the filters up the chain have to do before they can hand over data at the place
    // sought (a source that reaches it by decoding from the song's start): one short step of it,
    // on a thread that may wait for it (never the device's); true while more remains. By default
    // the filter before does it.
    virtual bool catchUp()
    {
        BaseFilter* before = upstream();
        return before != nullptr && before->catchUp();
    }
    // False while a read would wait for such work: a reader that must not wait (the device's
    // callback) hands over silence instead. By default as the filter before tells.
    virtual bool ready()
    {
        BaseFilter* before = upstream();
        return before == nullptr || before->ready();
    }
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
    // The filter whose output pin input pin 0 is connected to; null without one.
    BaseFilter* upstream() const
    {
        const Pin* peer = inputs_.empty() ? nullptr : inputs_.front().peer();
        return peer != nullptr ? peer->owner() : nullptr;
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
