// Feeds arbitrary bytes to the mood map file reader. A file it accepts holds only indexes
// below its mood count, and writing the map back gives the same bytes: nothing was skipped or
// half-read.
#include "core/player/mood_map.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
        std::abort();
    return 0;
}
