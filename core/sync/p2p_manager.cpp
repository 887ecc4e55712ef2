/*
 * Serves library diffs and song files to peers and stores what peers send until it is merged or
 * added. post_request hands a session to the engine, which calls back: feed and end_serving do the
 * work for served resources, save and report_status for received ones, each wrapped so that an
 * exception becomes a logged failure. They share one p2p_request_data per transfer through the
 * engine's user-data slot: feed or save makes it, end_serving or report_status frees it. lock_
 * guards the engine pointer. The engine's life runs init, start, shutdown; after a shutdown, start
 * does nothing until init makes another engine.
 */
#include "core/sync/p2p_manager.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/service_links.h"
#include "core/sync/db_diff.h"
#include "core/sync/peer_sync_commands.h"
#include "core/sync/synchronization_manager.h"
#include "database/orm/sqlite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <cstdio>

#include <sqlite3.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace core2 {

namespace {

// Text from a peer as it may appear in a log line.
std::string printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return out;
}

// Ids that name files under the p2p folder: letters, digits, '-' and '_' only.
bool is_safe_name(const std::string& text)
{
    if (text.empty() || text.size() > 128)
        return false;
    // Dots and slashes fail here, so an accepted name can neither leave the folder it is put in
    // nor blur the dots that separate the parts of a file name.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool starts_with(const std::string& text, const char* prefix)
{
    // rfind with position 0 tries the very start only, so a long text is not searched through.
    return text.rfind(prefix, 0) == 0;
}

// Accepts the text only if the number runs to its end: "12" gives 12, while "", "12x" and a number
// too large for 64 bits are refused. On false, value is left as it was.
bool read_int64(const std::string& text, std::int64_t& value)
{
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look too large.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return false;
    value = v;
    return true;
}

bool read_int32(const std::string& text, std::int32_t& value)
{
    std::int64_t v = 0;
    // The range is tested on the 64-bit value before the narrowing: 2147483647 passes, 2147483648
    // is refused instead of wrapping to a negative number.
    if (!read_int64(text, v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

// Logs each token joined again with "*", then its parts one by one: "d*sp12" prints as one token
// line followed by the parts "d" and "sp12".
void print_tokens(const p2p_resource_tokens& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string joined;
        for (std::size_t j = 0; j < tokens[i].size(); ++j)
            joined += (j ? "*" : "") + tokens[i][j];
        std::printf("token [ %ld ] = %s\n", static_cast<long>(i), printable(joined).c_str());
        for (std::size_t j = 0; j < tokens[i].size(); ++j)
            std::printf("   command [ %ld ][ %ld ] = %s\n", static_cast<long>(i), static_cast<long>(j),
                        printable(tokens[i][j]).c_str());
    }
}

std::string id_text(const std::uint8_t* id, std::uint8_t length)
{
    // The id comes as counted bytes, so the length decides where it ends and no terminating zero
    // is expected.
    return std::string(reinterpret_cast<const char*>(id), length);
}

bool file_exists(const fs::path& path)
{
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as absent.
    return fs::exists(path, ec);
}

void remove_file(const fs::path& path)
{
    std::error_code ec;
    // Removing an absent file is no error here, and a failed removal is ignored, so callers need
    // not check first.
    fs::remove(path, ec);
}

// Writes the library's diff since `since_text` for one requester: 1 something to send, 0
// nothing changed, -1 a failure.
int prepare_db_file(const std::string& requester, const std::string& since_text, p2p_request_data& data)
{
    std::int64_t since = 0;
    // The position is the text after "sp": "d*sp12" arrives here as "12". An empty text, "-1" and
    // "12x" all end as a failure.
    if (!read_int64(since_text, since) || since < 0) {
        std::printf("   ERROR: feeder: wrong position: %s\n", printable(since_text).c_str());
        return -1;
    }
    std::printf("   feeder: db file requested, create one\n");
    // The requester's id becomes part of a file name in served_diff_path, so it is checked before
    // the path is built.
    if (!is_safe_name(requester))
        return -1;
    const fs::path path = p2p_manager::served_diff_path(requester);
    data.state = p2p_request_data::sending_db;
    // The serial in the name starts again with each process, so a file left by an earlier run can
    // bear this very name; it goes before the diff is written.
    remove_file(path);
    std::printf("   feeder: diff db file from %s to %s\n", settings_store::instance().get("db_file_name").c_str(),
                path.string().c_str());
    const int result = sync_manager::db_diff(*dbo_manager::instance().dbo(0), path.string(), since, true);
    std::printf("   sync_manager::db_diff: %i\n", result);
    if (result < 0) {
        remove_file(path);
        return -1;
    }
    // With nothing changed the file is removed here, because file_path stays empty and end_serving
    // removes only a file whose path was recorded.
    if (result == 0) {
        remove_file(path);
        return 0;
    }
    // Recording the path marks the resource as ready: from now on feed goes straight to reading
    // the file, and end_serving removes it.
    data.file_path = path;
    return 1;
}

// Finds the file of a song by server id and, if one is given, by hash; an empty hash text matches
// whatever is stored. Rows are tried in song_id order and the first whose file can be served wins,
// so a row with a missing file does not hide a later one.
bool find_song_file(const std::string& server_id, const std::string& hash_text, p2p_request_data& data)
{
    std::int32_t hash = 0;
    const bool any_hash = hash_text.empty();
    if (!any_hash && !read_int32(hash_text, hash))
        return false;
    orm::dbo& db = *dbo_manager::instance().dbo(0);
    orm::statement st(db.connection(), "SELECT song_filename, song_content_hash FROM songs "
                                       "WHERE song_server_id = ? AND song_sp_id ISNULL ORDER BY song_id");
    if (!st.is_prepared())
        return false;
    st.bind_string(1, server_id);
    while (st.step() == SQLITE_ROW) {
        // The column is read as 64 bits and cut to its low 32 before comparing, so a hash stored
        // unsigned as 4294967295 equals a requested -1.
        const auto stored = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.column_int64(1)));
        if (!any_hash && stored != hash)
            continue;
        std::string file;
        st.get_string(0, file);
        // Only a regular file (no link, no folder) that the library holds is served.
        std::error_code ec;
        if (file.empty() || !fs::is_regular_file(fs::symlink_status(file, ec)))
            continue;
        data.file_path = fs::path(file);
        data.state = p2p_request_data::song;
        std::printf("   feeder: song file = %s\n", file.c_str());
        return true;
    }
    return false;
}

// Reads one chunk at the given offset, opening the file at the first call and keeping it open for
// the next ones. A true result with nothing produced means no bytes at that offset. For a 100-byte
// file, a request for 50 bytes at offset 90 produces 10 if the chunk limit allows, and one at
// offset 100 produces 0. The caller must have set *produced to 0, since it is written only after a
// successful seek.
bool serve(p2p_request_data& data, std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length,
           std::uint32_t* produced)
{
    std::fstream& in = data.stream;
    if (!in.is_open()) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(data.file_path, ec))) {
            std::printf("   ERROR: feeder: no such file %s\n", data.file_path.string().c_str());
            return false;
        }
        in.open(data.file_path, std::ios::binary | std::ios::in);
        if (!in) {
            std::printf("   ERROR: feeder: opening file %s failed\n", data.file_path.string().c_str());
            return false;
        }
    }
    // Past the end, or after an earlier short read, the read below gives nothing.
    in.clear();
    // A short read leaves the fail bit set, and seekg does nothing while it is set. Clearing the
    // stream first is what lets an earlier offset be read again once the end has been reached.
    if (in.seekg(offset)) {
        const std::uint32_t wanted = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(p2p_chunk_size));
        in.read(reinterpret_cast<char*>(buffer), wanted);
        *produced = static_cast<std::uint32_t>(in.gcount());
    }
    return true;
}

// The "s" token's server id and hash parts (hash empty when left out); false when a part is
// neither.
bool song_parts(const std::vector<std::string>& parts, std::string& server_id, std::string& hash, bool& has_id)
{
    has_id = false;
    // Part 0 is the command itself, so the search starts at 1. The parts may come in either order,
    // and a repeated one overwrites the earlier: "s*si42*h-7" gives the id "42" and the hash "-7".
    // A bare "si" sets has_id with an empty id.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (starts_with(parts[i], "si")) {
            server_id = parts[i].substr(2);
            has_id = true;
        } else if (starts_with(parts[i], "h")) {
            hash = parts[i].substr(1);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

bool p2p_request::add(const std::string& resource_id, const p2p_peer_entry& peer)
{
    // Only resources is measured: both lists grow together here, so entry i of one belongs to
    // entry i of the other and their sizes stay equal while entries come through this method.
    if (resources.size() >= static_cast<std::size_t>(p2p_max_resources) || resource_id.empty() ||
        resource_id.size() > p2p_max_resource_id)
        return false;
    p2p_resource_entry entry;
    // Only the id's own bytes are copied, without a terminating zero; length tells where it ends.
    std::memcpy(entry.id, resource_id.data(), resource_id.size());
    entry.length = static_cast<std::uint8_t>(resource_id.size());
    resources.push_back(entry);
    peers.push_back(peer);
    return true;
}

p2p_request_data::p2p_request_data()
{
    std::printf("p2p_request_data\n");
}

p2p_request_data::~p2p_request_data()
{
    std::printf("~p2p_request_data\n");
}

// Empty pieces are kept, so "d*sp12;rd" gives {"d","sp12"} and {"rd"}, and "d;" gives {"d"} and
// {""}. A non-empty id therefore yields at least one token, and each token has at least one part,
// which may be empty: callers have to test parts[0] before using it as a command.
p2p_resource_tokens split_resource_id(const std::string& id)
{
    p2p_resource_tokens tokens;
    if (id.empty())
        return tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = id.find(';', start);
        const std::string token = id.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::vector<std::string> parts;
        std::size_t p = 0;
        while (true) {
            const std::size_t q = token.find('*', p);
            parts.push_back(token.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos)
                break;
            p = q + 1;
        }
        tokens.push_back(std::move(parts));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return tokens;
}

namespace {
// Set as the last step of the constructor and cleared as the first step of the destructor, so
// existing() returns neither a manager still being made nor one being torn down. It is atomic
// because it is read without lock_.
std::atomic<p2p_manager*> live_manager{nullptr};
} // namespace

p2p_manager& p2p_manager::instance()
{
    // Made at the first call, in a way that is sound for several threads at once, and destroyed at
    // program exit.
    static p2p_manager manager;
    return manager;
}

p2p_manager* p2p_manager::existing()
{
    return live_manager.load();
}

p2p_manager::p2p_manager()
{
    // What the engine's callbacks reach is made first, so that it outlives this manager,
    // whose destructor stops the engine at exit.
    synchronization_manager::instance();
    async_queue::instance();
    communication_manager::instance();
    // The settings are read once, at this point; a later change to the server or the ports reaches
    // the engine only through another call of init.
    settings_store& settings = settings_store::instance();
    init(settings.get("p2p_server_name"), static_cast<std::uint16_t>(settings.get_int("p2p_server_port")),
         static_cast<std::uint16_t>(settings.get_int("p2p_port")));
    live_manager.store(this);
}

p2p_manager::~p2p_manager()
{
    // Cleared before the engine is stopped, so that existing() already answers null while the
    // shutdown runs.
    live_manager.store(nullptr);
    shutdown();
}

void p2p_manager::init(const std::string& server_name, std::uint16_t server_port, std::uint16_t local_port,
                       std::function<std::uint64_t()> clock)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A running engine is kept and the new arguments are ignored. One that was made but is not
    // running is replaced, so new arguments and a new user id take effect.
    if (engine_ && p2p_service_is_running(engine_))
        return;
    if (engine_) {
        p2p_service_destroy(engine_);
        // Set to null before the id is checked, so that a refused id leaves no engine instead of a
        // pointer to a destroyed one.
        engine_ = nullptr;
    }
    p2p_set_log_level(p2p_log_warning);
    const std::string user_id = settings_store::instance().get("user_id");
    // The engine takes exactly 32 bytes of id: a shorter or longer one (a store id before
    // sign-in) is no id of the account.
    if (user_id.size() == p2p_id_size && is_safe_name(user_id))
        engine_ = p2p_service_create(server_name.c_str(), server_port, local_port, 1000, 0, 0,
                                     &p2p_manager::resource_transfer_feeder_cb,
                                     &p2p_manager::resource_transfer_finish_cb, user_id.c_str());
    // The engine is not started in init, so the clock is in place before its service runs.
    if (engine_ && clock)
        p2p_service_set_clock(engine_, std::move(clock));
    if (!engine_) {
        std::printf("p2p_manager::init: cannot p2p_service_create\n");
        // init returns nothing, so a missing engine is made known by a command on the queue. The
        // manager itself stays usable: start does nothing and post_request reports -4.
        async_queue::instance().push(new p2p_error_command(-666));
    }
}

void p2p_manager::start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!engine_ || p2p_service_is_running(engine_))
        return;
    // Received files ("db.recv.", "song.recv.") are removed when their transfer ends, so
    // those in the folder before this process's first transfer into it were left by a
    // crash. Their names carry no process id: a folder is swept at its first start only,
    // before any transfer of this process runs.
    static std::set<fs::path> swept;
    const fs::path dir = folder();
    // insert tells whether the folder is new to the set, so a change of "p2p_path" gets the new
    // folder swept once too. The set is shared by all calls and is touched only under lock_.
    if (!dir.empty() && swept.insert(dir).second) {
        std::error_code ec;
        // Both the constructor and increment report through ec, so a folder that is absent or
        // unreadable just ends the loop.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (starts_with(name, "db.recv.") || starts_with(name, "song.recv."))
                remove_file(it->path());
        }
    }
    // Must come after the sweep: once the service runs, save may create files with the very
    // prefixes that the sweep removes.
    p2p_service_start(engine_);
}

void p2p_manager::shutdown()
{
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_locked();
}

// Expects lock_ to be held by the caller. A second call finds no engine and returns at once, so
// both an explicit shutdown and the destructor may run it.
void p2p_manager::shutdown_locked()
{
    if (!engine_)
        return;
    if (p2p_service_is_running(engine_))
        p2p_service_stop(engine_);
    // The engine goes before the folder is swept, because its destruction still runs end_serving
    // for unfinished transfers, which closes their files and removes them by path.
    p2p_service_destroy(engine_);
    engine_ = nullptr;
    // The diffs served to every requester.
    std::error_code ec;
    const fs::path dir = folder();
    if (dir.empty())
        return;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (starts_with(it->path().filename().string(), "db.send."))
            remove_file(it->path());
}

bool p2p_manager::has_engine() const
{
    // init and shutdown replace the pointer, possibly on another thread, so even this plain test
    // takes the lock.
    std::lock_guard<std::mutex> guard(lock_);
    return engine_ != nullptr;
}

bool p2p_manager::is_running() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return engine_ && p2p_service_is_running(engine_);
}

std::uint16_t p2p_manager::local_port() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return engine_ ? p2p_service_local_port(engine_) : 0;
}

// Copies the request into the engine's own session structure and starts it. The outcome of the
// transfer comes later through the callbacks; only a failure to start is told from here: -4
// without an engine, -5 when it is not running, -1 when it refuses the session.
void p2p_manager::post_request(const p2p_request& request)
{
    std::printf("p2p_manager::post_request\n");
    int failure = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!engine_) {
            failure = -4;
        } else if (!p2p_service_is_running(engine_)) {
            failure = -5;
        } else {
            p2p_session_request session;
            // A session id longer than the field is cut to fit; a shorter one fills only the first
            // bytes.
            std::memcpy(session.session_id, request.session_id.data(),
                        std::min(request.session_id.size(), sizeof(session.session_id)));
            session.status = &p2p_manager::resource_transfer_status_cb;
            session.saver = &p2p_manager::resource_transfer_saver_cb;
            // The request's lists are public and can be filled without add, so the count is
            // limited again to what the session's array holds; entries beyond it are not sent.
            session.resource_count = static_cast<int>(std::min<std::size_t>(request.resources.size(), p2p_max_resources));
            for (int i = 0; i < session.resource_count; ++i)
                session.resources[i] = request.resources[static_cast<std::size_t>(i)];
            session.peer_count = static_cast<int>(std::min<std::size_t>(request.peers.size(), p2p_max_peers));
            for (int i = 0; i < session.peer_count; ++i)
                session.peers[i] = request.peers[static_cast<std::size_t>(i)];
            if (!p2p_service_new_session(engine_, session))
                failure = -1;
        }
    }
    // Told only after the lock is released: the mutex is not recursive, so a listener that called
    // back into this manager while it was held would block itself.
    if (failure)
        synchronization_manager::instance().notify_p2p(failure);
}

fs::path p2p_manager::folder()
{
    // Read from the settings at each call, so nothing here remembers an earlier folder. An empty
    // setting gives an empty path, which start and shutdown_locked skip.
    return fs::path(settings_store::instance().get("p2p_path"));
}

fs::path p2p_manager::served_diff_path(const std::string& requester_id)
{
    // Two sessions of one requester at once get files of their own too.
    static std::atomic<std::uint64_t> serial{0};
    // Requester "abc" gets "db.send.abc.1", then "db.send.abc.2" if no other diff was named in
    // between, since the counter is common to all requesters. The prefix is what shutdown_locked
    // looks for.
    return folder() / ("db.send." + requester_id + "." + std::to_string(++serial));
}

// Runs in two phases. While no file is known, it parses the id and carries out its tokens; once
// one has set file_path, each call only reads a chunk. A token that fails ends the call, so those
// after it are not run. After a refusal the data stays in the slot, to be freed by the callback
// that ends the transfer.
bool p2p_manager::feed(const std::uint8_t* resource_id, std::uint8_t id_length, const char* requester_id,
                       std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length, std::uint32_t* produced,
                       void** user_data)
{
    const std::string id = id_text(resource_id, id_length);
    std::printf("resource_transfer_feeder_cb\n");
    std::printf("   feeder: res_id = %s\n", printable(id).c_str());
    *produced = 0;
    if (id.empty())
        return false;
    auto* data = static_cast<p2p_request_data*>(*user_data);
    // Without this shortcut each further chunk would run the commands again, writing a new diff
    // every time.
    if (data && !data->file_path.empty())
        return serve(*data, buffer, offset, length, produced);

    const p2p_resource_tokens tokens = split_resource_id(id);
    print_tokens(tokens);
    if (tokens.empty()) {
        std::printf("no tokens\n");
        return false;
    }
    if (!data) {
        std::printf("new core2::p2p_request_data\n");
        // Put into the slot before any command runs, so that the object is still found and freed
        // if a command refuses or throws.
        data = new p2p_request_data;
        data->user_id = requester_id;
        *user_data = data;
    }
    // One resource sends one file, and the first token that yields it wins: for "d*sp12;s*si42*h7"
    // the diff is served and the song token skipped.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::vector<std::string>& parts = tokens[i];
        if (parts.empty() || parts[0].empty()) {
            std::printf("no commands\n");
            return false;
        }
        const std::string& command = parts[0];
        if (command == "d") {
            std::printf("   feeder: db file requested\n");
            if (!data->file_path.empty())
                continue;
            if (parts.size() != 2) {
                std::printf("   ERROR: feeder: wrong number of parameters\n");
                return false;
            }
            if (!starts_with(parts[1], "sp")) {
                std::printf("   ERROR: feeder: wrong parameter: %s. expected 'sp'\n", printable(parts[1]).c_str());
                return false;
            }
            // A failure (-1) and an unchanged library (0) look the same to the peer: the resource
            // is refused.
            if (prepare_db_file(data->user_id, parts[1].substr(2), *data) < 1) {
                std::printf("   feeder: nothing to send\n");
                return false;
            }
        } else if (command == "rd") {
            std::printf("   feeder: request to sync with this peer\n");
            std::printf("   try to sync with %s\n", printable(data->user_id).c_str());
            synchronization_manager& sync = synchronization_manager::instance();
            sync.add_sync_peer(data->user_id);
            sync.sync_with_peers();
            // "rd" carries no file. Standing first, it ends the call as refused although the sync
            // has been asked for; after a diff, as in "d*sp12;rd", the loop goes on and the diff
            // is served.
            if (i == 0) {
                std::printf("   feeder: nothing to send\n");
                return false;
            }
        } else if (command == "s") {
            std::printf("   feeder: song file requested\n");
            if (!data->file_path.empty())
                continue;
            // Both the id and the hash part must be present, though the hash may be empty:
            // "s*si42*h" asks for song 42 with whatever hash it has.
            if (parts.size() != 3) {
                std::printf("   ERROR: feeder: wrong number of parameters\n");
                return false;
            }
            std::string server_id, hash;
            bool has_id = false;
            // The count alone does not prove an id: "s*h1*h2" has three parts and none of them is
            // "si".
            if (!song_parts(parts, server_id, hash, has_id) || !has_id) {
                std::printf("   ERROR: feeder: wrong parameter: %s. expected 'si' or 'h'\n",
                            printable(parts[1]).c_str());
                return false;
            }
            if (!find_song_file(server_id, hash, *data)) {
                std::printf("   feeder: nothing to send\n");
                return false;
            }
        } else {
            std::printf("   ERROR: feeder: unknown command: %s\n", printable(command).c_str());
            return false;
        }
    }
    if (data->file_path.empty())
        return false;
    return serve(*data, buffer, offset, length, produced);
}

// The first chunk works out from the id what is arriving and names its file; each chunk then
// writes at its own offset. A failure is remembered in save_failed, which makes report_status
// treat the transfer as failed even if the engine calls it completed.
bool p2p_manager::save(const std::uint8_t* resource_id, std::uint8_t id_length, const char* sender_id,
                       const std::uint8_t* bytes, std::uint32_t offset, std::uint32_t length, void** user_data)
{
    const std::string id = id_text(resource_id, id_length);
    auto* data = static_cast<p2p_request_data*>(*user_data);
    if (!data) {
        data = new p2p_request_data;
        // The state "song" is used for sending and for receiving alike, so this flag is what tells
        // a partial download, which may be deleted, from a song file of the library, which must
        // stay.
        data->receiving = true;
        *user_data = data;
    }
    std::printf("resource_transfer_saver_cb, peer_id = %s\n", printable(sender_id).c_str());
    std::printf("   saver: res_id = %s\n", printable(id).c_str());
    std::printf("   file name = %s\n", data->file_path.string().c_str());
    // Once a chunk is lost the file cannot be whole, so the remaining ones are refused without
    // touching it.
    if (data->save_failed)
        return false;
    if (data->file_path.empty()) {
        data->user_id = sender_id;
        data->state = p2p_request_data::fresh;
        const p2p_resource_tokens tokens = split_resource_id(id);
        print_tokens(tokens);
        if (tokens.empty()) {
            std::printf("no tokens\n");
            data->save_failed = true;
            return false;
        }
        // Every received transfer writes a file of its own: two transfers of one song (one
        // per peer that holds it) or two diffs of one peer may run at once, and the first may
        // be complete and waiting for its command while the next starts.
        static std::atomic<std::uint64_t> received{0};
        std::string file_name;
        bool refused = false;
        // All tokens are looked at before a file is made, and a single bad one refuses the
        // transfer. "rd" is accepted but names no file, so "d*sp12;rd" is stored as a diff while
        // "rd" alone is refused below.
        for (const std::vector<std::string>& parts : tokens) {
            if (parts.empty() || parts[0].empty()) {
                std::printf("no commands\n");
                refused = true;
                break;
            }
            if (parts[0] == "d") {
                std::printf("   saver: db file requested\n");
                // The sender's id goes into the file name, so it has to pass the same check as a
                // requester's.
                if (!is_safe_name(data->user_id)) {
                    refused = true;
                    break;
                }
                data->state = p2p_request_data::receiving_db;
                file_name = "db.recv." + data->user_id + "." + std::to_string(++received);
                // Reached only while file_path is empty, so later chunks do not repeat it. If the
                // transfer fails afterwards, report_status answers it with -1.
                synchronization_manager::instance().notify_sync(1);
            } else if (parts[0] == "s") {
                std::printf("   saver: song file requested\n");
                if (parts.size() != 3) {
                    std::printf("   ERROR: saver: wrong number of parameters\n");
                    refused = true;
                    break;
                }
                std::string server_id, hash;
                bool has_id = false;
                song_parts(parts, server_id, hash, has_id);
                if (!has_id) {
                    std::printf("   ERROR: saver: missing parameter: 'si'\n");
                    refused = true;
                    break;
                }
                if (!is_safe_name(server_id)) {
                    std::printf("   ERROR: saver: unusable server id\n");
                    refused = true;
                    break;
                }
                data->state = p2p_request_data::song;
                file_name = "song.recv." + server_id + "." + std::to_string(++received);
            } else if (parts[0] != "rd") {
                std::printf("   ERROR: saver: unknown command: %s\n", printable(parts[0]).c_str());
                refused = true;
                break;
            }
        }
        if (refused || file_name.empty()) {
            data->save_failed = true;
            return false;
        }
        // Set only once the whole id is accepted. Until then the empty path means there is no file
        // to remove.
        data->file_path = folder() / file_name;
        std::printf("   saver: save to %s\n", data->file_path.string().c_str());
    }

    std::printf("file = %s\n", data->file_path.string().c_str());
    std::fstream& out = data->stream;
    // Opening with in and out together keeps what an existing file holds, where out alone would
    // empty it, but it fails on an absent file; hence the test for existence when the first chunk
    // seen is not at offset 0.
    if (!out.is_open()) {
        // The first chunk starts the file afresh; a leftover of an earlier transfer is replaced.
        if (offset == 0 || !file_exists(data->file_path))
            out.open(data->file_path, std::ios::binary | std::ios::out | std::ios::trunc);
        else
            out.open(data->file_path, std::ios::binary | std::ios::in | std::ios::out);
        if (!out) {
            std::printf("   saver: opening file %s failed\n", data->file_path.string().c_str());
            data->save_failed = true;
            return false;
        }
    }
    std::printf("off = %u, len = %u\n", offset, length);
    // Each chunk lands in its own place whatever the order of arrival: offset 100 with length 50
    // covers bytes 100 to 149.
    out.seekp(offset);
    if (!out) {
        std::printf("   ERROR: saver: seekp failed!\n");
        data->save_failed = true;
        return false;
    }
    // A chunk of length 0 writes nothing, yet the file has been created by now, so an empty
    // resource still leaves a file. The flush brings out a write error, such as a full disk, at
    // this chunk, while it can still be refused.
    if (length != 0) {
        out.write(reinterpret_cast<const char*>(bytes), length);
        out.flush();
        if (!out) {
            std::printf("   ERROR: saver: write failed!\n");
            data->save_failed = true;
            return false;
        }
    }
    return true;
}

namespace {

// The song a song resource id names: its server id and hash.
bool song_of(const std::string& id, std::string& server_id, std::string& hash)
{
    const p2p_resource_tokens tokens = split_resource_id(id);
    if (tokens.empty())
        return false;
    std::printf("   0U != tokens.size\n");
    // Takes the first "s" token with a non-empty id, so "d*sp12;s*si42*h7" gives "42" and "7". The
    // outputs are written only on success, and the hash may be empty.
    for (const std::vector<std::string>& parts : tokens) {
        if (parts.empty())
            continue;
        std::printf("   ! commands [ i ].empty\n");
        if (parts[0] != "s")
            continue;
        std::printf("   song token\n");
        bool has_id = false;
        std::string sid, h;
        song_parts(parts, sid, h, has_id);
        if (has_id && !sid.empty()) {
            std::printf("   si parameter = %s\n", printable(sid).c_str());
            server_id = sid;
            hash = h;
            return true;
        }
    }
    return false;
}

} // namespace

// Ends a received transfer. On failure the partial file is removed and the listeners are told; on
// success the file stays on disk and a queued command takes it over by path. The work on the
// library is left to that command.
void p2p_manager::report_status(const std::uint8_t* resource_id, std::uint8_t id_length, const char* peer_id,
                                int status, void** user_data)
{
    const std::string id = id_text(resource_id, id_length);
    // Takes ownership out of the slot, which is then emptied, so the object is freed on every way
    // out and end_serving, should it run later, finds nothing to free again.
    std::unique_ptr<p2p_request_data> data(static_cast<p2p_request_data*>(*user_data));
    *user_data = nullptr;
    // The file is complete or given up: closed before anything else takes it.
    if (data)
        data->stream.close();
    std::printf("resource_transfer_status_cb, status = %u\n", static_cast<unsigned>(status));
    std::printf("   status: res_id = %s\n", printable(id).c_str());
    std::printf("\tTRANSFER STATUS: %s (from %s) status: %d\n", printable(id).c_str(), printable(peer_id).c_str(),
                status);
    synchronization_manager& sync = synchronization_manager::instance();
    // A chunk that could not be stored fails the transfer, whatever the engine saw.
    if (status == p2p_status_completed && data && data->save_failed)
        status = p2p_status_failed;

    if (status != p2p_status_completed) {
        std::printf("p2p failed\n");
        // There is no data if not a single chunk reached save; then only the general notice below
        // goes out.
        if (data) {
            // The partial file goes before anyone hears of the failure.
            if (data->receiving && !data->file_path.empty() && file_exists(data->file_path))
                remove_file(data->file_path);
            if (data->state == p2p_request_data::receiving_db) {
                sync.notify_sync(-1);
            } else if (data->state == p2p_request_data::song) {
                std::string server_id, hash;
                // Stays -1 if the library knows no such song. Taking the first id relies on a true
                // result meaning that the list is not empty.
                std::int64_t song_id = -1;
                std::vector<std::int64_t> ids;
                if (song_of(id, server_id, hash) && synchronization_manager::find_synced_song_ids(server_id, hash, ids))
                    song_id = ids.front();
                sync.notify_get_song(-1, song_id);
            }
        }
        // Sent for each failed transfer, after the more specific notice for a sync or a song.
        sync.notify_p2p(-1);
        return;
    }

    std::printf("p2p ended ok\n");
    std::printf("   file: %s\n", data ? data->file_path.string().c_str() : "");
    // Completed without a single stored chunk: there is no file to hand on.
    if (!data)
        return;
    // The stream was closed above, so the command finds the whole file written out. Only the path
    // is passed on, as the data object is gone when this method returns.
    if (data->state == p2p_request_data::receiving_db) {
        // The merge tells the sync's end once it has ended: what the window shows and the
        // search index then hold the songs it brought.
        async_queue::instance().push(new merge_db_command(data->file_path, 0));
    } else if (data->state == p2p_request_data::song) {
        std::printf("   song!\n");
        std::string server_id, hash;
        if (song_of(id, server_id, hash)) {
            std::printf("   new add_song_command\n");
            async_queue::instance().push(new add_song_command(data->file_path, server_id, 0));
        } else {
            sync.notify_get_song(-1, -1);
        }
    }
}

// Releases what feed set up for one requester. A diff exists for that one session and is deleted;
// a served song is the library's own file and is only closed.
void p2p_manager::end_serving(const std::uint8_t* resource_id, std::uint8_t id_length, const char* requester_id,
                              void** user_data)
{
    const std::string id = id_text(resource_id, id_length);
    std::printf("resource_transfer_finish_cb\n");
    std::printf("\tsending %s to %s finished\n", printable(id).c_str(), printable(requester_id).c_str());
    auto* data = static_cast<p2p_request_data*>(*user_data);
    if (!data)
        return;
    std::printf("   user_id = %s\n", printable(data->user_id).c_str());
    // Closed before the removal, since some systems, Windows among them, may refuse to delete a
    // file that is open.
    data->stream.close();
    // At engine destruction this also runs for unfinished received transfers: their partial
    // files go too.
    if ((data->state == p2p_request_data::sending_db || data->receiving) && !data->file_path.empty() &&
        file_exists(data->file_path))
        remove_file(data->file_path);
    delete data;
    *user_data = nullptr;
}

namespace {

void log_thrown(const char* what, const char* error)
{
    std::printf("ERROR: p2p: %s failed: %s\n", what, error);
    // Flushed at once, so the line is not lost in the buffer if the process ends soon after.
    std::fflush(stdout);
}

// Runs a callback's work; what it throws is logged and `on_error` answers for it.
template <class Work, class OnError> auto guarded(const char* what, Work work, OnError on_error)
{
    // The qualified name reaches the two-argument guarded of core2 and not this template, which
    // adds the name of the failed work to the log.
    return core2::guarded(work, [&](const char* error) {
        log_thrown(what, error);
        return on_error();
    });
}

} // namespace

bool p2p_manager::resource_transfer_feeder_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                              const char* requester_id, std::uint8_t* buffer, std::uint32_t offset,
                                              std::uint32_t length, std::uint32_t* produced, void** user_data)
{
    // On an exception the count is set back to 0, so that no bytes are announced along with the
    // refusal.
    return guarded(
        "serving a resource",
        [&] { return feed(resource_id, id_length, requester_id, buffer, offset, length, produced, user_data); },
        [&] {
            *produced = 0;
            return false;
        });
}

bool p2p_manager::resource_transfer_saver_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                             const char* sender_id, const std::uint8_t* bytes, std::uint32_t offset,
                                             std::uint32_t length, void** user_data)
{
    // The slot may still be empty if the exception came before save had stored its data, so it is
    // tested before the failure is marked.
    return guarded(
        "storing received bytes",
        [&] { return save(resource_id, id_length, sender_id, bytes, offset, length, user_data); },
        [&] {
            // The transfer fails, and its status removes the partial file.
            if (auto* data = static_cast<p2p_request_data*>(*user_data))
                data->save_failed = true;
            return false;
        });
}

void p2p_manager::resource_transfer_status_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                              const char* peer_id, int status, void** user_data)
{
    // There is no result to give, so the error handler is empty. report_status already holds the
    // data in a unique_ptr, so an exception inside it still frees the object.
    guarded(
        "ending a transfer", [&] { report_status(resource_id, id_length, peer_id, status, user_data); }, [] {});
}

void p2p_manager::resource_transfer_finish_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                              const char* requester_id, void** user_data)
{
    guarded(
        "ending a served resource", [&] { end_serving(resource_id, id_length, requester_id, user_data); }, [] {});
}

void link_p2p_manager(service_links& links)
{
    // The first call makes the manager, whose constructor reads the settings, so the user id and
    // the ports have to be in place by then.
    links.start_p2p = [] { p2p_manager::instance().start(); };
    // A session that never started the service has no manager to shut down: none is made for
    // it, as the program ends, when the library and the settings it would read may be gone.
    links.shutdown_p2p = [] {
        // Only the engine is shut down here; the manager object itself lives on until the program
        // exits.
        if (p2p_manager* manager = p2p_manager::existing())
            manager->shutdown();
    };
}

} // namespace core2
