#pragma once

class MediaGraph;
class BaseFilter;

// Events a filter reports to whoever drives its graph.
class NotificationSink
{
public:
    // data is null, or points to where the stream ends, a signed 64-bit position in milliseconds:
    // what was handed to the sound output (which may hold it a while yet).
    static constexpr int EndOfStream = 1;
    static constexpr int Position = 2;    // data points to a signed 64-bit position in milliseconds
    // The sound output stopped playing by itself before the end of the stream (its device died or
    // stopped asking for sound); data is null.
    static constexpr int OutputLost = 3;

    virtual ~NotificationSink() = default;
    virtual void notify(MediaGraph* graph, BaseFilter* filter, int event, void* data) = 0;
};
