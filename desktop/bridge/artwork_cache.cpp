#include "desktop/bridge/artwork_cache.h"

#include "desktop/bridge/cover_reader.h"
#include "platform/crash_handler.h"

#include <QFileInfo>
#include <QPixmapCache>

ArtworkCache::ArtworkCache(int width, int height)
    : size_(width, height), pending_(std::make_unique<WaitingList<QString>>(capacity)),
      timer_(std::make_unique<ExpiringTimer>(gatherMs))
{
    QPixmapCache::setCacheLimit(pixmapCacheLimit);
    connect(timer_.get(), &ExpiringTimer::expired, this, &ArtworkCache::onTimerExpired);
    connect(this, &ArtworkCache::artworkTimerResetSignal, timer_.get(), &ExpiringTimer::reset);
}

ArtworkCache::~ArtworkCache()
{
    stop();
    wait();
}

QPixmap ArtworkCache::find(const QString& path)
{
    QPixmap pixmap;
    if (!QPixmapCache::find(path, &pixmap))
        return QPixmap();
    return pixmap;
}

void ArtworkCache::insert(const QString& path, const QPixmap& pixmap)
{
    QPixmapCache::insert(path, pixmap);
}

void ArtworkCache::request(const QString& path)
{
    if (path.isEmpty())
        return;
    {
        // A picture that could not be read is asked for again only once its file changed;
        // otherwise every repaint would load it again, for ever.
        QMutexLocker lock(&failed_mutex_);
        auto failed = failed_.find(path);
        if (failed != failed_.end()) {
            if (failed.value() == stamp(path))
                return;
            failed_.erase(failed);
        }
    }
    pending_->push(path);
    emit artworkTimerResetSignal();
}

bool ArtworkCache::hasFailed(const QString& path) const
{
    QMutexLocker lock(&failed_mutex_);
    return failed_.contains(path);
}

void ArtworkCache::stop()
{
    running_.store(false);
    wake();
}

void ArtworkCache::onTimerExpired()
{
    wake();
}

void ArtworkCache::wake()
{
    // Under the wait mutex: the loader tests the flag and the list under it before it
    // waits, so a wake-up can't fall between that test and the wait.
    std::lock_guard lock(wait_mutex_);
    woken_ = true;
    wait_condition_.notify_all();
}

void ArtworkCache::run()
{
    prepare_thread_for_crash_dumps();
    while (running_.load()) {
        if (processNext())
            continue;
        // The views are told only when this batch gave them a new picture: an unreadable
        // cover must not make them repaint and ask for it again.
        if (converted_) {
            converted_ = false;
            emit updateView();
        }
        std::unique_lock lock(wait_mutex_);
        if (!running_.load())
            break;
        if (!pending_->isEmpty())
            continue;
        // Only a wake-up or stop() ends the wait: a spurious return must not cut the
        // gathering of requests short.
        wait_condition_.wait(lock, [this] { return woken_ || !running_.load(); });
        woken_ = false;
    }
}

bool ArtworkCache::processNext()
{
    QString path;
    if (!pending_->pop(path))
        return false;
    const QImage image = decode(path);
    // Stopped while it was read: what came of it is dropped, and the file is not taken for
    // unreadable.
    if (!running_.load())
        return true;
    if (image.isNull()) {
        QMutexLocker lock(&failed_mutex_);
        failed_.insert(path, stamp(path));
        return true;
    }
    converted_ = true;
    emit convertImage(path, image.scaled(size_, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return true;
}

QImage ArtworkCache::decode(const QString& path) const
{
    // Every read of the file gives up once the loader is stopped, so a decode under way ends at
    // its next read. A cover stating a size past any real cover's is not decoded.
    return cover_reader::read(path, size_, [this] { return running_.load(); }).image;
}

QDateTime ArtworkCache::stamp(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.lastModified() : QDateTime();
}
