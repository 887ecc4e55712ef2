// A label that shows its text cut with an ellipsis to the width it is given, while its size
// hint asks for the whole text.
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

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString fullText;
};
