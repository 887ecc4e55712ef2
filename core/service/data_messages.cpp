/*
 * Turns the service's data calls into JSON and back. Requests write their parameters and responses
 * read their results, and each also has the opposite direction, so the keys and the skipped fields
 * of the two must be kept in step. Most nested records have a read and a write function of their
 * own, handed to the list helpers. An override runs its base class first and then handles its own
 * fields. The constructors give a request its id, its method name and its queue priority.
 */
#include "core/service/data_messages.h"

namespace core2 {

namespace {

// Handed to read_record_list by read_mood, so its parameters, an object to read from and a record
// to fill, have to suit that helper.
void read_relation(const json_object& o, mood_relation_json_t& relation)
{
    read_int(o, "mood", relation.mood);
    read_double(o, "relation", relation.relation);
}

void write_relation(json_object& o, const mood_relation_json_t& relation)
{
    write_int(o, "mood", relation.mood);
    write_double(o, "relation", relation.relation);
}

// The nesting is two deep: get_mood_map_response hands this function to read_record_list for the
// moods, and it hands on read_relation for the list inside each mood.
void read_mood(const json_object& o, mood_json_t& mood)
{
    read_record_list(o, "relations", mood.relations, read_relation);
    read_string_list(o, "songs", mood.songs);
}

// Has to use the same keys as read_mood, or a mood written here would not be read back whole.
void write_mood(json_object& o, const mood_json_t& mood)
{
    write_record_list(o, "relations", mood.relations, write_relation);
    write_string_list(o, "songs", mood.songs);
}

void read_artwork_url(const json_object& o, artwork_url_json_t& url)
{
    read_string(o, "url", url.url);
    read_int(o, "width", url.width);
    read_int(o, "height", url.height);
}

void write_artwork_url(json_object& o, const artwork_url_json_t& url)
{
    write_string(o, "url", url.url);
    write_int(o, "width", url.width);
    write_int(o, "height", url.height);
}

// The two lists are read separately and need not have the same length: a place in songIds says
// nothing about the same place in urls.
void read_artwork(const json_object& o, artwork_json_t& artwork)
{
    read_string_list(o, "songIds", artwork.songIds);
    read_record_list(o, "urls", artwork.urls, read_artwork_url);
}

void write_artwork(json_object& o, const artwork_json_t& artwork)
{
    write_string_list(o, "songIds", artwork.songIds);
    write_record_list(o, "urls", artwork.urls, write_artwork_url);
}

void read_preference(const json_object& o, artwork_preference_json_t& preference)
{
    read_string(o, "songId", preference.songId);
    read_string(o, "url", preference.url);
}

void write_preference(json_object& o, const artwork_preference_json_t& preference)
{
    write_string(o, "songId", preference.songId);
    write_string(o, "url", preference.url);
}

} // namespace

// ---- get_mood_map ---------------------------------------------------------------------------

get_mood_map_request::get_mood_map_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 50)
{
    // id and method are members of the base class, so they are assigned in the body: an
    // initializer list cannot name inherited members.
    id = get_mood_map_id;
    method = "get_mood_map";
}

void get_mood_map_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_string_list(p, "songs", songs);
}

void get_mood_map_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_string_list(p, "songs", songs);
}

void get_mood_map_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_record_list(r, "moods", moods, read_mood);
}

void get_mood_map_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_record_list(r, "moods", moods, write_mood);
}

// ---- get_artwork ----------------------------------------------------------------------------

get_artwork_request::get_artwork_request(const json_callback& completion, const json_callback& reassign,
                                         int priority)
    : json_request(completion, reassign, priority)
{
    // get_artwork_high_priority_request runs this body too and then replaces the id, while the
    // method name stays.
    id = get_artwork_id;
    method = "get_artwork";
}

void get_artwork_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_string_list(p, "songs", songs);
}

void get_artwork_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_string_list(p, "songs", songs);
}

void get_artwork_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_record_list(r, "artworks", artworks, read_artwork);
}

void get_artwork_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_record_list(r, "artworks", artworks, write_artwork);
}

// The priority is raised before the base class sees it: 0 becomes 1000 and 50 becomes 1050, above
// the 50 of a mood map and the 80 of a recognition. A caller passes the plain priority, not one
// that was raised already.
get_artwork_high_priority_request::get_artwork_high_priority_request(const json_callback& completion,
                                                                     const json_callback& reassign, int priority)
    : get_artwork_request(completion, reassign, priority + 1000)
{
    // Runs after the base constructor has stored get_artwork_id, so this value is the one that
    // stays. The method is still "get_artwork": the same call under another id.
    id = get_artwork_high_priority_id;
}

// ---- artwork_preference ---------------------------------------------------------------------

artwork_preference_request::artwork_preference_request(const json_callback& completion,
                                                       const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    id = artwork_preference_id;
    method = "artwork_preference";
}

void artwork_preference_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_record_list(p, "preferences", preferences, read_preference);
}

void artwork_preference_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_record_list(p, "preferences", preferences, write_preference);
}

// The request sends a list of preferences, but the result is a single number.
void artwork_preference_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_double(r, "artworkPreferences", artworkPreferences);
}

void artwork_preference_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_double(r, "artworkPreferences", artworkPreferences);
}

// ---- song_recognize -------------------------------------------------------------------------

song_recognize_request::song_recognize_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 80)
{
    id = song_recognize_id;
    method = "song_recognize";
}

void song_recognize_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_string(p, "songId", songId);
    read_string(p, "media_type", media_type);
    read_int(p, "frequency", frequency);
    read_string(p, "endian", endian);
}

// The song id and the media type are written in every case, the two fields after them only when
// they were given.
void song_recognize_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_string(p, "songId", songId);
    write_string(p, "media_type", media_type);
    // Zero stands for no frequency given, and the key is then left out; 44100, say, is written.
    if (frequency != 0)
        write_int(p, "frequency", frequency);
    // An empty text likewise means not given, so no "endian" key is written for it.
    if (!endian.empty())
        write_string(p, "endian", endian);
}

// uploadedSongId lies directly in the result, while the recognised song's fields lie one level
// down under "song". That object has a "songId" of its own, which must not be mixed up with the
// first.
void song_recognize_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "uploadedSongId", uploadedSongId);
    json_object o;
    read_object(r, "song", o);
    read_string(o, "title", song.title);
    read_string(o, "artist", song.artist);
    read_string(o, "album", song.album);
    read_string(o, "genre", song.genre);
    read_string(o, "songId", song.songId);
}

void song_recognize_response::write_result(json_object& r)
{
    json_response::write_result(r);
    json_object o;
    write_string(o, "title", song.title);
    write_string(o, "artist", song.artist);
    write_string(o, "album", song.album);
    write_string(o, "genre", song.genre);
    write_string(o, "songId", song.songId);
    // Comes after the five fields, so that the object is complete when it goes under "song".
    write_object(r, "song", o);
    write_string(r, "uploadedSongId", uploadedSongId);
}

// ---- get_tags -------------------------------------------------------------------------------

get_tags_request::get_tags_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 0)
{
    id = get_tags_id;
    method = "get_tags";
}

void get_tags_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    read_string_list(p, "songs", songs);
}

void get_tags_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_string_list(p, "songs", songs);
}

// In the request "songs" is a list of ids; here it is an object whose keys are the song ids and
// whose values hold the tags.
void get_tags_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    json_object all;
    read_object(r, "songs", all);
    for (const auto& [song_id, value] : all) {
        // operator[] makes the entry when the id is new, so a song whose object brings no tags
        // still gets one, with empty texts. If the response already holds the id, the same entry
        // is filled again.
        song_tags_json_t& tags = songs[song_id];
        const json_object& o = value.as_object();
        read_string(o, "title", tags.title);
        read_string(o, "artist", tags.artist);
        read_string(o, "album", tags.album);
        read_string(o, "genre", tags.genre);
    }
}

// Title and artist are handed over even when empty, album and genre only when they hold something.
// A song with the title "A", the artist "B" and neither of the others thus gets no "album" and no
// "genre" key.
void get_tags_response::write_result(json_object& r)
{
    json_response::write_result(r);
    json_object all;
    for (const auto& [song_id, tags] : songs) {
        json_object o;
        write_string(o, "title", tags.title);
        write_string(o, "artist", tags.artist);
        if (!tags.album.empty())
            write_string(o, "album", tags.album);
        if (!tags.genre.empty())
            write_string(o, "genre", tags.genre);
        write_object(all, song_id, o);
    }
    write_object(r, "songs", all);
}

} // namespace core2
