#include "core/library/cleaner.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/library/statement_cache.h"
#include "core/service/server_tags.h"
#include "database/library/tables.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <vector>

namespace core2 {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies below `folder` (both absolute, lexically normal).
bool is_below(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end())
            break; // a trailing separator
        if (p == path.end() || *p != *f)
            return false;
    }
    return p != path.end();
}

// The scan folders of the library that are not there now (an unmounted drive, a removed
// disk): their songs cannot be judged and stay.
std::vector<fs::path> absent_scan_roots()
{
    std::vector<fs::path> absent;
    const std::string text = settings_store::instance().get("import_scan_dirs");
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            const fs::path root = fs::u8path(text.substr(start, end - start)).lexically_normal();
            std::error_code ec;
            if (!fs::is_directory(root, ec))
                absent.push_back(root);
        }
        start = end + 1;
    }
    return absent;
}

// Only a regular file that really lies inside the artworks folder is removed, never what
// a link there points to.
void remove_artwork_file(const std::string& name, const fs::path& artworks_folder)
{
    if (artworks_folder.empty())
        return;
    std::error_code ec;
    const fs::path file = fs::u8path(name);
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
        return;
    const fs::path parent = fs::canonical(file.parent_path(), ec);
    if (ec || !(parent == artworks_folder || is_below(parent, artworks_folder)))
        return;
    fs::remove(file, ec);
}

// How many songs the cleaner reads at a time.
constexpr std::int32_t songs_per_window = 1000;

// The songs the cleaner judges: the library's own songs (those without a sync point) with
// their artist and album, as the library list has them, walked in song id order a window at
// a time from the last song met. The walk follows the key of the table (an index serves it,
// no sort), so a song deleted or added meanwhile moves no other song's place in it, and a
// window costs the window, not the size of the library.
const char* const songs_after =
    "SELECT songs.*, artists.*, albums.* FROM songs LEFT JOIN albums ON "
    "songs.song_album_id = albums.album_id INNER JOIN artists ON "
    "songs.song_artist_id = artists.artist_id WHERE songs.song_sp_id ISNULL AND songs.song_id > ? "
    "ORDER BY songs.song_id LIMIT ?";

// As long as the library's connections wait for another connection's lock.
constexpr int lock_wait_ms = dbo_manager::busy_timeout_ms;

// While it lives, a stop reaches every statement of the cleaner's connection: once `cancel` is
// set, a statement ends (SQLITE_INTERRUPT) within a short step, and a wait for another
// connection's lock gives up (SQLITE_BUSY). An interrupted write rolls its whole transaction
// back; a transaction left open is rolled back at the end. disarm() lets what follows run to
// its end.
class cancel_interrupts
{
public:
    cancel_interrupts(orm::dbo& db, const std::atomic<bool>& cancel)
        : handle_(db.connection().handle()), cancel_(cancel)
    {
        if (!handle_)
            return;
        sqlite3_progress_handler(handle_, 1000, &cancelled, this);
        sqlite3_busy_handler(handle_, &wait_for_lock, this);
    }
    ~cancel_interrupts()
    {
        if (!handle_)
            return;
        sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
        sqlite3_busy_timeout(handle_, lock_wait_ms);
        if (!sqlite3_get_autocommit(handle_))
            sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    cancel_interrupts(const cancel_interrupts&) = delete;
    cancel_interrupts& operator=(const cancel_interrupts&) = delete;

    void disarm() { armed_ = false; }

private:
    bool stopping() const { return armed_ && cancel_.load(); }
    static int cancelled(void* self) { return static_cast<cancel_interrupts*>(self)->stopping() ? 1 : 0; }
    static int wait_for_lock(void* self, int tries)
    {
        constexpr int step_ms = 10;
        if (static_cast<cancel_interrupts*>(self)->stopping() || tries >= lock_wait_ms / step_ms)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        return 1;
    }

    sqlite3* handle_;
    const std::atomic<bool>& cancel_;
    // Only the cleaner's thread reads and writes it.
    bool armed_ = true;
};

// Reads the window of the songs after `after` (song id order) into `rows`; false when the
// statement failed or was interrupted. The statement is reset before it returns, so that no
// lock of the database is held while the songs are judged.
bool read_songs_after(orm::statement& st, const std::shared_ptr<orm::sqlite_proxy>& source,
                      std::int64_t after, std::vector<song_row>& rows)
{
    rows.clear();
    st.bind_int64(1, after);
    st.bind_int64(2, songs_per_window);
    orm::row_reader reader(st, source);
    int code;
    while ((code = st.step()) == 100) {
        rows.emplace_back();
        reader.read(rows.back());
    }
    st.reset();
    return code == 101;
}

// Deletes the rows in one transaction, in their order, up to the first that fails; what was
// deleted before stays deleted. When `cancel` is given and set before the commit (also during a
// row's deletion, which it interrupts), the whole transaction is rolled back: nothing is deleted.
template <class Row>
void erase_rows(orm::dbo& db, std::vector<Row>& rows, const char* line,
                const std::atomic<bool>* cancel = nullptr)
{
    if (rows.empty())
        return;
    std::printf("%s", line);
    std::this_thread::yield();
    orm::transaction_guard transaction(db);
    if (transaction.began()) {
        orm::deleter<Row> writer(db.connection());
        for (Row& row : rows) {
            if ((cancel && cancel->load()) || !db.remove(writer, row))
                break;
        }
        if (cancel && cancel->load()) {
            transaction.rollback();
            return;
        }
    }
    transaction.commit();
}

} // namespace

cleaner& cleaner::instance()
{
    static cleaner the_cleaner;
    return the_cleaner;
}

cleaner::~cleaner()
{
    stop();
}

void cleaner::start(has_to_be_cleaned& chain, int database_id)
{
    std::lock_guard lock(control_);
    bool expected = true;
    if (!stopped_.compare_exchange_strong(expected, false))
        return;
    if (thread_.joinable())
        thread_.join();
    chain_ = &chain;
    cancel_.store(false);
    busy_.store(true);
    thread_ = std::thread([this, database_id] {
        // What the pass meets that throws ends the pass, never the program.
        guarded([&] { run(database_id); },
                [](const char* error) { std::printf("ERROR: the cleaner's pass failed: %s\n", error); });
    });
}

void cleaner::stop()
{
    std::lock_guard lock(control_);
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true))
        return;
    cancel_.store(true);
    if (thread_.joinable())
        thread_.join();
}

void cleaner::run(int database_id)
{
    prepare_thread_for_crash_dumps();
    struct done_flag
    {
        std::atomic<bool>& busy;
        ~done_flag() { busy.store(false); }
    } done{busy_};

    std::this_thread::yield();
    statement_cache::query_set* views = statement_cache::instance().set(database_id);
    if (!views) {
        std::printf("ERROR: the cleaner has no song list for database %i\n", database_id);
        return;
    }
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    auto& songs = views->library_songs();

    const std::vector<fs::path> absent = absent_scan_roots();
    auto under_absent_root = [&](const std::string& file_name) {
        const fs::path file = fs::u8path(file_name).lexically_normal();
        for (const fs::path& root : absent) {
            if (is_below(file, root))
                return true;
        }
        return false;
    };

    // Every statement of the run, on this thread's connection, ends soon after a stop.
    cancel_interrupts interrupts(db, cancel_);

    // The songs are read a window at a time, each from the last song met: a stop is seen
    // within a window, the whole table never sits in memory, and a song deleted or added
    // meanwhile moves no other song, so every song there from the start to the end of the
    // pass is judged once. The library's songs view holds the window being judged.
    const auto clear_window = [&songs] { songs.take_rows(0, 0, {}); };
    orm::statement window(db.connection(), songs_after);
    const std::shared_ptr<orm::sqlite_proxy> source = db.proxy().clone();
    std::vector<song_row> missing;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (std::int32_t place = 0;;) {
        if (cancel_.load()) {
            clear_window();
            return;
        }
        std::vector<song_row> rows;
        if (!read_songs_after(window, source, after, rows)) {
            if (!cancel_.load())
                std::printf("ERROR: the cleaner could not read the songs\n");
            clear_window();
            return;
        }
        const auto count = static_cast<std::int32_t>(rows.size());
        songs.take_rows(place, count, std::move(rows));
        for (std::int32_t i = 0; i < count; ++i) {
            std::this_thread::yield();
            if (cancel_.load()) {
                clear_window();
                return;
            }
            song_row& song = songs.at(i);
            if (under_absent_root(song.song_filename))
                continue;
            if (chain_->check(song.song_filename)) {
                std::printf("missing song %lu\n", static_cast<unsigned long>(place + i));
                missing.push_back(song);
            }
        }
        if (count < songs_per_window)
            break;
        after = songs.at(count - 1).song_id;
        place += count;
    }
    clear_window();

    erase_rows(db, missing, "erase songs\n", &cancel_);
    missing.clear();
    if (cancel_.load())
        return;

    std::vector<artwork_row> unused;
    if (!db.query_all("SELECT * FROM artworks WHERE artwork_song_count = 0", unused))
        return;
    // The artwork pass, once begun, runs to its end: no image file is removed whose row stays.
    interrupts.disarm();
    std::error_code ec;
    const std::string folder_setting = settings_store::instance().get("artworks_path");
    const fs::path artworks_folder =
        folder_setting.empty() ? fs::path() : fs::canonical(fs::u8path(folder_setting), ec);
    for (const artwork_row& artwork : unused) {
        std::printf("delete artwork %s\n", artwork.artwork_filename.c_str());
        std::this_thread::yield();
        remove_artwork_file(artwork.artwork_filename, ec ? fs::path() : artworks_folder);
    }
    erase_rows(db, unused, "erase artworks\n");
}

} // namespace core2
