// Gives the process-wide mood manager a map of a number of moods (0: an empty map), loaded
// from a file the way the program loads it at start-up.
#pragma once

#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace desktop_test {

// A map of these moods, each the list of its song ids.
inline void use_mood_map(const std::vector<std::vector<std::int64_t>>& moods)
{
    static tavrolinde_test::temp_dir dir;
    core2::mood_map_data map;
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    for (std::size_t i = 0; i < moods.size(); ++i) {
        core2::mood m;
        m.songs = moods[i];
        for (std::int64_t song : moods[i])
            pairs.emplace_back(song, static_cast<std::uint32_t>(i));
        map.moods.push_back(m);
    }
    map.song_moods.assign(std::move(pairs));
    const std::string path = dir.file("moodmap");
    core2::settings_store::instance().set("mood_map_file", path);
    tavrolinde_test::write_file(path, core2::write_mood_map(map));
    core2::mood_manager::instance().archive_file(false);
}

// A map of `moods` moods (0: an empty map), mood i holding song i + 1 alone.
inline void use_moods(int moods)
{
    std::vector<std::vector<std::int64_t>> lists;
    for (int i = 0; i < moods; ++i)
        lists.push_back({i + 1});
    use_mood_map(lists);
}

} // namespace desktop_test
