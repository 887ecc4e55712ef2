// The calls that fetch what the service computes: mood map (id 5), artwork addresses (7, and
// 8 ahead of the queue), artwork preferences (9), recognition of a fingerprint (10) and song
// tags (11).
#pragma once

#include "core/service/json_rpc.h"

#include <map>

namespace core2 {

// Takes no priority from the caller, unlike the artwork request: the constructor fixes it at 50.
class get_mood_map_request : public json_request
{
public:
    get_mood_map_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::vector<std::string> songs;
};

// An entry in a mood's list of relations: the number of a mood and the figure for the relation to
// it.
struct mood_relation_json_t
{
    int mood = 0;
    double relation = 0.0;
};

// No number or name of its own is read or written for a mood, so within the response it is told
// from the others by its place in the list and its contents.
struct mood_json_t
{
    std::vector<mood_relation_json_t> relations;
    std::vector<std::string> songs;
};

class get_mood_map_response : public json_response
{
public:
    // Uses the same constant as the request's constructor, so both halves of the call carry one
    // id.
    get_mood_map_response() { id = get_mood_map_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::vector<mood_json_t> moods;
};

class get_artwork_request : public json_request
{
public:
    get_artwork_request(const json_callback& completion, const json_callback& reassign, int priority);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    // Server ids of the songs whose artwork is asked for.
    std::vector<std::string> songs;
};

// An artwork can list several of these, told apart by address and size. A width or height of 0 is
// the starting value, not a measured size.
struct artwork_url_json_t
{
    std::string url;
    int width = 0;
    int height = 0;
};

// Ties a group of songs to a group of addresses: one entry can answer for several of the songs
// asked for.
struct artwork_json_t
{
    std::vector<std::string> songIds;
    std::vector<artwork_url_json_t> urls;
};

// Entries are matched to songs through their songIds, not by their place in the request's list.
class get_artwork_response : public json_response
{
public:
    get_artwork_response() { id = get_artwork_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::vector<artwork_json_t> artworks;
};

// Served before every other request: the priority given plus 1000.
class get_artwork_high_priority_request : public get_artwork_request
{
public:
    get_artwork_high_priority_request(const json_callback& completion, const json_callback& reassign,
                                      int priority);
};

// Inherits the reading and writing unchanged. The base constructor stores get_artwork_id first and
// this one then replaces it.
class get_artwork_high_priority_response : public get_artwork_response
{
public:
    get_artwork_high_priority_response() { id = get_artwork_high_priority_id; }
};

// Pairs one song with one artwork address.
struct artwork_preference_json_t
{
    std::string songId;
    std::string url;
};

class artwork_preference_request : public json_request
{
public:
    artwork_preference_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::vector<artwork_preference_json_t> preferences;
};

class artwork_preference_response : public json_response
{
public:
    artwork_preference_response() { id = artwork_preference_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    double artworkPreferences = 0.0;
};

// Carries a song id and a description of the media, but no fingerprint data.
class song_recognize_request : public json_request
{
public:
    song_recognize_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::string songId;
    std::string media_type;
    // 0 means not given: write_params then leaves the key out.
    int frequency = 0;
    // "B" or "L"; left out when empty.
    std::string endian;
};

struct recognized_song_json_t
{
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string songId;
};

class song_recognize_response : public json_response
{
public:
    song_recognize_response() { id = song_recognize_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    // Read from the top of the result, whereas song.songId comes from the "song" object inside it.
    std::string uploadedSongId;
    recognized_song_json_t song;
};

class get_tags_request : public json_request
{
public:
    get_tags_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    std::vector<std::string> songs;
};

// An empty album or genre counts as not given: write_result leaves its key out.
struct song_tags_json_t
{
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
};

class get_tags_response : public json_response
{
public:
    get_tags_response() { id = get_tags_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    // By song id.
    std::map<std::string, song_tags_json_t> songs;
};

} // namespace core2
