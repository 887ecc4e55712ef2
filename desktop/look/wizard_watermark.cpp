#include "desktop/look/wizard_watermark.h"

#include "desktop/look/styles.h"

#include <QEvent>
#include <QLayout>
#include <QPainter>

WizardWatermark::WizardWatermark(QWidget* parent) : QWidget(parent), m_picture(look::wizard_watermark)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize WizardWatermark::sizeHint() const
{
    return minimumSizeHint();
}

QSize WizardWatermark::minimumSizeHint() const
{
    return m_picture.deviceIndependentSize().toSize();
}

bool WizardWatermark::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        fillColumn();
    return QWidget::event(event);
}

// The wizard lays its side widget inside the watermark column with the style's margins; they
// would leave a frame of the column's own background around the picture.
void WizardWatermark::fillColumn()
{
    if (QWidget* column = parentWidget())
        if (QLayout* layout = column->layout())
            layout->setContentsMargins(0, 0, 0, 0);
}

void WizardWatermark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // What the picture leaves clear shows the column's own background, as it would beneath it.
    painter.fillRect(rect(), palette().base());
    if (m_picture.isNull())
        return;
    const QSize picture = m_picture.deviceIndependentSize().toSize();
    painter.drawPixmap(QRect(QPoint(0, 0), picture), m_picture);
    const QRect bottomRow(0, m_picture.height() - 1, m_picture.width(), 1);
    if (height() > picture.height())
        painter.drawPixmap(QRect(0, picture.height(), picture.width(), height() - picture.height()),
                           m_picture, bottomRow);
}
