#include "core/import/device_importer.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/import/song_batch_commands.h"
#include "core/library/async_queue.h"
#include "core/sync/clean_duplicates_command.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace core2 {

namespace fs = std::filesystem;

void device_importer::run_job(media_source& source)
{
    import(static_cast<device_directories_tree_source&>(source));
}

void device_importer::import(device_directories_tree_source& source)
{
    const int db_id = source.database_id;
    const std::size_t batch_size = static_cast<std::size_t>(source.batch_size > 0 ? source.batch_size : 1);
    const auto began = std::chrono::steady_clock::now();
    std::vector<song_row> new_songs, changed_songs;
    taglib_fill_song_tags tags(db_id);
    std::uint32_t seen = 0, new_count = 0, changed = 0, failed = 0;

    auto written = std::make_shared<std::atomic<int>>(0);
    auto queue_batch = [&] {
        if (new_songs.empty() && changed_songs.empty())
            return;
        std::size_t before = new_songs.size() + changed_songs.size();
        tags.fill_all(new_songs);
        tags.fill_all(changed_songs);
        failed += static_cast<std::uint32_t>(before - new_songs.size() - changed_songs.size());
        import_update_callback update = batch_progress(update_callback_copy(), written,
                                                       static_cast<int>(new_songs.size() + changed_songs.size()));
        async_queue::instance().push(
            new update_and_insert_songs_command(std::move(changed_songs), std::move(new_songs), update, db_id));
        new_songs.clear();
        changed_songs.clear();
    };

    auto file_step = [&](const fs::path& path) {
        if (!is_supported_extension(path.extension().string()))
            return true;
        song_row row;
        std::this_thread::yield();
        bool found;
        orm::dbo& db = *dbo_manager::instance().dbo(db_id);
        {
            prepared_statements& set = prepared_statements::instance();
            auto lock = set.lock(db_id);
            if (orm::statement* st = set.song_by_file_name(db_id)) {
                st->bind_string(1, path.string());
                found = db.fetch(*st, row, true);
            } else {
                orm::statement own(db.connection(), "SELECT * FROM songs WHERE song_filename=?");
                own.bind_string(1, path.string());
                found = db.fetch(own, row, true);
            }
        }
        ++seen;
        if (found) {
            if (file_write_time(path) > row.song_last_modify_date) {
                changed_songs.push_back(std::move(row));
                ++changed;
            }
        } else {
            row.song_filename = path.string();
            new_songs.push_back(std::move(row));
            ++new_count;
        }
        if (new_songs.size() + changed_songs.size() >= batch_size)
            queue_batch();
        return true;
    };

    walk_tree(source, [this] { return cancel.load(); }, file_step);
    queue_batch();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("INFO: device import: %u files seen, %u new, %u changed, %u failed, %.1f s\n", seen, new_count,
                changed, failed, seconds);
    async_queue::instance().push(new clean_duplicates_from_sync_command(db_id));
    async_queue::instance().push(new finish_command(finish_callback_copy(), new_count + changed, seen, db_id));
}

} // namespace core2
