/*
 * Centres an animated icon and a caption between two stretches, and shows them only between
 * syncStarted and syncFinished. The frame itself is not hidden, only its two labels. The slots set
 * a state and keep no count, so a single finish ends the display however many starts came before
 * it.
 */
#include "desktop/navigation/sync_info_widget.h"

#include "desktop/look/styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>

SyncInfoWidget::SyncInfoWidget(QWidget* parent)
    : QFrame(parent), movie(new QMovie(QStringLiteral(":/SYNC_icon_animation.gif"), QByteArray(), this)),
      movieLabel(new QLabel(this)), textLabel(new QLabel(QStringLiteral("Syncing..."), this))
{
    setObjectName(QStringLiteral("SyncInfoWidget"));
    setStyleSheet(look::sync_info_sheet);
    movie->stop();
    movieLabel->setMovie(movie);
    movieLabel->setStyleSheet(look::sync_animation_label_sheet);
    movieLabel->hide();
    textLabel->setStyleSheet(look::sync_text_label_sheet);
    textLabel->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addStretch();
    layout->addWidget(movieLabel);
    layout->addWidget(textLabel);
    layout->addStretch();
}

void SyncInfoWidget::syncStarted()
{
    movie->start();
    movieLabel->show();
    textLabel->show();
}

void SyncInfoWidget::syncFinished()
{
    // Hiding the label would not stop the movie, which would go on producing frames unseen.
    movie->stop();
    movieLabel->hide();
    textLabel->hide();
}
