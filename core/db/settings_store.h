// The key-value settings: an in-memory cache backed by the table "kv_store" of the library
// database (id 0). Values are written to the cache only, or to the cache and the table.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orm {
class dbo;
}

namespace core2 {

// The rows of a "kv_store" table as last loaded or written through this object.
class kv_store
{
public:
    kv_store() = default;
    explicit kv_store(orm::dbo& db);

    // The map of database 0, loaded on the calling thread's connection when first used.
    static kv_store& instance();

    void load(orm::dbo& db);
    // load on the calling thread's connection to database 0.
    void reload();
    // The stored value; a missing key reads as an empty text.
    std::string find(const std::string& key);
    std::string get(const std::string& key) { return find(key); }

    // INSERT OR REPLACE of one row through bound parameters, in a transaction of its own
    // (or in the caller's open one).
    bool write(const std::string& key, const std::string& value);
    bool write(orm::dbo& db, const std::string& key, const std::string& value);
    bool write_int(orm::dbo& db, const std::string& key, int value);

    std::string store_id();
    // 1 when the value is empty.
    int store_type();

private:
    std::map<std::string, std::string> values_;
    std::mutex mutex_;
};

class settings_store
{
public:
    static settings_store& instance();

    // The cached value, else the stored one (cached when not empty), else "". A read before
    // the first set ends the process.
    std::string get(const std::string& key);
    // Caches the value; with `persist` also writes it to the table and returns that result.
    // A failed write leaves the cache as it was. Inside a transaction the calling thread has
    // open on the library, the write is part of it: stored when that transaction commits,
    // and gone from the cache again when it rolls back.
    bool set(const std::string& key, const std::string& value, bool persist = false);
    int get_int(const std::string& key);
    bool set_int(const std::string& key, int value, bool persist = false);
    // Adds `delta` to the value in the cache only; false for a key without any value.
    bool add_int(const std::string& key, int delta);
    bool get_bool(const std::string& key);
    bool set_bool(const std::string& key, bool value, bool persist = false);

    // The in-memory value only, never reading the table: for keys that live in memory
    // ("db_file_name", "db_print_debug_info"), read while the database is being opened.
    std::string get_cached(const std::string& key);

    settings_store(const settings_store&) = delete;
    settings_store& operator=(const settings_store&) = delete;

    // Puts back what the cache held before the writes of the calling thread's transaction
    // that was rolled back.
    void restore_joined_writes();

private:
    settings_store() = default;
    void check_initialised() const;
    // Puts back `previous` for `key` unless the cache holds another value than `value` now.
    void restore(const std::string& key, const std::string& value, const std::optional<std::string>& previous);

    std::map<std::string, std::string> cache_;
    std::recursive_mutex mutex_;
    // Orders persisted writes so that the table ends with the value the cache holds. The
    // settings mutex is never held across a database write.
    std::mutex persist_mutex_;
    std::atomic<bool> not_initialised_{true};
};

// The non-empty folders of a ";"-separated list setting ("import_scan_dirs", "import_block_dirs").
std::vector<std::filesystem::path> folder_list(const std::string& text);

} // namespace core2
