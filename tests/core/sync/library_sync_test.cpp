// Two libraries from one import that change apart, synced both ways through diff files.
#include "two_libraries.h"

namespace {

using synctest::two_libraries;
using namespace libtest;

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
        for (const std::string& part : {"song New b", "song New a", "(a)|Genre a", "(b)|Genre b",
                                        "playlist Mix b", "playlist Mix a", "playlist Road trip: "})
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
