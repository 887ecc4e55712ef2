// Draws the interface's pictures into a folder and writes the resource file that lists them.
// Usage: tavrolinde_image_generator OUTPUT_FOLDER FFMPEG_PROGRAM
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTextStream>
#include <QPainterPath>
#include <QLinearGradient>
#include <QRadialGradient>
#include <QConicalGradient>
#include <QFont>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The name is both the key by which draw() chooses the drawing and the stem of the PNG file; the
// sizes are in pixels.
struct picture
{
    const char* name;
    int width, height;
};

// The table drives the whole run: main() draws, saves and lists the entries in this order. A new
// name also needs a branch in draw(), or the run stops there with an error. Several drawings use
// fixed coordinates made for the sizes given here, so changing a size may mean changing its
// drawing too.
const std::vector<picture>& pictures()
{
    static const std::vector<picture> all = {
        {"default_artwork", 100, 100}, {"NP_CD", 300, 300},
        {"BC_albums", 18, 18}, {"BC_artists", 18, 18}, {"BC_identify", 18, 18}, {"BC_identify_history", 18, 18},
        {"BC_library", 18, 18}, {"BC_playlists", 18, 18}, {"BC_search", 18, 18}, {"BC_shuffle", 18, 18},
        {"BC_similar_to", 18, 18}, {"BC_songs", 18, 18},
        {"BC_separator", 12, 29}, {"BC_separator_over_end", 12, 29}, {"BC_separator_down_end", 12, 29},
        {"BC_separator_over_beginning", 12, 29}, {"BC_separator_down_beginning", 12, 29},
        {"BC_tail_normal", 8, 29}, {"tail_over", 8, 29}, {"tail_down", 8, 29},
        {"now_playing_image", 10, 12}, {"razdelitel_now_playing", 2, 29},
        {"MM_search", 36, 36}, {"MM_library", 36, 36}, {"MM_shuffle", 36, 36}, {"MM_identify", 36, 36},
        {"LM_songs", 48, 48}, {"LM_songs_down", 48, 48}, {"LM_artists", 48, 48}, {"LM_artists_down", 48, 48},
        {"LM_albums", 48, 48}, {"LM_albums_down", 48, 48}, {"LM_playlists", 48, 48}, {"LM_playlists_down", 48, 48},
        {"LM_tavrolinde_shuffle", 48, 48}, {"LM_tavrolinde_shuffle_down", 48, 48},
        {"LM_similar_to", 48, 48}, {"LM_similar_to_down", 48, 48}, {"LM_random", 48, 48}, {"LM_random_down", 48, 48},
        {"LM_artists_small", 36, 36}, {"LM_artists_small_down", 36, 36},
        {"SYNC_download_song", 12, 12}, {"SYNC_download_song_down", 12, 12},
        {"CTRL_prev", 36, 36}, {"CTRL_prev_down", 36, 36}, {"CTRL_play", 36, 36}, {"CTRL_play_down", 36, 36},
        {"CTRL_pause", 36, 36}, {"CTRL_pause_down", 36, 36}, {"CTRL_next", 36, 36}, {"CTRL_next_down", 36, 36},
        {"BM_playlists_create", 22, 22}, {"BM_playlists_create_down", 22, 22},
        {"BM_playlist_copy", 22, 22}, {"BM_playlist_copy_down", 22, 22},
        {"BM_playlist_delete_playlist", 22, 22}, {"BM_playlist_delete_playlist_down", 22, 22},
        {"BM_playlist_rename", 22, 22}, {"BM_playlist_rename_down", 22, 22},
        {"BM_playlist_delete_song", 22, 22}, {"BM_playlist_delete_song_down", 22, 22},
        {"BM_playlist_add_songs", 22, 22}, {"BM_playlist_add_songs_down", 22, 22},
        {"TB_minimize_normal", 16, 16}, {"TB_minimize_pressed", 16, 16}, {"TB_minimize_hover", 16, 16},
        {"TB_maximize_normal", 16, 16}, {"TB_maximize_pressed", 16, 16}, {"TB_maximize_hover", 16, 16},
        {"TB_close_normal", 16, 16}, {"TB_close_pressed", 16, 16}, {"TB_close_hover", 16, 16},
        {"TB_menu_normal", 16, 16}, {"TB_menu_pressed", 16, 16}, {"TB_menu_hover", 16, 16},
        {"NP_song", 16, 16}, {"NP_artist", 16, 16}, {"NP_album", 16, 16},
        {"song-info-button-hover", 5, 27}, {"song-info-button-hover-start", 5, 27}, {"song-info-button-hover-end", 5, 27},
        {"slider-knob", 16, 16}, {"slider-start", 8192, 16}, {"slider-end", 8192, 16},
        {"controls-repeat_off", 24, 24}, {"controls-repeat_on", 24, 24}, {"controls-repeat_once", 24, 24},
        {"controls-shuffle_off", 24, 24}, {"controls-shuffle_on", 24, 24}, {"controls-shuffle_smart", 24, 24},
        {"controls-shuffle_like", 24, 24},
        {"CAP_identify", 182, 182}, {"CAP_recording", 182, 182}, {"CAP_identifying", 182, 182},
        {"CAP_history", 16, 16}, {"CAP_history_down", 16, 16},
        {"search-box-template", 60, 19},
        {"wizard-button-box-template", 40, 24}, {"wizard-button-box-template-pressed", 40, 24},
        {"wizard-button-box-template-hover", 40, 24},
        {"wizard-line-edit-box-template", 40, 30},
        {"wizard-checkbox-empty", 24, 25}, {"wizard-checkbox-filled", 24, 25},
        {"wizard-watermark", 164, 314}, {"wizard-sync-picture", 200, 150},
    };
    return all;
}

// ---- Palette of the style sheets ----
const QColor blue_light(0x87, 0xCD, 0xF3);   // selected gradient, top
const QColor blue_deep(0x00, 0x8E, 0xCE);    // selected gradient, bottom
const QColor blue_link(0x00, 0x8B, 0xC8);    // history text, icons on light pages
const QColor blue_title(0x51, 0xbb, 0xf3);   // wizard titles, highlights on dark
const QColor page_blue(0xE9, 0xF5, 0xFF);    // list pages
const QColor dark_text(0x33, 0x33, 0x33);
const QColor grey_icon(0x4a, 0x4a, 0x4a);
const QColor light_icon(0xE0, 0xE0, 0xE0);   // main menu (on #444444)
const QColor player_icon(0xCF, 0xCF, 0xCF);  // player controls (on #242324)
const QColor sync_grey(0x71, 0x71, 0x71);

QImage canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so without this fill the parts that no drawing touches
    // would hold garbage.
    image.fill(Qt::transparent);
    return image;
}

// A painter that starts out smoothing edges and drawing no outlines. Code that wants an outline
// sets a pen itself, and shapes drawn before that are filled only.
struct brush_painter : QPainter
{
    explicit brush_painter(QImage* image) : QPainter(image)
    {
        setRenderHint(QPainter::Antialiasing);
        setRenderHint(QPainter::SmoothPixmapTransform);
        setPen(Qt::NoPen);
    }
};

// The two heights are painter coordinates, not fractions of the shape being filled. Above `top`
// and below `bottom` the end colours simply continue.
QLinearGradient vertical(qreal top, qreal bottom, const QColor& from, const QColor& to)
{
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return gradient;
}

// Round caps reach half the pen width past both ends of a line, so the glyphs keep their end
// points that far inside the square.
QPen line_pen(const QColor& colour, qreal width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// ---- Glyphs, each drawn into the square r in one colour ----
void note(QPainter& p, const QRectF& r, const QColor& c)
{
    // Coordinates here, and in the other glyphs that define u, lie on a grid of 16 by 16 cells,
    // with u the size of one cell. In a square 32 pixels wide u is 2, and the stem of 1.4 cells
    // becomes 2.8 pixels wide. The height is not consulted, so r has to be square.
    const qreal u = r.width() / 16.0;
    // Saving and restoring leaves the caller's pen, brush and transformation as they were, which
    // lets glyphs be drawn one after another with the same painter.
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.save();
    // The origin moves to the centre of the note's head first, so that the rotation tilts the head
    // in place instead of swinging it round the corner of the square.
    p.translate(5.0 * u, 12.5 * u);
    p.rotate(-20);
    p.drawEllipse(QRectF(-3.0 * u, -2.2 * u, 6.0 * u, 4.4 * u));
    p.restore();
    p.drawRect(QRectF(7.2 * u, 2.0 * u, 1.4 * u, 10.5 * u));
    QPainterPath flag;
    // The flag starts on the right edge of the stem: 7.2 + 1.4 = 8.6.
    flag.moveTo(8.6 * u, 2.0 * u);
    flag.cubicTo(9.5 * u, 4.5 * u, 13.5 * u, 5.0 * u, 12.0 * u, 9.5 * u);
    flag.cubicTo(12.3 * u, 6.8 * u, 10.5 * u, 6.0 * u, 8.6 * u, 5.6 * u);
    flag.closeSubpath();
    p.drawPath(flag);
    p.restore();
}

void two_notes(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (qreal x : {4.0, 12.0}) {
        p.save();
        // The right head sits 1.5 cells higher than the left one, the same difference as between
        // the tops of the stems, so the pair slants evenly.
        p.translate(x * u - 1.6 * u, (x < 8 ? 12.8 : 11.3) * u);
        p.rotate(-20);
        p.drawEllipse(QRectF(-2.4 * u, -1.8 * u, 4.8 * u, 3.6 * u));
        p.restore();
    }
    // Both stems are 9.3 cells long and end level with the centres of their heads: 3.5 + 9.3 =
    // 12.8 and 2.0 + 9.3 = 11.3.
    p.drawRect(QRectF(3.6 * u, 3.5 * u, 1.3 * u, 9.3 * u));
    p.drawRect(QRectF(11.6 * u, 2.0 * u, 1.3 * u, 9.3 * u));
    // The beam runs from the left edge of the left stem, 3.6, to the right edge of the right one,
    // 11.6 + 1.3 = 12.9. It is 2.4 cells thick at both ends.
    QPolygonF beam({QPointF(3.6 * u, 3.5 * u), QPointF(12.9 * u, 2.0 * u), QPointF(12.9 * u, 4.4 * u),
                    QPointF(3.6 * u, 5.9 * u)});
    p.drawPolygon(beam);
    p.restore();
}

void person(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(5.0 * u, 1.5 * u, 6.0 * u, 6.0 * u));
    QPainterPath body;
    body.moveTo(2.0 * u, 15.0 * u);
    // The control points at height 9 pull the curve up only part of the way: its top is at (15 + 3
    // * 9 + 3 * 9 + 15) / 8 = 10.5, which leaves 3 cells between the shoulders and the head ending
    // at 7.5.
    body.cubicTo(2.0 * u, 9.0 * u, 14.0 * u, 9.0 * u, 14.0 * u, 15.0 * u);
    body.closeSubpath();
    p.drawPath(body);
    p.restore();
}

void disc(QPainter& p, const QRectF& r, const QColor& c)
{
    const QPointF centre = r.center();
    const qreal radius = r.width() * 0.45;
    QPainterPath path;
    // With the odd-even rule the small inner circle becomes a hole that shows what lies behind the
    // disc.
    path.setFillRule(Qt::OddEvenFill);
    path.addEllipse(centre, radius, radius);
    path.addEllipse(centre, radius * 0.22, radius * 0.22);
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(path);
    p.setBrush(Qt::NoBrush);
    QColor groove = c;
    groove.setAlpha(0);
    // In this mode the pen takes opacity away instead of adding colour: alpha 110 of 255 removes
    // about 43 percent, so the groove suits whatever colour the disc has. It works on everything
    // the image already holds under the ring, not just on the disc, and restore() below ends it.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    // The groove is a fortieth of the width, 2 pixels for a disc of 80, but at least 0.8, which
    // applies below a width of 32.
    p.setPen(QPen(QColor(0, 0, 0, 110), qMax<qreal>(0.8, r.width() / 40.0)));
    p.drawEllipse(centre, radius * 0.62, radius * 0.62);
    p.restore();
}

void list_lines(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 4; ++i) {
        // The four rows start at 2.5, 5.8, 9.1 and 12.4 cells. The bar is 1.6 high against the
        // dot's 2.0, so the 0.2 added to it below centres it on the dot.
        const qreal y = (2.5 + i * 3.3) * u;
        p.drawEllipse(QRectF(1.0 * u, y, 2.0 * u, 2.0 * u));
        p.drawRoundedRect(QRectF(4.5 * u, y + 0.2 * u, 10.5 * u, 1.6 * u), 0.6 * u, 0.6 * u);
    }
    p.restore();
}

void playlist(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(1.0 * u, (2.5 + i * 3.5) * u, (i == 2 ? 6.5 : 9.0) * u, 1.8 * u), 0.6 * u, 0.6 * u);
    p.restore();
    // Drawn after restore() because r is in the caller's coordinates; before it, the offset of r
    // would count twice. The third bar is shortened to end at 7.5 cells, and the note's head
    // begins at about 16 * 0.42 + 2 * 0.6 = 7.9, so the two stay apart.
    note(p, QRectF(r.x() + r.width() * 0.42, r.y() + r.height() * 0.38, r.width() * 0.6, r.height() * 0.6), c);
}

void magnifier(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setBrush(Qt::NoBrush);
    p.setPen(line_pen(c, 2.0 * u));
    p.drawEllipse(QRectF(2.0 * u, 2.0 * u, 8.0 * u, 8.0 * u));
    p.setPen(line_pen(c, 2.8 * u));
    // The handle starts where the ring ends on the diagonal: the centre is at 6 and the outer
    // radius is 4 + 1 = 5, which gives 6 + 5 * 0.707, about 9.5.
    p.drawLine(QPointF(9.6 * u, 9.6 * u), QPointF(14.0 * u, 14.0 * u));
    p.restore();
}

// The tip lands exactly on `tip`, and the base lies `size` behind it, 1.4 times `size` wide. Angle
// 0 points right and angles grow clockwise, because y runs downwards: 90 points down and 180 left.
void arrow_head(QPainter& p, QPointF tip, qreal angle_degrees, qreal size, const QColor& c)
{
    p.save();
    p.translate(tip);
    p.rotate(angle_degrees);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(QPolygonF({QPointF(0, 0), QPointF(-size, -size * 0.7), QPointF(-size, size * 0.7)}));
    p.restore();
}

void shuffle(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setBrush(Qt::NoBrush);
    // Flat caps end the lines exactly at 12.5 cells. The arrow heads have their bases at 15.5 -
    // 3.2 = 12.3, so they cover the line ends and leave no gap.
    p.setPen(QPen(c, 1.6 * u, Qt::SolidLine, Qt::FlatCap));
    QPainterPath a;
    a.moveTo(1.0 * u, 4.5 * u);
    a.lineTo(3.5 * u, 4.5 * u);
    a.cubicTo(7.5 * u, 4.5 * u, 7.5 * u, 11.5 * u, 11.5 * u, 11.5 * u);
    a.lineTo(12.5 * u, 11.5 * u);
    QPainterPath b;
    b.moveTo(1.0 * u, 11.5 * u);
    b.lineTo(3.5 * u, 11.5 * u);
    b.cubicTo(7.5 * u, 11.5 * u, 7.5 * u, 4.5 * u, 11.5 * u, 4.5 * u);
    b.lineTo(12.5 * u, 4.5 * u);
    p.drawPath(a);
    p.drawPath(b);
    p.restore();
    // arrow_head() moves the painter itself, so it gets positions in the caller's coordinates,
    // after the restore.
    arrow_head(p, r.topLeft() + QPointF(15.5 * u, 11.5 * u), 0, 3.2 * u, c);
    arrow_head(p, r.topLeft() + QPointF(15.5 * u, 4.5 * u), 0, 3.2 * u, c);
}

void microphone(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(5.5 * u, 0.8 * u, 5.0 * u, 9.0 * u), 2.5 * u, 2.5 * u);
    p.setBrush(Qt::NoBrush);
    p.setPen(line_pen(c, 1.3 * u));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
    // Starting at 180 degrees and running for 180 gives the lower half of the ellipse, whose
    // lowest point, 3.0 + 9.0 = 12.0, is where the stand begins.
    p.drawArc(QRectF(3.3 * u, 3.0 * u, 9.4 * u, 9.0 * u), 180 * 16, 180 * 16);
    p.drawLine(QPointF(8.0 * u, 12.0 * u), QPointF(8.0 * u, 14.3 * u));
    p.drawLine(QPointF(5.0 * u, 14.6 * u), QPointF(11.0 * u, 14.6 * u));
    p.restore();
}

void library(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(1.5 * u, 2.5 * u, 3.0 * u, 12.0 * u), 0.6 * u, 0.6 * u);
    p.drawRoundedRect(QRectF(5.3 * u, 1.5 * u, 3.0 * u, 13.0 * u), 0.6 * u, 0.6 * u);
    p.save();
    p.translate(10.0 * u, 3.2 * u);
    // The third book turns about its upper left corner, which stays at (10, 3.2). Its lower left
    // corner swings out to about (13.3, 14.5), just above the shelf at 14.6, so the book leans
    // towards the upright ones.
    p.rotate(-16);
    p.drawRoundedRect(QRectF(0, 0, 3.0 * u, 11.8 * u), 0.6 * u, 0.6 * u);
    p.restore();
    p.drawRect(QRectF(1.0 * u, 14.6 * u, 14.0 * u, 1.0 * u));
    p.restore();
}

void die(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setBrush(Qt::NoBrush);
    p.setPen(line_pen(c, 1.4 * u));
    p.drawRoundedRect(QRectF(2.0 * u, 2.0 * u, 12.0 * u, 12.0 * u), 2.5 * u, 2.5 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The spots are given in bare grid cells and scaled by u when they are drawn.
    for (QPointF d : {QPointF(5.2, 5.2), QPointF(10.8, 5.2), QPointF(8, 8), QPointF(5.2, 10.8), QPointF(10.8, 10.8)})
        p.drawEllipse(QPointF(d.x() * u, d.y() * u), 1.2 * u, 1.2 * u);
    p.restore();
}

void clock(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setBrush(Qt::NoBrush);
    p.setPen(line_pen(c, 1.5 * u));
    p.drawEllipse(QRectF(1.5 * u, 1.5 * u, 13.0 * u, 13.0 * u));
    p.drawLine(QPointF(8 * u, 8 * u), QPointF(8 * u, 4.2 * u));
    p.drawLine(QPointF(8 * u, 8 * u), QPointF(11.0 * u, 9.6 * u));
    p.restore();
}

void waves(QPainter& p, const QRectF& r, const QColor& c)
{
    // Sound bars: something is being listened to.
    const qreal u = r.width() / 16.0;
    const qreal heights[] = {4, 8, 12, 7, 10, 5};
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 6; ++i) {
        const qreal h = heights[i] * u;
        // Half the height is taken off the middle line at 8, so the bars grow evenly up and down:
        // the tallest, of 12 cells, runs from 2 to 14. With a step of 2.3 the sixth bar starts at
        // 13.1 and ends at 14.6.
        p.drawRoundedRect(QRectF((1.6 + i * 2.3) * u, 8 * u - h / 2, 1.5 * u, h), 0.7 * u, 0.7 * u);
    }
    p.restore();
}

void play(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    // The outline has the colour of the fill; it adds 0.4 cells all round, and its round joins
    // soften the corners of the triangle.
    p.setPen(line_pen(c, 0.8 * u));
    p.setBrush(c);
    p.drawPolygon(QPolygonF({QPointF(4.5 * u, 2.5 * u), QPointF(13.5 * u, 8 * u), QPointF(4.5 * u, 13.5 * u)}));
    p.restore();
}

void pause(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(3.8 * u, 2.5 * u, 3.0 * u, 11.0 * u), 0.6 * u, 0.6 * u);
    p.drawRoundedRect(QRectF(9.2 * u, 2.5 * u, 3.0 * u, 11.0 * u), 0.6 * u, 0.6 * u);
    p.restore();
}

void skip(QPainter& p, const QRectF& r, const QColor& c, bool forward)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    if (!forward) {
        // Mirrors the forward glyph with x becoming 16 - x, so one set of coordinates serves both
        // directions. The end bar at 13.0 to 14.6 lands at 1.4 to 3.0. The shift has to come
        // before the flip, or the glyph would fall to the left of its square.
        p.translate(16 * u, 0);
        p.scale(-1, 1);
    }
    p.setPen(line_pen(c, 0.6 * u));
    p.setBrush(c);
    p.drawPolygon(QPolygonF({QPointF(2.0 * u, 3.5 * u), QPointF(8.0 * u, 8 * u), QPointF(2.0 * u, 12.5 * u)}));
    p.drawPolygon(QPolygonF({QPointF(7.5 * u, 3.5 * u), QPointF(13.0 * u, 8 * u), QPointF(7.5 * u, 12.5 * u)}));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(13.0 * u, 3.5 * u, 1.6 * u, 9.0 * u));
    p.restore();
}

void plus(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(line_pen(c, 2.2 * u));
    // Both strokes cross at the centre, (8, 8); the horizontal one has the same ends and thickness
    // as minus(), so the two signs match in the playlist icons.
    p.drawLine(QPointF(8 * u, 2.5 * u), QPointF(8 * u, 13.5 * u));
    p.drawLine(QPointF(2.5 * u, 8 * u), QPointF(13.5 * u, 8 * u));
    p.restore();
}

void minus(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(line_pen(c, 2.2 * u));
    p.drawLine(QPointF(2.5 * u, 8 * u), QPointF(13.5 * u, 8 * u));
    p.restore();
}

void copy_sheets(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(line_pen(c, 1.4 * u));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1.5 * u, 1.5 * u, 8.5 * u, 10.0 * u), 1.2 * u, 1.2 * u);
    // The front sheet is filled and drawn second, so it hides the corner of the outlined sheet
    // behind it.
    p.setBrush(c);
    p.drawRoundedRect(QRectF(6.0 * u, 4.5 * u, 8.5 * u, 10.0 * u), 1.2 * u, 1.2 * u);
    p.restore();
}

void bin(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(line_pen(c, 1.4 * u));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(2.0 * u, 3.8 * u), QPointF(14.0 * u, 3.8 * u));
    p.drawLine(QPointF(6.0 * u, 3.5 * u), QPointF(6.5 * u, 1.6 * u));
    p.drawLine(QPointF(6.5 * u, 1.6 * u), QPointF(9.5 * u, 1.6 * u));
    p.drawLine(QPointF(9.5 * u, 1.6 * u), QPointF(10.0 * u, 3.5 * u));
    p.drawPolygon(QPolygonF({QPointF(3.5 * u, 4.5 * u), QPointF(12.5 * u, 4.5 * u), QPointF(11.5 * u, 14.5 * u),
                             QPointF(4.5 * u, 14.5 * u)}));
    for (qreal x : {6.5, 9.5})
        p.drawLine(QPointF(x * u, 6.8 * u), QPointF(x * u, 12.3 * u));
    p.restore();
}

void pencil(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    // The pencil is drawn upright about the centre with its point downwards, then turned 45
    // degrees clockwise, which brings the point to the lower left, at about (2.7, 13.3). The shaft
    // ends at 3.5 and the point begins at 4.2, which leaves a thin gap between them.
    p.translate(8 * u, 8 * u);
    p.rotate(45);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(-1.8 * u, -7.0 * u, 3.6 * u, 10.5 * u));
    p.drawPolygon(QPolygonF({QPointF(-1.8 * u, 4.2 * u), QPointF(1.8 * u, 4.2 * u), QPointF(0, 7.5 * u)}));
    p.restore();
}

void download_arrow(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The shaft reaches down to 7.5 and the head begins at 7.0; the overlap prevents a faint seam
    // between the two smoothed edges.
    p.drawRect(QRectF(6.2 * u, 1.0 * u, 3.6 * u, 6.5 * u));
    p.drawPolygon(QPolygonF({QPointF(2.0 * u, 7.0 * u), QPointF(14.0 * u, 7.0 * u), QPointF(8 * u, 12.6 * u)}));
    p.drawRect(QRectF(2.0 * u, 13.5 * u, 12.0 * u, 1.8 * u));
    p.restore();
}

void repeat(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    p.save();
    p.translate(r.topLeft());
    p.setBrush(Qt::NoBrush);
    // Flat caps make the lines stop at 11.5 and 4.5 cells, exactly at the bases of the arrow
    // heads: 14.5 - 3.0 = 11.5 above, and 1.5 + 3.0 = 4.5 below, where the head is turned by 180
    // degrees.
    p.setPen(QPen(c, 1.6 * u, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    QPainterPath top;
    top.moveTo(2.0 * u, 9.0 * u);
    top.lineTo(2.0 * u, 7.0 * u);
    top.quadTo(2.0 * u, 4.5 * u, 4.5 * u, 4.5 * u);
    top.lineTo(11.5 * u, 4.5 * u);
    QPainterPath bottom;
    bottom.moveTo(14.0 * u, 7.0 * u);
    bottom.lineTo(14.0 * u, 9.0 * u);
    bottom.quadTo(14.0 * u, 11.5 * u, 11.5 * u, 11.5 * u);
    bottom.lineTo(4.5 * u, 11.5 * u);
    p.drawPath(top);
    p.drawPath(bottom);
    p.restore();
    arrow_head(p, r.topLeft() + QPointF(14.5 * u, 4.5 * u), 0, 3.0 * u, c);
    arrow_head(p, r.topLeft() + QPointF(1.5 * u, 11.5 * u), 180, 3.0 * u, c);
}

void heart(QPainter& p, const QRectF& r, const QColor& c)
{
    const qreal u = r.width() / 16.0;
    QPainterPath path;
    path.moveTo(8 * u, 14 * u);
    // Control points may lie outside the square, since they only pull the curve: the left side
    // reaches no further than about 2.7 cells. The second curve is the mirror image about x = 8,
    // drawn back down to the point at the bottom.
    path.cubicTo(-1 * u, 7 * u, 3 * u, -1 * u, 8 * u, 4.5 * u);
    path.cubicTo(13 * u, -1 * u, 17 * u, 7 * u, 8 * u, 14 * u);
    p.save();
    p.translate(r.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(path);
    p.restore();
}

void star(QPainter& p, QPointF centre, qreal radius, const QColor& c)
{
    QPolygonF points;
    for (int i = 0; i < 10; ++i) {
        // Ten corners, 36 degrees apart, alternate between the outer and the inner radius. The
        // first is at -90 degrees, which is straight up because y runs downwards, so one point of
        // the star stands upright.
        const qreal angle = -M_PI / 2 + i * M_PI / 5;
        const qreal rr = i % 2 == 0 ? radius : radius * 0.45;
        points << centre + QPointF(std::cos(angle) * rr, std::sin(angle) * rr);
    }
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(points);
    p.restore();
}

using glyph = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// A glyph centred in an image of the picture's size, `scale` of its shorter side.
QImage icon(const picture& pic, const glyph& draw_glyph, const QColor& colour, qreal scale = 0.9)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    // Scaling by the shorter side keeps the glyph square and inside the picture. For 36 by 36 at
    // 0.9 the side is 32.4, which leaves a margin of 1.8 on each edge.
    const qreal side = std::min(pic.width, pic.height) * scale;
    draw_glyph(p, QRectF((pic.width - side) / 2.0, (pic.height - side) / 2.0, side, side), colour);
    return image;
}

// Picks the glyph by the first word found in the name, so the order of the tests decides when a
// name holds two of them: "identify_history" has to meet "history" before "identify" to get the
// clock. The comparison is case-sensitive.
glyph glyph_for(const QString& name)
{
    if (name.contains(QLatin1String("similar")))
        return two_notes;
    if (name.contains(QLatin1String("history")))
        return clock;
    // "NP_song" needs a test of its own, since it has no final "s"; it works because draw() passes
    // NP_ names here with their prefix.
    if (name.contains(QLatin1String("songs")) || name.contains(QLatin1String("NP_song")))
        return note;
    if (name.contains(QLatin1String("artist")))
        return person;
    if (name.contains(QLatin1String("album")))
        return disc;
    if (name.contains(QLatin1String("playlists")))
        return playlist;
    if (name.contains(QLatin1String("search")))
        return magnifier;
    if (name.contains(QLatin1String("shuffle")))
        return shuffle;
    if (name.contains(QLatin1String("identify")))
        return microphone;
    if (name.contains(QLatin1String("library")))
        return library;
    if (name.contains(QLatin1String("random")))
        return die;
    return list_lines;
}

// ---- Backgrounds of the breadcrumb row ----
struct tail
{
    // The gradient's two ends and the colour of the bottom row.
    QColor top, bottom, line;
};
const tail tail_normal{QColor(0xF7, 0xF7, 0xF7), QColor(0xD9, 0xD9, 0xD9), QColor(0xAF, 0xAF, 0xAF)};
const tail tail_over_look{QColor(0xEE, 0xF8, 0xFE), QColor(0xC3, 0xE5, 0xF9), QColor(0x8E, 0xC9, 0xEA)};
// Uses two palette colours, which is sound because constants within one source file are set up in
// the order of their definition; the palette must stay above this line.
const tail tail_down_look{blue_light, blue_deep, QColor(0x00, 0x6F, 0xA3)};

void fill_tail(QPainter& p, const QPainterPath& area, const tail& t, int height)
{
    p.save();
    p.setPen(Qt::NoPen);
    // The gradient stops one pixel short, because the last row belongs to the line: at height 29
    // it spans 0 to 28, and row 28 gets t.line.
    p.setBrush(vertical(0, height - 1, t.top, t.bottom));
    p.drawPath(area);
    // The clip trims the two edge rows below to the shape, slanted sides included. Their width of
    // 2000 merely has to exceed that of the picture, and restore() drops the clip again.
    p.setClipPath(area);
    p.fillRect(QRectF(-1, height - 1, 2000, 1), t.line);
    p.fillRect(QRectF(-1, 0, 2000, 1), QColor(255, 255, 255, 150));
    p.restore();
}

QImage tail_image(const picture& pic, const tail& t)
{
    QImage image = canvas(pic.width, pic.height);
    QPainter p(&image);
    QPainterPath all;
    all.addRect(0, 0, pic.width, pic.height);
    // Neighbouring tails have to meet without a visible seam, so this uses a plain painter whose
    // straight edges fall on whole pixels.
    fill_tail(p, all, t, pic.height);
    return image;
}

// The arrow after an element: a chevron; the side before it ("end") or after it
// ("beginning") may carry the hover or pressed tail, so that it joins that element.
QImage separator(const picture& pic, const tail* before, const tail* after)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    // For the 12 by 29 pictures the tip is at (10, 14.5). A null `before` or `after` leaves its
    // side transparent, and with both null only the chevron is drawn.
    const qreal w = pic.width, h = pic.height, tip = w - 2.0;
    if (before) {
        QPainterPath left;
        left.moveTo(0, 0);
        left.lineTo(1.0, 0);
        left.lineTo(tip, h / 2.0);
        left.lineTo(1.0, h);
        left.lineTo(0, h);
        left.closeSubpath();
        fill_tail(p, left, *before, pic.height);
    }
    if (after) {
        QPainterPath right;
        // This area follows the same slanted edge as the left one, from 1.0 to the tip and back,
        // so the two would fit together without overlapping.
        right.moveTo(1.0, 0);
        right.lineTo(w, 0);
        right.lineTo(w, h);
        right.lineTo(1.0, h);
        right.lineTo(tip, h / 2.0);
        right.closeSubpath();
        fill_tail(p, right, *after, pic.height);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 220), 1.0));
    // Both lines start and end half a pixel outside the picture, so their ends are cut off by its
    // edge. The white line runs one pixel to the left of the grey one and acts as its highlight.
    p.drawPolyline(QPolygonF({QPointF(0.0, -0.5), QPointF(tip - 1.0, h / 2.0), QPointF(0.0, h + 0.5)}));
    p.setPen(QPen(QColor(0x9A, 0x9A, 0x9A), 1.0));
    // Drawn last along the edge of the filled area, so that it covers the smoothed border of the
    // fill.
    p.drawPolyline(QPolygonF({QPointF(1.0, -0.5), QPointF(tip, h / 2.0), QPointF(1.0, h + 0.5)}));
    return image;
}

// ---- Round buttons of the player ----
QImage control(const picture& pic, const glyph& g, bool down)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    // The inset of 1.5 leaves room for half of the 1.2 wide outline, which would otherwise be cut
    // off at the edge of the picture.
    const QRectF ring(1.5, 1.5, pic.width - 3.0, pic.height - 3.0);
    p.setBrush(down ? vertical(ring.top(), ring.bottom(), QColor(0x3a, 0x3a, 0x3a), QColor(0x22, 0x22, 0x22))
                    : vertical(ring.top(), ring.bottom(), QColor(0x30, 0x30, 0x30), QColor(0x1c, 0x1c, 0x1c)));
    p.setPen(QPen(down ? blue_title : QColor(0x5a, 0x5a, 0x5a), 1.2));
    p.drawEllipse(ring);
    // The glyph takes half the width: in a 36 pixel button it is 18 pixels wide and starts at 9.
    // When pressed, ring and glyph share the same blue.
    const qreal side = pic.width * 0.5;
    g(p, QRectF((pic.width - side) / 2.0, (pic.height - side) / 2.0, side, side), down ? blue_title : player_icon);
    return image;
}

// ---- Title-bar buttons: a glyph, on a round face while hovered or pressed ----
QImage title_button(const picture& pic, const QString& kind, int state)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    QColor glyph_colour = grey_icon;
    // State 0 is normal, 1 hovered and 2 pressed, as draw() derives them from the name. In the
    // normal state no face is painted and the glyph stands on a transparent ground.
    if (state != 0) {
        QColor face = state == 1 ? QColor(0xd8, 0xd8, 0xd8) : blue_deep;
        // The close button gets a red face in both states instead of the grey or blue one.
        if (kind == QLatin1String("close"))
            face = state == 1 ? QColor(0xe0, 0x5a, 0x4f) : QColor(0xb0, 0x2a, 0x22);
        p.setBrush(face);
        p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
        // Black is used only on the pale grey hover face; the red and blue faces are dark enough
        // for a white glyph.
        glyph_colour = (state == 1 && kind != QLatin1String("close")) ? Qt::black : Qt::white;
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(line_pen(glyph_colour, 1.6));
    if (kind == QLatin1String("minimize")) {
        p.drawLine(QPointF(4.5, 10.5), QPointF(11.5, 10.5));
    } else if (kind == QLatin1String("maximize")) {
        p.drawRect(QRectF(4.5, 4.5, 7, 7));
    } else if (kind == QLatin1String("close")) {
        p.drawLine(QPointF(5, 5), QPointF(11, 11));
        p.drawLine(QPointF(11, 5), QPointF(5, 11));
    } else {
        // The remaining kind, "menu", gets three bars. The coordinates in this function assume a
        // picture of 16 by 16.
        for (qreal y : {5.0, 8.0, 11.0})
            p.drawLine(QPointF(4.5, y), QPointF(11.5, y));
    }
    return image;
}

// ---- The identify circle's centre: a round button that leaves the arcs room ----
QImage capture(const picture& pic, int kind)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    const QPointF centre(pic.width / 2.0, pic.height / 2.0);
    // The button is 104 pixels across in a picture of 182, so 91 - 52 = 39 pixels stay free on
    // each side, 35 of them beyond the glow.
    const qreal radius = 52;
    QRadialGradient glow(centre, radius + 4);
    // Gradient stops are fractions of the radius 56, so the fade begins at 47.6, under the button.
    // Only the rim from 52 to 56 stays visible; its alpha falls from about 29 to 0.
    glow.setColorAt(0.85, QColor(0, 142, 206, 60));
    glow.setColorAt(1.0, QColor(0, 142, 206, 0));
    p.setBrush(glow);
    p.drawEllipse(centre, radius + 4, radius + 4);
    p.setBrush(vertical(centre.y() - radius, centre.y() + radius, blue_light, blue_deep));
    p.setPen(QPen(QColor(255, 255, 255, 200), 2.0));
    p.drawEllipse(centre, radius, radius);
    const qreal side = 50;
    const QRectF box(centre.x() - side / 2, centre.y() - side / 2, side, side);
    // Kind 2 shows sound bars, while 0 and 1 share the microphone; 1 also gets the red dot below.
    if (kind == 2) {
        waves(p, box, Qt::white);
    } else {
        microphone(p, box, Qt::white);
    }
    if (kind == 1) {
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(QColor(0xcc, 0x00, 0x00));
        // The dot's centre is about 39.6 pixels from the middle, so with its radius of 8 it stays
        // within the button's 52.
        p.drawEllipse(centre + QPointF(28, -28), 8, 8);
    }
    return image;
}

QImage box(const picture& pic, const QColor& top, const QColor& bottom, const QColor& border, qreal radius)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    p.setBrush(vertical(0, pic.height, top, bottom));
    p.setPen(QPen(border, 1.0));
    // Half a pixel of inset puts the one-pixel border on pixel centres; on whole coordinates
    // smoothing would spread it over two rows and make it look blurred.
    p.drawRoundedRect(QRectF(0.5, 0.5, pic.width - 1.0, pic.height - 1.0), radius, radius);
    return image;
}

QImage check_box(const picture& pic, bool filled)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    // Fixed for a picture of 24 by 25: the 15 pixel face has margins of 4.5 at the sides and of 5
    // above and below.
    const QRectF face(4.5, 5.0, 15.0, 15.0);
    p.setBrush(vertical(face.top(), face.bottom(), Qt::white, QColor(0xEC, 0xEC, 0xEC)));
    p.setPen(QPen(QColor(0x8c, 0x8c, 0x8c), 1.0));
    p.drawRoundedRect(face, 2.5, 2.5);
    if (filled) {
        p.setPen(line_pen(blue_link, 2.4));
        // The tick runs down to the right and then up, inside the face, which spans 4.5 to 19.5
        // across and 5 to 20 down.
        p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.8, 16.0), QPointF(17.5, 7.5)}));
    }
    return image;
}

QImage search_box(const picture& pic)
{
    QImage image = box(pic, Qt::white, Qt::white, QColor(0x8F, 0xC3, 0xE3), 8.5);
    brush_painter p(&image);
    // The glass stands in the left end of the box, centred for its height of 19: 3.5 + 12 + 3.5.
    magnifier(p, QRectF(5, 3.5, 12, 12), QColor(0x7A, 0x9B, 0xB0));
    return image;
}

QImage artwork(const picture& pic)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    p.setBrush(vertical(0, pic.height, QColor(0xDD, 0xF1, 0xFC), QColor(0xA5, 0xDA, 0xF8)));
    p.drawRect(0, 0, pic.width, pic.height);
    p.setPen(QPen(QColor(255, 255, 255, 160), 1));
    p.setBrush(Qt::NoBrush);
    // A translucent white frame on the outermost pixels lightens the edge of the gradient.
    p.drawRect(QRectF(0.5, 0.5, pic.width - 1, pic.height - 1));
    note(p, QRectF(pic.width * 0.2, pic.height * 0.2, pic.width * 0.6, pic.height * 0.6), Qt::white);
    return image;
}

QImage compact_disc(const picture& pic)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    const QPointF c(pic.width / 2.0, pic.height / 2.0);
    // For the 300 pixel picture r is 146, and the sizes below are fractions of it.
    const qreal r = pic.width / 2.0 - 4;
    QRadialGradient body(c, r);
    body.setColorAt(0, QColor(0x3a, 0x3a, 0x3a));
    body.setColorAt(1, QColor(0x1e, 0x1e, 0x1e));
    p.setBrush(body);
    p.setPen(QPen(QColor(0x50, 0x50, 0x50), 2));
    p.drawEllipse(c, r, r);
    p.setBrush(Qt::NoBrush);
    // The grooves start outside the coloured label, whose radius is 0.36 r, and stop short of the
    // rim: from about 61.3 in steps of 5 to 141.3, which makes 17 rings.
    for (qreal g = r * 0.42; g < r - 4; g += 5) {
        p.setPen(QPen(QColor(255, 255, 255, 14), 1));
        p.drawEllipse(c, g, g);
    }
    // A sheen across the grooves.
    QConicalGradient sheen(c, 45);
    // Positions are fractions of a full turn, counted counter-clockwise from 45 degrees. The peaks
    // at 0.08 and 0.58 are half a turn apart, so two opposite streaks appear. The first and last
    // stops are equal, or a hard edge would show where the turn closes.
    sheen.setColorAt(0.0, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.08, QColor(255, 255, 255, 40));
    sheen.setColorAt(0.16, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.5, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.58, QColor(255, 255, 255, 40));
    sheen.setColorAt(0.66, QColor(255, 255, 255, 0));
    sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(sheen);
    p.drawEllipse(c, r - 2, r - 2);
    p.setBrush(vertical(c.y() - r * 0.36, c.y() + r * 0.36, blue_light, blue_deep));
    p.drawEllipse(c, r * 0.36, r * 0.36);
    // Clear mode erases the spindle hole through to transparency, whatever the brush is. The mode
    // has to go back to SourceOver before the ring below, or that ring would be erased as well
    // instead of drawn.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawEllipse(c, r * 0.08, r * 0.08);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(QPen(QColor(255, 255, 255, 120), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r * 0.08 + 1, r * 0.08 + 1);
    return image;
}

QImage watermark(const picture& pic)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    p.setBrush(vertical(0, pic.height, blue_title, blue_deep));
    p.drawRect(0, 0, pic.width, pic.height);
    // The large note starts 30 pixels outside the left edge on purpose and is cut off there; the
    // low alpha keeps note and disc as faint shapes on the blue.
    note(p, QRectF(-30, 90, 190, 190), QColor(255, 255, 255, 40));
    disc(p, QRectF(70, 18, 80, 80), QColor(255, 255, 255, 60));
    QFont font(QStringLiteral("Liberation Sans"));
    // A size in pixels, unlike one in points, does not depend on the screen's resolution. Where
    // the named font is not installed Qt substitutes another, and the lettering then looks
    // different.
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, pic.height - 44, pic.width, 30), Qt::AlignCenter, QStringLiteral("Tavrolinde"));
    return image;
}

QImage sync_picture(const picture& pic)
{
    QImage image = canvas(pic.width, pic.height);
    brush_painter p(&image);
    // A laptop on the left.
    p.setBrush(QColor(0x44, 0x44, 0x44));
    // The coordinates of this drawing are fixed for a picture of 200 by 150.
    p.drawRoundedRect(QRectF(10, 40, 86, 58), 5, 5);
    p.setBrush(vertical(44, 94, blue_light, blue_deep));
    p.drawRect(QRectF(15, 45, 76, 48));
    p.setBrush(vertical(98, 108, QColor(0x77, 0x77, 0x77), QColor(0x44, 0x44, 0x44)));
    p.drawRoundedRect(QRectF(2, 98, 102, 9), 3, 3);
    note(p, QRectF(38, 54, 30, 30), Qt::white);
    // A phone on the right.
    p.setBrush(QColor(0x44, 0x44, 0x44));
    p.drawRoundedRect(QRectF(150, 36, 40, 74), 6, 6);
    p.setBrush(vertical(44, 100, blue_light, blue_deep));
    p.drawRect(QRectF(154, 46, 32, 52));
    note(p, QRectF(158, 60, 24, 24), Qt::white);
    // Arrows between them, both ways.
    p.setBrush(Qt::NoBrush);
    p.setPen(line_pen(blue_link, 3));
    QPainterPath there;
    there.moveTo(100, 52);
    there.quadTo(122, 30, 140, 50);
    p.drawPath(there);
    // At 50 degrees the head points down to the right, towards the phone. The returning one below
    // uses 230, half a turn more, and points up to the left, towards the laptop.
    arrow_head(p, QPointF(145, 56), 50, 8, blue_link);
    QPainterPath back;
    back.moveTo(142, 96);
    back.quadTo(122, 118, 104, 100);
    p.setPen(line_pen(blue_link, 3));
    p.drawPath(back);
    arrow_head(p, QPointF(99, 94), 230, 8, blue_link);
    return image;
}

// Chooses the drawing by name. Some tests are for whole names and others for prefixes, so the
// order matters: "NP_CD", "BC_tail_normal" and the separators must come before the general "NP_"
// and "BC_" branches, which would otherwise draw them as icons.
QImage draw(const picture& pic)
{
    const QString name = QString::fromLatin1(pic.name);
    const bool down = name.endsWith(QLatin1String("_down"));

    if (name == QLatin1String("default_artwork"))
        return artwork(pic);
    if (name == QLatin1String("NP_CD"))
        return compact_disc(pic);
    if (name == QLatin1String("BC_tail_normal"))
        return tail_image(pic, tail_normal);
    if (name == QLatin1String("tail_over"))
        return tail_image(pic, tail_over_look);
    if (name == QLatin1String("tail_down"))
        return tail_image(pic, tail_down_look);
    if (name.startsWith(QLatin1String("BC_separator"))) {
        // "over" and "down" choose the look, and a name with neither gets null. The ending chooses
        // the side: "BC_separator_over_end" passes the hover look as `before`,
        // "BC_separator_over_beginning" passes it as `after`.
        const tail* look = name.contains(QLatin1String("over")) ? &tail_over_look
                           : name.contains(QLatin1String("down")) ? &tail_down_look : nullptr;
        const bool end = name.endsWith(QLatin1String("_end"));
        return separator(pic, end ? look : nullptr, end ? nullptr : look);
    }
    if (name.startsWith(QLatin1String("BC_")))
        return icon(pic, glyph_for(name.mid(3)), grey_icon, 0.85);
    if (name == QLatin1String("now_playing_image"))
        return icon(pic, play, QColor(0x3a, 0x3a, 0x3a), 1.0);
    if (name == QLatin1String("razdelitel_now_playing")) {
        QImage image = canvas(pic.width, pic.height);
        QPainter p(&image);
        // Two columns, grey and then white, give an engraved line; it leaves 3 pixels free above
        // and below.
        p.fillRect(0, 3, 1, pic.height - 6, QColor(0xA0, 0xA0, 0xA0));
        p.fillRect(1, 3, 1, pic.height - 6, Qt::white);
        return image;
    }
    if (name.startsWith(QLatin1String("MM_")))
        return icon(pic, glyph_for(name.mid(3)), light_icon);
    if (name.startsWith(QLatin1String("LM_"))) {
        QString kind = name.mid(3);
        // Without its suffix the pressed picture gets the same glyph as the normal one, and the
        // comparison below can test the whole name.
        kind.remove(QLatin1String("_down"));
        glyph g = glyph_for(kind);
        if (kind == QLatin1String("tavrolinde_shuffle"))
            g = [](QPainter& p, const QRectF& r, const QColor& c) {
                shuffle(p, r, c);
                // Adds a small star at the top middle, above the point where the two lines cross.
                star(p, r.topLeft() + QPointF(r.width() * 0.5, r.height() * 0.14), r.width() * 0.14, c);
            };
        return icon(pic, g, down ? QColor(Qt::white) : blue_link, 0.8);
    }
    if (name.startsWith(QLatin1String("SYNC_download_song")))
        return icon(pic, download_arrow, down ? QColor(Qt::white) : blue_link, 1.0);
    if (name.startsWith(QLatin1String("CTRL_"))) {
        // Play is the default, taken when the name holds none of the words tested below.
        glyph g = play;
        if (name.contains(QLatin1String("pause")))
            g = pause;
        else if (name.contains(QLatin1String("next")))
            g = [](QPainter& p, const QRectF& r, const QColor& c) { skip(p, r, c, true); };
        else if (name.contains(QLatin1String("prev")))
            g = [](QPainter& p, const QRectF& r, const QColor& c) { skip(p, r, c, false); };
        return control(pic, g, down);
    }
    if (name.startsWith(QLatin1String("BM_"))) {
        // Plus is the default and serves "BM_playlists_create". The tests look for
        // "delete_playlist" and "delete_song" rather than "delete", which both names contain.
        glyph g = plus;
        if (name.contains(QLatin1String("copy")))
            g = copy_sheets;
        else if (name.contains(QLatin1String("delete_playlist")))
            g = bin;
        else if (name.contains(QLatin1String("rename")))
            g = pencil;
        else if (name.contains(QLatin1String("delete_song")))
            g = [](QPainter& p, const QRectF& r, const QColor& c) {
                // The note fills the upper left 80 percent of the square and the sign the lower
                // right quarter, so the two partly overlap.
                note(p, QRectF(r.x(), r.y(), r.width() * 0.8, r.height() * 0.8), c);
                minus(p, QRectF(r.x() + r.width() * 0.5, r.y() + r.height() * 0.5, r.width() * 0.5, r.height() * 0.5), c);
            };
        else if (name.contains(QLatin1String("add_songs")))
            g = [](QPainter& p, const QRectF& r, const QColor& c) {
                note(p, QRectF(r.x(), r.y(), r.width() * 0.8, r.height() * 0.8), c);
                plus(p, QRectF(r.x() + r.width() * 0.5, r.y() + r.height() * 0.5, r.width() * 0.5, r.height() * 0.5), c);
            };
        return icon(pic, g, down ? QColor(Qt::white) : QColor(0x2b, 0x2b, 0x2b), 0.9);
    }
    if (name.startsWith(QLatin1String("TB_"))) {
        // "TB_close_hover" splits into "TB", "close" and "hover". The parts are read without a
        // check, so a name with this prefix must have three of them.
        const QStringList parts = name.split(QLatin1Char('_'));
        const int state = parts[2] == QLatin1String("hover") ? 1 : parts[2] == QLatin1String("pressed") ? 2 : 0;
        return title_button(pic, parts[1], state);
    }
    if (name.startsWith(QLatin1String("NP_")))
        return icon(pic, glyph_for(name), QColor(0xC8, 0xC8, 0xC8), 0.85);
    if (name.startsWith(QLatin1String("song-info-button-hover"))) {
        QImage image = canvas(pic.width, pic.height);
        brush_painter p(&image);
        // The three pictures are slices of one rounded bar. It is 20 pixels wider than the
        // picture, so the ends that should not show fall outside: at width 5 the bar is 25 wide,
        // the start slice spans 0.5 to 25.5, the end slice -20.5 to 4.5, and the middle one -10 to
        // 15.
        qreal x = 0.5, w = pic.width + 20.0;
        if (name.endsWith(QLatin1String("start")))
            x = 0.5;
        else if (name.endsWith(QLatin1String("end")))
            x = pic.width - w - 0.5;
        else
            x = -10.0;
        p.setBrush(QColor(255, 255, 255, 36));
        p.setPen(QPen(QColor(255, 255, 255, 70), 1.0));
        p.drawRoundedRect(QRectF(x, 0.5, w, pic.height - 1.0), 4.5, 4.5);
        return image;
    }
    if (name == QLatin1String("slider-knob")) {
        QImage image = canvas(pic.width, pic.height);
        brush_painter p(&image);
        p.setBrush(vertical(1, 15, Qt::white, QColor(0xC8, 0xC8, 0xC8)));
        p.setPen(QPen(QColor(0x10, 0x10, 0x10), 1));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setPen(Qt::NoPen);
        p.setBrush(blue_deep);
        p.drawEllipse(QPointF(8, 8), 2.5, 2.5);
        return image;
    }
    if (name == QLatin1String("slider-start") || name == QLatin1String("slider-end")) {
        // Wider than any slider: the played part of the groove shows the start from its left end
        // and the rest the end from its right end, each cut where the knob is and never repeated,
        // so that the two meet at the knob whatever the slider's width.
        QImage image = canvas(pic.width, pic.height);
        brush_painter p(&image);
        const bool start = name == QLatin1String("slider-start");
        // The gradient spans exactly the 4 pixels of the bar, from 6 to 10, so both of its end
        // colours are seen.
        p.setBrush(start ? QBrush(vertical(6, 10, blue_light, blue_deep)) : QBrush(QColor(0x4a, 0x4a, 0x4a)));
        // Each bar is rounded at one end and runs out of the picture at the other. The start bar
        // begins at 1; the end bar stops at -10 + 8192 + 9 = 8191, one pixel before the right
        // edge.
        const QRectF bar = start ? QRectF(1, 6, pic.width + 10, 4) : QRectF(-10, 6, pic.width + 9, 4);
        p.drawRoundedRect(bar, 2, 2);
        return image;
    }
    if (name.startsWith(QLatin1String("controls-"))) {
        // Drops the nine characters of "controls-", which leaves for example "repeat_once". Modes
        // ending in "off" are grey, the others blue.
        const QString mode = name.mid(9);
        const bool on = !mode.endsWith(QLatin1String("off"));
        const QColor c = on ? blue_title : QColor(0x77, 0x77, 0x77);
        if (mode.startsWith(QLatin1String("repeat"))) {
            QImage image = icon(pic, repeat, c);
            if (mode == QLatin1String("repeat_once")) {
                brush_painter p(&image);
                QFont font(QStringLiteral("Liberation Sans"));
                font.setPixelSize(9);
                font.setBold(true);
                p.setFont(font);
                p.setPen(c);
                // The digit is painted over the finished icon, in the empty middle of the loop.
                p.drawText(QRectF(0, 0, pic.width, pic.height), Qt::AlignCenter, QStringLiteral("1"));
            }
            return image;
        }
        if (mode == QLatin1String("shuffle_like"))
            return icon(pic, heart, c, 0.8);
        QImage image = icon(pic, shuffle, c);
        if (mode == QLatin1String("shuffle_smart")) {
            brush_painter p(&image);
            // The star's centre is 3.5 pixels down and its radius is 3.5, so its top point just
            // touches the upper edge.
            star(p, QPointF(pic.width / 2.0, 3.5), 3.5, c);
        }
        return image;
    }
    if (name.startsWith(QLatin1String("CAP_history")))
        return icon(pic, clock, down ? QColor(Qt::white) : blue_link, 0.95);
    if (name == QLatin1String("CAP_identify"))
        return capture(pic, 0);
    if (name == QLatin1String("CAP_recording"))
        return capture(pic, 1);
    if (name == QLatin1String("CAP_identifying"))
        return capture(pic, 2);
    if (name == QLatin1String("search-box-template"))
        return search_box(pic);
    if (name == QLatin1String("wizard-button-box-template"))
        return box(pic, QColor(0xFD, 0xFD, 0xFD), QColor(0xE0, 0xE0, 0xE0), QColor(0x8c, 0x8c, 0x8c), 4);
    // Here the upper colour is the darker one, the reverse of the normal button, so that the
    // button looks pushed in.
    if (name == QLatin1String("wizard-button-box-template-pressed"))
        return box(pic, QColor(0xC4, 0xC4, 0xC4), QColor(0xE4, 0xE4, 0xE4), QColor(0x6d, 0x6d, 0x6d), 4);
    if (name == QLatin1String("wizard-button-box-template-hover"))
        return box(pic, QColor(0xF4, 0xFB, 0xFF), QColor(0xCB, 0xEA, 0xFB), blue_title, 4);
    if (name == QLatin1String("wizard-line-edit-box-template")) {
        QImage image = box(pic, Qt::white, Qt::white, QColor(0xA0, 0xA0, 0xA0), 3);
        QPainter p(&image);
        // A pale line right under the top border works as an inner shadow and makes the field look
        // sunken.
        p.fillRect(QRectF(2, 1, pic.width - 4, 1), QColor(0xE2, 0xE2, 0xE2));
        return image;
    }
    if (name.startsWith(QLatin1String("wizard-checkbox")))
        return check_box(pic, name.endsWith(QLatin1String("filled")));
    if (name == QLatin1String("wizard-watermark"))
        return watermark(pic);
    if (name == QLatin1String("wizard-sync-picture"))
        return sync_picture(pic);
    std::fprintf(stderr, "no drawing for %s\n", pic.name);
    // A null image cannot be saved, so main() reports the file and stops instead of listing a
    // picture that does not exist.
    return {};
}

// Draws the frames as PNG files into a subfolder, then lets ffmpeg join them into one GIF next to
// the other pictures. The frames stay on disk but are not entered in the resource file. Returns
// false when a frame cannot be saved or ffmpeg does not succeed.
bool write_animation(const QDir& folder, const QString& ffmpeg)
{
    QDir frames(folder.filePath(QStringLiteral("sync-frames")));
    frames.mkpath(QStringLiteral("."));
    // Eight steps of 45 degrees make a full turn, so the last frame leads back into the first
    // without a jump. At 10 frames a second one turn takes 0.8 seconds.
    for (int i = 0; i < 8; ++i) {
        QImage frame(20, 20, QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(0x71, 0x71, 0x71), 2.5, Qt::SolidLine, Qt::RoundCap));
        painter.translate(10, 10);
        painter.rotate(i * 45);
        // The two arcs cover 30 to 150 and 210 to 330 degrees, which leaves gaps of 60 degrees at
        // the left and right.
        painter.drawArc(QRectF(-6.5, -6.5, 13, 13), 30 * 16, 120 * 16);
        painter.drawArc(QRectF(-6.5, -6.5, 13, 13), 210 * 16, 120 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(sync_grey);
        for (int half = 0; half < 2; ++half) {
            painter.save();
            // The second arrow head is the first one turned by half a circle, which matches the
            // symmetry of the arcs.
            painter.rotate(half * 180);
            painter.drawPolygon(QPolygonF({QPointF(-3.6, -7.5), QPointF(0.5, -5.6), QPointF(-3.6, -3.0)}));
            painter.restore();
        }
        // Painting has to end before the image is saved, so that nothing is still pending on it.
        painter.end();
        // The names f0.png to f7.png must match the pattern f%d.png that ffmpeg reads below.
        if (!frame.save(frames.filePath(QStringLiteral("f%1.png").arg(i))))
            return false;
    }
    QProcess tool;
    // A GIF holds at most 256 colours, so one copy of the frames yields a palette, with an entry
    // kept for transparency, and the other copy is mapped onto it. "-loop 0" repeats for ever, and
    // "-y" overwrites an older file without a question nobody could answer. Passing the arguments
    // as a list means that paths with spaces need no quoting.
    tool.start(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                        QStringLiteral("-framerate"), QStringLiteral("10"),
                        QStringLiteral("-i"), frames.filePath(QStringLiteral("f%d.png")),
                        QStringLiteral("-filter_complex"),
                        QStringLiteral("split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse"),
                        QStringLiteral("-loop"), QStringLiteral("0"),
                        folder.filePath(QStringLiteral("SYNC_icon_animation.gif"))});
    // The wait also fails when the program could not be started or runs longer than two minutes;
    // the exit status and code count only after it has finished.
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", tool.readAllStandardError().constData());
        return false;
    }
    return true;
}

} // namespace

// Returns 0 on success, 1 when an output cannot be produced and 2 for a wrong command line. It
// stops at the first failure, leaving the files written up to then in the folder.
int main(int argc, char** argv)
{
    // Qt needs this object before fonts and text can be used, and some pictures contain lettering.
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER FFMPEG_PROGRAM\n", argv[0]);
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    // Makes the folder itself along with missing parents, and succeeds when it already exists.
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    // Bare file names, without the folder: the resource compiler looks them up relative to the
    // .qrc file, which is written to the same folder.
    QStringList files;
    for (const picture& p : pictures()) {
        const QString file = QString::fromLatin1(p.name) + QStringLiteral(".png");
        // The format follows from the ".png" ending.
        if (!draw(p).save(folder.filePath(file))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        files << file;
    }
    if (!write_animation(folder, QString::fromLocal8Bit(argv[2])))
        return 1;
    files << QStringLiteral("SYNC_icon_animation.gif");

    // Written last, so that a run that fails while drawing does not produce a new list naming
    // missing pictures.
    QFile qrc(folder.filePath(QStringLiteral("tavrolinde_images.qrc")));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return 1;
    QTextStream out(&qrc);
    out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    // The names go into the XML as they are. Those in the table consist of letters, digits, "-"
    // and "_"; one with "&" or "<" would need escaping.
    for (const QString& file : files)
        out << "  <file>" << file << "</file>\n";
    out << "</qresource>\n</RCC>\n";
    // The stream was declared after the file and is therefore destroyed first, which flushes its
    // buffered text while the file is still open.
    return 0;
}
