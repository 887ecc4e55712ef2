// The mood map: moods with their related moods in three grades and their library songs, and
// for each song the moods it belongs to; and the binary file it is kept in.
#pragma once

#include <boost/archive/archive_exception.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace core2 {

struct moods_relation
{
    std::uint32_t mood = 0; // index in the mood list
    double relation = 0.0;

    friend bool operator==(const moods_relation&, const moods_relation&) = default;
};

struct mood
{
    enum grade { same, similar, different };

    // By grade: same, similar, different.
    std::vector<moods_relation> relations[3];
    std::vector<std::int64_t> songs;
    // The service's ids of the songs, only while a new map is being built; never saved.
    std::vector<std::string> server_song_ids;

    friend bool operator==(const mood& a, const mood& b)
    {
        return a.relations[0] == b.relations[0] && a.relations[1] == b.relations[1] &&
               a.relations[2] == b.relations[2] && a.songs == b.songs;
    }
};

// Song id -> the indexes of its moods, ascending by song id. Kept flat (one array of ids,
// one of mood indexes) so that a large map loads without an allocation per song.
class song_moods_map
{
public:
    std::size_t size() const { return songs_.size(); }
    bool empty() const { return songs_.empty(); }
    void clear();

    // The moods of the song; empty when the song is not in the map.
    std::span<const std::uint32_t> find(std::int64_t song) const;
    std::int64_t song_at(std::size_t i) const { return songs_[i]; }
    std::span<const std::uint32_t> moods_at(std::size_t i) const
    {
        return {moods_.data() + starts_[i], moods_.data() + starts_[i + 1]};
    }

    // Builds the map from (song, mood) pairs; a song's moods keep the order they had among
    // the pairs.
    void assign(std::vector<std::pair<std::int64_t, std::uint32_t>> pairs);

    friend bool operator==(const song_moods_map&, const song_moods_map&) = default;

private:
    // The file reader fills the arrays in place.
    friend class mood_map_reader;

    std::vector<std::int64_t> songs_;
    std::vector<std::uint32_t> starts_{0}; // entry i's moods are moods_[starts_[i], starts_[i + 1])
    std::vector<std::uint32_t> moods_;
};

struct mood_map_data
{
    std::vector<mood> moods;
    song_moods_map song_moods;

    friend bool operator==(const mood_map_data&, const mood_map_data&) = default;
};

// A mood map file that cannot be read: the archive library's exception type, which start-up
// catches, with a message that says where the file went wrong.
class mood_map_file_error : public boost::archive::archive_exception
{
public:
    mood_map_file_error(exception_code code, std::string message);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The file's bytes: a binary archive (version 7, sizes 4, 4, 4, 8) of the mood list and the
// song moods map. The songs' service ids are not written.
std::string write_mood_map(const mood_map_data& map);
// Reads the whole file, also one of an older archive version (the same objects, some fields of
// other widths); throws mood_map_file_error (and nothing is read) when the bytes are not such an
// archive, have a newer archive version, are cut short, run on past its end, or hold a mood index, count or
// song order that does not fit.
mood_map_data read_mood_map(const char* data, std::size_t size);

} // namespace core2
