/*
 * Corrects the song paths kept in the databases when a storage device turns up at another mount
 * folder. move_device_rows rewrites the device's own database to the current folder, and
 * follow_device_paths copies the device's paths onto the library rows that came from it, pairing
 * songs by tag text and content hash. Each does its writing in one transaction that is rolled back
 * on failure, so paths are never left half moved. Both merge second rows of a song through
 * doubles_dropper, whose forget_drops has to run after the last drop and before the commit.
 */
#include "core/import/device_paths.h"

#include "database/orm/orm.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sqlite3.h>
#include <tuple>
#include <vector>

namespace core2 {

const char* const device_root_key = "device_root";

namespace {

namespace fs = std::filesystem;

// The folder as one text: normal form, no trailing slash.
std::string folder_text(const std::string& folder)
{
    // "/media/./usb//" becomes "/media/usb"; a lone "/" is kept by the size test below, and an
    // empty text stays empty.
    std::string text = fs::path(folder).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool under(const std::string& path, const std::string& folder)
{
    // The slash after the folder is required, so "/media/usb1/a.mp3" is not under "/media/usb";
    // nor is the folder itself, with or without a trailing slash.
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// A path below a folder that names no ".." step: read from a device's database, it must not
// lead out of the device.
bool stays_below(const std::string& rest)
{
    // Compared step by step, so a name that merely contains two dots, such as "a..b", passes.
    for (const fs::path& step : fs::path(rest))
        if (step == "..")
            return false;
    return true;
}

bool is_there(const std::string& path)
{
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as there; a path that
    // cannot be examined counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool done(orm::dbo& db, orm::statement& st)
{
    const int code = st.step();
    // The reset readies the statement for the next row's bindings; the step's code is saved first
    // because it decides the result.
    st.reset();
    return db.set_result(code == SQLITE_DONE ? SQLITE_OK : code);
}

// The highest row id of a table, 0 when empty or unreadable.
std::int64_t last_rowid(orm::dbo& db, const char* table)
{
    std::int64_t id = 0;
    db.query_int64(std::string("SELECT COALESCE(MAX(rowid), 0) FROM ") + table, id);
    return id;
}

// Drops the song `drop`, a second row of the song `keep`: its playlist entries move to `keep`.
// The journal rows and the server deletions the drop leaves are taken out afterwards by
// `forget_drops`: the song is still there, as `keep`, for this store and for the service.
class doubles_dropper
{
public:
    // Must be made before the first drop: the highest ids of both tables are noted here, and
    // forget_drops takes whatever lies above them for a trace of the drops.
    explicit doubles_dropper(orm::dbo& db)
        : db_(db), journal_(last_rowid(db, "change_log")), server_(last_rowid(db, "deleted_server_songs")),
          entries_(db.connection(), "UPDATE playlist_songs SET pls_song_id = ?1 WHERE pls_song_id = ?2"),
          entry_journal_(db.connection(),
                         "UPDATE change_log SET cl_rowid_related = ?1 WHERE cl_object_type = 2 "
                         "AND cl_rowid_related = ?2"),
          remove_(db.connection(), "DELETE FROM songs WHERE song_id = ?")
    {
    }

    bool drop(std::int64_t keep, std::int64_t drop)
    {
        entries_.bind_int64(1, keep);
        entries_.bind_int64(2, drop);
        entry_journal_.bind_int64(1, keep);
        entry_journal_.bind_int64(2, drop);
        remove_.bind_int64(1, drop);
        // The playlist entries and their journal rows are pointed at the kept song before the
        // delete, so none is left naming a song that is gone. The first failure skips the
        // remaining steps, and the caller must then roll back.
        return done(db_, entries_) && done(db_, entry_journal_) && done(db_, remove_);
    }

    bool forget_drops()
    {
        // With journal_ at 40, matching journal rows from 41 on are deleted and older ones stay;
        // rows of other types or operations stay too, such as those a path change may leave.
        return db_.exec("DELETE FROM change_log WHERE cl_object_type = 3 AND cl_operation = 3 AND cl_id > " +
                        std::to_string(journal_)) &&
               db_.exec("DELETE FROM deleted_server_songs WHERE rowid > " + std::to_string(server_));
    }

private:
    orm::dbo& db_;
    std::int64_t journal_, server_;
    orm::statement entries_, entry_journal_, remove_;
};

} // namespace

device_rows_moved move_device_rows(orm::dbo& db, const std::string& mount)
{
    device_rows_moved result;
    const std::string root = folder_text(mount);
    // An empty, relative or bare "/" mount gives no folder to move rows to, so the database is
    // left alone.
    if (root.empty() || root == "/" || root.front() != '/')
        return result;
    // The moved paths, the dropped rows and the recorded folder must change together, as the next
    // run relies on that record to recognise the old paths.
    orm::transaction_guard transaction(db);
    if (!transaction.began()) {
        std::printf(
            "ERROR: device import: the device database cannot be written; its paths stay as they are\n");
        result.ok = false;
        return result;
    }
    std::string recorded;
    db.query_string(std::string("SELECT kv_value FROM kv_store WHERE kv_key = '") + device_root_key + "'",
                    recorded);
    recorded = recorded.empty() ? std::string() : folder_text(recorded);

    // The rows elsewhere, and the files already named under the current folder.
    struct row
    {
        std::int64_t id;
        std::string file;
    };
    std::vector<row> elsewhere;
    // Maps each path under the current folder to the row that holds it. Moves add to it as they
    // go, so two old rows that end at the same path are noticed as well. Where a path is listed
    // twice, the lowest id is kept, as the rows come in id order.
    std::map<std::string, std::int64_t> named;
    {
        orm::statement st(db.connection(), "SELECT song_id, song_filename FROM songs ORDER BY song_id");
        int code;
        while ((code = st.step()) == SQLITE_ROW) {
            row r{st.column_int64(0), {}};
            st.get_string(1, r.file);
            if (under(r.file, root))
                named.emplace(r.file, r.id);
            else
                elsewhere.push_back(std::move(r));
        }
        // A partly read list could hide a row that already holds a target path, so nothing is
        // moved on the strength of it.
        if (code != SQLITE_DONE) {
            db.set_result(code);
            std::printf("ERROR: device import: the songs of the device database cannot be read (%d)\n", code);
            transaction.rollback();
            result.ok = false;
            return result;
        }
    }

    // The folders the rows were imported at. A database written before its folder was recorded
    // tells it only through its files: the folder is the one under which the rest of a row's
    // path names a file of the device now, the longest such rest winning. One row found so
    // tells the folder for all the others under it, those whose files are gone included.
    std::vector<std::string> earlier;
    if (!recorded.empty() && recorded != root)
        earlier.push_back(recorded);
    // Finds the folder a row was imported at, or an empty text. With the root "/media/new" and the
    // file "/media/old/Music/a.mp3", the rests "media/old/Music/a.mp3", "old/Music/a.mp3" and
    // "Music/a.mp3" are tried below the root in turn; if only the last is there, the answer is
    // "/media/old".
    auto earlier_folder = [&](const std::string& file) -> std::string {
        for (const std::string& folder : earlier)
            if (under(file, folder))
                return folder;
        if (file.empty() || file.front() != '/')
            return {};
        for (std::size_t slash = file.find('/'); slash != std::string::npos;
             slash = file.find('/', slash + 1)) {
            // At the first slash the text before it is empty, so the folder is written as "/".
            const std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
            const std::string rest = file.substr(slash + 1);
            if (rest.empty())
                break;
            if (stays_below(rest) && is_there(root + "/" + rest)) {
                // Remembered, so that later rows under this folder are matched by text alone,
                // without a look at the disk.
                earlier.push_back(folder);
                return folder;
            }
        }
        return {};
    };

    orm::statement move(db.connection(), "UPDATE songs SET song_filename = ? WHERE song_id = ?");
    orm::statement move_frozen(db.connection(), "UPDATE const_songs SET song_filename = ? WHERE song_id = ?");
    doubles_dropper dropper(db);
    bool ok = true;
    for (const row& r : elsewhere) {
        const std::string folder = earlier_folder(r.file);
        // No known folder fits and no file of the device matches: the row keeps its path.
        if (folder.empty())
            continue;
        // Cuts the folder and its slash: 11 characters for "/media/old", leaving "Music/a.mp3".
        // For "/" the folder is the slash, so one character goes.
        const std::string rest = r.file.substr(folder == "/" ? 1 : folder.size() + 1);
        // Needed for folders matched by text, where the rest has not been checked yet.
        if (!stays_below(rest))
            continue;
        const std::string now = root + "/" + rest;
        auto there = named.find(now);
        if (there != named.end()) {
            // Another row already holds the target path, so that row stays and this one is merged
            // into it.
            ok = dropper.drop(there->second, r.id);
            ++result.doubles;
        } else {
            move.bind_string(1, now);
            move.bind_int64(2, r.id);
            move_frozen.bind_string(1, now);
            move_frozen.bind_int64(2, r.id);
            // A song with no row in const_songs changes nothing there and still counts as done.
            ok = done(db, move) && done(db, move_frozen);
            named.emplace(now, r.id);
            ++result.moved;
        }
        if (!ok)
            break;
    }
    if (ok && result.doubles > 0)
        ok = dropper.forget_drops();
    // Recorded even when no row moved, so that the next mount elsewhere knows the old folder
    // without searching the disk.
    if (ok && recorded != root) {
        orm::statement record(db.connection(),
                              "INSERT OR REPLACE INTO kv_store (kv_key, kv_value) VALUES (?, ?)");
        record.bind_text(1, device_root_key);
        record.bind_string(2, root);
        ok = done(db, record);
    }
    if (!ok || !transaction.commit()) {
        std::printf(
            "ERROR: device import: the paths of the device database cannot be moved to %s (%d); they stay "
            "as they were\n",
            root.c_str(), db.result_code());
        transaction.rollback();
        // The counts are zero because the rollback has undone the moves counted so far.
        return device_rows_moved{false, 0, 0};
    }
    if (result.moved > 0 || result.doubles > 0)
        std::printf(
            "INFO: device import: %d songs of the device database moved to %s, %d second rows of a file "
            "dropped\n",
            result.moved, root.c_str(), result.doubles);
    return result;
}

bool follow_device_paths(orm::dbo& device, orm::dbo& library)
{
    std::string store;
    device.query_string("SELECT kv_value FROM kv_store WHERE kv_key = 'store_id'", store);
    // Without a store id the library's rows of this device cannot be picked out, so there is
    // nothing to follow.
    if (store.empty())
        return true;
    // A song's identity, as a merge pairs songs: tag text (title and artist) and content hash.
    using identity = std::tuple<std::string, std::int64_t>;
    const char* const songs_with_identity =
        "SELECT s.song_id, s.song_filename, s.song_title || COALESCE(a.artist_name, ''), s.song_content_hash "
        "FROM songs s INNER JOIN artists a ON s.song_artist_id = a.artist_id";
    // Groups the songs of one store by identity. An empty `bound` means the query has no
    // placeholder, as for the device; the result is false when reading stops early.
    auto read = [](orm::dbo& db, const std::string& sql, const std::string& bound,
                   std::map<identity, std::vector<std::pair<std::int64_t, std::string>>>& songs) {
        orm::statement st(db.connection(), sql);
        if (!bound.empty())
            st.bind_string(1, bound);
        int code;
        while ((code = st.step()) == SQLITE_ROW) {
            std::string file, tag;
            st.get_string(1, file);
            st.get_string(2, tag);
            // A song without a title is never paired by a merge.
            if (tag.empty())
                continue;
            // Hashes are kept as 32-bit values on every store.
            const auto hash = static_cast<std::int32_t>(static_cast<std::uint64_t>(st.column_int64(3)));
            // Both queries sort by song_id, so each group is in id order, which the pairing by
            // position below depends on. The narrowing of the hash lets 4294967295 in one store
            // match -1 in the other.
            songs[{tag, hash}].emplace_back(st.column_int64(0), std::move(file));
        }
        return code == SQLITE_DONE;
    };
    // Only the library is written; the device's database is just read.
    orm::transaction_guard transaction(library);
    if (!transaction.began()) {
        std::printf("ERROR: device sync: the library cannot be written; the songs' paths stay as they are\n");
        return false;
    }
    std::map<identity, std::vector<std::pair<std::int64_t, std::string>>> on_device, in_library;
    if (!read(device, std::string(songs_with_identity) + " ORDER BY s.song_id", {}, on_device) ||
        !read(
            library,
            std::string(songs_with_identity) +
                " WHERE s.song_sp_id = (SELECT sp_id FROM sync_points WHERE sp_name = ?) ORDER BY s.song_id",
            store, in_library)) {
        std::printf("ERROR: device sync: the songs' paths cannot be read\n");
        transaction.rollback();
        return false;
    }
    orm::statement move(library.connection(), "UPDATE songs SET song_filename = ? WHERE song_id = ?");
    orm::statement move_frozen(library.connection(),
                               "UPDATE const_songs SET song_filename = ? WHERE song_id = ?");
    doubles_dropper dropper(library);
    int moved = 0, doubles = 0;
    bool ok = true;
    for (const auto& [key, rows] : in_library) {
        auto found = on_device.find(key);
        // A library song with no match on the device keeps its row and path.
        if (found == on_device.end())
            continue;
        const auto& device_rows = found->second;
        // Rows of one identity are paired by position. If the library has songs 7, 9 and 12 and
        // the device has two, 7 and 9 take the first and second path, and 12 is dropped with its
        // playlist entries going to 7. A group on the device holds at least one row, so rows[0] is
        // never the one dropped.
        for (std::size_t i = 0; ok && i < rows.size(); ++i) {
            if (i >= device_rows.size()) {
                ok = dropper.drop(rows[0].first, rows[i].first);
                ++doubles;
            } else if (rows[i].second != device_rows[i].second) {
                move.bind_string(1, device_rows[i].second);
                move.bind_int64(2, rows[i].first);
                move_frozen.bind_string(1, device_rows[i].second);
                move_frozen.bind_int64(2, rows[i].first);
                ok = done(library, move) && done(library, move_frozen);
                ++moved;
            }
        }
        if (!ok)
            break;
    }
    // Runs inside the same transaction, so the drops and the removal of their traces are committed
    // or undone together.
    if (ok && doubles > 0)
        ok = dropper.forget_drops();
    if (!ok || !transaction.commit()) {
        std::printf("ERROR: device sync: the songs' paths cannot be written (%d); they stay as they were\n",
                    library.result_code());
        transaction.rollback();
        return false;
    }
    if (moved > 0 || doubles > 0)
        std::printf(
            "INFO: device sync: %d songs of the device now at their new paths, %d second rows dropped\n",
            moved, doubles);
    return true;
}

} // namespace core2
