/*
 * Keeps the waiting identifications in a map under one mutex and reports results to their
 * callbacks. An entry comes in through add, can be looked up by key or hash, and leaves through
 * end, erase or clear. Of these, end tells the callback, while erase and clear drop entries
 * silently.
 */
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
    // Incremented before use, so the first key is 1 and -1 stays free to mean "none" in
    // find_by_hash.
    std::int64_t key = ++last_key_;
    entries_[key] = pending_identification{hash, clip_path, extension, text, sample_rate, std::move(callback), caller_tag};
    return key;
}

std::int64_t pending_identifications::find_by_hash(const std::string& hash) const
{
    std::lock_guard guard(mutex_);
    // The map is ordered by key, so with duplicate hashes the earliest registration is found.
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
    // Returns a copy, which stays valid if another thread erases the entry once the lock is
    // released.
    return it->second;
}

namespace {

// The call an entry is told with: a failure carries no id and no caller's tag.
void tell(const pending_identification& entry, int code, std::int64_t id)
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (!entry.callback)
        return;
    if (code < 0)
        entry.callback(code, -1, -1);
    else
        entry.callback(code, id, entry.caller_tag);
}

} // namespace

void pending_identifications::notify(std::int64_t key, int code, std::int64_t id)
{
    std::optional<pending_identification> entry = find(key);
    if (entry)
        tell(*entry, code, id);
}

bool pending_identifications::end(std::int64_t key, int code, std::int64_t id)
{
    std::optional<pending_identification> entry;
    {
        std::lock_guard guard(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return false;
        // Taken out and erased under one lock, so two threads cannot both get the entry. The
        // callback then runs unlocked and may call the registry again; std::mutex is not
        // recursive.
        entry = std::move(it->second);
        entries_.erase(it);
    }
    tell(*entry, code, id);
    return true;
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
