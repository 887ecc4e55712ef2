/*
 * Turns the object in an index's display data into a painted row, and gives the view one fixed
 * size.
 */
#include "desktop/lists/delegate.h"

#include "desktop/lists/item.h"

#include <memory>

// Width and height stay 0 here, so sizeHint() answers 0 by 0.
Delegate::Delegate(QObject* parent) : QStyledItemDelegate(parent) {}

Delegate::Delegate(int width, int height, QObject* parent)
    : QStyledItemDelegate(parent), width_(width), height_(height)
{
}

QSize Delegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(width_, height_);
}

void Delegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QVariant value = index.data(Qt::DisplayRole);
    if (!value.canConvert<QObject*>())
        return;
    // The model built this object for this paint; it is ours to delete.
    const std::unique_ptr<QObject> object(qvariant_cast<QObject*>(value));
    // An object of another class paints nothing, yet is still deleted on return.
    if (auto* item = qobject_cast<Item*>(object.get()))
        item->paint(painter, option, index);
}
