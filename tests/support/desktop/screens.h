// Pictures of widgets for a person to look at. With TAVROLINDE_SCREENS naming a folder (the
// screen run, scripts/screens.sh), save_screen writes the widget as <folder>/<name>.png;
// without it (the ordinary test runs) it writes nothing.
#pragma once

#include <QString>

class QWidget;

namespace desktop_test {

// The folder of the screen run, or empty.
QString screens_folder();
bool screens_wanted();

// Saves what the widget shows now as "<name>.png", the name being
// "ui<N>-<widget>-<W>x<H>-<state>". Returns true when nothing was asked or the file was
// written.
bool save_screen(QWidget* widget, const QString& name);

} // namespace desktop_test
