/*
 * Turns the service's lists of online peers into requests to the p2p engine, and applies to the
 * library what peers send back. The request builders compose resource strings from a user's last
 * merged position or a song's server id and hash; the execute methods pass the result to post and
 * then free the service answer. Received files take the other path: a diff is merged and removed,
 * a song file is renamed and its row updated in one transaction. Both receiving commands report
 * through synchronization_manager and keep an answered_ flag, so that answer_failed does not
 * report twice.
 */
#include "core/sync/peer_sync_commands.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/song_hash.h"
#include "core/import/song_tags.h"
#include "core/service/service_links.h"
#include "core/sync/merger.h"
#include "core/sync/p2p_manager.h"
#include "core/sync/synchronization_manager.h"
#include "database/library/tables.h"
#include "database/orm/sqlite.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace core2 {

namespace {

orm::dbo& library(int database_id)
{
    return *dbo_manager::instance().dbo(database_id);
}

// The error_code overload keeps a failed removal from throwing filesystem_error, which the
// merge_db_command destructor and the noexcept answer_failed rely on.
void remove_file(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

bool file_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// The last element of a path written by any system ("a/b/c.mp3", "C:\\x\\c.mp3"), reduced to
// characters that are safe in a file name.
std::string bare_name(const std::string& file_name)
{
    const std::size_t cut = file_name.find_last_of("/\\");
    std::string name = cut == std::string::npos ? file_name : file_name.substr(cut + 1);
    // Bytes are replaced one for one, so the length stays the same. The unsigned cast keeps UTF-8
    // bytes of 0x80 and above from turning negative and passing the u < 0x20 test.
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
            c = '_';
    }
    return name;
}

void post(p2p_request& request, const char* name)
{
    p2p_manager::instance().post_request(request);
    std::printf("%s::execute res_id = %s\n", name, request.kind.c_str());
}

} // namespace

// A failed prepare, a failed step and a missing row all give 0, so a position that cannot be read
// looks like that of a user never merged before.
std::int64_t last_remote_sync(orm::dbo& db, const std::string& user_id)
{
    orm::statement st(db.connection(), "SELECT sp_last_sync_remote FROM sync_points WHERE sp_name = ?");
    if (!st.is_prepared())
        return 0;
    st.bind_string(1, user_id);
    return st.step() == SQLITE_ROW ? st.column_int64(0) : 0;
}

// Casts the service's numbers to the engine's field widths: ports keep their low 16 bits, and
// private addresses after the fourth are dropped.
p2p_peer_entry peer_entry_of(const peer_json_t& peer)
{
    p2p_peer_entry entry;
    entry.public_address = static_cast<std::uint32_t>(peer.publicAddress);
    entry.public_port = static_cast<std::uint16_t>(peer.publicPort & 0xffff);
    for (std::size_t i = 0; i < 4 && i < peer.privateAddresses.size(); ++i)
        entry.private_addresses[i] = static_cast<std::uint32_t>(peer.privateAddresses[i]);
    entry.private_port = static_cast<std::uint16_t>(peer.privatePort & 0xffff);
    std::copy_n(peer.userId.begin(), std::min(peer.userId.size(), sizeof(entry.hole_punch_id)), entry.hole_punch_id);
    return entry;
}

namespace {

// Names a diff by the position last merged from this user: a stored 42 gives "d*sp42", no stored
// row gives "d*sp0".
std::string diff_resource(orm::dbo& db, const std::string& user_id)
{
    char text[48];
    std::snprintf(text, sizeof(text), "d*sp%lli", static_cast<long long>(last_remote_sync(db, user_id)));
    return text;
}

} // namespace

// Takes ownership of the raw response pointer, so the caller must not delete it afterwards.
start_sync_command::start_sync_command(get_account_online_peers_response* response, int database_id)
    : sequential_command(database_id, 0), response_(response)
{
}

start_sync_command::~start_sync_command() = default;

sync_request start_sync_request(const get_account_online_peers_response& answer, orm::dbo& db)
{
    sync_request request;
    request.session_id = answer.p2pSessionId;
    for (const peer_json_t& peer : answer.peers) {
        const std::string id = diff_resource(db, peer.userId) + ";rd";
        std::printf("   res_id = %s\n", id.c_str());
        request.add(id, peer_entry_of(peer));
    }
    return request;
}

// The askers form the outer loop, which makes the resources follow the order of asking. An asker
// who is not in the online list is passed over, so the request can end up with no resources;
// sync_with_command checks for that before it posts.
sync_request sync_with_request(const get_account_online_peers_response& answer, const std::vector<std::string>& asked,
                               orm::dbo& db)
{
    sync_request request;
    request.session_id = answer.p2pSessionId;
    for (const std::string& user : asked)
        for (const peer_json_t& peer : answer.peers)
            if (peer.userId == user) {
                std::printf("   peer %s\n", peer.userId.c_str());
                request.add(diff_resource(db, peer.userId), peer_entry_of(peer));
            }
    return request;
}

sync_request sync_from_request(const get_account_online_peers_response& answer)
{
    sync_request request;
    request.session_id = answer.p2pSessionId;
    for (const peer_json_t& peer : answer.peers) {
        std::printf("   res_id = %s\n", "rd");
        request.add("rd", peer_entry_of(peer));
    }
    return request;
}

// The id is built once for all peers of the answer. Server id "77" with hash "-5" gives
// "s*si77*h-5"; an empty hash leaves out the "*h" part.
get_song_request song_request(const get_song_peers_response& answer, const std::string& server_id,
                              const std::string& hash)
{
    get_song_request request;
    request.session_id = answer.p2pSessionId;
    std::string id = "s*si" + server_id;
    if (!hash.empty())
        id += "*h" + hash;
    for (const peer_json_t& peer : answer.peers) {
        std::printf("   res_id = %s\n", id.c_str());
        request.add(id, peer_entry_of(peer));
    }
    return request;
}

// The answer is freed at the end, so execute must run only once per command: a second run would
// dereference a null pointer.
void start_sync_command::execute()
{
    sync_request request = start_sync_request(*response_, library(database_id));
    post(request, "start_sync_command");
    response_.reset();
}

sync_with_command::sync_with_command(get_account_online_peers_response* response, int database_id)
    : sequential_command(database_id, 0), response_(response)
{
}

sync_with_command::~sync_with_command() = default;

void sync_with_command::execute()
{
    // Taking the list also empties it, so a second queued command does not serve the same askers
    // again, and names added after this point wait for a later one.
    const std::vector<std::string> asked = synchronization_manager::instance().take_sync_peers();
    if (asked.empty()) {
        response_.reset();
        return;
    }
    std::printf("   sync requested by %lu peers\n", static_cast<unsigned long>(asked.size()));
    sync_request request = sync_with_request(*response_, asked, library(database_id));
    if (!request.resources.empty())
        post(request, "sync_with_command");
    response_.reset();
}

sync_from_command::sync_from_command(get_account_online_peers_response* response, int database_id)
    : sequential_command(database_id, 0), response_(response)
{
}

sync_from_command::~sync_from_command() = default;

void sync_from_command::execute()
{
    sync_request request = sync_from_request(*response_);
    post(request, "sync_from_command");
    response_.reset();
}

get_song_command::get_song_command(get_song_peers_response* response, std::string server_id, std::string hash,
                                   int database_id)
    : sequential_command(database_id, 0), response_(response), server_id_(std::move(server_id)),
      hash_(std::move(hash))
{
}

get_song_command::~get_song_command() = default;

void get_song_command::execute()
{
    get_song_request request = song_request(*response_, server_id_, hash_);
    post(request, "get_song_command");
    response_.reset();
}

merge_db_command::merge_db_command(fs::path file, int database_id)
    : sequential_command(database_id, 0), file_(std::move(file))
{
    // The merge is one transaction on the library, and its marks move only with it: cut short
    // at a quit, it leaves the library as it was, and the next sync asks for the same changes
    // and merges them again.
    interruptible_at_stop = true;
}

// Covers a command destroyed without having run, or one whose merge threw: the received diff is
// still deleted.
merge_db_command::~merge_db_command()
{
    if (file_exists(file_))
        remove_file(file_);
}

void merge_db_command::execute()
{
    std::printf("   sync: start merge...\n");
    bool merged = false;
    {
        // The source and the merger live in this inner block so that both are destroyed before the
        // received file is removed and the result is told.
        orm::proxied_dbo<orm::sqlite_copy_proxy> source(-1, file_.string(),
                                                        settings_store::instance().get("db_print_debug_info") == "true",
                                                        30000);
        sync_manager::merger merger(source, library(database_id), [this] { return stop_requested.load(); });
        merged = merger.merge();
        if (merged) {
            std::printf("   sync: merge end\n");
            // These files go only after merge has returned true; a file removed earlier could not
            // be brought back if the merge then failed.
            for (const std::string& deleted : merger.deleted_files())
                if (file_exists(deleted))
                    remove_file(deleted);
        } else {
            std::printf("   sync: merge failed\n");
        }
    }
    if (file_exists(file_))
        remove_file(file_);
    // The sync's end: 0 once the merge has committed, -1 when it did not.
    answered_ = true;
    synchronization_manager::instance().notify_sync(merged ? 0 : -1);
}

// Reports -1 when execute ended before telling a result. The flag is set ahead of the notification
// here and in execute, so a receiver that throws does not cause a second report. Exceptions stop
// here because one leaving a noexcept function ends the process.
void merge_db_command::answer_failed() noexcept
{
    if (answered_)
        return;
    answered_ = true;
    try {
        synchronization_manager::instance().notify_sync(-1);
    } catch (...) {
    }
}

add_song_command::add_song_command(fs::path file, std::string server_id, int database_id)
    : sequential_command(database_id, 0), file_(std::move(file)), server_id_(std::move(server_id))
{
}

namespace {

// The longest file name the folder's file system takes, in bytes.
std::size_t name_limit(const fs::path& folder)
{
    // pathconf gives -1 both on failure and when there is no fixed limit; 255 is used in either
    // case.
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// The text cut to at most `bytes` bytes, where a UTF-8 character begins.
std::string utf8_prefix(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    // text[cut] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character and moves back: "aé" cut to 2 bytes finds the second byte of "é" at index 2, steps
    // back to 1 and leaves "a".
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// Anything at all is at the path, a dangling link too, or the path cannot be looked at.
bool name_taken(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The stem a received song is stored under when its own has nothing to show.
const char* const stand_in_stem = "song";

// Something other than dots and spaces: a stem that can be seen in a list of files.
bool visible(const std::string& stem)
{
    return stem.find_first_not_of(". ") != std::string::npos;
}

} // namespace

// Tries the plain name first and then numbered ones. It only looks and creates nothing; moving a
// file to the result is up to the caller.
fs::path unique_file_in(const fs::path& folder, const std::string& file_name)
{
    const std::string name = bare_name(file_name);
    const std::size_t limit = name_limit(folder);
    // The extension stays whole and the stem is shortened to make room; an "extension" too
    // long to be one (a dot inside a title) counts as part of the stem, and so does a
    // last dot with nothing after it.
    std::string stem = name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    // With a limit of 255 an extension may take 127 bytes including its dot. "a.b.mp3" splits at
    // the last dot into "a.b" and ".mp3".
    if (dot != std::string::npos && dot + 1 < name.size() && name.size() - dot <= limit / 2) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // A leading dot would hide the file.
    stem.erase(0, stem.find_first_not_of('.'));
    auto fitted = [&](const std::string& suffix) {
        // The stem gets the bytes that suffix and extension leave: with a limit of 255, " (1)" and
        // ".mp3" take 8 and 247 remain. The min keeps the unsigned subtraction from wrapping
        // around.
        const std::size_t room = limit - std::min(limit, suffix.size() + extension.size());
        std::string shown = utf8_prefix(stem, room);
        // A cut that ends in dots or spaces leaves them out.
        if (shown.size() < stem.size())
            shown.erase(shown.find_last_not_of(". ") + 1);
        if (!visible(shown))
            shown = utf8_prefix(stand_in_stem, room);
        return folder / (shown + suffix + extension);
    };
    fs::path candidate = fitted("");
    // A folder whose names cannot be looked at has no free one: the loop ends.
    for (int n = 1; name_taken(candidate); ++n) {
        // The suffixes " (1)" to " (9999)" have all been tried by now, so the caller must be ready
        // for an empty path.
        if (n > 9999)
            return {};
        candidate = fitted(" (" + std::to_string(n) + ")");
    }
    return candidate;
}

void add_song_command::answer(int status, std::int64_t song_id)
{
    answered_ = true;
    synchronization_manager::instance().notify_get_song(status, song_id);
}

// The commit is the dividing line, marked by adopted_: before it the file is still the command's
// to delete, after it a library row points at the file and it has to stay.
void add_song_command::answer_failed() noexcept
{
    try {
        if (!adopted_) {
            // The song stays remote; the received file is given up.
            std::error_code ec;
            // A file already renamed first returns to its received name and is removed from there;
            // if that rename fails, ec is set and the removal is skipped.
            if (!moved_to_.empty())
                fs::rename(moved_to_, file_, ec);
            if (!ec)
                remove_file(file_);
        }
        if (!answered_)
            answer(adopted_ ? 0 : -2, song_id_);
    } catch (...) {
    }
}

// Picks the first waiting row with this server id whose content hash matches the received file,
// renames the file, then points the row at it in one transaction. The rename comes before the
// database write, so a failure in between has to undo it.
void add_song_command::execute()
{
    std::printf("add_song_command::execute\n");
    orm::dbo& db = library(database_id);
    orm::statement st(db.connection(), "SELECT song_id, song_filename, song_content_hash, song_sp_id FROM songs "
                                       "WHERE song_server_id = ? ORDER BY song_id");
    if (!st.is_prepared()) {
        std::printf("   select failed\n");
        answer(-2, -1);
        return;
    }
    st.bind_string(1, server_id_);
    struct candidate
    {
        std::int64_t id;
        std::string file_name;
        std::int32_t hash;
        bool synced;
    };
    std::vector<candidate> rows;
    while (st.step() == SQLITE_ROW) {
        candidate row;
        row.id = st.column_int64(0);
        st.get_string(1, row.file_name);
        // Going through 32 unsigned bits makes a hash stored as 4294967291 and one stored as -5
        // both compare as -5, the same type as file_hash.
        row.hash = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.column_int64(2)));
        // A non-NULL song_sp_id marks a song still waiting for its file; adopting the file sets it
        // to NULL.
        row.synced = st.column_type(3) != SQLITE_NULL;
        rows.push_back(std::move(row));
    }
    // A loop that ended on anything but SQLITE_DONE may have seen only some of the rows, so
    // nothing is chosen from them.
    if (st.result_code() != SQLITE_DONE) {
        std::printf("   select failed\n");
        answer(-2, -1);
        return;
    }
    std::printf("   s.size = %lu\n", static_cast<unsigned long>(rows.size()));
    // The song a failure names: the first one waiting for the file, until one takes it.
    for (const candidate& row : rows)
        if (row.synced) {
            song_id_ = row.id;
            break;
        }
    const auto file_hash = static_cast<std::int32_t>(get_song_hash(file_.string()));

    for (const candidate& row : rows) {
        if (!row.synced) {
            std::printf("    sync point is NULL\n");
            continue;
        }
        if (row.hash != file_hash) {
            std::printf("   hash is different\n");
            continue;
        }
        song_id_ = row.id;
        // The target lies in the received file's own folder, so the move is a rename within one
        // directory.
        const fs::path target = unique_file_in(file_.parent_path(), row.file_name);
        std::error_code ec;
        // No free name gets an error code of its own, which sends it down the same failure path as
        // a failed rename.
        if (target.empty())
            ec = std::make_error_code(std::errc::file_exists);
        else
            fs::rename(file_, target, ec);
        std::printf("    file: %s\n", file_.string().c_str());
        std::printf("    new: %s\n", target.string().c_str());
        if (ec) {
            // The song stays remote; the received file is given up.
            std::printf("   move failed: %s\n", ec.message().c_str());
            remove_file(file_);
            answer(-2, row.id);
            return;
        }
        // Recorded at once, so that answer_failed can find the file if a later step throws.
        moved_to_ = target;
        std::string artwork;
        extract_artwork(target.string(), artwork);

        orm::transaction_guard guard(db);
        bool updated = guard.began();
        std::int64_t artwork_id = 0;
        if (updated && !artwork.empty()) {
            orm::statement insert(db.connection(), "INSERT INTO artworks (artwork_filename) VALUES (?)");
            insert.bind_string(1, artwork);
            updated = insert.step() == SQLITE_DONE;
            // Has to follow the insert directly, since SQLite returns the latest insert on this
            // connection and another one in between would replace it.
            artwork_id = sqlite3_last_insert_rowid(db.connection().handle());
        }
        if (updated) {
            orm::statement update(db.connection(),
                                  artwork.empty()
                                      ? "UPDATE songs SET song_filename = ?, song_sp_id = NULL WHERE song_id = ?"
                                      : "UPDATE songs SET song_filename = ?, song_sp_id = NULL, song_artwork_id = ? "
                                        "WHERE song_id = ?");
            // The index keeps the bindings in step with the SQL chosen above: the song id is
            // parameter 3 with artwork and parameter 2 without.
            int index = 1;
            update.bind_string(index++, target.string());
            if (!artwork.empty())
                update.bind_int64(index++, artwork_id);
            update.bind_int64(index, row.id);
            // Exactly one changed row is required; 0 means the song is gone since it was read, and
            // the move is then undone.
            updated = update.step() == SQLITE_DONE && sqlite3_changes(db.connection().handle()) == 1;
        }
        updated = updated && guard.commit();
        if (!updated) {
            guard.rollback();
            std::printf("   update failed\n");
            // The file goes back to its received name so that nothing points at a moved file.
            fs::rename(target, file_, ec);
            moved_to_.clear();
            answer(-2, row.id);
            return;
        }
        // Set only once the commit has succeeded; from here answer_failed would report 0 and leave
        // the file alone.
        adopted_ = true;
        moved_to_.clear();
        if (artwork.empty()) {
            const service_links& links = service_links::instance();
            if (links.queue_song_artwork || links.request_artworks) {
                song_row song;
                orm::statement read(db.connection(), "SELECT * FROM songs WHERE song_id = ?");
                read.bind_int64(1, row.id);
                if (links.queue_song_artwork && db.fetch(read, song, false))
                    links.queue_song_artwork(song);
                if (links.request_artworks)
                    links.request_artworks(0);
            }
        }
        answer(0, row.id);
        const service_links& links = service_links::instance();
        if (links.refresh_mood_map) {
            std::vector<std::string> ids;
            // The commit came first, so this list of local songs already includes the one just
            // adopted.
            orm::statement local(db.connection(),
                                 "SELECT song_server_id FROM songs WHERE song_server_id NOTNULL AND song_sp_id ISNULL");
            while (local.step() == SQLITE_ROW) {
                std::string id;
                local.get_string(0, id);
                ids.push_back(id);
            }
            links.refresh_mood_map(ids);
        }
        // One file serves one row: further rows with the same server id and hash are left waiting.
        return;
    }
    // No row takes the file: the song still waiting for it is reported, so that it is no
    // longer shown as on its way.
    answer(-2, song_id_);
}

// Any nonzero code becomes 1, so receivers learn that there was an error but not which one.
p2p_error_command::p2p_error_command(int code) : sequential_command(0, 0), flag_(code != 0)
{
}

void p2p_error_command::execute()
{
    std::printf("p2p_error_command::execute\n");
    synchronization_manager::instance().notify_p2p(flag_ ? 1 : 0);
}

} // namespace core2
