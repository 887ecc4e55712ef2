// The list model and view: rows built on demand and fetched from the event loop, typing,
// scrolling, changing and refreshing models.
#include "desktop/bridge/artwork_cache.h"
#include "support/desktop/wait_until.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/lists/delegate.h"
#include "desktop/lists/empty_records.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/list_view.h"
#include "desktop/look/styles.h"
#include "list_painting.h"
#include "support/bridge_services_double.h"
#include "support/list_test_model.h"
#include "support/temp_dir.h"

#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

using test_support::list_test_model;

// Row builder handed to the test models. A row not held gets the empty record; a held row gets an
// id and song count equal to its number, so a test can tell from the item which row it was built
// for. The item is a plain new, so whoever receives it must delete it.
Item* album_row(int row, bool held)
{
    core2::album_metadata record = held ? core2::album_metadata{} : emptyAlbumRecord();
    if (held) {
        record.id = row;
        record.name = "Album " + std::to_string(row);
        record.artist_name = "Artist";
        record.song_count = row;
    }
    return new AlbumItem(record);
}

class Lists : public testing::Test
{
protected:
    void SetUp() override { test_support::use_bridge_double(); }

    // A list page's view, 480 wide and five album rows high, shown.
    std::unique_ptr<ListView> shown_view(QAbstractItemModel* model)
    {
        // Five rows of 61 pixels make the 305 of the height below, so rows 0 to 4 are in view at
        // first.
        auto view = std::make_unique<ListView>(480, 61);
        view->setStyleSheet(look::list_page_sheet);
        view->resize(480, 305);
        // The view takes the model over and deletes it when another replaces it, which is why
        // tests pass a bare new and free nothing themselves.
        view->changeModel(model);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get(), 60000));
        // Lets work queued by the first paint run, so that a test starts counting from a settled
        // view.
        QCoreApplication::processEvents();
        return view;
    }
};

// Each read of the display role makes a new item that the reader must delete, so any read that
// doesn't want one has to come back empty.
TEST_F(Lists, DataBuildsAnItemOnlyForTheDisplayRoleOfARealRow)
{
    list_test_model model(3, album_row);
    const QModelIndex row = model.index(1, 0);
    EXPECT_FALSE(model.data(model.index(1, 0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex()).isValid());
    // Rows 3 and -1 lie just outside the three rows, one at each end.
    EXPECT_FALSE(model.data(model.raw_index(3)).isValid());
    EXPECT_FALSE(model.data(model.raw_index(-1)).isValid());
    // Qt's stock itemData reads every role through data(), which would build an item here that
    // nobody deletes.
    EXPECT_FALSE(model.itemData(row).contains(Qt::DisplayRole));
    EXPECT_EQ(model.items_built, 0);

    const QVariant value = model.data(row);
    ASSERT_TRUE(value.canConvert<QObject*>());
    // Takes ownership of the item just built, so it is freed even when a later check fails.
    std::unique_ptr<QObject> item(qvariant_cast<QObject*>(value));
    ASSERT_NE(qobject_cast<AlbumItem*>(item.get()), nullptr);
    EXPECT_EQ(static_cast<AlbumItem*>(item.get())->id(), 1);
}

TEST_F(Lists, AMissingRowIsFetchedFromTheEventLoop)
{
    list_test_model model(10, album_row);
    model.fetch_missing = true;
    // The item is deleted at the end of this statement; the request for row 4 doesn't depend on it
    // and still arrives.
    std::unique_ptr<QObject>(qvariant_cast<QObject*>(model.data(model.index(4, 0))));
    // Nothing has run the event loop yet, so a request seen here would have been made from inside
    // data().
    EXPECT_TRUE(model.requested.empty());
    desktop_test::wait_until([&] { return model.requested == std::vector<int>{4}; }, 60000);
    ASSERT_EQ(model.requested, std::vector<int>{4});
    // A negative row asks for nothing.
    emit model.fetch(-1);
    QCoreApplication::processEvents();
    EXPECT_EQ(model.requested, std::vector<int>{4});
}

// Qt's stock keyboard search compares the typed text with the display role of row after row, which
// in this model would build an item, and ask for a fetch, for each missing row it passed.
TEST_F(Lists, TypingInAListBuildsNoItems)
{
    auto* model = new list_test_model(1000, album_row);
    model->fetch_missing = true;
    // The five rows in view are held, so showing the list asks for nothing and any fetch seen
    // later comes from the keys.
    for (int row = 0; row < 5; ++row)
        model->held.insert(row);
    auto view = shown_view(model);
    QSignalSpy fetches(model, &ListModel::fetch);
    const int built = model->items_built;
    QTest::keyClicks(view->viewport(), QStringLiteral("abc"));
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches.count(), 0);
    EXPECT_TRUE(model->requested.empty());
    EXPECT_EQ(model->items_built, built);
}

TEST_F(Lists, OneWheelNotchFetchesTheRowsThatCameIntoView)
{
    auto* model = new list_test_model(1000, album_row);
    model->fetch_missing = true;
    for (int row = 0; row < 5; ++row)
        model->held.insert(row);
    auto view = shown_view(model);
    ASSERT_TRUE(model->requested.empty());

    const QPointF at(240, 150);
    // An angle delta of -120 is one notch downwards. The list moves by whole rows, three to a
    // notch: rows 0 to 4 give way to rows 3 to 7, of which 5, 6 and 7 are not held.
    QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view->viewport(), &wheel);
    EXPECT_EQ(view->verticalScrollBar()->value(), 3);
    EXPECT_TRUE(model->requested.empty());
    // The rows are asked for once the repaint has run and control is back in the loop.
    view->viewport()->repaint();
    EXPECT_TRUE(model->requested.empty());
    desktop_test::wait_until([&] { return model->requested == (std::vector<int>{5, 6, 7}); }, 60000);
    ASSERT_EQ(model->requested, (std::vector<int>{5, 6, 7}));
    // Time for a late or repeated request to show up; the list must still hold each row once.
    QTest::qWait(100);
    EXPECT_EQ(model->requested, (std::vector<int>{5, 6, 7}));
}

TEST_F(Lists, ChangingModels)
{
    auto view = std::make_unique<ListView>(480, 61);
    // A QPointer turns null when its object is deleted, which is how the test sees which model the
    // view has let go.
    QPointer<list_test_model> first = new list_test_model(3, album_row);
    view->changeModel(first);
    EXPECT_EQ(first->reloads, 1);
    EXPECT_EQ(view->model(), first.data());

    // The current model again: kept, not reloaded.
    view->changeModel(first);
    // Carries out pending deleteLater calls at once; without this the null checks would say
    // nothing about whether the model was given up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(view->model(), first.data());
    EXPECT_EQ(first->reloads, 1);

    // Another model: the first goes.
    QPointer<list_test_model> second = new list_test_model(3, album_row);
    view->changeModel(second);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(second->reloads, 1);
    view->update();
    EXPECT_EQ(second->reloads, 2);

    // No model: the view is empty and no model is called.
    view->changeModel(nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(view->model(), nullptr);
    view->update();

    // A plain list model is only repainted.
    QStringListModel plain(QStringList{"a", "b"});
    ListView menu(480, 61);
    // The model lives on the stack, so it is set with setModel and the view never owns it. Being
    // declared first, it also outlives the view.
    menu.setModel(&plain);
    menu.update();
    EXPECT_EQ(plain.rowCount(), 2);
}

// Counts the layouts of all the rows.
class CountingLayouts : public ListView
{
public:
    using ListView::ListView;
    // Counts, then lays out as usual, so the view behaves the same as the one under test.
    void doItemsLayout() override
    {
        ++layouts;
        ListView::doItemsLayout();
    }
    // Runs a layout that waits for the event loop, if one does.
    void layoutNow() { executeDelayedItemsLayout(); }
    int layouts = 0;
};

TEST_F(Lists, ChangedRowsArePaintedAgainWithoutALayoutOfTheWholeList)
{
    auto* model = new list_test_model(200000, album_row);
    CountingLayouts view(480, 61);
    view.setStyleSheet(look::list_page_sheet);
    view.resize(480, 305);
    view.changeModel(model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.scrollTo(model->index(150000, 0), QAbstractItemView::PositionAtTop);
    view.setCurrentIndex(model->index(150002, 0));
    // Finishes the layout that showing and scrolling may have left waiting, so it can't be counted
    // after the reset below.
    view.layoutNow();
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.selectionModel()->isRowSelected(150002, QModelIndex()));
    const int top = view.verticalScrollBar()->value();

    // A page of rows arriving around the rows shown, then one far from them.
    view.layouts = 0;
    const int built = model->items_built;
    // 500 rows that include the shown ones, 150000 to 150004; the next range, 10 to 509, touches
    // none of them.
    emit model->dataChanged(model->index(149900, 0), model->index(150399, 0));
    emit model->dataChanged(model->index(10, 0), model->index(509, 0));
    // Forces any layout the signals had put off, so a count of zero means none was asked for, not
    // that it was still to come.
    view.layoutNow();
    EXPECT_EQ(view.layouts, 0);
    // The rows shown are painted again, with what the model holds now.
    EXPECT_TRUE(desktop_test::wait_until([&] { return model->items_built > built; }, 60000));
    EXPECT_EQ(view.currentIndex().row(), 150002);
    EXPECT_TRUE(view.selectionModel()->isRowSelected(150002, QModelIndex()));
    EXPECT_EQ(view.verticalScrollBar()->value(), top);
}

TEST_F(Lists, ARowWithoutAnItemPaintsNothing)
{
    QStringListModel plain(QStringList{"text, not an item"});
    Delegate delegate(480, 61);
    QImage image(482, 65, QImage::Format_ARGB32);
    image.fill(lists_test::page_background);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 480, 61);
    // Selected, so that a selection background painted without an item would show up too. The
    // image is 2 pixels wider and 4 taller than the row, to catch strokes past its edges.
    option.state = QStyle::State_Selected;
    delegate.paint(&painter, option, plain.index(0, 0));
    delegate.paint(&painter, option, QModelIndex());
    // The painter must be finished before the image's pixels are read.
    painter.end();
    for (int y = 0; y < 65; ++y)
        for (int x = 0; x < 482; ++x)
            ASSERT_EQ(image.pixelColor(x, y), lists_test::page_background) << x << "," << y;
    EXPECT_EQ(delegate.sizeHint(option, plain.index(0, 0)), QSize(480, 61));
}

TEST_F(Lists, VisibilityIsAnnounced)
{
    ListView view(480, 61);
    QSignalSpy status(&view, &ListView::visibleStatus);
    view.show();
    view.hide();
    ASSERT_EQ(status.count(), 2);
    EXPECT_TRUE(status.at(0).at(0).toBool());
    EXPECT_FALSE(status.at(1).at(0).toBool());
}

TEST_F(Lists, AnUnreadableCoverDoesNotKeepTheListsRepainting)
{
    tavrolinde_test::temp_dir folder;
    const QString broken = QString::fromStdString(folder.file("cover.jpg"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The block closes the file, so these bytes are on disk before the loader opens it.
        file.write("not a picture at all");
    }
    QCppCore& core = QCppCore::instance();
    ASSERT_NE(core.artworkLoader(), nullptr);
    auto* model = new list_test_model(1, [broken](int, bool) {
        core2::album_metadata record;
        record.name = "Album";
        record.artwork_file_name = broken.toStdString();
        return new AlbumItem(record);
    });
    auto view = shown_view(model);
    // As the main window wires it: the bridge's updateView reloads and repaints the list.
    QObject::connect(&core, &QCppCore::updateView, view.get(), qOverload<>(&ListView::update), Qt::QueuedConnection);
    QSignalSpy updates(&core, &QCppCore::updateView);
    ASSERT_TRUE(desktop_test::wait_until([&] { return core.artworkLoader()->hasFailed(broken); }, 60000));
    // Long enough for such a loop to show as many updates; a single one for the failure is
    // allowed.
    QTest::qWait(3000);
    EXPECT_LE(updates.count(), 1);
    // Equal cache keys mean the same pixmap contents: the broken cover is answered with the
    // default artwork itself.
    EXPECT_EQ(core.artwork(broken).cacheKey(), core.defaultArtwork().cacheKey());
}

} // namespace
