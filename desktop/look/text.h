// Text helpers of the painting code: a name on one line, a text cut to a width, a text's
// width, and a duration as shown.
#pragma once

#include <QFont>
#include <QString>

#include <cstdint>

// A name as a row or caption draws it: on one line, with every line break, tab and other
// control character shown as a space. Only the drawing changes; the name itself stays as
// stored.
QString oneLineText(const QString& text);

// The text on one line (oneLineText), shortened at its right end with an ellipsis so that it
// fits `width` pixels in `font`. Every row, caption and player text that shows a name draws it
// through this.
QString elidedText(const QString& text, int width, const QFont& font);

// The text's width in pixels in `font`.
int textWidth(const QString& text, const QFont& font);

// A duration as lists and the player show it: "mm:ss", or "h:mm:ss" from an hour on. Less
// than nothing (a damaged record) shows as "00:00".
QString durationText(std::int64_t seconds);
