// Feeds arbitrary bytes to the mood map file reader. A file it accepts holds only indexes
// below its mood count, and nothing was skipped or half-read: writing the map back gives the
// same bytes for a file of the archive version the writer writes, and for an older version a
// file that reads back as the same map.
#include "core/player/mood_map.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// As operator==, with the relations compared bit for bit (a not-a-number is kept as it is).
bool same_map(const core2::mood_map_data& a, const core2::mood_map_data& b)
{
    if (a.moods.size() != b.moods.size() || !(a.song_moods == b.song_moods))
        return false;
    for (std::size_t i = 0; i < a.moods.size(); ++i) {
        if (a.moods[i].songs != b.moods[i].songs)
            return false;
        for (int g = 0; g < 3; ++g) {
            const auto& x = a.moods[i].relations[g];
            const auto& y = b.moods[i].relations[g];
            if (x.size() != y.size())
                return false;
            for (std::size_t j = 0; j < x.size(); ++j)
                if (x[j].mood != y[j].mood || std::memcmp(&x[j].relation, &y[j].relation, sizeof(double)) != 0)
                    return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    core2::mood_map_data map;
    try {
        map = core2::read_mood_map(reinterpret_cast<const char*>(data), size);
    } catch (const boost::archive::archive_exception&) {
        return 0;
    }
    const std::size_t moods = map.moods.size();
    for (const core2::mood& m : map.moods)
        for (const auto& relations : m.relations)
            for (const core2::moods_relation& r : relations)
                if (r.mood >= moods)
                    std::abort();
    for (std::size_t i = 0; i < map.song_moods.size(); ++i) {
        if (i > 0 && map.song_moods.song_at(i - 1) >= map.song_moods.song_at(i))
            std::abort();
        for (std::uint32_t m : map.song_moods.moods_at(i))
            if (m >= moods)
                std::abort();
    }
    std::string again = core2::write_mood_map(map);
    // The archive version follows the 4-byte length and the 22 bytes of the signature; the
    // reader took the file, so they are there.
    if (data[26] == 7) {
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
            std::abort();
    } else {
        core2::mood_map_data back;
        try {
            back = core2::read_mood_map(again.data(), again.size());
        } catch (const boost::archive::archive_exception&) {
            std::abort();
        }
        if (!same_map(back, map))
            std::abort();
    }
    return 0;
}
