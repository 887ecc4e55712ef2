// A one-line field that shows its own label inside, in the label style, for as long as it
// holds no value. Callers read value(), never text().
#pragma once

#include <QLineEdit>
#include <QString>

class LabeledLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    LabeledLineEdit(const QString& label, const QString& valueStyle, const QString& labelStyle,
                    int echoMode = QLineEdit::Normal, QWidget* parent = nullptr);

    QString value() const { return value_; }
    // Stores the value and shows it, also when it is empty.
    void setValue(const QString& value);

    void showLabel();
    void showValue();

    const QString& label() const { return label_; }

protected slots:
    void onTextEdited(const QString& text);
    void onPositionChanged(int, int);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString label_;
    QString value_;
    QString valueStyle_;
    QString labelStyle_;
    QLineEdit::EchoMode echoMode_;
};
