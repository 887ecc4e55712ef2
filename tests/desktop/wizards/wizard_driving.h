// Helpers of the wizard tests: the fields and labels of a page by their text, and a shot
// of a widget when screens are asked for.
#pragma once

#include "desktop/look/labeled_line_edit.h"

#include <QLabel>
#include <QWidget>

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
