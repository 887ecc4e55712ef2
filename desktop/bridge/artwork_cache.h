// Loads and scales cover pictures on a thread of its own. Requests are gathered: each one
// restarts a 500 ms timer, and only when the requests have settled is the loader woken; it
// then works through every pending path and hands each picture over as a QImage
// (convertImage), decoded at the size it is shown. The GUI thread keeps the pictures as
// pixmaps in QPixmapCache.
#pragma once

#include "desktop/bridge/expiring_timer.h"
#include "desktop/bridge/waiting_list.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class ArtworkCache : public QThread
{
    Q_OBJECT

public:
    static constexpr int capacity = 1000;
    static constexpr int gatherMs = 500;
    // QPixmapCache's limit, in kilobytes.
    static constexpr int pixmapCacheLimit = 4096;

    ArtworkCache(int width, int height);
    // Stops the loader and waits for it to leave its loop.
    ~ArtworkCache() override;

    // GUI thread only.
    static QPixmap find(const QString& path);
    static void insert(const QString& path, const QPixmap& pixmap);
    void request(const QString& path);

    // Any thread: the loader leaves its loop; a picture it is reading is given up at its next
    // read of the file, and nothing comes of it.
    void stop();

    QSize targetSize() const { return size_; }
    const WaitingList<QString>& pending() const { return *pending_; }
    ExpiringTimer& timer() { return *timer_; }
    // Paths whose picture could not be read; not requested again until the file changes.
    bool hasFailed(const QString& path) const;

signals:
    void updateView();
    void convertImage(QString path, QImage image);
    void artworkTimerResetSignal();

public slots:
    void onTimerExpired();

protected:
    void run() override;
    bool processNext();

private:
    void wake();
    // The picture in the file, decoded at most at the target size; null when it cannot be
    // read or states a size past a cover's. Once the loader is stopped its reads fail, and what
    // this gives is of no use.
    QImage decode(const QString& path) const;
    // The file's time stamp, invalid when it does not exist.
    static QDateTime stamp(const QString& path);

    std::atomic<bool> running_{true};
    const QSize size_;
    // The loader sleeps on these (standard ones: thread checkers see through them).
    std::condition_variable wait_condition_;
    std::mutex wait_mutex_;
    // Set by wake() under wait_mutex_; the loader clears it once it has woken.
    bool woken_ = false;
    std::unique_ptr<WaitingList<QString>> pending_;
    std::unique_ptr<ExpiringTimer> timer_;
    // Written by the loader, read by request().
    mutable QMutex failed_mutex_;
    QHash<QString, QDateTime> failed_;
    // Whether the batch now being loaded gave at least one picture.
    bool converted_ = false;
};
