// The view of every list page: fixed-size rows painted by a Delegate, one selected row at a
// time, no horizontal scroll bar. It owns the model it was given with changeModel.
#pragma once

#include <QListView>

class Delegate;

class ListView : public QListView
{
    Q_OBJECT

public:
    ListView(int rowWidth, int rowHeight, QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    // Typing in a list selects nothing: searching would build an item for every row.
    void keyboardSearch(const QString& search) override;
    Delegate* delegate() const { return delegate_; }

signals:
    void visibleStatus(bool visible);

protected:
    // Rows that changed are painted again where they are shown; no row moves.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;

public slots:
    // Reloads the list's model from the library, then repaints.
    void update();
    void update(const QModelIndex& index);
    // Shows another model (or none), releasing the previous one.
    void changeModel(QAbstractItemModel* model);

private:
    Delegate* delegate_;
};
