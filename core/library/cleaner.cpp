#include "core/library/cleaner.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/library/cleaner_drives.h"
#include "core/library/statement_cache.h"
#include "core/service/server_tags.h"
#include "core/service/service_links.h"
#include "database/library/tables.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace core2 {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Helper threads a stop left behind that have not ended yet. Trivially destructible: a helper
// that ends while the program exits may still count itself off.
constinit std::atomic<int> helpers_left_behind{0};

struct test_settings
{
    std::mutex mutex;
    std::string mountinfo;
    std::string fstab;
    void (*watch)(sqlite3*) = nullptr;
};

test_settings& for_tests()
{
    static test_settings settings;
    return settings;
}

// Only a regular file that really lies inside the artworks folder is removed, never what
// a link there points to.
void remove_artwork_file(const std::string& name, const fs::path& artworks_folder)
{
    if (artworks_folder.empty())
        return;
    std::error_code ec;
    const fs::path file = fs::u8path(name);
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
        return;
    const fs::path parent = fs::canonical(file.parent_path(), ec);
    if (ec || !is_at_or_below(parent, artworks_folder))
        return;
    fs::remove(file, ec);
}

// How many songs the cleaner reads at a time.
constexpr std::int32_t songs_per_window = 1000;

// How long one transaction of deletions works at most (a row under way is finished). After
// it the cleaner leaves the database to the other connections for longer than they sleep
// between two tries at a lock (SQLite's busy timeout sleeps at most 100 ms at a time), so
// that one waiting for the lock takes it before the cleaner's next transaction: no edit
// waits for more than one of them. A little more, at random, so that no steady pace keeps
// meeting the transactions only.
constexpr auto batch_time = std::chrono::milliseconds(40);
constexpr int pause_ms = 110;
constexpr int pause_spread_ms = 30;

// The songs the cleaner judges: the library's own songs (those without a sync point) with
// their artist and album, as the library list has them, walked in song id order a window at
// a time from the last song met. The walk follows the key of the table (an index serves it,
// no sort), so a song deleted or added meanwhile moves no other song's place in it, and a
// window costs the window, not the size of the library.
const char* const songs_after =
    "SELECT songs.*, artists.*, albums.* FROM songs LEFT JOIN albums ON "
    "songs.song_album_id = albums.album_id INNER JOIN artists ON "
    "songs.song_artist_id = artists.artist_id WHERE songs.song_sp_id ISNULL AND songs.song_id > ? "
    "ORDER BY songs.song_id LIMIT ?";

// An artwork goes only while no song uses it, looked at in the deletion itself: a song an
// import links to it first keeps it, file and row.
const char* const delete_unused_artwork =
    "DELETE FROM artworks WHERE artwork_id = ? AND artwork_song_count = 0 AND NOT EXISTS "
    "(SELECT 1 FROM songs WHERE songs.song_artwork_id = artworks.artwork_id)";

// As long as the library's connections wait for another connection's lock.
constexpr int lock_wait_ms = dbo_manager::busy_timeout_ms;

// While it lives, a stop reaches every statement of the cleaner's connection: once `cancel` is
// set, a statement ends (SQLITE_INTERRUPT) within a short step, and a wait for another
// connection's lock gives up (SQLITE_BUSY). An interrupted write rolls its whole transaction
// back; a transaction left open is rolled back at the end.
class cancel_interrupts
{
public:
    cancel_interrupts(orm::dbo& db, const std::atomic<bool>& cancel)
        : handle_(db.connection().handle()), cancel_(cancel)
    {
        if (!handle_)
            return;
        sqlite3_progress_handler(handle_, 1000, &cancelled, this);
        sqlite3_busy_handler(handle_, &wait_for_lock, this);
    }
    ~cancel_interrupts()
    {
        if (!handle_)
            return;
        sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
        sqlite3_busy_timeout(handle_, lock_wait_ms);
        if (!sqlite3_get_autocommit(handle_))
            sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    cancel_interrupts(const cancel_interrupts&) = delete;
    cancel_interrupts& operator=(const cancel_interrupts&) = delete;

private:
    bool stopping() const { return cancel_.load(); }
    static int cancelled(void* self) { return static_cast<cancel_interrupts*>(self)->stopping() ? 1 : 0; }
    static int wait_for_lock(void* self, int tries)
    {
        constexpr int step_ms = 10;
        if (static_cast<cancel_interrupts*>(self)->stopping() || tries >= lock_wait_ms / step_ms)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        return 1;
    }

    sqlite3* handle_;
    const std::atomic<bool>& cancel_;
};

// Reads the window of the songs after `after` (song id order) into `rows`; false when the
// statement failed or was interrupted. The statement is reset before it returns, so that no
// lock of the database is held while the songs are judged.
bool read_songs_after(orm::statement& st, const std::shared_ptr<orm::sqlite_proxy>& source,
                      std::int64_t after, std::vector<song_row>& rows)
{
    rows.clear();
    st.bind_int64(1, after);
    st.bind_int64(2, songs_per_window);
    orm::row_reader reader(st, source);
    int code;
    while ((code = st.step()) == 100) {
        rows.emplace_back();
        reader.read(rows.back());
    }
    st.reset();
    return code == 101;
}

// What the cleaner knows of the drives during a pass. Made, filled and read on the helper
// thread while a job runs; read by the cleaner thread only after the last job is done.
struct drive_state
{
    cleaner_drives drives;
    // Scan folders that are not there now (a removed disk): their songs cannot be judged.
    std::vector<fs::path> absent_roots;
    // A song's folder, as written, with its existing part resolved.
    std::unordered_map<std::string, fs::path> folders;
    // The points of the drives mounted now ("/" aside) on which songs' folders lie.
    std::set<fs::path> holding;
    // The remembered points that songs lie at or below.
    std::set<fs::path> still_named;
    // The points whose drives are away, with how many gone songs each kept.
    std::map<fs::path, std::size_t> away;
};

enum class verdict : std::uint8_t {
    keep,
    gone,
};

// Judges one window of songs on the helper thread; between songs it gives up when the
// cleaner has left.
void judge(has_to_be_cleaned& chain, drive_state& state, const std::vector<std::string>& names,
           std::vector<verdict>& verdicts, const std::atomic<bool>& leaving)
{
    verdicts.assign(names.size(), verdict::keep);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (leaving.load())
            return;
        const fs::path file = fs::u8path(names[i]).lexically_normal();
        bool under_absent_root = false;
        for (const fs::path& root : state.absent_roots)
            under_absent_root = under_absent_root || (file != root && is_at_or_below(file, root));
        if (under_absent_root)
            continue;

        const std::string folder_text = file.parent_path().string();
        auto folder = state.folders.find(folder_text);
        if (folder == state.folders.end()) {
            folder = state.folders.emplace(folder_text, resolved_path(file.parent_path())).first;
            const fs::path& resolved = folder->second;
            const cleaner_drives::mount now = state.drives.mounted_at(resolved);
            if (now.point != "/" && now.type != "autofs")
                state.holding.insert(now.point);
            for (const fs::path& point : state.drives.remembered())
                if (is_at_or_below(resolved, point))
                    state.still_named.insert(point);
        }
        if (!chain.check(names[i]))
            continue;
        const fs::path away = state.drives.away(folder->second / file.filename());
        if (!away.empty()) {
            ++state.away[away];
            continue;
        }
        verdicts[i] = verdict::gone;
    }
}

} // namespace

// The thread that looks at files for the cleaner, and what it shares with the cleaner's
// thread. The thread owns this state with the cleaner: a stop leaves it waiting on a file
// system that does not answer, and it ends on its own when that answers, touching only what
// its job owns (and the chain, which outlives it).
struct cleaner::helper
{
    std::mutex mutex;
    std::condition_variable changed;
    // Handed over by the cleaner, not yet taken.
    std::function<void(const std::atomic<bool>& leaving)> job;
    // A job taken and not yet done.
    bool working = false;
    // Jobs done so far.
    std::uint64_t done = 0;
    // The cleaner has left: the thread ends after a job handed over before.
    bool quit = false;
    // Whether the thread was left behind (counted in helpers_left_behind).
    bool left_behind = false;
    // Read by a job between files.
    std::atomic<bool> leaving{false};

    static void work(const std::shared_ptr<helper>& self)
    {
        prepare_thread_for_crash_dumps();
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->job || self->quit; });
            if (!self->job)
                break;
            auto job = std::move(self->job);
            self->job = nullptr;
            self->working = true;
            lock.unlock();
            guarded([&] { job(self->leaving); }, [](const char*) {});
            job = nullptr;
            lock.lock();
            self->working = false;
            ++self->done;
            self->changed.notify_all();
        }
        if (self->left_behind)
            helpers_left_behind.fetch_sub(1);
    }
};

namespace {

// The helper of one pass, seen from the cleaner's thread: started with the pass, left when it
// ends (joined when it is idle, else left to end on its own).
class helper_thread
{
public:
    helper_thread(std::shared_ptr<cleaner::helper> state, const std::atomic<bool>& cancel)
        : state_(std::move(state)), cancel_(cancel)
    {
        thread_ = std::thread([state = state_] { cleaner::helper::work(state); });
    }
    ~helper_thread()
    {
        bool idle;
        {
            std::lock_guard lock(state_->mutex);
            state_->quit = true;
            state_->leaving = true;
            idle = !state_->working && !state_->job;
            if (!idle) {
                state_->left_behind = true;
                helpers_left_behind.fetch_add(1);
            }
            state_->changed.notify_all();
        }
        if (idle) {
            thread_.join();
        } else {
            std::printf("   the cleaner's look at a file is left to end on its own\n");
            thread_.detach();
        }
    }
    helper_thread(const helper_thread&) = delete;
    helper_thread& operator=(const helper_thread&) = delete;

    // Runs the job on the helper thread and waits for it; false when a stop came first (the
    // job then goes on alone, and ends when it looks at `leaving` next).
    bool run(std::function<void(const std::atomic<bool>& leaving)> job)
    {
        std::unique_lock lock(state_->mutex);
        const std::uint64_t target = state_->done + 1;
        state_->job = std::move(job);
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return state_->done >= target || cancel_.load(); });
        return state_->done >= target;
    }
    // Waits for `time` or a stop; false on a stop.
    bool pause(clock_type::duration time)
    {
        std::unique_lock lock(state_->mutex);
        return !state_->changed.wait_for(lock, time, [&] { return cancel_.load(); });
    }

private:
    std::shared_ptr<cleaner::helper> state_;
    const std::atomic<bool>& cancel_;
    std::thread thread_;
};

// Deletes the rows with `remove` (one row a call: true when it went, false when it failed) in
// short transactions, in their order, up to the first that fails; the rows deleted before it
// stay deleted. `deleted` learns each row whose transaction committed. A stop rolls the
// transaction under way back and ends the deletion; false then, or when a transaction could
// not begin or commit.
std::uint32_t jitter()
{
    thread_local std::minstd_rand numbers(std::random_device{}());
    return static_cast<std::uint32_t>(numbers());
}

template <class Remove, class Committed>
bool erase_in_batches(orm::dbo& db, std::size_t rows, helper_thread& helper, const std::atomic<bool>& cancel,
                      Remove remove, Committed deleted)
{
    std::size_t next = 0;
    while (next < rows) {
        if (cancel.load())
            return false;
        orm::transaction_guard transaction(db);
        if (!transaction.began()) {
            if (!cancel.load())
                std::printf("ERROR: the cleaner could not begin a deletion\n");
            return false;
        }
        const auto began = clock_type::now();
        const std::size_t first = next;
        bool failed = false;
        while (next < rows && !failed) {
            failed = !remove(next);
            if (!failed)
                ++next;
            if (cancel.load() || clock_type::now() - began >= batch_time)
                break;
        }
        if (cancel.load()) {
            transaction.rollback();
            return false;
        }
        if (!transaction.commit()) {
            if (!cancel.load())
                std::printf("ERROR: the cleaner could not commit a deletion\n");
            return false;
        }
        for (std::size_t i = first; i < next; ++i)
            deleted(i);
        if (failed)
            return true;
        const auto pause = std::chrono::milliseconds(pause_ms + static_cast<int>(jitter() % pause_spread_ms));
        if (next < rows && !helper.pause(pause))
            return false;
    }
    return true;
}

std::vector<fs::path> scan_roots()
{
    std::vector<fs::path> roots = folder_list(settings_store::instance().get("import_scan_dirs"));
    for (fs::path& root : roots)
        root = root.lexically_normal();
    return roots;
}

} // namespace

cleaner& cleaner::instance()
{
    static cleaner the_cleaner;
    return the_cleaner;
}

cleaner::~cleaner()
{
    stop();
}

int cleaner::helpers_left()
{
    return helpers_left_behind.load();
}

void cleaner::use_mount_tables(const std::string& mountinfo, const std::string& fstab)
{
    std::lock_guard lock(for_tests().mutex);
    for_tests().mountinfo = mountinfo;
    for_tests().fstab = fstab;
}

void cleaner::watch_connection(void (*watch)(sqlite3*))
{
    std::lock_guard lock(for_tests().mutex);
    for_tests().watch = watch;
}

void cleaner::start(has_to_be_cleaned& chain, int database_id)
{
    std::lock_guard lock(control_);
    bool expected = true;
    if (!stopped_.compare_exchange_strong(expected, false))
        return;
    if (thread_.joinable())
        thread_.join();
    chain_ = &chain;
    cancel_.store(false);
    busy_.store(true);
    thread_ = std::thread([this, database_id] {
        // What the pass meets that throws ends the pass, never the program.
        guarded([&] { run(database_id); },
                [](const char* error) { std::printf("ERROR: the cleaner's pass failed: %s\n", error); });
    });
}

void cleaner::stop()
{
    std::lock_guard lock(control_);
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true))
        return;
    cancel_.store(true);
    {
        // Wakes the cleaner's wait for its helper or its pause between two deletions.
        std::lock_guard helper_lock(helper_mutex_);
        if (helper_) {
            std::lock_guard state_lock(helper_->mutex);
            helper_->changed.notify_all();
        }
    }
    if (thread_.joinable())
        thread_.join();
}

void cleaner::run(int database_id)
{
    prepare_thread_for_crash_dumps();
    struct done_flag
    {
        std::atomic<bool>& busy;
        ~done_flag() { busy.store(false); }
    } done{busy_};

    std::this_thread::yield();
    statement_cache::query_set* views = statement_cache::instance().set(database_id);
    if (!views) {
        std::printf("ERROR: the cleaner has no song list for database %i\n", database_id);
        return;
    }
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    auto& songs = views->library_songs();

    std::string mountinfo, fstab;
    {
        std::lock_guard lock(for_tests().mutex);
        mountinfo = for_tests().mountinfo.empty() ? "/proc/self/mountinfo" : for_tests().mountinfo;
        fstab = for_tests().fstab.empty() ? "/etc/fstab" : for_tests().fstab;
        if (for_tests().watch)
            for_tests().watch(db.connection().handle());
    }
    settings_store& settings = settings_store::instance();
    const std::string remembered_text = settings.get("music_mount_points");
    const std::vector<fs::path> roots = scan_roots();

    // Every statement of the run, on this thread's connection, ends soon after a stop.
    cancel_interrupts interrupts(db, cancel_);

    // Every look at a file is made on the helper thread, which the cleaner's thread leaves
    // behind when a stop comes while it waits.
    auto state = std::make_shared<helper>();
    {
        std::lock_guard lock(helper_mutex_);
        helper_ = state;
    }
    struct forget_helper
    {
        cleaner& self;
        ~forget_helper()
        {
            std::lock_guard lock(self.helper_mutex_);
            self.helper_.reset();
        }
    } forget{*this};
    helper_thread files(state, cancel_);
    has_to_be_cleaned& chain = *chain_;

    auto drives = std::make_shared<drive_state>();
    const bool tables_read =
        files.run([drives, mountinfo, fstab, remembered_text, roots](const std::atomic<bool>&) {
            drives->drives =
                cleaner_drives::read(mountinfo, fstab, cleaner_drives::parse_remembered(remembered_text));
            for (const fs::path& root : roots) {
                std::error_code ec;
                if (!fs::is_directory(root, ec))
                    drives->absent_roots.push_back(root);
            }
        });
    if (!tables_read)
        return;

    // The songs are read a window at a time, each from the last song met: a stop is seen
    // within a window, the whole table never sits in memory, and a song deleted or added
    // meanwhile moves no other song, so every song there from the start to the end of the
    // pass is judged once. The library's songs view holds the window being judged.
    const auto clear_window = [&songs] { songs.take_rows(0, 0, {}); };
    orm::statement window(db.connection(), songs_after);
    const std::shared_ptr<orm::sqlite_proxy> source = db.proxy().clone();
    std::vector<std::int64_t> missing;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (std::int32_t place = 0;;) {
        if (cancel_.load()) {
            clear_window();
            return;
        }
        std::vector<song_row> rows;
        if (!read_songs_after(window, source, after, rows)) {
            if (!cancel_.load())
                std::printf("ERROR: the cleaner could not read the songs\n");
            clear_window();
            return;
        }
        const auto count = static_cast<std::int32_t>(rows.size());
        auto names = std::make_shared<std::vector<std::string>>();
        std::vector<std::int64_t> ids;
        names->reserve(rows.size());
        ids.reserve(rows.size());
        for (const song_row& row : rows) {
            names->push_back(row.song_filename);
            ids.push_back(row.song_id);
        }
        songs.take_rows(place, count, std::move(rows));
        auto verdicts = std::make_shared<std::vector<verdict>>();
        const bool judged = files.run([&chain, drives, names, verdicts](const std::atomic<bool>& leaving) {
            judge(chain, *drives, *names, *verdicts, leaving);
        });
        if (!judged || cancel_.load()) {
            clear_window();
            return;
        }
        for (std::int32_t i = 0; i < count; ++i) {
            if ((*verdicts)[static_cast<std::size_t>(i)] != verdict::gone)
                continue;
            std::printf("missing song %lu\n", static_cast<unsigned long>(place + i));
            missing.push_back(ids[static_cast<std::size_t>(i)]);
        }
        if (count < songs_per_window)
            break;
        after = ids.back();
        place += count;
    }
    clear_window();

    // The pass is whole: the drives that hold songs now, and those away that songs still lie
    // on, are remembered for the next passes.
    for (const auto& [point, kept] : drives->away)
        std::printf("   %zu songs kept: the drive at %s is not mounted\n", kept, point.string().c_str());
    std::set<fs::path> remembered = drives->holding;
    remembered.insert(drives->still_named.begin(), drives->still_named.end());
    if (remembered != drives->drives.remembered()) {
        const std::string text = cleaner_drives::format_remembered(remembered);
        if (!settings.set("music_mount_points", text, true) && !cancel_.load())
            std::printf("ERROR: the cleaner could not store the drives of the library\n");
    }

    if (!missing.empty()) {
        std::printf("erase songs\n");
        std::this_thread::yield();
        // The last songs first: a playlist mostly lists songs in the order they were added,
        // and an entry deleted from a playlist's end moves no other entry's place.
        orm::deleter<song_row> writer(db.connection());
        song_row row;
        const bool erased = erase_in_batches(
            db, missing.size(), files, cancel_,
            [&](std::size_t i) {
                row.song_id = missing[missing.size() - 1 - i];
                return db.remove(writer, row);
            },
            [](std::size_t) {});
        missing.clear();
        if (!erased && cancel_.load())
            return;
    }

    // An import's new artworks have no song until its batch is written: none goes meanwhile.
    const service_links& links = service_links::instance();
    if (links.is_importing && links.is_importing()) {
        std::printf("   artworks not cleaned: an import is running\n");
        return;
    }
    std::vector<artwork_row> unused;
    if (!db.query_all("SELECT * FROM artworks WHERE artwork_song_count = 0", unused) || unused.empty())
        return;
    std::printf("erase artworks\n");
    std::this_thread::yield();
    const std::string folder_setting = settings.get("artworks_path");
    orm::statement erase(db.connection(), delete_unused_artwork);
    auto removed = std::make_shared<std::vector<std::string>>();
    erase_in_batches(
        db, unused.size(), files, cancel_,
        [&](std::size_t i) {
            erase.bind_int64(1, unused[i].artwork_id);
            const int code = erase.step();
            const bool went = code == SQLITE_DONE && sqlite3_changes(db.connection().handle()) == 1;
            erase.reset();
            if (code == SQLITE_DONE && !went)
                unused[i].artwork_filename.clear(); // a song uses it now: file and row stay
            return code == SQLITE_DONE;
        },
        [&](std::size_t i) {
            if (!unused[i].artwork_filename.empty())
                removed->push_back(unused[i].artwork_filename);
        });
    if (removed->empty())
        return;
    // The files of the rows that went, once their deletions committed; the helper removes
    // them even when a stop comes meanwhile.
    for (const std::string& name : *removed)
        std::printf("delete artwork %s\n", name.c_str());
    files.run([removed, folder_setting](const std::atomic<bool>&) {
        std::error_code ec;
        const fs::path folder =
            folder_setting.empty() ? fs::path() : fs::canonical(fs::u8path(folder_setting), ec);
        for (const std::string& name : *removed)
            remove_artwork_file(name, ec ? fs::path() : folder);
    });
}

} // namespace core2
