/*
 * Carries songs to the service and its answers back into the library. upload_songs_final_command
 * sends the songs without a server id in batches; upload_songs_command stores the ids that come
 * back, notes wanted fingerprints and previews in song_uploads and starts the fingerprints;
 * delete_song_upload_command clears those notes after a successful upload. Two further commands
 * pick up fingerprints still noted and ask for missing artwork. A tag travels with each request
 * and its answer, because the answer must be applied to the same database the songs came from.
 */
#include "core/service/upload_commands.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/net/communication_manager.h"
#include "core/service/answer_databases.h"
#include "core/service/core_session.h"
#include "core/service/fingerprinter.h"
#include "core/service/service_links.h"
#include "core/service/sink.h"
#include "database/library/tables.h"
#include "database/orm/orm.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <thread>

namespace core2 {

namespace {

// The inner join also leaves out songs that have no artist row. Once upload_songs_command has
// stored a server id the song no longer matches, so running the upload again sends only what is
// still unanswered.
const char* const songs_to_upload_sql =
    "SELECT songs.* FROM songs INNER JOIN artists ON songs.song_artist_id = artists.artist_id "
    "WHERE songs.song_server_id ISNULL AND songs.song_title NOTNULL AND artists.artist_name NOTNULL";

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// song_by_id stands for the whole set: when it is missing for this database, the set is prepared.
// The outcome is not tested here, so callers check the statements they fetch for null.
prepared_statements& statements_of(int database_id)
{
    prepared_statements& set = prepared_statements::instance();
    if (!set.song_by_id(database_id))
        set.prepare(database_id);
    return set;
}

// The queries here recognise a missing id by ISNULL. An empty string would count as an id and keep
// the song out of the next upload, so it is stored as NULL.
void bind_text_or_null(orm::statement& st, int index, const std::string& text)
{
    if (text.empty())
        st.bind_null(index);
    else
        st.bind_string(index, text);
}

upload_song_json_t make_upload_song(song_row& song)
{
    upload_song_json_t record;
    char id[32];
    // The row id in decimal is the key the answer uses for this song, and parse_local_id turns it
    // back into a number. The buffer is ample: the longest 64-bit value takes 20 characters with
    // its sign.
    std::snprintf(id, sizeof id, "%lld", static_cast<long long>(song.song_id));
    record.localId = id;
    record.title = song.song_title;
    if (artist_row* artist = song.artist())
        record.artist = artist->artist_name;
    record.composer = song.song_composer;
    // Without an album the name and both counts stay as the record was constructed.
    if (album_row* album = song.album()) {
        record.album = album->album_name;
        record.trackCount = album->album_track_count;
        record.discCount = album->album_disc_count;
    }
    record.genre = song.song_genre;
    // No length (a file read as not a song is marked by a negative one until it is written) is
    // sent as none.
    record.duration = song.song_duration < 0 ? 0 : static_cast<int>(song.song_duration);
    record.track = song.song_track;
    record.copyright = song.song_copyright;
    return record;
}

// Accepts the text only when all of it is one number that fits: "42" gives 42, while "42a" stops
// at the "a" and is refused. The id is written only on success.
bool parse_local_id(const std::string& text, std::int64_t& id)
{
    // Empty text has to be caught here: strtoll would return 0 with end on the terminator, which
    // passes the test below. Leading blanks are refused because strtoll would skip them.
    if (text.empty() || text.front() == ' ' || text.front() == '\t')
        return false;
    char* end = nullptr;
    // strtoll sets errno when the value overflows but does not clear it on success, so an older
    // error would otherwise be taken for this one.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return false;
    id = value;
    return true;
}

// ---- upload_songs_final_command -------------------------------------------------------------

upload_songs_final_command::upload_songs_final_command(int tag)
    : sequential_command(queue_database_id(tag), 0), tag_(tag)
{
    // Its read covers every song the service does not know yet, the whole library after a first
    // import: a quit does not wait for it. Nothing is lost by cutting it short: the next
    // import's end or sign-in runs it again.
    interruptible_at_stop = true;
}

void upload_songs_final_command::execute()
{
    settings_store& settings = settings_store::instance();
    const std::string user_id = settings.get("user_id");
    // A device's database is named by its file (its id is given back when its import ends):
    // an id of a device database that is no longer registered names no songs.
    if (tag_ > 0 && tag_ < first_file_tag && dbo_manager::instance().device_path(tag_).empty()) {
        std::printf("INFO: upload: no database is registered under id %d; nothing is sent\n", tag_);
        return;
    }
    // Finds the database behind the tag; a negative id means there is none to work on, and the
    // command ends without touching the due flag.
    const answer_database target(tag_);
    if (target.id() < 0)
        return;
    database_id = target.id();
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    std::vector<song_row> songs;
    std::this_thread::yield();
    if (!db.query_all(songs_to_upload_sql, songs)) {
        // Cut short at stop, or the library could not be read: nothing is sent and the due
        // flag stays as it was.
        std::printf("INFO: upload: the songs to upload could not be read; nothing is sent\n");
        return;
    }
    // The due flag is cleared only when a read finds nothing left to send, not when requests go
    // out. A flag that was set therefore stays set until a later run finds no unanswered songs.
    if (songs.empty()) {
        settings.set("has_to_upload_songs", "false");
        return;
    }
    // The flag makes on_login queue this command again after a later sign-in.
    if (!core_session::instance().is_logged_in()) {
        settings.set("has_to_upload_songs", "true");
        return;
    }
    // Full batches, then a shorter last one. If upload_batch_size were 100, 250 songs would go out
    // as 0 to 99, 100 to 199 and 200 to 249, the min capping the last range.
    for (std::size_t first = 0; first < songs.size(); first += upload_batch_size) {
        auto* request = new upload_songs_request(core::sink::bind(&core::sink::on_upload_songs),
                                                 core::sink::bind(&core::sink::on_reassign));
        const std::size_t last = std::min(songs.size(), first + upload_batch_size);
        for (std::size_t i = first; i < last; ++i)
            request->songs.push_back(make_upload_song(songs[i]));
        request->userId = user_id;
        // The tag is sent rather than database_id, because on_upload_songs hands the tag of the
        // response to upload_songs_command, which resolves it again.
        request->tag = tag_;
        communication_manager::instance().push(request);
    }
}

// ---- upload_songs_command -------------------------------------------------------------------

upload_songs_command::upload_songs_command(upload_songs_response* response, int tag)
    : sequential_command(queue_database_id(tag), 0), response_(response), tag_(tag)
{
}

// Works in two phases. Inside one transaction the answered songs get their ids, and the wanted
// uploads are collected and then inserted. After the commit come the fingerprints, the artwork
// request and the mood map, so the song_uploads rows are stored before a finished fingerprint can
// ask for their deletion.
void upload_songs_command::execute()
{
    if (!response_)
        return;
    // The songs' database, open while the answer is stored.
    const answer_database target(tag_);
    if (target.id() < 0)
        return;
    database_id = target.id();
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    prepared_statements& statements = statements_of(database_id);
    const service_links& links = service_links::instance();
    const upload_selection_json_t& fingerprint = response_->fingerprint;
    const upload_selection_json_t& preview = response_->preview;
    std::vector<song_upload_row> wishes;
    std::vector<song_row> to_fingerprint;
    {
        orm::transaction_guard transaction(db);
        for (const auto& [local_id, ids] : response_->songs) {
            std::int64_t song_id = 0;
            if (!parse_local_id(local_id, song_id)) {
                std::printf("   upload_songs: skipped the local id \"%s\"\n", local_id.c_str());
                continue;
            }
            // The prepared statements are shared, so the lock is held from the first bind to the
            // last reset for this song.
            auto lock = statements.lock(database_id);
            orm::statement* find = statements.song_by_id(database_id);
            orm::statement* update = statements.update_server_id_by_song_id(database_id);
            // Without either statement no song of the answer can be stored, so the loop ends
            // instead of moving on to the next.
            if (!find || !update)
                break;
            song_row song;
            find->bind_int64(1, song_id);
            const bool found = db.fetch(*find, song, true);
            // The song may have been removed from the library since it was sent; its answer is
            // then dropped.
            if (!found)
                continue;
            bind_text_or_null(*update, 1, ids.server_id);
            // The fetched copy is updated along with the row, because this copy, not a fresh read,
            // is what the artwork queue and the fingerprinter are given.
            if (!ids.server_id.empty())
                song.song_server_id = ids.server_id;
            bind_text_or_null(*update, 2, ids.upload_id);
            if (!ids.upload_id.empty()) {
                song.song_upload_id = ids.upload_id;
                // The upload id is captured as a copy: clang before 16 cannot capture a structured binding.
                auto wish = [&, upload_id = ids.upload_id](int type, const upload_selection_json_t& selection) {
                    // The window comes from the service: its end is worked out in 64 bits and
                    // a window that does not fit a stored time is refused.
                    const std::int64_t start = selection.offset;
                    // Offset 30 and length 20 give the window 30 to 50. Offset 2147483647 and
                    // length 1 give 2147483648, one above the 32-bit limit, and are refused; a
                    // 32-bit sum would have overflowed before the check.
                    const std::int64_t end = start + static_cast<std::int64_t>(selection.length);
                    if (start < 0 || selection.length < 0 || end > std::numeric_limits<std::int32_t>::max()) {
                        std::printf("   upload_songs: refused the window %d+%d of \"%s\"\n", selection.offset,
                                    selection.length, upload_id.c_str());
                        return false;
                    }
                    song_upload_row row;
                    // 0 marks a fingerprint and 1 a preview, as the two calls below pass them.
                    row.su_type = type;
                    row.su_start_time = static_cast<std::int32_t>(start);
                    row.su_end_time = static_cast<std::int32_t>(end);
                    row.song_link.set(db.proxy(), song, true);
                    // Only collected here; the rows are inserted after the loop, when the
                    // statements' lock is no longer held.
                    wishes.push_back(row);
                    return true;
                };
                // The service's lists name songs by upload id, so a song without one cannot be
                // chosen. The order of the conditions matters: wish runs only for a listed song,
                // and the song is fingerprinted only if its window was accepted.
                if (contains(fingerprint.full, ids.upload_id) && wish(0, fingerprint))
                    to_fingerprint.push_back(song);
                if (contains(preview.full, ids.upload_id))
                    wish(1, preview);
            }
            update->bind_int64(3, song_id);
            update->step();
            // The same statement serves the next song, so it is made ready again before the lock
            // is given up.
            update->reset();
            // Released before calling out, so that queue_song_artwork does not run under the
            // statements' lock.
            lock.unlock();
            if (!song.artwork() && links.queue_song_artwork)
                links.queue_song_artwork(song);
        }
        // A failed insert ends this loop but does not leave the function, so the commit below
        // still runs.
        for (song_upload_row& row : wishes) {
            if (!db.insert(row))
                break;
        }
        transaction.commit();
    }
    // Each fingerprint's upload reports back to its song's own database (its tag).
    for (const song_row& song : to_fingerprint)
        fingerprinter::instance().fingerprint_song(song, tag_);
    // queue_song_artwork holds songs back until enough of them wait; this sends the remainder that
    // did not fill a group.
    if (links.request_artworks)
        links.request_artworks(tag_);

    // The mood map is the library's, whichever database was uploaded.
    std::this_thread::yield();
    std::vector<std::string> server_ids;
    orm::statement ids(dbo_manager::instance().dbo(0)->connection(),
                       "SELECT song_server_id FROM songs WHERE song_server_id NOTNULL AND song_sp_id ISNULL");
    // A result of 100 means a row is ready to be read; any other result ends the loop.
    while (ids.step() == 100)
        server_ids.push_back(ids.get_column<std::string>(0));
    if (links.refresh_mood_map)
        links.refresh_mood_map(server_ids);
    // The answer is released as soon as it has been applied, without waiting for the command's own
    // destruction.
    response_.reset();
}

// ---- delete_song_upload_command -------------------------------------------------------------

delete_song_upload_command::delete_song_upload_command(std::int64_t song_id, int tag)
    : sequential_command(queue_database_id(tag), 0), song_id_(song_id), tag_(tag)
{
}

// Once the song's rows are gone, fingerprint_is_waiting_command no longer picks it up.
void delete_song_upload_command::execute()
{
    const answer_database target(tag_);
    if (target.id() < 0)
        return;
    database_id = target.id();
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    orm::transaction_guard transaction(db);
    orm::statement st(db.connection(), "DELETE FROM song_uploads WHERE su_song_id = ?");
    st.bind_int64(1, song_id_);
    st.step();
    // Finalized while the transaction is still open, so the statement is no longer in use when the
    // commit runs.
    st.finalize();
    transaction.commit();
}

// ---- fingerprint_is_waiting_command ---------------------------------------------------------

fingerprint_is_waiting_command::fingerprint_is_waiting_command(int database_id)
    : sequential_command(database_id, 0)
{
}

// A row stays in song_uploads until its fingerprint has been uploaded, so work that failed or was
// cut short is found again here. The command is given a database id, and answer_tag turns it into
// the tag the upload reports back with.
void fingerprint_is_waiting_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    std::vector<song_row> songs;
    std::this_thread::yield();
    db.query_all("SELECT songs.* FROM songs INNER JOIN song_uploads ON songs.song_id = song_uploads.su_song_id",
                 songs);
    fingerprinter& fp = fingerprinter::instance();
    // With nothing to hand over, listeners of busy_signal are still told the fingerprinter's
    // current state.
    if (songs.empty()) {
        fp.busy_signal(fp.busy());
        return;
    }
    // Each fingerprint's upload reports back to its song's own database (its tag).
    for (const song_row& song : songs)
        fp.fingerprint_song(song, answer_tag(database_id));
}

// ---- get_missing_artworks_command -----------------------------------------------------------

get_missing_artworks_command::get_missing_artworks_command(int database_id) : sequential_command(database_id, 0)
{
}

void get_missing_artworks_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    std::vector<song_row> songs;
    std::this_thread::yield();
    // The request names songs by their server id, so songs the service has not answered yet are
    // left out. A song stays in this selection until an artwork is linked to it, so each run asks
    // for it again.
    db.query_all("SELECT * FROM songs WHERE song_artwork_id ISNULL AND song_server_id NOTNULL", songs);
    if (songs.empty())
        return;
    const std::string user_id = settings_store::instance().get("user_id");
    for (std::size_t first = 0; first < songs.size(); first += upload_batch_size) {
        auto* request = new get_artwork_request(core::sink::bind(&core::sink::on_get_artwork),
                                                core::sink::bind(&core::sink::on_reassign), 0);
        const std::size_t last = std::min(songs.size(), first + upload_batch_size);
        for (std::size_t i = first; i < last; ++i)
            request->songs.push_back(songs[i].song_server_id);
        request->userId = user_id;
        // The database id itself serves as the tag; on_get_artwork passes it on to
        // download_artwork as the database.
        request->tag = database_id;
        communication_manager::instance().push(request);
    }
}

} // namespace core2
