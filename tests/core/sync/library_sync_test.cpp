// Two libraries from one import that change apart, synced both ways through diff files.
#include "support/diverging_libraries.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace libtest;

struct two_libraries
{
    tavrolinde_test::temp_dir dir;
    std::unique_ptr<library_db> a = open_library(dir.file("a.db"));
    std::unique_ptr<library_db> b = open_library(dir.file("b.db"));
    // Edits are stamped after the import and after every merge of this run.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    two_libraries()
    {
        library_shape shape;
        shape.songs = 90;
        shape.playlists = 4;
        shape.songs_per_playlist = 10;
        shape.recognized_songs = 0;
        for (orm::dbo* db : {static_cast<orm::dbo*>(a.get()), static_cast<orm::dbo*>(b.get())}) {
            seed_library(*db, shape);
            stamp_journal(*db, 0, now - 100000);
        }
    }

    // Both ways: b into a, then a into b.
    void sync_both(const char* what)
    {
        SCOPED_TRACE(what);
        sync_result into_a = sync_into(*b, *a, dir.file("diff.db"));
        EXPECT_GE(into_a.diff, 0);
        if (into_a.diff > 0)
            EXPECT_TRUE(into_a.merged);
        sync_result into_b = sync_into(*a, *b, dir.file("diff.db"));
        EXPECT_GE(into_b.diff, 0);
        if (into_b.diff > 0)
            EXPECT_TRUE(into_b.merged);
    }

    void expect_same()
    {
        EXPECT_EQ(library_picture(*a), library_picture(*b));
        EXPECT_TRUE(playlists_with_gaps(*a).empty());
        EXPECT_TRUE(playlists_with_gaps(*b).empty());
    }

    static void expect_gone(orm::dbo& db, const change_record& changes)
    {
        std::vector<std::string> picture = library_picture(db);
        for (const std::string& song : changes.deleted)
            for (const std::string& line : picture)
                EXPECT_NE(line.rfind("song " + song + "|", 0), 0u) << song << " is still there";
    }
};

TEST(LibrarySync, LibrariesThatChangedApartEndAlikeAfterSyncingBothWays)
{
    two_libraries libs;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        change_plan plan_a, plan_b;
        plan_a.side = "a";
        plan_a.seed = static_cast<std::uint32_t>(round * 10 + 1);
        plan_a.timestamp = libs.now + round * 1000;
        plan_b.side = "b";
        plan_b.seed = static_cast<std::uint32_t>(round * 10 + 2);
        plan_b.timestamp = libs.now + round * 1000 + 500;
        if (round == 1)
            plan_a.rename_first_to = plan_b.rename_first_to = "Road trip";
        change_record a_changes = change_library(*libs.a, plan_a);
        change_record b_changes = change_library(*libs.b, plan_b);

        libs.sync_both("changed apart");
        libs.expect_same();
        // Each side's new songs, retags and playlists reached the other.
        std::string picture;
        for (const std::string& line : library_picture(*libs.a))
            picture += line + "\n";
        for (const std::string& part : {"song New b", "song New a", "(a)|Genre a", "(b)|Genre b", "playlist Mix b",
                                        "playlist Mix a", "playlist Road trip: "})
            EXPECT_NE(picture.find(part), std::string::npos) << part;
        two_libraries::expect_gone(*libs.a, a_changes);
        two_libraries::expect_gone(*libs.a, b_changes);
        two_libraries::expect_gone(*libs.b, a_changes);
    }

    // With nothing changed in between, a further sync changes neither side, and the one
    // after finds nothing to merge at all.
    std::vector<std::string> before = library_picture(*libs.a);
    std::int64_t journal_a = last_change(*libs.a), journal_b = last_change(*libs.b);
    libs.sync_both("nothing changed");
    EXPECT_EQ(last_change(*libs.a), journal_a);
    EXPECT_EQ(last_change(*libs.b), journal_b);
    EXPECT_EQ(library_picture(*libs.a), before);
    EXPECT_EQ(sync_into(*libs.b, *libs.a, libs.dir.file("diff.db")).diff, 0);
    EXPECT_EQ(sync_into(*libs.a, *libs.b, libs.dir.file("diff.db")).diff, 0);
}

} // namespace
