// A merge writes a run of new songs in a batch, with the target's triggers off and their
// bookkeeping written afterwards. Merged row by row instead (the triggers doing the work),
// the same source into the same target must end with the same rows, journal and id counters.
// Likewise a retagged song written with only its tag columns against the whole-row update.
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "support/diverging_libraries.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <sqlite3.h>

namespace {

using namespace libtest;

struct merge_case
{
    const char* name;
    // Makes the source library (its path given) and returns it; runs on an empty library.
    std::function<void(orm::dbo& source, tavrolinde_test::temp_dir& dir)> make_source;
    // Run on the (empty) target before the merge.
    std::function<void(orm::dbo& target)> make_target;
    // Whether the merge may write its new songs in a batch.
    bool batched;
};

void exec(orm::dbo& db, const std::string& sql)
{
    std::string error;
    ASSERT_TRUE(db.exec(sql, &error)) << sql << ": " << error;
}

void edited_source(orm::dbo& source, std::uint32_t seed)
{
    seed_library(source, small_shape(60, 3, 8));
    stamp_journal(source, 0, 1000000);
    change_plan plan;
    plan.seed = seed;
    plan.timestamp = 2000000;
    change_library(source, plan);
    // Songs moved to other artists and albums after their import, one to an artist that
    // exists only for its current tags.
    exec(source, "INSERT INTO artists (artist_name) VALUES ('Late Artist'); UPDATE songs SET song_artist_id = "
                 "last_insert_rowid() WHERE song_id % 13 = 0; UPDATE songs SET song_album_id = NULL WHERE "
                 "song_id % 7 = 0; UPDATE songs SET song_album_id = (SELECT MIN(album_id) FROM albums) WHERE "
                 "song_id % 11 = 0");
}

struct traced
{
    int batches = 0;
    int narrow_updates = 0;
};

int trace_statements(unsigned, void* data, void* statement, void*)
{
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    std::string text = sql ? sql : "";
    auto* seen = static_cast<traced*>(data);
    if (text.rfind("INSERT INTO const_songs SELECT", 0) == 0)
        ++seen->batches;
    if (text.rfind("UPDATE songs SET", 0) == 0 && text.find(" IS ?") != std::string::npos)
        ++seen->narrow_updates;
    return 0;
}

// The rows of the nine library tables and the id counters after merging `diff` into a copy
// of the library at `pristine`.
std::vector<std::string> merged_rows(const std::string& diff, const std::string& pristine, const std::string& work,
                                     bool batch, traced& seen, std::int64_t now_from)
{
    std::filesystem::copy_file(pristine, work, std::filesystem::copy_options::overwrite_existing);
    library_db source(-1, diff, false, 30000);
    library_db target(0, work, false, 30000);
    seen = traced();
    sqlite3_trace_v2(target.connection().handle(), SQLITE_TRACE_STMT, trace_statements, &seen);
    {
        core2::sync_manager::merger merger(source, target);
        merger.set_batch_inserts(batch);
        merger.set_narrow_updates(batch);
        EXPECT_TRUE(merger.merge());
    }
    sqlite3_trace_v2(target.connection().handle(), 0, nullptr, nullptr);
    std::vector<std::string> rows = library_rows(target, {}, now_from);
    orm::statement counters(target.connection(), "SELECT name, seq FROM sqlite_sequence ORDER BY name");
    while (counters.step() == SQLITE_ROW)
        rows.push_back("sequence|" + counters.get_column<std::string>(0) + "|" +
                       std::to_string(counters.column_int64(1)));

    // The target's connection keeps its triggers after the merge: a song written on it gets
    // its frozen copy, its journal entry and its artist's count.
    std::string error;
    // (An id past every frozen copy: a stale one would refuse the next id in either merge.)
    EXPECT_TRUE(target.exec("INSERT INTO songs (song_id, song_filename, song_title, song_artist_id) VALUES ((SELECT "
                            "MAX(song_id) + 1 FROM const_songs), '/after.mp3', 'After', (SELECT MIN(artist_id) FROM "
                            "artists))",
                            &error))
        << error;
    std::int64_t id = target.connection().last_insert_rowid();
    std::int64_t frozen = 0, journaled = 0;
    target.query_int64("SELECT COUNT(*) FROM const_songs WHERE song_id = " + std::to_string(id), frozen);
    target.query_int64("SELECT COUNT(*) FROM change_log WHERE cl_object_type = 3 AND cl_operation = 1 AND cl_rowid = " +
                           std::to_string(id),
                       journaled);
    EXPECT_EQ(frozen, 1);
    EXPECT_EQ(journaled, 1);
    return rows;
}

TEST(BatchMerge, WritesTheSameRowsJournalAndCountersAsTheRowByRowMerge)
{
    const std::vector<merge_case> cases = {
        {"empty target, songs edited after their import", [](orm::dbo& s, auto&) { edited_source(s, 3); },
         [](orm::dbo&) {}, true},
        {"target with songs, artists and albums of its own", [](orm::dbo& s, auto&) { edited_source(s, 4); },
         [](orm::dbo& t) {
             seed_library(t, small_shape(30, 2, 5));
             exec(t, "INSERT INTO artists (artist_name) VALUES ('Late Artist')");
         },
         true},
        {"names equal but for case or accents",
         [](orm::dbo& s, auto&) {
             edited_source(s, 5);
             exec(s, "INSERT INTO artists (artist_name) VALUES ('Björk'), ('BJÖRK'), ('Bjork'); INSERT INTO albums "
                     "(album_name, album_artist_name) VALUES ('Post', 'Björk'), ('POST', 'Björk'), ('Post', "
                     "'bjork'); UPDATE songs SET song_artist_id = (SELECT artist_id FROM artists WHERE "
                     "artist_name = 'BJÖRK'), song_album_id = (SELECT album_id FROM albums WHERE album_name = "
                     "'POST') WHERE song_id % 5 = 1; UPDATE songs SET song_artist_id = (SELECT artist_id FROM "
                     "artists WHERE artist_name = 'Bjork'), song_album_id = (SELECT album_id FROM albums WHERE "
                     "album_artist_name = 'bjork') WHERE song_id % 5 = 2");
         },
         [](orm::dbo& t) {
             exec(t, "INSERT INTO artists (artist_name) VALUES ('bjork'), ('Björk'); INSERT INTO albums "
                     "(album_name, album_artist_name) VALUES ('post', 'Björk'), ('Post', 'Björk')");
         },
         true},
        {"a source song the target refuses (an empty file name), stored values of other types",
         [](orm::dbo& s, auto&) {
             edited_source(s, 6);
             for (const char* table : {"songs", "const_songs"})
                 exec(s, std::string("UPDATE ") + table +
                             " SET song_filename = '' WHERE song_id IN (2, 9); UPDATE " + table +
                             " SET song_track = NULL, song_year = 4294967297, song_genre = '', song_copyright = "
                             "12345, song_duration = 2.5, song_server_id = x'00ff', song_upload_id = 7 WHERE "
                             "song_id IN (3, 4, 10)");
         },
         [](orm::dbo&) {}, true},
        {"stale rows that name the ids the new songs get (written row by row)",
         [](orm::dbo& s, auto&) { edited_source(s, 7); },
         [](orm::dbo& t) {
             exec(t, "INSERT INTO artists (artist_name) VALUES ('Ghost'); INSERT INTO const_songs (song_id, "
                     "song_filename, song_title, song_artist_id) VALUES (3, '/ghost.mp3', 'Ghost', "
                     "last_insert_rowid()); INSERT INTO change_log (cl_object_type, cl_operation, cl_rowid, "
                     "cl_rowid_related) VALUES (3, 2, 4, 0)");
         },
         false},
        {"songs of a store the target never merged",
         [](orm::dbo& s, tavrolinde_test::temp_dir& dir) {
             auto first = open_library(dir.file("first.db"));
             edited_source(*first, 8);
             sync_result r = sync_into(*first, s, dir.file("first-diff.db"));
             ASSERT_TRUE(r.merged);
             exec(s, "UPDATE songs SET song_title = song_title || ' (again)', song_album_id = NULL WHERE "
                     "song_id % 4 = 0");
         },
         [](orm::dbo&) {}, true},
    };

    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolinde_test::temp_dir dir;
        std::int64_t now_from = static_cast<std::int64_t>(std::time(nullptr));
        std::string diff = dir.file("diff.db"), pristine = dir.file("target.db");
        {
            auto source = open_library(dir.file("source.db"));
            c.make_source(*source, dir);
            auto target = open_library(pristine);
            c.make_target(*target);
            ASSERT_EQ(core2::sync_manager::db_diff(*source, diff, 0, false), 1);
        }
        if (HasFatalFailure())
            return;
        traced fast, plain_seen;
        std::vector<std::string> batched = merged_rows(diff, pristine, dir.file("batched.db"), true, fast, now_from);
        std::vector<std::string> plain =
            merged_rows(diff, pristine, dir.file("plain.db"), false, plain_seen, now_from);
        EXPECT_EQ(plain_seen.batches, 0);
        EXPECT_EQ(fast.batches > 0, c.batched);
        ASSERT_GT(plain.size(), 40u);
        EXPECT_EQ(batched, plain);
    }
}

// A later sync of a few retagged songs into a target that holds the source's songs: rows
// whose other columns differ from what a whole-row update writes (an empty service id, no
// insertion date, a frozen copy with another service id, a store link to no row) are written
// whole, the rest in place; both end as the whole-row updates do.
TEST(BatchMerge, RetaggedSongsWrittenInPlaceEndAsTheWholeRowUpdates)
{
    tavrolinde_test::temp_dir dir;
    std::int64_t now_from = static_cast<std::int64_t>(std::time(nullptr));
    std::string diff = dir.file("diff.db"), pristine = dir.file("target.db");
    {
        auto source = open_library(dir.file("source.db"));
        edited_source(*source, 9);
        auto target = open_library(pristine);
        ASSERT_TRUE(sync_into(*source, *target, dir.file("first-diff.db")).merged);

        std::int64_t target_before = last_change(*target);
        exec(*target, "UPDATE songs SET song_server_id = '' WHERE song_id % 6 = 1; UPDATE songs SET "
                      "song_insertion_date = NULL WHERE song_id % 6 = 2; UPDATE const_songs SET song_server_id = "
                      "'stale' WHERE song_id % 6 = 3; UPDATE songs SET song_upload_id = 'u' || "
                      "song_id WHERE song_id % 6 = 5");
        exec(*target, "PRAGMA foreign_keys = OFF");
        exec(*target, "UPDATE songs SET song_sp_id = 999 WHERE song_id % 12 = 4");
        exec(*target, "PRAGMA foreign_keys = ON");
        stamp_journal(*target, target_before, 1500000);

        std::int64_t before = last_change(*source);
        change_plan plan;
        plan.seed = 10;
        // Later than the target's journal of the first sync, so that the source's edits win.
        plan.timestamp = now_from + 1000;
        change_library(*source, plan);
        exec(*source, "UPDATE songs SET song_title = song_title || ' (live)', song_year = song_year + 1 WHERE "
                      "song_id % 2 = 0; UPDATE songs SET song_artist_id = (SELECT MIN(artist_id) FROM artists), "
                      "song_album_id = NULL WHERE song_id % 8 = 1; UPDATE songs SET song_album_id = (SELECT MAX(album_id) "
                      "FROM albums) WHERE song_id % 8 = 5; UPDATE songs SET song_duration = "
                      "song_duration + 1, song_tag_state = 2 WHERE song_id % 8 = 3");
        stamp_journal(*source, before, now_from + 1000);
        std::int64_t since = sync_marks(*target, store_id_of(*source)).second;
        ASSERT_GT(since, 0);
        ASSERT_GT(core2::sync_manager::db_diff(*source, diff, since, false), 0);
    }
    traced fast, plain_seen;
    std::vector<std::string> narrow = merged_rows(diff, pristine, dir.file("narrow.db"), true, fast, now_from);
    std::vector<std::string> whole = merged_rows(diff, pristine, dir.file("whole.db"), false, plain_seen, now_from);
    EXPECT_GT(fast.narrow_updates, 5);
    EXPECT_EQ(plain_seen.narrow_updates, 0);
    ASSERT_GT(whole.size(), 40u);
    EXPECT_EQ(narrow, whole);
}

} // namespace
