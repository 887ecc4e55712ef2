// Text helpers of the painting code: a text cut to a width, and a text's width.
#pragma once

#include <QFont>
#include <QString>

// The text shortened at its right end with an ellipsis so that it fits `width` pixels in
// `font`.
QString elidedText(const QString& text, int width, const QFont& font);

// The text's width in pixels in `font`.
int textWidth(const QString& text, const QFont& font);
