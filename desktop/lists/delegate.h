// Paints each row of a list view by the Item its model hands out, then deletes the item.
// Every row has the same size.
#pragma once

#include <QStyledItemDelegate>

class Delegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit Delegate(QObject* parent = nullptr);
    Delegate(int width, int height, QObject* parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int width_ = 0;
    int height_ = 0;
};
