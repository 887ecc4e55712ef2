#include "core/import/device_importer.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/import/device_paths.h"
#include "core/import/song_batch_commands.h"
#include "core/import/song_time_upgrade.h"
#include "core/library/async_queue.h"
#include "core/sync/clean_duplicates_command.h"

#include <cstdio>
#include <thread>

namespace core2 {

namespace fs = std::filesystem;

namespace {

// Whether the song's row bears the mark of a file read as not a song: a NULL length, which the
// row as read holds as 0.
bool marked_not_a_song(orm::dbo& db, std::int64_t song_id)
{
    orm::statement st(db.connection(), "SELECT 1 FROM songs WHERE song_id=? AND song_duration IS NULL");
    st.bind_int64(1, song_id);
    return st.step() == 100;
}

} // namespace

void device_importer::run()
{
    work_through_jobs([this](media_source& source) { import(static_cast<device_directories_tree_source&>(source)); });
}

void device_importer::end_failed_job(media_source& source)
{
    const int db_id = static_cast<device_directories_tree_source&>(source).database_id;
    async_queue::instance().push(new finish_command(finish_callback_copy(), static_cast<std::uint32_t>(-1), 0, db_id));
}

void device_importer::import(device_directories_tree_source& source)
{
    const int db_id = source.database_id;
    // The device may be mounted at another folder than at its last import: its rows follow it
    // there before any file is looked up, so that no file is taken for new.
    if (!source.device_root.empty() &&
        !move_device_rows(*dbo_manager::instance().dbo(db_id), source.device_root).ok) {
        std::printf(
            "ERROR: device import: the device database's paths cannot follow the device to %s; nothing is "
            "imported\n",
            source.device_root.c_str());
        std::fflush(stdout);
        end_failed_job(source);
        return;
    }
    // A database written under the earlier rule for song times (on this computer or another)
    // is upgraded before any of its rows is compared with its file, and its rows whose files
    // were not found then are looked at again.
    song_time_upgrade upgrade;
    const song_time_upgrade::state upgraded =
        upgrade.run(*dbo_manager::instance().dbo(db_id), [this] { return cancel.load(); });
    upgrade.log("device database");
    if (upgraded == song_time_upgrade::state::failed) {
        std::printf("ERROR: device import: the song times of the device database cannot be upgraded; no file is "
                    "compared with its song\n");
        std::fflush(stdout);
        end_failed_job(source);
        return;
    }
    import_job job(source.batch_size, db_id, [this] { return cancel.load(); });

    auto file_step = [&](const fs::path& path) {
        if (!is_supported_extension(file_extension(path), job.extensions))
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
        ++job.seen;
        if (found) {
            // The row keeps the file's time as its tags were read: any other time means
            // the file was written since. A row stored without a length is read again for it
            // (the batch writes that length alone); its file did not change. A row marked as
            // read as not a song is not: reading the unchanged file again gives the same.
            if (file_write_time(path) != row.song_last_modify_date) {
                job.changed_songs.push_back(std::move(row));
                ++job.changed;
            } else if (row.song_duration <= 0 && !marked_not_a_song(db, row.song_id)) {
                job.changed_songs.push_back(std::move(row));
            }
        } else {
            row.song_filename = path.string();
            job.new_songs.push_back(std::move(row));
            ++job.new_count;
        }
        if (job.new_songs.size() + job.changed_songs.size() >= static_cast<std::size_t>(job.batch_size))
            job.queue_batch(update_callback_copy());
        return true;
    };

    walk_tree(source, [this] { return cancel.load(); }, file_step);
    job.queue_batch(update_callback_copy());
    job.log_summary("device");
    async_queue::instance().push(new clean_duplicates_from_sync_command(db_id));
    // The device importer keeps no counts: its finish reports (0, 0), which the device
    // manager takes for the import's status. The figures are in the summary line.
    async_queue::instance().push(new finish_command(finish_callback_copy(), 0, 0, db_id));
}

} // namespace core2
