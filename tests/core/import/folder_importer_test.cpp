#include "core/db/settings_store.h"
#include "core/import/device_importer.h"
#include "core/import/import_manager.h"
#include "core/import/song_time_upgrade.h"
#include "core/service/upload_messages.h"
#include "database/library/schema.h"
#include "import_test_support.h"
#include "support/audio_files.h"
#include "support/file_bytes.h"
#include "support/audio_signals.h"
#include "support/poll_until.h"
#include "support/service_doubles.h"
#include "support/service_stand_in.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <set>
#include <sstream>
#include <thread>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace importtest;
namespace fs = std::filesystem;

namespace {

// One encoded MP3, copied with distinct tags into every file a test needs.
const std::string& base_mp3()
{
    static const std::string path = [] {
        std::string p = folder().file("base.mp3");
        tavrolinde_test::tagged_audio spec;
        spec.seconds = 1;
        spec.metadata = {{"title", "base"}, {"artist", "base"}};
        EXPECT_TRUE(tavrolinde_test::make_tagged_audio(p, spec));
        return p;
    }();
    return path;
}

// Sets a file's last write time, in seconds since 1970.
void set_write_time(const std::string& file, std::int64_t time)
{
    const timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The file is dated a day back: a file written in the seconds around its import is read
// again at the next rescan, which would blur what the tests look at.
std::string put_song(const fs::path& path, const std::string& title)
{
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(tavrolinde_test::copy_mp3_with_tags(base_mp3(), path.string(), title, "Walker", "Walks", 1));
    set_write_time(path.string(), std::time(nullptr) - 24 * 3600);
    return path.string();
}

struct job_report
{
    int changed = -1, checked = -1;
    std::vector<int> updates;
};

// Runs one job on importer `id` and waits for its finish report and the writes behind it.
job_report run_job(int id, core2::media_source* source)
{
    struct shared
    {
        std::mutex mutex;
        job_report report;
        std::promise<void> done;
    };
    auto state = std::make_shared<shared>();
    core2::import_manager& manager = core2::import_manager::instance();
    manager.add_importer(id);
    manager.add_source(id, source);
    manager.start(
        id,
        [state](int status) {
            std::lock_guard lock(state->mutex);
            state->report.updates.push_back(status);
        },
        [state](int changed, int checked) {
            std::lock_guard lock(state->mutex);
            state->report.changed = changed;
            state->report.checked = checked;
            state->done.set_value();
        });
    EXPECT_EQ(state->done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    drain_queue();
    std::lock_guard lock(state->mutex);
    return state->report;
}

job_report import_folders(std::vector<fs::path> roots, int batch, std::vector<fs::path> excluded = {})
{
    return run_job(core2::folder_importer_id, new core2::directories_tree_source(std::move(roots), batch, std::move(excluded)));
}

job_report import_device(const fs::path& root, int database_id, int batch = 2)
{
    return run_job(core2::device_importer_id,
                   new core2::device_directories_tree_source({root}, batch, {}, database_id, "stick"));
}

// The library's folder importer or a device's, over a folder of its own: the rescan tests run
// one table of cases through both.
struct importer
{
    const char* name;
    int database_id;
    fs::path root;

    job_report rescan(int batch) const
    {
        return database_id == 0 ? import_folders({root}, batch) : import_device(root, database_id, batch);
    }
};

// The two importers of the test named `name`, the device's database at "<name>-device.db".
std::vector<importer> library_and_device(const std::string& name)
{
    const int device_id = core2::dbo_manager::instance().use_device(folder().file(name + "-device.db"));
    return {{"folder", 0, folder().path() / (name + "-folder")},
            {"device", device_id, folder().path() / (name + "-device") / "Music"}};
}

struct FolderImport : testing::Test
{
    void SetUp() override
    {
        library();
        core2::settings_store::instance().set("supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
        core2::settings_store::instance().set("importers_count", "0");
    }
    // The local ids of the songs offered for upload since the services were last cleared.
    std::set<std::string> offered_songs()
    {
        std::set<std::string> offered;
        for (const auto& request : services.pushed_of<core2::upload_songs_request>())
            for (const auto& song : request->songs)
                offered.insert(song.localId);
        return offered;
    }
    // A rescan made signed in, as a user's is; `offered` gets the songs it offered for upload.
    job_report rescan_signed_in(const importer& i, int batch, std::set<std::string>& offered)
    {
        services.clear();
        services.logged_in = true;
        job_report report = i.rescan(batch);
        services.logged_in = false;
        offered = offered_songs();
        return report;
    }
    tavrolinde_test::recording_services services;
};

TEST(FolderImportRules, ExtensionTest)
{
    library();
    core2::settings_store::instance().set("supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
    struct
    {
        const char* extension;
        bool passes;
    } cases[] = {{".MP3", true}, {".mp", true}, {".flac", true}, {".wma", false}, {"", false}, {".", false}, {"mp3", true}};
    for (const auto& c : cases)
        EXPECT_EQ(core2::is_supported_extension(c.extension), c.passes) << c.extension;
}

TEST_F(FolderImport, WalksLevelByLevelOnceThroughLinks)
{
    fs::path tree = folder().path() / "walk";
    fs::path a = tree / "rootA", c = tree / "rootC";
    std::string song_a = put_song(a / "A.mp3", "Walk A"), song_b = put_song(a / "Sub" / "B.mp3", "Walk B"),
                skipped = put_song(a / "Skip" / "S.mp3", "Walk S"), song_c = put_song(c / "C.mp3", "Walk C"),
                locked = put_song(a / "Locked" / "L.mp3", "Walk L"), single = put_song(tree / "single.mp3", "Walk single");
    std::ofstream(a / "readme.txt") << "not music";
    fs::create_directory_symlink(a, a / "Sub" / "back-to-root");
    fs::create_directory_symlink(a / "Sub", a / "sub-again");
    ::chmod((a / "Locked").c_str(), 0);
    const bool root_reads_anyway = ::access((a / "Locked").c_str(), R_OK) == 0;

    // rootC is itself excluded: roots are walked all the same.
    job_report report = import_folders({a, c, tree / "missing", tree / "single.mp3"}, 100, {a / "Skip", c});
    ::chmod((a / "Locked").c_str(), 0755);

    const int expected = root_reads_anyway ? 5 : 4;
    EXPECT_EQ(report.changed, expected);
    EXPECT_EQ(report.checked, expected);
    EXPECT_FALSE(stored(skipped).found);
    EXPECT_EQ(stored(locked).found, root_reads_anyway);
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title LIKE 'Walk %'"), expected);
    // Breadth-first: the files of the roots, then of their subfolders, then root files.
    std::int64_t ida = stored(song_a).id, idb = stored(song_b).id, idc = stored(song_c).id, ids = stored(single).id;
    EXPECT_LT(ida, idc);
    EXPECT_LT(idc, idb);
    EXPECT_LT(idb, ids);
}

TEST_F(FolderImport, BatchesAndRescans)
{
    fs::path root = folder().path() / "batches";
    std::vector<std::string> files;
    for (int i = 0; i < 45; ++i)
        files.push_back(put_song(root / ("d" + std::to_string(i % 3)) / ("song" + std::to_string(i) + ".mp3"),
                                 "Batch " + std::to_string(i)));
    job_report first = import_folders({root}, 20);
    EXPECT_EQ(first.changed, 45);
    EXPECT_EQ(first.checked, 45);
    // Each batch reports 0 once it is written.
    EXPECT_EQ(first.updates, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title LIKE 'Batch %'"), 45);

    // Unchanged: every file is looked up by name, nothing is written.
    job_report again = import_folders({root}, 20);
    EXPECT_EQ(again.changed, 0);
    EXPECT_EQ(again.checked, 45);
    EXPECT_TRUE(again.updates.empty());

    // Two new files, one newer file, one deleted file.
    files.push_back(put_song(root / "new" / "n1.mp3", "Batch new 1"));
    files.push_back(put_song(root / "new" / "n2.mp3", "Batch new 2"));
    const std::int64_t changed_id = stored(files[7]).id;
    put_song(files[7], "Batch 7 retagged");
    utimbuf later{std::time(nullptr) + 1000, std::time(nullptr) + 1000};
    ASSERT_EQ(::utime(files[7].c_str(), &later), 0);
    fs::remove(files[8]);
    job_report rescan = import_folders({root}, 20);
    EXPECT_EQ(rescan.changed, 3);
    EXPECT_EQ(rescan.checked, 46);
    EXPECT_EQ(stored(files[7]).id, changed_id);
    EXPECT_EQ(stored(files[7]).title, "Batch 7 retagged");
    EXPECT_TRUE(stored(files[45]).found);
    // Removing the rows of deleted files is the cleaner's work.
    EXPECT_TRUE(stored(files[8]).found);
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title LIKE 'Batch %'"), 47);
}

// A stop right after the start still writes what was found and reports it.
TEST_F(FolderImport, StopStillEndsTheJob)
{
    fs::path root = folder().path() / "stopped";
    for (int i = 0; i < 30; ++i)
        put_song(root / ("s" + std::to_string(i) + ".mp3"), "Stopped " + std::to_string(i));
    core2::import_manager& manager = core2::import_manager::instance();
    manager.add_importer(core2::folder_importer_id);
    manager.add_source(core2::folder_importer_id, new core2::directories_tree_source({root}, 7, {}));
    std::promise<std::pair<int, int>> done;
    manager.start(core2::folder_importer_id, {}, [&done](int changed, int checked) { done.set_value({changed, checked}); });
    manager.stop(core2::folder_importer_id);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    drain_queue();
    auto [changed, checked] = future.get();
    EXPECT_LE(checked, 30);
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title LIKE 'Stopped %'"), changed);
    EXPECT_FALSE(core2::import_manager::instance().is_importing());
}

// A music folder holding, beside its songs, files whose contents name a server (an HLS list of
// two segments, a live one without an end) or themselves (a concat list), under songs' names:
// the import ends with the songs and their lengths, and the server hears nothing.
TEST_F(FolderImport, FilesNamingServersOrThemselvesLeaveTheImportToItsSongs)
{
    test_support::service_stand_in server;
    const fs::path root = folder().path() / "lists";
    fs::create_directories(root);
    const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:10.0,\n" + server.url("/segment0.ts") + "\n#EXTINF:10.0,\n" +
                            server.url("/segment1.ts") + "\n";
    std::ofstream(root / "downloaded.mp3") << hls << "#EXT-X-ENDLIST\n";
    std::ofstream(root / "live.mp3") << hls;
    std::ofstream(root / "self.mp3") << "ffconcat version 1.0\nfile 'self.mp3'\n";
    const std::string song = put_song(root / "song.mp3", "Beside lists");
    const std::string piped = (root / "piped.flac").string();
    ASSERT_TRUE(audio_test::makeSong(piped, {.seconds = 2, .codec = {"-c:a", "flac", "-f", "flac"}, .piped = true}));
    const job_report report = import_folders({root}, 100);
    EXPECT_EQ(report.checked, 5);
    EXPECT_EQ(stored(song).duration, 1000);
    EXPECT_EQ(stored(piped).duration, 2000);
    for (const auto& request : server.requests())
        ADD_FAILURE() << "the server was asked for " << request.method << " " << request.path;
}

// A stop while the import reads long files that state no length ends it, and leaves no length
// read in part: a file gets its whole length or none, and the next import gives every file its
// length.
TEST_F(FolderImport, AStopWhileLongFilesAreReadEndsTheImportWithoutPartLengths)
{
    const fs::path root = folder().path() / "long";
    fs::create_directories(root);
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back((root / ("long-" + std::to_string(i) + ".flac")).string());
        ASSERT_TRUE(audio_test::makeSong(files.back(), {.seconds = 40, .codec = {"-c:a", "flac", "-f", "flac"},
                                                        .piped = true}));
    }
    files.push_back((root / "long.wav").string());
    ASSERT_TRUE(audio_test::writeShorten(files.back(), audio_test::sine(44100, 2, 40 * 44100, 440.0, 0.4), 2, 44100));
    for (const auto& file : files)
        set_write_time(file, std::time(nullptr) - 24 * 3600);

    core2::import_manager& manager = core2::import_manager::instance();
    manager.add_importer(core2::folder_importer_id);
    manager.add_source(core2::folder_importer_id, new core2::directories_tree_source({root}, 100, {}));
    std::promise<void> done;
    manager.start(core2::folder_importer_id, {}, [&done](int, int) { done.set_value(); });
    manager.stop(core2::folder_importer_id);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    drain_queue();
    for (const auto& file : files) {
        const stored_song song = stored(file);
        if (song.found)
            EXPECT_TRUE(song.duration == 0 || song.duration == 40000) << file << ": " << song.duration;
    }
    import_folders({root}, 100);
    for (const auto& file : files)
        EXPECT_EQ(stored(file).duration, 40000) << file;
}

namespace {

// The files of a folder in the order they were first opened, as the kernel tells it.
class first_opens
{
public:
    explicit first_opens(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0) << folder;
    }
    ~first_opens() { ::close(fd_); }
    first_opens(const first_opens&) = delete;
    first_opens& operator=(const first_opens&) = delete;

    // The files opened so far.
    const std::vector<std::string>& names()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::find(names_.begin(), names_.end(), event->name) == names_.end())
                    names_.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_;
    }
    // Waits until `count` files were opened, for two minutes at most.
    const std::vector<std::string>& wait_for(std::size_t count)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (names().size() < count && std::chrono::steady_clock::now() < give_up) {
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 100);
        }
        return names_;
    }

private:
    int fd_;
    std::vector<std::string> names_;
};

// The stored length of the file in the database; -1 when it has no row.
std::int64_t stored_length(int database_id, const std::string& file)
{
    orm::statement st(core2::dbo_manager::instance().dbo(database_id)->connection(),
                      "SELECT song_duration FROM songs WHERE song_filename = ?");
    st.bind_string(1, file);
    return st.step() == SQLITE_ROW ? st.column_int64(0) : -1;
}

} // namespace

// A device removed, or a playlist import stopped, while a batch of long files that state no
// length is read: the stop reaches the batch's tag reader. The file read before keeps its
// length; a file first opened after the stop is not read for its length (a long read each), and
// its row is written without one.
TEST_F(FolderImport, AStopWhileADeviceOrPlaylistBatchIsReadReachesItsTagReader)
{
    // Four minutes of Shorten under a WAV name: neither TagLib nor FFmpeg states a length for it,
    // and FFmpeg decodes it whole for one.
    const std::string long_song = folder().file("four-minutes.wav");
    if (!fs::exists(long_song))
        ASSERT_TRUE(audio_test::writeShorten(long_song, audio_test::sine(44100, 2, 240 * 44100, 440.0, 0.4), 2, 44100));
    const int device_id = core2::dbo_manager::instance().use_device(folder().file("stopped-device.db"));
    ASSERT_GT(device_id, 0);
    ASSERT_LT(device_id, core2::didNone);
    struct
    {
        const char* name;
        int importer;
        int database_id;
    } cases[] = {{"device", core2::device_importer_id, device_id}, {"playlist", core2::playlist_importer_id, 0}};
    for (const auto& c : cases) {
        const fs::path root = folder().path() / (std::string("stopped ") + c.name);
        fs::create_directories(root);
        const fs::path list = folder().path() / (std::string("stopped ") + c.name + ".m3u");
        std::ofstream entries(list);
        std::vector<std::string> files;
        for (int i = 0; i < 3; ++i) {
            files.push_back((root / ("long-" + std::to_string(i) + ".wav")).string());
            fs::copy_file(long_song, files.back());
            set_write_time(files.back(), std::time(nullptr) - 24 * 3600);
            entries << files.back() << "\n";
        }
        entries.close();
        core2::media_source* source = nullptr;
        if (c.importer == core2::device_importer_id)
            source = new core2::device_directories_tree_source({root}, 100, {}, c.database_id, "stick");
        else
            source = new core2::playlists_source({list}, 100);

        // Stopped as the second file is opened: the first was read whole by then.
        first_opens opens(root);
        core2::import_manager& manager = core2::import_manager::instance();
        manager.add_importer(c.importer);
        manager.add_source(c.importer, source);
        std::promise<void> done;
        manager.start(c.importer, {}, [&done](int, int) { done.set_value(); });
        ASSERT_EQ(opens.wait_for(2).size(), 2u) << c.name;
        manager.stop(c.importer);
        const std::size_t opened_before = opens.names().size();
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.name;
        drain_queue();
        const std::vector<std::string>& opened = opens.names();
        ASSERT_EQ(opened.size(), files.size()) << c.name;
        EXPECT_EQ(stored_length(c.database_id, (root / opened[0]).string()), 240000) << c.name << ": " << opened[0];
        for (std::size_t i = opened_before; i < opened.size(); ++i)
            EXPECT_EQ(stored_length(c.database_id, (root / opened[i]).string()), 0)
                << c.name << ": " << opened[i] << ", first opened after the stop";
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(device_id);
}

// The device importer writes into the device database it is given; the library stays as
// it was.
TEST_F(FolderImport, DeviceImportWritesIntoTheDeviceDatabase)
{
    fs::path device = folder().path() / "device";
    std::string one = put_song(device / "Music" / "one.mp3", "Device one");
    put_song(device / "Music" / "two.mp3", "Device two");
    put_song(device / "Music" / "deep" / "three.mp3", "Device three");
    const std::string db_path = folder().file("device.db");
    const int id = core2::dbo_manager::instance().use_device(db_path);
    ASSERT_GT(id, 0);
    ASSERT_LT(id, core2::didNone);
    const std::int64_t library_songs = count_of("SELECT count(*) FROM songs");

    job_report report = run_job(core2::device_importer_id,
                                new core2::device_directories_tree_source({device / "Music"}, 2, {}, id, "stick"));
    // The finish reports (0, 0): the device manager takes its first number for the status.
    EXPECT_EQ(report.changed, 0);
    EXPECT_EQ(report.checked, 0);
    EXPECT_EQ(report.updates, (std::vector<int>{0, 0}));
    EXPECT_EQ(count_of("SELECT count(*) FROM songs"), library_songs);

    auto device_count = [&](const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        std::int64_t n = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    };
    EXPECT_EQ(device_count("SELECT count(*) FROM songs WHERE song_title LIKE 'Device %'"), 3);
    EXPECT_EQ(device_count("SELECT count(*) FROM artists WHERE artist_name = 'Walker'"), 1);

    // A file whose time is the one its row keeps is left alone; a later time makes it changed.
    struct stat before{};
    ASSERT_EQ(::stat(one.c_str(), &before), 0);
    put_song(one, "Device one retagged");
    utimbuf original{before.st_atime, before.st_mtime};
    ASSERT_EQ(::utime(one.c_str(), &original), 0);
    job_report same = run_job(core2::device_importer_id,
                              new core2::device_directories_tree_source({device / "Music"}, 2, {}, id, "stick"));
    EXPECT_TRUE(same.updates.empty());
    EXPECT_EQ(device_count("SELECT count(*) FROM songs WHERE song_title = 'Device one retagged'"), 0);
    utimbuf later{std::time(nullptr) + 1000, std::time(nullptr) + 1000};
    ASSERT_EQ(::utime(one.c_str(), &later), 0);
    job_report newer = run_job(core2::device_importer_id,
                               new core2::device_directories_tree_source({device / "Music"}, 2, {}, id, "stick"));
    EXPECT_EQ(newer.updates, (std::vector<int>{0}));
    EXPECT_EQ(device_count("SELECT count(*) FROM songs WHERE song_title = 'Device one retagged'"), 1);
    EXPECT_EQ(device_count("SELECT count(*) FROM songs"), 3);
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(id);
}

// Playlists in each format: relative, absolute, missing and repeated entries, URLs and
// folders; each listed file lands once.
TEST_F(FolderImport, PlaylistEntriesAreImportedOnce)
{
    fs::path root = folder().path() / "lists";
    std::string rel = put_song(root / "music" / "rel.mp3", "Listed rel"),
                abs = put_song(folder().path() / "elsewhere" / "abs.mp3", "Listed abs"),
                pls_song = put_song(root / "music" / "pls.mp3", "Listed pls");
    fs::create_directories(root / "music" / "folder.mp3");
    std::ofstream(root / "a.m3u8", std::ios::binary)
        << "#EXTM3U\r\n#EXTINF:1,Rel\r\nmusic/rel.mp3\r\n" << abs << "\r\nhttp://radio/x.mp3\r\n"
        << "music/missing.mp3\r\nmusic/folder.mp3\r\nmusic/rel.mp3\r\n";
    std::ofstream(root / "b.pls") << "[playlist]\nFile1=music/pls.mp3\nFile2=" << abs << "\nNumberOfEntries=2\nVersion=2\n";
    std::ofstream(root / "c.xyz") << "music/rel.mp3\n";

    testing::internal::CaptureStdout();
    job_report report = run_job(core2::playlist_importer_id,
                                new core2::playlists_source({root / "a.m3u8", root / "b.pls", root / "c.xyz",
                                                             root / "gone.m3u"},
                                                            100));
    std::string output = testing::internal::GetCapturedStdout();
    // A listed file stays new until its batch is written, so repeats count as new; the
    // insert skips them.
    EXPECT_EQ(report.changed, 5);
    EXPECT_EQ(report.checked, 5);
    for (const std::string& file : {rel, abs, pls_song})
        EXPECT_TRUE(stored(file).found) << file;
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title LIKE 'Listed %'"), 3);
    const std::string music = (root / "music").string();
    for (const std::string& line :
         {std::string("header OK\n\n"), "A: " + music + "/rel.mp3\n", "A: " + abs + "\n",
          std::string("W http://radio/x.mp3\n"), "NF *** " + music + "/missing.mp3\n",
          "A: " + music + "/folder.mp3\n", "A: " + music + "/pls.mp3\n",
          std::string("cannot find parser for playlist format extension .xyz, skipping this file...\n"),
          "ERROR: no such file\"" + (root / "gone.m3u").string() + "\"\n",
          std::string(" imported 5 songs from all playlists in importer's roots \n")})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\nin:\n" << output;
}

// An excluded folder is known by what it is, not only by its text: a link to it is not
// walked into.
TEST_F(FolderImport, ExcludedFolderIsNotReachedThroughALink)
{
    fs::path root = folder().path() / "exclusion";
    std::string open_song = put_song(root / "Open" / "o.mp3", "Excl open"),
                private_song = put_song(root / "Private" / "p.mp3", "Excl private");
    fs::create_directory_symlink(root / "Private", root / "shortcut");
    fs::create_directory_symlink(root / "Private", root / "Open" / "deeper");
    import_folders({root}, 100, {root / "Private"});
    EXPECT_TRUE(stored(open_song).found);
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title = 'Excl private'"), 0);
}

// A root that is a link goes to the check even when nothing is at its end (its stored song
// is found), and a name that is only an extension is a music file of that kind.
TEST_F(FolderImport, LinkRootsAndNamesThatAreOnlyAnExtension)
{
    fs::path root = folder().path() / "only-extension";
    std::string hidden = put_song(root / ".mp3", "Only extension");
    fs::path dangling = folder().path() / "dangling-root.mp3";
    fs::create_symlink(folder().path() / "gone-away.mp3", dangling);
    EXPECT_EQ(core2::file_extension(hidden), ".mp3");
    EXPECT_EQ(core2::file_extension("/music/a.b.MP3"), ".MP3");
    EXPECT_EQ(core2::file_extension("/music.d/none"), "");

    testing::internal::CaptureStdout();
    job_report report = import_folders({root, dangling}, 100);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stored(hidden).found);
    EXPECT_EQ(report.checked, 2);
    EXPECT_EQ(output.find("INFO: unknown file: " + dangling.string()), std::string::npos) << output;
    // Nothing readable is at the link's end: no song is made of it.
    EXPECT_FALSE(stored(dangling.string()).found);
}

// Each file the walk does not know is one line of the log, and the log goes on after it on a
// line of its own.
TEST_F(FolderImport, EachUnknownFileIsOneLogLine)
{
    fs::path root = folder().path() / "unknown-files";
    std::string song = put_song(root / "s.mp3", "Beside unknown files");
    const fs::path first = root / "first.fifo", second = root / "second.fifo";
    ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);

    testing::internal::CaptureStdout();
    import_folders({root}, 100);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stored(song).found);
    std::vector<std::string> unknown;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("unknown file") != std::string::npos)
            unknown.push_back(line);
    std::sort(unknown.begin(), unknown.end());
    EXPECT_EQ(unknown, (std::vector<std::string>{"INFO: unknown file: " + first.string(),
                                                 "INFO: unknown file: " + second.string()}))
        << output;
}

// Playlist entries that lead to a FIFO or a device are never read: the job ends, the run's
// count of imports comes back down, and the songs beside them are imported.
TEST_F(FolderImport, PlaylistEntriesThatAreNotRegularFilesAreSkipped)
{
    fs::path root = folder().path() / "fifo-list";
    std::string song = put_song(root / "real.mp3", "Beside a fifo");
    ASSERT_EQ(::mkfifo((root / "pipe.mp3").c_str(), 0600), 0);
    fs::create_symlink(root / "pipe.mp3", root / "pipe-link.mp3");
    fs::create_symlink("/dev/zero", root / "zero.mp3");
    std::ofstream(root / "list.m3u") << "pipe-link.mp3\nzero.mp3\npipe.mp3\nreal.mp3\n";

    job_report report = run_job(core2::playlist_importer_id, new core2::playlists_source({root / "list.m3u"}, 100));
    EXPECT_TRUE(stored(song).found);
    for (const char* name : {"pipe.mp3", "pipe-link.mp3", "zero.mp3"})
        EXPECT_FALSE(stored((root / name).string()).found) << name;
    EXPECT_FALSE(core2::import_manager::instance().is_importing());
}

// A stop reaches a playlist import wherever its reading is: among entries that name no music
// file (no file check there to hear it) and inside a line that goes on and on. The playlist is
// a pipe the test writes into as the import reads it, far more than the import could read
// after a stop that it hears: an import that hears it closes the pipe, and the test's writing
// ends there, long before all is written.
TEST_F(FolderImport, AStopReachesAPlaylistImportAmongEntriesAndInsideALongLine)
{
    std::string entries;
    for (int i = 0; i < 1000; ++i)
        entries += "/nowhere/stopped-list/song-" + std::to_string(100000 + i) + ".mp3\n";
    struct
    {
        const char* name;
        std::string chunk; // written again and again after the header
    } cases[] = {{"entries naming no music file", entries}, {"one endless line", std::string(64 * 1024, 'x')}};
    constexpr std::size_t stop_after = 1 << 20, most = 32 << 20;
    int round = 0;
    for (const auto& c : cases) {
        const fs::path list = folder().path() / ("stopped-pipe-" + std::to_string(++round) + ".m3u");
        std::error_code gone;
        fs::remove(list, gone);
        ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0) << list;
        std::atomic<std::size_t> written{0};
        std::atomic<bool> opened{false}, stop_given{false};
        std::thread writer([&] {
            // A reader that closes the pipe ends the writing with EPIPE, not with the signal.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            int fd = -1;
            test_support::poll_until([&] { return (fd = ::open(list.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                                     std::chrono::seconds(120));
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            opened = true;
            auto put = [fd](const std::string& text) {
                for (std::size_t at = 0; at < text.size();) {
                    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
                    if (n <= 0)
                        return false;
                    at += static_cast<std::size_t>(n);
                }
                return true;
            };
            bool reading = put("#EXTM3U\n");
            while (reading && written < most) {
                // The rest is written once the stop is given: all the import reads after it.
                if (written >= stop_after)
                    test_support::poll_until([&] { return stop_given.load(); }, std::chrono::seconds(120));
                reading = put(c.chunk);
                if (reading)
                    written += c.chunk.size();
            }
            if (reading)
                put("\n/nowhere/stopped-list/last.mp3\n");
            ::close(fd);
        });

        testing::internal::CaptureStdout();
        core2::import_manager& manager = core2::import_manager::instance();
        manager.add_importer(core2::playlist_importer_id);
        manager.add_source(core2::playlist_importer_id, new core2::playlists_source({list}, 100));
        std::promise<void> done;
        manager.start(core2::playlist_importer_id, {}, [&done](int, int) { done.set_value(); });
        EXPECT_TRUE(test_support::poll_until([&] { return written >= stop_after; }, std::chrono::seconds(120)))
            << c.name;
        manager.stop(core2::playlist_importer_id);
        stop_given = true;
        const bool ended = done.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        writer.join();
        drain_queue();
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended) << c.name;
        EXPECT_TRUE(opened) << c.name;
        EXPECT_LT(written, most / 2) << c.name << ": the import read on after the stop";
        EXPECT_EQ(output.find("imported"), std::string::npos) << c.name;
        EXPECT_EQ(output.find("last.mp3"), std::string::npos) << c.name;
        EXPECT_FALSE(manager.is_importing()) << c.name;
    }
}

// What a rescan of the folder or the device importer does with a file retagged after its
// import: only a file whose time differs from the one kept as its tags were read, earlier or
// later, is read again (its new time, new tags, a new journal row, an offer to the service).
// A file dated into the future is left alone at every rescan, and so is a file whose row was
// written for another reason (an artwork, server tags, a merge write the whole row). A file
// read again whose tags did not change (touched, or kept with another time by an older
// version) gets its new time alone: no journal row, no offer.
TEST_F(FolderImport, ARescanReadsTheFilesWhoseTimeChangedAndOnlyThose)
{
    enum step { time_kept, time_set_back, time_later, row_rewritten, touched };
    struct
    {
        const char* name;
        std::int64_t first_time; // from now
        step after_import;
        bool read_again;
    } cases[] = {
        {"unchanged", -24 * 3600, time_kept, false},
        {"dated two hours ahead", 2 * 3600, time_kept, false},
        {"set back", -24 * 3600, time_set_back, true},
        {"written later", -24 * 3600, time_later, true},
        {"row written again", -24 * 3600, row_rewritten, false},
        {"touched", -24 * 3600, touched, true},
    };
    const std::vector<importer> importers = library_and_device("rescan");
    ASSERT_GT(importers.back().database_id, 0);
    ASSERT_LT(importers.back().database_id, core2::didNone);
    auto run = [](const importer& i) { return i.rescan(2); };

    for (const importer& i : importers) {
        orm::dbo& db = *core2::dbo_manager::instance().dbo(i.database_id);
        auto number = [&db](const std::string& sql) {
            std::int64_t n = -1;
            db.query_int64(sql, n);
            return n;
        };
        auto title_of = [&db](const std::string& file) {
            orm::statement st(db.connection(), "SELECT song_title FROM songs WHERE song_filename = ?");
            st.bind_string(1, file);
            return st.step() == 100 ? st.get_column<std::string>(0) : std::string("(none)");
        };
        auto last_journal_row = [&](std::int64_t song) {
            return number("SELECT coalesce(max(cl_id), 0) FROM change_log WHERE cl_object_type = 3 AND cl_rowid = " +
                          std::to_string(song));
        };
        std::vector<std::string> files;
        std::vector<std::int64_t> first_times;
        for (const auto& c : cases) {
            files.push_back(put_song(i.root / (std::string(c.name) + ".mp3"), std::string("First ") + c.name));
            first_times.push_back(std::time(nullptr) + c.first_time);
            set_write_time(files.back(), first_times.back());
        }
        run(i);

        std::vector<std::int64_t> ids, journal, second_times;
        for (std::size_t k = 0; k < files.size(); ++k) {
            ids.push_back(number("SELECT song_id FROM songs WHERE song_filename = '" + files[k] + "'"));
            ASSERT_GT(ids.back(), 0) << i.name << ": " << cases[k].name;
            EXPECT_EQ(number("SELECT song_last_modify_date FROM songs WHERE song_id = " + std::to_string(ids.back())),
                      first_times[k])
                << i.name << ": " << cases[k].name;
            if (cases[k].after_import == row_rewritten) {
                core2::song_row row;
                orm::statement st(db.connection(), "SELECT * FROM songs WHERE song_id = ?");
                st.bind_int64(1, ids.back());
                ASSERT_TRUE(db.fetch(st, row, true));
                row.song_genre = "Rewritten";
                ASSERT_TRUE(db.update(row));
            }
            journal.push_back(last_journal_row(ids.back()));
            if (cases[k].after_import != touched)
                put_song(files[k], std::string("Retagged ") + cases[k].name);
            std::int64_t time = first_times[k];
            if (cases[k].after_import == time_set_back)
                time -= 3600;
            else if (cases[k].after_import == time_later || cases[k].after_import == touched)
                time += 3600;
            set_write_time(files[k], time);
            second_times.push_back(time);
        }

        std::set<std::string> offered;
        job_report rescan = rescan_signed_in(i, 2, offered);
        int read_again = 0;
        for (std::size_t k = 0; k < files.size(); ++k) {
            const auto& c = cases[k];
            read_again += c.read_again ? 1 : 0;
            const bool retagged = c.read_again && c.after_import != touched;
            EXPECT_EQ(title_of(files[k]), std::string(retagged ? "Retagged " : "First ") + c.name)
                << i.name << ": " << c.name;
            EXPECT_EQ(number("SELECT song_last_modify_date FROM songs WHERE song_id = " + std::to_string(ids[k])),
                      c.read_again ? second_times[k] : first_times[k])
                << i.name << ": " << c.name;
            EXPECT_EQ(last_journal_row(ids[k]) > journal[k], retagged) << i.name << ": " << c.name;
            EXPECT_EQ(offered.count(std::to_string(ids[k])), retagged ? 1u : 0u) << i.name << ": " << c.name;
            journal[k] = last_journal_row(ids[k]);
        }
        // The check counts the files whose time changed, touched ones too: they are read again.
        if (i.database_id == 0)
            EXPECT_EQ(rescan.changed, read_again) << i.name;
        else
            EXPECT_EQ(rescan.updates, std::vector<int>((read_again + 1) / 2, 0)) << i.name; // batches of two

        // The files read again keep their new time: the next rescan reads nothing.
        job_report next = run(i);
        EXPECT_TRUE(next.updates.empty()) << i.name;
        for (std::size_t k = 0; k < files.size(); ++k)
            EXPECT_EQ(last_journal_row(ids[k]), journal[k]) << i.name << ": " << cases[k].name;
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(importers.back().database_id);
}

// Rows stored without a length (songs whose length TagLib does not give, imported before
// FFmpeg's was taken) get it at the next rescan of the folder or the device importer. A file
// not written since its tags were read gets its length alone: its row keeps the tags it holds
// (here a title the service gave), journals nothing, is offered to no one and is not counted
// as changed. A touched file whose tags are the row's gets its time and length, journalling
// nothing; a retagged one is written whole as before. A row with a length is not read again,
// and a file FFmpeg does not read either keeps its row as it was, however often it is read. (A
// row without a length holds 0: every version writes a number there. A NULL marks a file read as
// not a song, which is not read again.)
TEST_F(FolderImport, ARescanFillsTheLengthsRowsLack)
{
    enum file_kind { short_wav, shorten, not_music };
    enum step { kept, touched, retagged };
    struct
    {
        const char* name;
        file_kind kind;
        const char* stored_length; // what the row is given after the import: SQL, or null to keep it
        bool service_title;
        step after_import;
    } cases[] = {
        {"unchanged", short_wav, "0", true, kept},
        {"unchanged shorten", shorten, "0", false, kept},
        {"touched", short_wav, "0", false, touched},
        {"retagged", short_wav, "0", false, retagged},
        {"has a length", shorten, nullptr, true, kept},
        {"not music", not_music, nullptr, false, kept},
    };
    const std::vector<importer> importers = library_and_device("lengths");
    ASSERT_GT(importers.back().database_id, 0);
    ASSERT_LT(importers.back().database_id, core2::didNone);
    // Batches of one: the update reports count the files read.
    auto run = [](const importer& i) { return i.rescan(1); };
    auto write_file = [](const std::string& path, file_kind kind, const std::string& title) {
        if (kind == shorten)
            return audio_test::writeShorten(path, audio_test::sine(44100, 2, 44100 * 3 / 2, 440.0, 0.4), 2, 44100);
        if (kind == not_music) {
            std::ofstream(path) << std::string(4000, 'a') << "\nnot music\n";
            return true;
        }
        return audio_test::runFfmpeg({"-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.5",
                                      "-metadata", "title=" + title, "-c:a", "pcm_s16le", path});
    };

    for (const importer& i : importers) {
        orm::dbo& db = *core2::dbo_manager::instance().dbo(i.database_id);
        fs::create_directories(i.root);
        auto number = [&db](const std::string& sql) {
            std::int64_t n = -1;
            db.query_int64(sql, n);
            return n;
        };
        auto title_of = [&db](std::int64_t song) {
            orm::statement st(db.connection(), "SELECT coalesce(song_title,'') FROM songs WHERE song_id = ?");
            st.bind_int64(1, song);
            return st.step() == 100 ? st.get_column<std::string>(0) : std::string("(none)");
        };
        auto field = [&](const char* column, std::int64_t song) {
            return number(std::string("SELECT coalesce(") + column + ", -1) FROM songs WHERE song_id = " +
                          std::to_string(song));
        };
        auto last_journal_row = [&](std::int64_t song) {
            return number("SELECT coalesce(max(cl_id), 0) FROM change_log WHERE cl_object_type = 3 AND cl_rowid = " +
                          std::to_string(song));
        };
        const std::int64_t day_back = std::time(nullptr) - 24 * 3600;
        std::vector<std::string> files;
        for (const auto& c : cases) {
            files.push_back((i.root / (std::string(c.name) + ".wav")).string());
            ASSERT_TRUE(write_file(files.back(), c.kind, std::string("File ") + c.name)) << c.name;
            set_write_time(files.back(), day_back);
        }
        run(i);

        std::vector<std::int64_t> ids, lengths, journal;
        std::vector<std::string> titles;
        for (std::size_t k = 0; k < files.size(); ++k) {
            const auto& c = cases[k];
            ids.push_back(number("SELECT song_id FROM songs WHERE song_filename = '" + files[k] + "'"));
            ASSERT_GT(ids.back(), 0) << i.name << ": " << c.name;
            lengths.push_back(field("song_duration", ids[k]));
            EXPECT_EQ(lengths[k] > 0, c.kind != not_music) << i.name << ": " << c.name << " " << lengths[k];
            if (c.kind == short_wav)
                EXPECT_EQ(title_of(ids[k]), std::string("File ") + c.name) << i.name;
            // The row as an earlier version left it, with what the service gave it.
            if (c.stored_length)
                ASSERT_TRUE(db.exec(std::string("UPDATE songs SET song_duration = ") + c.stored_length +
                                    " WHERE song_id = " + std::to_string(ids[k])));
            if (c.service_title)
                ASSERT_TRUE(db.exec("UPDATE songs SET song_title = 'Service title' WHERE song_id = " +
                                    std::to_string(ids[k])));
            titles.push_back(title_of(ids[k]));
            journal.push_back(last_journal_row(ids[k]));
            if (c.after_import == retagged)
                ASSERT_TRUE(write_file(files[k], c.kind, std::string("Retagged ") + c.name));
            if (c.after_import != kept)
                set_write_time(files[k], day_back + 3600);
        }

        std::set<std::string> offered;
        job_report rescan = rescan_signed_in(i, 1, offered);
        for (std::size_t k = 0; k < files.size(); ++k) {
            const auto& c = cases[k];
            const bool written = c.after_import == retagged;
            EXPECT_EQ(title_of(ids[k]), written ? std::string("Retagged ") + c.name : titles[k])
                << i.name << ": " << c.name;
            EXPECT_EQ(field("song_duration", ids[k]), lengths[k]) << i.name << ": " << c.name;
            EXPECT_EQ(field("song_last_modify_date", ids[k]), c.after_import == kept ? day_back : day_back + 3600)
                << i.name << ": " << c.name;
            EXPECT_EQ(last_journal_row(ids[k]) > journal[k], written) << i.name << ": " << c.name;
            EXPECT_EQ(offered.count(std::to_string(ids[k])), written ? 1u : 0u) << i.name << ": " << c.name;
            journal[k] = last_journal_row(ids[k]);
            titles[k] = title_of(ids[k]);
        }
        // Every file but the one with a length is read; only the touched and retagged count.
        EXPECT_EQ(rescan.updates, std::vector<int>(std::size(cases) - 1, 0)) << i.name;
        if (i.database_id == 0)
            EXPECT_EQ(rescan.changed, 2) << i.name;

        // The file FFmpeg does not read is read at every rescan, and changes nothing.
        job_report next = run(i);
        EXPECT_EQ(next.updates, std::vector<int>{0}) << i.name;
        for (std::size_t k = 0; k < files.size(); ++k) {
            EXPECT_EQ(last_journal_row(ids[k]), journal[k]) << i.name << ": " << cases[k].name;
            EXPECT_EQ(title_of(ids[k]), titles[k]) << i.name << ": " << cases[k].name;
            EXPECT_EQ(field("song_duration", ids[k]), lengths[k]) << i.name << ": " << cases[k].name;
        }
        if (i.database_id == 0)
            EXPECT_EQ(next.changed, 0) << i.name;
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(importers.back().database_id);
}

// A file written after its tags were read but before its batch was written (an editor's
// save, a copy still under way) is read again at the next rescan, whether it was new or
// changed; the batch is driven by hand so that the write falls between the two.
TEST_F(FolderImport, AFileWrittenWhileItsBatchWaitsIsReadAgainAtTheNextRescan)
{
    for (const bool was_known : {false, true}) {
        const std::string what = was_known ? "changed" : "new";
        fs::path root = folder().path() / ("written-meanwhile-" + what);
        std::string file = put_song(root / "song.mp3", "Meanwhile first " + what);
        const std::int64_t first = core2::file_write_time(file);
        std::vector<core2::song_row> fresh, changed;
        if (was_known) {
            import_folders({root}, 10);
            put_song(file, "Meanwhile read " + what);
            set_write_time(file, first + 600);
        }
        int result = -1;
        core2::is_mod_time_different_command check([&result](int r) { result = r; }, file,
                                                   core2::file_write_time(file), &fresh, &changed, 0);
        check.execute();
        ASSERT_EQ(result, was_known ? 2 : 1) << what;
        core2::taglib_fill_song_tags tags(0);
        ASSERT_EQ(tags.fill_all(was_known ? changed : fresh), 1) << what;

        put_song(file, "Meanwhile written " + what);
        set_write_time(file, first + 1200);
        int status = -100;
        core2::update_and_insert_songs_command batch(std::move(changed), std::move(fresh),
                                                     [&status](int s) { status = s; }, 0);
        batch.execute();
        ASSERT_EQ(status, 0) << what;
        EXPECT_EQ(stored(file).title, (was_known ? "Meanwhile read " : "Meanwhile first ") + what);

        job_report rescan = import_folders({root}, 10);
        EXPECT_EQ(rescan.changed, 1) << what;
        EXPECT_EQ(stored(file).title, "Meanwhile written " + what);
        EXPECT_EQ(import_folders({root}, 10).changed, 0) << what;
    }
}

// ---- databases that kept the moment a row was last written as its song's time ------------

namespace {

// What the program before file times were kept leaves: no mark, so that the first start of
// this program takes every row's time for the moment that row was last written.
void forget_file_times_mark(orm::dbo& db)
{
    EXPECT_TRUE(db.exec(std::string("DELETE FROM kv_store WHERE kv_key = '") + core2::song_times_mark_key + "'"));
}

std::int64_t number_in(orm::dbo& db, const std::string& sql)
{
    std::int64_t n = -1;
    db.query_int64(sql, n);
    return n;
}

std::int64_t time_of_song(orm::dbo& db, const std::string& file)
{
    return number_in(db, "SELECT song_last_modify_date FROM songs WHERE song_filename = '" + file + "'");
}

} // namespace

// A library or a device's database written under the earlier rule, whose rows hold the tags
// the service gave, written a week after their files: opened by this program and rescanned,
// a file not written since keeps the row's tags, journals nothing and is offered to no one; a
// file written since is read again. A file not found at the upgrade is looked at again once it
// is back; one still missing keeps its row as it was.
TEST_F(FolderImport, AnUpgradedDatabaseKeepsTheTagsOfFilesNotWrittenSinceTheirRows)
{
    enum class history { kept, written_since, away, away_and_written, gone };
    struct
    {
        const char* name;
        history file;
        bool read_again;
    } cases[] = {
        {"kept", history::kept, false},
        {"written since", history::written_since, true},
        {"away", history::away, false},
        {"away and written", history::away_and_written, true},
        {"gone", history::gone, false},
    };
    const std::int64_t now = std::time(nullptr);
    const std::int64_t month_back = now - 30 * 86400, week_back = now - 7 * 86400, days_back = now - 3 * 86400;
    const std::vector<importer> importers = library_and_device("upgrade");
    ASSERT_GT(importers.back().database_id, 0);
    ASSERT_LT(importers.back().database_id, core2::didNone);
    auto rescan = [](const importer& i) { return i.rescan(2); };

    for (const importer& i : importers) {
        orm::dbo& db = *core2::dbo_manager::instance().dbo(i.database_id);
        auto song_id = [&](const std::string& file) {
            return number_in(db, "SELECT song_id FROM songs WHERE song_filename = '" + file + "'");
        };
        auto last_journal_row = [&](std::int64_t song) {
            return number_in(db, "SELECT coalesce(max(cl_id), 0) FROM change_log WHERE cl_object_type = 3 AND "
                                 "cl_rowid = " + std::to_string(song));
        };
        std::vector<std::string> files;
        for (const auto& c : cases) {
            files.push_back(put_song(i.root / (std::string(c.name) + ".mp3"), std::string("File ") + c.name));
            set_write_time(files.back(), month_back);
        }
        rescan(i);

        // The service's title, written a week ago: the row's time is that write's.
        forget_file_times_mark(db);
        std::vector<std::int64_t> ids, journal;
        for (std::size_t k = 0; k < files.size(); ++k) {
            orm::statement st(db.connection(), "UPDATE songs SET song_title = ?, song_last_modify_date = ? WHERE "
                                               "song_filename = ?");
            st.bind_string(1, std::string("Service ") + cases[k].name);
            st.bind_int64(2, week_back);
            st.bind_string(3, files[k]);
            ASSERT_EQ(st.step(), SQLITE_DONE) << i.name << ": " << cases[k].name;
            ids.push_back(song_id(files[k]));
            journal.push_back(last_journal_row(ids.back()));
            const history h = cases[k].file;
            const std::string away = files[k] + ".away";
            if (h == history::away || h == history::away_and_written || h == history::gone)
                fs::rename(files[k], away);
            if (h == history::written_since || h == history::away_and_written) {
                const std::string& path = h == history::written_since ? files[k] : away;
                put_song(path, std::string("Rewritten ") + cases[k].name);
                set_write_time(path, days_back);
            }
        }

        services.clear();
        services.logged_in = true;
        // Opened by this program: the library's start posts the upgrade before anything
        // else; a device's import begins with it.
        if (i.database_id == 0) {
            core2::song_time_upgrade_command::post(core2::async_queue::instance(), 0);
            drain_queue();
        }
        job_report first = rescan(i);
        EXPECT_TRUE(core2::song_times_from_files(db)) << i.name;
        for (std::size_t k = 0; k < files.size(); ++k)
            if (cases[k].file == history::away || cases[k].file == history::away_and_written)
                fs::rename(files[k] + ".away", files[k]);
        job_report second = rescan(i);
        services.logged_in = false;

        const std::set<std::string> offered = offered_songs();
        for (std::size_t k = 0; k < files.size(); ++k) {
            const auto& c = cases[k];
            orm::statement st(db.connection(), "SELECT song_title FROM songs WHERE song_id = ?");
            st.bind_int64(1, ids[k]);
            ASSERT_EQ(st.step(), SQLITE_ROW) << i.name << ": " << c.name;
            EXPECT_EQ(st.get_column<std::string>(0), std::string(c.read_again ? "Rewritten " : "Service ") + c.name)
                << i.name << ": " << c.name;
            EXPECT_EQ(last_journal_row(ids[k]) > journal[k], c.read_again) << i.name << ": " << c.name;
            EXPECT_EQ(offered.count(std::to_string(ids[k])), c.read_again ? 1u : 0u) << i.name << ": " << c.name;
            const std::int64_t file_time = c.file == history::gone ? week_back : core2::file_write_time(files[k]);
            EXPECT_EQ(time_of_song(db, files[k]), file_time) << i.name << ": " << c.name;
            // Only the file still missing stays noted.
            EXPECT_EQ(number_in(db, "SELECT count(*) FROM song_time_upgrade_pending WHERE pending_song_id = " +
                                        std::to_string(ids[k])),
                      c.file == history::gone ? 1 : 0)
                << i.name << ": " << c.name;
        }
        if (i.database_id == 0) {
            EXPECT_EQ(first.changed, 1) << i.name;
            EXPECT_EQ(second.changed, 1) << i.name;
        } else {
            EXPECT_EQ(first.updates, std::vector<int>{0}) << i.name;
            EXPECT_EQ(second.updates, std::vector<int>{0}) << i.name;
        }
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(importers.back().database_id);
}

// The upgrade looks at a database's rows once: never at those of a database this program
// made, nor again once it has ended; one cut short after a step ends the next time. Its mark
// is in the database's own file, which a device's database takes with it to other computers.
TEST_F(FolderImport, TheUpgradeRunsOnceOnADatabaseAndNeverOnOneMadeByThisProgram)
{
    struct
    {
        const char* name;
        bool earlier_rule;
        int steps_before; // -1: to its end
        bool upgraded;
    } histories[] = {
        {"made by this program", false, 0, false},
        {"upgraded before", true, -1, false},
        {"cut short after a step", true, 1, true},
    };
    const std::int64_t now = std::time(nullptr);
    const std::int64_t month_back = now - 30 * 86400, week_back = now - 7 * 86400;
    for (const auto& h : histories) {
        const std::string path = folder().file(std::string("history ") + h.name + ".db");
        const int id = core2::dbo_manager::instance().use_device(path);
        ASSERT_GT(id, 0);
        ASSERT_LT(id, core2::didNone);
        const fs::path root = folder().path() / (std::string("history ") + h.name);
        std::vector<std::string> files;
        for (int k = 0; k < 5; ++k) {
            files.push_back(put_song(root / ("song" + std::to_string(k) + ".mp3"), "History " + std::to_string(k)));
            set_write_time(files.back(), month_back);
        }
        import_device(root, id);
        orm::dbo& db = *core2::dbo_manager::instance().dbo(id);
        auto write_week_back = [&] {
            EXPECT_TRUE(db.exec("UPDATE songs SET song_last_modify_date = " + std::to_string(week_back)));
        };
        write_week_back();
        if (h.earlier_rule)
            forget_file_times_mark(db);
        if (h.steps_before < 0) {
            EXPECT_EQ(core2::song_time_upgrade().run(db), core2::song_time_upgrade::state::done) << h.name;
            write_week_back();
        }
        for (int s = 0; s < h.steps_before; ++s) {
            core2::song_time_upgrade cut(2);
            EXPECT_EQ(cut.step(db), core2::song_time_upgrade::state::more) << h.name;
            EXPECT_FALSE(core2::song_times_from_files(db)) << h.name;
        }

        core2::song_time_upgrade upgrade(2);
        EXPECT_EQ(upgrade.run(db), core2::song_time_upgrade::state::done) << h.name;
        EXPECT_EQ(upgrade.whole(), h.upgraded) << h.name;
        for (const std::string& file : files)
            EXPECT_EQ(time_of_song(db, file), h.upgraded ? month_back : week_back) << h.name << ": " << file;
        core2::dbo_manager::instance().release_device(id);

        sqlite3* copy = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(copy, "SELECT kv_value FROM kv_store WHERE kv_key = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, core2::song_times_mark_key, -1, SQLITE_STATIC);
        const bool marked = st && sqlite3_step(st) == SQLITE_ROW &&
                            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "true";
        sqlite3_finalize(st);
        sqlite3_close(copy);
        EXPECT_TRUE(marked) << h.name;
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
}

namespace {

// Another process's write transaction on a database file, held until released.
class write_lock_holder
{
public:
    explicit write_lock_holder(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << path;
    }
    ~write_lock_holder()
    {
        release();
        sqlite3_close(db_);
    }
    void release()
    {
        if (!held_)
            return;
        held_ = false;
        EXPECT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = true;
};

// Runs `work` on the library's command worker and waits for it.
void on_library_worker(std::function<void()> work)
{
    struct call : core2::sequential_command
    {
        call(std::function<void()> work, std::promise<void>& done)
            : sequential_command(0, 5000), work(std::move(work)), done(done)
        {
        }
        void execute() override
        {
            work();
            done.set_value();
        }
        std::function<void()> work;
        std::promise<void>& done;
    };
    std::promise<void> done;
    core2::async_queue::instance().push(new call(std::move(work), done));
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// The library worker's connection gives up at once where it finds another connection's write
// lock, as it would once the busy timeout has run out, and tells the test it did.
struct impatient_library_worker
{
    impatient_library_worker()
    {
        on_library_worker([this] {
            sqlite3_busy_handler(core2::dbo_manager::instance().dbo(0)->connection().handle(), &gave_up, this);
        });
    }
    ~impatient_library_worker()
    {
        on_library_worker([] {
            core2::dbo_manager::instance().dbo(0)->connection().set_busy_timeout(core2::dbo_manager::busy_timeout_ms);
        });
    }
    static int gave_up(void* self, int)
    {
        auto& worker = *static_cast<impatient_library_worker*>(self);
        std::lock_guard lock(worker.mutex);
        worker.given_up = true;
        worker.changed.notify_all();
        return 0;
    }
    bool wait_until_given_up()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [this] { return given_up; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool given_up = false;
};

// Runs one device import on an importer of its own, with the connections it opens waiting
// `busy_timeout_ms` for another connection's lock; `on_ended` runs once the importer's thread
// has queued all its work, before the worker is waited for.
job_report import_device_with(const fs::path& root, int database_id, int busy_timeout_ms,
                              const std::function<void()>& on_ended)
{
    core2::dbo_manager::set_busy_timeout(busy_timeout_ms);
    auto state = std::make_shared<std::pair<std::mutex, job_report>>();
    std::promise<void> finished;
    core2::job_queue jobs;
    jobs.push_back(std::make_unique<core2::device_directories_tree_source>(std::vector<fs::path>{root}, 2,
                                                                          std::vector<fs::path>{}, database_id,
                                                                          "stick"));
    core2::device_importer device;
    device.set_callbacks(
        [state](int status) {
            std::lock_guard lock(state->first);
            state->second.updates.push_back(status);
        },
        [state, &finished](int changed, int checked) {
            {
                std::lock_guard lock(state->first);
                state->second.changed = changed;
                state->second.checked = checked;
            }
            finished.set_value();
        },
        &jobs);
    core2::settings_store::instance().add_int("importers_count", 1);
    device.start();
    EXPECT_TRUE(test_support::poll_until([&] { return device.stopped.load(); }, std::chrono::seconds(120)));
    core2::dbo_manager::set_busy_timeout(core2::dbo_manager::busy_timeout_ms);
    on_ended();
    EXPECT_TRUE(device.shut_down(std::chrono::seconds(60)));
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    drain_queue();
    std::lock_guard lock(state->first);
    return state->second;
}

} // namespace

// The upgrade of a library or a device's database written under the earlier rule meets
// another process's write lock held past the busy timeout: the import behind it compares no
// file with its row (whose title the service gave, written after the file) and ends as
// failed; the next import upgrades the database and keeps the service's titles.
TEST_F(FolderImport, AnImportBehindAnUpgradeThatFailedComparesNoFile)
{
    const std::int64_t now = std::time(nullptr);
    const std::int64_t month_back = now - 30 * 86400, week_back = now - 7 * 86400;
    const std::vector<importer> importers = library_and_device("failed upgrade");
    ASSERT_GT(importers.back().database_id, 0);
    ASSERT_LT(importers.back().database_id, core2::didNone);
    const std::string paths[] = {libtest::use_temporary_library(), folder().file("failed upgrade-device.db")};

    for (std::size_t n = 0; n < importers.size(); ++n) {
        const importer& i = importers[n];
        orm::dbo& db = *core2::dbo_manager::instance().dbo(i.database_id);
        std::vector<std::string> files;
        for (int k = 0; k < 3; ++k) {
            files.push_back(put_song(i.root / ("song" + std::to_string(k) + ".mp3"), "File " + std::to_string(k)));
            set_write_time(files.back(), month_back);
        }
        i.rescan(2);
        forget_file_times_mark(db);
        for (std::size_t k = 0; k < files.size(); ++k) {
            orm::statement st(db.connection(), "UPDATE songs SET song_title = ?, song_last_modify_date = ? WHERE "
                                               "song_filename = ?");
            st.bind_string(1, "Service " + std::to_string(k));
            st.bind_int64(2, week_back);
            st.bind_string(3, files[k]);
            ASSERT_EQ(st.step(), SQLITE_DONE) << i.name;
        }
        const std::int64_t journal = number_in(db, "SELECT coalesce(max(cl_id), 0) FROM change_log");
        auto titles_kept = [&] {
            for (std::size_t k = 0; k < files.size(); ++k) {
                orm::statement st(db.connection(), "SELECT song_title FROM songs WHERE song_filename = ?");
                st.bind_string(1, files[k]);
                EXPECT_EQ(st.step(), SQLITE_ROW) << i.name << ": " << files[k];
                EXPECT_EQ(st.get_column<std::string>(0), "Service " + std::to_string(k)) << i.name << ": " << files[k];
            }
        };

        job_report failed;
        {
            write_lock_holder other_process(paths[n]);
            if (i.database_id == 0) {
                // The upgrade runs on the worker: the lock is let go once it has given up.
                impatient_library_worker worker;
                std::thread letting_go([&] {
                    EXPECT_TRUE(worker.wait_until_given_up());
                    other_process.release();
                });
                failed = i.rescan(2);
                letting_go.join();
            } else {
                // The upgrade runs on the importer's own connection, the batches on the worker's:
                // the lock is let go once the importer has queued all it would write.
                failed = import_device_with(i.root, i.database_id, 100, [&] { other_process.release(); });
            }
        }
        EXPECT_EQ(failed.changed, -1) << i.name;
        EXPECT_TRUE(failed.updates.empty()) << i.name;
        titles_kept();
        for (const std::string& file : files)
            EXPECT_EQ(time_of_song(db, file), week_back) << i.name << ": " << file;
        EXPECT_FALSE(core2::song_times_from_files(db)) << i.name;
        EXPECT_EQ(number_in(db, "SELECT coalesce(max(cl_id), 0) FROM change_log"), journal) << i.name;

        std::set<std::string> offered;
        const job_report next = rescan_signed_in(i, 2, offered);
        EXPECT_EQ(next.changed, 0) << i.name;
        EXPECT_TRUE(next.updates.empty()) << i.name;
        EXPECT_TRUE(offered.empty()) << i.name;
        titles_kept();
        EXPECT_TRUE(core2::song_times_from_files(db)) << i.name;
        for (const std::string& file : files)
            EXPECT_EQ(time_of_song(db, file), month_back) << i.name << ": " << file;
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(importers.back().database_id);
}

// An old library of more rows than a step of the upgrade looks at (500): the import behind the
// upgrade waits for its last step, then compares its files and imports the new one.
TEST_F(FolderImport, AnImportWaitsForTheLastStepOfTheUpgradeOfALargeOldLibrary)
{
    orm::dbo& db = library();
    const std::int64_t week_back = std::time(nullptr) - 7 * 86400;
    ASSERT_TRUE(db.exec("INSERT INTO artists (artist_name) VALUES ('Old walker')"));
    const std::int64_t artist = number_in(db, "SELECT max(artist_id) FROM artists");
    ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
                        "INSERT INTO songs (song_title, song_filename, song_artist_id, song_last_modify_date) "
                        "SELECT 'Old ' || i, '/old library/' || i || '.mp3', " +
                        std::to_string(artist) + ", " + std::to_string(week_back) + " FROM n"));
    forget_file_times_mark(db);

    const fs::path root = folder().path() / "behind a long upgrade";
    const std::string song = put_song(root / "new.mp3", "Behind a long upgrade");
    const job_report report = import_folders({root}, 100);
    EXPECT_EQ(report.changed, 1);
    EXPECT_TRUE(stored(song).found);
    EXPECT_TRUE(core2::song_times_from_files(db));
    EXPECT_EQ(number_in(db, "SELECT count(*) FROM song_time_upgrade_pending JOIN songs ON pending_song_id = song_id "
                            "WHERE song_filename LIKE '/old library/%'"),
              1201);

    EXPECT_TRUE(db.exec("DELETE FROM songs WHERE song_filename LIKE '/old library/%'"));
    EXPECT_TRUE(
        db.exec("DELETE FROM song_time_upgrade_pending WHERE pending_song_id NOT IN (SELECT song_id FROM songs)"));
}

// A stop while the import waits for the upgrade of the library's song times to answer (a
// large old library takes minutes; another process's lock holds a step for the busy timeout)
// ends the import's thread at once, well within its bound, and its finish comes once the
// library's worker goes on.
TEST_F(FolderImport, AStopWhileTheImportWaitsForTheUpgradeEndsIt)
{
    const fs::path root = folder().path() / "stopped behind the upgrade";
    const std::string song = put_song(root / "waiting.mp3", "Waiting for the upgrade");
    // The worker is held before the import posts the upgrade: its answer cannot come.
    struct held : core2::sequential_command
    {
        held(std::shared_ptr<std::promise<void>> entered, std::shared_future<void> released)
            : sequential_command(0, 5000), entered(std::move(entered)), released(std::move(released))
        {
        }
        void execute() override
        {
            entered->set_value();
            released.wait_for(std::chrono::minutes(2));
        }
        std::shared_ptr<std::promise<void>> entered;
        std::shared_future<void> released;
    };
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    auto in_worker = entered->get_future();
    core2::async_queue::instance().push(new held(entered, release.get_future().share()));
    ASSERT_EQ(in_worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    core2::job_queue jobs;
    jobs.push_back(std::make_unique<core2::directories_tree_source>(std::vector<fs::path>{root}, 100,
                                                                    std::vector<fs::path>{}));
    auto finished = std::make_shared<std::promise<void>>();
    // Left alive when its thread did not end: the thread still uses it.
    auto* importer = new core2::directory_importer;
    importer->set_callbacks({}, [finished](int, int) { finished->set_value(); }, &jobs);
    core2::settings_store::instance().add_int("importers_count", 1);
    importer->start();
    const bool ended = importer->shut_down(std::chrono::seconds(60));
    release.set_value();
    EXPECT_TRUE(ended) << "the import waits for the upgrade's answer after its stop";
    EXPECT_EQ(finished->get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    drain_queue();
    EXPECT_FALSE(stored(song).found);
    if (ended)
        delete importer;
}

// A job holds the importer's mutex only for moments, never across file reads; the shut-down
// does not wait for it at all, so that its time limit holds.
TEST(ImporterShutDown, KeepsItsTimeLimitWhileTheMutexIsHeld)
{
    core2::directory_importer importer;
    importer.lock();
    auto shut = std::async(std::launch::async, [&importer] { return importer.shut_down(std::chrono::milliseconds(500)); });
    const bool returned = shut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    importer.unlock();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(shut.get());
}

// A schedule of binaural tones and a looping game-music track under songs' names, which FFmpeg
// would play for hours, and a tracker module, beside songs in the library's music folder and on a
// device: the import ends with the songs and their lengths (one from TagLib, one decoded by
// FFmpeg), and none of the others is read as a song: a line says why, and its row has no length.
// The next import of the unchanged folder opens none of them again (no line names them), while a
// row a stop left without a length is read again for it, and a file written since is read again;
// no length below zero is stored, shown or offered for upload.
TEST_F(FolderImport, AScheduleOfTonesBesideSongsLeavesTheImportToTheSongs)
{
    const std::vector<importer> importers = library_and_device("tones");
    ASSERT_GT(importers.back().database_id, 0);
    ASSERT_LT(importers.back().database_id, core2::didNone);
    for (const importer& i : importers) {
        fs::create_directories(i.root);
        const std::string schedule = (i.root / "binaural.mp3").string();
        std::ofstream(schedule) << audio_test::toneSchedule;
        const std::string track = (i.root / "stage1.mp3").string(), module = (i.root / "module.flac").string();
        tavrolinde_test::write_file(track, audio_test::loopingGameMusic());
        tavrolinde_test::write_file(module, audio_test::trackerModule());
        const std::string song = put_song(i.root / "song.mp3", "Beside tones");
        const std::string decoded = (i.root / "decoded.wav").string();
        ASSERT_TRUE(audio_test::writeShorten(decoded, audio_test::sine(44100, 2, 44100 * 3 / 2, 440.0, 0.4), 2, 44100));
        // Written well before the import: a file written within its seconds is read again anyway.
        for (const std::string& file : {schedule, track, module, song, decoded})
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
        std::set<std::string> first_offered;
        testing::internal::CaptureStdout();
        const job_report report = rescan_signed_in(i, 100, first_offered);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(report.updates, std::vector<int>{0}) << i.name;
        for (const auto& request : services.pushed_of<core2::upload_songs_request>())
            for (const auto& offered_song : request->songs)
                EXPECT_GE(offered_song.duration, 0) << i.name << ": " << offered_song.localId;

        orm::dbo& db = *core2::dbo_manager::instance().dbo(i.database_id);
        auto length = [&db](const std::string& file) {
            std::int64_t n = -1;
            db.query_int64("SELECT coalesce(max(song_duration), 0) FROM songs WHERE song_filename = '" + file + "'",
                           n);
            return n;
        };
        EXPECT_EQ(length(song), 1000) << i.name;
        EXPECT_EQ(length(decoded), 1500) << i.name;
        for (const std::string& other : {schedule, track, module}) {
            EXPECT_EQ(length(other), 0) << i.name << ": " << other;
            EXPECT_NE(said.find("which makes sound rather than reads it: " + other), std::string::npos)
                << i.name << ": " << said;
        }

        // As a stop would have left it; and the module is written again since.
        ASSERT_TRUE(db.exec("UPDATE songs SET song_duration = 0 WHERE song_filename = '" + decoded + "'"));
        fs::last_write_time(module, fs::last_write_time(module) + std::chrono::seconds(10));
        std::set<std::string> offered;
        testing::internal::CaptureStdout();
        const job_report again = rescan_signed_in(i, 100, offered);
        const std::string said_again = testing::internal::GetCapturedStdout();
        EXPECT_EQ(again.updates, std::vector<int>{0}) << i.name;
        EXPECT_EQ(length(decoded), 1500) << i.name << ": the row a stop left is read again";
        for (const std::string& other : {schedule, track})
            EXPECT_EQ(said_again.find(other), std::string::npos) << i.name << ": read again: " << said_again;
        EXPECT_NE(said_again.find("which makes sound rather than reads it: " + module), std::string::npos)
            << i.name << ": the file written since is not read again: " << said_again;
        for (const std::string& other : {schedule, track, module})
            EXPECT_EQ(length(other), 0) << i.name << ": " << other;
        std::int64_t below_zero = -1;
        ASSERT_TRUE(db.query_int64("SELECT count(*) FROM songs WHERE song_duration < 0", below_zero));
        EXPECT_EQ(below_zero, 0) << i.name;
        for (const auto& request : services.pushed_of<core2::upload_songs_request>())
            for (const auto& offered_song : request->songs)
                EXPECT_GE(offered_song.duration, 0) << i.name << ": " << offered_song.localId;
    }
    core2::import_manager::instance().remove_importer(core2::device_importer_id);
    core2::dbo_manager::instance().release_device(importers.back().database_id);
}

// A sync brought a song whose file name is its path on the other computer; the same layout here,
// the file is then copied to that path. The import finds it and the row becomes this computer's
// song (no sync point: played from the file, in the shuffle), with the file's tags, and no
// second row is made: whether the file's time equals the row's or not, and when the row came
// between the file's check and its batch.
TEST_F(FolderImport, AFileAtThePathOfASyncedSongBecomesThisComputersSong)
{
    enum class arrival { before_import, same_time, between_check_and_batch };
    const struct
    {
        const char* name;
        arrival when;
        std::int64_t length; // the row's, 0: none (a row written without one is read again for it)
    } cases[] = {
        {"synced before", arrival::before_import, 0},
        {"synced with the file time", arrival::same_time, 1},
        {"synced with the file time and no length", arrival::same_time, 0},
        {"synced between the check and the batch", arrival::between_check_and_batch, 1},
    };
    orm::dbo& db = library();
    ASSERT_TRUE(db.exec("INSERT INTO sync_points (sp_name, sp_type) VALUES ('the other computer', 2)"));
    ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO artists (artist_name) VALUES ('Synced walker')"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = folder().path() / (std::string("synced ") + c.name);
        const std::string file = (root / "song.mp3").string();
        auto add_synced_row = [&](std::int64_t time) {
            orm::statement insert(db.connection(),
                                  "INSERT INTO songs (song_filename, song_title, song_content_hash, "
                                  "song_last_modify_date, song_duration, song_artist_id, song_sp_id) VALUES (?, 'As "
                                  "merged', 77, ?, ?, (SELECT artist_id FROM artists WHERE artist_name = 'Synced "
                                  "walker'), (SELECT sp_id FROM sync_points WHERE sp_name = 'the other computer'))");
            insert.bind_string(1, file);
            insert.bind_int64(2, time);
            insert.bind_int64(3, c.length);
            ASSERT_EQ(insert.step(), SQLITE_DONE);
        };
        put_song(root / "song.mp3", std::string("From the file ") + c.name);
        struct stat written{};
        ASSERT_EQ(::stat(file.c_str(), &written), 0);
        const std::int64_t file_time = written.st_mtime;
        const std::int64_t songs_before = count_of("SELECT count(*) FROM songs");
        if (c.when == arrival::between_check_and_batch) {
            // The batch holds the file as a new one, read before the row came.
            std::vector<core2::song_row> rows(1);
            rows.front().song_filename = file;
            core2::taglib_fill_song_tags(0).fill_all(rows);
            add_synced_row(std::time(nullptr));
            int status = -100;
            core2::update_and_insert_songs_command batch({}, std::move(rows), [&status](int s) { status = s; }, 0);
            batch.execute();
            EXPECT_GE(status, 0);
        } else {
            add_synced_row(c.when == arrival::same_time ? file_time : std::time(nullptr));
            import_folders({root}, 2);
        }

        EXPECT_EQ(count_of("SELECT count(*) FROM songs"), songs_before + 1);
        EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_filename = '" + file + "'"), 1);
        EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_filename = '" + file + "' AND song_sp_id IS NULL"),
                  1);
        EXPECT_EQ(stored(file).title, std::string("From the file ") + c.name);
    }
}

} // namespace
