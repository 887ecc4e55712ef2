/*
 * Holds the importers in a map by type id, each with a job queue of its own, and passes calls on
 * to them. An importer is added first, then given sources, then started; a call for an id not held
 * does nothing beyond an error line. mutex_ guards the map, while an importer's own lock guards
 * its queue against its run thread. Removal takes entries out under mutex_ and waits for their
 * threads after letting it go.
 */
#include "core/import/import_manager.h"

#include "core/db/settings_store.h"

#include <cstdio>
#include <cstdlib>

namespace core2 {

namespace {
// How long removal waits for an importer's thread before leaving it running.
constexpr std::chrono::seconds removal_bound(30);
} // namespace

import_manager& import_manager::instance()
{
    static import_manager manager;
    return manager;
}

import_manager::~import_manager()
{
    remove_all_importers();
}

importer* import_manager::find_locked(int type_id, const char* operation)
{
    auto found = importers_.find(type_id);
    if (found == importers_.end()) {
        std::printf("ERROR: import_manager::%s: no importer %d\n", operation, type_id);
        return nullptr;
    }
    return found->second.worker.get();
}

void import_manager::add_importer(int type_id)
{
    std::lock_guard lock(mutex_);
    if (importers_.count(type_id))
        return;
    entry made{importer_registry::instance().create(type_id), std::make_unique<job_queue>()};
    if (!made.worker) {
        std::printf("ERROR: import_manager::add_importer: unknown importer %d\n", type_id);
        return;
    }
    importers_.emplace(type_id, std::move(made));
}

void import_manager::add_source(int type_id, media_source* source)
{
    // Owned before anything can return, so the source is deleted when the id is not held.
    std::unique_ptr<media_source> owned(source);
    std::lock_guard lock(mutex_);
    importer* worker = find_locked(type_id, "add_source");
    if (!worker)
        return;
    worker->lock();
    importers_[type_id].jobs->push_back(std::move(owned));
    worker->unlock();
}

void import_manager::start(int type_id, import_update_callback update, import_finish_callback finish)
{
    std::lock_guard lock(mutex_);
    importer* worker = find_locked(type_id, "start");
    if (!worker)
        return;
    // Raised before the thread runs, so that a short job's finish command cannot lower it first.
    settings_store::instance().add_int("importers_count", 1);
    // set_callbacks takes the importer's lock itself, so it must not be held here. The queue is a
    // heap object of its own, so the pointer stays good when the entry is moved.
    worker->set_callbacks(std::move(update), std::move(finish), importers_[type_id].jobs.get());
    worker->start();
}

void import_manager::start_all(const std::vector<std::pair<import_update_callback, import_finish_callback>>& callbacks)
{
    // The ids are copied first because start takes mutex_ again, which is not recursive. With ids
    // 1, 5 and 6 held and two callback pairs, 1 and 5 start and 6 does not.
    std::vector<int> ids = importer_ids();
    for (std::size_t i = 0; i < ids.size() && i < callbacks.size(); ++i)
        start(ids[i], callbacks[i].first, callbacks[i].second);
}

void import_manager::stop(int type_id)
{
    std::lock_guard lock(mutex_);
    if (importer* worker = find_locked(type_id, "stop"))
        worker->stop();
}

void import_manager::stop_all()
{
    std::lock_guard lock(mutex_);
    for (auto& [id, held] : importers_)
        held.worker->stop();
}

bool import_manager::is_busy(int type_id)
{
    std::lock_guard lock(mutex_);
    importer* worker = find_locked(type_id, "is_busy");
    return worker && worker->busy;
}

bool import_manager::is_importing() const
{
    return std::atoi(settings_store::instance().get_cached("importers_count").c_str()) != 0;
}

void import_manager::dispose(entry removed)
{
    auto* threaded = dynamic_cast<threaded_importer*>(removed.worker.get());
    if (threaded && !threaded->shut_down(removal_bound)) {
        // Its thread still uses the importer and its queue: leave both alive.
        removed.worker.release();
        removed.jobs.release();
    }
}

void import_manager::remove_importer(int type_id)
{
    entry removed;
    {
        std::lock_guard lock(mutex_);
        auto found = importers_.find(type_id);
        if (found == importers_.end())
            return;
        removed = std::move(found->second);
        importers_.erase(found);
    }
    // Outside the lock: the job being waited for may need the command worker, whose
    // callbacks may use the manager.
    dispose(std::move(removed));
}

void import_manager::remove_all_importers()
{
    std::map<int, entry> removed;
    {
        std::lock_guard lock(mutex_);
        // The empty map goes in under the lock, so a second call finds nothing to do. The waits
        // then come one after the other: three threads that do not end take up to 90 seconds.
        removed.swap(importers_);
    }
    for (auto& [id, held] : removed)
        dispose(std::move(held));
}

std::vector<int> import_manager::importer_ids()
{
    std::lock_guard lock(mutex_);
    std::vector<int> ids;
    for (const auto& [id, held] : importers_)
        ids.push_back(id);
    return ids;
}

} // namespace core2
