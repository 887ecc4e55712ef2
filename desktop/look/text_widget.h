// A label that shows its text on one line, cut with an ellipsis to the width it is given, while
// its size hints ask for the whole text (of a text longer than the widest line, its start). The
// text is plain: no markup is read from it.
#pragma once

#include <QLabel>
#include <QString>

class TextWidget : public QLabel
{
    Q_OBJECT

public:
    explicit TextWidget(QWidget* parent = nullptr);
    TextWidget(const QString& text, QWidget* parent = nullptr);

    // Stores the whole text and shows as much of it as the width allows.
    void setText(const QString& text);
    // The whole text; QLabel::text() is what the label shows now.
    const QString& getFullText() const { return fullText; }

    // Both ask for the whole text, so a layout gives it back its room after a squeeze.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The part of the text that is laid out at most: as much as a line across all screens can
    // show, on one line.
    QString widestPart() const;

    QString fullText;
    // The hint's width for the font it was measured in; measured again after a change of either.
    mutable QFont hintFont;
    mutable int hintWidth = -1;
};
