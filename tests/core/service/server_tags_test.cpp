#include "core/service/server_tags.h"
#include "service_test_support.h"
#include "support/service_links_recorder.h"

#include <gtest/gtest.h>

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

    // Runs the command for a recognition of `uploaded_song_id` with these tags.
    void apply(const std::string& uploaded_song_id, const core2::recognized_song_json_t& song)
    {
        auto* response = new core2::song_recognize_response;
        response->uploadedSongId = uploaded_song_id;
        response->song = song;
        core2::async_queue::instance().push(new core2::update_server_tags_command(response, 0));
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

} // namespace
