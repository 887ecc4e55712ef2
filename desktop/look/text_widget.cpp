#include "desktop/look/text_widget.h"

#include "desktop/look/text.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QScreen>

#include <cmath>

// The captions are names from tags, files and playlists: shown as their characters, never as
// markup that could draw or load anything.
TextWidget::TextWidget(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

TextWidget::TextWidget(const QString& text, QWidget* parent) : QLabel(parent), fullText(text)
{
    setTextFormat(Qt::PlainText);
    // Until its first resize the label shows at most what the widest line could.
    QLabel::setText(widestPart());
}

QString TextWidget::widestPart() const
{
    const int widest = screen() != nullptr ? screen()->virtualSize().width() : 8192;
    return oneLineText(layoutPart(fullText, charactersShownIn(widest)));
}

void TextWidget::setText(const QString& text)
{
    fullText = text;
    hintWidth = -1;
    QLabel::setText(elidedText(fullText, contentsRect().width(), font()));
}

QSize TextWidget::sizeHint() const
{
    // The advance rounded up: rounded to the nearest pixel it can fall short of the text, and
    // the text would then be cut at the very width it asked for.
    if (hintWidth < 0 || hintFont != font()) {
        hintFont = font();
        hintWidth = static_cast<int>(std::ceil(QFontMetricsF(hintFont).horizontalAdvance(widestPart())));
    }
    return {hintWidth, QFontMetrics(font()).height()};
}

QSize TextWidget::minimumSizeHint() const
{
    // The whole text too, not the cut text shown now: once squeezed for a moment, the label
    // would otherwise keep asking only for its ellipsis. A caption that may be cut sets a
    // minimum width of its own.
    return {sizeHint().width(), QLabel::minimumSizeHint().height()};
}

void TextWidget::resizeEvent(QResizeEvent* event)
{
    QLabel::setText(elidedText(fullText, event->size().width(), font()));
    QLabel::resizeEvent(event);
}
