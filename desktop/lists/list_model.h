// The model of every list page. It hands out no texts: for each row it builds a painted Item
// (which the caller owns). A model that does not hold a row yet emits fetch(row); the rows
// are asked for later, from the event loop, through requestPage.
#pragma once

#include <QAbstractListModel>

#include <functional>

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

protected:
    // Shows `after` rows where `before` were shown, adding or taking rows at the end of the
    // list; `change` makes the model count the new rows, between the view's notices. Unlike a
    // reset, the view keeps its selection, its current row and a click under way (a reset
    // between the two presses of a double-click drops it).
    void resizeRows(int before, int after, const std::function<void()>& change);

public slots:
    void updateFromDB();
};
