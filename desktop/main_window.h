#pragma once

#include <QFrame>

// The player's main window. It opens at 600 x 520 pixels, which is also its minimum size
// (see show_main_window).
class MainWindow : public QFrame
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;
};
