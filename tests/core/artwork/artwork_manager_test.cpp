/*
 * Exercises the path of a cover from a service answer to a linked library row: song ids are queued
 * and sent, the answer's URLs are tried in turn, the bytes are saved under a random name, and an
 * assignment step writes the database rows and reports. The tests enter this path at different
 * depths: the whole of it through the manager and the sink, a download with given URLs, the
 * assignment command alone, or one URL's save step. Work runs on other threads, so results come
 * back through promises, and a test waits for the report before it looks at the database or the
 * folder. The fixture supplies a local HTTP service, an emptied library and a private folder,
 * which makes counts and folder listings exact.
 */
#include "artwork_test_support.h"

#include "core/library/artwork_manager.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/sink.h"
#include "database/library/tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>

using namespace artwork_test;
using namespace service_test;
using test_support::stand_in_reply;

namespace {

// The -100 defaults match none of the statuses these tests expect (0, -2, -3), so a report that
// never came cannot pass for a real one.
struct report
{
    int status = -100;
    int database = -100;
    core2::artwork_result_list list;
};

// A completion that hands its one report to the test.
struct awaited_report
{
    // Shared because the callback keeps its own reference: a late report still finds a live
    // promise after the test's object has gone. It must stay declared before `future`, whose
    // initialiser uses it.
    std::shared_ptr<std::promise<report>> promise = std::make_shared<std::promise<report>>();
    std::future<report> future = promise->get_future();

    core2::artwork_completion callback() const
    {
        return [p = promise](int status, int database, const core2::artwork_result_list& list) {
            p->set_value({status, database, list});
        };
    }
    // Good for one call, since a future gives up its value once. After 60 seconds without a report
    // it records a failure and returns the defaults, so the test goes on to fail instead of
    // hanging.
    report get()
    {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no report";
            return {};
        }
        return future.get();
    }
};

// A file that cannot be opened gives an empty string, which a comparison with expected non-empty
// bytes then shows as a mismatch.
std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

core2::song_row song_with_server_id(const std::string& id)
{
    core2::song_row song;
    song.song_server_id = id;
    return song;
}

// Builds the service's answer from pairs of song ids and URLs, keeping the URLs in the order
// given, because the order decides which is tried first. One pair {{"s1"}, {"u"}} becomes
// {"artworks": [{"songIds": ["s1"], "urls": [{"url": "u", "width": 300, "height": 300}]}]}.
json_object artworks_answer(const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& artworks)
{
    json_array list;
    for (const auto& [ids, urls] : artworks) {
        json_object artwork;
        write_string_list(artwork, "songIds", ids);
        json_array addresses;
        for (const std::string& url : urls) {
            json_object address;
            write_string(address, "url", url);
            write_int(address, "width", 300);
            write_int(address, "height", 300);
            addresses.push_back(json_value(address));
        }
        write_array(artwork, "urls", addresses);
        list.push_back(json_value(artwork));
    }
    json_object result;
    write_array(result, "artworks", list);
    return result;
}

const std::regex random_name("[0-9a-f]{32}");

TEST(ArtworkFileNames, KeepOnlyAShortPlainExtension)
{
    // What follows the last dot decides: "gif" is kept and "JPG" keeps its case, while "jpeg" is
    // too long, "jpg?x=1" carries a query, and "p/g", "j\g" and "j%2" hold characters that are not
    // plain. A rejected extension is dropped whole, not trimmed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/a.png", ".png"},   {"http://h/a.JPG", ".JPG"},   {"http://h/cover.gif", ".gif"},
        {"http://h/a.jpeg", ""},      {"http://h/a.jpg?x=1", ""},  {"http://h/a/../../x", ""},
        {"http://h/a.p/g", ""},       {"http://h/a.", ""},          {"http://h/picture", ""},
        {"http://h/a.j\\g", ""},      {"http://h/a.j%2", ""},
    };
    for (const auto& [url, extension] : cases) {
        SCOPED_TRACE(url);
        const std::string name = core2::download_artwork_request::file_name_for(url);
        // Must stop the test on a mismatch, because substr(32) below throws on a shorter name. For
        // "cover.gif" the size is 32 + 4 = 36.
        ASSERT_EQ(name.size(), 32 + extension.size());
        EXPECT_TRUE(std::regex_match(name.substr(0, 32), random_name));
        EXPECT_EQ(name.substr(32), extension);
    }
    // Even the same URL gets a new name on each call, so two downloads of it do not meet in one
    // file.
    EXPECT_NE(core2::download_artwork_request::file_name_for("x"), core2::download_artwork_request::file_name_for("x"));
}

class Artworks : public library_with_artworks
{
protected:
    // The base set-up comes first because it empties the library; an artist added before it would
    // be lost.
    void SetUp() override
    {
        library_with_artworks::SetUp();
        artist = add_artist("Artist");
    }

    // A song without an artwork holds NULL, which is read as 0 here so that it can be compared as
    // a number.
    std::int64_t artwork_of(std::int64_t song)
    {
        return count("SELECT coalesce(song_artwork_id, 0) FROM songs WHERE song_id = " + std::to_string(song));
    }
    std::string artwork_file_of(std::int64_t song)
    {
        return text_of("SELECT artwork_filename FROM artworks JOIN songs ON song_artwork_id = artwork_id "
                       "WHERE song_id = " + std::to_string(song));
    }
    // The file is a download of this test: inside the artworks folder, with a random name.
    void expect_download(const std::string& path, const std::string& extension, const std::string& bytes)
    {
        const fs::path file(path);
        EXPECT_EQ(file.parent_path(), artworks());
        const std::string name = file.filename().string();
        // The extension's dot is escaped, ".jpg" becoming "\.jpg", since a bare dot would accept
        // any character in its place. The match covers the whole name, so nothing may precede the
        // 32 digits or follow the extension.
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}" + std::regex_replace(extension, std::regex("\\."), "\\."))))
            << name;
        EXPECT_EQ(file_text(path), bytes);
    }

    std::int64_t artist = 0;
};

// The answer's images are downloaded and linked: to the library songs of the server ids
// that have no artwork yet, and to a recognised song when no library song has its id.
TEST_F(Artworks, AnswerIsDownloadedAndLinkedToSongsOrTheRecognisedSong)
{
    // Three songs tell the cases apart: s1 has no artwork, s2 already has one and is named in the
    // same answer, and s3 has none but is not named at all.
    const std::int64_t bare = add_song(artist, "/m/1.mp3", "s1");
    const std::int64_t old_artwork = add_artwork((artworks() / "old.jpg").string());
    const std::int64_t covered = add_song(artist, "/m/2.mp3", "s2", old_artwork);
    const std::int64_t other = add_song(artist, "/m/3.mp3", "s3");
    ASSERT_TRUE(library().exec("INSERT INTO recognized_songs (rs_server_id, rs_title) VALUES ('r1', 'Heard')"));
    stand_in.serve_file("/img/cover.jpg", "cover bytes");
    stand_in.serve_file("/img/heard.png", "heard bytes", "image/png");
    stand_in.reply_json(7, stand_in_reply::result(7, artworks_answer({{{"s1", "s2"}, {stand_in.url("/img/cover.jpg")}},
                                                                       {{"r1"}, {stand_in.url("/img/heard.png")}}})));

    // Declared before the connections, whose slots hold them by reference: the connections are
    // destroyed first, so no slot stays connected to a promise that is gone. Each promise also
    // takes one value, so each signal is expected once.
    std::promise<core2::artwork_result_list> library_list, recognised_list;
    auto& sink = core2::core::sink::instance();
    boost::signals2::scoped_connection a = sink.artwork_ready.connect(
        [&](int, int, const core2::artwork_result_list& list) { library_list.set_value(list); });
    boost::signals2::scoped_connection b = sink.connect_identify_artworks(
        [&](int, int, const core2::artwork_result_list& list) { recognised_list.set_value(list); });

    auto& manager = core2::artwork_manager::instance();
    manager.queue_song(song_with_server_id("s1"));
    manager.queue_song(song_with_server_id("s2"));
    manager.queue_song(song_with_server_id("r1"));
    // Three songs are far below the batch size, so queueing them sends nothing by itself; this
    // call sends what is pending.
    manager.request_artworks(0);

    auto songs_future = library_list.get_future();
    auto recognised_future = recognised_list.get_future();
    // Asserted before get(), which would otherwise block without limit if the signal never came.
    ASSERT_EQ(songs_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(recognised_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto songs = songs_future.get();
    const auto recognised = recognised_future.get();

    const auto sent = stand_in.received(7);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> asked;
    read_string_list(params_of(sent[0]), "songs", asked);
    EXPECT_EQ(asked, (std::vector<std::string>{"s1", "s2", "r1"}));

    // Only the song without an artwork took the new one.
    ASSERT_EQ(songs.size(), 1u);
    // An entry holds the server id first, then the pair of library song id and saved file path.
    EXPECT_EQ(songs[0].first, "s1");
    EXPECT_EQ(songs[0].second.first, bare);
    expect_download(songs[0].second.second, ".jpg", "cover bytes");
    EXPECT_EQ(artwork_file_of(bare), songs[0].second.second);
    EXPECT_EQ(artwork_of(covered), old_artwork);
    EXPECT_EQ(artwork_of(other), 0);
    // The count follows the links really made: the answer named s1 and s2 for this cover, but s2
    // kept its old one, so the count is 1.
    EXPECT_EQ(count("SELECT artwork_song_count FROM artworks WHERE artwork_id = " + std::to_string(artwork_of(bare))), 1);

    ASSERT_EQ(recognised.size(), 1u);
    EXPECT_EQ(recognised[0].first, "r1");
    expect_download(recognised[0].second.second, ".png", "heard bytes");
    EXPECT_EQ(text_of("SELECT rs_artwork_file_name FROM recognized_songs WHERE rs_server_id = 'r1'"),
              recognised[0].second.second);
}

// 99 queued songs send nothing; the 100th sends one request with all of them.
TEST_F(Artworks, SongsGoToTheServiceInBatchesOfAHundred)
{
    // A queue and manager of the test's own start with nothing pending, whatever other tests left
    // in the shared instance. The manager uses the queue's address, so the queue is declared first
    // and outlives it.
    core2::communication_manager queue;
    core2::artwork_manager manager(&queue);
    for (int i = 0; i < 99; ++i)
        manager.queue_song(song_with_server_id("id" + std::to_string(i)));
    EXPECT_EQ(manager.pending_count(), 99u);
    manager.queue_song(song_with_server_id("id99"));
    // The pending list is emptied within the queueing call itself, without waiting for the
    // service; the request goes out on another thread, hence the wait below.
    EXPECT_EQ(manager.pending_count(), 0u);
    ASSERT_TRUE(wait_until([&] { return stand_in.received(7).size() == 1; }));
    const json_object params = params_of(stand_in.received(7)[0]);
    std::vector<std::string> asked;
    read_string_list(params, "songs", asked);
    EXPECT_EQ(asked.size(), 100u);
    EXPECT_EQ(asked.back(), "id99");
    std::string user;
    read_string(params, "userId", user);
    EXPECT_EQ(user, "u1");
}

// The first URL that gives a file wins and later ones are never fetched; a URL whose path
// climbs out with "../" still saves inside the artworks folder.
TEST_F(Artworks, FirstUsableUrlWinsAndFilesStayInTheFolder)
{
    const std::int64_t song = add_song(artist, "/m/1.mp3", "s1");
    stand_in.serve_file("/img/two.png", "two");
    stand_in.serve_file("/img/three.png", "three");
    awaited_report done;
    // Gives the ids and URLs directly, so no service answer is needed. The 404 is passed over,
    // two.png succeeds, and the search ends there.
    core2::artwork_manager::instance().download(
        {"s1"}, {stand_in.status_url(404), stand_in.url("/img/two.png"), stand_in.url("/img/three.png")},
        done.callback(), 0, 0);
    report r = done.get();
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.list.size(), 1u);
    expect_download(r.list[0].second.second, ".png", "two");
    for (const auto& request : stand_in.requests())
        EXPECT_NE(request.path, "/img/three.png");

    const std::int64_t second = add_song(artist, "/m/2.mp3", "s2");
    // Served at "/x" because the dot segments are resolved before the request is sent:
    // "/img/a/../../x" climbs out of both folders. The text after the URL's last dot is "/x", so
    // the saved name has no extension.
    stand_in.serve_file("/x", "climbing");
    awaited_report climbed;
    core2::artwork_manager::instance().download({"s2"}, {stand_in.url("/img/a/../../x")}, climbed.callback(), 0, 0);
    r = climbed.get();
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.list.size(), 1u);
    expect_download(r.list[0].second.second, "", "climbing");
    EXPECT_EQ(artwork_file_of(second), r.list[0].second.second);
    EXPECT_EQ(artwork_of(song) != 0, true);
    // Listed from the parent of the artworks folder, so a file saved beside that folder would
    // raise the count.
    EXPECT_EQ(entries_below(home.path()).size(), 3u); // the folder and its two files
}

// A download that gives no file reports -2 and leaves neither a file nor a row behind.
TEST_F(Artworks, FailedDownloadsLeaveNoFileAndNoRow)
{
    const std::int64_t song = add_song(artist, "/m/1.mp3", "s1");
    // Every case uses the same song and checks that it is still without an artwork, so a link made
    // by one case would show at once. The cut-short reply matters because part of a file may
    // already be written when it fails.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"404", stand_in.status_url(404)},
        {"refused connection", "http://127.0.0.1:1/a.jpg"},
        {"redirect to a local file", stand_in.redirect_url("file:///etc/hostname")},
        {"local file", "file:///etc/hostname"},
        {"reply cut short", stand_in.truncated_url(4000)},
    };
    for (const auto& [name, url] : cases) {
        SCOPED_TRACE(name);
        awaited_report done;
        core2::artwork_manager::instance().download({"s1"}, {url}, done.callback(), 0, 0);
        const report r = done.get();
        EXPECT_EQ(r.status, -2);
        EXPECT_TRUE(r.list.empty());
        EXPECT_EQ(entries_below(home.path()), std::vector<std::string>{"artworks"});
        EXPECT_EQ(count("SELECT count(*) FROM artworks"), 0);
        EXPECT_EQ(artwork_of(song), 0);
    }
    // No URL at all, and no song id to give a file to.
    awaited_report none;
    // With no URL there is nothing to try, yet the completion must still be called, or the caller
    // would wait for good.
    core2::artwork_manager::instance().download({"s1"}, {}, none.callback(), 0, 0);
    EXPECT_EQ(none.get().status, -2);
    // Here the URL itself works, so the failure comes from the empty id list alone, and the folder
    // check below shows that no image stays without an owner.
    awaited_report no_ids;
    stand_in.serve_file("/img/a.jpg", "a");
    core2::artwork_manager::instance().download({}, {stand_in.url("/img/a.jpg")}, no_ids.callback(), 0, 0);
    EXPECT_EQ(no_ids.get().status, -2);
    EXPECT_EQ(entries_below(home.path()), std::vector<std::string>{"artworks"});
}

// One URL's step: a regular file of that name already there counts as done and is not
// written; a name taken by a link or a folder, or a file that cannot be created, is a
// "problem file" and the next URL is tried; a failed fetch is an error.
TEST_F(Artworks, AFileAlreadyPresentCountsAsDone)
{
    stand_in.serve_file("/img/a.jpg", "fresh");
    const std::string url = stand_in.url("/img/a.jpg");
    const fs::path present = artworks() / "present.jpg";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // save step looks at the file.
    std::ofstream(present) << "kept";
    const fs::path victim = home.path() / "victim";
    std::ofstream(victim) << "precious";
    // The link points outside the artworks folder: a write that followed it would replace
    // "precious", which is why the target's text is checked as well as the result.
    fs::create_symlink(victim, artworks() / "link.jpg");
    fs::create_directories(artworks() / "folder.jpg");
    using request = core2::download_artwork_request;
    // Results of this step are 0 for done, 1 for a failed fetch and 2 for a problem file. The
    // served bytes are "fresh", so finding "kept" afterwards proves that nothing was written over.
    EXPECT_EQ(request::save_artwork(url, present.string()), 0);
    EXPECT_EQ(file_text(present.string()), "kept");
    EXPECT_EQ(request::save_artwork(url, (artworks() / "link.jpg").string()), 2);
    EXPECT_EQ(file_text(victim.string()), "precious");
    EXPECT_EQ(request::save_artwork(url, (artworks() / "folder.jpg").string()), 2);
    // The parent folder does not exist and is not created for the download, so the file cannot be
    // opened.
    EXPECT_EQ(request::save_artwork(url, (artworks() / "missing" / "a.jpg").string()), 2);
    EXPECT_EQ(request::save_artwork(stand_in.status_url(404), (artworks() / "b.jpg").string()), 1);
    EXPECT_EQ(request::save_artwork(url, (artworks() / "c.jpg").string()), 0);
    EXPECT_EQ(file_text((artworks() / "c.jpg").string()), "fresh");
}

// A transfer still running when the request queue stops is cut off: -2, nothing kept.
TEST_F(Artworks, SlowDownloadEndsAtShutDown)
{
    add_song(artist, "/m/1.mp3", "s1");
    core2::communication_manager queue;
    core2::artwork_manager manager(&queue);
    awaited_report done;
    manager.download({"s1"}, {stand_in.slow_url(std::chrono::seconds(60))}, done.callback(), 0, 0);
    // Waits until the service has received the slow request. Stopping earlier could end a request
    // that was still queued, which is not the case under test.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& request : stand_in.requests())
            if (request.path.rfind("/slow/", 0) == 0)
                return true;
        return false;
    }));
    testing::internal::CaptureStdout();
    queue.stop();
    // The report is awaited before the captured output is taken, because taking it ends the
    // capture.
    EXPECT_EQ(done.get().status, -2);
    // Cut off by the stop, not ended by the transfer's own time-out.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("transfer aborted: the request queue stops"),
              std::string::npos);
    manager.stop();
    EXPECT_EQ(entries_below(home.path()), std::vector<std::string>{"artworks"});
    EXPECT_EQ(count("SELECT count(*) FROM artworks"), 0);
}

// The plain download hands the bytes, or -1, to its callback with the request's tag.
TEST_F(Artworks, PlainDownloadReportsBytesOrFailure)
{
    stand_in.serve_file("/data.bin", "payload");
    core2::communication_manager queue;
    // Fetches one URL and blocks for its result. The promise is shared with the callback, which
    // runs on the queue's side, and the tag is checked inside the callback for successes and
    // failures alike.
    auto fetch = [&](const std::string& url) {
        auto p = std::make_shared<std::promise<std::pair<int, std::string>>>();
        auto* request = new core2::download_request(
            [p](int status, int tag, const std::vector<unsigned char>& bytes) {
                EXPECT_EQ(tag, 4);
                p->set_value({status, std::string(bytes.begin(), bytes.end())});
            },
            0);
        // URL and tag are set before the push, since the request may start on another thread as
        // soon as it is queued. Nothing here deletes it afterwards.
        request->url = url;
        request->tag = 4;
        auto f = p->get_future();
        queue.push(request);
        EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return f.get();
    };
    EXPECT_EQ(fetch(stand_in.url("/data.bin")), (std::pair<int, std::string>{0, "payload"}));
    EXPECT_EQ(fetch(stand_in.status_url(404)).first, -1);
}

// Assignment: server ids are data, not SQL; a file already recorded is not inserted again;
// a file that no song and no recognised song takes is removed.
TEST_F(Artworks, AssignmentBindsIdsAndReusesTheArtworkRow)
{
    const std::int64_t first = add_song(artist, "/m/1.mp3", "s1");
    const std::int64_t second = add_song(artist, "/m/2.mp3", "s2");
    // Its server id "x" is what the crafted ids below begin with, so it would be linked if their
    // quotes ended the SQL string early.
    const std::int64_t hostile = add_song(artist, "/m/3.mp3", "x");
    const std::string path = (artworks() / "shared.jpg").string();
    // Runs the assignment alone on the library's queue, without a download. A file path is
    // recorded as given: shared.jpg is never created on disk, yet its assignment succeeds.
    auto run = [&](std::vector<std::string> ids, const std::string& file) {
        awaited_report done;
        core2::async_queue::instance().push(new core2::assign_artworks_command(std::move(ids), file, done.callback(), 0));
        return done.get();
    };

    // Only s1 is a real id. Pasted into SQL, either of the other two would make the condition true
    // for every song; bound as values they match none, so one song is reported.
    report r = run({"s1", "x' OR '1'='1", "x') OR 1=1 --"}, path);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.list.size(), 1u);
    EXPECT_EQ(r.list[0].second.first, first);
    EXPECT_EQ(artwork_of(hostile), 0);

    // The same path again finds the existing row: the artworks stay at 1 while the row's song
    // count goes from 1 to 2.
    r = run({"s2"}, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count("SELECT count(*) FROM artworks"), 1);
    EXPECT_EQ(count("SELECT artwork_song_count FROM artworks"), 2);
    EXPECT_EQ(artwork_of(second), artwork_of(first));

    // This file is really created, since the check is that it is deleted once the assignment finds
    // nobody to take it.
    const std::string orphan = (artworks() / "orphan.jpg").string();
    std::ofstream(orphan) << "x";
    r = run({"nobody"}, orphan);
    EXPECT_EQ(r.status, -3);
    EXPECT_FALSE(fs::exists(orphan));
}

// The now-playing cover: at once when the song has one, -3 without a server id, -2 for an
// unknown song; otherwise through the sink once the high-priority download was assigned.
TEST_F(Artworks, NowPlayingCoverAtOnceOrAfterItsDownload)
{
    // No file exists at this path, so the immediate answer comes from the library row and not from
    // a look at the disk.
    const std::int64_t art = add_artwork("/covers/known.jpg");
    const std::int64_t with_cover = add_song(artist, "/m/1.mp3", "s1", art);
    // An empty server id is stored as NULL, leaving nothing to ask the service with.
    const std::int64_t unknown_to_service = add_song(artist, "/m/2.mp3", "");
    const std::int64_t to_fetch = add_song(artist, "/m/3.mp3", "s3");
    stand_in.serve_file("/img/now.jpg", "now playing");
    stand_in.reply_json(8, stand_in_reply::result(8, artworks_answer({{{"s3"}, {stand_in.url("/img/now.jpg")}}})));

    struct answer
    {
        int status;
        long long id;
        std::string path;
    };
    // Makes the call and blocks for its answer, so the asks below run strictly one after another
    // and the request counts between them are exact.
    auto ask = [](std::int64_t id) {
        auto p = std::make_shared<std::promise<answer>>();
        core2::core::instance().get_now_playing_artwork(
            id, [p](int status, long long song, const std::string& path) { p->set_value({status, song, path}); });
        auto f = p->get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return f.get();
    };

    answer a = ask(with_cover);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.path, "/covers/known.jpg");
    EXPECT_TRUE(stand_in.received(8).empty());
    a = ask(unknown_to_service);
    EXPECT_EQ(a.status, -3);
    EXPECT_TRUE(a.path.empty());
    // Song to_fetch was added last and has the highest id, so an id 100 above it belongs to no
    // song.
    a = ask(to_fetch + 100);
    EXPECT_EQ(a.status, -2);

    a = ask(to_fetch);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.id, to_fetch);
    expect_download(a.path, ".jpg", "now playing");
    EXPECT_EQ(artwork_file_of(to_fetch), a.path);
    // One request over all four asks: the known cover, the missing server id and the unknown song
    // were answered without the service.
    ASSERT_EQ(stand_in.received(8).size(), 1u);
}

} // namespace
