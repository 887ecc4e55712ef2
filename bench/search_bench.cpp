// Typing in the search page over a large library with a real name index: keystroke texts
// typed one after the other into a SearchModel shown in a list view of 10 rows (offscreen),
// once the page shows its song list (the time to that is printed apart). The texts are drawn
// from the library's own names, as someone types them: names of songs, artists, albums and
// playlists typed a letter at a time (so every prefix, short and long, is a keystroke), some
// with a wrong letter on the way (a typo, kept and typed on), in lower case as people type, and
// a few short texts of one or two letters; at least 100 in all, no text twice (a prefix two
// names share is typed once), the same for every run of a size. For each keystroke: the time
// until the visible rows show the records of that text's hits (p50, p95 and maximum over the
// keystrokes, with the slowest texts and their hits); the longest time the interface thread
// was busy without coming back to its event loop (paints included); and the process's
// resident memory as the texts go.
//
// The baseline, in the same run, is the search as it was before: the index searched in the
// interface thread at each keystroke, then the records of every hit fetched and kept by id for
// the page's life.
//   search_bench [songs...]   (default: 100000 1000000)
// Each size runs in a process of its own, over a library of its own of exactly that many songs,
// so that its memory figures hold nothing of another size's run.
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
#include "bench/library_sizes.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keystroke texts drawn from the library's names (see the top of the file): names drawn in
// turns from the songs, artists, albums and playlists until the texts number at least 100.
std::vector<std::string> keystrokeTexts(orm::dbo& db, int songs)
{
    std::vector<std::string> texts = {"l", "ti", "a", "al", "ar", "le", "t", "p"};
    std::set<std::string> typed(texts.begin(), texts.end());
    std::set<std::string> drawn;
    std::mt19937 random(11);
    const auto nameOf = [&](const char* table, const char* column, const char* key, int rows) {
        std::string name;
        std::uniform_int_distribution<int> pick(0, std::max(rows - 1, 0));
        db.query_string(std::string("SELECT ") + column + " FROM " + table + " ORDER BY " + key + " LIMIT 1 OFFSET " +
                            std::to_string(pick(random)),
                        name);
        return name;
    };
    struct Kind
    {
        const char* table;
        const char* column;
        const char* key;
        int rows;
    };
    const Kind kinds[] = {{"songs", "song_title", "song_id", songs},
                          {"artists", "artist_name", "artist_id", songs / 500},
                          {"albums", "album_name", "album_id", songs / 100},
                          {"songs", "song_title", "song_id", songs},
                          {"playlists", "playlist_name", "playlist_id", 50}};
    std::size_t names = 0;
    for (int draw = 0; texts.size() < 100 && draw < 1000; ++draw) {
        const Kind& kind = kinds[static_cast<std::size_t>(draw) % std::size(kinds)];
        std::string name = nameOf(kind.table, kind.column, kind.key, kind.rows);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.empty() || !drawn.insert(name).second)
            continue;
        // Every other name has a wrong letter on the way, somewhere in its second half.
        if (names++ % 2 == 1 && name.size() > 4) {
            std::uniform_int_distribution<std::size_t> where(name.size() / 2, name.size() - 1);
            const std::size_t at = where(random);
            name[at] = name[at] == 'x' ? 'q' : 'x';
        }
        for (std::size_t length = 1; length <= name.size(); ++length)
            if (name[length - 1] != ' ' && typed.insert(name.substr(0, length)).second)
                texts.push_back(name.substr(0, length));
    }
    return texts;
}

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
    std::vector<std::size_t> hits;
    double longestStall = 0;
    std::vector<double> memory;
};

// The p-th percentile (nearest rank) of sorted times.
double percentile(const std::vector<double>& sorted, int p)
{
    const std::size_t rank = (sorted.size() * static_cast<std::size_t>(p) + 99) / 100;
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void report(const char* what, const std::vector<std::string>& texts, const Figures& figures)
{
    std::vector<double> times = figures.firstRows;
    std::sort(times.begin(), times.end());
    std::printf("  %-34s %zu keystrokes to rows: p50 %8.2f ms  p95 %8.2f ms  max %8.2f ms\n", what, times.size(),
                percentile(times, 50), percentile(times, 95), times.back());
    std::printf("  %-34s longest stall %8.2f ms   memory MiB: first %.0f, max %.0f, last %.0f\n", "",
                figures.longestStall, figures.memory.front(),
                *std::max_element(figures.memory.begin(), figures.memory.end()), figures.memory.back());
    std::vector<std::size_t> order(times.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return figures.firstRows[x] > figures.firstRows[y]; });
    std::printf("  %-34s slowest:", "");
    for (std::size_t i = 0; i < std::min<std::size_t>(8, order.size()); ++i)
        std::printf(" \"%s\" %zu hits %.0f ms;", texts[order[i]].c_str(), figures.hits[order[i]],
                    figures.firstRows[order[i]]);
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

Figures typeNow(ListView& view, SearchModel& model, const std::vector<std::string>& texts)
{
    Figures figures;
    for (const std::string& text : texts) {
        QElapsedTimer clock;
        clock.start();
        model.search(QString::fromStdString(text));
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
        figures.hits.push_back(model.hits().size());
        figures.memory.push_back(resident_mib());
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

    Figures type(const std::vector<std::string>& texts)
    {
        Figures figures;
        auto& core = core2::core::instance();
        for (const std::string& text : texts) {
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
            figures.hits.push_back(hits.size());
            figures.memory.push_back(resident_mib());
        }
        return figures;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const std::vector<int> sizes = bench::library_sizes(argc, argv);
    if (sizes.size() > 1)
        return bench::run_each_size(sizes);
    const int songs = sizes.front();

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The library, in a folder of this process's own, and the bridge behind the list's
    // pictures, without a session that would reach for the service.
    test_support::use_bridge_double();
    {
        QElapsedTimer seeding;
        seeding.start();
        auto& db = *core2::dbo_manager::instance().dbo(0);
        libtest::seed_library(db, libtest::shape_of(songs, songs / 500, songs / 100, 50, 10));
        statement_cache::instance().reset(0);
        std::int32_t seeded = 0;
        db.query_int("SELECT count(*) FROM songs", seeded);
        if (seeded != songs) {
            std::printf("the library holds %d songs, not %d\n", seeded, songs);
            return 1;
        }
        tavrolinde_test::temp_dir folder;
        {
            core2::fuzzy_index_builder builder(folder.file("fuzzy.dat"));
            if (!builder.build(db) || !builder.close()) {
                std::printf("the index could not be built\n");
                return 1;
            }
        }
        core2::settings_store::instance().set("fuzzy_search_directory", folder.path().string());
        core2::settings_store::instance().set("fuzzy_search_filename", "fuzzy.dat");
        const std::vector<std::string> texts = keystrokeTexts(db, songs);
        std::printf("%d songs (library and index made in %.1f s, then %.0f MiB), %zu keystroke texts\n",
                    songs, seeding.elapsed() / 1000.0, resident_mib(), texts.size());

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
            const Figures now = typeNow(view, *model, texts);
            report("now: off-thread, shown pages", texts, now);
        }
        {
            Before before(folder.file("fuzzy.dat"));
            const Figures then = before.type(texts);
            report("baseline: as before", texts, then);
        }
        std::fflush(stdout);
    }
    return 0;
}
