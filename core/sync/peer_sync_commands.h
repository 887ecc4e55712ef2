// The library commands of peer synchronisation: four turn a service answer into a request
// to the p2p engine (sync both ways, sync with the computers that asked, ask the others to
// sync, fetch a song file), two act on what arrived (merge a diff, adopt a song file), and
// one reports that the engine could not be made.
#pragma once

#include "core/library/command.h"
#include "core/service/peer_messages.h"
#include "core/sync/p2p_manager.h"
#include "p2p/p2p_service.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orm {
class dbo;
}

namespace core2 {

class p2p_request;

// The requests the commands post, built from a service answer on the library `db`:
// "d*spN;rd" to every peer (start sync); "d*spN" to the peers that asked, in the order they
// asked (sync with); "rd" to every peer (sync from); the song to every peer that holds it.
sync_request start_sync_request(const get_account_online_peers_response& answer, orm::dbo& db);
sync_request sync_with_request(const get_account_online_peers_response& answer, const std::vector<std::string>& asked,
                               orm::dbo& db);
sync_request sync_from_request(const get_account_online_peers_response& answer);
get_song_request song_request(const get_song_peers_response& answer, const std::string& server_id,
                              const std::string& hash);

// The change-log position of `user_id`'s store that this library merged last; 0 without one.
std::int64_t last_remote_sync(orm::dbo& db, const std::string& user_id);
// The engine's entry for a peer of a service answer.
p2p_peer_entry peer_entry_of(const peer_json_t& peer);

class start_sync_command : public sequential_command
{
public:
    start_sync_command(get_account_online_peers_response* response, int database_id);
    ~start_sync_command() override;
    void execute() override;

private:
    std::unique_ptr<get_account_online_peers_response> response_;
};

class sync_with_command : public sequential_command
{
public:
    sync_with_command(get_account_online_peers_response* response, int database_id);
    ~sync_with_command() override;
    void execute() override;

private:
    std::unique_ptr<get_account_online_peers_response> response_;
};

class sync_from_command : public sequential_command
{
public:
    sync_from_command(get_account_online_peers_response* response, int database_id);
    ~sync_from_command() override;
    void execute() override;

private:
    std::unique_ptr<get_account_online_peers_response> response_;
};

class get_song_command : public sequential_command
{
public:
    get_song_command(get_song_peers_response* response, std::string server_id, std::string hash, int database_id);
    ~get_song_command() override;
    void execute() override;

private:
    std::unique_ptr<get_song_peers_response> response_;
    std::string server_id_;
    std::string hash_;
};

// Merges a received diff into the library and then tells the sync's end: 0 when the merge
// committed, -1 when it failed.
class merge_db_command : public sequential_command
{
public:
    merge_db_command(std::filesystem::path file, int database_id);
    ~merge_db_command() override;
    void execute() override;
    void answer_failed() noexcept override;

private:
    std::filesystem::path file_;
    bool answered_ = false;
};

class add_song_command : public sequential_command
{
public:
    add_song_command(std::filesystem::path file, std::string server_id, int database_id);
    void execute() override;
    // The song is reported unless it was: -2 with the received file given up, or 0 when the
    // song had become local.
    void answer_failed() noexcept override;

private:
    void answer(int status, std::int64_t song_id);

    std::filesystem::path file_;
    std::string server_id_;
    // The song the report names; where the received file was moved, until the song is local.
    std::int64_t song_id_ = -1;
    std::filesystem::path moved_to_;
    bool adopted_ = false;
    bool answered_ = false;
};

class p2p_error_command : public sequential_command
{
public:
    explicit p2p_error_command(int code);
    void execute() override;

private:
    bool flag_;
};

// A free name for `file_name` (reduced to its last path element, also of a Windows path, and
// to a safe character set) in `folder`: the name itself, else the name with " (n)" before
// its extension. A name longer than the folder's file system takes is shortened where a
// UTF-8 character begins, before its extension, and loses the dots and spaces the cut leaves
// at the end of its stem. The name never begins with a dot (leading dots are left out), and
// a stem with nothing but dots and spaces, or none at all, is "song": ".mp3" is stored as
// "song.mp3", "...." as "song". Empty when no free name can be found.
std::filesystem::path unique_file_in(const std::filesystem::path& folder, const std::string& file_name);

} // namespace core2
