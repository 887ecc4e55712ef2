#include "desktop/look/text.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

namespace {

TEST(DurationText, MinutesAndSecondsWithHoursFromAnHourOn)
{
    const struct
    {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "00:00"},         {5, "00:05"},       {75, "01:15"},     {599, "09:59"},
                 {3599, "59:59"},      {3600, "1:00:00"},  {3725, "1:02:05"}, {36000 + 61, "10:01:01"},
                 {-5, "00:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(durationText(c.seconds).toStdString(), c.text) << c.seconds;
}

QString repeated(const QString& part, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += part;
    text.truncate(length);
    return text;
}

const QChar ellipsis(0x2026);

// The cut keeps whole graphemes: a surrogate pair, a letter with its marks and a flag stay
// whole, and only a grapheme longer than the limit is cut inside, between code points.
TEST(LayoutPart, CutsBetweenGraphemesAndMarksTheCut)
{
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");          // U+1F600, a surrogate pair
    const QString accent = QString::fromUtf8("e\xCC\x81");                // e and a combining acute
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"); // two regional indicators
    const QString tremolo = QString::fromUtf8("\xF0\x9D\x85\xA7");       // U+1D167, a combining mark
    const struct
    {
        const char* name;
        QString text;
        qsizetype limit;
        QString expected;
    } cases[] = {
        {"shorter", QStringLiteral("Song"), 10, QStringLiteral("Song")},
        {"as long as the limit", QStringLiteral("0123456789"), 10, QStringLiteral("0123456789")},
        {"one longer", QStringLiteral("0123456789A"), 10, QStringLiteral("0123456789") + ellipsis},
        {"a surrogate pair across the limit", QStringLiteral("012345678") + grin + QStringLiteral("xy"), 10,
         QStringLiteral("012345678") + ellipsis},
        {"a surrogate pair at the limit", QStringLiteral("01234567") + grin + QStringLiteral("xy"), 10,
         QStringLiteral("01234567") + grin + ellipsis},
        {"a letter and its mark across the limit", QStringLiteral("012345678") + accent + QStringLiteral("xy"), 10,
         QStringLiteral("012345678") + ellipsis},
        {"flags across the limit", QStringLiteral("x") + flag + flag + flag + flag, 10,
         QStringLiteral("x") + flag + flag + ellipsis},
        {"one grapheme longer than the limit", QStringLiteral("a") + repeated(tremolo, 20), 4,
         QStringLiteral("a") + tremolo + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layoutPart(c.text, c.limit), c.expected);
    }

    // A title of a million characters is cut to the limit before anything lays it out.
    const QString title = repeated(QStringLiteral("A long title "), 1000000);
    const QString part = layoutPart(title, charactersShownIn(400));
    EXPECT_LE(part.size(), charactersShownIn(400) + 1);
    EXPECT_TRUE(title.startsWith(part.chopped(1)));
    EXPECT_EQ(part.back(), ellipsis);
}

// Cutting before the layout changes nothing a row shows: every text elides to what the whole
// text on one line elides to, short or longer than the cut.
TEST(ElidedText, ShowsWhatTheWholeTextShowed)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct
    {
        const char* name;
        QString text;
    } cases[] = {
        {"empty", QString()},
        {"short", QStringLiteral("Songs")},
        {"line breaks and tabs", QStringLiteral("First line\nsecond\tthird\r\nfourth")},
        {"a title of 300", repeated(QStringLiteral("A rather long song title "), 300)},
        {"narrow letters", repeated(QStringLiteral("il.|"), 20000)},
        {"surrogate pairs", repeated(grin + QStringLiteral(" x"), 10000)},
        {"marks", repeated(QString::fromUtf8("e\xCC\x81\xCC\xA3 "), 10000)},
        {"CJK", repeated(QString::fromUtf8("\xE9\x9F\xB3\xE6\xA5\xBD"), 10000)},
        {"right to left", repeated(QString::fromUtf8("\xD7\xA9\xD7\x99\xD7\xA8 "), 10000)},
    };
    for (const auto& c : cases) {
        for (int width : {0, 12, 150, 317, 1000, 2500}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
            EXPECT_EQ(elidedText(c.text, width, font),
                      QFontMetrics(font).elidedText(oneLineText(c.text), Qt::ElideRight, width));
        }
    }
}

// A text that would fit however long it is (characters that draw nothing) is still laid out
// only up to its cut, and shows as cut.
TEST(ElidedText, LaysOutOnlyTheCutOfAMillionCharacters)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    const QString invisible = QString(1000000, QChar(0x200B)) + QStringLiteral("end");
    const QString shown = elidedText(invisible, 300, font);
    EXPECT_LE(shown.size(), charactersShownIn(300) + 1);
    EXPECT_EQ(shown.back(), ellipsis);
}

} // namespace
