// The process-wide table of database ids (0 the library, 1-9 registered at run time) with
// one SQLite connection per thread and id, opened on first use.
#pragma once

#include "database/orm/sqlite.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core2 {

// use_device's answer when all nine device ids are taken; not a valid id.
constexpr int didNone = 10;

class dbo_manager
{
public:
    static constexpr int id_count = 10;
    // How long a connection waits for another connection's lock.
    static constexpr int busy_timeout_ms = 30000;
    // The busy timeout given to the connections opened from now on: busy_timeout_ms unless a
    // test shortens it, to meet a lock held past it without waiting that long.
    static int busy_timeout();
    static void set_busy_timeout(int milliseconds);

    // Resolves, by database id, to the connection of whichever thread uses it.
    class sqlite_threaded_proxy : public orm::sqlite_proxy
    {
    public:
        sqlite_threaded_proxy(orm::dbo* owner, const std::string& path, int id);
        orm::sqlite_connection& connection() override;
        orm::dbo& dbo() override;
        std::unique_ptr<orm::sqlite_proxy> clone() const override;
        int id() const { return id_; }

    private:
        int id_;
    };
    using threaded_dbo = orm::proxied_dbo<sqlite_threaded_proxy>;

    // One thread's open connections, by id; given up when the thread ends. A connection is
    // shared with the statements, views and proxy clones that use it and closes after the last.
    struct dbo_holder
    {
        dbo_holder();
        ~dbo_holder();
        // Finalizes the statement sets prepared on the slot's connections and gives them up.
        void close(int id);
        // Gives the slot up for one opened anew; the connection it had stays with the thread
        // until the next renewal, for callers that still hold it. A statement set prepared on
        // it is not finalized here (its user may hold it right now): the release or
        // registration that made the slot stale finalizes it.
        void retire(int id);
        orm::dbo& fallback();

        std::vector<std::shared_ptr<threaded_dbo>> dbos;
        std::vector<std::shared_ptr<threaded_dbo>> retired;
        // The id's generation each slot was opened under.
        std::vector<std::uint64_t> generations;
        std::shared_ptr<orm::dbo> fallback_dbo;
    };

    static dbo_manager& instance();
    // The calling thread's connection for ids that are not in use: a private temporary
    // database on which every library statement fails.
    static orm::dbo& fallback_dbo();

    ~dbo_manager();
    dbo_manager(const dbo_manager&) = delete;
    dbo_manager& operator=(const dbo_manager&) = delete;

    // The calling thread's connection for `id`; the fallback connection for an id not in
    // use. Never null. A thread inside a transaction keeps its connection until the
    // transaction ends, even when the id was released (and registered again) meanwhile.
    // `generation`, when given, receives the id's generation the connection belongs to.
    orm::dbo* dbo(int id, std::uint64_t* generation = nullptr);
    // The id's current generation: raised whenever the id is released or registered.
    std::uint64_t generation(int id);
    // Registers a database file (UTF-8 path) and returns its id, or didNone. The id's
    // statement set is finalized: it is prepared anew on the new file. With `open` as
    // existing_only, a file gone by the time a thread opens it is not made anew: that
    // thread's connection fails.
    int use_device(const std::string& path, orm::file_open open = orm::file_open::create_if_missing);
    // The file registered under a device id; empty for an id not in use.
    std::string device_path(int id);
    // Closes the calling thread's connection for `id` and frees the id. Other threads'
    // connections to the old file are reopened on their next use of the id.
    void release_device(int id);

private:
    dbo_manager();
    dbo_holder& holder();

    std::vector<std::string> paths_;
    std::vector<orm::file_open> opens_;
    std::vector<bool> used_;
    std::vector<std::uint64_t> generations_;
    std::recursive_mutex mutex_;
};

// A new random store id: a version-4 UUID, 36 lower-case hexadecimal characters with dashes.
std::string make_store_id();

} // namespace core2
