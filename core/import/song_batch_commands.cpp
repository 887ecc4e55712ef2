#include "core/import/song_batch_commands.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"

#include <thread>

namespace core2 {

is_mod_time_different_command::is_mod_time_different_command(import_callback callback, std::string file_name,
                                                             std::int64_t modification_time,
                                                             std::vector<song_row>* new_songs,
                                                             std::vector<song_row>* changed_songs,
                                                             int database_id)
    : sequential_command(database_id, 0), file_name(std::move(file_name)), modification_time(modification_time),
      new_songs(new_songs), changed_songs(changed_songs)
{
    if (callback)
        connection = done.connect(std::move(callback));
}

void is_mod_time_different_command::execute()
{
    std::this_thread::yield();
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    song_row row;
    bool found = false, newer = false;
    // The stored row is read whole only for a changed file; an unchanged one costs the
    // lookup and one column.
    auto check = [&](orm::statement& st) {
        st.bind_string(1, file_name);
        if (st.step() == 100) {
            found = true;
            int column = st.column_index_stable("song_last_modify_date");
            newer = column < 0 || modification_time > st.column_int64(column);
            if (newer) {
                orm::row_reader reader(st, &db.proxy());
                reader.read(row);
            }
        }
        st.reset();
    };
    {
        prepared_statements& set = prepared_statements::instance();
        auto lock = set.lock(0);
        if (orm::statement* st = set.song_by_file_name(0)) {
            check(*st);
        } else {
            orm::statement own(db.connection(), "SELECT * FROM songs WHERE song_filename=?");
            check(own);
        }
    }
    int result;
    if (found) {
        result = newer && modification_time > row.song_last_modify_date ? 2 : 0;
        if (result == 2)
            changed_songs->push_back(std::move(row));
    } else {
        song_row fresh;
        fresh.song_filename = file_name;
        new_songs->push_back(std::move(fresh));
        result = 1;
    }
    done(result);
    connection.disconnect();
}

update_and_insert_songs_command::update_and_insert_songs_command(std::vector<song_row> to_update,
                                                                 std::vector<song_row> to_insert,
                                                                 import_callback callback, int database_id)
    : insert_songs_command(std::move(to_insert), std::move(callback), database_id),
      songs_to_update(std::move(to_update))
{
}

void update_and_insert_songs_command::execute()
{
    if (!songs_to_update.empty()) {
        orm::updater<song_row> writer(*dbo_manager::instance().dbo(database_id));
        std::vector<song_row> written = write_rows(songs_to_update, "update", [&](orm::dbo& db, song_row& row) {
            return resolve_links(db, row) && db.update(writer, row) ? 1 : -1;
        });
        songs_to_update.clear();
        add_songs_to_upload(written);
    }
    insert_songs_command::execute();
}

} // namespace core2
