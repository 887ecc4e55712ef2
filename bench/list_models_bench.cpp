// The Songs view over a large library: a SongsModel in a list view of 10 visible rows,
// offscreen, scrolled from the top a model page (500 rows) at a time (at most 200 pages) and
// then jumped to 100 random rows. Each step is timed from the scroll to the paint that shows
// real rows in all visible rows. Two baselines, in the same run: a scroll within rows already
// loaded (a paint with no library read), and the same steps in a view that leaves changed
// rows to the list view's own handling (which lays out every row again for each page that
// arrives). Also reported: the records the model holds at the end.
//   list_models_bench [songs...]   (default: 100000 1000000)
// Each size runs in a process of its own, over a library of its own of exactly that many songs.
#include "core/db/dbo_manager.h"
#include "core/library/statement_cache.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/song_items.h"
#include "support/bridge_services_double.h"
#include "support/library_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

// The baseline view: changed rows go to the list view's own handling.
class RelayoutingView : public ListView
{
public:
    using ListView::ListView;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        QListView::dataChanged(topLeft, bottomRight, roles);
    }
};

bool visible_rows_real(ListView& view, SongsModel& model)
{
    const int first = view.indexAt(QPoint(1, 1)).row();
    if (first < 0)
        return false;
    for (int row = first; row < std::min(first + 10, model.rowCount()); ++row) {
        std::unique_ptr<QObject> item(model.data(model.index(row, 0)).value<QObject*>());
        auto* song = qobject_cast<SongItem*>(item.get());
        if (song == nullptr || song->title() == "<unknown>")
            return false;
    }
    return true;
}

// Scrolls so that the row is at the top and returns the milliseconds until the visible rows
// are painted real.
double step(ListView& view, SongsModel& model, int row)
{
    QElapsedTimer clock;
    clock.start();
    view.scrollTo(model.index(row, 0), QAbstractItemView::PositionAtTop);
    for (;;) {
        view.viewport()->repaint();
        QCoreApplication::processEvents();
        if (visible_rows_real(view, model))
            break;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (clock.elapsed() > 30000)
            break;
    }
    return clock.nsecsElapsed() / 1e6;
}

void report(const char* what, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    std::printf("  %-28s n=%5zu median %7.2f ms  p95 %7.2f ms  max %7.2f ms\n", what, times.size(), median, p95,
                times.back());
}

// The steps of one view over the library of `songs` songs; false when the model does not
// count them all.
bool run(ListView& view, const char* name, int songs)
{
    std::printf(" %s\n", name);
    view.resize(480, 630);
    view.show();
    auto* model = new SongsModel;
    view.changeModel(model);
    QElapsedTimer clock;
    clock.start();
    while (model->rowCount() == 0 && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (model->rowCount() != songs) {
        std::printf("  the model counts %d rows, not %d\n", model->rowCount(), songs);
        return false;
    }
    const double first = step(view, *model, 0);
    std::printf("  first paint after the count %.2f ms, rows %d\n", first, model->rowCount());

    std::vector<double> pages, within, jumps;
    for (int row = 500; row + 10 <= model->rowCount() && pages.size() < 200; row += 500) {
        pages.push_back(step(view, *model, row));
        within.push_back(step(view, *model, row + 10)); // same page: the baseline
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, model->rowCount() - 10);
    for (int i = 0; i < 100; ++i)
        jumps.push_back(step(view, *model, pick(random)));
    report("scroll a page (500 rows)", pages);
    report("baseline: within a page", within);
    report("jump to a random row", jumps);

    std::size_t records = 0, bytes = 0;
    for (const auto& page : model->pages().pages()) {
        records += page.records->size();
        bytes += page.records->capacity() * sizeof(core2::song_metadata);
        for (const auto& song : *page.records)
            bytes += song.title.capacity() + song.artist_name.capacity() + song.album_name.capacity() +
                     song.file_name.capacity();
    }
    std::printf("  model at the end: %zu pages, %zu records, about %.1f KiB\n", model->pages().pages().size(),
                records, bytes / 1024.0);
    view.hide();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100000, 1000000};
    if (sizes.size() > 1) {
        // A process, and so a library, for each size.
        int failed = 0;
        for (int songs : sizes)
            if (QProcess::execute(QString::fromLocal8Bit(argv[0]), {QString::number(songs)}) != 0)
                ++failed;
        return failed == 0 ? 0 : 1;
    }
    const int songs = sizes.front();

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The bridge behind the list's pictures, without a session that would reach for the service.
    test_support::use_bridge_double();
    QElapsedTimer seeding;
    seeding.start();
    auto& db = *core2::dbo_manager::instance().dbo(0);
    libtest::seed_library(db, libtest::shape_of(songs, 200, 1000, 0, 0));
    statement_cache::instance().reset(0);
    std::int32_t seeded = 0;
    db.query_int("SELECT count(*) FROM songs", seeded);
    std::printf("%d songs (seeded in %.1f s)\n", seeded, seeding.elapsed() / 1000.0);
    if (seeded != songs)
        return 1;

    RelayoutingView before(480, 63);
    if (!run(before, "before: the list view lays out all rows for each page that arrives", songs))
        return 1;
    ListView after(480, 63);
    if (!run(after, "after: a page that arrives repaints the rows shown", songs))
        return 1;
    return 0;
}
