// The library upload calls: song metadata (id 3), playlists (4) and listens (6).
#pragma once

#include "core/service/json_rpc.h"

#include <map>

namespace core2 {

// One song's metadata; empty strings and zero numbers are left out, except "localId" and
// "title".
struct upload_song_json_t
{
    // Text rather than a number, because it is also the key of the reply's maps; parse_local_id
    // turns it back into a 64-bit row id.
    std::string localId;
    std::string title;
    std::string artist;
    std::string composer;
    std::string album;
    std::string genre;
    // For this and the other numbers below, 0 means not known and keeps the key out of the
    // request.
    int duration = 0;
    int track = 0;
    int trackCount = 0;
    int discCount = 0;
    std::string copyright;
};

// These two are visible outside the source file, while the playlist and listen converters are
// local to it.
void read_upload_song_entry(const json_object& o, upload_song_json_t& song);
void write_upload_song_entry(json_object& o, const upload_song_json_t& song);

class upload_songs_request : public json_request
{
public:
    upload_songs_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    // Senders keep this to upload_batch_size songs per request; the class itself sets no limit.
    std::vector<upload_song_json_t> songs;
};

// What the service made of one uploaded song.
struct uploaded_song_ids_json_t
{
    // Either id may be empty, since the result lists the two kinds in separate objects and a song
    // can be in just one.
    std::string server_id;
    std::string upload_id;
};

// Which uploads the service wants audio of, and which window of it.
struct upload_selection_json_t
{
    int offset = 0;
    int length = 0;
    std::vector<std::string> full;
    std::vector<std::string> part;
};

class upload_songs_response : public json_response
{
public:
    // Takes no callbacks, only the id of the request it answers.
    upload_songs_response() { id = upload_songs_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    // By local id: "songsIds" and "songsUploadIds" of the result.
    std::map<std::string, uploaded_song_ids_json_t> songs;
    // Two independent selections of the same form: a song may be named in both, in one or in
    // neither.
    upload_selection_json_t fingerprint;
    upload_selection_json_t preview;
};

struct playlist_json_t
{
    std::string name;
    // A vector, so the order of the songs and any repeated song are kept as given.
    std::vector<std::string> songs;
};

class upload_playlists_request : public json_request
{
public:
    upload_playlists_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::vector<playlist_json_t> playlists;
};

class upload_playlists_response : public json_response
{
public:
    upload_playlists_response() { id = upload_playlists_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    int uploadedPlaylists = 0;
};

// No field is optional on the wire: zeros and empty strings are sent too.
struct listen_json_t
{
    std::string songId;
    int endTime = 0;
    int date = 0;
    int timeZone = 0;
    std::string sourceType;
    std::string action;
    std::string mode;
};

class upload_listens_request : public json_request
{
public:
    upload_listens_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::vector<listen_json_t> listens;
};

class upload_listens_response : public json_response
{
public:
    upload_listens_response() { id = upload_listens_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    int uploadedListens = 0;
};

} // namespace core2
