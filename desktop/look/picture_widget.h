// One picture, centred in a frame.
#pragma once

#include <QFrame>
#include <QPixmap>

// Keeps a pixmap and the child label that displays it; setPicture replaces both together, and the
// size hint follows the pixmap.
class QLabel;

class PictureWidget : public QFrame
{
    Q_OBJECT

public:
    explicit PictureWidget(QWidget* parent = nullptr);
    PictureWidget(const QPixmap& picture, QWidget* parent = nullptr);

    void setPicture(const QPixmap& picture);
    const QPixmap& getPicture() const { return picture; }

    QSize sizeHint() const override;

private:
    QLabel* label = nullptr;
    QPixmap picture;
};
