// Playlists renamed more than once, or renamed and then deleted, between two syncs: the other
// library, which knows the playlist by an earlier name, follows, whichever side merges first.
#include "two_libraries.h"

#include "core/db/dbo_manager.h"
#include "database/library/schema.h"

#include <algorithm>
#include <set>
#include <sqlite3.h>

namespace {

using synctest::two_libraries;
using namespace libtest;

std::set<std::string> playlist_names(orm::dbo& db)
{
    std::set<std::string> names;
    EXPECT_TRUE(db.query_string_set("SELECT playlist_name FROM playlists", names));
    return names;
}

void run(orm::dbo& db, const std::string& sql)
{
    ASSERT_TRUE(db.exec(sql)) << sql << ": " << db.connection().error_message();
}

struct renames_case
{
    const char* what;
    // The two libraries synced both ways before the edits (else the edits come before any sync).
    bool synced_before;
    // The library that made the edits merges the other's diff first (else it is merged into the
    // other first).
    bool edited_side_merges_first;
};

const renames_case renames_cases[] = {
    {"after a sync, the other side merges first", true, false},
    {"after a sync, the edited side merges first", true, true},
    {"before any sync, the other side merges first", false, false},
    {"before any sync, the edited side merges first", false, true},
};

TEST(PlaylistRenames, RenamesAndDeletionsBetweenTwoSyncsReachTheOtherLibrary)
{
    for (const renames_case& c : renames_cases) {
        SCOPED_TRACE(c.what);
        two_libraries libs;
        if (c.synced_before)
            libs.sync_both("before the edits");
        const std::set<std::string> seeded = playlist_names(*libs.b);
        ASSERT_GE(seeded.size(), 2u);
        const std::string first = *seeded.begin(), second = *std::next(seeded.begin());

        // On a: the first playlist renamed twice, the second renamed and then deleted, and a new
        // playlist renamed twice.
        const std::int64_t before = last_change(*libs.a);
        run(*libs.a, "UPDATE playlists SET playlist_name = 'Interim' WHERE playlist_name = '" + first + "'");
        run(*libs.a, "UPDATE playlists SET playlist_name = 'Final' WHERE playlist_name = 'Interim'");
        run(*libs.a, "UPDATE playlists SET playlist_name = 'Gone soon' WHERE playlist_name = '" + second + "'");
        run(*libs.a, "DELETE FROM playlists WHERE playlist_name = 'Gone soon'");
        run(*libs.a, "INSERT INTO playlists (playlist_name) VALUES ('Made')");
        run(*libs.a, "INSERT INTO playlist_songs SELECT playlist_id, (SELECT MIN(song_id) FROM songs), 1 FROM "
                     "playlists WHERE playlist_name = 'Made'");
        run(*libs.a, "UPDATE playlists SET playlist_name = 'Made again' WHERE playlist_name = 'Made'");
        run(*libs.a, "UPDATE playlists SET playlist_name = 'Made last' WHERE playlist_name = 'Made again'");
        stamp_journal(*libs.a, before, libs.now + 1000);

        auto sync = [&libs](orm::dbo& from, orm::dbo& into) {
            const sync_result result = sync_into(from, into, libs.dir.file("diff.db"));
            EXPECT_GE(result.diff, 0);
            EXPECT_TRUE(result.diff == 0 || result.merged);
        };
        if (c.edited_side_merges_first) {
            sync(*libs.b, *libs.a);
            sync(*libs.a, *libs.b);
        } else {
            sync(*libs.a, *libs.b);
            sync(*libs.b, *libs.a);
        }

        // Before any sync, b's playlists of the same names are b's own: b never knew a's under
        // those names, and keeps them.
        std::set<std::string> expected = seeded;
        if (c.synced_before) {
            expected.erase(first);
            expected.erase(second);
        }
        expected.insert({"Final", "Made last"});
        EXPECT_EQ(playlist_names(*libs.b), expected);
        EXPECT_EQ(playlist_names(*libs.a), expected);
        libs.expect_same();

        // A further sync both ways changes nothing.
        libs.sync_both("nothing changed");
        EXPECT_EQ(playlist_names(*libs.a), expected);
        libs.expect_same();
    }
}

// A library an earlier version made, whose journal kept only a playlist's latest old name, gets
// the journal that keeps every one at its next start (the library's first connection).
TEST(PlaylistRenames, ALibraryOfAnEarlierVersionKeepsEveryOldNameFromItsNextStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string path = use_temporary_library();
            {
                library_db earlier(-1, path, false, 30000);
                core2::create_schema_with_triggers(earlier, "earlier-store", 2);
                earlier.exec("DROP TRIGGER playlist_update_trigger");
                earlier.exec(
                    "CREATE TRIGGER playlist_update_trigger AFTER UPDATE OF playlist_name ON playlists BEGIN DELETE "
                    "FROM change_log WHERE cl_object_type=1 AND cl_rowid=old.playlist_id; INSERT INTO change_log "
                    "(cl_object_type, cl_operation, cl_rowid, cl_rowid_related, cl_description) VALUES(1, 2, "
                    "new.playlist_id, 0, old.playlist_name); END");
                earlier.exec("INSERT INTO playlists (playlist_name) VALUES ('Mine')");
            }
            orm::dbo& library = *core2::dbo_manager::instance().dbo(0);
            library.exec("UPDATE playlists SET playlist_name = 'Ours'");
            library.exec("UPDATE playlists SET playlist_name = 'Final'");
            std::string old_names;
            library.query_string("SELECT group_concat(cl_description, ',') FROM (SELECT cl_description FROM "
                                 "change_log WHERE cl_object_type = 1 AND cl_operation = 2 ORDER BY cl_id)",
                                 old_names);
            std::fprintf(stderr, "old names kept: %s\n", old_names.c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "old names kept: Mine,Ours\n");
}

} // namespace
