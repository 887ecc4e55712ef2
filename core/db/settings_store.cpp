#include "core/db/settings_store.h"

#include "core/db/dbo_manager.h"
#include "database/orm/sqlite.h"

#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>

namespace core2 {

// ---- kv_store ------------------------------------------------------------------------------

kv_store::kv_store(orm::dbo& db)
{
    load(db);
}

kv_store& kv_store::instance()
{
    static kv_store store(*dbo_manager::instance().dbo(0));
    return store;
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
    {
        std::lock_guard lock(mutex_);
        cache_[key] = value;
    }
    return kv_store::instance().write(key, value);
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

} // namespace core2
