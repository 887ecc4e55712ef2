// The strip at the top of the frameless main window: the application menu button, the
// window's title and the minimise, maximise/restore and close buttons. Dragging the strip
// moves the window: the window system moves it where it must (Wayland), the bar itself
// elsewhere.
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
    // Asked once per drag: hands the move over to the window system and tells whether it took
    // it. A Wayland compositor ignores a top-level window's own moves and must be asked; on
    // other platforms (X11, offscreen) nothing is handed over and the bar moves the window.
    virtual bool startSystemMove();

private:
    QPushButton* m_close;
    QPushButton* m_minimize;
    QPushButton* m_maximize;
    TitleBarMenuButton* m_menuButton;
    int m_pressX = 0;
    int m_pressY = 0;
    bool m_maximized = false;
    // Within one press: whether the drag has begun, and whether the window system moves.
    bool m_dragging = false;
    bool m_systemMove = false;
};
