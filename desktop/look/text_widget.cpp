#include "desktop/look/text_widget.h"

#include "desktop/look/text.h"

#include <QFontMetrics>
#include <QResizeEvent>

TextWidget::TextWidget(QWidget* parent) : QLabel(parent) {}

TextWidget::TextWidget(const QString& text, QWidget* parent) : QLabel(text, parent), fullText(text) {}

void TextWidget::setText(const QString& text)
{
    fullText = text;
    QLabel::setText(elidedText(fullText, contentsRect().width(), font()));
}

QSize TextWidget::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(fullText), metrics.height()};
}

void TextWidget::resizeEvent(QResizeEvent* event)
{
    QLabel::setText(elidedText(fullText, event->size().width(), font()));
    QLabel::resizeEvent(event);
}
