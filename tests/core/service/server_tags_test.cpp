#include "core/service/answer_databases.h"
#include "core/service/server_tags.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sqlite3.h>

using namespace service_test;

namespace {

class ServerTags : public testing::Test
{
protected:
    void SetUp() override
    {
        use_stand_in(stand_in);
        clear_library();
        core2::settings_store::instance().set("user_id", "user-3");
        ASSERT_TRUE(library().exec(
            "INSERT INTO artists (artist_id, artist_name) VALUES (1, 'Old Artist');"
            "INSERT INTO albums (album_id, album_name, album_artist_name) VALUES (1, 'Kept', 'Album Artist');"
            "INSERT INTO songs (song_id, song_title, song_genre, song_filename, song_duration, song_track, "
            "song_artist_id, song_album_id, song_server_id) VALUES "
            "(7, 'Old', 'Pop', '/m/7.mp3', 1234, 3, 1, 1, 'srv-7'), (8, 'Other', 'Pop', '/m/8.mp3', 99, 1, 1, 1, NULL)"));
    }

    // Runs the command for a recognition of `uploaded_song_id` with these tags, for the songs of
    // the database `tag` names.
    void apply(const std::string& uploaded_song_id, const core2::recognized_song_json_t& song, int tag = 0)
    {
        auto* response = new core2::song_recognize_response;
        response->uploadedSongId = uploaded_song_id;
        response->song = song;
        core2::async_queue::instance().push(new core2::update_server_tags_command(response, tag));
        on_library_worker();
    }

    std::string text(const std::string& sql)
    {
        std::string value;
        library().query_string(sql, value);
        return value;
    }

    test_support::service_stand_in stand_in;
    test_support::service_links_recorder links;
};

// The service's title, genre, server id, artist and album go to the stored song, nothing
// else; the same album name keeps its album artist. The song is uploaded again as itself.
TEST_F(ServerTags, TagsChangeOnlyTheirFieldsOfTheNamedSong)
{
    apply("7", {"New", "New Artist", "Kept", "Rock", "srv-new"});
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = 7 AND song_title = 'New' AND song_genre = 'Rock' "
                    "AND song_server_id = 'srv-new' AND song_filename = '/m/7.mp3' AND song_duration = 1234 "
                    "AND song_track = 3 AND song_album_id = 1"),
              1);
    EXPECT_EQ(text("SELECT artist_name FROM artists JOIN songs ON song_artist_id = artist_id WHERE song_id = 7"),
              "New Artist");
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = 8 AND song_title = 'Other' AND song_artist_id = 1"),
              1);

    ASSERT_TRUE(wait_until([&] { return stand_in.received(3).size() == 1; }));
    json_array songs;
    read_array(params_of(stand_in.received(3)[0]), "songs", songs);
    ASSERT_EQ(songs.size(), 1u);
    const json_object& sent = songs[0].as_object();
    EXPECT_EQ(sent.at("localId").as_string(), "7");
    EXPECT_EQ(sent.at("title").as_string(), "New");
    EXPECT_EQ(sent.at("album").as_string(), "Kept");
    EXPECT_EQ(sent.at("duration"), json_value(1234));
    EXPECT_EQ(params_of(stand_in.received(3)[0]).at("userId").as_string(), "user-3");

    // Another album name gives an album without artist.
    apply("7", {"New", "New Artist", "Elsewhere", "Rock", "srv-new"});
    EXPECT_EQ(count("SELECT count(*) FROM albums JOIN songs ON song_album_id = album_id WHERE song_id = 7 "
                    "AND album_name = 'Elsewhere' AND album_artist_name ISNULL"),
              1);
    apply("7", {"New", "New Artist", "Elsewhere", "Rock", "srv-new"});
    EXPECT_EQ(count("SELECT count(*) FROM albums WHERE album_name = 'Elsewhere'"), 1);
}

// Tags are linked as every filler links them: an empty artist is "<unknown>", an empty album
// leaves the album link as it was.
TEST_F(ServerTags, AnEmptyArtistIsUnknownAndAnEmptyAlbumKeepsTheLink)
{
    apply("7", {"New", "", "", "Rock", "srv-new"});
    EXPECT_EQ(text("SELECT artist_name FROM artists JOIN songs ON song_artist_id = artist_id WHERE song_id = 7"),
              "<unknown>");
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = 7 AND song_album_id = 1 AND song_title = 'New'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM artists WHERE artist_name = 'Old Artist'"), 1);
}

TEST_F(ServerTags, UnknownOrUnreadableSongIdsChangeNothing)
{
    for (const char* id : {"999", "7x", "", "seven"})
        apply(id, {"New", "New Artist", "Kept", "Rock", "srv-new"});
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_title = 'New'"), 0);
    on_library_worker();
    EXPECT_TRUE(stand_in.received(3).empty());
}

// A recognition of a device's song reaches the song of that id in the device's database, at
// every answer, however many come. Once the device was removed, or a link to the library was put
// in its database's place, the answer is dropped: the library's song of the same id keeps its
// tags.
TEST_F(ServerTags, AnAnswerForADeviceSongReachesItsDatabaseWhileItIsThere)
{
    tavrolinde_test::temp_dir drive;
    const std::string device_file = drive.file("tavrolinde.db");
    core2::dbo_manager& manager = core2::dbo_manager::instance();
    const int id = manager.use_device(device_file);
    ASSERT_GT(id, 0);
    ASSERT_LT(id, core2::didNone);
    ASSERT_TRUE(manager.dbo(id)->exec(
        "INSERT INTO artists (artist_id, artist_name) VALUES (1, 'Device Artist');"
        "INSERT INTO songs (song_id, song_title, song_filename, song_artist_id) VALUES (7, 'On the device', "
        "'/stick/7.mp3', 1)"));
    const int tag = core2::answer_tag(id);
    ASSERT_GE(tag, core2::first_file_tag);
    manager.release_device(id);
    auto device_title = [&device_file] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(device_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // The upload an answer sends on may still be writing its answer into the file.
        sqlite3_busy_timeout(db, 60000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT song_title FROM songs WHERE song_id = 7", -1, &st, nullptr);
        std::string title = st && sqlite3_step(st) == SQLITE_ROW
                                ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                : "(none)";
        sqlite3_finalize(st);
        sqlite3_close(db);
        return title;
    };

    // More answers than there are ids for databases.
    for (int n = 1; n <= core2::dbo_manager::id_count + 2; ++n) {
        const std::string title = "Recognised " + std::to_string(n);
        apply("7", {title, "New Artist", "", "Rock", "srv-device"}, tag);
        EXPECT_EQ(device_title(), title) << "answer " << n;
    }

    namespace fs = std::filesystem;
    const fs::path away = drive.file("away.db");
    fs::rename(device_file, away);
    apply("7", {"Gone", "New Artist", "", "Rock", "srv-gone"}, tag);
    EXPECT_FALSE(fs::exists(device_file)) << "a database was made in the removed one's place";
    fs::remove(device_file);
    fs::create_symlink(libtest::use_temporary_library(), device_file);
    apply("7", {"Linked", "New Artist", "", "Rock", "srv-linked"}, tag);
    EXPECT_EQ(count("SELECT count(*) FROM songs WHERE song_id = 7 AND song_title = 'Old' AND song_server_id = "
                    "'srv-7'"),
              1);
}

} // namespace
