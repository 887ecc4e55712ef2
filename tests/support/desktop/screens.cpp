/*
 * Saves widget pictures for the screen run; the folder is read from the environment at each call,
 * not kept.
 */
#include "support/desktop/screens.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace desktop_test {

QString screens_folder()
{
    return qEnvironmentVariable("TAVROLINDE_SCREENS");
}

bool screens_wanted()
{
    return !screens_folder().isEmpty();
}

bool save_screen(QWidget* widget, const QString& name)
{
    if (!screens_wanted())
        return true;
    QDir folder(screens_folder());
    // Creates the folder itself, with its missing parents; an existing one is fine.
    if (!folder.mkpath(QStringLiteral(".")))
        return false;
    return widget->grab().save(folder.filePath(name + QStringLiteral(".png")), "PNG");
}

} // namespace desktop_test
