// The library, shuffle and main menus: which clicks emit what, and how their rows are
// painted.
#include "core/player/mood_manager.h"
#include "desktop/lists/list_painting.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/main_menu.h"
#include "desktop/navigation/menu_item.h"
#include "desktop/navigation/menu_views.h"
#include "support/bridge_services_double.h"
#include "support/desktop/moods.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using lists_test::at;
using lists_test::close_to;


// A double click as a person makes it: press, release, then the double click and its release.
void doubleClick(QWidget* viewport, QPoint at)
{
    // An item view takes its mouse input on the viewport, so the events go there and the position
    // is in viewport coordinates.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
}

// The mood manager is one instance shared by the whole process, so moods set by a test are taken
// away in TearDown; otherwise the next test would start with them.
class Menus : public testing::Test
{
protected:
    void SetUp() override { test_support::use_bridge_double(); }
    void TearDown() override { desktop_test::use_moods(0); }

    // Sizes and styles the view before showing it, so that positions computed from the row height
    // hold when the test clicks. The wait is an EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value: a timeout fails the test, but the view is still
    // returned.
    template <typename View>
    std::unique_ptr<View> shown(int width, int height, int rowWidth, int rowHeight, const QString& sheet)
    {
        auto view = std::make_unique<View>(rowWidth, rowHeight);
        view->setStyleSheet(sheet);
        view->resize(width, height);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get(), 60000));
        return view;
    }
};

// Rows are 80 high, so row r has its centre at 80 * r + 40, and the four rows end at 320. A double
// click at y 380 is therefore inside the 417 high view but on no row.
TEST_F(Menus, TheLibraryMenuActsOnDoubleClicksOnItsRowsOnly)
{
    auto menu = shown<LibraryMenuView>(503, 417, 480, 80, look::list_page_sheet);
    QSignalSpy songs(menu.get(), &LibraryMenuView::songsClicked);
    QSignalSpy artists(menu.get(), &LibraryMenuView::artistsClicked);
    QSignalSpy albums(menu.get(), &LibraryMenuView::albumsClicked);
    QSignalSpy playlists(menu.get(), &LibraryMenuView::playlistsClicked);
    QSignalSpy* spies[] = {&songs, &artists, &albums, &playlists};
    // Takes all four counts at once, in row order, so one comparison shows both the signal that
    // came and the ones that must not have come.
    auto counts = [&] {
        std::vector<int> c;
        for (QSignalSpy* spy : spies)
            c.push_back(static_cast<int>(spy->count()));
        return c;
    };

    for (int y : {40, 120, 200, 280})
        QTest::mouseClick(menu->viewport(), Qt::LeftButton, {}, QPoint(200, y));
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
    // Below the last row.
    doubleClick(menu->viewport(), QPoint(200, 380));
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));

    const int ys[] = {40, 120, 200, 280};
    for (int row = 0; row < 4; ++row) {
        doubleClick(menu->viewport(), QPoint(200, ys[row]));
        // The spies keep adding up over the loop. After row 1 the counts must be {1, 1, 0, 0}: a
        // double click adds one to its own row's signal, its leading single click adds nothing,
        // and earlier rows do not fire again.
        std::vector<int> expected(4, 0);
        for (int i = 0; i <= row; ++i)
            expected[i] = 1;
        EXPECT_EQ(counts(), expected) << "row " << row;
    }
}

TEST_F(Menus, TheShuffleEntriesThatNeedMoodsActOnlyWhileThereAreMoods)
{
    auto menu = shown<ShuffleMenuView>(503, 417, 480, 80, look::list_page_sheet);
    QSignalSpy smart(menu.get(), &ShuffleMenuView::tavrolindeShuffleClicked);
    QSignalSpy similar(menu.get(), &ShuffleMenuView::similarToClicked);
    QSignalSpy random(menu.get(), &ShuffleMenuView::randomClicked);
    auto doubleClickRow = [&](int row) { doubleClick(menu->viewport(), QPoint(200, 40 + 80 * row)); };

    desktop_test::use_moods(0);
    ASSERT_TRUE(core2::mood_manager::instance().is_empty());
    // Row 3 has no spy here; its double click must simply add nothing to the three counts. Only
    // row 2 gets through without moods.
    for (int row : {0, 1, 2, 3})
        doubleClickRow(row);
    EXPECT_EQ(smart.count(), 0);
    EXPECT_EQ(similar.count(), 0);
    EXPECT_EQ(random.count(), 1);

    // The moods change while the menu is already open, so the rows have to follow the manager's
    // present content and not what it held when the menu was built.
    desktop_test::use_moods(2);
    ASSERT_FALSE(core2::mood_manager::instance().is_empty());
    doubleClickRow(0);
    doubleClickRow(1);
    EXPECT_EQ(smart.count(), 1);
    EXPECT_EQ(similar.count(), 1);
    EXPECT_EQ(random.count(), 1);
}

// A plain picture, so that its place can be read from the pixels.
QPixmap solid(int width, int height, QColor colour)
{
    // A new QPixmap has undefined content until it is filled.
    QPixmap picture(width, height);
    picture.fill(colour);
    return picture;
}

TEST_F(Menus, AMenuRowPlacesItsIconAndTextAndShowsTheSelection)
{
    // An item made with 1 as its last argument is painted faded, and without its selection, while
    // there are no moods. One mood is needed to see the normal look.
    desktop_test::use_moods(1);
    // Two colours, one for each picture, tell from a single pixel which of them the row has drawn.
    const QColor red(255, 0, 0), green(0, 200, 0);
    for (bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "selected" : "not selected");
        const QImage row = lists_test::paint_row(
            std::make_unique<MenuItem>("Tavrolinde Shuffle", solid(30, 20, red), solid(30, 20, green), 1), 80,
            selected);
        const QColor icon = selected ? green : red;
        // The icon at x 20, centred: (80 - 20) / 2 = 30.
        EXPECT_EQ(at(row, 20, 30), icon);
        // The picture is 30 by 20, so it covers x 20 to 49 and y 30 to 49. These are two of its
        // corners; the next four checks each lie one pixel outside an edge.
        EXPECT_EQ(at(row, 49, 49), icon);
        EXPECT_NE(at(row, 19, 30), icon);
        EXPECT_NE(at(row, 20, 29), icon);
        EXPECT_NE(at(row, 50, 49), icon);
        EXPECT_NE(at(row, 20, 50), icon);
        if (selected) {
            EXPECT_TRUE(close_to(at(row, 5, 0), QColor(135, 205, 243)));
            // The two accepted colours are one step apart in each channel, which leaves room for
            // rounding in the gradient.
            EXPECT_TRUE(close_to(at(row, 5, 77), QColor(2, 143, 206)) || close_to(at(row, 5, 77), QColor(3, 144, 207)));
        } else {
            EXPECT_EQ(at(row, 5, 5), lists_test::page_background);
        }
        // The text starts at picture width + 45 (dark, or white on the gradient).
        int first = -1;
        // Goes column by column from just right of the icon, so the first hit is the leftmost text
        // pixel. The break leaves only the inner loop; the test on first ends the outer one.
        for (int x = 50; x < 480 && first < 0; ++x)
            for (int y = 20; y <= 60; ++y) {
                const QColor c = at(row, x, y);
                // The gradient has a red of 135 at the top and falls from there, so a red above
                // 200 can only be the white text.
                if (selected ? (c.red() > 200 && c.green() > 230) : c.red() < 120) {
                    first = x;
                    break;
                }
            }
        // 30 + 45 = 75. The few pixels up to 78 allow for the blank space before a glyph's first
        // strong pixel.
        EXPECT_GE(first, 75);
        EXPECT_LE(first, 78);
    }
}

TEST_F(Menus, AFadedRowIsPaleAndNeverSelected)
{
    // Without moods the item fades. The row is still painted as selected, to show that this has no
    // effect: the red picture is used, not the green one.
    desktop_test::use_moods(0);
    const QColor red(255, 0, 0);
    const QImage row = lists_test::paint_row(
        std::make_unique<MenuItem>("Play Songs Similar To...", solid(30, 20, red), solid(30, 20, Qt::green), 1), 80,
        true);
    // No gradient, and the normal picture covered with (233, 245, 255, 179).
    EXPECT_EQ(at(row, 5, 5), lists_test::page_background);
    // Ordinary blending of the cover over pure red, with a = 0.702: red 233 * 0.702 + 255 * 0.298
    // = 240, green 245 * 0.702 = 172, blue 255 * 0.702 = 179.
    const double a = 179.0 / 255.0;
    EXPECT_TRUE(close_to(at(row, 30, 40), QColor(qRound(233 * a + 255 * (1 - a)), qRound(245 * a), qRound(255 * a))))
        << at(row, 30, 40).name().toStdString();

    // The text in (33, 33, 33, 77): painted on a clear image, its darkest pixels are that.
    QImage clear(482, 84, QImage::Format_ARGB32_Premultiplied);
    // On a transparent ground a pixel's alpha is that of the text alone; on the page colour the
    // two would be mixed.
    clear.fill(Qt::transparent);
    {
        QPainter painter(&clear);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 480, 80);
        option.state = QStyle::State_Enabled | QStyle::State_Selected;
        MenuItem("Play Songs Similar To...", solid(30, 20, red), solid(30, 20, Qt::green), 1)
            .paint(&painter, option, QModelIndex());
    }
    int strongest = 0;
    // Starts where the text starts, so the picture at x 20 to 49 is not measured.
    for (int x = 75; x < 470; ++x)
        for (int y = 10; y < 70; ++y) {
            const QColor c = clear.pixelColor(x, y);
            strongest = std::max(strongest, c.alpha());
            // Stored premultiplied, faint pixels keep their colour only roughly.
            if (c.alpha() >= 60) {
                // At alpha 60 the 33 is stored as about 33 * 60 / 255 = 8 and reads back as 34,
                // which is within the 3 allowed.
                EXPECT_NEAR(c.red(), 33, 3) << x << "," << y;
                EXPECT_TRUE(c.red() == c.green() && c.green() == c.blue()) << x << "," << y;
            }
        }
    // Pixels at a glyph's edge are weaker; one that is fully covered has the whole alpha of the
    // text colour.
    EXPECT_NEAR(strongest, 77, 1);
}

TEST_F(Menus, TheSelectedMainMenuRowHasItsLinesGradientIconAndCaption)
{
    const QColor magenta(255, 0, 255);
    const QImage row = lists_test::paint_row(
        std::make_unique<DesktopMainMenuItem>("SEARCH", solid(36, 36, magenta)), 80, true, 97);
    EXPECT_EQ(at(row, 0, 0), QColor(0, 0, 0));
    EXPECT_EQ(at(row, 96, 0), QColor(0, 0, 0));
    EXPECT_EQ(at(row, 97, 0), QColor(0, 0, 0)); // one past the right edge
    EXPECT_EQ(at(row, 0, 79), QColor(64, 64, 64));
    // The gradient lies between the two lines, from y 1 to y 78 of the 80 high row.
    EXPECT_TRUE(close_to(at(row, 3, 1), QColor(50, 50, 50)));
    EXPECT_TRUE(close_to(at(row, 3, 78), QColor(10, 10, 10)));
    // The icon: top 14, centred ((97 - 36) / 2 = 30).
    EXPECT_EQ(at(row, 30, 14), magenta);
    // With 36 pixels each way the icon covers x 30 to 65 and y 14 to 49.
    EXPECT_EQ(at(row, 65, 49), magenta);
    EXPECT_NE(at(row, 30, 13), magenta);
    EXPECT_NE(at(row, 29, 14), magenta);
    EXPECT_NE(at(row, 66, 14), magenta);
    // The caption: white, centred, its box ending at 79 - 12 = 67 (capitals sit on the baseline).
    int left = 97, right = -1, bottom = -1;
    // The icon ends at y 49 and is magenta, with no green, so the bright pixels found here belong
    // to the caption.
    for (int x = 0; x < 97; ++x)
        for (int y = 51; y < 79; ++y)
            if (at(row, x, y).red() > 200 && at(row, x, y).green() > 200) {
                left = std::min(left, x);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    // Without one caption pixel right stays -1, and the checks below would only judge the starting
    // values.
    ASSERT_GE(right, 0);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    font.setPointSize(11);
    const QFontMetrics metrics(font);
    EXPECT_LE(bottom, 67);
    // Capitals have nothing below the baseline, which lies one descent above the box's end; one
    // more pixel is left for rounding.
    EXPECT_GE(bottom, 67 - metrics.descent() - 1);
    // 48.5 is half of the 97 wide row.
    EXPECT_NEAR((left + right) / 2.0, 48.5, 2.0);

    // Not selected: no lines, no gradient.
    const QImage plain = lists_test::paint_row(
        std::make_unique<DesktopMainMenuItem>("SEARCH", solid(36, 36, magenta)), 80, false, 97);
    EXPECT_EQ(at(plain, 3, 0), lists_test::page_background);
    EXPECT_EQ(at(plain, 3, 79), lists_test::page_background);
    EXPECT_EQ(at(plain, 30, 14), magenta);
}

TEST_F(Menus, TheMainMenuActsOnOneClickAndSelectsRows)
{
    auto menu = shown<DesktopMainMenuView>(97, 320, 97, 80, look::main_menu_sheet);
    EXPECT_EQ(menu->minimumHeight(), 320);
    EXPECT_EQ(menu->model()->rowCount(), 4);
    QSignalSpy search(menu.get(), &DesktopMainMenuView::searchClicked);
    QSignalSpy library(menu.get(), &DesktopMainMenuView::libraryClicked);
    QSignalSpy shuffle(menu.get(), &DesktopMainMenuView::shuffleClicked);
    QSignalSpy identify(menu.get(), &DesktopMainMenuView::identifyClicked);
    const QModelIndex shuffleRow = menu->model()->index(2, 0);
    // visualRect() gives the row's place in viewport coordinates, which is what the click needs.
    QTest::mouseClick(menu->viewport(), Qt::LeftButton, {}, menu->visualRect(shuffleRow).center());
    EXPECT_EQ(shuffle.count(), 1);
    EXPECT_EQ(search.count() + library.count() + identify.count(), 0);
    EXPECT_EQ(menu->currentIndex().row(), 2);

    menu->selectRow(1);
    EXPECT_EQ(menu->currentIndex().row(), 1);
    EXPECT_TRUE(menu->selectionModel()->isSelected(menu->model()->index(1, 0)));
    // The last row is 3, so row 7 does not exist and the call must leave row 1 current.
    menu->selectRow(7);
    EXPECT_EQ(menu->currentIndex().row(), 1);
    // Selecting the library row from code is not a click and must not open the library.
    EXPECT_EQ(library.count(), 0);
}

// Each item read from a model arrives as a QObject pointer inside a QVariant, which does not own
// it. The test therefore takes it into a unique_ptr at once. Another role, or a row past the end,
// must give an invalid value.
TEST_F(Menus, TheModelHandsOutANewItemOnlyForTheDisplayRoleOfARow)
{
    MenuModel model;
    model.append(new MenuItem("Songs", QPixmap(), QPixmap(), 0));
    const QVariant value = model.data(model.index(0, 0));
    EXPECT_EQ(value.metaType().id(), QMetaType::QObjectStar);
    const std::unique_ptr<QObject> object(qvariant_cast<QObject*>(value));
    auto* item = qobject_cast<MenuItem*>(object.get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text, "Songs");
    EXPECT_EQ(item->type(), 1);
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::DecorationRole).isValid());
    EXPECT_FALSE(model.data(model.index(1, 0)).isValid());

    DesktopMainMenuModel main;
    main.append(new DesktopMainMenuItem("SEARCH", QPixmap()));
    const std::unique_ptr<QObject> mainObject(qvariant_cast<QObject*>(main.data(main.index(0, 0))));
    auto* mainItem = qobject_cast<DesktopMainMenuItem*>(mainObject.get());
    ASSERT_NE(mainItem, nullptr);
    EXPECT_EQ(mainItem->type(), 2);
    // Made without a mood argument, the item does not depend on moods.
    EXPECT_EQ(mainItem->moodFlag, 0);
}

} // namespace
