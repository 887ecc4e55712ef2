#include "core/library/cleaner.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/statement_cache.h"
#include "core/service/server_tags.h"
#include "database/library/tables.h"

#include <cstdio>
#include <filesystem>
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
    if (!views->load_window(songs, 0, -1)) {
        std::printf("ERROR: the cleaner could not read the songs\n");
        return;
    }

    const std::vector<fs::path> absent = absent_scan_roots();
    auto under_absent_root = [&](const std::string& file_name) {
        const fs::path file = fs::u8path(file_name).lexically_normal();
        for (const fs::path& root : absent) {
            if (is_below(file, root))
                return true;
        }
        return false;
    };

    std::vector<song_row> missing;
    for (std::int32_t i = 0; i < songs.size(); ++i) {
        std::this_thread::yield();
        if (cancel_.load()) {
            views->load_window(songs, 0, 0);
            return;
        }
        song_row& song = songs.at(i);
        if (under_absent_root(song.song_filename))
            continue;
        if (chain_->check(song.song_filename)) {
            std::printf("missing song %lu\n", static_cast<unsigned long>(i));
            missing.push_back(song);
        }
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
