// The strip at the top of the frameless main window: the application menu button, the
// window's title and the minimise, maximise/restore and close buttons. Dragging the strip
// moves the window.
#pragma once

#include <QFrame>

class QPushButton;
class TitleBarMenuButton;

class TitleBar : public QFrame
{
    Q_OBJECT

public:
    // `parent` is the window the bar works on.
    explicit TitleBar(QWidget* parent);

public slots:
    void showSmall();
    void showMaxRestore();
    TitleBarMenuButton* getTitleBarMenuButton();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPushButton* m_close;
    QPushButton* m_minimize;
    QPushButton* m_maximize;
    TitleBarMenuButton* m_menuButton;
    int m_pressX = 0;
    int m_pressY = 0;
    bool m_maximized = false;
};
