// Mood maps for the tests: built from a short description, and managers that load them from a
// file of their own.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "support/file_bytes.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace moodtest {

struct mood_spec
{
    std::vector<std::int64_t> songs;
    std::vector<core2::moods_relation> same, similar, different;
};

// The map of these moods, each song entered under the moods that list it.
inline core2::mood_map_data map_of(const std::vector<mood_spec>& moods)
{
    core2::mood_map_data map;
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    for (std::size_t i = 0; i < moods.size(); ++i) {
        core2::mood m;
        m.relations[0] = moods[i].same;
        m.relations[1] = moods[i].similar;
        m.relations[2] = moods[i].different;
        m.songs = moods[i].songs;
        for (std::int64_t s : m.songs)
            pairs.emplace_back(s, static_cast<std::uint32_t>(i));
        map.moods.push_back(std::move(m));
    }
    map.song_moods.assign(std::move(pairs));
    return map;
}

using tavrolinde_test::read_file;
using tavrolinde_test::write_file;

// The library of these tests, seeded once: 30 songs; songs 0, 3, 6, ... have the service ids
// "srv-0000000", "srv-0000003", ...; songs 3 and 24 belong to another computer.
inline const std::vector<std::int64_t>& library_songs()
{
    static const std::vector<std::int64_t> songs = [] {
        libtest::use_temporary_library();
        libtest::library_shape shape;
        shape.songs = 30;
        return libtest::seed_library(*core2::dbo_manager::instance().dbo(0), shape).songs;
    }();
    return songs;
}

// Points the setting "mood_map_file" at a file of the folder.
inline std::string use_map_file(const tavrolinde_test::temp_dir& dir, const std::string& name = "moodmap")
{
    std::string path = dir.file(name);
    core2::settings_store::instance().set("mood_map_file", path);
    return path;
}

// A manager that loaded `map` from its file.
inline std::unique_ptr<core2::mood_manager> manager_with(const tavrolinde_test::temp_dir& dir,
                                                         const core2::mood_map_data& map)
{
    write_file(use_map_file(dir), core2::write_mood_map(map));
    return std::make_unique<core2::mood_manager>();
}

} // namespace moodtest
