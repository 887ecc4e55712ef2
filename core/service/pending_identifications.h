// The identifications of recorded clips that wait for the service's answer, by key (1, 2, 3, ...
// in the order of registration, never reused in a run). Used from the fingerprinter's
// identification thread, the request queue's thread and the library command worker: every
// member takes the registry's lock, and callbacks run after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace core2 {

struct pending_identification
{
    // The 32-character key the clip's fingerprint was uploaded under.
    std::string hash;
    std::string clip_path;
    // The clip file's extension without the dot.
    std::string extension;
    std::string text;
    int sample_rate = 0;
    // (code, id, caller's tag)
    std::function<void(int, std::int64_t, int)> callback;
    int caller_tag = 0;
};

class pending_identifications
{
public:
    static pending_identifications& instance();

    pending_identifications() = default;
    pending_identifications(const pending_identifications&) = delete;
    pending_identifications& operator=(const pending_identifications&) = delete;

    std::int64_t add(const std::string& hash, const std::string& clip_path, const std::string& extension,
                     const std::string& text, int sample_rate, std::function<void(int, std::int64_t, int)> callback,
                     int caller_tag);
    // The smallest key whose hash equals the text; -1 when there is none.
    std::int64_t find_by_hash(const std::string& hash) const;
    // The entry under a key, if there is one (entries are created only by add).
    std::optional<pending_identification> find(std::int64_t key) const;
    // Tells the key's entry: a negative code as (code, -1, -1), a code of 0 or more as (code, id,
    // its caller's tag). The entry stays; nothing is called when there is no such entry or its
    // callback is empty. An answer reaches the identification it names, and no other.
    void notify(std::int64_t key, int code, std::int64_t id);
    // The key's identification ends: it leaves the registry and is told as notify tells it, once
    // (of two ends of one key, the later finds nothing). False when the key is not pending.
    bool end(std::int64_t key, int code, std::int64_t id);
    void erase(std::int64_t key);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, pending_identification> entries_;
    std::int64_t last_key_ = 0;
};

} // namespace core2
