#include "core/service/answer_databases.h"

#include "core/db/dbo_manager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

namespace core2 {

namespace {

std::mutex files_mutex;
// The device database files tagged so far, by tag - first_file_tag.
std::vector<std::string> files;

std::string file_of(int tag)
{
    std::lock_guard lock(files_mutex);
    const std::size_t at = static_cast<std::size_t>(tag - first_file_tag);
    return at < files.size() ? files[at] : std::string();
}

} // namespace

int answer_tag(int database_id)
{
    if (database_id <= 0)
        return database_id;
    const std::string path = dbo_manager::instance().device_path(database_id);
    if (path.empty()) {
        std::printf("ERROR: answer_tag: no database is registered under id %d\n", database_id);
        return database_id;
    }
    std::lock_guard lock(files_mutex);
    auto it = std::find(files.begin(), files.end(), path);
    if (it == files.end())
        it = files.insert(files.end(), path);
    return first_file_tag + static_cast<int>(it - files.begin());
}

answer_database::answer_database(int tag)
{
    if (tag < first_file_tag) {
        id_ = tag >= 0 && tag < dbo_manager::id_count ? tag : -1;
        return;
    }
    namespace fs = std::filesystem;
    const std::string path = file_of(tag);
    std::error_code ec;
    // A device that was removed: no new database is made in its place (nor is a link followed).
    if (path.empty() || !fs::is_regular_file(fs::symlink_status(fs::u8path(path), ec))) {
        std::printf("INFO: the service's answer for the database \"%s\" is dropped: it is not there\n",
                    path.c_str());
        return;
    }
    dbo_manager& manager = dbo_manager::instance();
    // Looked at just now, the file may still go before a thread opens it: it is then not made anew.
    const int id = manager.use_device(path, orm::file_open::existing_only);
    if (id == didNone) {
        std::printf("ERROR: the service's answer for the database \"%s\" is dropped: no free database id\n",
                    path.c_str());
        return;
    }
    registered_ = true;
    id_ = id;
    if (manager.dbo(id)->failed()) {
        std::printf("ERROR: the service's answer for the database \"%s\" is dropped: it cannot be opened\n",
                    path.c_str());
        id_ = -1;
    }
    registered_id_ = id;
}

answer_database::~answer_database()
{
    if (registered_)
        dbo_manager::instance().release_device(registered_id_);
}

} // namespace core2
