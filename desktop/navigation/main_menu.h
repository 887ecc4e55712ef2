// The main menu: the dark column of four large entries (search, library, shuffle, identify)
// at the window's left; a single click opens that category.
#pragma once

#include "desktop/lists/list_view.h"
#include "desktop/navigation/menu_item.h"

#include <QModelIndex>

class DesktopMainMenuItem : public MenuItem
{
    Q_OBJECT

public:
    DesktopMainMenuItem();
    DesktopMainMenuItem(const QString& text, const QPixmap& picture);
    DesktopMainMenuItem(const MenuItem& other);

    int type() const override { return DesktopMainMenuKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    // The black line at the top and the grey line at the bottom of a selected entry.
    virtual void drawSelectionLines(QPainter* painter, const QStyleOptionViewItem& option);
};

class DesktopMainMenuModel : public MenuModel
{
    Q_OBJECT

public:
    using MenuModel::MenuModel;
    MenuItem* item(const QModelIndex& index) const override;
};

class DesktopMainMenuView : public ListView
{
    Q_OBJECT

public:
    DesktopMainMenuView(int rowWidth, int rowHeight, QWidget* parent = nullptr);

    // Gives that row the selected look.
    void selectRow(int row);

signals:
    void searchClicked();
    void libraryClicked();
    void shuffleClicked();
    void identifyClicked();

public slots:
    void onClicked(QModelIndex index);
};
