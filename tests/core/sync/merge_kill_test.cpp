// A merge killed with SIGKILL leaves the target as it was before or after the merge.
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "two_libraries.h"

#include <filesystem>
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

} // namespace
