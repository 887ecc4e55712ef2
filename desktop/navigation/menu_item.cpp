/*
 * Draws the rows of a fixed menu and keeps them in a list model. The model owns its entries until
 * its destructor deletes them, and answers a request for a row's display value with a fresh copy
 * that the receiver must delete. Whether a row is faded is worked out at each paint from its mood
 * flag and the mood manager's current state, so nothing in the model has to change when moods
 * arrive or go.
 */
#include "desktop/navigation/menu_item.h"

#include "core/player/mood_manager.h"
#include "desktop/look/colours.h"
#include "desktop/look/text.h"

#include <QLinearGradient>
#include <QPainter>

MenuItem::MenuItem() = default;

MenuItem::MenuItem(const QString& text, const QPixmap& picture, const QPixmap& selectedPicture, int moodFlag)
    : text(text), picture(picture), selectedPicture(selectedPicture), moodFlag(moodFlag)
{
}

// A QObject cannot be copied, so the base is built afresh and only these fields are carried over.
// A field added to the class must be added here too, or painted copies will lack it.
MenuItem::MenuItem(const MenuItem& other)
    : Item(), text(other.text), picture(other.picture), selectedPicture(other.selectedPicture),
      moodFlag(other.moodFlag)
{
}

bool MenuItem::isFaded() const
{
    return moodFlag != 0 && core2::mood_manager::instance().is_empty();
}

void MenuItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&)
{
    const bool faded = isFaded();
    const bool selected = isSelected(option);
    const QRect& r = option.rect;
    painter->save();
    if (selected && !faded) {
        QLinearGradient gradient(r.left(), r.top(), r.left(), r.top() + r.height());
        gradient.setColorAt(0, look::item_selected_top);
        gradient.setColorAt(1, look::item_selected_bottom);
        painter->fillRect(r, gradient);
    }
    paintSeparator(painter, option, faded);

    QFont font = painter->font();
    font.setPointSize(11);
    painter->setFont(font);

    const QRect iconRect(r.left() + 20, r.top() + (r.height() - picture.height()) / 2, picture.width(),
                         picture.height());
    // The text starts 25 pixels after the icon's end: with a row at x 0 and an icon 40 wide, the
    // icon covers 20 to 59 and the text starts at 85.
    const QRect textRect(QPoint(r.left() + picture.width() + 45, r.top()), QPoint(r.right(), r.bottom()));
    if (faded) {
        painter->setPen(look::menu_item_disabled_text);
        painter->drawPixmap(iconRect, picture);
        painter->fillRect(iconRect, look::menu_item_disabled_icon_cover);
    } else {
        painter->setPen(selected ? look::item_text_selected : look::item_first_line);
        painter->drawPixmap(iconRect, selected ? selectedPicture : picture);
    }
    painter->drawText(textRect, Qt::AlignVCenter, elidedText(text, textRect.width(), font));
    painter->restore();
}

MenuModel::MenuModel(QObject* parent) : QAbstractListModel(parent) {}

MenuModel::~MenuModel()
{
    for (MenuItem* entry : entries)
        delete entry;
}

int MenuModel::rowCount(const QModelIndex&) const
{
    return static_cast<int>(entries.size());
}

QVariant MenuModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return {};
    return QVariant::fromValue(static_cast<QObject*>(item(index)));
}

QMap<int, QVariant> MenuModel::itemData(const QModelIndex&) const
{
    return {};
}

MenuItem* MenuModel::item(const QModelIndex& index) const
{
    return new MenuItem(*entry(index.row()));
}

void MenuModel::append(MenuItem* newEntry)
{
    const int row = rowCount();
    // Qt must be told of the new row before the vector grows, and its number is the size before
    // the push.
    beginInsertRows(QModelIndex(), row, row);
    entries.push_back(newEntry);
    endInsertRows();
}
