/*
 * The constructor only gives the frame its object name and title.
 */
#include "desktop/main_window.h"

MainWindow::MainWindow(QWidget* parent) : QFrame(parent)
{
    setObjectName("MainWindow");
    setWindowTitle("Tavrolinde");
}

MainWindow::~MainWindow() = default;
