// The Songs view over a large library: a SongsModel in a list view of 10 visible rows,
// offscreen, scrolled from the top a model page (500 rows) at a time (at most 200 pages) and
// then jumped to 100 random rows. Each step is timed from the scroll to the paint that shows
// real rows in all visible rows. Two baselines, in the same run: a scroll within rows already
// loaded (a paint with no library read), and the same steps in a view that leaves changed
// rows to the list view's own handling (which lays out every row again for each page that
// arrives). The two views, each over a model of its own, take the steps in turns, round by
// round (which one goes first alternates), so that a change of the machine's load meets both
// alike. Also reported: the records each model holds at the end.
// Then the pages and records each paged model holds after 1,000 library changes with its view
// of 10 rows in place at the top (songs, artists, albums, playlists, the identify history: a
// count one more, then one less, as an import's count reads bring; a playlist's songs: a
// reload with the same count), each change followed by the read of the rows shown.
//   list_models_bench [songs...]   (default: 100000 1000000)
// Each size runs in a process of its own, over a library of its own of exactly that many songs.
#include "core/db/dbo_manager.h"
#include "core/library/statement_cache.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/paged_models.h"
#include "desktop/lists/song_items.h"
#include "desktop/lists/song_lists.h"
#include "support/bridge_services_double.h"
#include "bench/library_sizes.h"
#include "support/library_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// One view over a model of its own, with its figures.
struct Contender
{
    Contender(const char* n, ListView& v) : name(n), view(v) {}
    const char* name;
    ListView& view;
    SongsModel* model = nullptr;
    std::vector<double> pages, within, jumps;
};

// Shows the view over a new model; false when the model does not count all the songs.
bool open(Contender& c, int songs)
{
    c.view.resize(480, 630);
    c.view.show();
    c.model = new SongsModel;
    c.view.changeModel(c.model);
    QElapsedTimer clock;
    clock.start();
    while (c.model->rowCount() == 0 && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (c.model->rowCount() != songs) {
        std::printf("  %s: the model counts %d rows, not %d\n", c.name, c.model->rowCount(), songs);
        return false;
    }
    std::printf("  %s: first paint after the count %.2f ms\n", c.name, step(c.view, *c.model, 0));
    return true;
}

void report(const Contender& c)
{
    std::printf(" %s\n", c.name);
    report("scroll a page (500 rows)", c.pages);
    report("baseline: within a page", c.within);
    report("jump to a random row", c.jumps);
    std::size_t records = 0, bytes = 0;
    for (const auto& page : c.model->pages().pages()) {
        records += page.records->size();
        bytes += page.records->capacity() * sizeof(core2::song_metadata);
        for (const auto& song : *page.records)
            bytes += song.title.capacity() + song.artist_name.capacity() + song.album_name.capacity() +
                     song.file_name.capacity();
    }
    std::printf("  model at the end: %zu pages, %zu records, about %.1f KiB\n", c.model->pages().pages().size(),
                records, bytes / 1024.0);
}

// The steps of both views over the library of `songs` songs, in turns; false when a model
// does not count them all.
bool run(Contender& a, Contender& b, int songs)
{
    if (!open(a, songs) || !open(b, songs))
        return false;
    const int rows = a.model->rowCount();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, rows - 10);
    std::vector<int> jumps;
    for (int i = 0; i < 100; ++i)
        jumps.push_back(pick(random));
    int round = 0;
    const auto inTurns = [&](const auto& take) {
        Contender& first = round % 2 == 0 ? a : b;
        Contender& second = round % 2 == 0 ? b : a;
        ++round;
        take(first);
        take(second);
    };
    for (int row = 500, pages = 0; row + 10 <= rows && pages < 200; row += 500, ++pages)
        inTurns([&](Contender& c) {
            c.pages.push_back(step(c.view, *c.model, row));
            c.within.push_back(step(c.view, *c.model, row + 10)); // same page: the baseline
        });
    for (int row : jumps)
        inTurns([&](Contender& c) { c.jumps.push_back(step(c.view, *c.model, row)); });
    report(a);
    report(b);
    return true;
}

// ---- the pages a model holds while the library keeps changing -----------------------------

constexpr int changes = 1000;

// True when the model's pages are all loaded and one asked for after `token` holds row 0.
template <class M> bool read_since(const M& model, int token)
{
    const auto& pages = model.pages();
    if (pages.pages().empty() || pages.pages().back().token <= token || !pages.containsCurrent(0))
        return false;
    return std::all_of(pages.pages().begin(), pages.pages().end(), [](const auto& page) { return page.loaded; });
}

// Shows the model in a view at the top, makes the changes, each followed by the read of the
// rows shown, and prints what the model holds then.
template <class M> void hold_through_changes(const char* name, M* model, const std::function<void(M&, int)>& change)
{
    ListView view(480, 63);
    view.resize(480, 630);
    view.show();
    view.changeModel(model);
    const auto wait = [](const std::function<bool()>& condition) {
        QElapsedTimer clock;
        clock.start();
        while (!condition() && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return condition();
    };
    if (!wait([&] { return model->rowCount() > 0 && read_since(*model, 0); })) {
        std::printf("  %-18s no rows read\n", name);
        return;
    }
    int read = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= changes; ++i) {
        const int token = model->pages().pages().back().token;
        change(*model, i);
        read += wait([&] { return read_since(*model, token); }) ? 1 : 0;
    }
    const double each = clock.nsecsElapsed() / 1e6 / changes;
    std::size_t records = 0, bytes = 0;
    for (const auto& page : model->pages().pages()) {
        records += page.records->size();
        bytes += page.records->capacity() * sizeof(page.records->front());
    }
    std::printf("  %-18s %4zu pages, %7zu records, about %8.1f KiB of records (%d of %d changes read again, "
                "%.2f ms each)\n",
                name, model->pages().pages().size(), records, bytes / 1024.0, read, changes, each);
}

// A count one more, then one less, delivered as the model's count read delivers it.
template <class M> void hold_through_count_changes(const char* name, M* model)
{
    int counted = -1;
    hold_through_changes<M>(name, model, [&counted](M& m, int i) {
        if (counted < 0)
            counted = m.rowCount();
        QMetaObject::invokeMethod(&m, "onCountReceived", Qt::DirectConnection, Q_ARG(int, 0),
                                  Q_ARG(int, counted + i % 2));
    });
}

void hold_through_library_changes(std::int64_t playlist)
{
    std::printf(" after %d library changes, the view in place:\n", changes);
    hold_through_count_changes("songs", new SongsModel);
    hold_through_count_changes("artists", new ArtistsModel);
    hold_through_count_changes("albums", new AlbumsModel);
    hold_through_count_changes("playlists", new PlaylistsModel);
    hold_through_count_changes("identify history", new IdentifyHistoryModel);
    hold_through_changes<PlaylistSongsModel>("a playlist's songs", new PlaylistSongsModel(static_cast<int>(playlist)),
                                             [](PlaylistSongsModel& m, int) { m.reload(); });
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<int> sizes = bench::library_sizes(argc, argv);
    if (sizes.size() > 1)
        return bench::run_each_size(sizes);
    const int songs = sizes.front();

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The bridge behind the list's pictures, without a session that would reach for the service.
    test_support::use_bridge_double();
    QElapsedTimer seeding;
    seeding.start();
    auto& db = *core2::dbo_manager::instance().dbo(0);
    // Also 50 playlists of 600 songs and 1,000 identified songs, for the lists of those.
    libtest::library_shape shape = libtest::shape_of(songs, 200, 1000, 50, 600);
    shape.recognized_songs = 1000;
    const libtest::library_ids ids = libtest::seed_library(db, shape);
    statement_cache::instance().reset(0);
    std::int32_t seeded = 0;
    db.query_int("SELECT count(*) FROM songs", seeded);
    std::printf("%d songs (seeded in %.1f s)\n", seeded, seeding.elapsed() / 1000.0);
    if (seeded != songs)
        return 1;

    RelayoutingView beforeView(480, 63);
    ListView afterView(480, 63);
    Contender before{"before: the list view lays out all rows for each page that arrives", beforeView};
    Contender after{"after: a page that arrives repaints the rows shown", afterView};
    if (!run(before, after, songs))
        return 1;
    hold_through_library_changes(ids.playlists.front());
    return 0;
}
