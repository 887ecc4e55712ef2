#include "desktop/bridge/artwork_cache.h"

#include "platform/crash_handler.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmapCache>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// How often a read that waits for its file (a pipe, a slow device) looks at the stop flag.
constexpr int stop_check_ms = 20;

// A cover file as the loader reads it: every read gives up once the loader is stopped, so a
// decode under way ends at its next read, and a file that keeps a read waiting holds the
// loader only while it runs. Opened without blocking (a pipe without a writer would block
// the open itself).
class CoverFile : public QFile
{
public:
    CoverFile(const QString& path, const std::atomic<bool>& running) : QFile(path), running_(running) {}

    bool openCover()
    {
        const int fd = ::open(QFile::encodeName(fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        if (open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return true;
        ::close(fd);
        return false;
    }

protected:
    qint64 readData(char* data, qint64 size) override
    {
        pollfd ready{handle(), POLLIN, 0};
        for (;;) {
            if (!running_.load())
                return -1;
            const int n = ::poll(&ready, 1, stop_check_ms);
            if (n > 0 || (n < 0 && errno != EINTR))
                break; // data, an end or an error: the read tells which
        }
        return QFile::readData(data, size);
    }

private:
    const std::atomic<bool>& running_;
};

// The size to decode a picture of `source` at: fitted into `target` keeping its shape, and
// never larger than it is.
QSize decodeSize(QSize source, QSize target)
{
    if (source.width() <= target.width() && source.height() <= target.height())
        return source;
    const QSize fitted = source.scaled(target, Qt::KeepAspectRatio);
    return {std::max(fitted.width(), 1), std::max(fitted.height(), 1)};
}

} // namespace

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
    CoverFile file(path, running_);
    if (!file.openCover())
        return QImage();
    // The format is taken from the file's name and content, as a QImage made from the path
    // takes it. The reader scales while it decodes (a JPEG decoder skips most of the work):
    // a large cover is never held whole.
    QImageReader reader(&file);
    const QSize source = reader.size();
    if (source.isValid()) {
        const QSize shown = decodeSize(source, size_);
        if (shown != source)
            reader.setScaledSize(shown);
    }
    return reader.read();
}

QDateTime ArtworkCache::stamp(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.lastModified() : QDateTime();
}
