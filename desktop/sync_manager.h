// The interface's side of peer synchronisation: decides when to sync (a quiet minute after
// sign-in, a playlist change or a finished import), brings the core's notifications to the
// interface thread as signals, drives the sync indicator (a sync ends when the merge of what
// arrived has ended) and remembers which songs are on their way from another computer and
// which have arrived.
#pragma once

#include "desktop/bridge/expiring_timer.h"
#include "desktop/object_reach.h"

#include <QList>
#include <QObject>

#include <boost/signals2/connection.hpp>

class SyncManager : public QObject
{
    Q_OBJECT

public:
    static SyncManager& instance();
    ~SyncManager() override;

    // The quiet period before a sync, 60 s; tests shorten it.
    static constexpr int quiet_ms = 60000;

signals:
    void syncNotification(int value);
    void getSongNotification(int status, int songId);
    void p2pNotification(int value);
    void syncStarted();
    void syncFinished();
    // A diff of another computer has been merged into the library (and committed): names it
    // brought are to reach the search index.
    void libraryMerged();

public slots:
    void onImporterFinished();
    void onUserLogIn();
    void onPlaylistUpdated();
    void downloading(int songId);
    void downloaded(int songId);
    void downloading_failed(int songId);
    bool is_downloading(int songId) const;
    bool is_downloaded(int songId) const;

protected slots:
    void onTimerExpired();
    void onSyncCB(int value);
    void onGetSongCB(int status, int songId);
    void onP2PCB(int value);

protected:
    SyncManager();
    // The views repaint through the bridge's updateView().
    void refreshViews();

    ExpiringTimer timer_{quiet_ms};
    bool started_ = false;
    QList<int> downloading_;
    QList<int> downloaded_;
    // The core's threads reach this object only through this.
    object_reach<SyncManager> reach_{this};
    boost::signals2::scoped_connection p2p_connection_, sync_connection_, song_connection_;
};
