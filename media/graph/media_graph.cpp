#include "media/graph/media_graph.h"

#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"

#include <cmath>
#include <limits>

MediaGraph::MediaGraph(NotificationSink* sink) : client_(sink) {}

MediaGraph::~MediaGraph()
{
    stop();
    // A filter whose stop failed may leave later ones running; no thread may pull through a
    // filter once deletion begins.
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
        if (*it)
            (*it)->stop();
    }
    // Deleted in the order they were added, not in reverse as the vector would do.
    for (auto& filter : filters_)
        filter.reset();
}

int MediaGraph::addFilter(BaseFilter* filter)
{
    filters_.emplace_back(filter);
    filter->setSink(&delegate_);
    return static_cast<int>(filters_.size()) - 1;
}

BaseFilter* MediaGraph::filterAt(int index) const
{
    if (index < 0 || index >= filterCount())
        return nullptr;
    return filters_[static_cast<std::size_t>(index)].get();
}

bool MediaGraph::connect(int from, int outputPin, int to, int inputPin)
{
    BaseFilter* source = filterAt(from);
    BaseFilter* target = filterAt(to);
    if (source == nullptr || target == nullptr || outputPin < 0 || inputPin < 0)
        return false;
    OutputPin* out = source->outputPin(static_cast<std::size_t>(outputPin));
    InputPin* in = target->inputPin(static_cast<std::size_t>(inputPin));
    if (out == nullptr || in == nullptr || !out->connect(in))
        return false;
    // A failure here leaves the output pin connected; the builders discard the graph then.
    return in->connect(out);
}

void MediaGraph::prepare()
{
    // Compared as unsigned so that an unknown duration (-1) never wins over a known one.
    std::uint64_t kept = std::numeric_limits<std::uint64_t>::max();
    for (auto& filter : filters_) {
        if (!filter)
            continue;
        auto d = static_cast<std::uint64_t>(filter->duration());
        if (kept == 0 || d < kept)
            kept = d;
    }
    duration_ = static_cast<std::int64_t>(kept);

    std::lock_guard guard(lock_);
    for (auto& filter : filters_) {
        if (filter && filter->position() != -1)
            positionReporters_.push_back(filter.get());
    }
    seekOffset_.store(0);
}

std::pair<BaseFilter*, int> MediaGraph::findFilter(int typeId) const
{
    for (std::size_t i = 0; i < filters_.size(); ++i) {
        if (filters_[i] && filters_[i]->typeId() == typeId)
            return {filters_[i].get(), static_cast<int>(i)};
    }
    return {nullptr, -1};
}

std::vector<std::unique_ptr<BaseFilter>> MediaGraph::takeFilters()
{
    std::lock_guard guard(lock_);
    chain.clear();
    positionReporters_.clear();
    for (auto& filter : filters_) {
        if (filter)
            filter->setSink(nullptr);
    }
    return std::exchange(filters_, {});
}

void MediaGraph::setVolume(double volume)
{
    auto* filter = dynamic_cast<AudioVolumeFilter*>(findFilter(BaseFilter::VolumeTypeId).first);
    // A NaN volume would make an undefined gain; such a call is ignored like a graph without volume.
    if (filter == nullptr || std::isnan(volume))
        return;
    if (volume < 0.0)
        volume = 0.0;
    else if (volume > 1.0)
        volume = 1.0;
    volume_.store(volume);
    filter->setGain(static_cast<int>(volume * 256.0));
}

bool MediaGraph::play()
{
    std::lock_guard guard(lock_);
    bool ok = true;
    for (BaseFilter* filter : chain)
        ok = filter->start() && ok;
    return ok;
}

bool MediaGraph::stop()
{
    std::lock_guard guard(lock_);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!(*it)->stop())
            return false;
    }
    return true;
}

bool MediaGraph::seek(std::int64_t ms)
{
    std::lock_guard guard(lock_);
    auto* buffering = dynamic_cast<BufferingFilter*>(findFilter(BaseFilter::BufferingTypeId).first);
    // Neither the audio output nor the filling thread moves data while the chain seeks.
    std::unique_lock<std::mutex> readLock;
    std::unique_lock<std::mutex> fillLock;
    if (buffering != nullptr) {
        readLock = std::unique_lock(buffering->readLock());
        fillLock = buffering->lockFill();
    }
    bool ok = true;
    for (BaseFilter* filter : chain) {
        if (!filter->seek(ms)) {
            ok = false;
            break;
        }
    }
    if (ok)
        seekOffset_.store(ms);
    return ok;
}

std::int64_t MediaGraph::position()
{
    std::lock_guard guard(lock_);
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    for (BaseFilter* filter : positionReporters_) {
        auto p = static_cast<std::uint64_t>(filter->position());
        if (p < smallest)
            smallest = p;
    }
    return static_cast<std::int64_t>(smallest + static_cast<std::uint64_t>(seekOffset_.load()));
}

bool MediaGraph::isRunning()
{
    std::lock_guard guard(lock_);
    for (auto& filter : filters_) {
        if (filter && filter->isRunning())
            return true;
    }
    return false;
}

void MediaGraph::DelegatingNotificationSink::notify(MediaGraph*, BaseFilter* filter, int event, void* data)
{
    NotificationSink* client = graph_.client_.load();
    if (client == nullptr)
        return;
    if ((event == NotificationSink::Position || event == NotificationSink::EndOfStream) && data != nullptr) {
        // Filters count from the last seek; the client sees positions in the whole song.
        std::int64_t absolute = *static_cast<std::int64_t*>(data) + graph_.seekOffset_.load();
        client->notify(&graph_, filter, event, &absolute);
        return;
    }
    client->notify(&graph_, filter, event, data);
}
