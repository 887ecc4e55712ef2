#include "core/db/settings_store.h"

#include "core/db/dbo_manager.h"
#include "database/orm/sqlite.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sqlite3.h>
#include <vector>

namespace core2 {

// ---- kv_store ------------------------------------------------------------------------------

kv_store::kv_store(orm::dbo& db)
{
    load(db);
}

kv_store& kv_store::instance()
{
    // Never destroyed: the library worker may still finish a command that writes a setting
    // while the process's other single instances go at exit.
    static kv_store* store = new kv_store(*dbo_manager::instance().dbo(0));
    return *store;
}

void kv_store::load(orm::dbo& db)
{
    std::map<std::string, std::string> rows;
    db.query_string_map("SELECT * FROM kv_store", rows);
    std::lock_guard lock(mutex_);
    values_.swap(rows);
}

void kv_store::reload()
{
    load(*dbo_manager::instance().dbo(0));
}

std::string kv_store::find(const std::string& key)
{
    std::lock_guard lock(mutex_);
    return values_[key];
}

bool kv_store::write(const std::string& key, const std::string& value)
{
    return write(*dbo_manager::instance().dbo(0), key, value);
}

bool kv_store::write(orm::dbo& db, const std::string& key, const std::string& value)
{
    bool ok;
    {
        // Inside a transaction the caller already opened on this connection, the row joins
        // it; otherwise it gets one of its own.
        sqlite3* handle = db.connection().handle();
        bool own = !handle || sqlite3_get_autocommit(handle);
        std::unique_ptr<orm::transaction_guard> guard;
        if (own) {
            guard = std::make_unique<orm::transaction_guard>(db);
            if (!guard->began())
                return false;
        }
        orm::statement st(db.connection(), "INSERT OR REPLACE INTO kv_store VALUES(?,?)");
        st.bind_string(1, key);
        st.bind_string(2, value);
        ok = db.set_result(st.step());
        if (guard) {
            int code = db.result_code();
            if (!ok)
                guard->rollback();
            else
                ok = guard->commit();
            if (!ok && !orm::dbo::is_error_code(db.result_code()))
                db.set_result(code);
        }
    }
    if (ok) {
        std::lock_guard lock(mutex_);
        values_[key] = value;
    }
    return ok;
}

bool kv_store::write_int(orm::dbo& db, const std::string& key, int value)
{
    return write(db, key, std::to_string(value));
}

std::string kv_store::store_id()
{
    return find("store_id");
}

int kv_store::store_type()
{
    std::string value = find("store_type");
    return value.empty() ? 1 : static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// ---- settings_store --------------------------------------------------------------------------

namespace {

// A persisted write that joined a transaction of the caller's on this thread's library
// connection: what the cache held before, to put back if the transaction rolls back.
struct joined_write
{
    std::string key;
    std::string value;
    std::optional<std::string> previous;
};
// The connection is the thread's own, and so are its transactions and their hooks.
thread_local std::vector<joined_write> joined_writes;

int forget_joined_writes(void*)
{
    joined_writes.clear();
    return 0; // the commit goes on
}

void undo_joined_writes(void* store)
{
    static_cast<settings_store*>(store)->restore_joined_writes();
}

int parse_int(const std::string& text)
{
    int n = 0;
    if (std::sscanf(text.c_str(), "%d", &n) != 1)
        return 0;
    return n;
}
} // namespace

settings_store& settings_store::instance()
{
    static settings_store store;
    return store;
}

void settings_store::check_initialised() const
{
    // Nothing may read the settings before start-up's first write: a usage error that ends
    // the process at once.
    if (not_initialised_.load())
        std::abort();
}

std::string settings_store::get(const std::string& key)
{
    check_initialised();
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end())
            return it->second;
    }
    // The table is read outside the lock; a value set meanwhile wins over the stored one.
    kv_store& stored = kv_store::instance();
    stored.reload();
    std::string value = stored.find(key);
    if (value.empty())
        return value;
    std::lock_guard lock(mutex_);
    return cache_.emplace(key, value).first->second;
}

std::string settings_store::get_cached(const std::string& key)
{
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    return it == cache_.end() ? std::string() : it->second;
}

bool settings_store::set(const std::string& key, const std::string& value, bool persist)
{
    not_initialised_ = false;
    if (!persist) {
        std::lock_guard lock(mutex_);
        cache_[key] = value;
        return true;
    }
    std::lock_guard order(persist_mutex_);
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end())
            previous = it->second;
        cache_[key] = value;
    }
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    // Inside the caller's transaction the row is part of it: stored when the caller commits,
    // taken back from the cache when the caller rolls back.
    const bool joined = db.connection().in_transaction();
    const bool stored = kv_store::instance().write(db, key, value);
    if (stored && joined) {
        joined_writes.push_back({key, value, previous});
        sqlite3_commit_hook(db.connection().handle(), forget_joined_writes, nullptr);
        sqlite3_rollback_hook(db.connection().handle(), undo_joined_writes, this);
    } else if (!stored) {
        // The cache never keeps a value that the table was meant to have but has not.
        restore(key, value, previous);
    }
    return stored;
}

void settings_store::restore(const std::string& key, const std::string& value,
                             const std::optional<std::string>& previous)
{
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    // A value set meanwhile stays.
    if (it == cache_.end() || it->second != value)
        return;
    if (previous)
        it->second = *previous;
    else
        cache_.erase(it);
}

void settings_store::restore_joined_writes()
{
    // Runs inside SQLite's rollback: no database call here.
    for (auto it = joined_writes.rbegin(); it != joined_writes.rend(); ++it)
        restore(it->key, it->value, it->previous);
    joined_writes.clear();
}

int settings_store::get_int(const std::string& key)
{
    return parse_int(get(key));
}

bool settings_store::set_int(const std::string& key, int value, bool persist)
{
    return set(key, std::to_string(value), persist);
}

bool settings_store::add_int(const std::string& key, int delta)
{
    check_initialised();
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            it->second = std::to_string(parse_int(it->second) + delta);
            return true;
        }
    }
    kv_store& stored = kv_store::instance();
    stored.reload();
    std::string value = stored.find(key);
    if (value.empty())
        return false;
    std::lock_guard lock(mutex_);
    auto [it, inserted] = cache_.emplace(key, std::string());
    // A value cached meanwhile is the one to count on.
    it->second = std::to_string(parse_int(inserted ? value : it->second) + delta);
    return true;
}

bool settings_store::get_bool(const std::string& key)
{
    return get(key) == "true";
}

bool settings_store::set_bool(const std::string& key, bool value, bool persist)
{
    return set(key, value ? "true" : "false", persist);
}

std::vector<std::filesystem::path> folder_list(const std::string& text)
{
    std::vector<std::filesystem::path> folders;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            folders.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

} // namespace core2
