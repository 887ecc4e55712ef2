// A picture file for the artwork tests: a PNG of one colour written into a temporary folder.
#pragma once

#include "support/temp_dir.h"

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

namespace desktop_test {

// Writes `name` into `folder` as a `size` PNG filled with `colour`; its path.
inline QString save_picture(const tavrolinde_test::temp_dir& folder, const QString& name, QSize size,
                            const QColor& colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = QString::fromStdString(folder.file(name.toStdString()));
    image.save(path, "PNG");
    return path;
}

// Writes `name` into `folder` as an RGB PNG stating `stated` pixels, with about `bytes` of its
// picture data: rows of black, deflated as they are (stored blocks), so that the file is made at
// once whatever size it states; its path. The picture ends early, as a cover cut short does.
inline QString save_stated_picture(const tavrolinde_test::temp_dir& folder, const QString& name, QSize stated,
                                   int bytes)
{
    const auto crc = [](const QByteArray& data) {
        std::uint32_t c = 0xffffffffu;
        for (const char byte : data) {
            c ^= static_cast<unsigned char>(byte);
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    const auto big = [](std::uint32_t value) {
        QByteArray out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[i] = char((value >> (8 * (3 - i))) & 0xff);
        return out;
    };
    const auto chunk = [&](const char* type, const QByteArray& data) {
        const QByteArray typed = QByteArray(type) + data;
        return big(std::uint32_t(data.size())) + typed + big(crc(typed));
    };
    QByteArray header = big(std::uint32_t(stated.width())) + big(std::uint32_t(stated.height()));
    header += QByteArray("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace
    QByteArray data("\x78\x01", 2);
    for (int written = 0; written < bytes; written += 65535)
        data += QByteArray("\x00\xff\xff\x00\x00", 5) + QByteArray(65535, '\0');
    const QString path = QString::fromStdString(folder.file(name.toStdString()));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) +
                   chunk("IEND", {}));
    return path;
}

} // namespace desktop_test
