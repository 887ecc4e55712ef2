// Paints single rows into images, for the pixel checks of the list rows.
#pragma once

#include "desktop/lists/item.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionViewItem>

#include <climits>
#include <memory>
#include <vector>

namespace lists_test {

// The list pages' background.
inline const QColor page_background(0xE9, 0xF5, 0xFF);

// The row painted at (0, 0), 480 wide, into an image two pixels wider (to see lines that run
// one past the row's edge) and a few taller.
// Paints the row onto a surface in the list's font, `width` wide and `height` high.
inline void paint_item(QPaintDevice& surface, Item& item, int height, bool selected, int width)
{
    QPainter painter(&surface);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    painter.setFont(font);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, width, height);
    option.state = QStyle::State_Enabled;
    if (selected)
        option.state |= QStyle::State_Selected;
    item.paint(&painter, option, QModelIndex());
}

inline QImage paint_row(std::unique_ptr<Item> item, int height, bool selected, int width = 480)
{
    QImage image(width + 2, height + 4, QImage::Format_ARGB32);
    image.fill(page_background);
    paint_item(image, *item, height, selected, width);
    return image;
}

// A surface that keeps the texts handed to it for drawing, as the painter laid them out (one
// entry a run of text), and draws nothing.
class text_recorder : public QPaintDevice
{
public:
    QPaintEngine* paintEngine() const override { return &engine_; }
    const std::vector<QString>& texts() const { return engine_.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 1000;
        case PdmWidthMM:
        case PdmHeightMM:
            return 264;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        case PdmDevicePixelRatio:
            return 1;
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    struct engine : QPaintEngine
    {
        engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { texts.push_back(item.text()); }
        Type type() const override { return User; }
        std::vector<QString> texts;
    };
    mutable engine engine_;
};

// The texts a row hands the painter, painted as paint_row paints it.
inline std::vector<QString> drawn_texts(std::unique_ptr<Item> item, int height, int width = 480)
{
    text_recorder surface;
    paint_item(surface, *item, height, false, width);
    return surface.texts();
}

inline QColor at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

// The leftmost and rightmost x of pixels in rows [top, bottom] and columns [left, right]
// that are darker than `threshold` in red; -1 when none.
inline std::pair<int, int> ink_span(const QImage& image, int left, int right, int top, int bottom, int threshold)
{
    int first = -1, last = -1;
    for (int x = left; x <= right; ++x)
        for (int y = top; y <= bottom; ++y)
            if (image.pixelColor(x, y).red() < threshold) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return {first, last};
}

// Equal within one step in each channel (gradients are sampled at pixel centres).
inline bool close_to(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
           std::abs(a.blue() - b.blue()) <= 1;
}

// The smallest red value in that area.
inline int darkest(const QImage& image, int left, int right, int top, int bottom)
{
    int result = 255;
    for (int x = left; x <= right; ++x)
        for (int y = top; y <= bottom; ++y)
            result = std::min(result, image.pixelColor(x, y).red());
    return result;
}

} // namespace lists_test
