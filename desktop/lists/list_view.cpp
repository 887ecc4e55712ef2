#include "desktop/lists/list_view.h"

#include "desktop/lists/delegate.h"
#include "desktop/lists/item.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/list_model.h"
#include "desktop/lists/song_items.h"

#include <QMetaMethod>

std::int64_t ClickedRow::recordId() const
{
    const Item* shown = item.get();
    if (auto* recognized = qobject_cast<const IdentifyHistoryItem*>(shown))
        return recognized->recognizedSong().id;
    if (auto* song = qobject_cast<const SongItem*>(shown))
        return song->song().id;
    if (auto* artist = qobject_cast<const ArtistItem*>(shown))
        return artist->id();
    if (auto* album = qobject_cast<const AlbumItem*>(shown))
        return album->id();
    if (auto* playlist = qobject_cast<const PlaylistItem*>(shown))
        return playlist->id();
    return 0;
}

ListView::ListView(int rowWidth, int rowHeight, QWidget* parent)
    : QListView(parent), delegate_(new Delegate(rowWidth, rowHeight, this))
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (QAbstractItemDelegate* standard = itemDelegate())
        standard->deleteLater();
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Every row has the delegate's size: a reset of a long list then lays out no row by row.
    setUniformItemSizes(true);
    // The row's item is made only for a list whose double-clicks someone acts on.
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (isSignalConnected(QMetaMethod::fromSignal(&ListView::rowDoubleClicked)))
            emit rowDoubleClicked(clickedRow(index));
    });
}

ClickedRow ListView::clickedRow(const QModelIndex& index) const
{
    ClickedRow clicked;
    clicked.row = index.row();
    if (!index.isValid() || index.model() != model())
        return clicked;
    // A display-role read makes a new item, which the reader owns.
    const QVariant value = index.data(Qt::DisplayRole);
    if (value.typeId() != QMetaType::QObjectStar)
        return clicked;
    std::unique_ptr<QObject> object(value.value<QObject*>());
    if (auto* item = qobject_cast<Item*>(object.get())) {
        object.release();
        clicked.item.reset(item);
    }
    return clicked;
}

void ListView::setVisible(bool visible)
{
    QListView::setVisible(visible);
    emit visibleStatus(visible);
}

void ListView::keyboardSearch(const QString&) {}

void ListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>&)
{
    // Every row has the delegate's size, so new contents never move a row. The list view's own
    // handling would lay out every row of the list again (for a page of rows arriving in a long
    // list, many times the cost of painting the rows shown); the view edits nothing, so there
    // is no editor to update either.
    if (!topLeft.isValid() || !bottomRight.isValid() || topLeft.model() != model())
        return;
    const QRect changed = visualRect(topLeft).united(visualRect(bottomRight));
    const QRect shown = changed.intersected(viewport()->rect());
    if (!shown.isEmpty())
        viewport()->update(shown);
}

void ListView::update()
{
    if (auto* listModel = qobject_cast<ListModel*>(model()))
        listModel->updateFromDB();
    viewport()->update();
}

void ListView::update(const QModelIndex& index)
{
    QListView::update(index);
}

void ListView::changeModel(QAbstractItemModel* newModel)
{
    QAbstractItemModel* old = model();
    if (newModel == old)
        return;
    if (old != nullptr)
        old->deleteLater();
    // The view keeps the model it shows; a model without owner goes with the view.
    if (newModel != nullptr && newModel->parent() == nullptr)
        newModel->setParent(this);
    setModel(newModel);
    reset();
    if (auto* listModel = qobject_cast<ListModel*>(model()))
        listModel->updateFromDB();
    viewport()->update();
}
