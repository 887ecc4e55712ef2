// The front of peer synchronisation in the core: asks the service which of the account's
// computers are online (or hold a song) and turns each answer into a sync command on the
// library command queue; keeps the computers that asked this one to sync with them and the
// song requests waiting for their answer; tells the interface how synchronisation went.
#pragma once

#include "core/service/json_rpc.h"

#include <boost/signals2.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orm {
class dbo;
}

namespace core2 {

class synchronization_manager
{
public:
    using int_signal = boost::signals2::signal<void(int)>;
    using song_signal = boost::signals2::signal<void(int, std::int64_t)>;

    static synchronization_manager& instance();
    ~synchronization_manager();

    synchronization_manager(const synchronization_manager&) = delete;
    synchronization_manager& operator=(const synchronization_manager&) = delete;

    // Two-way sync with every online computer.
    void get_account_online_peers();
    // Pulls the changes of the computers that asked for it (add_sync_peer).
    void sync_with_peers();
    // Asks every online computer to pull this computer's changes.
    void request_sync_from_peers();
    // Fetches the file of a song that lives on another computer.
    void get_song_peers(const std::string& server_id, int content_hash);

    void add_sync_peer(const std::string& user_id);
    // Takes the computers that asked to sync with this one, in the order they asked; one
    // that asks meanwhile stays for the next take.
    std::vector<std::string> take_sync_peers();

    void notify_sync(int value) { sync_notification(value); }
    void notify_p2p(int value) { p2p_notification(value); }
    void notify_get_song(int status, std::int64_t song_id) { get_song_notification(status, song_id); }

    boost::signals2::connection connect_sync_notification(const std::function<void(int)>& callback);
    boost::signals2::connection connect_p2p_notification(const std::function<void(int)>& callback);
    boost::signals2::connection connect_get_song_notification(const std::function<void(int, std::int64_t)>& callback);

    // The ids of the songs with this server id that came from another computer (they have a
    // sync point) and whose content hash, as a signed 32-bit number, is `hash`.
    static bool find_synced_song_ids(orm::dbo& db, const std::string& server_id, const std::string& hash,
                                     std::vector<std::int64_t>& ids);
    // The same on the calling thread's library connection.
    static bool find_synced_song_ids(const std::string& server_id, const std::string& hash,
                                     std::vector<std::int64_t>& ids);

    // The answer handlers, public so that tests can feed them crafted answers.
    enum class online_peers_kind { start_sync, sync_with, sync_from };
    void on_online_peers(online_peers_kind kind, json_response* response, json_error* error, bool& delete_response);
    void on_song_peers(json_response* response, json_error* error, bool& delete_response);

    int_signal p2p_notification;
    int_signal sync_notification;
    song_signal get_song_notification;

private:
    synchronization_manager() = default;
    void request_online_peers(online_peers_kind kind);

    struct song_request
    {
        std::string server_id;
        std::string hash;
    };

    std::mutex lock_;
    std::vector<std::string> sync_peers_;
    std::deque<song_request> pending_songs_;
};

} // namespace core2
