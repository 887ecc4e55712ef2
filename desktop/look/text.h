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

// A text from outside (a tag, a playlist's name, an answer of the service) can be of any
// length, and laying a text out takes time in proportion to all of it, however little shows.
// The characters a line `width` pixels wide can show at most: no character that takes room on
// a line is narrower than half a pixel, and a few more are kept for the marks that join the
// last ones. (A text of characters that take no room at all shows cut earlier.)
qsizetype charactersShownIn(int width);

// The part of the text that is laid out: the text itself when it has at most `limit`
// characters, else its start of at most `limit` (at least two) characters followed by an
// ellipsis. The cut falls between two graphemes (a letter stays with its marks, a surrogate
// pair whole) where the text allows; only a single grapheme longer than the limit is cut
// inside, between code points. What is stored is never cut: only what is drawn.
QString layoutPart(const QString& text, qsizetype limit);

// The text on one line (oneLineText), shortened at its right end with an ellipsis so that it
// fits `width` pixels in `font`. Every row, caption and player text that shows a name draws it
// through this.
QString elidedText(const QString& text, int width, const QFont& font);

// The text's width in pixels in `font`.
int textWidth(const QString& text, const QFont& font);

// A duration as lists and the player show it: "mm:ss", or "h:mm:ss" from an hour on. Less
// than nothing (a damaged record) shows as "00:00".
QString durationText(std::int64_t seconds);
