// The one QApplication of a desktop test process, made on first use (offscreen unless a
// platform is chosen), or the one the program's main made. No session bus is used.
#pragma once

#include "support/no_session_bus.h"

#include <QApplication>

inline QApplication& test_app()
{
    // A test program with its own main has made the application already.
    if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *running;
    static int argc = 1;
    static char name[] = "test_desktop";
    static char* argv[] = {name, nullptr};
    test_support::use_no_session_bus();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}
