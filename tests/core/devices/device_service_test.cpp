// A device imported while signed in, against the service stand-in: a device numbers its songs
// from 1 as the library does, so its songs share their ids with library songs. Every answer of
// the service about a device song (its recognition, its upload's ids and fingerprint wishes,
// the fingerprint's upload) reaches that song in the device's database; the library's songs,
// its waiting fingerprint requests and its mood map stay as they were.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/devices/device_manager.h"
#include "core/devices/import_manager_device_port.h"
#include "core/devices/usb_monitor.h"
#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "core/net/http_request.h"
#include "core/service/core_session.h"
#include "core/service/service_test_support.h"
#include "support/diverging_libraries.h"
#include "support/fake_usb_scanner.h"
#include "support/service_links_recorder.h"
#include "support/service_stand_in_library.h"
#include "support/service_stand_in_recognition.h"
#include "support/service_test_home.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include "device_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devicetest::awaited;
using devicetest::count;

testing::Environment* const test_home = testing::AddGlobalTestEnvironment(new test_support::service_test_home);

// The rows of a query, each as its columns' SQL literals.
std::string rows_of(orm::dbo& db, const std::string& columns, const std::string& from)
{
    std::string text;
    std::string quoted;
    for (std::size_t at = 0, comma; at <= columns.size(); at = comma + 1) {
        comma = std::min(columns.find(',', at), columns.size());
        quoted += (quoted.empty() ? "" : " || ',' || ") + std::string("quote(") + columns.substr(at, comma - at) + ")";
    }
    db.query_string("SELECT group_concat(r, ';') FROM (SELECT " + quoted + " AS r FROM " + from + ")", text);
    return text;
}

// What the service's answers could touch in a database.
std::string songs_of(orm::dbo& db)
{
    return rows_of(db, "song_id,song_title,song_genre,song_server_id,song_upload_id,song_artist_id,song_album_id",
                   "songs ORDER BY song_id");
}
std::string fingerprint_wishes_of(orm::dbo& db)
{
    return rows_of(db, "su_song_id,su_type,su_start_time,su_end_time", "song_uploads ORDER BY su_id");
}

class DeviceAnswers : public testing::Test
{
protected:
    DeviceAnswers()
    {
        service_test::use_stand_in(stand_in);
        core2::http_request::reset_cached_upload_url();
        devicetest::set_import_settings("user-1", transfers.path());
        fs::create_directories(drive.path() / "music");
        fs::create_directories(drive.path() / ".Tavrolinde");
        // Whatever the service "recognises" from a fingerprint.
        test_support::answer_recognitions(stand_in, [](const std::string&, const std::string& fingerprint) {
            return fingerprint.empty() ? std::nullopt
                                       : std::optional(test_support::recognized_song{
                                             "Recognised Title", "Recognised Artist", "", "Pop", "srv-recognised"});
        });
        ::core_session::instance().set_logged_in(true);
    }
    ~DeviceAnswers() override
    {
        ::core_session::instance().set_logged_in(false);
        core2::import_manager::instance().remove_importer(core2::device_importer_id);
    }

    static orm::dbo& library() { return *core2::dbo_manager::instance().dbo(0); }
    std::string database_file() const { return (drive.path() / ".Tavrolinde" / "tavrolinde.db").string(); }
    bool put(const std::string& name, const std::string& title)
    {
        tavrolinde_test::tagged_audio audio;
        audio.seconds = 4;
        audio.metadata = {{"artist", "Walker"}, {"album", "Drive"}};
        if (!title.empty())
            audio.metadata.emplace_back("title", title);
        return tavrolinde_test::make_tagged_audio((drive.path() / "music" / name).string(), audio);
    }

    // First: the process's library file is chosen before the command queue opens it.
    const std::string library_file = libtest::use_temporary_library();
    test_support::service_stand_in stand_in;
    test_support::stand_in_library_service service{
        stand_in, [] {
            test_support::stand_in_library_service::options options;
            options.fingerprint_every = 1; // the service wants every song's fingerprint
            return options;
        }()};
    test_support::service_links_recorder links;
    tavrolinde_test::temp_dir drive;
    tavrolinde_test::temp_dir transfers;
    core2::usb_device_monitor monitor;
    core2::device_manager manager{monitor, core2::import_manager_device_port::instance(),
                                  core2::async_queue::instance()};
};

TEST_F(DeviceAnswers, ReachTheDeviceSongsAndLeaveTheLibraryAsItWas)
{
    // Library songs 1 and 2, uploaded, each with a fingerprint the service still waits for.
    ASSERT_TRUE(libtest::empty_library(library()));
    libtest::seed_library(library(), libtest::shape_of(2, 1, 1, 0, 0));
    ASSERT_TRUE(library().exec("UPDATE songs SET song_server_id = 'srv-lib-' || song_id, "
                               "song_upload_id = 'up-lib-' || song_id"));
    ASSERT_TRUE(library().exec("INSERT INTO song_uploads (su_song_id, su_type, su_start_time, su_end_time) "
                               "VALUES (1, 0, 30, 50), (2, 0, 30, 50)"));
    const std::string library_songs = songs_of(library());
    const std::string library_wishes = fingerprint_wishes_of(library());
    ASSERT_EQ(count(library(), "SELECT count(*) FROM songs WHERE song_id IN (1, 2)"), 2);
    const std::vector<std::string> library_server_ids{"srv-lib-1", "srv-lib-2"};

    // Device songs 1 and 2: one without a usable title (recognised), one with (uploaded).
    ASSERT_TRUE(put("untitled.mp3", "   ")); // a title of blanks: none usable
    ASSERT_TRUE(put("titled.mp3", "Drive Song"));
    const int slot = manager.add_device(UsbDeviceLinux(
        tavrolinde_test::usb_volume("Stick_5678-0:0-part1", drive.path().string())));
    awaited imported;
    ASSERT_TRUE(manager.import_device(slot, database_file(), {(drive.path() / "music").string()}, 20, {},
                                      imported.callback()));
    ASSERT_EQ(imported.get(), 0);
    auto device = libtest::open_library(database_file());
    ASSERT_EQ(count(*device, "SELECT count(*) FROM songs WHERE song_id IN (1, 2)"), 2);

    // Both device songs are uploaded (the recognised one again with its new names), and the
    // fingerprint of each that the service asked for is sent.
    auto fingerprints_sent = [&] {
        std::size_t n = 0;
        for (const auto& upload : stand_in.uploads())
            n += test_support::upload_field(upload, "action") == "fingerprint";
        return n;
    };
    auto settled = [&] {
        return count(*device, "SELECT count(*) FROM songs WHERE song_title = 'Recognised Title'") == 1 &&
               count(*device, "SELECT count(*) FROM songs WHERE song_server_id ISNULL") == 0 &&
               fingerprints_sent() >= 2 && count(*device, "SELECT count(*) FROM song_uploads") == 0;
    };
    const bool done = service_test::wait_until(settled, 120s);
    service_test::on_library_worker();
    EXPECT_TRUE(done) << "device: " << songs_of(*device) << " | wishes " << fingerprint_wishes_of(*device)
                      << " | fingerprints sent " << fingerprints_sent();

    EXPECT_EQ(songs_of(library()), library_songs);
    EXPECT_EQ(fingerprint_wishes_of(library()), library_wishes);
    EXPECT_EQ(count(library(), "SELECT count(*) FROM artists WHERE artist_name = 'Recognised Artist'"), 0);
    EXPECT_EQ(rows_of(*device, "song_title,song_genre", "songs WHERE song_title = 'Recognised Title'"),
              "'Recognised Title','Pop'");
    EXPECT_EQ(count(*device, "SELECT count(*) FROM songs JOIN artists ON song_artist_id = artist_id "
                             "WHERE artist_name = 'Recognised Artist'"),
              1);

    // The device's upload answers refresh the mood map, for the library's songs.
    const auto refreshes = links.mood_refreshes();
    EXPECT_FALSE(refreshes.empty());
    for (auto ids : refreshes) {
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, library_server_ids);
    }
}

// The upload that closes a device's import sends the device's songs the service does not know
// yet: here a song imported while signed out, which the second import (signed in) finds
// unchanged and so sends only through that upload. The library's own songs are not sent, and
// no error is logged for it.
TEST_F(DeviceAnswers, TheUploadAfterADeviceImportSendsTheDevicesSongsItHasNotSent)
{
    ASSERT_TRUE(libtest::empty_library(library()));
    libtest::seed_library(library(), libtest::shape_of(2, 1, 1, 0, 0));
    std::string library_title;
    library().query_string(
        "SELECT song_title FROM songs WHERE song_server_id ISNULL ORDER BY song_id LIMIT 1", library_title);
    ASSERT_FALSE(library_title.empty());
    const std::string library_songs = songs_of(library());
    ASSERT_TRUE(put("titled.mp3", "Drive Song"));
    const int slot = manager.add_device(
        UsbDeviceLinux(tavrolinde_test::usb_volume("Stick_5678-0:0-part1", drive.path().string())));
    auto import = [&] {
        awaited imported;
        return manager.import_device(slot, database_file(), {(drive.path() / "music").string()}, 20, {},
                                     imported.callback()) &&
               imported.get() == 0;
    };

    ::core_session::instance().set_logged_in(false);
    ASSERT_TRUE(import());
    service_test::on_library_worker();
    auto device = libtest::open_library(database_file());
    ASSERT_EQ(count(*device, "SELECT count(*) FROM songs WHERE song_server_id ISNULL"), 1);
    EXPECT_EQ(service.upload_requests(), 0u);

    ::core_session::instance().set_logged_in(true);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(import());
    const bool sent = service_test::wait_until(
        [&] { return count(*device, "SELECT count(*) FROM songs WHERE song_server_id NOTNULL") == 1; }, 60s);
    service_test::on_library_worker();
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sent) << "the device's song was not uploaded: " << songs_of(*device);
    EXPECT_EQ(log.find("wrong id"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;
    bool device_song_sent = false;
    for (const auto& request : stand_in.requests()) {
        if (request.body.find("\"upload_songs\"") == std::string::npos)
            continue;
        device_song_sent = device_song_sent || request.body.find("Drive Song") != std::string::npos;
        EXPECT_EQ(request.body.find(library_title), std::string::npos)
            << "a library song was sent: " << request.body;
    }
    EXPECT_TRUE(device_song_sent);
    EXPECT_EQ(songs_of(library()), library_songs);
}

} // namespace
