// A picture file for the artwork tests: a PNG of one colour written into a temporary folder.
#pragma once

#include "support/temp_dir.h"

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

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

} // namespace desktop_test
