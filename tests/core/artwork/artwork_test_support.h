// Shared by the artwork and cleaner tests: a library of a few songs made with SQL, and an
// artworks folder of the test's own inside a private folder, so that a file written outside
// the artworks folder shows.
#pragma once

#include "core/db/settings_store.h"
#include "core/library/core.h"
#include "core/service/service_test_support.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace artwork_test {

namespace fs = std::filesystem;

inline std::string quoted(const std::string& text)
{
    return text.empty() ? "NULL" : "'" + text + "'";
}

inline std::int64_t add_artist(const std::string& name)
{
    EXPECT_TRUE(service_test::library().exec("INSERT INTO artists (artist_name) VALUES (" + quoted(name) + ")"));
    return service_test::count("SELECT artist_id FROM artists WHERE artist_name = " + quoted(name));
}

inline std::int64_t add_artwork(const std::string& file_name)
{
    EXPECT_TRUE(service_test::library().exec("INSERT INTO artworks (artwork_filename) VALUES (" + quoted(file_name) + ")"));
    return service_test::count("SELECT max(artwork_id) FROM artworks");
}

// A song of the artist; artwork 0: none.
inline std::int64_t add_song(std::int64_t artist, const std::string& file_name, const std::string& server_id,
                             std::int64_t artwork = 0)
{
    EXPECT_TRUE(service_test::library().exec(
        "INSERT INTO songs (song_filename, song_server_id, song_artist_id, song_artwork_id) VALUES (" +
        quoted(file_name) + ", " + quoted(server_id) + ", " + std::to_string(artist) + ", " +
        (artwork ? std::to_string(artwork) : "NULL") + ")"));
    return service_test::count("SELECT max(song_id) FROM songs");
}

inline std::string text_of(const std::string& sql)
{
    std::string value;
    service_test::library().query_string(sql, value);
    return value;
}

// Every entry below `folder`, links included, as paths relative to it.
inline std::vector<std::string> entries_below(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.push_back(fs::relative(it->path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The library of this process pointed at the stand-in, emptied, with its services connected
// and an artworks folder of the test's own.
class library_with_artworks : public testing::Test
{
protected:
    void SetUp() override
    {
        service_test::use_stand_in(stand_in);
        service_test::clear_library();
        core2::core::instance();
        core2::connect_library_services();
        auto& settings = core2::settings_store::instance();
        settings.set("user_id", "u1");
        fs::create_directories(artworks());
        settings.set("artworks_path", artworks().string());
    }

    fs::path artworks() const { return home.path() / "artworks"; }

    test_support::service_stand_in stand_in;
    tavrolinde_test::temp_dir home;
};

} // namespace artwork_test
