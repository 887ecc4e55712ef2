// The rows of the library and shuffle menus (and, through their derived classes, of the main
// menu): a caption with an icon, and a fixed model that hands out a painted copy of a row
// for each paint.
#pragma once

#include "desktop/lists/item.h"

#include <QAbstractListModel>
#include <QPixmap>
#include <QString>

#include <vector>

class MenuItem : public Item
{
    Q_OBJECT

public:
    MenuItem();
    // moodFlag 1: the entry needs the mood map, and is faded while it is empty.
    MenuItem(const QString& text, const QPixmap& picture, const QPixmap& selectedPicture, int moodFlag);
    MenuItem(const MenuItem& other);

    int type() const override { return MenuKind; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) override;

    // The entry needs the mood map and the mood manager holds no moods.
    bool isFaded() const;

    QString text;
    QPixmap picture;
    QPixmap selectedPicture;
    int moodFlag = 0;
};

class MenuModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit MenuModel(QObject* parent = nullptr);
    ~MenuModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // For the display role of an existing row: a new item (the caller deletes it) carried as
    // a QObject*; otherwise an invalid value.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Without the display role: a map of roles has no one to delete its item.
    QMap<int, QVariant> itemData(const QModelIndex& index) const override;
    // A new copy of the row's entry; the caller owns it.
    virtual MenuItem* item(const QModelIndex& index) const;
    // Appends an entry as the next row; the model keeps it.
    void append(MenuItem* entry);

protected:
    const MenuItem* entry(int row) const { return entries[static_cast<std::size_t>(row)]; }

private:
    std::vector<MenuItem*> entries;
};
