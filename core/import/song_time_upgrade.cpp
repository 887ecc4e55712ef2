/*
 * Brings the last write times kept in song rows into line with the files on disk, in steps that
 * each read a bounded run of rows, stat the files and write in one transaction. An unmarked
 * database has its songs table walked by rising id; rows whose file is not found are noted in a
 * side table, and the last step sets the mark. A marked database has just those notes looked at
 * again. On the queue, a command runs one step and passes its progress to a new command, while a
 * lower-priority command reports how the chain ended.
 */
#include "core/import/song_time_upgrade.h"

#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "database/library/schema.h"
#include "database/orm/orm.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace core2 {

namespace {

// Holds the id of a song whose file was not found and the time its row had then. It outlives the
// run, so that a later pass over a marked database can try these files again.
const char* const pending_table = "song_time_upgrade_pending";

// One row to look at: its id, its file, the time it kept under the earlier rule, and for a
// noted row whether the row still holds that time.
struct candidate
{
    std::int64_t id = 0;
    std::string file;
    std::int64_t kept = 0;
    // The whole pass selects a constant 1 here. For a noted row it is false once the song is gone
    // or its time differs from the noted one, and the note is then dropped without looking at the
    // file.
    bool current = true;
};

// What the step found for a row.
enum class verdict { time_set, unchanged, written_since, not_found, stale_note };

// The file's last write time when it is a regular file once links are followed, as the
// importers take it.
bool regular_file_time(const std::string& file, std::int64_t& time)
{
    struct stat st{};
    if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    time = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

bool table_exists(orm::dbo& db, const char* name)
{
    orm::statement st(db.connection(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind_text(1, name);
    return st.step() == SQLITE_ROW;
}

// Runs a statement that returns no rows. The reset lets the caller bind and run it again for the
// next row, and SQLITE_DONE is turned into SQLITE_OK because it is the success code of a finished
// step.
bool ran(orm::dbo& db, orm::statement& st)
{
    const int code = st.step();
    st.reset();
    return db.set_result(code == SQLITE_DONE ? SQLITE_OK : code);
}

// One flag per database id, set by post and cleared when the last command of the chain is
// destroyed. While it is set, a further post for that database starts nothing.
std::array<std::atomic<bool>, dbo_manager::id_count>& under_way()
{
    static std::array<std::atomic<bool>, dbo_manager::id_count> flags{};
    return flags;
}

// Whether the upgrade of each database posted last has ended done.
std::array<std::atomic<bool>, dbo_manager::id_count>& ended_done()
{
    static std::array<std::atomic<bool>, dbo_manager::id_count> flags{};
    return flags;
}

// Runs behind the steps of an upgrade: each further step is posted ahead of it, at a higher
// priority, before the step before ends.
class upgrade_answer_command : public sequential_command
{
public:
    upgrade_answer_command(int database_id, std::function<void(bool)> answer)
        : sequential_command(database_id, song_time_upgrade_command::upgrade_priority - 1), answer_(std::move(answer))
    {
    }
    void execute() override
    {
        auto answer = std::move(answer_);
        answer(ended_done()[static_cast<std::size_t>(database_id)].load());
    }

private:
    std::function<void(bool)> answer_;
};

} // namespace

// Only the exact text "true" counts as the mark. A missing row, another value and a failed read
// all answer false, which leads to the whole pass.
bool song_times_from_files(orm::dbo& db)
{
    orm::statement st(db.connection(), "SELECT kv_value FROM kv_store WHERE kv_key = ?");
    st.bind_text(1, song_times_mark_key);
    return st.step() == SQLITE_ROW && st.get_column<std::string>(0) == "true";
}

// A limit of 0 must not get through: the whole pass would read no rows, never see a short batch
// and answer "more" without end.
song_time_upgrade::song_time_upgrade(int rows_per_step) : rows_per_step_(rows_per_step > 0 ? rows_per_step : 1) {}

// Chooses the kind of pass once and fixes the highest id to visit, so that songs added between
// steps do not lengthen the walk. An empty table, or a marked database without the side table,
// gives the bound 0.
bool song_time_upgrade::begin(orm::dbo& db)
{
    begun_ = true;
    whole_ = !song_times_from_files(db);
    std::int64_t last = 0;
    if (whole_) {
        // Rows written from here on are written by this program's rule: they are left alone.
        if (!db.query_int64("SELECT coalesce(max(song_id), 0) FROM songs", last))
            return false;
    } else if (table_exists(db, pending_table)) {
        if (!db.query_int64(std::string("SELECT coalesce(max(pending_song_id), 0) FROM ") + pending_table, last))
            return false;
    }
    last_ = last;
    return true;
}

// Handles the next run of ids above after_. On failure after_ and the figures stay as they were,
// because both move only after the commit.
song_time_upgrade::state song_time_upgrade::step(orm::dbo& db)
{
    const auto began = std::chrono::steady_clock::now();
    // Called before each return, so seconds_ adds up the time spent in steps and leaves out the
    // waiting between them.
    const auto count_time = [&] {
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    if (!begun_ && !begin(db)) {
        count_time();
        return state::failed;
    }

    // The rows of this step, read outside any transaction: the files are looked at before
    // the write lock is taken.
    std::vector<candidate> rows;
    {
        // Both queries continue after the last id handled rather than by an offset, so rows
        // deleted between steps cause no skips. The left join keeps notes whose song was deleted;
        // the test for a null song_id marks those as not current even if the noted time were null
        // too.
        const std::string sql =
            whole_ ? "SELECT song_id, song_filename, song_last_modify_date, 1 FROM songs WHERE song_id > ?1 AND "
                     "song_id <= ?2 ORDER BY song_id LIMIT ?3"
                   : std::string("SELECT p.pending_song_id, s.song_filename, p.pending_time, s.song_id IS NOT NULL "
                                 "AND s.song_last_modify_date IS p.pending_time FROM ") +
                         pending_table +
                         " p LEFT JOIN songs s ON s.song_id = p.pending_song_id WHERE p.pending_song_id > ?1 AND "
                         "p.pending_song_id <= ?2 ORDER BY p.pending_song_id LIMIT ?3";
        if (last_ > after_) {
            orm::statement st(db.connection(), sql);
            st.bind_int64(1, after_);
            st.bind_int64(2, last_);
            st.bind_int64(3, rows_per_step_);
            int code;
            while ((code = st.step()) == SQLITE_ROW) {
                candidate c;
                c.id = st.column_int64(0);
                c.file = st.get_column<std::string>(1);
                c.kept = st.column_int64(2);
                c.current = st.column_int64(3) != 0;
                rows.push_back(std::move(c));
            }
            // A read that broke off must fail the step: its short batch would otherwise pass for
            // the last one and the mark would be set with rows still unvisited.
            if (!db.set_result(code == SQLITE_DONE ? SQLITE_OK : code)) {
                count_time();
                return state::failed;
            }
        }
    }
    // A short batch or reaching last_ ends the pass. With 3 rows per step and ids 1 to 6, the
    // second batch is full, but its last id 6 equals last_, which saves a third, empty step.
    const bool last_step = rows.size() < static_cast<std::size_t>(rows_per_step_) ||
                           (!rows.empty() && rows.back().id >= last_);
    // A marked database without noted rows costs two reads and no write.
    if (rows.empty() && !whole_) {
        count_time();
        return state::done;
    }

    std::vector<std::pair<verdict, std::int64_t>> found;
    found.reserve(rows.size());
    // An earlier file time replaces the kept one: kept 1000 and file 900 gives 900. A later one,
    // say 1005, means the file was written since, so the row keeps 1000 and the difference remains
    // for the next rescan to notice.
    for (const candidate& c : rows) {
        std::int64_t time = 0;
        if (!c.current)
            found.emplace_back(verdict::stale_note, 0);
        else if (!regular_file_time(c.file, time))
            found.emplace_back(verdict::not_found, 0);
        else if (time > c.kept)
            found.emplace_back(verdict::written_since, time);
        else
            found.emplace_back(time == c.kept ? verdict::unchanged : verdict::time_set, time);
    }

    // Counted apart from figures_ and added after the commit, so that a step rolled back leaves no
    // trace in the log.
    figures counted;
    {
        orm::transaction_guard transaction(db);
        if (!transaction.began()) {
            count_time();
            return state::failed;
        }
        bool ok = true;
        // The time alone: no trigger journals it. A row written since it was read (by this
        // program's rule) is left as it is.
        orm::statement set_time(db.connection(),
                                "UPDATE songs SET song_last_modify_date = ?1 WHERE song_id = ?2 AND "
                                "song_last_modify_date IS ?3");
        // Prepared only when needed, because preparing a statement fails while the table it names
        // does not exist.
        std::optional<orm::statement> note, drop;
        bool any_not_found = false;
        for (const auto& [what, time] : found)
            any_not_found = any_not_found || what == verdict::not_found;
        // The table is created at the first file not found. A whole pass that was stopped starts
        // over from the first id, so a row may be noted twice; the insert then replaces the older
        // note.
        if (whole_ && any_not_found) {
            ok = db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + pending_table +
                         " (pending_song_id INTEGER PRIMARY KEY, pending_time INTEGER)");
            if (ok)
                note.emplace(db.connection(),
                             std::string("INSERT OR REPLACE INTO ") + pending_table + " VALUES (?1, ?2)");
        }
        if (!whole_)
            drop.emplace(db.connection(), std::string("DELETE FROM ") + pending_table + " WHERE pending_song_id = ?1");
        for (std::size_t i = 0; ok && i < rows.size(); ++i) {
            const candidate& c = rows[i];
            const auto [what, time] = found[i];
            ++counted.rows;
            if (what == verdict::time_set) {
                set_time.bind_int64(1, time);
                set_time.bind_int64(2, c.id);
                set_time.bind_int64(3, c.kept);
                ok = ran(db, set_time);
                ++counted.times_set;
            } else if (what == verdict::written_since) {
                ++counted.written_since;
            } else if (what == verdict::not_found) {
                ++counted.not_found;
                if (whole_) {
                    note->bind_int64(1, c.id);
                    note->bind_int64(2, c.kept);
                    ok = ran(db, *note);
                }
                continue; // a noted row stays noted
            }
            // Reached for found files and stale notes alike: in both cases the note has served its
            // purpose.
            if (ok && !whole_) {
                drop->bind_int64(1, c.id);
                ok = ran(db, *drop);
                ++counted.notes_dropped;
            }
        }
        // The mark shares the transaction of the last rows, so it can never be committed without
        // them. Until then a new run repeats the whole pass, and rows already set simply compare
        // as unchanged.
        if (ok && last_step && whole_) {
            orm::statement mark(db.connection(), "INSERT OR REPLACE INTO kv_store VALUES (?1, 'true')");
            mark.bind_text(1, song_times_mark_key);
            ok = ran(db, mark);
        }
        if (!ok) {
            // The code is taken before the rollback and put back after it, so that the caller sees
            // the error that made the step fail.
            const int code = db.result_code();
            std::printf("ERROR: the song times could not be upgraded (%d): %s\n", code,
                        db.connection().error_message());
            transaction.rollback();
            db.set_result(code);
        } else if (!transaction.commit()) {
            std::printf("ERROR: the song times could not be upgraded: the commit failed (%d)\n", db.result_code());
            ok = false;
        }
        if (!ok) {
            count_time();
            return state::failed;
        }
    }
    figures_.rows += counted.rows;
    figures_.times_set += counted.times_set;
    figures_.written_since += counted.written_since;
    figures_.not_found += counted.not_found;
    figures_.notes_dropped += counted.notes_dropped;
    any_ = any_ || !rows.empty() || whole_;
    if (!rows.empty())
        after_ = rows.back().id;
    count_time();
    return last_step ? state::done : state::more;
}

// The stop request is looked at between steps, not inside one. An answer of "more" means it was
// stopped: the finished steps are committed, and calling run again on the same object continues
// after them.
song_time_upgrade::state song_time_upgrade::run(orm::dbo& db, const std::function<bool()>& cancelled)
{
    for (;;) {
        if (cancelled && cancelled())
            return state::more;
        const state s = step(db);
        if (s != state::more)
            return s;
    }
}

void song_time_upgrade::log(const char* what) const
{
    // Silent when a marked database had no notes to look at; a whole pass is logged even for an
    // empty library.
    if (!any_)
        return;
    std::printf("INFO: %s song times %s: %lld rows looked at, %lld given their file's time, %lld files written "
                "since (read again by the next rescan), %lld files not found (looked at again by the next "
                "import), %lld noted rows done with, %.1f s\n",
                what, whole_ ? "upgraded" : "looked at again", static_cast<long long>(figures_.rows),
                static_cast<long long>(figures_.times_set), static_cast<long long>(figures_.written_since),
                static_cast<long long>(figures_.not_found), static_cast<long long>(figures_.notes_dropped),
                seconds_);
    std::fflush(stdout);
}

// ---- on the library's queue ------------------------------------------------------------------

song_time_upgrade_command::song_time_upgrade_command(async_queue& queue, int database_id, int rows_per_step)
    : song_time_upgrade_command(queue, database_id, song_time_upgrade(rows_per_step))
{
}

song_time_upgrade_command::song_time_upgrade_command(async_queue& queue, int database_id,
                                                     song_time_upgrade progress)
    : sequential_command(database_id, upgrade_priority), queue_(queue), progress_(std::move(progress))
{
    // A step writes in one transaction and is done again after a stop.
    interruptible_at_stop = true;
}

// A command that handed its progress on leaves the flag set, as its successor now answers for it.
song_time_upgrade_command::~song_time_upgrade_command()
{
    // Ended, failed, or dropped unrun by a stopping queue: the next post starts it again.
    if (!handed_on_ && database_id >= 0 && database_id < dbo_manager::id_count)
        under_way()[static_cast<std::size_t>(database_id)] = false;
}

void song_time_upgrade_command::post(async_queue& queue, int database_id, int rows_per_step)
{
    if (database_id < 0 || database_id >= dbo_manager::id_count)
        return;
    // The exchange sets the flag and reads its former value as one action, so of two posts at the
    // same moment only one starts a chain.
    if (under_way()[static_cast<std::size_t>(database_id)].exchange(true))
        return;
    // Done only once this upgrade has ended done: one that threw, say, leaves it undone.
    ended_done()[static_cast<std::size_t>(database_id)] = false;
    queue.push(new song_time_upgrade_command(queue, database_id, rows_per_step));
}

// The answer is queued whether this call started the upgrade or found one under way, and then
// tells how that one ended. For an id out of range the answer is never called.
void song_time_upgrade_command::post_and_answer(async_queue& queue, int database_id, std::function<void(bool)> answer,
                                                int rows_per_step)
{
    if (database_id < 0 || database_id >= dbo_manager::id_count)
        return;
    post(queue, database_id, rows_per_step);
    queue.push(new upgrade_answer_command(database_id, std::move(answer)));
}

void song_time_upgrade_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    const song_time_upgrade::state s = progress_.step(db);
    const char* what = database_id == 0 ? "library" : "device database";
    if (s == song_time_upgrade::state::more) {
        // Set before this command is destroyed, so that the destructor does not clear the flag
        // while the chain goes on. The progress moves into the new command and must not be used
        // here afterwards.
        handed_on_ = true;
        queue_.push(new song_time_upgrade_command(queue_, database_id, std::move(progress_)));
        return;
    }
    // A failed step ends the chain without another try. The result is stored before this command
    // ends, in time for an answer command waiting behind it.
    ended_done()[static_cast<std::size_t>(database_id)] = s == song_time_upgrade::state::done;
    if (s == song_time_upgrade::state::failed)
        std::printf("ERROR: the %s's song times are not upgraded yet; the next start tries again\n", what);
    progress_.log(what);
}

} // namespace core2
