/*
 * Draws the entries of the main menu and turns a click on a row into the signal of its category.
 * The view fills its model once, and the order of those entries must match the row numbers in
 * onClicked(). The model hands out copies of its entries as DesktopMainMenuItem, whose paint()
 * gives them this menu's look. selectRow() only moves the current index, so it emits none of the
 * category signals.
 */
#include "desktop/navigation/main_menu.h"

#include "desktop/look/colours.h"
#include "desktop/look/text.h"

#include <QLinearGradient>
#include <QPainter>

DesktopMainMenuItem::DesktopMainMenuItem() = default;

DesktopMainMenuItem::DesktopMainMenuItem(const QString& text, const QPixmap& picture)
    : MenuItem(text, picture, picture, 0)
{
}

DesktopMainMenuItem::DesktopMainMenuItem(const MenuItem& other) : MenuItem(other) {}

void DesktopMainMenuItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    const QRect& r = option.rect;
    // The painter is shared with whatever is drawn next, so font and pen are put back at the end.
    painter->save();
    if (isSelected(option)) {
        // Both ends have the same x, so the colour changes only from top to bottom.
        QLinearGradient gradient(r.left(), r.top(), r.left(), r.bottom());
        gradient.setColorAt(0, look::main_menu_selected_top);
        gradient.setColorAt(1, look::main_menu_selected_bottom);
        painter->fillRect(r, gradient);
    }
    drawSelectionLines(painter, option);

    QFont font = painter->font();
    font.setPointSize(11);
    painter->setFont(font);
    painter->setPen(look::main_menu_text);
    QRect captionRect = r;
    // Leaves 12 pixels under the caption: in a row from 0 to 99 its text ends at 87.
    captionRect.setBottom(r.bottom() - 12);
    painter->drawText(captionRect, Qt::AlignHCenter | Qt::AlignBottom,
                      elidedText(text, captionRect.width(), font));

    // Centred across, at a fixed 14 pixels from the top: a 48-pixel icon in a row 120 wide starts
    // 36 pixels in.
    const QRect iconRect(r.left() + (r.width() - picture.width()) / 2, r.top() + 14, picture.width(),
                         picture.height());
    painter->drawPixmap(iconRect, picture);
    painter->restore();
}

void DesktopMainMenuItem::drawSelectionLines(QPainter* painter, const QStyleOptionViewItem& option)
{
    // Checked here as well as in paint(), since this public method can be called by itself.
    if (!isSelected(option))
        return;
    const QRect& r = option.rect;
    painter->save();
    // One crisp pixel line each.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(look::main_menu_selected_top_line);
    // QRect::right() is left + width - 1, so in a row 120 wide starting at 0 the line is drawn to
    // x = 120.
    painter->drawLine(r.left(), r.top(), r.right() + 1, r.top());
    painter->setPen(look::main_menu_selected_bottom_line);
    painter->drawLine(r.left(), r.bottom(), r.right() + 1, r.bottom());
    painter->restore();
}

MenuItem* DesktopMainMenuModel::item(const QModelIndex& index) const
{
    // Each call creates a new object, and the index must name an existing entry, as the result of
    // entry() is dereferenced.
    return new DesktopMainMenuItem(*entry(index.row()));
}

DesktopMainMenuView::DesktopMainMenuView(int rowWidth, int rowHeight, QWidget* parent)
    : ListView(rowWidth, rowHeight, parent)
{
    auto* model = new DesktopMainMenuModel;
    model->append(new DesktopMainMenuItem(QStringLiteral("SEARCH"), QPixmap(QStringLiteral(":/MM_search.png"))));
    model->append(new DesktopMainMenuItem(QStringLiteral("LIBRARY"), QPixmap(QStringLiteral(":/MM_library.png"))));
    model->append(new DesktopMainMenuItem(QStringLiteral("SHUFFLE"), QPixmap(QStringLiteral(":/MM_shuffle.png"))));
    model->append(new DesktopMainMenuItem(QStringLiteral("IDENTIFY"), QPixmap(QStringLiteral(":/MM_identify.png"))));
    // Room for all four entries, 400 pixels at a row height of 100; the factor has to follow the
    // number of entries above.
    setMinimumHeight(4 * rowHeight);
    // The view releases a model it had and keeps this one for its life.
    changeModel(model);
    connect(this, &QAbstractItemView::clicked, this, &DesktopMainMenuView::onClicked);
}

void DesktopMainMenuView::selectRow(int row)
{
    const QModelIndex index = model()->index(row, 0);
    // A row the model does not have leaves the selection as it was.
    if (index.isValid())
        setCurrentIndex(index);
}

void DesktopMainMenuView::onClicked(QModelIndex index)
{
    if (!index.isValid())
        return;
    switch (index.row()) {
    case 0: emit searchClicked(); break;
    case 1: emit libraryClicked(); break;
    case 2: emit shuffleClicked(); break;
    case 3: emit identifyClicked(); break;
    default: break;
    }
}
