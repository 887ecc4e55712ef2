/*
 * Builds the strip that serves a frameless window as its frame: menu button, title and window
 * buttons in one row, with the close button and the menu's quit signal both wired to the window's
 * close(). A drag starts with a press, which stores the pointer's place in the window; the first
 * move decides once whether the window system or the bar does the moving. While m_maximized is
 * set, drags are ignored.
 */
#include "desktop/window/title_bar.h"

#include "desktop/look/styles.h"
#include "desktop/look/utilities.h"
#include "desktop/window/title_bar_menu_button.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QWindow>

TitleBar::TitleBar(QWidget* parent) : QFrame(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setObjectName("titleBar");
    setStyleSheet(look::title_bar_sheet);
    // The sheet's padding replaces these margins once the bar is polished.
    setContentsMargins(0, 0, 100, 100);
    setFixedHeight(24);

    m_minimize = new QPushButton(this);
    m_maximize = new QPushButton(this);
    m_close = new QPushButton(this);
    m_menuButton = new TitleBarMenuButton(this);
    m_minimize->setStyleSheet(look::title_bar_minimize_sheet);
    m_maximize->setStyleSheet(look::title_bar_maximize_sheet);
    m_close->setStyleSheet(look::title_bar_close_sheet);

    auto* title = new QLabel(QStringLiteral("Tavrolinde"), this);
    set_antialiased_font(title);
    title->setStyleSheet(look::title_label_sheet);
    if (parent)
        parent->setWindowTitle(QStringLiteral("Tavrolinde"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_menuButton);
    row->addItem(new QSpacerItem(25, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    row->addWidget(title, 0, Qt::AlignCenter);
    row->addWidget(m_minimize);
    row->addWidget(m_maximize);
    row->addWidget(m_close);

    if (parent) {
        connect(m_menuButton, &TitleBarMenuButton::quit, parent, &QWidget::close, Qt::DirectConnection);
        connect(m_close, &QPushButton::clicked, parent, &QWidget::close, Qt::DirectConnection);
    }
    connect(m_minimize, &QPushButton::clicked, this, &TitleBar::showSmall, Qt::DirectConnection);
    connect(m_maximize, &QPushButton::clicked, this, &TitleBar::showMaxRestore, Qt::DirectConnection);
}

void TitleBar::showSmall()
{
    parentWidget()->showMinimized();
}

void TitleBar::showMaxRestore()
{
    if (m_maximized)
        parentWidget()->showNormal();
    else
        parentWidget()->showMaximized();
    m_maximized = !m_maximized;
}

TitleBarMenuButton* TitleBar::getTitleBarMenuButton()
{
    return m_menuButton;
}

void TitleBar::mousePressEvent(QMouseEvent* event)
{
    // The press is kept in the window's coordinates, not the bar's, because mouseMoveEvent places
    // the whole window by it.
    const QPoint press = mapToParent(event->position().toPoint());
    m_pressX = press.x();
    m_pressY = press.y();
    m_dragging = false;
    m_systemMove = false;
}

void TitleBar::mouseMoveEvent(QMouseEvent* event)
{
    if (m_maximized)
        return;
    // The flag is set before asking, so a refusal is not asked about again on later moves of the
    // same drag; the next press clears both flags.
    if (!m_dragging) {
        m_dragging = true;
        m_systemMove = (event->buttons() & Qt::LeftButton) && startSystemMove();
    }
    if (m_systemMove)
        return;
    // Pointer minus stored offset gives the window's new top-left corner: pressed at (40, 10) in
    // the window, with the pointer now at (540, 310), it moves to (500, 300).
    parentWidget()->move(event->globalPosition().toPoint() - QPoint(m_pressX, m_pressY));
}

bool TitleBar::startSystemMove()
{
    if (!QGuiApplication::platformName().startsWith(QStringLiteral("wayland")))
        return false;
    // windowHandle() is null until the window has a native window; the answer is then no and the
    // bar moves it itself.
    QWindow* handle = parentWidget()->window()->windowHandle();
    return handle != nullptr && handle->startSystemMove();
}
