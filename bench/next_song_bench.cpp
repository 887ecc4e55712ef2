// The work on the player's thread between the end of a song of a library list and the start of
// the next: the time next() takes once the song before it has played long enough for the
// source's read-ahead to be done (the benchmark waits for it, as a song of a few minutes gives
// it time). Over generated libraries, for the all-songs source and an artist's, an album's and a
// playlist's, at rows at the top, in the middle and at the end of each list:
//   in-page      a Next inside a page (the baseline);
//   boundary     a Next onto the first song of the list's next page;
//   after-click  the first Next after a double-click, which plays the song after the clicked one
//                (each click makes a new source, as the window does).
// Also reported: how long the read-ahead took after a click (the clicked song plays meanwhile),
// and whether every Next gave the song the list shows there; and a Next pressed at once after a
// click, before the read-ahead is done: the time from the click until the song after the clicked
// one plays, and what that Next itself took.
// Then the same lists while an import writes: songs of 2 s, and every 0.5 s a few songs added in a
// transaction of their own on another connection (they sort after every song measured), so that
// the library changes during each song. A page is entered at its first row at once (nothing is
// written meanwhile); the last songs before its end, the one after it and the next one play
// their 2 s each:
//   next-song-writes <songs> in-page p95 <ms> boundary p95 <ms>
// with how long the writes took: the longest is about the longest time a read of the player
// held the library (a write commits only once no read is under way).
//   next_song_bench [songs...]   (default: 100000 1000000)
// Each size runs in a process of its own over a library of its own. With NEXT_SONG_BENCH_DIR
// set, the libraries are kept in that folder and reused by later runs (seeding a million songs
// takes minutes).
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/player/music_source.h"
#include "bench/library_sizes.h"
#include "support/library_fixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double percentile(std::vector<double> times, int p)
{
    if (times.empty())
        return 0;
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * static_cast<std::size_t>(p) / 100)];
}

std::string figures(const std::vector<double>& times)
{
    char text[160];
    std::snprintf(text, sizeof text, "n=%5zu median %8.4f ms  p95 %8.4f ms  max %8.4f ms", times.size(),
                  percentile(times, 50), percentile(times, 95),
                  times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
    return text;
}

constexpr int page_size = 100;
constexpr int boundary_samples = 10;
// A click reads the list's order anew (a new source): fewer of them over the longest lists.
int click_samples(std::size_t songs)
{
    return songs > 200000 ? 3 : 5;
}

struct list_case
{
    std::string name;
    std::function<std::unique_ptr<core2::sql_music_source>(int start)> make;
    std::vector<std::int64_t> songs; // the list as it shows them
};

struct results
{
    std::vector<double> in_page, boundary, after_click, ready_after_click;
    // A Next at once after the click: from the click until it gave the song, and the Next alone.
    std::vector<double> at_once_from_click, at_once_next;
    int wrong = 0;
};

// Times the steps of one list at rows near its top, middle and end.
void measure(list_case& c, results& all, results& mine)
{
    const auto n = static_cast<int>(c.songs.size());
    auto check = [&](const core2::sql_music_source& source, int row) {
        if (row >= n || source.current_song().id != c.songs[static_cast<std::size_t>(row)])
            ++mine.wrong;
    };
    // Page boundaries: the page is read from 100 rows above, so the boundary is at the row.
    const int boundaries[] = {page_size, (n / 2 / page_size) * page_size, n - page_size / 2};
    auto source = c.make(0);
    for (int boundary : boundaries) {
        if (boundary < page_size || boundary >= n)
            continue;
        for (int sample = 0; sample < boundary_samples; ++sample) {
            source->reset(boundary - page_size);
            if (!source->next("skip"))
                ++mine.wrong;
            for (int row = boundary - page_size + 1; row <= boundary; ++row) {
                source->wait_for_read_ahead();
                const auto start = clock_type::now();
                const bool more = source->next("complete");
                const double took = ms_since(start);
                (row == boundary ? mine.boundary : mine.in_page).push_back(took);
                if (!more)
                    ++mine.wrong;
                else
                    check(*source, row);
            }
        }
    }
    source.reset();
    const int clicked_rows[] = {page_size / 2, n / 2, n - 2};
    for (int row : clicked_rows) {
        if (row < 0 || row + 1 >= n)
            continue;
        const auto id = c.songs[static_cast<std::size_t>(row)];
        const int above = static_cast<int>(std::count(c.songs.begin(), c.songs.begin() + row, id));
        for (int sample = 0; sample < click_samples(c.songs.size()); ++sample) {
            auto clicked = c.make(row + 1);
            const auto clicked_at = clock_type::now();
            clicked->start_with_clicked({id, row, above});
            if (!clicked->next("jump") || clicked->current_song().id != id)
                ++mine.wrong;
            clicked->wait_for_read_ahead();
            mine.ready_after_click.push_back(ms_since(clicked_at));
            const auto start = clock_type::now();
            const bool more = clicked->next("complete");
            mine.after_click.push_back(ms_since(start));
            if (!more)
                ++mine.wrong;
            else
                check(*clicked, row + 1);
        }
        for (int sample = 0; sample < click_samples(c.songs.size()); ++sample) {
            auto clicked = c.make(row + 1);
            const auto clicked_at = clock_type::now();
            clicked->start_with_clicked({id, row, above});
            if (!clicked->next("jump") || clicked->current_song().id != id)
                ++mine.wrong;
            const auto start = clock_type::now();
            const bool more = clicked->next("skip");
            mine.at_once_next.push_back(ms_since(start));
            mine.at_once_from_click.push_back(ms_since(clicked_at));
            if (!more)
                ++mine.wrong;
            else
                check(*clicked, row + 1);
        }
    }
    for (auto what : {&results::in_page, &results::boundary, &results::after_click, &results::ready_after_click,
                      &results::at_once_from_click, &results::at_once_next})
        (all.*what).insert((all.*what).end(), (mine.*what).begin(), (mine.*what).end());
    all.wrong += mine.wrong;
}

constexpr auto song_length = std::chrono::seconds(2);
constexpr auto write_every = std::chrono::milliseconds(500);
constexpr int songs_per_write = 5;
constexpr int samples_with_writes = 2;
// The artist of the songs the writes add: it and they sort after every seeded one.
const char* const importer = "'~ Importer'";

// Removes the songs the writes added (in a library that is kept, those of an earlier run too).
void remove_written_songs(orm::dbo& db)
{
    db.exec(std::string("DELETE FROM songs WHERE song_artist_id IN (SELECT artist_id FROM artists WHERE "
                        "artist_name = ") +
            importer + ")");
}

// Adds songs to the library every half second while it runs, on a connection of its own.
class import_writes
{
public:
    import_writes() : thread_([this] { run(); }) {}
    ~import_writes()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    import_writes(const import_writes&) = delete;
    import_writes& operator=(const import_writes&) = delete;

    void set_running(bool running)
    {
        {
            std::lock_guard lock(mutex_);
            running_ = running;
        }
        changed_.notify_all();
    }

    // The time each write took, and how many failed.
    std::vector<double> took()
    {
        std::lock_guard lock(mutex_);
        return took_;
    }
    int failed()
    {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    void run()
    {
        orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
        db.exec(std::string("INSERT INTO artists (artist_name) SELECT ") + importer +
                " WHERE NOT EXISTS (SELECT 1 FROM artists WHERE artist_name = " + importer + ")");
        int written = 0;
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!running_) {
                changed_.wait(lock, [this] { return stop_ || running_; });
                continue;
            }
            if (changed_.wait_for(lock, write_every, [this] { return stop_ || !running_; }))
                continue;
            std::string values;
            for (int i = 0; i < songs_per_write; ++i, ++written)
                values += std::string(i == 0 ? "" : " UNION ALL ") + "SELECT '/import/song-" +
                          std::to_string(written) +
                          ".mp3', '~ imported', artist_id FROM artists WHERE artist_name = " + importer;
            lock.unlock();
            const auto start = clock_type::now();
            const bool done =
                db.exec("BEGIN") &&
                db.exec("INSERT INTO songs (song_filename, song_title, song_artist_id) " + values);
            const bool committed = db.exec(done ? "COMMIT" : "ROLLBACK") && done;
            const double ms = ms_since(start);
            lock.lock();
            took_.push_back(ms);
            if (!committed)
                ++failed_;
        }
        lock.unlock();
        remove_written_songs(db);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool running_ = false;
    std::vector<double> took_;
    int failed_ = 0;
    std::thread thread_;
};

// Times the Nexts around a page's end of one list, songs of 2 s, while the writes run.
void measure_with_writes(list_case& c, import_writes& writes, results& mine)
{
    const auto n = static_cast<int>(c.songs.size());
    const int boundaries[] = {page_size, (n / 2 / page_size) * page_size, n - page_size / 2};
    auto source = c.make(0);
    for (int boundary : boundaries) {
        if (boundary < page_size || boundary + 1 >= n)
            continue;
        for (int sample = 0; sample < samples_with_writes; ++sample) {
            writes.set_running(false);
            source->reset(boundary - page_size);
            for (int row = boundary - page_size; row <= boundary - 3; ++row) {
                source->wait_for_read_ahead();
                if (!source->next("skip") ||
                    source->current_song().id != c.songs[static_cast<std::size_t>(row)])
                    ++mine.wrong;
            }
            source->wait_for_read_ahead();
            writes.set_running(true);
            for (int row = boundary - 2; row <= boundary + 1; ++row) {
                std::this_thread::sleep_for(song_length);
                const auto start = clock_type::now();
                const bool more = source->next("complete");
                (row == boundary ? mine.boundary : mine.in_page).push_back(ms_since(start));
                if (!more || source->current_song().id != c.songs[static_cast<std::size_t>(row)])
                    ++mine.wrong;
            }
        }
    }
    writes.set_running(false);
}

int run(int songs)
{
    std::string path;
    bool seed = true;
    if (const char* kept = std::getenv("NEXT_SONG_BENCH_DIR"); kept && *kept) {
        path = std::string(kept) + "/next-song-" + std::to_string(songs) + ".db";
        seed = !std::filesystem::exists(path);
        core2::settings_store::instance().set("db_print_debug_info", "false");
        core2::settings_store::instance().set("db_file_name", path);
    } else {
        path = libtest::use_temporary_library();
    }
    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    const auto seeding = clock_type::now();
    if (seed) {
        // Lists of pages: an artist's songs and an album's span many pages, and so does one
        // playlist, which holds songs twice.
        libtest::library_shape shape = libtest::shape_of(songs, 200, songs / 500, 2, 2000);
        libtest::seed_library(db, shape);
    }
    remove_written_songs(db);
    std::int32_t seeded = 0;
    db.query_int("SELECT count(*) FROM songs", seeded);
    std::fprintf(stderr, "%d songs (%s in %.1f s)\n", seeded, seed ? "seeded" : "kept",
                 ms_since(seeding) / 1000);
    if (seeded != songs)
        return 1;

    const std::int64_t artist =
        libtest::first_column(db, "SELECT artist_id FROM artists ORDER BY artist_id LIMIT 1").at(0);
    const std::int64_t album =
        libtest::first_column(db, "SELECT album_id FROM albums ORDER BY album_id LIMIT 1").at(0);
    const std::int64_t playlist =
        libtest::first_column(db,
                              "SELECT playlist_id FROM playlists ORDER BY playlist_song_count DESC LIMIT 1")
            .at(0);
    const std::string ids_of_songs =
        "SELECT songs.song_id FROM artists INNER JOIN songs ON artists.artist_id = "
        "songs.song_artist_id LEFT JOIN albums ON songs.song_album_id = albums.album_id";
    const std::string by_title =
        " ORDER BY songs.song_title, artists.artist_name, albums.album_name, songs.song_id";
    using kind = core2::music_source_interface;
    std::vector<list_case> cases = {
        {"all songs",
         [](int start) {
             return std::make_unique<core2::all_songs_music_source>(kind::kind_list, start, page_size);
         },
         libtest::first_column(db, ids_of_songs + by_title)},
        {"an artist's",
         [artist](int start) {
             return std::make_unique<core2::artist_music_source>(artist, start, page_size);
         },
         libtest::first_column(db, ids_of_songs + " WHERE artists.artist_id = " + std::to_string(artist) +
                                       by_title)},
        {"an album's",
         [album](int start) { return std::make_unique<core2::album_music_source>(album, start, page_size); },
         libtest::first_column(db, ids_of_songs + " WHERE albums.album_id = " + std::to_string(album) +
                                       " ORDER BY songs.song_track, songs.song_id")},
        {"a playlist's",
         [playlist](int start) {
             return std::make_unique<core2::playlist_music_source>(playlist, start, page_size);
         },
         libtest::first_column(db, "SELECT pls_song_id FROM playlist_songs INNER JOIN songs ON pls_song_id = "
                                   "song_id WHERE pls_playlist_id = " +
                                       std::to_string(playlist) + " ORDER BY pls_song_order")},
    };

    results all;
    std::vector<results> each(cases.size());
    const auto measuring = clock_type::now();
    for (std::size_t i = 0; i < cases.size(); ++i)
        measure(cases[i], all, each[i]);
    const double took = ms_since(measuring) / 1000;

    std::printf("next-song %d in-page p95 %.4f boundary p95 %.4f after-click p95 %.4f\n", songs,
                percentile(all.in_page, 95), percentile(all.boundary, 95), percentile(all.after_click, 95));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const results& r = each[i];
        std::printf("  %s source, %zu songs%s\n", cases[i].name.c_str(), cases[i].songs.size(),
                    r.wrong ? " (SOME NEXT GAVE ANOTHER SONG THAN THE LIST SHOWS)" : "");
        std::printf("    in-page      %s\n", figures(r.in_page).c_str());
        std::printf("    boundary     %s\n", figures(r.boundary).c_str());
        std::printf("    after-click  %s\n", figures(r.after_click).c_str());
        std::printf("    read-ahead ready after the click %s\n", figures(r.ready_after_click).c_str());
        std::printf("    Next at once after the click: song after it given %s from the click, the Next %s\n",
                    figures(r.at_once_from_click).c_str(), figures(r.at_once_next).c_str());
    }
    std::printf("  goal: boundary and after-click p95 <= in-page p95 + 5 ms: %s; songs not as listed: %d; "
                "measured in %.1f s\n",
                percentile(all.boundary, 95) <= percentile(all.in_page, 95) + 5 &&
                        percentile(all.after_click, 95) <= percentile(all.in_page, 95) + 5
                    ? "met"
                    : "NOT MET",
                all.wrong, took);
    std::fflush(stdout);

    results written;
    std::vector<results> each_written(cases.size());
    std::vector<double> writes_took;
    int writes_failed = 0;
    const auto writing = clock_type::now();
    {
        import_writes writes;
        for (std::size_t i = 0; i < cases.size(); ++i)
            measure_with_writes(cases[i], writes, each_written[i]);
        writes_took = writes.took();
        writes_failed = writes.failed();
    }
    for (const results& r : each_written) {
        written.in_page.insert(written.in_page.end(), r.in_page.begin(), r.in_page.end());
        written.boundary.insert(written.boundary.end(), r.boundary.begin(), r.boundary.end());
        written.wrong += r.wrong;
    }
    std::printf("next-song-writes %d in-page p95 %.4f boundary p95 %.4f\n", songs,
                percentile(written.in_page, 95), percentile(written.boundary, 95));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const results& r = each_written[i];
        std::printf("  %s source%s\n", cases[i].name.c_str(),
                    r.wrong ? " (SOME NEXT GAVE ANOTHER SONG THAN THE LIST SHOWS)" : "");
        std::printf("    in-page      %s\n", figures(r.in_page).c_str());
        std::printf("    boundary     %s\n", figures(r.boundary).c_str());
    }
    std::printf("  writes of %d songs every %lld ms: %s, %d failed\n", songs_per_write,
                static_cast<long long>(write_every.count()), figures(writes_took).c_str(), writes_failed);
    std::printf(
        "  goal: boundary p95 <= in-page p95 + 5 ms: %s; songs not as listed: %d; measured in %.1f s\n",
        percentile(written.boundary, 95) <= percentile(written.in_page, 95) + 5 ? "met" : "NOT MET",
        written.wrong, ms_since(writing) / 1000);
    std::fflush(stdout);
    return all.wrong == 0 && written.wrong == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<int> sizes = bench::library_sizes(argc, argv);
    if (sizes.size() > 1)
        return bench::run_each_size(sizes);
    return run(sizes.front());
}
