#include "core/import/song_batch_commands.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/guarded_call.h"

#include <algorithm>
#include <sqlite3.h>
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
    bool found = false, differs = false, lacks_length = false, synced = false;
    // The stored row is read whole only for a changed file or a row without a length; an
    // unchanged one costs the lookup and two columns. The row keeps the file's time as its
    // tags were read: any other time, earlier or later, means the file was written since. A
    // row stored without a length (by a version that took only TagLib's, or by a read a stop cut
    // short) is read again for it; the batch then writes its length alone. A row marked as read
    // as not a song (a NULL length) is not: reading the unchanged file again gives the same.
    auto check = [&](orm::statement& st) {
        st.bind_string(1, file_name);
        if (st.step() == 100) {
            found = true;
            // A row a sync brought names the file by its path on the other computer: found here,
            // the file is this computer's song, and its row is read whole for it to be claimed.
            const int point = st.column_index_stable("song_sp_id");
            synced = point >= 0 && st.column_type(point) != SQLITE_NULL;
            int column = st.column_index_stable("song_last_modify_date");
            differs = synced || column < 0 || modification_time != st.column_int64(column);
            int length = st.column_index_stable("song_duration");
            lacks_length = !differs && length >= 0 && st.column_type(length) != SQLITE_NULL &&
                           st.column_int64(length) <= 0;
            if (differs || lacks_length) {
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
        result = differs && (synced || modification_time != row.song_last_modify_date) ? 2 : lacks_length ? 3 : 0;
        if (result == 2 || result == 3)
            changed_songs->push_back(std::move(row));
    } else {
        song_row fresh;
        fresh.song_filename = file_name;
        new_songs->push_back(std::move(fresh));
        result = 1;
    }
    answered = true;
    done(result);
    connection.disconnect();
}

void is_mod_time_different_command::answer_failed() noexcept
{
    answer_once(answered, [&] { done(-1); });
    connection.disconnect();
}

update_and_insert_songs_command::update_and_insert_songs_command(std::vector<song_row> to_update,
                                                                 std::vector<song_row> to_insert,
                                                                 import_callback callback, int database_id)
    : insert_songs_command(std::move(to_insert), std::move(callback), database_id),
      songs_to_update(std::move(to_update))
{
}

namespace {

// Writes what the tag reader took from the file, and nothing else: the server and upload
// ids, the play data and the other links may have been written since the row was read at
// check time (an upload answer, an artwork assignment), and stay as they are now. An album
// or artwork the file does not name leaves that link as it is. A file read again whose
// fields all equal the stored ones (a file touched but not edited, a row that kept another
// time) gets its new time alone: that write journals nothing and offers the song to no one.
// A row stored without a length lacks it, it was not edited: its length is filled wherever the
// file gives one. Such a row whose file's time is still its own (read again only for that
// length) gets the length alone; its other fields may hold tags the service gave or an edit
// merged from another computer, which stay. A file read as not a song gets the mark of one (a
// NULL length) where it would get a length: in place of none, or of the one it had before it
// changed.
class file_fields_writer
{
public:
    explicit file_fields_writer(orm::dbo& db)
        : update_(db.connection(),
                  "UPDATE songs SET song_duration=?, song_last_modify_date=?, song_content_hash=?, song_title=?, "
                  "song_genre=?, song_copyright=?, song_track=?, song_year=?, song_artist_id=?, "
                  "song_album_id=coalesce(?, song_album_id), song_artwork_id=coalesce(?, song_artwork_id) "
                  "WHERE song_id=?"),
          // An empty text and NULL, a zero and NULL, are the same field: every read gives
          // the one for the other.
          same_(db.connection(),
                "SELECT 1 FROM songs WHERE song_id=?1 AND coalesce(song_duration,0) IN (0,?2) AND "
                "coalesce(song_content_hash,0)=?3 AND coalesce(song_title,'')=?4 AND coalesce(song_genre,'')=?5 "
                "AND coalesce(song_copyright,'')=?6 AND coalesce(song_track,0)=?7 AND coalesce(song_year,0)=?8 "
                "AND coalesce(song_artist_id,0)=?9 AND (?10=0 OR coalesce(song_album_id,0)=?10) AND "
                "(?11=0 OR coalesce(song_artwork_id,0)=?11)"),
          time_(db.connection(), "UPDATE songs SET song_last_modify_date=?1, song_duration=CASE WHEN "
                                 "coalesce(song_duration,0)=0 AND ?3>0 THEN ?3 WHEN coalesce(song_duration,0)=0 "
                                 "AND ?3<0 THEN NULL ELSE song_duration END WHERE song_id=?2"),
          lacks_length_(db.connection(), "SELECT 1 FROM songs WHERE song_id=?1 AND song_last_modify_date IS ?2 "
                                         "AND coalesce(song_duration,0)=0"),
          // Written only where no length was written meanwhile, and the file's time is still
          // the one the tags were read at.
          length_(db.connection(), "UPDATE songs SET song_duration=?1 WHERE song_id=?2 AND "
                                   "coalesce(song_duration,0)=0 AND song_last_modify_date IS ?3"),
          not_a_song_(db.connection(), "UPDATE songs SET song_duration=NULL WHERE song_id=?1 AND "
                                       "coalesce(song_duration,0)=0 AND song_last_modify_date IS ?2"),
          ids_(db.connection(), "SELECT song_server_id, song_upload_id FROM songs WHERE song_id=?"),
          claim_(db.connection(), "UPDATE songs SET song_sp_id=NULL WHERE song_id=? AND song_sp_id IS NOT NULL")
    {
    }

    // The row's time is the file's, as the tag reader took it. Answers 1 when the row's
    // fields were written, 0 when its time or length alone was (or nothing), -1 on a failure.
    int write(song_row& row)
    {
        // The file was found on this computer: a row a sync brought for it becomes this
        // computer's song, played from the file. Which store a row came from is no tag: the
        // claim journals nothing, and the other computer keeps its own row.
        claim_.bind_int64(1, row.song_id);
        if (run_write(claim_) < 0)
            return -1;
        // A claimed row holds what the other computer wrote, never this file's read: it takes
        // the file's fields whatever its time.
        const bool claimed = sqlite3_changes(update_.connection().handle()) > 0;
        const int lacking = claimed ? 0 : lacks_length(row);
        if (lacking < 0)
            return -1;
        if (lacking == 1) {
            // The file is as its tags were read: only the length the row lacks is written.
            if (row.song_duration == song_row::not_a_song_length) {
                not_a_song_.bind_int64(1, row.song_id);
                not_a_song_.bind_int64(2, row.song_last_modify_date);
                return run_write(not_a_song_);
            }
            if (row.song_duration <= 0)
                return 0;
            length_.bind_int64(1, row.song_duration);
            length_.bind_int64(2, row.song_id);
            length_.bind_int64(3, row.song_last_modify_date);
            return run_write(length_);
        }
        if (unchanged(row)) {
            time_.bind_int64(1, row.song_last_modify_date);
            time_.bind_int64(2, row.song_id);
            time_.bind_int64(3, row.song_duration);
            return run_write(time_);
        }
        int i = 1;
        if (row.song_duration < 0)
            update_.bind_null(i++);
        else
            update_.bind_int64(i++, row.song_duration);
        update_.bind_int64(i++, row.song_last_modify_date);
        update_.bind_int(i++, row.song_content_hash);
        bind_text(i++, row.song_title);
        bind_text(i++, row.song_genre);
        bind_text(i++, row.song_copyright);
        update_.bind_int(i++, row.song_track);
        update_.bind_int(i++, row.song_year);
        bind_key(i++, artist_key(row));
        bind_key(i++, album_key(row));
        bind_key(i++, artwork_key(row));
        update_.bind_int64(i++, row.song_id);
        const int code = update_.step();
        update_.reset();
        if (code != 101)
            return -1;
        // The row goes on to the upload step with the ids and the length the library holds now.
        row.song_duration = std::max<std::int64_t>(row.song_duration, 0);
        ids_.bind_int64(1, row.song_id);
        if (ids_.step() == 100) {
            row.song_server_id.clear();
            row.song_upload_id.clear();
            ids_.get_string(0, row.song_server_id);
            ids_.get_string(1, row.song_upload_id);
        }
        ids_.reset();
        return 1;
    }

private:
    // Runs a bound write once: 0 when it ran, -1 on a failure.
    static int run_write(orm::statement& st)
    {
        const int code = st.step();
        st.reset();
        return code == 101 ? 0 : -1;
    }
    static std::int64_t artist_key(song_row& row)
    {
        return row.artist_link.peek() ? row.artist_link.peek()->artist_id : 0;
    }
    static std::int64_t album_key(song_row& row)
    {
        return row.album_link.peek() ? row.album_link.peek()->album_id : 0;
    }
    static std::int64_t artwork_key(song_row& row)
    {
        return row.artwork_link.peek() ? row.artwork_link.peek()->artwork_id : 0;
    }

    // 1 when the stored row has no length and keeps the time the tag reader took (the file
    // was not written since its tags were read), 0 otherwise or when it is gone, -1 on a
    // failure. A row with a length goes to the comparison whatever its time: a file written
    // twice within the seconds of a read may be kept with the time its row has.
    int lacks_length(const song_row& row)
    {
        lacks_length_.bind_int64(1, row.song_id);
        lacks_length_.bind_int64(2, row.song_last_modify_date);
        const int code = lacks_length_.step();
        lacks_length_.reset();
        return code == 100 ? 1 : code == 101 ? 0 : -1;
    }

    // True when every field the update writes, its time aside, holds the row's value now; a
    // stored length of none equals any.
    bool unchanged(song_row& row)
    {
        same_.bind_int64(1, row.song_id);
        same_.bind_int64(2, row.song_duration);
        same_.bind_int(3, row.song_content_hash);
        same_.bind_string(4, row.song_title);
        same_.bind_string(5, row.song_genre);
        same_.bind_string(6, row.song_copyright);
        same_.bind_int(7, row.song_track);
        same_.bind_int(8, row.song_year);
        same_.bind_int64(9, artist_key(row));
        same_.bind_int64(10, album_key(row));
        same_.bind_int64(11, artwork_key(row));
        const bool same = same_.step() == 100;
        same_.reset();
        return same;
    }

    // Empty texts are stored as NULL, as every other write of a row does.
    void bind_text(int index, const std::string& text)
    {
        if (text.empty())
            update_.bind_null(index);
        else
            update_.bind_string(index, text);
    }
    void bind_key(int index, std::int64_t key)
    {
        if (key == 0)
            update_.bind_null(index);
        else
            update_.bind_int64(index, key);
    }

    orm::statement update_;
    orm::statement same_;
    orm::statement time_;
    orm::statement lacks_length_;
    orm::statement length_;
    orm::statement not_a_song_;
    orm::statement ids_;
    orm::statement claim_;
};

} // namespace

void update_and_insert_songs_command::execute()
{
    take_synced_rows();
    if (!songs_to_update.empty()) {
        file_fields_writer writer(*dbo_manager::instance().dbo(database_id));
        std::vector<song_row> written = write_rows(songs_to_update, "update", [&](orm::dbo& db, song_row& row) {
            return resolve_links(db, row) ? writer.write(row) : -1;
        });
        songs_to_update.clear();
        add_songs_to_upload(written);
    }
    insert_songs_command::execute();
}

void update_and_insert_songs_command::take_synced_rows()
{
    if (songs_to_insert.empty())
        return;
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    orm::statement synced(db.connection(),
                          "SELECT song_id FROM songs WHERE song_filename=? AND song_sp_id IS NOT NULL LIMIT 1");
    for (auto row = songs_to_insert.begin(); row != songs_to_insert.end();) {
        synced.bind_string(1, row->song_filename);
        const bool found = synced.step() == SQLITE_ROW;
        const std::int64_t id = found ? synced.column_int64(0) : 0;
        synced.reset();
        if (!found) {
            ++row;
            continue;
        }
        row->song_id = id;
        songs_to_update.push_back(std::move(*row));
        row = songs_to_insert.erase(row);
    }
}

} // namespace core2
