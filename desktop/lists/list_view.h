// The view of every list page: fixed-size rows painted by a Delegate, one selected row at a
// time, no horizontal scroll bar. It owns the model it was given with changeModel.
#pragma once

#include <QListView>
#include <QMetaType>

#include <cstdint>
#include <memory>

class Delegate;
class Item;

// A double-clicked row as the list showed it at the click: its row and the item the model made
// for it then, which carries the row's record (null: the row had no item). Whoever acts on the
// click later reads the item, never the row again: the model may have been reset meanwhile
// (new search hits, a recount), and the row would name something else.
struct ClickedRow
{
    int row = -1;
    std::shared_ptr<const Item> item;
    // How many rows above it showed the same song, for lists that may hold a song twice; -1 when
    // not known.
    int sameSongAbove = -1;

    // The id of the record the row showed (a song, artist, album, playlist or identified song);
    // 0 when its record had not come by the click, or the row had no item.
    std::int64_t recordId() const;
};
Q_DECLARE_METATYPE(ClickedRow)

class ListView : public QListView
{
    Q_OBJECT

public:
    ListView(int rowWidth, int rowHeight, QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    // Typing in a list selects nothing: searching would build an item for every row.
    void keyboardSearch(const QString& search) override;
    Delegate* delegate() const { return delegate_; }
    // The index's row as the list shows it now; no item for an index of another model.
    ClickedRow clickedRow(const QModelIndex& index) const;

signals:
    void visibleStatus(bool visible);
    // A row was double-clicked: emitted within the click, with what the row showed.
    void rowDoubleClicked(ClickedRow row);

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
