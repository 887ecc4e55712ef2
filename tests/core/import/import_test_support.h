// Shared by the import tests: this process's library (database 0) with its artworks folder,
// a music folder for generated files, and the stored form of an imported song.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/import/song_batch_commands.h"
#include "core/import/song_tags.h"
#include "core/library/async_queue.h"
#include "support/library_fixture.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace importtest {

// The directory is made on the first call and shared by all later ones in the process, so files
// left by one test are still there for the next.
inline tavrolinde_test::temp_dir& folder()
{
    static tavrolinde_test::temp_dir dir;
    return dir;
}

inline std::string artworks_folder()
{
    // Gives only the path; library() creates the directory.
    return folder().file("artworks");
}

// A path in the music folder.
inline std::string music(const std::string& name)
{
    // Repeated on each call, which does no harm when the directory exists. A subdirectory inside
    // the name is not created here.
    std::filesystem::create_directories(folder().path() / "music");
    return folder().file("music/" + name);
}

// The library of this process with the statement set prepared on the calling thread.
inline orm::dbo& library()
{
    // The lambda runs once, on the first call. Later calls return the same reference without
    // setting the paths or preparing the statements again.
    static orm::dbo& db = []() -> orm::dbo& {
        libtest::use_temporary_library();
        std::filesystem::create_directories(artworks_folder());
        core2::settings_store::instance().set("artworks_path", artworks_folder());
        core2::settings_store::instance().set("user_id", "user-7");
        orm::dbo& made = *core2::dbo_manager::instance().dbo(0);
        core2::prepared_statements::instance().prepare(0);
        return made;
    }();
    return db;
}

// Fills rows for the files and writes them with the batch command on this thread; returns
// the command's status.
inline int import_files(const std::vector<std::string>& files, std::vector<core2::song_row> changed = {})
{
    // Called for its effect: the settings and the prepared statements must be in place before the
    // rows are filled and written.
    library();
    std::vector<core2::song_row> rows;
    for (const auto& file : files) {
        rows.emplace_back();
        rows.back().song_filename = file;
    }
    core2::taglib_fill_song_tags filler(0);
    filler.fill_all(rows);
    filler.fill_all(changed);
    // Stays -100 if the command never reports, so a test can tell that from a reported status. The
    // callback writes to this local by reference, so it must run before this function returns.
    int status = -100;
    core2::update_and_insert_songs_command command(std::move(changed), std::move(rows),
                                                   [&status](int s) { status = s; }, 0);
    command.execute();
    return status;
}

// Waits until the command worker has run everything queued before this call.
inline void drain_queue()
{
    // Holds a reference to the caller's promise, so it must run while drain_queue() is still
    // waiting.
    struct marker : core2::sequential_command
    {
        explicit marker(std::promise<void>& done) : sequential_command(0, -1000), done(done) {}
        void execute() override { done.set_value(); }
        std::promise<void>& done;
    };
    std::promise<void> done;
    core2::async_queue::instance().push(new marker(done));
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// With found false the other fields keep their defaults, so check it before reading an empty title
// or a zero as stored data.
struct stored_song
{
    bool found = false;
    std::int64_t id = 0;
    std::string title, artist, album, album_artist, genre, copyright, artwork;
    std::int64_t track = 0, year = 0, album_year = 0, duration = 0, hash = 0;
};

inline stored_song stored(const std::string& file)
{
    orm::dbo& db = library();
    // The inner join makes a song without an artist row come back as not found, while a missing
    // album or artwork still gives a row, with '' or 0 in its place.
    orm::statement st(db.connection(),
                      "SELECT song_id, coalesce(song_title,''), artist_name, coalesce(album_name,''), "
                      "coalesce(album_artist_name,''), coalesce(song_genre,''), coalesce(song_copyright,''), "
                      "coalesce(artwork_filename,''), song_track, song_year, coalesce(album_year,0), song_duration, "
                      "song_content_hash FROM songs JOIN artists ON song_artist_id = artist_id "
                      "LEFT JOIN albums ON song_album_id = album_id "
                      "LEFT JOIN artworks ON song_artwork_id = artwork_id WHERE song_filename = ?");
    st.bind_string(1, file);
    stored_song s;
    if (st.step() != 100)
        return s;
    s.found = true;
    s.id = st.column_int64(0);
    // The order must follow the SELECT list: texts[0] takes column 1, the title, and texts[6]
    // column 7, the artwork. The numbers continue from column 8.
    std::string* texts[] = {&s.title, &s.artist, &s.album, &s.album_artist, &s.genre, &s.copyright, &s.artwork};
    for (int i = 0; i < 7; ++i)
        *texts[i] = st.get_column<std::string>(i + 1);
    s.track = st.column_int64(8);
    s.year = st.column_int64(9);
    s.album_year = st.column_int64(10);
    s.duration = st.column_int64(11);
    s.hash = st.column_int64(12);
    return s;
}

inline std::int64_t count_of(const std::string& sql)
{
    // Stays -1 if the query sets nothing, which no real count can equal.
    std::int64_t n = -1;
    library().query_int64(sql, n);
    return n;
}

} // namespace importtest
