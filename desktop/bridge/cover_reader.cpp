#include "desktop/bridge/cover_reader.h"

#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cover_reader {

namespace {

// How often a read that waits for its file (a pipe, a slow device) asks whether it is wanted.
constexpr int wanted_check_ms = 20;

} // namespace

QSize fitted(QSize size, QSize target)
{
    if (size.width() <= target.width() && size.height() <= target.height())
        return size;
    const QSize scaled = size.scaled(target, Qt::KeepAspectRatio);
    return {std::max(scaled.width(), 1), std::max(scaled.height(), 1)};
}

bool CoverFile::openCover()
{
    const int fd = ::open(QFile::encodeName(fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

qint64 CoverFile::readData(char* data, qint64 size)
{
    pollfd ready{handle(), POLLIN, 0};
    for (;;) {
        if (wanted_ && !wanted_())
            return -1;
        const int n = ::poll(&ready, 1, wanted_check_ms);
        if (n > 0 || (n < 0 && errno != EINTR))
            break; // data, an end or an error: the read tells which
    }
    return QFile::readData(data, size);
}

Cover read(const QString& path, QSize target, const std::function<bool()>& wanted)
{
    CoverFile file(path, wanted);
    if (!file.openCover())
        return {};
    // The format is taken from the file's name and content, as a QImage made from the path
    // takes it.
    QImageReader reader(&file);
    Cover cover;
    cover.source = reader.size();
    if (cover.source.isValid()) {
        if (!allowed(cover.source)) {
            std::printf("ERROR: the cover %s is not read: it states %d x %d pixels, more than a cover has (at most "
                        "%lld)\n",
                        qPrintable(path), cover.source.width(), cover.source.height(),
                        static_cast<long long>(max_pixels));
            std::fflush(stdout);
            return {};
        }
        const QSize shown = fitted(cover.source, target);
        if (shown != cover.source)
            reader.setScaledSize(shown);
    }
    cover.image = reader.read();
    if (cover.image.isNull() || (wanted && !wanted()))
        return {};
    if (!cover.source.isValid())
        cover.source = cover.image.size();
    // A format whose size is known only once read, or one that does not scale as it decodes.
    if (cover.image.width() > target.width() || cover.image.height() > target.height())
        cover.image = cover.image.scaled(fitted(cover.image.size(), target), Qt::IgnoreAspectRatio,
                                         Qt::SmoothTransformation);
    return cover;
}

} // namespace cover_reader
