// Reading a cover picture from its file. Covers come out of song files, so they are outside
// input: a picture is read only when the size it states is one a cover may have, scaled as it
// is decoded, and a read gives up at once when the one who asked for it no longer wants it.
#pragma once

#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

namespace cover_reader {

// The most pixels a cover may state: 8192 x 8192 (or as many in another shape), more than the
// largest scans of a sleeve. Decoding costs by the pixels stated, whatever size the picture is
// shown at: a picture past this is refused before it is decoded.
constexpr qint64 max_pixels = qint64(8192) * 8192;

// Whether a picture of `size` may be decoded as a cover.
inline bool allowed(QSize size)
{
    return size.width() > 0 && size.height() > 0 && qint64(size.width()) * size.height() <= max_pixels;
}

// `size` fitted into `target`, keeping its shape; never larger than it is.
QSize fitted(QSize size, QSize target);

// A cover file opened without blocking (a pipe without a writer would block the open itself),
// whose every read gives up once `wanted` answers false: a decode under way ends at its next
// read when the one who asked for it has gone, and a file that keeps a read waiting holds the
// reader only while it is wanted.
class CoverFile : public QFile
{
public:
    CoverFile(const QString& path, std::function<bool()> wanted) : QFile(path), wanted_(std::move(wanted)) {}
    bool openCover();

protected:
    qint64 readData(char* data, qint64 size) override;

private:
    std::function<bool()> wanted_;
};

struct Cover
{
    // The picture, fitted into the target size; null when the file gives no picture, states a
    // size past a cover's (with a log line) or was no longer wanted.
    QImage image;
    // The size the file states for its picture, invalid when it states none.
    QSize source;
};

// Reads the picture in the file at `path`, fitted into `target` keeping its shape: the reader
// scales while it decodes where the format allows (a JPEG decoder skips most of the work), and
// a picture known only once decoded is scaled after. The size the file states is read first,
// and one past max_pixels is refused with a log line; a file that states none is decoded within
// Qt's allocation limit (QImageReader::allocationLimit).
Cover read(const QString& path, QSize target, const std::function<bool()>& wanted);

} // namespace cover_reader
