// Mood maps for the tests: built from a short description, and managers that load them from a
// file of their own.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "support/file_bytes.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <bit>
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

// The map as a binary archive of an older archive version (1 to 7), every field as that
// version wrote it with 4-byte counts: the archive version in one byte before version 6 and in
// two from version 6; class versions in 4 bytes up to version 2, 1 byte in versions 3 to 5,
// 2 bytes in version 6 and 4 bytes in version 7; an element version after the count of a list
// of objects from version 4; one after the count of a list of numbers in versions 4 and 5 only.
inline std::string older_archive(const core2::mood_map_data& map, int version)
{
    std::string out;
    auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    const int class_version_bytes = version <= 2 ? 4 : version <= 5 ? 1 : version == 6 ? 2 : 4;
    auto class_info = [&](bool& written) {
        if (!written)
            put(0, 1), put(0, class_version_bytes);
        written = true;
    };
    auto object_list = [&](std::size_t count) {
        put(count, 4);
        if (version >= 4)
            put(0, 4);
    };
    auto number_list = [&](std::size_t count) {
        put(count, 4);
        if (version == 4 || version == 5)
            put(0, 4);
    };

    put(22, 4);
    out += "serialization::archive";
    put(static_cast<std::uint64_t>(version), version < 6 ? 1 : 2);
    out += std::string("\x04\x04\x04\x08", 4);
    put(1, 4);
    bool manager = false, list = false, mood = false, relation_list = false, relation = false, entries = false,
         entry = false;
    class_info(manager);
    class_info(list);
    object_list(map.moods.size());
    for (const core2::mood& m : map.moods) {
        class_info(mood);
        put(3, 4);
        for (const auto& relations : m.relations) {
            class_info(relation_list);
            object_list(relations.size());
            for (const core2::moods_relation& r : relations) {
                class_info(relation);
                put(r.mood, 4);
                put(std::bit_cast<std::uint64_t>(r.relation), 8);
            }
        }
        number_list(m.songs.size());
        for (std::int64_t song : m.songs)
            put(static_cast<std::uint64_t>(song), 8);
    }
    class_info(entries);
    object_list(map.song_moods.size());
    for (std::size_t i = 0; i < map.song_moods.size(); ++i) {
        class_info(entry);
        put(static_cast<std::uint64_t>(map.song_moods.song_at(i)), 8);
        number_list(map.song_moods.moods_at(i).size());
        for (std::uint32_t m : map.song_moods.moods_at(i))
            put(m, 4);
    }
    return out;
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
