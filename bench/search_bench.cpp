// Typing in the search page over a large library with a real name index: ten texts typed one
// after the other into a SearchModel shown in a list view of 10 rows (offscreen), once the
// page shows its song list (the time to that is printed apart). For each keystroke: the time
// until the visible rows show the records of that text's hits; the longest time the interface
// thread was busy without coming back to its event loop (paints included); and the process's
// resident memory after each text.
//
// The baseline, in the same run, is the search as it was before: the index searched in the
// interface thread at each keystroke, then the records of every hit fetched and kept by id for
// the page's life.
//   search_bench [songs...]   (default: 100000 1000000)
#include "search/fuzzy_index_searcher.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/core.h"
#include "core/library/statement_cache.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/lists/fetchers.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/search_model.h"
#include "desktop/lists/song_items.h"
#include "support/bridge_services_double.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const char* const texts[] = {"l", "ti", "a", "title 00", "al", "artist", "t", "album 0001", "ar", "le"};

double resident_mib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Figures
{
    std::vector<double> firstRows;
    double longestStall = 0;
    std::vector<double> memory;
};

void report(const char* what, Figures figures)
{
    std::vector<double> times = figures.firstRows;
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p95 = times[std::min(times.size() - 1, (times.size() * 95 + 99) / 100 - 1)];
    std::printf("  %-34s keystroke to rows: median %8.2f ms  p95 %8.2f ms  max %8.2f ms\n", what, median, p95,
                times.back());
    std::printf("  %-34s longest stall %8.2f ms   memory MiB:", "", figures.longestStall);
    for (double mib : figures.memory)
        std::printf(" %.0f", mib);
    std::printf("\n");
}

bool visibleRowsReal(ListView& view, SearchModel& model)
{
    const int first = std::max(0, view.indexAt(QPoint(1, 1)).row());
    for (int row = first; row < std::min(first + 10, model.rowCount()); ++row) {
        std::unique_ptr<QObject> item(model.data(model.index(row, 0)).value<QObject*>());
        QString name;
        if (auto* song = qobject_cast<SongItem*>(item.get()))
            name = song->title();
        else if (auto* album = qobject_cast<AlbumItem*>(item.get()))
            name = album->name();
        else if (auto* artist = qobject_cast<ArtistItem*>(item.get()))
            name = artist->name();
        else if (auto* playlist = qobject_cast<PlaylistItem*>(item.get()))
            name = playlist->name();
        if (name.isEmpty() || name == "<unknown>")
            return false;
    }
    return true;
}

// The event loop turned until `done`, each turn timed as a stall of the interface thread.
template <class Done> void turnUntil(Done done, double& longest)
{
    QElapsedTimer bound;
    bound.start();
    while (!done() && bound.elapsed() < 600000) {
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        longest = std::max(longest, turn.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
    }
}

Figures typeNow(ListView& view, SearchModel& model)
{
    Figures figures;
    for (const char* text : texts) {
        QElapsedTimer clock;
        clock.start();
        model.search(QString::fromUtf8(text));
        figures.longestStall = std::max(figures.longestStall, clock.nsecsElapsed() / 1e6);
        turnUntil(
            [&] {
                if (model.isSearching())
                    return false;
                // The paint is the interface thread's work too.
                QElapsedTimer paint;
                paint.start();
                view.viewport()->repaint();
                const bool shown = visibleRowsReal(view, model);
                figures.longestStall = std::max(figures.longestStall, paint.nsecsElapsed() / 1e6);
                return shown;
            },
            figures.longestStall);
        figures.firstRows.push_back(clock.nsecsElapsed() / 1e6);
        figures.memory.push_back(resident_mib());
        std::printf("    now: \"%s\" %zu hits, %.0f ms\n", text, model.hits().size(), figures.firstRows.back());
        std::fflush(stdout);
    }
    return figures;
}

// The search as it was: the index searched here, every hit's record fetched and kept.
struct Before
{
    core2::fuzzy_index_searcher searcher;
    std::map<int, core2::song_metadata> songs;
    std::map<int, core2::album_metadata> albums;
    std::map<int, core2::artist_metadata> artists;
    std::map<int, core2::playlist_metadata> playlists;

    explicit Before(const std::string& base) : searcher(base, " \t\r\n") {}

    template <class R, class Post>
    void fetch(const std::vector<std::int64_t>& ids, std::map<int, R>& kept, Post post, double& longest)
    {
        if (ids.empty())
            return;
        auto results = std::make_shared<std::vector<R>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        post(ids, [done](int, std::vector<R>&) { *done = true; }, *results);
        turnUntil([&] { return done->load(); }, longest);
        QElapsedTimer taking;
        taking.start();
        for (const R& record : *results)
            kept.emplace(static_cast<int>(static_cast<std::uint32_t>(record.id)), record);
        longest = std::max(longest, taking.nsecsElapsed() / 1e6);
    }

    Figures type()
    {
        Figures figures;
        auto& core = core2::core::instance();
        for (const char* text : texts) {
            QElapsedTimer clock;
            clock.start();
            std::vector<std::uint32_t> hits;
            searcher.search(text, hits, 0xFF, 0.7, 5);
            std::vector<std::int64_t> s, al, ar, pl;
            for (std::uint32_t hit : hits) {
                const std::int64_t id = hit & 0xFFFFFF;
                switch (hit >> 24) {
                case 1: s.push_back(id); break;
                case 2: al.push_back(id); break;
                case 4: ar.push_back(id); break;
                case 8: pl.push_back(id); break;
                default: break;
                }
            }
            figures.longestStall = std::max(figures.longestStall, clock.nsecsElapsed() / 1e6);
            fetch<core2::song_metadata>(
                s, songs, [&](auto& ids, auto callback, auto& out) { core.get_songs_by_id(ids, callback, out, false); },
                figures.longestStall);
            fetch<core2::album_metadata>(
                al, albums, [&](auto& ids, auto callback, auto& out) { core.get_albums_by_ids(ids, callback, out); },
                figures.longestStall);
            fetch<core2::artist_metadata>(
                ar, artists, [&](auto& ids, auto callback, auto& out) { core.get_artists_by_ids(ids, callback, out); },
                figures.longestStall);
            fetch<core2::playlist_metadata>(
                pl, playlists,
                [&](auto& ids, auto callback, auto& out) { core.get_playlists_by_ids(ids, callback, out); },
                figures.longestStall);
            figures.firstRows.push_back(clock.nsecsElapsed() / 1e6);
            figures.memory.push_back(resident_mib());
            std::printf("    before: \"%s\" %zu hits, %.0f ms\n", text, hits.size(), figures.firstRows.back());
            std::fflush(stdout);
        }
        return figures;
    }
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100000, 1000000};

    test_support::use_bridge_double();
    int seeded = 0;
    for (int songs : sizes) {
        QElapsedTimer seeding;
        seeding.start();
        libtest::seed_library(*core2::dbo_manager::instance().dbo(0),
                              libtest::shape_of(songs - seeded, songs / 500, songs / 100, 50, 10));
        statement_cache::instance().reset(0);
        seeded = songs;
        tavrolinde_test::temp_dir folder;
        {
            core2::fuzzy_index_builder builder(folder.file("fuzzy.dat"));
            if (!builder.build(*core2::dbo_manager::instance().dbo(0)) || !builder.close()) {
                std::printf("the index could not be built\n");
                return 1;
            }
        }
        core2::settings_store::instance().set("fuzzy_search_directory", folder.path().string());
        core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
        std::printf("%d songs (library and index made in %.1f s)\n", songs, seeding.elapsed() / 1000.0);

        {
            ListView view(480, 63);
            view.resize(480, 630);
            view.show();
            auto* model = new SearchModel;
            view.changeModel(model);
            // The page opens on the song list; typing starts once it is shown, as it does for
            // someone who sees the page first. Until then the list's first reads hold the
            // library ahead of the first text's records.
            QElapsedTimer opening;
            opening.start();
            double openingStall = 0;
            turnUntil(
                [&] {
                    if (model->rowCount() == 0)
                        return false;
                    view.viewport()->repaint();
                    return visibleRowsReal(view, *model);
                },
                openingStall);
            std::printf("  song list shown after %.0f ms (longest stall %.2f ms)\n", opening.nsecsElapsed() / 1e6,
                        openingStall);
            const Figures now = typeNow(view, *model);
            report("now: off-thread, shown pages", now);
        }
        {
            Before before(folder.file("fuzzy.dat"));
            const Figures then = before.type();
            report("baseline: as before", then);
        }
        std::fflush(stdout);
    }
    return 0;
}
