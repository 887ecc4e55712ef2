// Helpers of the wizard tests: the fields and labels of a page by their text, and a shot
// of a widget when screens are asked for.
#pragma once

#include "desktop/look/labeled_line_edit.h"
#include "desktop/look/styles.h"

#include <QImage>

#include <QLabel>
#include <QPainter>
#include <QWidget>
#include <QWizard>
#include <algorithm>

inline LabeledLineEdit* field(QWidget* page, const QString& label)
{
    for (auto* candidate : page->findChildren<LabeledLineEdit*>())
        if (candidate->label() == label)
            return candidate;
    return nullptr;
}

// The page's error label (the one in the error colour).
inline QLabel* error_label(QWidget* page)
{
    for (auto* candidate : page->findChildren<QLabel*>())
        if (candidate->styleSheet().contains("#cc0000"))
            return candidate;
    return nullptr;
}

inline QLabel* label_with(QWidget* page, const QString& text)
{
    for (auto* candidate : page->findChildren<QLabel*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

// The first row, from the top, where the wizard's side column stops showing its picture
// before the button bar (the picture's bottom row continues below the picture itself), or -1
// when the picture runs down to the bar.
inline int side_picture_gap(QWizard& wizard)
{
    // The picture as it shows over the column's background.
    QImage picture(QImage(look::wizard_watermark).size(), QImage::Format_RGB32);
    picture.fill(wizard.palette().color(QPalette::Base));
    QPainter(&picture).drawImage(0, 0, QImage(look::wizard_watermark));
    const QImage shot = wizard.grab().toImage();
    // The pages' frame ends where the button bar begins.
    const QWidget* frame = wizard.currentPage()->parentWidget();
    const int bar = frame->mapTo(&wizard, QPoint(0, frame->height())).y();
    for (int y = 0; y < bar; ++y)
        for (int x : {0, picture.width() / 2, picture.width() - 1}) {
            if (picture.pixel(x, std::min(y, picture.height() - 1)) != (shot.pixel(x, y) | 0xff000000u))
                return y;
        }
    return -1;
}
