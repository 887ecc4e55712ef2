// Texts from outside of any length on screen: a song title of 100 and of 1,000,000 characters
// elided to a row's width, a song row painted with that title (offscreen, 480 x 63 as the
// song lists paint it), and the Now Playing panel (300 x 400) painted with it. The baseline in
// the same run is the former elide, which laid the whole text out before cutting it to the
// width; the row and the panel are painted with the elide they use now. Goal: the row and the
// panel with a 1,000,000-character title paint within a frame (16 ms), as with 100 characters.
#include "desktop/lists/song_items.h"
#include "desktop/look/text.h"
#include "desktop/pages/song_info_view.h"
#include "support/bridge_services_double.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace {

QString title_of(std::int64_t length)
{
    const QString words = QStringLiteral("A rather long song title from the tags ");
    QString title;
    title.reserve(length);
    while (title.size() < length)
        title += words;
    title.truncate(length);
    return title;
}

QFont row_font()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    return font;
}

// The row's title is 480 - 123 - 40 pixels wide; the elide is asked for that width.
constexpr int title_width = 317;

// The former elide: the whole text on one line, laid out, then cut.
void elide_whole(benchmark::State& state)
{
    const QString title = title_of(state.range(0));
    const QFont font = row_font();
    for (auto _ : state)
        benchmark::DoNotOptimize(QFontMetrics(font).elidedText(oneLineText(title), Qt::ElideRight, title_width));
}

void elide_cut(benchmark::State& state)
{
    const QString title = title_of(state.range(0));
    const QFont font = row_font();
    for (auto _ : state)
        benchmark::DoNotOptimize(elidedText(title, title_width, font));
}

void paint_row(benchmark::State& state)
{
    core2::song_metadata song;
    song.id = 1;
    song.title = title_of(state.range(0)).toStdString();
    song.artist_name = "Some Artist";
    song.album_name = "Some Album";
    song.duration = 185000;
    song.is_local = true;
    QImage image(482, 67, QImage::Format_ARGB32);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 480, 63);
    option.state = QStyle::State_Enabled | QStyle::State_Selected;
    for (auto _ : state) {
        // The list's model makes the row's item at each paint, as the list does.
        SongItem item(song);
        QPainter painter(&image);
        item.paint(&painter, option, QModelIndex());
    }
}

void paint_now_playing(benchmark::State& state)
{
    const QString title = title_of(state.range(0));
    SongInfoView panel;
    panel.resize(300, 400);
    panel.setSongInfo(title, QStringLiteral("Some Artist"), QStringLiteral("Some Album"), QString());
    QImage image(300, 400, QImage::Format_ARGB32);
    for (auto _ : state)
        panel.render(&image);
}

} // namespace

BENCHMARK(elide_whole)->Arg(100)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(elide_cut)->Arg(100)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(paint_row)->Arg(100)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(paint_now_playing)->Arg(100)->Arg(1000000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The bridge behind the rows' covers and marks, without a session that would reach for the
    // service.
    test_support::use_bridge_double();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
