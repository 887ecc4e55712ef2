// The one-time upgrade of the song times a database kept under the earlier rule.
//
// A song row's "song_last_modify_date" holds its file's own last write time as the tags were
// read, and a rescan reads again every file whose time differs from it. Databases written
// before kept there the moment the row was last written instead (an import, server tags, a
// merged edit), never earlier than the file's time then; a rescan read a file again only
// when it was later than that. Compared by the new rule, every such row would count as
// changed once, and where its tags differ from the file's (the service's tags, an edit merged
// from another computer or a device) the file's would replace them as a new edit.
//
// The upgrade gives each such row what a rescan would have kept:
// - a file not written since its row (its time not later than the row's): the file's time,
//   and nothing else is written: no journal entry, no upload;
// - a file written since: the row keeps its time, so that the next rescan reads the file
//   again, as the earlier rule would have;
// - no regular file under the row's name (a drive not mounted, a file of another computer):
//   the row keeps its time and is noted in "song_time_upgrade_pending" with it; the start
//   of each later import of that database looks at the noted rows again, and upgrades a row
//   by the same rule once its file is found (or drops the note once the row was written
//   anew or is gone).
// A database carries the mark "song_times_from_files" in its own "kv_store" once upgraded
// (a new one from its creation), so that the mark travels with the file: a device's database
// taken to another computer is upgraded once, wherever it is first imported. A marked
// database's rows are never looked at again, only its noted ones.
#pragma once

#include "core/library/command.h"

#include <cstdint>
#include <functional>

namespace orm {
class dbo;
}

namespace core2 {

class async_queue;

// True when the database is marked as keeping its files' own times.
bool song_times_from_files(orm::dbo& db);

// The upgrade of one database, a step at a time: each step stats the files of at most
// `rows_per_step` rows outside any transaction, then writes what it found in one
// transaction, the mark with the last step of an unmarked database. A step cut short leaves
// nothing behind, and running the upgrade again gives the same result.
class song_time_upgrade
{
public:
    explicit song_time_upgrade(int rows_per_step = 500);

    enum class state { more, done, failed };
    state step(orm::dbo& db);

    // Runs every step on the calling thread until done or failed; stops between two steps
    // once `cancelled` answers true (state::more then).
    state run(orm::dbo& db, const std::function<bool()>& cancelled = {});

    // The figures so far.
    struct figures
    {
        std::int64_t rows = 0;          // rows looked at
        std::int64_t times_set = 0;     // rows given their file's time
        std::int64_t written_since = 0; // files written since their row: read again by the next rescan
        std::int64_t not_found = 0;     // rows whose file was not found: noted
        std::int64_t notes_dropped = 0; // noted rows done with
    };
    const figures& counted() const { return figures_; }
    // False until the first step: whether the database was unmarked, every row looked at.
    bool whole() const { return whole_; }
    // The log line of the figures, for `what` ("library", "device database").
    void log(const char* what) const;

private:
    bool begin(orm::dbo& db);

    const int rows_per_step_;
    bool begun_ = false;
    bool whole_ = false;
    bool any_ = false;
    std::int64_t after_ = 0;
    std::int64_t last_ = 0;
    figures figures_;
    double seconds_ = 0;
};

// The upgrade of a database on the library's queue, one step per command: every further step
// is posted, ahead of other waiting work, before the step ends, so that no file check of an
// import posted meanwhile runs before the upgrade is done; reads of the window run between
// two steps. A step is cut short by a stop and done again at the next start. An upgrade that
// failed (another process held the write lock past the busy timeout, say) leaves the rows it
// did not reach under the earlier rule: an import asks `post_and_answer` and compares no file
// unless the answer is that the upgrade is done.
class song_time_upgrade_command : public sequential_command
{
public:
    // Runs before any other waiting work.
    static constexpr int upgrade_priority = 1000;

    song_time_upgrade_command(async_queue& queue, int database_id, int rows_per_step = 500);
    ~song_time_upgrade_command() override;
    void execute() override;

    // Posts the upgrade of the database unless one is under way for it.
    static void post(async_queue& queue, int database_id, int rows_per_step = 500);
    // Posts the upgrade as `post` does, then the answer whether the database's song times are
    // upgraded: `answer` is called on the worker once the upgrade under way has ended, true
    // when it ended done, false when it failed. A stopping queue may drop the answer unrun:
    // `answer` is then destroyed uncalled.
    static void post_and_answer(async_queue& queue, int database_id, std::function<void(bool)> answer,
                                int rows_per_step = 500);

private:
    song_time_upgrade_command(async_queue& queue, int database_id, song_time_upgrade progress);

    async_queue& queue_;
    song_time_upgrade progress_;
    // Whether the chain goes on in another command: the last one ends it.
    bool handed_on_ = false;
};

} // namespace core2
