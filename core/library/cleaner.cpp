#include "core/library/cleaner.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/statement_cache.h"
#include "core/service/server_tags.h"
#include "database/library/tables.h"

#include <cstdio>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <unordered_set>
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

// While it lives, a statement of the connection on this thread ends (SQLITE_INTERRUPT) soon
// after `cancel` is set: the first window's read sorts the whole list, which takes long on a
// large library. A transaction that the interruption left open is rolled back.
class cancel_interrupts
{
public:
    cancel_interrupts(orm::dbo& db, std::atomic<bool>& cancel) : handle_(db.connection().handle())
    {
        if (handle_)
            sqlite3_progress_handler(handle_, 1000, &cancelled, &cancel);
    }
    ~cancel_interrupts()
    {
        if (!handle_)
            return;
        sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
        if (!sqlite3_get_autocommit(handle_))
            sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    cancel_interrupts(const cancel_interrupts&) = delete;
    cancel_interrupts& operator=(const cancel_interrupts&) = delete;

private:
    static int cancelled(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }
    sqlite3* handle_;
};

// Deletes the rows in one transaction, in their order, up to the first that fails; what was
// deleted before stays deleted.
template <class Row> void erase_rows(orm::dbo& db, std::vector<Row>& rows, const char* line)
{
    if (rows.empty())
        return;
    std::printf("%s", line);
    std::this_thread::yield();
    orm::transaction_guard transaction(db);
    if (transaction.began())
        db.remove(rows.begin(), rows.end());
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
    thread_ = std::thread([this, database_id] { run(database_id); });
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

    // The list is read a window at a time: a cancel is seen within one window, and the whole
    // table never sits in memory. A song met twice (the list moved between two windows) is
    // kept once.
    std::vector<song_row> missing;
    std::unordered_set<std::int64_t> kept;
    for (std::int32_t offset = 0;; offset += songs_per_window) {
        if (cancel_.load()) {
            views->load_window(songs, 0, 0);
            return;
        }
        bool loaded;
        {
            const cancel_interrupts reading(db, cancel_);
            loaded = views->load_window(songs, offset, songs_per_window);
        }
        if (!loaded) {
            if (!cancel_.load())
                std::printf("ERROR: the cleaner could not read the songs\n");
            views->load_window(songs, 0, 0);
            return;
        }
        const std::int32_t count = songs.size();
        for (std::int32_t i = 0; i < count; ++i) {
            std::this_thread::yield();
            if (cancel_.load()) {
                views->load_window(songs, 0, 0);
                return;
            }
            song_row& song = songs.at(i);
            if (under_absent_root(song.song_filename))
                continue;
            if (chain_->check(song.song_filename) && kept.insert(song.song_id).second) {
                std::printf("missing song %lu\n", static_cast<unsigned long>(offset + i));
                missing.push_back(song);
            }
        }
        if (count < songs_per_window)
            break;
    }
    views->load_window(songs, 0, 0);

    erase_rows(db, missing, "erase songs\n");
    missing.clear();

    std::vector<artwork_row> unused;
    if (!db.query_all("SELECT * FROM artworks WHERE artwork_song_count = 0", unused))
        return;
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
