// Text helpers of the painting code: a text cut to a width, a text's width, and a
// duration as shown.
#pragma once

#include <QFont>
#include <QString>

#include <cstdint>

// The text shortened at its right end with an ellipsis so that it fits `width` pixels in
// `font`.
QString elidedText(const QString& text, int width, const QFont& font);

// The text's width in pixels in `font`.
int textWidth(const QString& text, const QFont& font);

// A duration as lists and the player show it: "mm:ss", or "h:mm:ss" from an hour on. Less
// than nothing (a damaged record) shows as "00:00".
QString durationText(std::int64_t seconds);
