/*
 * Paints what list rows share, taking place and selection state from the style option and keeping
 * no state between calls. The selection background fills the whole row, so it has to be painted
 * before the separators, the count and the row's own content.
 */
#include "desktop/lists/item.h"

#include "desktop/look/colours.h"
#include "desktop/look/text.h"

#include <QLinearGradient>
#include <QPainter>
#include <QStyle>

bool Item::isSelected(const QStyleOptionViewItem& option)
{
    return option.state.testFlag(QStyle::State_Selected);
}

void Item::paintSelectionBackground(QPainter* painter, const QStyleOptionViewItem& option)
{
    if (!isSelected(option))
        return;
    const QRect& r = option.rect;
    // QRect::bottom() is the last pixel row, hence the 1: a row at top 0, 40 high, runs from 0 to
    // 40.
    QLinearGradient gradient(r.left(), r.top(), r.left(), r.bottom() + 1);
    gradient.setColorAt(0, look::item_selected_top);
    gradient.setColorAt(1, look::item_selected_bottom);
    painter->fillRect(r, gradient);
}

QString Item::orUnknown(const std::string& utf8)
{
    QString text = QString::fromStdString(utf8);
    return text.isEmpty() ? QStringLiteral("<unknown>") : text;
}

void Item::paintSeparator(QPainter* painter, const QStyleOptionViewItem& option, bool keepUnselectedColour)
{
    const QRect& r = option.rect;
    painter->save();
    // One crisp pixel line each: antialiasing would spread them over two rows.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(isSelected(option) && !keepUnselectedColour ? look::item_separator_upper_selected
                                                                 : look::item_separator_upper);
    // The lines take the row's last two pixel rows: 38 and 39 in that example.
    painter->drawLine(r.left(), r.bottom() - 1, r.right() + 1, r.bottom() - 1);
    painter->setPen(look::item_separator_lower);
    painter->drawLine(r.left(), r.bottom(), r.right() + 1, r.bottom());
    painter->restore();
}

int Item::paintCounter(QPainter* painter, const QStyleOptionViewItem& option, int count)
{
    // Only the font is put back at the end; pen, brush and render hints stay as set here.
    const QFont remembered = painter->font();
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform,
                            true);
    const QString text = QString::number(count);
    QFont font = painter->font();
    font.setPointSize(8);
    painter->setFont(font);
    const int w = textWidth(text, font);

    const QRect& r = option.rect;
    // Centres the bubble: top 0 and bottom 39 give (39 - 15) / 2 = 12.
    const int top = r.top() + (r.bottom() - r.top() - 15) / 2;
    // In a row from x 0 to 199, a number 14 wide gives 170 to 199, moved left by 9 to 161 to 190.
    const QRect bubble =
        QRect(QPoint(r.right() - w - 15, top), QPoint(r.right(), top + 15)).translated(-(r.left() + 9), 0);
    painter->setPen(look::count_badge_fill);
    painter->setBrush(look::count_badge_fill);
    painter->drawRoundedRect(bubble, 8.0, 8.0, Qt::AbsoluteSize);
    painter->setPen(look::count_badge_number);
    painter->drawText(bubble, Qt::AlignHCenter | Qt::AlignVCenter, text);

    painter->setFont(remembered);
    // For that number 50, so text ending at 149 stays 11 pixels clear of the bubble.
    return w + 36;
}
