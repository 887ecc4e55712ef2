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

inline void use_moods(int moods)
{
    static tavrolinde_test::temp_dir dir;
    core2::mood_map_data map;
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    for (int i = 0; i < moods; ++i) {
        core2::mood m;
        m.songs = {i + 1};
        pairs.emplace_back(i + 1, static_cast<std::uint32_t>(i));
        map.moods.push_back(m);
    }
    map.song_moods.assign(std::move(pairs));
    const std::string path = dir.file("moodmap");
    core2::settings_store::instance().set("mood_map_file", path);
    tavrolinde_test::write_file(path, core2::write_mood_map(map));
    core2::mood_manager::instance().archive_file(false);
}

} // namespace desktop_test
