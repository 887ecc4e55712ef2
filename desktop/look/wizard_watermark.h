// The side picture of a wizard, at the full height of the pages beside it.
#pragma once

#include <QPixmap>
#include <QWidget>

// Set as a wizard's side widget, it covers the watermark column from the top down to the
// button bar, however tall the pages make it: the picture is drawn at its own size at the top
// and its bottom row is continued below it. The column is at least the picture's size, as it
// is with the pages' own watermark (which it covers).
class WizardWatermark : public QWidget
{
    Q_OBJECT

public:
    explicit WizardWatermark(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fillColumn();

    QPixmap m_picture;
};
