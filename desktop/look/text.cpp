#include "desktop/look/text.h"

#include <QFontMetrics>

QString oneLineText(const QString& text)
{
    QString line = text;
    for (QChar& c : line) {
        // Control characters (line feed, return, tab, the C1 range) and the separators that
        // the text layout also breaks lines at.
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return line;
}

QString elidedText(const QString& text, int width, const QFont& font)
{
    return QFontMetrics(font).elidedText(oneLineText(text), Qt::ElideRight, width);
}

int textWidth(const QString& text, const QFont& font)
{
    return QFontMetrics(font).horizontalAdvance(text);
}

QString durationText(std::int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    const std::int64_t hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
    QString text;
    if (hours > 0)
        text = QString::number(hours) + QLatin1Char(':');
    return text + QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(secs, 2, 10, QLatin1Char('0'));
}
