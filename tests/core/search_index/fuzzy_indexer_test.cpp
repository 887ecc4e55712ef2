#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/search_index/fuzzy_indexer.h"
#include "search/fuzzy_index_searcher.h"
#include "search/simstring/writer.h"
#include "support/diverging_libraries.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Big enough that a build under the sanitizers lasts well beyond the moments the tests
// catch it in.
const libtest::library_ids& library()
{
    static const libtest::library_ids ids = [] {
        libtest::use_temporary_library();
        return libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::shape_of(25000, 300, 900, 12, 5));
    }();
    return ids;
}

std::string name_of(const char* sql)
{
    orm::statement st(core2::dbo_manager::instance().dbo(0)->connection(), sql);
    std::string name;
    if (st.step() == 100)
        st.get_string(0, name);
    return name;
}

// The data folder and index settings of one test.
class Indexer : public testing::Test
{
protected:
    void SetUp() override
    {
        library();
        auto& settings = core2::settings_store::instance();
        settings.set("tavrolinde_path", data_.path().string());
        settings.set("fuzzy_search_directory", live().string());
        settings.set("fuzzy_search_filename", "fuzzy.dat");
        settings.set("importers_count", "0");
        fs::create_directory(live());
    }

    fs::path live() const { return data_.path() / "search"; }
    fs::path temporary() const { return data_.path() / "search_temp"; }
    fs::path backup() const { return data_.path() / "search_back"; }
    fs::path master() const { return live() / "fuzzy.dat"; }

    void build()
    {
        core2::fuzzy_indexer_thread indexer;
        indexer.start();
        ASSERT_TRUE(indexer.wait_idle(120s));
    }

    std::vector<std::uint32_t> search(const std::string& query, std::uint8_t kinds)
    {
        core2::fuzzy_index_searcher searcher(master().string());
        std::vector<std::uint32_t> hits;
        EXPECT_GE(searcher.search(query, hits, kinds, 1.0, 0), 0) << query;
        return hits;
    }

    // Polls the condition until it holds; false when the bound passed first.
    static bool wait_until(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    static ino_t inode(const fs::path& file)
    {
        struct stat st{};
        return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    tavrolinde_test::temp_dir data_;
};

TEST_F(Indexer, FindsNamesOfAllFourKinds)
{
    build();
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(backup()));
    struct kind_case
    {
        std::uint32_t kind;
        const char* sql;
    };
    const kind_case cases[] = {
        {1, "SELECT song_id, song_title FROM songs WHERE song_id = 4321"},
        {4, "SELECT artist_id, artist_name FROM artists WHERE artist_id = 17"},
        {2, "SELECT album_id, album_name FROM albums WHERE album_id = 600"},
        {8, "SELECT playlist_id, playlist_name FROM playlists WHERE playlist_id = 3"},
    };
    for (const auto& c : cases) {
        orm::statement st(core2::dbo_manager::instance().dbo(0)->connection(), c.sql);
        ASSERT_EQ(st.step(), 100) << c.sql;
        const auto id = static_cast<std::uint32_t>(st.column_int64(0));
        std::string name;
        st.get_string(1, name);
        SCOPED_TRACE(name);
        const auto hits = search(name, static_cast<std::uint8_t>(c.kind));
        EXPECT_NE(std::find(hits.begin(), hits.end(), core2::simstring::item_key(id, c.kind)), hits.end());
        // The kind mask keeps the other kinds out.
        for (std::uint32_t key : hits)
            EXPECT_EQ(key >> 24, c.kind);
    }
}

// A build reads one state of the library. Another connection deletes songs on both sides of
// the build's next window of songs as that window starts: every song never deleted is in the
// index, and so are the songs deleted while the build read (a rebuild follows a deletion).
TEST_F(Indexer, SongsDeletedWhileABuildReadsLeaveItsIndexOnOneState)
{
    const auto& songs = library().songs;
    ASSERT_GE(songs.size(), 20200u);
    std::vector<std::int64_t> deleted(songs.begin(), songs.begin() + 100);
    deleted.insert(deleted.end(), songs.begin() + 20000, songs.begin() + 20100);
    std::string list;
    for (std::int64_t id : deleted)
        list += (list.empty() ? "" : ",") + std::to_string(id);
    // Past the first window: a deletion before it would shift them into the one read.
    const std::vector<std::int64_t> kept(songs.begin() + 10000, songs.begin() + 10100);
    std::map<std::int64_t, std::string> titles;
    for (const auto& ids : {deleted, kept})
        for (std::int64_t id : ids)
            titles[id] = name_of(("SELECT song_title FROM songs WHERE song_id = " + std::to_string(id)).c_str());

    // The deletion waits for the build's read to end (then it goes through), or is made at once.
    std::atomic<bool> waiting{false}, ended{false}, done{false};
    std::thread deleter;
    const auto delete_songs = [&] {
        auto other = libtest::open_library(libtest::use_temporary_library());
        sqlite3_busy_handler(
            other->connection().handle(),
            [](void* flag, int tries) {
                static_cast<std::atomic<bool>*>(flag)->store(true);
                std::this_thread::sleep_for(1ms);
                return tries < 120000 ? 1 : 0;
            },
            &waiting);
        done = other->exec("DELETE FROM songs WHERE song_id IN (" + list + ")");
        ended = true;
    };
    const std::string base = (data_.path() / "one-state.dat").string();
    {
        core2::fuzzy_index_builder builder(base);
        builder.set_window_listener([&](std::uint32_t kind, std::int64_t rows) {
            if (kind != 1 || deleter.joinable())
                return;
            EXPECT_EQ(rows, 10000);
            deleter = std::thread(delete_songs);
            EXPECT_TRUE(wait_until([&] { return waiting || ended; }));
        });
        ASSERT_TRUE(builder.build(*core2::dbo_manager::instance().dbo(0)));
        ASSERT_TRUE(builder.close());
    }
    ASSERT_TRUE(deleter.joinable()) << "the build read no second window of songs";
    deleter.join();
    EXPECT_TRUE(done) << "the deletion did not go through after the build";

    core2::fuzzy_index_searcher searcher(base);
    const auto indexed = [&](std::int64_t id) {
        std::vector<std::uint32_t> hits;
        searcher.search(titles[id], hits, 1, 1.0, 0);
        return std::find(hits.begin(), hits.end(), core2::simstring::item_key(std::uint32_t(id), 1)) != hits.end();
    };
    int missing = 0, deleted_missing = 0;
    for (std::int64_t id : kept)
        missing += indexed(id) ? 0 : 1;
    for (std::int64_t id : deleted)
        deleted_missing += indexed(id) ? 0 : 1;
    EXPECT_EQ(missing, 0) << "songs never deleted are missing from the index";
    EXPECT_EQ(deleted_missing, 0) << "songs deleted after the build began are missing from its index";
}

TEST_F(Indexer, EmptyAndBlankNamesAndOutOfRangeIdsAreSkipped)
{
    // A builder straight on a fresh file: the pass goes on past each of them.
    const std::string base = (data_.path() / "alone.dat").string();
    {
        core2::fuzzy_index_builder builder(base);
        EXPECT_TRUE(builder.insert_item(1, 1, ""));
        EXPECT_TRUE(builder.insert_item(2, 1, "   "));
        EXPECT_TRUE(builder.insert_item(1 << 24, 1, "Too Far"));
        EXPECT_TRUE(builder.insert_item(-5, 1, "Negative"));
        EXPECT_TRUE(builder.insert_item(3, 1, "Kept"));
        EXPECT_TRUE(builder.close());
    }
    core2::fuzzy_index_searcher searcher(base);
    std::vector<std::uint32_t> hits;
    EXPECT_EQ(searcher.search("kept", hits, 0xff, 1.0, 0), 1);
    hits.clear();
    EXPECT_EQ(searcher.search("far", hits, 0xff, 1.0, 0), 0);
    EXPECT_EQ(searcher.search("negative", hits, 0xff, 1.0, 0), 0);
}

TEST_F(Indexer, TwoQuickStartsGiveOneBuild)
{
    core2::fuzzy_indexer_thread indexer;
    indexer.start();
    indexer.start();
    // While an import still runs, the end of another one starts nothing.
    core2::settings_store::instance().set("importers_count", "1");
    ASSERT_TRUE(indexer.wait_idle(120s));
    indexer.on_import_finished();
    EXPECT_EQ(indexer.builds_started(), 1);
    EXPECT_TRUE(fs::is_regular_file(master()));

    // The end of the last import starts the next one.
    core2::settings_store::instance().set("importers_count", "0");
    indexer.on_import_finished();
    ASSERT_TRUE(indexer.wait_idle(120s));
    EXPECT_EQ(indexer.builds_started(), 2);
}

TEST_F(Indexer, RebuildsAskedForDuringABuildGiveOneMoreThatSeesTheirChange)
{
    const auto& ids = library();
    core2::fuzzy_indexer_thread indexer;
    // Told on the build's thread of every index put in place.
    auto built = std::make_shared<std::atomic<int>>(0);
    indexer.set_built_listener([built] { ++*built; });
    indexer.start();
    // A name changed while the build may have read its table already.
    auto& db = *core2::dbo_manager::instance().dbo(0);
    const std::string id = std::to_string(ids.playlists[0]);
    const std::string old_name = name_of(("SELECT playlist_name FROM playlists WHERE playlist_id = " + id).c_str());
    ASSERT_TRUE(db.exec("UPDATE playlists SET playlist_name = 'Zebra Beats' WHERE playlist_id = " + id));
    indexer.rebuild();
    indexer.rebuild();
    indexer.rebuild();
    ASSERT_TRUE(indexer.wait_idle(240s));
    EXPECT_EQ(indexer.builds_started(), 2);
    EXPECT_EQ(built->load(), 2);
    const auto hits = search("zebra beats", 8);
    EXPECT_NE(std::find(hits.begin(), hits.end(), (8u << 24) | static_cast<std::uint32_t>(ids.playlists[0])),
              hits.end());
    ASSERT_TRUE(db.exec("UPDATE playlists SET playlist_name = '" + old_name + "' WHERE playlist_id = " + id));

    // With no build running, a rebuild starts one at once.
    indexer.rebuild();
    ASSERT_TRUE(indexer.wait_idle(240s));
    EXPECT_EQ(indexer.builds_started(), 3);
    EXPECT_EQ(built->load(), 3);
}

TEST_F(Indexer, AFailedWriteLeavesThePreviousIndex)
{
    build();
    const ino_t before = inode(master());
    ASSERT_NE(before, 0u);
    const auto size_before = fs::file_size(master());

    // A file-size limit makes the writes of the next build fail part way.
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
            core2::fuzzy_indexer_thread indexer;
            indexer.start();
            std::_Exit(indexer.wait_idle(120s) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    EXPECT_EQ(inode(master()), before);
    EXPECT_EQ(fs::file_size(master()), size_before);
    EXPECT_FALSE(fs::exists(backup()));
    const auto hits = search(name_of("SELECT artist_name FROM artists WHERE artist_id = 5"), 4);
    EXPECT_EQ(hits.size(), 1u);

    // The next build starts from an emptied temporary folder and swaps.
    build();
    EXPECT_NE(inode(master()), before);
    EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(Indexer, AStaleBackupFolderDoesNotStopTheNextSwap)
{
    fs::create_directories(backup() / "inner");
    std::ofstream(backup() / "inner" / "old.dat") << "left over";
    std::ofstream(live() / "fuzzy.dat") << "an index of old";
    // A per-size file of an earlier failed build must not join the new index.
    fs::create_directories(temporary());
    std::ofstream(temporary() / "fuzzy.dat.99.cdb") << "stale";

    build();
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(live() / "fuzzy.dat.99.cdb"));
    EXPECT_EQ(search(name_of("SELECT album_name FROM albums WHERE album_id = 9"), 2).size(), 1u);
}

TEST_F(Indexer, WithoutItsSettingsNothingIsBuiltOrRemoved)
{
    auto& settings = core2::settings_store::instance();
    for (const char* key : {"tavrolinde_path", "fuzzy_search_directory", "fuzzy_search_filename"}) {
        SCOPED_TRACE(key);
        const std::string kept = settings.get(key);
        settings.set(key, "");
        core2::fuzzy_indexer_thread indexer;
        bool built = false;
        indexer.set_built_listener([&built] { built = true; });
        indexer.start();
        ASSERT_TRUE(indexer.wait_idle(120s));
        EXPECT_FALSE(built);
        settings.set(key, kept);
        EXPECT_FALSE(fs::exists(temporary()));
        EXPECT_FALSE(fs::exists("search_temp"));
        EXPECT_FALSE(fs::exists(master()));
    }
}

TEST_F(Indexer, AMissingLiveFolderIsNothingToKeep)
{
    fs::remove_all(live());
    build();
    EXPECT_TRUE(fs::is_regular_file(master()));
}

// The destruction stops the build: one it waited for to the end would be swapped in.
TEST_F(Indexer, DestroyingDuringABuildStopsIt)
{
    build();
    const ino_t before = inode(master());
    auto indexer = std::make_unique<core2::fuzzy_indexer_thread>();
    indexer->start();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(indexer->is_running()) << "the build ended before the test could stop it";
    indexer.reset();
    // A stopped build is not swapped in.
    EXPECT_EQ(inode(master()), before);
}

// A builder stopped once the names are read writes no index: its close gives up at once and
// reports failure, and no string index or per-size database is written.
TEST_F(Indexer, ABuilderStoppedBeforeItClosesWritesNoIndex)
{
    const std::string base = (data_.path() / "stopped.dat").string();
    std::atomic<bool> stop{false};
    {
        core2::fuzzy_index_builder builder(base, &stop);
        ASSERT_TRUE(builder.build(*core2::dbo_manager::instance().dbo(0)));
        stop = true;
        EXPECT_FALSE(builder.close());
    }
    for (const auto& entry : fs::directory_iterator(data_.path()))
        EXPECT_TRUE(entry.path().filename() == "stopped.dat" || fs::is_directory(entry.path())) << entry.path();
    core2::fuzzy_index_searcher searcher(base);
    std::vector<std::uint32_t> hits;
    EXPECT_EQ(searcher.search(name_of("SELECT artist_name FROM artists WHERE artist_id = 5"), hits, 0xff, 1.0, 0), -1);
}

// A stop that comes while the new index is written (its string index has been begun) ends the
// build at its next record: the half-written files are removed, and the index in use stays as
// it was, still answering.
TEST_F(Indexer, AStopWhileTheFilesAreWrittenKeepsTheIndexInUse)
{
    build();
    const ino_t before = inode(master());
    const std::string artist = name_of("SELECT artist_name FROM artists WHERE artist_id = 5");
    ASSERT_EQ(search(artist, 4).size(), 1u);

    auto indexer = std::make_unique<core2::fuzzy_indexer_thread>();
    auto built = std::make_shared<std::atomic<bool>>(false);
    indexer->set_built_listener([built] { *built = true; });
    indexer->start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(temporary() / "fuzzy.dat.six") || *built; }));
    auto stopped = std::async(std::launch::async, [&indexer] { indexer.reset(); });
    ASSERT_EQ(stopped.wait_for(120s), std::future_status::ready);

    // Nothing of the stopped build is left, and nothing of it went in place of the index.
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(backup()));
    if (*built) {
        // The test came too late: the build had ended, and its complete index is in place.
        EXPECT_NE(inode(master()), before);
    } else {
        EXPECT_EQ(inode(master()), before);
    }
    EXPECT_EQ(search(artist, 4).size(), 1u);
}

} // namespace
