#include "core/service/pending_identifications.h"

namespace core2 {

pending_identifications& pending_identifications::instance()
{
    static pending_identifications registry;
    return registry;
}

std::int64_t pending_identifications::add(const std::string& hash, const std::string& clip_path,
                                          const std::string& extension, const std::string& text, int sample_rate,
                                          std::function<void(int, std::int64_t, int)> callback, int caller_tag)
{
    std::lock_guard guard(mutex_);
    std::int64_t key = ++last_key_;
    entries_[key] = pending_identification{hash, clip_path, extension, text, sample_rate, std::move(callback), caller_tag};
    return key;
}

std::int64_t pending_identifications::find_by_hash(const std::string& hash) const
{
    std::lock_guard guard(mutex_);
    for (const auto& [key, entry] : entries_) {
        if (entry.hash == hash)
            return key;
    }
    return -1;
}

std::optional<pending_identification> pending_identifications::find(std::int64_t key) const
{
    std::lock_guard guard(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

void pending_identifications::notify(std::int64_t key, int code, std::int64_t id)
{
    std::function<void(int, std::int64_t, int)> callback;
    int tag = -1;
    {
        std::lock_guard guard(mutex_);
        if (entries_.empty())
            return;
        auto it = code < 0 ? entries_.begin() : entries_.find(key);
        if (it == entries_.end())
            return;
        callback = it->second.callback;
        if (code < 0)
            id = -1;
        else
            tag = it->second.caller_tag;
    }
    if (callback)
        callback(code, id, tag);
}

void pending_identifications::fail(int code)
{
    std::function<void(int, std::int64_t, int)> callback;
    {
        std::lock_guard guard(mutex_);
        if (entries_.empty())
            return;
        callback = entries_.begin()->second.callback;
        if (entries_.size() == 1)
            entries_.clear();
    }
    if (callback)
        callback(code, -1, -1);
}

void pending_identifications::erase(std::int64_t key)
{
    std::lock_guard guard(mutex_);
    entries_.erase(key);
}

void pending_identifications::clear()
{
    std::lock_guard guard(mutex_);
    entries_.clear();
}

std::size_t pending_identifications::size() const
{
    std::lock_guard guard(mutex_);
    return entries_.size();
}

} // namespace core2
