// The model of every list page. It hands out no texts: for each row it builds a painted Item
// (which the caller owns). A model that does not hold a row yet emits fetch(row); the rows
// are asked for later, from the event loop, through requestPage.
#pragma once

#include <QAbstractListModel>

class Item;

class ListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit ListModel(QObject* parent = nullptr);

    // For the display role of a row below rowCount(): a new Item the caller must delete,
    // carried as a QObject*. Otherwise an invalid value.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Without the display role: a map of roles has no one to delete its item.
    QMap<int, QVariant> itemData(const QModelIndex& index) const override;

    // What the model does when the library may have changed.
    virtual void reload() = 0;
    virtual void requestCount() {}
    virtual void requestPage(int firstRow) { Q_UNUSED(firstRow); }
    // A new item for the index's row.
    virtual Item* item(const QModelIndex& index) = 0;

signals:
    void fetch(int row);

protected slots:
    void onFetchMore(int row);

public slots:
    void updateFromDB();
};
