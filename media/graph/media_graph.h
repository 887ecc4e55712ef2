#pragma once

#include "media/graph/base_filter.h"
#include "media/graph/notification_sink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A set of filters connected pin to pin. Data is pulled by the last filter of the chain; play,
// stop and seek are applied to the chain's filters one by one. The graph owns its filters.
class MediaGraph
{
public:
    explicit MediaGraph(NotificationSink* sink = nullptr);
    MediaGraph(const MediaGraph&) = delete;
    MediaGraph& operator=(const MediaGraph&) = delete;
    // Stops the graph, then deletes every filter in the order they were added.
    virtual ~MediaGraph();

    // Takes ownership; returns the filter's index.
    int addFilter(BaseFilter* filter);
    BaseFilter* filterAt(int index) const;
    int filterCount() const { return static_cast<int>(filters_.size()); }
    bool connect(int from, int outputPin, int to, int inputPin);
    // Computes the duration and the position reporters once the chain is complete.
    void prepare();
    // The first filter with the type id, with its index; (nullptr, -1) when there is none.
    std::pair<BaseFilter*, int> findFilter(int typeId) const;
    // Hands every filter back to the caller and empties the filter list (for rebuilding a graph
    // around some of its filters). The chain and the position reporters are cleared too.
    std::vector<std::unique_ptr<BaseFilter>> takeFilters();

    void setVolume(double volume);
    double volume() const { return volume_.load(); }
    void setSink(NotificationSink* sink) { client_.store(sink); }
    std::int64_t duration() const { return duration_; }

    bool play();
    bool stop();
    bool seek(std::int64_t ms);
    std::int64_t position();
    bool isRunning();

    // The filters in processing order (source first, output last); not owned. Filled by the
    // graph builders before prepare.
    std::vector<BaseFilter*> chain;

private:
    class DelegatingNotificationSink : public NotificationSink
    {
    public:
        explicit DelegatingNotificationSink(MediaGraph& graph) : graph_(graph) {}
        void notify(MediaGraph* graph, BaseFilter* filter, int event, void* data) override;

    private:
        MediaGraph& graph_;
    };

    DelegatingNotificationSink delegate_{*this};
    std::atomic<NotificationSink*> client_;
    std::atomic<double> volume_{1.0};
    std::vector<std::unique_ptr<BaseFilter>> filters_;
    std::vector<BaseFilter*> positionReporters_;
    std::atomic<std::int64_t> seekOffset_{0};
    std::int64_t duration_ = -1;
    std::mutex lock_;
};

// The graph of a fingerprint computation; it differs from a player graph only by its filters.
class FPMediaGraph : public MediaGraph
{
public:
    using MediaGraph::MediaGraph;
};
