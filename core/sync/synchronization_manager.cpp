/*
 * Asks the service which peers are online or hold a song, and queues the library command that acts
 * on the answer. Each request carries a callback into on_online_peers or on_song_peers, which
 * either pushes a command that takes over the response or notifies listeners with a status code.
 * Song requests wait in pending_songs_ until their answer comes, and users who asked for a sync
 * gather in sync_peers_ until sync_with_command takes them. Both lists are guarded by lock_.
 */
#include "core/sync/synchronization_manager.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/peer_messages.h"
#include "core/service/sink.h"
#include "core/sync/peer_sync_commands.h"
#include "database/orm/sqlite.h"

#include <cerrno>
#include <cstdio>

#include <sqlite3.h>
#include <cstdlib>
#include <utility>

namespace core2 {

synchronization_manager& synchronization_manager::instance()
{
    static synchronization_manager manager;
    return manager;
}

synchronization_manager::~synchronization_manager()
{
    sync_notification.disconnect_all_slots();
    get_song_notification.disconnect_all_slots();
    p2p_notification.disconnect_all_slots();
}

// The kind travels in the callback's capture, which is how one service request serves three
// operations and on_online_peers knows which command to build.
void synchronization_manager::request_online_peers(online_peers_kind kind)
{
    auto* request = new get_account_online_peers_request(
        [this, kind](json_response* response, json_error* error, bool& delete_response) {
            on_online_peers(kind, response, error, delete_response);
        },
        core::sink::bind(&core::sink::on_reassign));
    request->userId = settings_store::instance().get("user_id");
    communication_manager::instance().push(request);
}

void synchronization_manager::get_account_online_peers()
{
    request_online_peers(online_peers_kind::start_sync);
}

void synchronization_manager::sync_with_peers()
{
    request_online_peers(online_peers_kind::sync_with);
}

void synchronization_manager::request_sync_from_peers()
{
    request_online_peers(online_peers_kind::sync_from);
}

// Reports 1 when no peer is online, -3 when the service returned an error, and -2 for an answer of
// the wrong type or no answer at all. With peers present nothing is notified here; the queued
// command carries on.
void synchronization_manager::on_online_peers(online_peers_kind kind, json_response* response, json_error* error,
                                              bool& delete_response)
{
    const char* name = kind == online_peers_kind::start_sync ? "get_account_online_peers"
                       : kind == online_peers_kind::sync_with ? "sync_with_peers"
                                                              : "request_sync_from_peers";
    std::printf("synchronization_manager::%s\n", name);
    if (response) {
        // The caller frees the response by default, which covers the early returns below.
        delete_response = true;
        auto* peers = dynamic_cast<get_account_online_peers_response*>(response);
        if (!peers) {
            std::printf("   %s: unexpected answer\n", name);
            notify_p2p(-2);
            return;
        }
        if (peers->peers.empty()) {
            notify_p2p(1);
            return;
        }
        std::printf("   %lu online_peers\n", static_cast<unsigned long>(peers->peers.size()));
        sequential_command* command = nullptr;
        switch (kind) {
        case online_peers_kind::start_sync: command = new start_sync_command(peers, 0); break;
        case online_peers_kind::sync_with: command = new sync_with_command(peers, 0); break;
        case online_peers_kind::sync_from: command = new sync_from_command(peers, 0); break;
        }
        // The command now owns the response through its unique_ptr, so the flag must be cleared or
        // the object would be deleted twice.
        delete_response = false;
        async_queue::instance().push(command);
    } else if (error) {
        notify_p2p(-3);
        std::printf("   %s error: message = %s\n", kind == online_peers_kind::start_sync ? "get_account_online_peers" : name,
                    error->message.c_str());
    } else {
        notify_p2p(-2);
        std::printf("   %s internal error\n", name);
    }
}

void synchronization_manager::get_song_peers(const std::string& server_id, int content_hash)
{
    {
        // The entry is stored before the request is pushed, so that an answer finds it however
        // soon it comes. The scope releases the lock before the push.
        std::lock_guard<std::mutex> guard(lock_);
        pending_songs_.push_back({server_id, std::to_string(content_hash)});
    }
    auto* request = new get_song_peers_request(
        [this](json_response* response, json_error* error, bool& delete_response) {
            on_song_peers(response, error, delete_response);
        },
        core::sink::bind(&core::sink::on_reassign));
    request->userId = settings_store::instance().get("user_id");
    request->songId = server_id;
    communication_manager::instance().push(request);
}

void synchronization_manager::on_song_peers(json_response* response, json_error* error, bool& delete_response)
{
    std::printf("synchronization_manager::get_song_peers\n");
    std::unique_lock<std::mutex> guard(lock_);
    if (pending_songs_.empty()) {
        delete_response = true;
        return;
    }
    // The oldest entry is taken for each answer, whatever song the answer is about, so the pairing
    // rests on answers arriving in the order of the requests. Error answers use up an entry too,
    // which keeps the rest in step.
    const song_request pending = pending_songs_.front();
    pending_songs_.pop_front();
    // Notifications go out after the lock is given up: their receivers may ask again.
    guard.unlock();

    std::vector<std::int64_t> ids;
    std::int64_t song_id = -1;
    // The lookup only supplies the id for a failure notice: the lowest matching song id, or -1
    // when none matches. The request to the peers goes ahead either way.
    if (find_synced_song_ids(pending.server_id, pending.hash, ids))
        song_id = ids.front();
    else
        std::printf(">>>>>>> NO ID!\n");

    if (response) {
        delete_response = true;
        auto* peers = dynamic_cast<get_song_peers_response*>(response);
        if (!peers || peers->peers.empty()) {
            std::printf(">>>>>>> no peers\n");
            notify_get_song(-1, song_id);
            return;
        }
        std::printf("   %lu online_peers\n", static_cast<unsigned long>(peers->peers.size()));
        delete_response = false;
        async_queue::instance().push(new get_song_command(peers, pending.server_id, pending.hash, 0));
    } else if (error) {
        std::printf("   get_song_peers error: message = %s\n", error->message.c_str());
        notify_get_song(-2, song_id);
    } else {
        std::printf("   get_song_peers internal error\n");
        notify_get_song(-3, song_id);
    }
}

void synchronization_manager::add_sync_peer(const std::string& user_id)
{
    std::lock_guard<std::mutex> guard(lock_);
    sync_peers_.push_back(user_id);
}

// Swaps in an empty list under the lock, so each added name is handed out once and none is lost to
// an add_sync_peer running at the same time.
std::vector<std::string> synchronization_manager::take_sync_peers()
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(sync_peers_, {});
}

boost::signals2::connection synchronization_manager::connect_sync_notification(const std::function<void(int)>& callback)
{
    return sync_notification.connect(callback);
}

boost::signals2::connection synchronization_manager::connect_p2p_notification(const std::function<void(int)>& callback)
{
    return p2p_notification.connect(callback);
}

boost::signals2::connection
synchronization_manager::connect_get_song_notification(const std::function<void(int, std::int64_t)>& callback)
{
    return get_song_notification.connect(callback);
}

// Finds the songs still waiting for their file that match both server id and hash. The ids are
// cleared first, so a false result leaves the list empty; the ordering puts the lowest id in
// front.
bool synchronization_manager::find_synced_song_ids(orm::dbo& db, const std::string& server_id,
                                                   const std::string& hash, std::vector<std::int64_t>& ids)
{
    ids.clear();
    // strtoll sets errno only on failure, so an old ERANGE has to be cleared. Empty text, trailing
    // characters as in "12x" and numbers out of range are all refused.
    errno = 0;
    char* end = nullptr;
    const long long wanted = std::strtoll(hash.c_str(), &end, 10);
    if (hash.empty() || *end != '\0' || errno == ERANGE)
        return false;
    orm::statement st(db.connection(), "SELECT song_id, song_content_hash FROM songs "
                                       "WHERE song_server_id = ? AND song_sp_id NOTNULL ORDER BY song_id");
    if (!st.is_prepared())
        return false;
    st.bind_string(1, server_id);
    while (st.step() == SQLITE_ROW) {
        // The stored value is cut to a signed 32-bit number but the wanted one is not: a stored
        // 4294967291 reads as -5 and matches the text "-5", not "4294967291". get_song_peers makes
        // its text from an int, which fits this.
        const auto stored = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.column_int64(1)));
        if (stored == wanted)
            ids.push_back(st.column_int64(0));
    }
    return !ids.empty();
}

bool synchronization_manager::find_synced_song_ids(const std::string& server_id, const std::string& hash,
                                                   std::vector<std::int64_t>& ids)
{
    return find_synced_song_ids(*dbo_manager::instance().dbo(0), server_id, hash, ids);
}

} // namespace core2
