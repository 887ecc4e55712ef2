// A merge killed with SIGKILL leaves the target as it was before or after the merge.
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "two_libraries.h"

#include <filesystem>
#include <memory>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using synctest::two_libraries;
using namespace libtest;

struct progress
{
    long calls = 0;
    long kill_at = -1;
};

int on_progress(void* data)
{
    auto* p = static_cast<progress*>(data);
    if (++p->calls == p->kill_at)
        raise(SIGKILL);
    return 0;
}

// Merges the diff into the library at `target`, counting SQLite's progress calls on the
// target's connection (and dying at call `kill_at`).
bool merge_file(const std::string& diff_path, const std::string& target, progress& counter)
{
    library_db diff(-1, diff_path, false, 30000);
    library_db library(0, target, false, 30000);
    sqlite3_progress_handler(library.connection().handle(), 20, on_progress, &counter);
    core2::sync_manager::merger merger(diff, library);
    bool merged = merger.merge();
    sqlite3_progress_handler(library.connection().handle(), 0, nullptr, nullptr);
    return merged;
}

std::vector<std::string> state(const std::string& path, const std::string& source_store)
{
    library_db db(0, path, false, 30000);
    std::vector<std::string> lines = library_picture(db);
    auto marks = sync_marks(db, source_store);
    lines.push_back("marks " + std::to_string(marks.first) + " " + std::to_string(marks.second));
    return lines;
}

void copy_over(const std::string& from, const std::string& to)
{
    std::filesystem::remove(to + "-journal");
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The library a merge left is a sound database, and merging the diff into it again gives `after`.
void expect_sound_and_merged_again(const std::string& diff, const std::string& work, const std::string& source_store,
                                   const std::vector<std::string>& after)
{
    {
        library_db db(0, work, false, 30000);
        std::string verdict;
        db.query_string("PRAGMA integrity_check", verdict);
        EXPECT_EQ(verdict, "ok");
    }
    progress again;
    EXPECT_TRUE(merge_file(diff, work, again));
    EXPECT_EQ(state(work, source_store), after);
}

// Merges `diff` into copies of the library at `pristine`, killed at twenty points spread over
// the whole merge: each leaves the library as it was before or after, intact, and a merge
// after it completes it.
void expect_kills_leave_before_or_after(const std::string& diff, const std::string& pristine,
                                        const std::string& work, const std::string& source_store)
{
    std::vector<std::string> before = state(pristine, source_store);
    copy_over(pristine, work);
    progress whole;
    ASSERT_TRUE(merge_file(diff, work, whole));
    std::vector<std::string> after = state(work, source_store);
    ASSERT_NE(before, after);
    ASSERT_GT(whole.calls, 40);

    for (int point = 1; point <= 20; ++point) {
        SCOPED_TRACE(point);
        copy_over(pristine, work);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            progress dying;
            dying.kill_at = whole.calls * point / 21;
            merge_file(diff, work, dying);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        std::vector<std::string> left = state(work, source_store);
        EXPECT_TRUE(left == before || left == after);
        expect_sound_and_merged_again(diff, work, source_store, after);
    }
}

TEST(MergeKill, AMergeKilledAtAnyOfTwentyPointsLeavesTheTargetBeforeOrAfterAndTheNextSyncCompletesIt)
{
    two_libraries libs;
    change_plan plan_a, plan_b;
    plan_a.timestamp = libs.now + 1000;
    plan_b.side = "b";
    plan_b.seed = 2;
    plan_b.timestamp = libs.now + 1500;
    change_library(*libs.a, plan_a);
    change_library(*libs.b, plan_b);
    std::string diff = libs.dir.file("from-b.db");
    ASSERT_EQ(core2::sync_manager::db_diff(*libs.b, diff, 0, false), 1);
    std::string source_store = store_id_of(*libs.b);
    libs.a.reset();

    std::string pristine = libs.dir.file("pristine.db");
    copy_over(libs.dir.file("a.db"), pristine);
    expect_kills_leave_before_or_after(diff, pristine, libs.dir.file("work.db"), source_store);
}

// The first merge into an empty library writes all its songs in one batch: a kill inside the
// batch, while the library's triggers are off on the merging connection, loses nothing either.
TEST(MergeKill, AFirstMergeIntoAnEmptyLibraryKilledAtAnyOfTwentyPointsLeavesItEmptyOrWhole)
{
    two_libraries libs;
    change_plan plan_b;
    plan_b.side = "b";
    plan_b.timestamp = libs.now + 1500;
    change_library(*libs.b, plan_b);
    std::string diff = libs.dir.file("from-b.db");
    ASSERT_EQ(core2::sync_manager::db_diff(*libs.b, diff, 0, false), 1);
    std::string pristine = libs.dir.file("pristine.db");
    open_library(pristine).reset();
    expect_kills_leave_before_or_after(diff, pristine, libs.dir.file("work.db"), store_id_of(*libs.b));
}

// A stop asked for at any of twelve points spread over a first merge of many songs ends the
// merge there: it fails, at most a few rows are written after the stop (the merge hears it
// inside its work, not only at its end), the library is left as it was, and a merge after it
// brings everything.
TEST(MergeStop, AMergeStoppedAtAnyOfTwelvePointsEndsThereUndoneAndTheNextSyncMakesIt)
{
    tavrolinde_test::temp_dir dir;
    std::string diff = dir.file("from-peer.db");
    std::string source_store;
    {
        std::unique_ptr<library_db> peer = open_library(dir.file("peer.db"));
        seed_library(*peer, shape_of(1500, 60, 150, 4, 30));
        ASSERT_EQ(core2::sync_manager::db_diff(*peer, diff, 0, false), 1);
        source_store = store_id_of(*peer);
    }
    const std::string pristine = dir.file("pristine.db"), work = dir.file("work.db");
    open_library(pristine).reset();
    const std::vector<std::string> before = state(pristine, source_store);

    // Merges into a copy of the pristine library, the stop asked for from call `stop_at` of
    // the merge's stop question on; the rows the merge wrote after the stop go to `after_stop`.
    auto merge_stopped_at = [&](long stop_at, long& calls, std::int64_t& after_stop) {
        copy_over(pristine, work);
        library_db source(-1, diff, false, 30000);
        library_db library(0, work, false, 30000);
        sqlite3* handle = library.connection().handle();
        std::int64_t changes_at_stop = -1;
        calls = 0;
        core2::sync_manager::merger merger(source, library, [&] {
            if (stop_at <= 0 || ++calls < stop_at)
                return false;
            if (changes_at_stop < 0)
                changes_at_stop = sqlite3_total_changes64(handle);
            return true;
        });
        const bool merged = merger.merge();
        after_stop = changes_at_stop < 0 ? -1 : sqlite3_total_changes64(handle) - changes_at_stop;
        return merged;
    };

    long total = 0;
    std::int64_t after_stop = 0;
    {
        // Counted without a stop.
        copy_over(pristine, work);
        library_db source(-1, diff, false, 30000);
        library_db library(0, work, false, 30000);
        core2::sync_manager::merger merger(source, library, [&total] { return ++total < 0; });
        ASSERT_TRUE(merger.merge());
    }
    const std::vector<std::string> after = state(work, source_store);
    ASSERT_NE(before, after);
    ASSERT_GT(total, 24);

    for (int point = 1; point <= 12; ++point) {
        SCOPED_TRACE(point);
        long calls = 0;
        EXPECT_FALSE(merge_stopped_at(total * point / 13, calls, after_stop));
        EXPECT_GE(after_stop, 0);
        EXPECT_LE(after_stop, 20);
        EXPECT_EQ(state(work, source_store), before);
        expect_sound_and_merged_again(diff, work, source_store, after);
    }
}

} // namespace
