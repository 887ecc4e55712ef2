#include "desktop/look/labeled_line_edit.h"

LabeledLineEdit::LabeledLineEdit(const QString& label, const QString& valueStyle, const QString& labelStyle,
                                 int echoMode, QWidget* parent)
    : QLineEdit(parent), label_(label), valueStyle_(valueStyle), labelStyle_(labelStyle),
      echoMode_(static_cast<QLineEdit::EchoMode>(echoMode))
{
    showLabel();
    connect(this, &QLineEdit::textEdited, this, &LabeledLineEdit::onTextEdited);
    connect(this, &QLineEdit::cursorPositionChanged, this, &LabeledLineEdit::onPositionChanged);
}

void LabeledLineEdit::setValue(const QString& value)
{
    value_ = value;
    showValue();
}

void LabeledLineEdit::showLabel()
{
    setEchoMode(QLineEdit::Normal);
    setText(label_);
    setStyleSheet(labelStyle_);
}

void LabeledLineEdit::showValue()
{
    setEchoMode(echoMode_);
    setText(value_);
    setStyleSheet(valueStyle_);
}

void LabeledLineEdit::onTextEdited(const QString& text)
{
    if (!value_.isEmpty()) {
        if (!text.isEmpty()) {
            value_ = text;
        } else {
            value_.clear();
            showLabel();
        }
        return;
    }
    // The label is showing: the user typed into it or over it.
    if (text.size() > label_.size()) {
        // Keys typed in front of the label leave the label at the end: the part before it is
        // the value. A text that replaced the label (typed or pasted over it while selected)
        // is the value whole.
        if (text.endsWith(label_))
            value_ = text.left(text.size() - label_.size());
        else
            value_ = text;
        showValue();
    } else {
        showLabel();
    }
}

void LabeledLineEdit::onPositionChanged(int, int)
{
    if (value_.isEmpty())
        setCursorPosition(0);
}

void LabeledLineEdit::focusInEvent(QFocusEvent* event)
{
    const bool labelShown = value_.isEmpty();
    if (labelShown)
        showLabel();
    else
        showValue();
    QLineEdit::focusInEvent(event);
    if (labelShown)
        setCursorPosition(0);
}

void LabeledLineEdit::focusOutEvent(QFocusEvent* event)
{
    if (value_.isEmpty())
        showLabel();
    QLineEdit::focusOutEvent(event);
}
