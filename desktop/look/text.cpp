#include "desktop/look/text.h"

#include <QFontMetrics>

QString elidedText(const QString& text, int width, const QFont& font)
{
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
}

int textWidth(const QString& text, const QFont& font)
{
    return QFontMetrics(font).horizontalAdvance(text);
}
