// The button left of the breadcrumb that leads back to the player page. While the player
// page is shown it shows only its separator and sends no clicks.
#pragma once

#include "desktop/look/button.h"

class PictureWidget;
class QLabel;

class ShowNowPlayingWidget : public Button
{
    Q_OBJECT

public:
    explicit ShowNowPlayingWidget(QWidget* parent = nullptr);

    QLabel* caption() const { return captionLabel; }
    PictureWidget* picture() const { return image; }
    PictureWidget* separatorPicture() const { return separator; }

public slots:
    void hideElements();
    void showElements();

private:
    QLabel* captionLabel;
    PictureWidget* image;
    PictureWidget* separator;
};
