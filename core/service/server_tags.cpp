#include "core/service/server_tags.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/library/core.h"
#include "core/net/communication_manager.h"
#include "core/service/answer_databases.h"
#include "core/service/pending_identifications.h"
#include "core/service/service_links.h"
#include "core/service/sink.h"
#include "core/service/upload_commands.h"
#include "database/library/tables.h"
#include "database/orm/orm.h"

#include <cstdio>
#include <filesystem>

namespace core2 {


json_fill_song_tags::json_fill_song_tags(const recognized_song_json_t& song, int database_id)
    : fill_song_tags_base(database_id), record_(song)
{
}

void json_fill_song_tags::fill(song_row& song)
{
    song.song_title = record_.title;
    song.song_genre = record_.genre;
    song.song_server_id = record_.songId;

    artist_row artist;
    artist.artist_name = record_.artist;
    album_row album;
    album.album_name = record_.album;
    // The same album name keeps the album's artist; another album starts without one.
    if (album_row* current = song.album(); current && current->album_name == record_.album)
        album.album_artist_name = current->album_artist_name;
    if (!album.album_name.empty() && album.album_artist_name.empty()) {
        // An album without artist is stored with NULL there, which the links' "=" lookup
        // never matches: found here, so that it is not added once more at every answer.
        orm::dbo& db = *dbo_manager::instance().dbo(db_id);
        orm::statement find(db.connection(),
                            "SELECT album_id FROM albums WHERE album_name = ? AND album_artist_name IS NULL");
        find.bind_string(1, album.album_name);
        if (find.step() == 100) {
            last_album = album;
            last_album.album_id = find.get_column<std::int64_t>(0);
        }
        find.finalize();
    }
    artwork_row artwork;
    link_relations(song, artist, album, artwork);
}

update_server_tags_command::update_server_tags_command(song_recognize_response* response, int tag)
    : sequential_command(queue_database_id(tag), 0), response_(response), tag_(tag)
{
}

void update_server_tags_command::execute()
{
    std::unique_ptr<song_recognize_response> response = std::move(response_);
    if (!response)
        return;
    std::int64_t song_id = 0;
    if (!parse_local_id(response->uploadedSongId, song_id)) {
        std::printf("   update_server_tags: skipped the song id \"%s\"\n", response->uploadedSongId.c_str());
        return;
    }
    // The song's database, open while its tags are applied.
    const answer_database target(tag_);
    if (target.id() < 0)
        return;
    database_id = target.id();
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    prepared_statements& statements = statements_of(database_id);
    song_row song;
    {
        auto lock = statements.lock(database_id);
        orm::statement* find = statements.song_by_id(database_id);
        if (!find)
            return;
        find->bind_int64(1, song_id);
        if (!db.fetch(*find, song, true)) {
            std::printf("   update_server_tags: no song %lld\n", static_cast<long long>(song_id));
            return;
        }
    }
    // The links are found or added first, in their own transaction.
    json_fill_song_tags(response->song, database_id).fill(song);
    bool written = false;
    {
        orm::transaction_guard transaction(db);
        written = db.update(song);
        if (!written)
            std::printf("   update_server_tags: song %lld not updated\n", static_cast<long long>(song_id));
        written = transaction.commit() && written;
    }
    // The library's names changed: the search index hears of it, and gathers a run of answers
    // into one rebuild.
    if (written && tag_ == 0)
        core::tell_names_changed(core::names_change::service_answer);

    auto* request = new upload_songs_request(core::sink::bind(&core::sink::on_upload_songs),
                                             core::sink::bind(&core::sink::on_reassign));
    request->songs.push_back(make_upload_song(song));
    request->userId = settings_store::instance().get("user_id");
    request->tag = tag_;
    communication_manager::instance().push(request);
}

add_recognized_song_command::add_recognized_song_command(song_recognize_response* response, int database_id)
    : sequential_command(database_id, 0), response_(response)
{
    // The song the user asked to identify is kept in the list of identified songs.
    user_edit = true;
}

void add_recognized_song_command::execute()
{
    std::unique_ptr<song_recognize_response> response = std::move(response_);
    if (!response)
        return;
    pending_identifications& pending = pending_identifications::instance();
    const std::int64_t key = pending.find_by_hash(response->uploadedSongId);
    std::optional<pending_identification> entry;
    if (key != -1)
        entry = pending.find(key);
    if (!entry) {
        // Nobody waits under that hash any more (the answer was checked against the clip it was
        // asked for): no other identification is told.
        std::printf("ERROR: add_recognized_song_command: nobody waits for the clip %s\n",
                    response->uploadedSongId.c_str());
        return;
    }

    const recognized_song_json_t& song = response->song;
    recognized_song_row row;
    row.rs_server_id = song.songId;
    row.rs_title = song.title;
    row.rs_file_name = entry->clip_path;
    row.rs_album_name = song.album;
    row.rs_artist_name = song.artist;
    bool stored = false;
    {
        orm::dbo& db = *dbo_manager::instance().dbo(database_id);
        orm::transaction_guard transaction(db);
        if (transaction.began())
            stored = db.insert(row, true) && transaction.commit() && row.rs_id != 0;
    }
    if (!stored) {
        std::printf("ERROR: update_server_tags_command::execute: couldn't insert recognized song: title = %s, "
                    "path = %s\n",
                    song.title.c_str(), entry->clip_path.c_str());
        pending.end(key, -3, -1);
        return;
    }
    // Only the server id is needed for the artwork request.
    if (const auto& request_artwork = service_links::instance().request_artwork_high_priority) {
        song_row recognised;
        recognised.song_server_id = song.songId;
        request_artwork(recognised, 0);
    }
    pending.end(key, 0, row.rs_id);
}

reassign_command::reassign_command(json_response* response, int tag)
    : sequential_command(queue_database_id(tag), 0), tag_(tag)
{
    if (response) {
        entries_ = response->reassign;
        response->reassign.clear();
    }
}

void reassign_command::execute()
{
    const answer_database target(tag_);
    if (target.id() < 0)
        return;
    database_id = target.id();
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    prepared_statements& statements = statements_of(database_id);
    orm::transaction_guard transaction(db);
    auto lock = statements.lock(database_id);
    orm::statement* update = statements.update_server_id_by_server_id(database_id);
    if (!update)
        return;
    // An empty id is stored as NULL, which is what "not uploaded" reads.
    for (const reassign_json_t& entry : entries_) {
        if (entry.oldId.empty())
            continue;
        bind_text_or_null(*update, 1, entry.newId);
        bind_text_or_null(*update, 2, entry.uploadId);
        update->bind_string(3, entry.oldId);
        update->step();
        update->reset();
    }
    lock.unlock();
    transaction.commit();
}

bool has_to_be_cleaned::check(const std::string& file_name)
{
    if (test(file_name))
        return true;
    return next_ ? next_->check(file_name) : false;
}

bool file_cleaner::test(const std::string& file_name)
{
    namespace fs = std::filesystem;
    const fs::path path = fs::u8path(file_name);
    std::error_code ec;
    if (fs::status(path, ec).type() != fs::file_type::not_found)
        return false;
    // A file is judged gone only where its folder is still there: a drive that is not
    // mounted mostly takes the song's folder with it, and such a song cannot be judged. (A
    // folder that is itself where the drive is mounted stays, empty: the cleaner judges that
    // drive.)
    const fs::path folder = path.parent_path();
    return !folder.empty() && fs::status(folder, ec).type() == fs::file_type::directory && !ec;
}

bool iPod_cleaner::test(const std::string&)
{
    return false;
}

} // namespace core2
