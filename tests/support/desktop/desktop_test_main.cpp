// The main of every interface test program: one QApplication for the whole run, on the
// offscreen platform unless one is chosen (the screen runs choose xcb under Xvfb), with the
// interface's pictures registered and a fixed application font, so that text widths do not
// depend on the machine's default font. No session bus is used (support/no_session_bus.h).
#include "support/no_session_bus.h"

#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    test_support::use_no_session_bus();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The pictures are linked into every program that links the desktop library; naming them
    // here also keeps a linker from dropping them.
    Q_INIT_RESOURCE(tavrolinde_images);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    return RUN_ALL_TESTS();
}
