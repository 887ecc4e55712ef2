#include "core/library/playlist_commands.h"

#include "core/db/dbo_manager.h"
#include "core/guarded_call.h"
#include "database/library/tables.h"
#include "database/orm/orm.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

namespace core2 {

namespace {

orm::dbo& connection_for(int database_id)
{
    return *dbo_manager::instance().dbo(database_id);
}

// Reads the playlist row; its song list becomes an open link over "playlist_songs".
bool find_playlist(orm::dbo& db, std::int64_t id, playlist_row& row)
{
    char sql[96];
    std::snprintf(sql, sizeof sql, "SELECT * FROM playlists WHERE playlist_id = %lli",
                  static_cast<long long>(id));
    return db.query_one(sql, row);
}

// Loads every entry of the playlist into its link window. False when the window does not
// hold as many entries as the playlist counts (the list could not be read).
bool load_all_entries(playlist_row& row)
{
    return row.songs.set_interval(0, -1) == row.playlist_song_count;
}

// The stored position for an interface row: row + 1, or -1 (append) for a negative row.
int stored_order(int row)
{
    return row < 0 ? -1 : row + 1;
}

// Inserts `song_id` into the playlist's list at a stored order; -1 appends.
bool insert_entry(playlist_row& row, std::int64_t song_id, int order)
{
    song_row song;
    song.song_id = song_id;
    return row.songs.insert(song, order);
}

// Whether the loaded entry at `row` holds `song_id`; an id of 0 is not checked.
bool holds(playlist_row& playlist, int row, std::int64_t song_id)
{
    if (song_id == 0)
        return true;
    if (playlist.songs.at(row).song_id == song_id)
        return true;
    std::printf("   playlist %lli changed: row %i no longer holds song %lli; edit refused\n",
                static_cast<long long>(playlist.playlist_id), row, static_cast<long long>(song_id));
    return false;
}

// The length in bytes of the white space that `text` starts with at `at` (UTF-8), or 0. White
// space is what the interface's text fields count as such: the ASCII blanks and controls \t to
// \r, U+0085, and the space, line and paragraph separators of Unicode.
std::size_t space_at(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned first = byte(at);
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return 1;
    if (first == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0))
        return 2;
    if (first == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) // U+1680
        return 3;
    if (first == 0xE2 && byte(at + 1) == 0x80) {
        const unsigned last = byte(at + 2);
        if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) // U+2000-200A, 2028, 2029, 202F
            return 3;
    }
    if (first == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) // U+205F
        return 3;
    if (first == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) // U+3000
        return 3;
    return 0;
}

std::mutex fault_mutex;
std::function<void()> command_fault;

// Runs the fault a test set, if any.
void run_command_fault()
{
    std::function<void()> fault;
    {
        std::lock_guard lock(fault_mutex);
        fault = command_fault;
    }
    if (fault)
        fault();
}

// The id as the 32-bit first argument of the result signal: its low 32 bits.
int low_bits(std::int64_t id)
{
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(id)));
}

} // namespace

void set_playlist_command_fault(std::function<void()> fault)
{
    std::lock_guard lock(fault_mutex);
    command_fault = std::move(fault);
}

std::string trimmed_playlist_name(const std::string& name)
{
    std::size_t begin = 0;
    while (std::size_t n = space_at(name, begin))
        begin += n;
    // The end is found walking forward: a UTF-8 sequence is read only from its first byte.
    std::size_t end = begin;
    for (std::size_t at = begin; at < name.size();) {
        if (std::size_t n = space_at(name, at)) {
            at += n;
            continue;
        }
        ++at;
        end = at;
    }
    return name.substr(begin, end - begin);
}

// ---- base --------------------------------------------------------------------------------------

playlist_command::playlist_command(int request_tag, const playlist_result_callback& callback, int database_id)
    : sequential_command(database_id, 0), request_tag_(request_tag)
{
    user_edit = true;
    if (callback)
        result_.connect(callback);
}

void playlist_command::execute()
{
    run_command_fault();
    int status = run();
    reported_ = true;
    result_(status, request_tag_);
}

void playlist_command::answer_failed() noexcept
{
    answer_once(reported_, [&] { result_(failed_status(), request_tag_); });
}

// ---- create, rename, delete ------------------------------------------------------------------

create_playlist_command::create_playlist_command(std::string name, int request_tag,
                                                 const playlist_result_callback& callback, int database_id)
    : playlist_command(request_tag, callback, database_id), name_(trimmed_playlist_name(name))
{
}

int create_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    playlist_row row;
    row.playlist_name = name_;
    orm::transaction_guard guard(db);
    // The table's unique name refuses a name that another playlist has.
    bool inserted = guard.began() && db.insert(row, true);
    if (!guard.commit() || !inserted)
        return -1;
    return low_bits(row.playlist_id);
}

rename_playlist_command::rename_playlist_command(std::int64_t playlist_id, std::string new_name,
                                                 int request_tag, const playlist_result_callback& callback,
                                                 int database_id)
    : playlist_command(request_tag, callback, database_id), playlist_id_(playlist_id),
      new_name_(trimmed_playlist_name(new_name))
{
}

int rename_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    // What an edit depends on is read inside its write transaction, so that no other writer
    // can change it in between.
    orm::transaction_guard guard(db);
    if (!guard.began())
        return -2;
    playlist_row row;
    if (!find_playlist(db, playlist_id_, row))
        return -1;
    row.playlist_name = new_name_;
    bool updated = db.update(row);
    if (!guard.commit() || !updated)
        return -2;
    return 0;
}

delete_playlist_command::delete_playlist_command(std::int64_t playlist_id, int request_tag,
                                                 const playlist_result_callback& callback, int database_id)
    : playlist_command(request_tag, callback, database_id), playlist_id_(playlist_id)
{
}

int delete_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    playlist_row row;
    row.playlist_id = playlist_id_;
    orm::transaction_guard guard(db);
    // The join-table rows go with the playlist (foreign key cascade).
    bool removed = guard.began() && db.remove(row);
    if (!guard.commit() || !removed)
        return -1;
    return low_bits(playlist_id_);
}

// ---- song lists ----------------------------------------------------------------------------------

insert_songs_to_playlist_command::insert_songs_to_playlist_command(std::vector<std::int64_t> song_ids,
                                                                   int row, std::int64_t playlist_id,
                                                                   int request_tag,
                                                                   const playlist_result_callback& callback,
                                                                   int database_id)
    : playlist_command(request_tag, callback, database_id), song_ids_(std::move(song_ids)), row_(row),
      playlist_id_(playlist_id)
{
}

insert_songs_to_playlist_command::insert_songs_to_playlist_command(std::vector<std::int64_t> song_ids,
                                                                   playlist_entry at, std::int64_t playlist_id,
                                                                   int request_tag,
                                                                   const playlist_result_callback& callback,
                                                                   int database_id)
    : insert_songs_to_playlist_command(std::move(song_ids), at.row, playlist_id, request_tag, callback, database_id)
{
    song_at_row_ = at.row < 0 ? 0 : at.song_id;
}

int insert_songs_to_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    orm::transaction_guard guard(db);
    if (!guard.began())
        return -3;
    playlist_row playlist;
    if (!find_playlist(db, playlist_id_, playlist))
        return -1;
    const int n = playlist.playlist_song_count;
    if (n > 0 && row_ >= n)
        return -2;
    if (song_at_row_ != 0 && row_ >= 0) {
        // The entry the songs go before must still stand where the caller saw it.
        if (n == 0 || !load_all_entries(playlist) || row_ >= playlist.songs.size() ||
            !holds(playlist, row_, song_at_row_))
            return -2;
    }
    if (song_ids_.empty())
        return 0;
    // An empty playlist takes any row as an append, so that its positions start at 1.
    int order = n == 0 ? -1 : stored_order(row_);
    int status = 0;
    for (std::int64_t id : song_ids_) {
        if (!insert_entry(playlist, id, order)) {
            status = -3;
            break;
        }
        if (order > 0)
            ++order;
    }
    if (!guard.commit())
        return -3;
    return status;
}

remove_songs_from_playlist_command::remove_songs_from_playlist_command(
    std::vector<int> rows, std::int64_t playlist_id, int request_tag,
    const playlist_result_callback& callback, int database_id)
    : playlist_command(request_tag, callback, database_id), rows_(std::move(rows)), playlist_id_(playlist_id)
{
}

remove_songs_from_playlist_command::remove_songs_from_playlist_command(const std::vector<playlist_entry>& entries,
                                                                       std::int64_t playlist_id, int request_tag,
                                                                       const playlist_result_callback& callback,
                                                                       int database_id)
    : playlist_command(request_tag, callback, database_id), playlist_id_(playlist_id)
{
    // An entry named twice is removed once.
    for (const playlist_entry& entry : entries) {
        if (std::find(rows_.begin(), rows_.end(), entry.row) != rows_.end())
            continue;
        rows_.push_back(entry.row);
        songs_.push_back(entry.song_id);
    }
}

int remove_songs_from_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    orm::transaction_guard guard(db);
    if (!guard.began())
        return -2;
    playlist_row playlist;
    if (!find_playlist(db, playlist_id_, playlist))
        return -1;
    if (rows_.empty())
        return 0;
    if (!load_all_entries(playlist))
        return -2;
    // Removed from the last row to the first, so that the rows not yet removed still name
    // the same entries. The window shrinks by one per removal: the k-th removal (counted
    // from the last row) must name a row below size - k, or the request is refused whole.
    std::vector<int> rows = rows_;
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    const int size = playlist.songs.size();
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k] < 0 || rows[k] >= size - static_cast<int>(k))
            return -2;
    // Each row must still hold the song the caller saw there.
    for (std::size_t i = 0; i < songs_.size(); ++i)
        if (!holds(playlist, rows_[i], songs_[i]))
            return -2;

    int status = 0;
    for (int row : rows) {
        if (!playlist.songs.remove(row)) {
            status = -2;
            break;
        }
    }
    if (!guard.commit())
        return -2;
    return status;
}

change_song_position_in_playlist_command::change_song_position_in_playlist_command(
    std::int64_t playlist_id, int from_row, int to_row, int request_tag,
    const playlist_result_callback& callback, int database_id)
    : playlist_command(request_tag, callback, database_id), playlist_id_(playlist_id), from_row_(from_row),
      to_row_(to_row)
{
}

change_song_position_in_playlist_command::change_song_position_in_playlist_command(
    std::int64_t playlist_id, playlist_entry from, int to_row, int request_tag,
    const playlist_result_callback& callback, int database_id)
    : change_song_position_in_playlist_command(playlist_id, from.row, to_row, request_tag, callback, database_id)
{
    from_song_ = from.song_id;
}

int change_song_position_in_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    // The removal and the re-insert stand or fall together: a move never loses the entry.
    orm::transaction_guard guard(db);
    if (!guard.began())
        return -2;
    playlist_row playlist;
    if (!find_playlist(db, playlist_id_, playlist))
        return -1;
    if (!load_all_entries(playlist) || from_row_ < 0 || from_row_ >= playlist.songs.size() ||
        !holds(playlist, from_row_, from_song_))
        return -2;
    const std::int64_t song_id = playlist.songs.at(from_row_).song_id;

    if (!playlist.songs.remove(from_row_)) {
        guard.rollback();
        return -2;
    }
    const int left = playlist.songs.size();
    const int order = to_row_ >= left ? -1 : stored_order(to_row_);
    if (!insert_entry(playlist, song_id, order)) {
        guard.rollback();
        return -3;
    }
    if (!guard.commit())
        return -3;
    return 0;
}

insert_playlist_command::insert_playlist_command(std::int64_t source_playlist_id, int row,
                                                 std::int64_t target_playlist_id, int request_tag,
                                                 const playlist_result_callback& callback, int database_id)
    : playlist_command(request_tag, callback, database_id), source_playlist_id_(source_playlist_id),
      row_(row), target_playlist_id_(target_playlist_id)
{
}

int insert_playlist_command::run()
{
    orm::dbo& db = connection_for(database_id);
    orm::transaction_guard guard(db);
    if (!guard.began())
        return -2;
    playlist_row source;
    if (!find_playlist(db, source_playlist_id_, source))
        return -1;
    if (source.playlist_song_count == 0)
        return 1;
    playlist_row target;
    if (!find_playlist(db, target_playlist_id_, target))
        return 0;
    if (!load_all_entries(source))
        return -2;
    // A row past the target's last song appends, so that its positions stay dense.
    int order = row_ >= target.playlist_song_count ? -1 : stored_order(row_);

    int status = 0;
    // The source was read whole before the first insert, so copying a playlist into itself
    // copies what it held.
    for (std::int32_t i = 0; i < source.songs.size(); ++i) {
        if (!insert_entry(target, source.songs.at(i).song_id, order)) {
            status = -2;
            break;
        }
        if (order > 0)
            ++order;
    }
    if (!guard.commit())
        return -2;
    return status;
}

} // namespace core2
