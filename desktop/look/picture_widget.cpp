/*
 * Shows a pixmap through a child label and gives the pixmap's size as the size hint.
 */
#include "desktop/look/picture_widget.h"

#include <QHBoxLayout>
#include <QLabel>

PictureWidget::PictureWidget(QWidget* parent) : QFrame(parent), label(new QLabel(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label, 0, Qt::AlignCenter);
}

PictureWidget::PictureWidget(const QPixmap& picture, QWidget* parent) : PictureWidget(parent)
{
    setPicture(picture);
}

void PictureWidget::setPicture(const QPixmap& picture)
{
    this->picture = picture;
    label->setPixmap(picture);
    // The hint depends on the picture, so the surrounding layout has to ask for it again.
    updateGeometry();
}

QSize PictureWidget::sizeHint() const
{
    // Without a picture the frame's own hint applies.
    if (picture.isNull())
        return QFrame::sizeHint();
    return picture.size();
}
