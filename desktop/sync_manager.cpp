/*
 * Turns interface events and the synchronisation core's reports into sync requests, indicator
 * signals and two lists of song ids. Interface events restart one timer, and its expiry asks the
 * core for peers or for a sync. The core's reports come back as signals this object sends to its
 * own slots through the event queue, so the core's threads touch neither the lists nor started_,
 * which have no lock.
 */
#include "desktop/sync_manager.h"

#include "desktop/bridge/qcppcore.h"

#include "core/db/settings_store.h"
#include "core/service/service_links.h"
#include "core/sync/synchronization_manager.h"

#include <cstdio>

SyncManager& SyncManager::instance()
{
    // Queued slots run in the thread that created the object, so the first call has to come from
    // the interface thread.
    static SyncManager manager;
    return manager;
}

SyncManager::SyncManager()
{
    connect(this, &SyncManager::syncNotification, this, &SyncManager::onSyncCB, Qt::QueuedConnection);
    connect(this, &SyncManager::getSongNotification, this, &SyncManager::onGetSongCB, Qt::QueuedConnection);
    connect(this, &SyncManager::p2pNotification, this, &SyncManager::onP2PCB, Qt::QueuedConnection);
    connect(&timer_, &ExpiringTimer::expired, this, &SyncManager::onTimerExpired);

    // The core reports on its own threads; the queued connections above bring each report to
    // the interface thread.
    core2::synchronization_manager& core = core2::synchronization_manager::instance();
    p2p_connection_ = core.connect_p2p_notification(
        reach_.wrap([](SyncManager& m, int value) { emit m.p2pNotification(value); }));
    sync_connection_ = core.connect_sync_notification(
        reach_.wrap([](SyncManager& m, int value) { emit m.syncNotification(value); }));
    song_connection_ =
        core.connect_get_song_notification(reach_.wrap([](SyncManager& m, int status, std::int64_t id) {
            emit m.getSongNotification(status, static_cast<int>(static_cast<std::uint32_t>(id)));
        }));
}

SyncManager::~SyncManager()
{
    // Must come first: the scoped connections disconnect only when the members are destroyed, and
    // that does not wait for a slot already running.
    reach_.clear();
}

void SyncManager::onImporterFinished()
{
    std::printf("SyncManager::onImporterFinished()\n");
    const core2::service_links& links = core2::service_links::instance();
    // An unset is_importing counts as no import running; while one still runs, the timer is left
    // alone.
    if (!links.is_importing || !links.is_importing())
        timer_.reset();
}

void SyncManager::onUserLogIn()
{
    timer_.reset();
}

void SyncManager::onPlaylistUpdated()
{
    timer_.reset();
}

void SyncManager::onTimerExpired()
{
    // Checked at expiry, so signing out during the quiet minute prevents the sync. It also returns
    // before started_ is set, leaving the first step for a later expiry.
    if (core2::settings_store::instance().get("is_logged_account") != "true")
        return;
    core2::synchronization_manager& core = core2::synchronization_manager::instance();
    if (!started_) {
        started_ = true;
        core.get_account_online_peers();
    } else {
        core.request_sync_from_peers();
    }
}

void SyncManager::onSyncCB(int value)
{
    // 1 starts the indicator, 0 announces the merge before the finish, and a negative value
    // finishes without a merge. Values above 1 are ignored.
    if (value == 1) {
        emit syncStarted();
    } else if (value <= 0) {
        if (value == 0)
            emit libraryMerged();
        emit syncFinished();
        refreshViews();
    }
}

void SyncManager::onP2PCB(int value)
{
    if (value < 0) {
        emit syncFinished();
        refreshViews();
    }
}

void SyncManager::onGetSongCB(int status, int songId)
{
    if (status < 0)
        downloading_failed(songId);
    else
        downloaded(songId);
    refreshViews();
}

void SyncManager::downloading(int songId)
{
    // Keeping each id once lets a single removeOne clear it later.
    if (!downloading_.contains(songId))
        downloading_.append(songId);
}

void SyncManager::downloaded(int songId)
{
    // Only a song marked as downloading moves over; a report for any other id changes nothing.
    if (downloading_.removeOne(songId))
        downloaded_.append(songId);
}

void SyncManager::downloading_failed(int songId)
{
    downloading_.removeOne(songId);
}

bool SyncManager::is_downloading(int songId) const
{
    return downloading_.contains(songId);
}

bool SyncManager::is_downloaded(int songId) const
{
    return downloaded_.contains(songId);
}

void SyncManager::refreshViews()
{
    QCppCore::instance().onUpdateView();
}
