// Import speed against a plain loop, on generated MP3s with covers.
//
//   import_bench tags [N]    reading tags, hashing and writing N files through the import
//                            command (batches of 20 on the command worker) against a plain
//                            loop: TagLib, the same hash, the SQLite C API in transactions of
//                            20 songs, into a fresh library with the same schema.
//   import_bench folder [N]  the folder importer end to end (walk, checks, tags, hash, batches
//                            on the worker) over N files in nested folders, against the same
//                            plain loop over a walk of the tree; then a second scan of the
//                            unchanged tree.
//   import_bench scale [N]   the folder import of N files (50,000 by default) alone: time and
//                            peak resident memory, to compare with a smaller N.
//   import_bench lengths [N] [S]  the folder import of N FLACs of S seconds (50 of 240 by
//                            default) written through a pipe, which state no length (read from
//                            their packets), against the same sound written to a file, which
//                            states it; and what decoding the piped ones to their end costs.
//
// Fixtures are generated under a temporary folder and removed at the end. Wall clock and
// process CPU time are printed for both sides.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/song_batch_commands.h"
#include "core/import/song_hash.h"
#include "core/import/song_tags.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "database/library/schema.h"
#include "database/orm/mhash.h"
#include "media/decoder/ffmpeg_source_filter.h"
#include "support/audio_files.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// One size for both sides: the plain loop commits after this many songs and import_with_commands
// puts as many into one command. With 45 files each side works in groups of 20, 20 and 5.
constexpr std::size_t batch_size = 20;

// Both values are in seconds. The processor time is summed over threads, so it can exceed the wall
// time when the command worker runs beside the thread that reads the tags.
struct clock_pair
{
    double wall = 0, cpu = 0;
};

// The process clock covers every thread, so work done on the command worker is counted too, while
// child processes are not. The two parts of the timespec are joined as seconds: 1 s and
// 500,000,000 ns give 1.5.
double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Only what happens before `work` returns falls into the measurement, so a callable that hands
// work to another thread has to wait for its end itself, as import_with_commands and folder_import
// do.
template <class Work> clock_pair timed(Work work)
{
    auto wall = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();
    work();
    clock_pair r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    r.cpu = process_cpu_seconds() - cpu;
    return r;
}

// This is the high-water mark of the whole process and does not go down again when memory is
// freed. A reading therefore also contains whatever ran earlier, which is why run_folder takes one
// before the imports as well. Linux reports it in KiB.
long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// N MP3s with covers: one encoded file, copied with distinct tags (ten songs per album).
std::vector<std::string> make_files(const std::filesystem::path& dir, int count, bool nested)
{
    std::filesystem::create_directories(dir);
    std::string cover = (dir / "cover.jpg").string();
    std::string base = (dir / "base.mp3").string();
    tavrolinde_test::tagged_audio spec;
    spec.seconds = 2;
    spec.cover = cover;
    // Title, artist and album are placeholders, since each copy gets its own. The album artist is
    // not among the arguments of copy_mp3_with_tags, so it has to be set here.
    spec.metadata = {{"title", "base"}, {"artist", "base"}, {"album", "base"}, {"album_artist", "Various"}};
    // The order matters: the encoding refers to the cover image, so the image has to exist first,
    // and a failure there skips the encoding.
    if (!tavrolinde_test::make_cover_image(cover) || !tavrolinde_test::make_tagged_audio(base, spec)) {
        std::fprintf(stderr, "cannot make the fixtures with ffmpeg\n");
        std::exit(1);
    }
    std::vector<std::string> files;
    // Integer division groups the files: ten in a row share an album and a hundred share an
    // artist. File 257 becomes "Song 257" of "Artist 2" and "Album 25", track 8, and when nested
    // it lies in "artist 2/album 25".
    for (int i = 0; i < count; ++i) {
        std::filesystem::path folder = dir / "music";
        if (nested)
            folder = folder / ("artist " + std::to_string(i / 100)) / ("album " + std::to_string(i / 10));
        std::filesystem::create_directories(folder);
        std::string path = (folder / ("song " + std::to_string(i) + ".mp3")).string();
        if (!tavrolinde_test::copy_mp3_with_tags(base, path, "Song " + std::to_string(i),
                                                 "Artist " + std::to_string(i / 100),
                                                 "Album " + std::to_string(i / 10), static_cast<unsigned>(i % 10 + 1))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        files.push_back(path);
    }
    // The base file and the cover lie beside the "music" folder, not in it, so a walk of "music"
    // meets just the numbered copies.
    std::filesystem::remove(base);
    return files;
}

// Passing true asks TagLib for UTF-8, the encoding sqlite3_bind_text expects; without it the text
// would come out as Latin-1 and lose other characters.
std::string to_utf8(const TagLib::String& s)
{
    return s.to8Bit(true);
}

// The plain loop: the same tags, hash, picture file and rows, with the C API.
struct plain_importer
{
    // The connection is owned by this struct: opened in the constructor, closed in the destructor.
    sqlite3* db = nullptr;
    // Each statement is prepared once and reused for all files, so the loop does not pay for
    // parsing SQL per song. Each use has to end with a reset before the next one binds.
    sqlite3_stmt *find_artist = nullptr, *add_artist = nullptr, *find_album = nullptr, *add_album = nullptr,
                 *find_artwork = nullptr, *add_artwork = nullptr, *add_song = nullptr;
    // The folder for the picture files, without a trailing slash. It has to exist already, because
    // import_one opens files in it but does not create it.
    std::string artworks;

    // The tables have to exist at this point, because SQLite resolves their names while preparing.
    // That is why the callers run make_library_file on the same path first.
    plain_importer(const std::string& path, std::string artworks_folder) : artworks(std::move(artworks_folder))
    {
        sqlite3_open(path.c_str(), &db);
        // SQLite keeps this setting per connection and ignores a change inside a transaction, so
        // it is made here, ahead of the first BEGIN.
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        auto prepare = [this](const char* sql, sqlite3_stmt** st) { sqlite3_prepare_v2(db, sql, -1, st, nullptr); };
        prepare("SELECT artist_id FROM artists WHERE artist_name=?", &find_artist);
        prepare("INSERT INTO artists (artist_name) VALUES (?)", &add_artist);
        prepare("SELECT album_id FROM albums WHERE album_name=? AND album_artist_name=?", &find_album);
        prepare("INSERT INTO albums (album_name, album_year, album_artist_name) VALUES (?,?,?)", &add_album);
        prepare("SELECT artwork_id FROM artworks WHERE artwork_filename=?", &find_artwork);
        prepare("INSERT INTO artworks (artwork_filename) VALUES (?)", &add_artwork);
        prepare("INSERT INTO songs (song_filename, song_duration, song_insertion_date, song_last_modify_date, "
                "song_content_hash, song_title, song_genre, song_track, song_year, song_artist_id, song_album_id, "
                "song_artwork_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                &add_song);
    }
    ~plain_importer()
    {
        // Statements go before the connection: sqlite3_close refuses to close while any of them is
        // unfinalized. Finalizing a null pointer does nothing, so a statement that was not
        // prepared needs no check.
        for (sqlite3_stmt* st : {find_artist, add_artist, find_album, add_album, find_artwork, add_artwork, add_song})
            sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // Returns the id of the matching row, inserting one if there is none. `b` selects the shape of
    // the statements: null for artists and artworks, which have a single key column, and the album
    // artist for albums, whose key is the pair of names. The year is used for albums alone.
    sqlite3_int64 find_or_add(sqlite3_stmt* find, sqlite3_stmt* add, const std::string& a, const std::string* b,
                              int year = -1)
    {
        sqlite3_bind_text(find, 1, a.c_str(), -1, SQLITE_TRANSIENT);
        if (b)
            sqlite3_bind_text(find, 2, b->c_str(), -1, SQLITE_TRANSIENT);
        // Zero stands for "not found", which works because SQLite numbers rows from 1 when it
        // assigns the ids itself.
        sqlite3_int64 id = sqlite3_step(find) == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
        // The id has been copied out by now. Without the reset the statement would stay active and
        // the next bind on it would be refused.
        sqlite3_reset(find);
        if (id)
            return id;
        sqlite3_bind_text(add, 1, a.c_str(), -1, SQLITE_TRANSIENT);
        if (b) {
            // In the insert the year sits between the two names, so `b` is parameter 3 here but 2
            // in the lookup. The year is not part of the key: a later song of the same album with
            // another year finds the existing row and leaves its year as it was.
            sqlite3_bind_int(add, 2, year);
            sqlite3_bind_text(add, 3, b->c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_step(add);
        sqlite3_reset(add);
        return sqlite3_last_insert_rowid(db);
    }

    void import(const std::vector<std::string>& files)
    {
        // The last group may be shorter than the others, and an empty list opens no transaction.
        for (std::size_t first = 0; first < files.size(); first += batch_size) {
            // IMMEDIATE takes the write lock at the start rather than at the first insert, where
            // the lookups before it would already have begun a read.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (std::size_t i = first; i < files.size() && i < first + batch_size; ++i)
                import_one(files[i]);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }

    void import_one(const std::string& file)
    {
        // The second argument makes TagLib read the audio properties along with the tags; the
        // duration below depends on it.
        TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
        TagLib::Tag* tag = ref.tag();
        // A file TagLib finds no tag in is still imported, with empty texts here and zeros for
        // track and year further down.
        std::string title = tag ? to_utf8(tag->title()) : "", artist = tag ? to_utf8(tag->artist()) : "",
                    album = tag ? to_utf8(tag->album()) : "", genre = tag ? to_utf8(tag->genre()) : "";
        // These defaults stay for a file that is not MPEG or has no ID3v2 tag. An empty artwork
        // path means that the song has no picture.
        std::string album_artist = "<unknown>", artwork;
        if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
            // With false, TagLib returns null when the file has no ID3v2 tag, instead of creating
            // an empty one.
            if (TagLib::ID3v2::Tag* id3 = mpeg->ID3v2Tag(false)) {
                const auto& tpe2 = id3->frameListMap()["TPE2"];
                if (!tpe2.isEmpty())
                    album_artist = to_utf8(tpe2.front()->toString());
                const auto& apic = id3->frameListMap()["APIC"];
                if (!apic.isEmpty()) {
                    auto* picture = static_cast<TagLib::ID3v2::AttachedPictureFrame*>(apic.front());
                    std::string key = album + album_artist;
                    // The file name is derived from album and album artist, not from the picture,
                    // so songs of one album share one file. Songs 0 to 9 of the fixtures carry
                    // "Album 0"; with the same album artist they all arrive at the same path.
                    artwork = artworks + "/" + std::to_string(murmur_hash2(key.data(), key.size(), 0)) + ".jpg";
                    // The first song of an album writes the picture and the later ones skip it, so
                    // the cost of writing falls once per album rather than once per song.
                    if (!std::filesystem::exists(artwork)) {
                        std::ofstream out(artwork, std::ios::binary);
                        out.write(picture->picture().data(), picture->picture().size());
                    }
                }
            }
        }
        // Whole seconds are scaled to milliseconds, so a fraction is dropped: a length read as 2 s
        // is stored as 2000. If TagLib has no audio properties the duration is 0.
        std::int64_t duration = ref.audioProperties() ? ref.audioProperties()->lengthInSeconds() * 1000LL : 0;
        std::uint32_t hash = get_song_hash(file);
        // Artist, album and artwork come before the song, because the song row stores their ids.
        sqlite3_int64 artist_id = find_or_add(find_artist, add_artist, artist, nullptr);
        sqlite3_int64 album_id = find_or_add(find_album, add_album, album, &album_artist, tag ? tag->year() : 0);
        sqlite3_int64 artwork_id = artwork.empty() ? 0 : find_or_add(find_artwork, add_artwork, artwork, nullptr);
        sqlite3_int64 now = static_cast<sqlite3_int64>(std::time(nullptr));
        // Parameters count from 1, and the binds below have to follow the column order of the
        // INSERT prepared in the constructor, twelve in all. A column added there needs its bind
        // at the same place here.
        int i = 1;
        sqlite3_bind_text(add_song, i++, file.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(add_song, i++, duration);
        sqlite3_bind_int64(add_song, i++, now);
        sqlite3_bind_int64(add_song, i++, now);
        // The unsigned hash is stored as a signed 32-bit value, so those from 2147483648 upwards
        // become negative: 4294967295 is stored as -1.
        sqlite3_bind_int64(add_song, i++, static_cast<std::int32_t>(hash));
        sqlite3_bind_text(add_song, i++, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(add_song, i++, genre.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(add_song, i++, tag ? static_cast<int>(tag->track()) : 0);
        sqlite3_bind_int(add_song, i++, tag ? static_cast<int>(tag->year()) : 0);
        sqlite3_bind_int64(add_song, i++, artist_id);
        sqlite3_bind_int64(add_song, i++, album_id);
        // An id of 0 means there was no picture. NULL is bound then, since 0 would look like a
        // reference to an artwork row.
        if (artwork_id)
            sqlite3_bind_int64(add_song, i++, artwork_id);
        else
            sqlite3_bind_null(add_song, i++);
        // A failed insert is reported and the loop goes on with the next file, so the row counts
        // printed at the end show how many songs were stored.
        if (sqlite3_step(add_song) != SQLITE_DONE)
            std::fprintf(stderr, "plain insert failed: %s\n", sqlite3_errmsg(db));
        sqlite3_reset(add_song);
    }
};

// Gives the plain loop an empty library to fill. It runs outside the timed part, so creating this
// schema is not charged to the plain side.
void make_library_file(const std::string& path)
{
    orm::proxied_dbo<orm::sqlite_copy_proxy> db(0, path, false, 30000);
    core2::create_schema_with_triggers(db, core2::make_store_id(), 1);
}

// Our path: the tag filler on this thread, one batch command per 20 files on the command
// worker. Like an importer, the next batch is read while the worker writes the last one.
void import_with_commands(const std::vector<std::string>& files)
{
    core2::taglib_fill_song_tags filler(0);
    std::promise<void> all_done;
    std::atomic<std::size_t> pending{0};
    std::atomic<bool> posted_all{false};
    auto finished = [&](int status) {
        if (status != 0)
            std::fprintf(stderr, "batch status %d\n", status);
        if (--pending == 0 && posted_all)
            all_done.set_value();
    };
    for (std::size_t first = 0; first < files.size(); first += batch_size) {
        std::vector<core2::song_row> rows;
        for (std::size_t i = first; i < files.size() && i < first + batch_size; ++i) {
            rows.emplace_back();
            rows.back().song_filename = files[i];
        }
        filler.fill_all(rows);
        // Counted before the push, because the command may already have finished by the time push
        // returns.
        ++pending;
        if (first + batch_size >= files.size())
            posted_all = true;
        core2::async_queue::instance().push(
            new core2::update_and_insert_songs_command({}, std::move(rows), finished, 0));
    }
    // The callback refers to locals of this function, so it has to stay here until the batches
    // have reported. The wait also brings the worker's writes into the measured time.
    all_done.get_future().wait();
}

// A failed query gives -1, which keeps it apart from an empty table with 0. That covers a missing
// table too: the statement then stays null, and stepping it does not yield a row.
std::int64_t count_rows(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// The rate is taken from the wall time, not the processor time: 10,000 files in 4 s print as 2500
// files/s.
void print(const char* what, const clock_pair& c, std::size_t files)
{
    std::printf("%-28s wall %8.3f s  cpu %8.3f s  %9.0f files/s\n", what, c.wall, c.cpu,
                static_cast<double>(files) / c.wall);
}

int run_tags(int count)
{
    tavrolinde_test::temp_dir dir;
    std::string ours_db = dir.file("ours.db"), plain_db = dir.file("plain.db");
    std::string ours_art = dir.file("ours-art"), plain_art = dir.file("plain-art");
    std::filesystem::create_directories(ours_art);
    std::filesystem::create_directories(plain_art);
    core2::settings_store::instance().set("db_print_debug_info", "false");
    // Only the name of this library is set here; make_library_file is called for the plain one
    // alone. Settings have to be in place before the first command uses them.
    core2::settings_store::instance().set("db_file_name", ours_db);
    core2::settings_store::instance().set("artworks_path", ours_art);
    core2::settings_store::instance().set("user_id", "");

    auto generated = timed([] {});
    std::vector<std::string> files;
    generated = timed([&] { files = make_files(dir.path() / "fixtures", count, false); });
    std::printf("generated %d MP3s with covers in %.1f s\n", count, generated.wall);
    make_library_file(plain_db);
    // Warm the page cache for both sides alike.
    for (const auto& f : files)
        get_song_hash(f);

    // The importer is built and destroyed inside the measurement, so opening the database,
    // preparing the statements and closing it count for the plain side.
    clock_pair plain = timed([&] {
        plain_importer importer(plain_db, plain_art);
        importer.import(files);
    });
    clock_pair ours = timed([&] { import_with_commands(files); });
    core2::async_queue::instance().stop();

    print("plain TagLib+hash+C API", plain, files.size());
    print("import command", ours, files.size());
    // A ratio of 1.20 means that the import command took a fifth longer than the plain loop. The
    // goal is just printed: missing it does not change the exit code.
    std::printf("ratio wall %.2fx  cpu %.2fx (goal <= 1.3x)\n", ours.wall / plain.wall, ours.cpu / plain.cpu);
    // The times are comparable only if both sides stored the same, so equal counts here are the
    // check on the ratio above.
    std::printf("rows: ours %lld songs %lld artworks, plain %lld songs %lld artworks\n",
                static_cast<long long>(count_rows(ours_db, "SELECT count(*) FROM songs")),
                static_cast<long long>(count_rows(ours_db, "SELECT count(*) FROM artworks")),
                static_cast<long long>(count_rows(plain_db, "SELECT count(*) FROM songs")),
                static_cast<long long>(count_rows(plain_db, "SELECT count(*) FROM artworks")));
    std::printf("peak RSS %ld KiB\n", peak_rss_kib());
    return 0;
}

// One job of the folder importer over `root`; returns when its finish report came and its
// writes are done.
void folder_import(const std::filesystem::path& root, std::pair<int, int>* counts = nullptr)
{
    core2::import_manager& manager = core2::import_manager::instance();
    manager.add_importer(core2::folder_importer_id);
    manager.add_source(core2::folder_importer_id, new core2::directories_tree_source({root}, 20, {}));
    std::promise<std::pair<int, int>> done;
    // The callback puts its result into a promise on this stack frame, so the frame has to outlive
    // it; the get() below blocks until the counts are there.
    manager.start(core2::folder_importer_id, {},
                  [&done](int changed, int checked) { done.set_value({changed, checked}); });
    auto result = done.get_future().get();
    // The finish command runs after every batch of the job.
    if (counts)
        *counts = result;
}

// Shared by the folder and lengths modes. The database name has to stay the one their final row
// counts open, and the extension list has to contain the types of the fixtures, .mp3 and .flac.
void set_up_library(const tavrolinde_test::temp_dir& dir, const std::string& art)
{
    std::filesystem::create_directories(art);
    auto& settings = core2::settings_store::instance();
    settings.set("db_print_debug_info", "false");
    settings.set("db_file_name", dir.file("ours.db"));
    settings.set("artworks_path", art);
    settings.set("user_id", "");
    settings.set("importers_count", "0");
    settings.set("supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
}

// Without `compare` the plain loop is left out entirely, so that its memory does not raise the
// peak that the scale mode is there to show.
int run_folder(int count, bool compare)
{
    tavrolinde_test::temp_dir dir;
    set_up_library(dir, dir.file("ours-art"));
    std::vector<std::string> files;
    auto generated = timed([&] { files = make_files(dir.path() / "fixtures", count, true); });
    std::printf("generated %d MP3s with covers in nested folders in %.1f s\n", count, generated.wall);
    const std::filesystem::path root = dir.path() / "fixtures" / "music";
    for (const auto& f : files)
        get_song_hash(f);
    // Taken after generating the files and reading them once, so the growth up to the last reading
    // belongs to the imports, and to the plain loop too when it runs.
    const long rss_before = peak_rss_kib();

    // Stays at zero without `compare`, so the prints that divide by it are guarded by the same
    // flag.
    clock_pair plain;
    if (compare) {
        std::string plain_db = dir.file("plain.db"), plain_art = dir.file("plain-art");
        std::filesystem::create_directories(plain_art);
        make_library_file(plain_db);
        // The walk is part of the plain side's time, because the folder importer has to find its
        // files as well.
        plain = timed([&] {
            std::vector<std::string> walked;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
                if (entry.is_regular_file() && entry.path().extension() == ".mp3")
                    walked.push_back(entry.path().string());
            plain_importer importer(plain_db, plain_art);
            importer.import(walked);
        });
    }
    std::pair<int, int> first_counts, second_counts;
    clock_pair first = timed([&] { folder_import(root, &first_counts); });
    // The same root again with nothing changed in between, so this measures what it costs to
    // recognise known files.
    clock_pair second = timed([&] { folder_import(root, &second_counts); });
    core2::import_manager::instance().remove_all_importers();
    core2::async_queue::instance().stop();

    if (compare)
        print("plain walk+TagLib+C API", plain, files.size());
    print("folder import", first, files.size());
    print("second scan (unchanged)", second, files.size());
    if (compare)
        std::printf("ratio wall %.2fx  cpu %.2fx (goal <= 1.3x)\n", first.wall / plain.wall, first.cpu / plain.cpu);
    // 0.5 s after a first import of 10 s prints as 5.0%, within the goal.
    std::printf("second scan / first import: wall %.1f%% (goal <= 10%%)\n", 100.0 * second.wall / first.wall);
    std::printf("counts: first (%d new or changed, %d checked), second (%d, %d); songs %lld\n", first_counts.first,
                first_counts.second, second_counts.first, second_counts.second,
                static_cast<long long>(count_rows(dir.file("ours.db"), "SELECT count(*) FROM songs")));
    std::printf("peak RSS before the imports %ld KiB, after %ld KiB\n", rss_before, peak_rss_kib());
    return 0;
}

// N copies of one FLAC of `seconds` in `folder`, written through a pipe or to a file.
std::vector<std::string> flac_copies(const std::filesystem::path& folder, int count, double seconds, bool piped)
{
    std::filesystem::create_directories(folder);
    const std::string first = (folder / "song-0.flac").string();
    audio_test::SongFile song{.seconds = seconds, .codec = {"-c:a", "flac"}};
    // A FLAC encoder learns the total length at the end and has to go back to the header to write
    // it, which a pipe does not allow. The format is named explicitly because a pipe has no file
    // extension to infer it from.
    if (piped) {
        song.codec.insert(song.codec.end(), {"-f", "flac"});
        song.piped = true;
    }
    if (!audio_test::makeSong(first, song))
        std::fprintf(stderr, "ffmpeg could not make %s\n", first.c_str());
    std::vector<std::string> files{first};
    // The sound is encoded once and copied. copy_file throws if the target exists, so the folder
    // has to be fresh; a count of 1 makes no copies.
    for (int i = 1; i < count; ++i) {
        files.push_back((folder / ("song-" + std::to_string(i) + ".flac")).string());
        std::filesystem::copy_file(first, files.back());
    }
    return files;
}

int run_lengths(int count, double seconds)
{
    tavrolinde_test::temp_dir dir;
    set_up_library(dir, dir.file("ours-art"));
    // The folder names matter beyond this line: both trees go into one library, and the queries at
    // the end tell their songs apart by "/stated/" and "/piped/" in the path.
    const std::filesystem::path stated_root = dir.path() / "stated", piped_root = dir.path() / "piped";
    auto generated = timed([&] {
        flac_copies(stated_root, count, seconds, false);
        flac_copies(piped_root, count, seconds, true);
    });
    std::printf("generated %d FLACs of %.0f s twice in %.1f s\n", count, seconds, generated.wall);
    // The file for the decoding test lies outside both roots, so neither import picks it up.
    const std::vector<std::string> piped = flac_copies(dir.path() / "decoded", 1, seconds, true);
    for (const auto& root : {stated_root, piped_root})
        for (const auto& entry : std::filesystem::directory_iterator(root))
            get_song_hash(entry.path().string());

    clock_pair stated = timed([&] { folder_import(stated_root); });
    clock_pair packets = timed([&] { folder_import(piped_root); });
    // The former way for the piped files: every one decoded to its end (one decoded, times N).
    clock_pair decoded = timed([&] {
        FFMPEGSourceFilter source;
        if (!source.open(piped.front()))
            return;
        std::vector<unsigned char> buffer(65536);
        // The samples are thrown away, since only the time to reach the end counts. Zero and
        // negative results both end the loop.
        while (source.read(buffer.data(), buffer.size()) > 0) {
        }
    });
    // One decoding stands for all, as the files are copies: 0.2 s with 50 files is taken as 10 s.
    // Opening the file is scaled along with it.
    decoded.wall *= count;
    decoded.cpu *= count;
    core2::import_manager::instance().remove_all_importers();
    core2::async_queue::instance().stop();

    print("import, length stated", stated, std::size_t(count));
    print("import, length by packets", packets, std::size_t(count));
    print("decoding alone (x N)", decoded, std::size_t(count));
    std::printf("by packets / stated: wall %.2fx  cpu %.2fx; decoding alone / stated: wall %.2fx\n",
                packets.wall / stated.wall, packets.cpu / stated.cpu, decoded.wall / stated.wall);
    // The queries compare for equality, so a song counts only if its stored length is exact to the
    // millisecond: 240 s has to be stored as 240000. With every length right, both counts equal N.
    const std::string length = std::to_string(std::llround(seconds * 1000));
    std::printf("songs with the length %s ms: stated %lld, piped %lld of %d each\n", length.c_str(),
                static_cast<long long>(count_rows(dir.file("ours.db"), ("SELECT count(*) FROM songs WHERE "
                                                                         "song_filename LIKE '%/stated/%' AND "
                                                                         "song_duration = " + length).c_str())),
                static_cast<long long>(count_rows(dir.file("ours.db"), ("SELECT count(*) FROM songs WHERE "
                                                                         "song_filename LIKE '%/piped/%' AND "
                                                                         "song_duration = " + length).c_str())),
                count);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "tags";
    // This default serves the tags and folder modes. The other two have their own and therefore
    // test argc again, since a count of 10000 does not tell whether it was given.
    int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (mode == "tags")
        return run_tags(count);
    if (mode == "folder")
        return run_folder(count, true);
    if (mode == "scale")
        return run_folder(argc > 2 ? count : 50000, false);
    if (mode == "lengths")
        return run_lengths(argc > 2 ? count : 50, argc > 3 ? std::atof(argv[3]) : 240.0);
    std::fprintf(stderr, "usage: import_bench tags|folder|scale|lengths [N] [seconds]\n");
    // An unknown mode ends with 2, apart from the 1 that make_files exits with when the fixtures
    // cannot be made.
    return 2;
}
