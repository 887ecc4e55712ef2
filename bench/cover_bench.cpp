// A track change on the player page with a large cover: the song information panel
// (offscreen, at the size of the player page in a 600 x 520 window) is given the next song,
// whose cover is a 5,000 x 5,000 JPEG, and then repainted five times once the cover shows.
// The figure is the interface thread's longest stall over that time (goal: 16 ms), found as
// the longest gap between turns of a timer that fires on every turn of the event loop; also
// the time until the cover shows. Medians (and maxima) of ten track changes between two covers.
// The baseline in the same run is the former panel: the cover read whole on the interface
// thread at the track change, and the whole picture scaled at every repaint. Every change's
// figures are printed too. The first change stalls longer than the others: its song texts are
// the first this process lays out, so fontconfig reads its configuration and the labels' font
// is loaded and shaped then, on the interface thread (a text set before the first change
// takes that away; loading the JPEG reader first does not). The program has laid out text
// long before its first track change.
//   cover_bench [side]   (default: 5000)
#include "desktop/pages/song_info_view.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// The former panel's cover: loaded whole where it was set, scaled whole at each paint.
class WholeCover : public QWidget
{
public:
    void setCover(const QString& path)
    {
        pixmap_ = QPixmap(path);
        path_ = pixmap_.isNull() ? QString() : path;
        update();
    }
    const QString& path() const { return path_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (pixmap_.isNull())
            return;
        const int side = std::min(width(), height());
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        const QPixmap scaled = pixmap_.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QRect target(QPoint(0, 0), scaled.size());
        target.moveCenter(rect().center());
        painter.drawPixmap(target, scaled);
    }

private:
    QPixmap pixmap_;
    QString path_;
};

QString make_cover(const tavrolinde_test::temp_dir& folder, const char* name, int side, QColor colour)
{
    QImage image(side, side, QImage::Format_RGB32);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = qRgb(colour.red() ^ (x & 7), colour.green() ^ (y & 7), colour.blue());
    }
    const QString path = QString::fromStdString(folder.file(name));
    image.save(path, "JPEG", 90);
    return path;
}

struct change_figures
{
    double longest_stall_ms = 0;
    double to_cover_ms = 0;
};

// One track change: `change` gives the panel the next song, `shows` tells when its cover is
// up; then `repaint` five times. Every turn of the event loop is timed meanwhile.
change_figures time_change(const std::function<void()>& change, const std::function<bool()>& shows,
                           QWidget& painted)
{
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer beat;
    beat.setInterval(0);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    beat.start();
    QCoreApplication::processEvents();
    QTimer::singleShot(0, change);
    change_figures figures;
    while (!shows()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (clock.elapsed() > 60000) {
            std::fprintf(stderr, "the cover never showed\n");
            std::exit(1);
        }
    }
    figures.to_cover_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    for (int i = 0; i < 5; ++i) {
        painted.update();
        for (int turn = 0; turn < 5; ++turn)
            QCoreApplication::processEvents();
    }
    beat.stop();
    figures.longest_stall_ms = static_cast<double>(longest) / 1e6;
    return figures;
}

void print(const char* name, std::vector<change_figures> runs)
{
    const auto summary = [&](double change_figures::*field, const char* what) {
        std::vector<double> values;
        for (const auto& f : runs)
            values.push_back(f.*field);
        std::sort(values.begin(), values.end());
        std::printf(" %s median %7.1f ms (max %7.1f)", what, (values[4] + values[5]) / 2.0, values.back());
    };
    std::printf("%-44s", name);
    summary(&change_figures::longest_stall_ms, "longest stall");
    summary(&change_figures::to_cover_ms, ", to the cover");
    std::printf("\n%-44s each change, longest stall / to the cover (ms):", "");
    for (const change_figures& f : runs)
        std::printf(" %.1f/%.1f", f.longest_stall_ms, f.to_cover_ms);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int side = argc > 1 ? std::atoi(argv[1]) : 5000;
    tavrolinde_test::temp_dir folder;
    const QString covers[2] = {make_cover(folder, "red.jpg", side, QColor(200, 0, 0)),
                               make_cover(folder, "blue.jpg", side, QColor(0, 0, 200))};
    const auto reddish = [](const QColor& c) { return c.red() > 150 && c.blue() < 50; };
    const auto bluish = [](const QColor& c) { return c.blue() > 150 && c.red() < 50; };

    // The player page's panel in a 600 x 520 window.
    SongInfoView panel;
    panel.setFixedSize(338, 375);
    panel.setSizeHint(338, 375);
    panel.show();
    WholeCover former;
    former.resize(338, 338);
    former.show();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();

    std::vector<change_figures> now, before;
    for (int i = 0; i < 10; ++i) {
        const QString& cover = covers[i % 2];
        const auto wanted = i % 2 == 0 ? std::function<bool(const QColor&)>(reddish) : bluish;
        now.push_back(time_change(
            [&] { panel.setSongInfo(QStringLiteral("Song %1").arg(i), "Artist", "Album", cover); },
            [&] {
                const QImage shown = panel.artwork()->pixmap().toImage();
                return !shown.isNull() && wanted(shown.pixelColor(shown.rect().center()));
            },
            *panel.artwork()));
        before.push_back(time_change([&] { former.setCover(cover); }, [&] { return former.path() == cover; }, former));
    }
    std::printf("track change with a %d x %d cover, panel %d x %d\n", side, side, panel.artwork()->width(),
                panel.artwork()->height());
    print("now: decoded scaled on a worker", now);
    print("former: read whole and scaled at each paint", before);
    return 0;
}
