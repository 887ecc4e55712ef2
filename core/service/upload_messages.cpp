/*
 * Translates the upload_songs, upload_playlists and upload_listens calls between their C++ structs
 * and JSON objects, in both directions. Each request's read_params and write_params hand its list
 * to a pair of per-entry functions, which turn one record into one object and back. The responses
 * read plain counts, except that of upload_songs, which joins two id objects into one map keyed by
 * local id and carries two audio selections. The key strings are spelled out in the reader and
 * again in the writer, so a change to one must be made in the other.
 */
#include "core/service/upload_messages.h"

namespace core2 {

namespace {

// Leaves the key out altogether for an empty value, so on the wire an empty text and an unset one
// are the same thing.
void write_if_set(json_object& o, const std::string& key, const std::string& value)
{
    if (!value.empty())
        write_string(o, key, value);
}

// Zero stands for "unknown" here: a song with track 3 and trackCount 0 is sent with "track" alone.
void write_if_set(json_object& o, const std::string& key, int value)
{
    if (value != 0)
        write_int(o, key, value);
}

// A selection is a nested object under its own key, so "fingerprint" and "preview" can use the
// same four inner names without clashing.
void read_selection(const json_object& r, const std::string& key, upload_selection_json_t& selection)
{
    json_object o;
    read_object(r, key, o);
    read_int(o, "offset", selection.offset);
    read_int(o, "length", selection.length);
    read_string_list(o, "full", selection.full);
    read_string_list(o, "part", selection.part);
}

void write_selection(json_object& r, const std::string& key, const upload_selection_json_t& selection)
{
    json_object o;
    write_int(o, "offset", selection.offset);
    write_int(o, "length", selection.length);
    write_string_list(o, "full", selection.full);
    write_string_list(o, "part", selection.part);
    write_object(r, key, o);
}

void read_playlist_entry(const json_object& o, playlist_json_t& playlist)
{
    read_string(o, "name", playlist.name);
    read_string_list(o, "songs", playlist.songs);
}

// Both keys are written even when the name or the list is empty, so an empty playlist still
// appears as an entry.
void write_playlist_entry(json_object& o, const playlist_json_t& playlist)
{
    write_string(o, "name", playlist.name);
    write_string_list(o, "songs", playlist.songs);
}

void read_listen_entry(const json_object& o, listen_json_t& listen)
{
    read_string(o, "songId", listen.songId);
    read_int(o, "endTime", listen.endTime);
    read_int(o, "date", listen.date);
    read_int(o, "timeZone", listen.timeZone);
    read_string(o, "sourceType", listen.sourceType);
    read_string(o, "action", listen.action);
    read_string(o, "mode", listen.mode);
}

// Unlike song metadata, a listen is written in full: a zero time zone or an empty mode goes out as
// such and is not dropped.
void write_listen_entry(json_object& o, const listen_json_t& listen)
{
    write_string(o, "songId", listen.songId);
    write_int(o, "endTime", listen.endTime);
    write_int(o, "date", listen.date);
    write_int(o, "timeZone", listen.timeZone);
    write_string(o, "sourceType", listen.sourceType);
    write_string(o, "action", listen.action);
    write_string(o, "mode", listen.mode);
}

} // namespace

void read_upload_song_entry(const json_object& o, upload_song_json_t& song)
{
    read_string(o, "localId", song.localId);
    read_string(o, "title", song.title);
    read_string(o, "artist", song.artist);
    read_string(o, "composer", song.composer);
    read_string(o, "album", song.album);
    read_string(o, "genre", song.genre);
    read_int(o, "duration", song.duration);
    read_int(o, "track", song.track);
    read_int(o, "trackCount", song.trackCount);
    read_int(o, "discCount", song.discCount);
    read_string(o, "copyright", song.copyright);
}

// The local id goes out unconditionally because the reply names songs by it; without it the
// returned ids could not be matched to a song.
void write_upload_song_entry(json_object& o, const upload_song_json_t& song)
{
    write_string(o, "localId", song.localId);
    write_string(o, "title", song.title);
    write_if_set(o, "artist", song.artist);
    write_if_set(o, "composer", song.composer);
    write_if_set(o, "album", song.album);
    write_if_set(o, "genre", song.genre);
    write_if_set(o, "duration", song.duration);
    write_if_set(o, "track", song.track);
    write_if_set(o, "trackCount", song.trackCount);
    write_if_set(o, "discCount", song.discCount);
    write_if_set(o, "copyright", song.copyright);
}

// ---- upload_songs ---------------------------------------------------------------------------

upload_songs_request::upload_songs_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    // The same constant is set by upload_songs_response, which ties the two classes to one call.
    id = upload_songs_id;
    method = "upload_songs";
}

void upload_songs_request::read_params(const json_object& p)
{
    // This override replaces the base method, so the base is called explicitly to keep the
    // parameters it handles itself.
    json_request::read_params(p);
    read_record_list(p, "songs", songs, read_upload_song_entry);
}

void upload_songs_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_record_list(p, "songs", songs, write_upload_song_entry);
}

// Joins two objects that share their keys. With "songsIds" {"12": "a"} and "songsUploadIds" {"12":
// "u", "15": "v"}, songs["12"] becomes {a, u} and songs["15"] has only the upload id v. Entries
// already in the map are not cleared first.
void upload_songs_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    json_object server_ids;
    json_object upload_ids;
    read_object(r, "songsIds", server_ids);
    read_object(r, "songsUploadIds", upload_ids);
    read_selection(r, "fingerprint", fingerprint);
    read_selection(r, "preview", preview);
    // The loop uses only the key; read_string fetches the value. Indexing the map creates the
    // song's entry on first sight, and the second loop then fills the other half of that same
    // entry.
    for (const auto& [local_id, value] : server_ids)
        read_string(server_ids, local_id, songs[local_id].server_id);
    for (const auto& [local_id, value] : upload_ids)
        read_string(upload_ids, local_id, songs[local_id].upload_id);
}

// Splits the map back into the two objects read_result joins. A song lacking one id is left out of
// that object, and a song lacking both appears in neither, so it does not survive a round trip.
void upload_songs_response::write_result(json_object& r)
{
    json_response::write_result(r);
    json_object server_ids;
    json_object upload_ids;
    for (const auto& [local_id, ids] : songs) {
        if (!ids.server_id.empty())
            write_string(server_ids, local_id, ids.server_id);
        if (!ids.upload_id.empty())
            write_string(upload_ids, local_id, ids.upload_id);
    }
    // Both objects are written even when no song filled them, so the result keeps its shape.
    write_object(r, "songsIds", server_ids);
    write_object(r, "songsUploadIds", upload_ids);
    write_selection(r, "fingerprint", fingerprint);
    write_selection(r, "preview", preview);
}

// ---- upload_playlists -----------------------------------------------------------------------

upload_playlists_request::upload_playlists_request(const json_callback& completion,
                                                   const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    id = upload_playlists_id;
    method = "upload_playlists";
}

void upload_playlists_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_record_list(p, "playlists", playlists, read_playlist_entry);
}

void upload_playlists_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_record_list(p, "playlists", playlists, write_playlist_entry);
}

void upload_playlists_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_int(r, "uploadedPlaylists", uploadedPlaylists);
}

// Writes back the same single count that read_result takes, next to whatever the base response
// writes.
void upload_playlists_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_int(r, "uploadedPlaylists", uploadedPlaylists);
}

// ---- upload_listens -------------------------------------------------------------------------

upload_listens_request::upload_listens_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    id = upload_listens_id;
    method = "upload_listens";
}

void upload_listens_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    // Entries are converted one by one by read_listen_entry, so a new listen field needs a change
    // there and in write_listen_entry, not here.
    read_record_list(p, "listens", listens, read_listen_entry);
}

void upload_listens_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_record_list(p, "listens", listens, write_listen_entry);
}

void upload_listens_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_int(r, "uploadedListens", uploadedListens);
}

void upload_listens_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_int(r, "uploadedListens", uploadedListens);
}

} // namespace core2
