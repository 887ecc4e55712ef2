/*
 * Writes a batch of new songs to one database, reports the outcome once, and passes the rows that
 * were committed on to the service. The insert runs in one transaction that skips known files and
 * gives each row's artist, album and artwork links their keys first. Committed rows then either
 * fill the command's pending upload request or go to recognition. Only after that does the base
 * execute report the status and give the request away, so writing and collecting must come before
 * it. The services it calls come from a replaceable set guarded by a mutex.
 */
#include "core/import/import_command.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/import/link_lookups.h"
#include "core/net/communication_manager.h"
#include "core/service/answer_databases.h"
#include "core/service/core_session.h"
#include "core/service/fingerprinter.h"
#include "core/service/sink.h"
#include "core/service/upload_commands.h"
#include "core/service/upload_messages.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace core2 {

namespace {

std::mutex targets_mutex;

// Finds or adds a linked row that has no key yet.
template <class Row> bool ensure_key(orm::dbo& db, Row* row, std::int64_t& key, orm::statement& st,
                                     std::initializer_list<const std::string*> texts)
{
    // The key is a reference into the linked row itself, so a key found here is stored in the row
    // at once. No link, or a key already set, needs no work.
    if (!row || key != 0)
        return true;
    key = look_up_key(st, texts);
    if (key != 0 || db.insert(*row, false))
        return true;
    std::printf("ERROR: cannot insert into %s (%d)\n", Row::table_name, db.result_code());
    // Zero again marks the link as not stored, so a failed insert cannot leave a key that names no
    // row.
    key = 0;
    return false;
}
import_upload_targets replaced_targets;

} // namespace

import_upload_targets import_upload_targets::current()
{
    import_upload_targets targets;
    {
        // Only the copy is made under the lock; the targets are called later without it, so a slow
        // or re-entrant target cannot block others here.
        std::lock_guard lock(targets_mutex);
        targets = replaced_targets;
    }
    if (!targets.is_logged_in)
        targets.is_logged_in = [] { return core_session::instance().is_logged_in(); };
    if (!targets.push)
        targets.push = [](comm_request* request) { communication_manager::instance().push(request); };
    if (!targets.recognize)
        targets.recognize = [](song_row& row, int database) {
            fingerprinter::instance().recognize_song(row, answer_tag(database));
        };
    return targets;
}

void import_upload_targets::replace(import_upload_targets targets)
{
    std::lock_guard lock(targets_mutex);
    replaced_targets = std::move(targets);
}

import_command::import_command(import_callback callback, int database_id)
    : sequential_command(database_id, 0)
{
    if (callback)
        connection = done.connect(std::move(callback));
    core::sink& sink = core::sink::instance();
    // The answer handlers capture the sink and not this command, because the request is handed
    // over in execute and can be answered after the command is gone.
    upload_request = std::make_unique<upload_songs_request>(
        [&sink](json_response* answer, json_error* error, bool& handled) {
            sink.on_upload_songs(answer, error, handled);
        },
        [&sink](json_response* answer, json_error* error, bool& handled) {
            sink.on_reassign(answer, error, handled);
        });
}

bool import_command::resolve_links(orm::dbo& db, song_row& row)
{
    artist_row* artist = row.artist_link.peek();
    album_row* album = row.album_link.peek();
    artwork_row* artwork = row.artwork_link.peek();
    // Leaves early when nothing lacks a key, so a batch whose links are all stored never prepares
    // the lookup statements. With artist key 7 and album key 0 it goes on, and only the album is
    // looked up or added.
    if ((!artist || artist->artist_id != 0) && (!album || album->album_id != 0) &&
        (!artwork || artwork->artwork_id != 0))
        return true;
    if (!links_)
        links_ = std::make_unique<link_lookups>(db);
    if (artist && !ensure_key(db, artist, artist->artist_id, links_->artist, {&artist->artist_name}))
        return false;
    if (album && !ensure_key(db, album, album->album_id, links_->album, {&album->album_name, &album->album_artist_name}))
        return false;
    return !artwork || ensure_key(db, artwork, artwork->artwork_id, links_->artwork, {&artwork->artwork_filename});
}

import_command::~import_command()
{
    if (connection.connected())
        connection.disconnect();
}

void import_command::execute()
{
    // Set before the callback runs, so that a later answer_failed does not report a second time.
    answered_ = true;
    done(status_);
    connection.disconnect();
    import_upload_targets targets = import_upload_targets::current();
    // The sign-in is asked again here: songs collected while signed in are dropped if the user has
    // signed out since.
    if (upload_request && !upload_request->songs.empty() && targets.is_logged_in()) {
        upload_request->userId = settings_store::instance().get("user_id");
        upload_request->tag = answer_tag(database_id);
        // Ownership passes to the queue; the reset below then frees only a request that was not
        // sent.
        targets.push(upload_request.release());
    }
    upload_request.reset();
}

void import_command::answer_failed() noexcept
{
    // A failure already recorded is reported as it is, for example -2; -1 stands in only when none
    // was.
    answer_once(answered_, [&] { done(status_ != 0 ? status_ : -1); });
    connection.disconnect();
}

void import_command::add_songs_to_upload(std::vector<song_row>& songs)
{
    import_upload_targets targets = import_upload_targets::current();
    // Signed out, the metadata would be dropped at the end: only recognition matters.
    const bool uploading = targets.is_logged_in();
    for (song_row& row : songs) {
        artist_row* artist = row.artist();
        // This test comes before the sign-in test, so songs without a title or artist go to
        // recognition even when signed out.
        if (row.song_title.empty() || !artist || artist->artist_name.empty()) {
            targets.recognize(row, database_id);
            continue;
        }
        if (!uploading)
            continue;
        upload_request->songs.push_back(make_upload_song(row));
    }
}

insert_songs_command::insert_songs_command(std::vector<song_row> songs, import_callback callback,
                                           int database_id)
    : import_command(std::move(callback), database_id), songs_to_insert(std::move(songs))
{
}

void insert_songs_command::execute()
{
    // Must come first: the base execute gives up the upload request, and rows added after it would
    // have nowhere to go.
    insert_new_songs();
    import_command::execute();
}

std::vector<song_row> import_command::write_rows(std::vector<song_row>& rows, const char* what,
                                                 const std::function<int(orm::dbo&, song_row&)>& write)
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    std::vector<song_row> written;
    orm::transaction_guard transaction(db);
    if (!transaction.began()) {
        std::printf("ERROR: %s songs: cannot begin a transaction (%d)\n", what, db.result_code());
        fail(-2);
        return written;
    }
    for (song_row& row : rows) {
        int result = write(db, row);
        if (result < 0) {
            std::printf("ERROR: %s songs: cannot write %s (%d)\n", what, row.song_filename.c_str(), db.result_code());
            fail(-1);
            // Ends the loop but not the transaction. If the second of three rows fails, the first
            // is still committed and returned, and the third is never tried.
            break;
        }
        if (result > 0)
            written.push_back(std::move(row));
    }
    if (!transaction.commit()) {
        std::printf("ERROR: %s songs: COMMIT failed (%d)\n", what, db.result_code());
        fail(-2);
        // Nothing was stored, so no row may reach the upload step.
        written.clear();
    }
    return written;
}

void insert_songs_command::insert_new_songs()
{
    if (songs_to_insert.empty())
        return;
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    orm::statement known(db.connection(), "SELECT 1 FROM songs WHERE song_filename=?");
    // A file read as not a song is stored with the mark of one, a NULL length (see song_row).
    orm::statement not_a_song(db.connection(), "UPDATE songs SET song_duration=NULL WHERE song_id=?");
    orm::inserter<song_row> writer(db, false);
    std::unordered_set<std::string> seen;
    std::vector<song_row> written = write_rows(songs_to_insert, "insert", [&](orm::dbo& target, song_row& row) {
        // The first row with a filename wins: for files a, b, a the third is skipped without a
        // query.
        if (!seen.insert(row.song_filename).second)
            return 0;
        known.bind_string(1, row.song_filename);
        bool present = known.step() == 100;
        // The statement is reused for each row and must be reset before its next binding.
        known.reset();
        if (present)
            return 0;
        if (!resolve_links(target, row) || !target.insert(writer, row))
            return -1;
        if (row.song_duration < 0) {
            not_a_song.bind_int64(1, row.song_id);
            const int code = not_a_song.step();
            not_a_song.reset();
            if (code != 101)
                return -1;
            // The negative length has served its purpose as a mark; the row handed to the upload
            // step carries 0 instead.
            row.song_duration = 0;
        }
        return 1;
    });
    // The written rows were moved out of this list, so what is left in it must not be used.
    songs_to_insert.clear();
    add_songs_to_upload(written);
}

} // namespace core2
