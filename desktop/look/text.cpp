#include "desktop/look/text.h"

#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include <algorithm>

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

qsizetype charactersShownIn(int width)
{
    return qsizetype(std::max(width, 0)) * 2 + 64;
}

QString layoutPart(const QString& text, qsizetype limit)
{
    limit = std::max<qsizetype>(limit, 2);
    if (text.size() <= limit)
        return text;
    // The boundary rules look at the characters on both sides of the cut, and the pairs of
    // regional indicators back to the start: the finder reads the start and a few after it.
    const qsizetype context = std::min<qsizetype>(text.size(), limit + 32);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.constData(), context);
    graphemes.setPosition(limit);
    qsizetype cut = limit;
    if (!graphemes.isAtBoundary()) {
        const qsizetype before = graphemes.toPreviousBoundary();
        if (before > 0)
            cut = before;
        else if (text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate())
            --cut; // one grapheme longer than the limit: cut between its code points
    }
    return text.left(cut) + QChar(0x2026);
}

QString elidedText(const QString& text, int width, const QFont& font)
{
    // Only the start that a line this wide could show is laid out. A cut text ends in an
    // ellipsis, so that it shows as cut even in the rare case that its start fits the width.
    return QFontMetrics(font).elidedText(oneLineText(layoutPart(text, charactersShownIn(width))), Qt::ElideRight,
                                         width);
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
