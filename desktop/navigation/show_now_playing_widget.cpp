/*
 * Lays out a caption, a picture and a separator inside a button, and can take the first two away
 * while the separator stays. Hiding also blocks the button's signals, so a hideElements must be
 * followed by a showElements before clicks are reported again.
 */
#include "desktop/navigation/show_now_playing_widget.h"

#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSpacerItem>

ShowNowPlayingWidget::ShowNowPlayingWidget(QWidget* parent)
    : Button(parent), captionLabel(new QLabel(QStringLiteral("Now Playing"), this)),
      image(new PictureWidget(QPixmap(QStringLiteral(":/now_playing_image.png")), this)),
      separator(new PictureWidget(QPixmap(QStringLiteral(":/razdelitel_now_playing.png")), this))
{
    captionLabel->setStyleSheet(look::transparent_background_sheet);
    image->setStyleSheet(look::transparent_background_sheet);
    separator->setStyleSheet(look::transparent_background_sheet);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(captionLabel, 0, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addItem(new QSpacerItem(6, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    layout->addWidget(image, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(separator, 0, Qt::AlignRight | Qt::AlignVCenter);
}

void ShowNowPlayingWidget::hideElements()
{
    captionLabel->hide();
    image->hide();
    // This silences the signals of the button itself, not only its clicks. It is a flag and not a
    // count, so one showElements undoes repeated hiding.
    blockSignals(true);
}

void ShowNowPlayingWidget::showElements()
{
    captionLabel->show();
    image->show();
    blockSignals(false);
}
