/*
 * Builds InitialImport objects over a temporary library and generated MP3 files, and checks which
 * songs arrive, what is stored and which signals come. A test first sets the environment and the
 * two folder settings, then constructs the object, whose importers begin without a further call,
 * and waits in signal_counts for the ends it expects. The library, its settings and the folder are
 * shared by the whole process, so each test uses title prefixes of its own ("Early", "Initial",
 * "Listed") and counts songs by them.
 */
#include "desktop/initial_import.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "support/library_fixture.h"
#include "support/scoped_environment.h"
#include "support/service_doubles.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"
#include "test_application.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Created at the first call and kept until the process ends, so files of earlier tests remain;
// each test therefore puts its songs in subfolders of its own.
tavrolinde_test::temp_dir& folder()
{
    static tavrolinde_test::temp_dir dir;
    return dir;
}

// The temporary library is chosen before the settings and the database are touched. Each call also
// puts importers_count back to "0", including calls made through number() and stored_setting(), so
// a test must check that count before its first query.
orm::dbo& library()
{
    libtest::use_temporary_library();
    auto& settings = core2::settings_store::instance();
    settings.set("supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
    settings.set("artworks_path", folder().file("artworks"));
    settings.set("importers_count", "0");
    return *core2::dbo_manager::instance().dbo(0);
}

std::string song(const fs::path& path, const std::string& title)
{
    // The audio is made once per process; later calls only copy it with another title. If making
    // it fails, the path is still returned and the copies fail their own check.
    static const std::string base = [] {
        std::string p = folder().file("base.mp3");
        tavrolinde_test::tagged_audio spec;
        spec.seconds = 1;
        EXPECT_TRUE(tavrolinde_test::make_tagged_audio(p, spec));
        return p;
    }();
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(tavrolinde_test::copy_mp3_with_tags(base, path.string(), title, "Initial", "Initial", 1));
    return path.string();
}

std::int64_t number(const std::string& sql)
{
    // Starts at -1, which no count can equal, so a query that writes nothing is not taken for a
    // count of 0.
    std::int64_t n = -1;
    library().query_int64(sql, n);
    return n;
}

// Reads the table rather than the settings object, so it shows what reached the database. The key
// goes into the SQL unescaped and must hold no quote.
std::string stored_setting(const std::string& key)
{
    std::string value;
    library().query_string("SELECT kv_value FROM kv_store WHERE kv_key = '" + key + "'", value);
    return value;
}

// Counts the signals in the main thread, where a queued connection delivers them.
struct signal_counts
{
    int finished = 0, updated = 0;
    explicit signal_counts(InitialImport& import)
    {
        QObject::connect(&import, &InitialImport::finished, &receiver, [this] { ++finished; }, Qt::QueuedConnection);
        QObject::connect(&import, &InitialImport::updated, &receiver, [this] { ++updated; }, Qt::QueuedConnection);
    }
    // Here n is the total since the connection, not a number of further signals: after one end, a
    // wait for 2 needs just one more. Gives up after 60 seconds and returns false.
    bool wait_for_finished(int n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (finished < n && std::chrono::steady_clock::now() < deadline) {
            // Returns as soon as no event is pending, so the short sleep below keeps the loop from
            // spinning.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return finished >= n;
    }
    // Declared last, so it is destroyed first: its connections are gone before the counters they
    // write to.
    QObject receiver;
};

// The end can come before anyone has connected to it (a small folder, a busy machine): a
// listener connected afterwards still hears it once the event loop runs.
TEST(InitialImport, AListenerConnectedAfterTheEndStillHearsIt)
{
    test_app();
    library();
    tavrolinde_test::recording_services services;
    tavrolinde_test::scoped_environment saved({"XDG_CONFIG_HOME"});
    // Nothing creates this folder, so no Winamp playlist is found there.
    setenv("XDG_CONFIG_HOME", (folder().path() / "no-config").c_str(), 1);
    const fs::path early = folder().path() / "early";
    song(early / "a.mp3", "Early a");
    core2::settings_store::instance().set("import_scan_dirs", early.string());
    core2::settings_store::instance().set("import_block_dirs", "");

    InitialImport import;
    // The end has been reported (its upload request follows the report), with no event
    // handled since.
    for (int i = 0; i < 6000 && services.pushed().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above also ends after 6000 waits of 10 ms, about a minute. Without this check a
    // late end could pass for one that came before the connection.
    ASSERT_FALSE(services.pushed().empty());
    signal_counts seen(import);
    EXPECT_TRUE(seen.wait_for_finished(1));
}

// The music folder on an empty setting, the Winamp playlist, and the adders.
TEST(InitialImport, ImportsTheMusicFolderAndTheWinampPlaylist)
{
    test_app();
    library();
    tavrolinde_test::recording_services services;
    tavrolinde_test::scoped_environment saved({"XDG_MUSIC_DIR", "XDG_CONFIG_HOME"});
    fs::path music = folder().path() / "Music", config = folder().path() / "config";
    song(music / "one.mp3", "Initial one");
    song(music / "sub" / "two.mp3", "Initial two");
    // Lies outside the music folder, so only the playlist can bring it: the count of 3 below is
    // two songs from the folder and this one.
    std::string listed = song(folder().path() / "winamp-only" / "three.mp3", "Initial three");
    fs::create_directories(config / "Winamp");
    // The unnamed stream closes at the end of the statement, so the playlist is fully written
    // before the import starts.
    std::ofstream(config / "Winamp" / "winamp.m3u8") << "#EXTM3U\n" << listed << "\n";
    setenv("XDG_MUSIC_DIR", music.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    core2::settings_store::instance().set("import_scan_dirs", "");
    core2::settings_store::instance().set("import_block_dirs", "");

    InitialImport import;
    signal_counts seen(import);
    EXPECT_EQ(core2::settings_store::instance().get_cached("importers_count"), "2");
    ASSERT_TRUE(seen.wait_for_finished(2));
    EXPECT_GE(seen.updated, 2);
    EXPECT_EQ(stored_setting("import_scan_dirs"), music.string());
    EXPECT_EQ(number("SELECT count(*) FROM songs WHERE song_title LIKE 'Initial %'"), 3);

    // Refused because the start has already stored the music folder in the list.
    EXPECT_FALSE(import.addScanDirectory(music.string()));
    std::string added = (folder().path() / "New").string();
    EXPECT_TRUE(import.addScanDirectory(added));
    EXPECT_FALSE(import.addScanDirectory(added));
    EXPECT_EQ(stored_setting("import_scan_dirs"), music.string() + ";" + added);
    EXPECT_TRUE(import.addBlockDirectory(added + "/skip"));
    // The separator is put before the new path even when the list was empty, hence the leading
    // ";".
    EXPECT_EQ(stored_setting("import_block_dirs"), ";" + added + "/skip");
    // A ";" in a name would split it into other folders at the next start: refused.
    EXPECT_FALSE(import.addBlockDirectory(added + "/Rock;Pop"));
    EXPECT_FALSE(import.addScanDirectory(added + "/Rock;Pop"));
    EXPECT_EQ(stored_setting("import_block_dirs"), ";" + added + "/skip");
    EXPECT_EQ(stored_setting("import_scan_dirs"), music.string() + ";" + added);
    for (int i = 0; i < 6000 && core2::import_manager::instance().is_importing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(core2::import_manager::instance().is_importing());
}

// "a;;b;" names two folders, and the excluded folder below one of them is left out; no
// Winamp playlist, no playlist importer.
TEST(InitialImport, ReadsTheListedFolders)
{
    test_app();
    library();
    tavrolinde_test::recording_services services;
    tavrolinde_test::scoped_environment saved({"XDG_CONFIG_HOME"});
    setenv("XDG_CONFIG_HOME", (folder().path() / "no-config").c_str(), 1);
    fs::path a = folder().path() / "listA", b = folder().path() / "listB";
    song(a / "a.mp3", "Listed a");
    song(b / "b.mp3", "Listed b");
    song(b / "blocked" / "c.mp3", "Listed c");
    core2::settings_store::instance().set("import_scan_dirs", a.string() + ";;" + b.string() + ";");
    core2::settings_store::instance().set("import_block_dirs", (b / "blocked").string());

    InitialImport import;
    signal_counts seen(import);
    // Two folders are listed, yet they count as one importer.
    EXPECT_EQ(core2::settings_store::instance().get_cached("importers_count"), "1");
    ASSERT_TRUE(seen.wait_for_finished(1));
    EXPECT_EQ(number("SELECT count(*) FROM songs WHERE song_title LIKE 'Listed %'"), 2);
}

// Without a music folder the folder list stays empty, as it is: the start stores nothing, so
// it makes no commit (with its disk syncs) on the way to the window.
TEST(InitialImport, WithoutAMusicFolderStoresNoEmptyFolderList)
{
    test_app();
    library();
    tavrolinde_test::recording_services services;
    tavrolinde_test::scoped_environment saved({"XDG_MUSIC_DIR", "XDG_CONFIG_HOME"});
    setenv("XDG_MUSIC_DIR", (folder().path() / "no-music").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder().path() / "no-config").c_str(), 1);
    // Set before the measured call, so that these writes are not among the commits counted.
    core2::settings_store::instance().set("import_scan_dirs", "");
    core2::settings_store::instance().set("import_block_dirs", "");

    std::unique_ptr<InitialImport> import;
    // The pointer lets the construction alone be measured while the object lives on for the wait
    // below.
    EXPECT_EQ(libtest::commits_during([&] { import = std::make_unique<InitialImport>(); }), 0);
    signal_counts seen(*import);
    ASSERT_TRUE(seen.wait_for_finished(1));
    EXPECT_EQ(core2::settings_store::instance().get("import_scan_dirs"), "");
}

} // namespace
