#include "core/db/dbo_manager.h"

#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "database/library/schema.h"
#include "database/orm/mhash.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>

namespace core2 {

namespace {

// The calling thread's holder; deleted when the thread ends (for the main thread, before
// the process-wide objects are destroyed).
struct holder_slot
{
    std::unique_ptr<dbo_manager::dbo_holder> holder;
};
thread_local holder_slot tls;

bool valid_id(int id)
{
    return id >= 0 && id < dbo_manager::id_count;
}

} // namespace

std::string make_store_id()
{
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::uint64_t high, low;
    {
        std::lock_guard lock(mutex);
        high = engine();
        low = engine();
    }
    high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL; // version 4
    low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;   // variant 10xx
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

// ---- proxy ---------------------------------------------------------------------------------

dbo_manager::sqlite_threaded_proxy::sqlite_threaded_proxy(orm::dbo*, const std::string&, int id) : id_(id) {}

orm::sqlite_connection& dbo_manager::sqlite_threaded_proxy::connection()
{
    return dbo_manager::instance().dbo(id_)->connection();
}

orm::dbo& dbo_manager::sqlite_threaded_proxy::dbo()
{
    return *dbo_manager::instance().dbo(id_);
}

std::unique_ptr<orm::sqlite_proxy> dbo_manager::sqlite_threaded_proxy::clone() const
{
    return std::make_unique<sqlite_threaded_proxy>(nullptr, std::string(), id_);
}

// ---- holder --------------------------------------------------------------------------------

dbo_manager::dbo_holder::dbo_holder() : dbos(id_count), retired(id_count), generations(id_count, 0)
{
    std::printf("dbo_holder::dbo_holder\n");
}

dbo_manager::dbo_holder::~dbo_holder()
{
    std::printf("dbo_holder::~dbo_holder\n");
    for (int id = 0; id < id_count; ++id)
        close(id);
    if (fallback_dbo)
        prepared_statements::instance().finalize_on(&fallback_dbo->connection());
}

void dbo_manager::dbo_holder::close(int id)
{
    for (auto* slot : {&dbos[static_cast<std::size_t>(id)], &retired[static_cast<std::size_t>(id)]}) {
        if (!*slot)
            continue;
        // A statement set still prepared on the connection would keep it open.
        prepared_statements::instance().finalize_on(&(*slot)->connection());
        slot->reset();
    }
}

void dbo_manager::dbo_holder::retire(int id)
{
    // The statement set is left alone: a slot is retired on a thread's own next use of an id
    // whose generation moved on, and that thread may be holding the set right then, using
    // one of its statements (a link or view of its row reaches the id through the proxy).
    // The set lock is recursive, so finalizing here would free the statements under it. The
    // release or registration that moved the generation on finalizes the set itself, once
    // its user lets it go; until then the statements keep the old connection open.
    auto& slot = dbos[static_cast<std::size_t>(id)];
    retired[static_cast<std::size_t>(id)] = std::move(slot);
}

orm::dbo& dbo_manager::dbo_holder::fallback()
{
    if (!fallback_dbo)
        fallback_dbo =
            std::make_shared<orm::proxied_dbo<orm::sqlite_copy_proxy>>(-1, "", false, dbo_manager::busy_timeout_ms);
    return *fallback_dbo;
}

// ---- manager -------------------------------------------------------------------------------

dbo_manager& dbo_manager::instance()
{
    static dbo_manager manager;
    return manager;
}

namespace {

std::atomic<int>& opening_busy_timeout()
{
    static std::atomic<int> milliseconds{dbo_manager::busy_timeout_ms};
    return milliseconds;
}

} // namespace

int dbo_manager::busy_timeout()
{
    return opening_busy_timeout().load();
}

void dbo_manager::set_busy_timeout(int milliseconds)
{
    opening_busy_timeout() = milliseconds;
}

orm::dbo& dbo_manager::fallback_dbo()
{
    // One per thread: its result codes are the thread's own.
    return instance().holder().fallback();
}

dbo_manager::dbo_manager()
    : paths_(id_count), opens_(id_count, orm::file_open::create_if_missing), used_(id_count, false), generations_(id_count, 0)
{
    std::printf("dbo_manager::dbo_manager\n");
    // A memory-only setting: read from the cache, so that opening the library never
    // needs the library.
    paths_[0] = settings_store::instance().get_cached("db_file_name");
    used_[0] = true;
}

dbo_manager::~dbo_manager()
{
    std::printf("dbo_manager::~dbo_manager\n");
}

dbo_manager::dbo_holder& dbo_manager::holder()
{
    if (!tls.holder) {
        std::printf("   NULL == _tls.get ()\n");
        tls.holder = std::make_unique<dbo_holder>();
    }
    return *tls.holder;
}

std::uint64_t dbo_manager::generation(int id)
{
    std::lock_guard lock(mutex_);
    return valid_id(id) ? generations_[static_cast<std::size_t>(id)] : 0;
}

orm::dbo* dbo_manager::dbo(int id, std::uint64_t* generation_out)
{
    std::uint64_t ignored = 0;
    std::uint64_t& out = generation_out ? *generation_out : ignored;
    if (valid_id(id) && tls.holder) {
        // The thread's own work in a transaction goes on on its connection; it reaches a new
        // file for the id on its first use after the transaction.
        auto& slot = tls.holder->dbos[static_cast<std::size_t>(id)];
        if (slot && slot->connection().in_transaction()) {
            out = tls.holder->generations[static_cast<std::size_t>(id)];
            return slot.get();
        }
    }
    std::string path;
    orm::file_open open = orm::file_open::create_if_missing;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        out = valid_id(id) ? generations_[static_cast<std::size_t>(id)] : 0;
        if (!valid_id(id) || !used_[static_cast<std::size_t>(id)]) {
            std::printf("dbo_manager::dbo: ERROR: wrong id = %i requested!\n", id);
            return &fallback_dbo();
        }
        path = paths_[static_cast<std::size_t>(id)];
        open = opens_[static_cast<std::size_t>(id)];
        generation = generations_[static_cast<std::size_t>(id)];
    }

    dbo_holder& h = holder();
    auto& slot = h.dbos[static_cast<std::size_t>(id)];
    // A slot opened for an id that was released and registered again reaches the old file:
    // open the new one.
    if (slot && h.generations[static_cast<std::size_t>(id)] != generation)
        h.retire(id);
    if (slot)
        return slot.get();

    std::printf("   NULL == _tls -> dbo ( %i )\n", id);
    bool trace = settings_store::instance().get_cached("db_print_debug_info") == "true";
    std::error_code ec;
    bool existed = std::filesystem::exists(path, ec) && !ec;
    // A registered file is a device's database (or a copy of one) and lies where others may
    // have written: it is opened anew on every thread that uses it, long after the file was
    // checked, so a link put in its place or on its path meanwhile is refused at each open.
    const orm::path_links links = id == 0 ? orm::path_links::followed : orm::path_links::refused;
    slot = std::make_shared<threaded_dbo>(id, path, trace, busy_timeout(), links, open);
    h.generations[static_cast<std::size_t>(id)] = generation;
    orm::dbo& db = *slot;
    if (db.failed()) {
        std::printf("   _tls -> dbo ( %i ) -> failed ()\n", id);
        if (id != 0)
            std::printf("ERROR: the database %s cannot be opened (%s); a link as the file or on its path is "
                        "never followed\n",
                        path.c_str(), db.connection().error_message());
    }
    register_mhash(db);

    // A new library is recognised by its missing schema, not only by a missing file: a file
    // left empty or half-made by an interrupted start is completed. The check and the
    // creation share one write transaction, so two threads never both create.
    auto table_count = [&db] {
        std::int32_t tables = -1;
        db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", tables);
        return tables;
    };
    if (!db.failed() && open == orm::file_open::create_if_missing && table_count() == 0) {
        orm::transaction_guard guard(db);
        if (guard.began() && table_count() == 0 && !create_schema_with_triggers(db, make_store_id(), 2))
            guard.rollback();
    } else if (db.failed() && !existed && open == orm::file_open::create_if_missing) {
        create_schema_with_triggers(db, make_store_id(), 2);
    } else if (id == 0 && !db.failed()) {
        // A library an earlier version made gets this version's journal triggers before
        // anything is written through the connection.
        upgrade_library_triggers(db);
    }
    return slot.get();
}

int dbo_manager::use_device(const std::string& path, orm::file_open open)
{
    int id = 1;
    {
        std::lock_guard lock(mutex_);
        while (id < id_count && used_[static_cast<std::size_t>(id)])
            ++id;
        if (id == id_count)
            return didNone;
        used_[static_cast<std::size_t>(id)] = true;
        paths_[static_cast<std::size_t>(id)] = path;
        opens_[static_cast<std::size_t>(id)] = open;
        // While the id was free, a set prepared for it was built on the preparing thread's
        // fallback connection, and it would stay there, serving the new file from a private
        // empty database. A new generation makes a preparation still on its way build again
        // on the new file, and the set built meanwhile is finalized.
        ++generations_[static_cast<std::size_t>(id)];
    }
    prepared_statements::instance().finalize(id);
    return id;
}

std::string dbo_manager::device_path(int id)
{
    if (id <= 0 || id >= id_count)
        return {};
    std::lock_guard lock(mutex_);
    return used_[static_cast<std::size_t>(id)] ? paths_[static_cast<std::size_t>(id)] : std::string();
}

void dbo_manager::release_device(int id)
{
    if (!valid_id(id))
        return;
    // The generation is raised first: a set prepared from now on sees it and is not built
    // on a connection to the old file.
    {
        std::lock_guard lock(mutex_);
        used_[static_cast<std::size_t>(id)] = false;
        paths_[static_cast<std::size_t>(id)].clear();
        opens_[static_cast<std::size_t>(id)] = orm::file_open::create_if_missing;
        ++generations_[static_cast<std::size_t>(id)];
    }
    // The set may have been prepared on any thread's connection to the id. Neither step
    // holds the manager's mutex, which a set's preparation takes while it holds the set.
    prepared_statements::instance().finalize(id);
    if (tls.holder) {
        // Released inside the thread's own transaction: the connection stays until the
        // transaction's end has been sent on it.
        auto& slot = tls.holder->dbos[static_cast<std::size_t>(id)];
        if (slot && slot->connection().in_transaction())
            tls.holder->retire(id);
        else
            tls.holder->close(id);
    }
}

} // namespace core2
