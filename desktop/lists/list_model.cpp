/*
 * Turns a display-role read into a newly built item, and wraps changes in the number of rows in
 * the notices a view needs.
 */
#include "desktop/lists/list_model.h"

#include "desktop/lists/item.h"

ListModel::ListModel(QObject* parent) : QAbstractListModel(parent)
{
    // Rows missing while a view paints are asked for once the paint is over.
    connect(this, &ListModel::fetch, this, &ListModel::onFetchMore, Qt::QueuedConnection);
}

QVariant ListModel::data(const QModelIndex& index, int role) const
{
    // The row is checked against rowCount() too, as an index may outlive the row it names.
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount(QModelIndex()))
        return QVariant();
    Item* built = const_cast<ListModel*>(this)->item(index);
    if (built == nullptr)
        return QVariant();
    return QVariant::fromValue<QObject*>(built);
}

QMap<int, QVariant> ListModel::itemData(const QModelIndex&) const
{
    return {};
}

void ListModel::resizeRows(int before, int after, const std::function<void()>& change)
{
    // Growing from 3 rows to 5 inserts rows 3 and 4; shrinking from 5 to 3 removes the same two.
    if (after > before) {
        beginInsertRows(QModelIndex(), before, after - 1);
        change();
        endInsertRows();
    } else if (after < before) {
        beginRemoveRows(QModelIndex(), after, before - 1);
        change();
        endRemoveRows();
    } else {
        change();
    }
}

void ListModel::onFetchMore(int row)
{
    if (row >= 0)
        requestPage(row);
}

void ListModel::updateFromDB()
{
    reload();
}
