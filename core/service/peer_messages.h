// The online peers of the signed-in account (id 16) and the record of one peer, shared with
// the song-peers call of the synchronisation.
#pragma once

#include "core/service/json_rpc.h"

#include <cstdint>

namespace core2 {

struct peer_json_t
{
    std::string userId;
    int publicPort = 0;
    int privatePort = 0;
    // IPv4 addresses as the service gives them, carried as signed 32-bit values.
    int publicAddress = 0;
    std::vector<int32_t> privateAddresses;

    friend bool operator==(const peer_json_t&, const peer_json_t&) = default;
};

void read_peers(const json_object& o, const std::string& key, std::vector<peer_json_t>& peers);
void write_peers(json_object& o, const std::string& key, const std::vector<peer_json_t>& peers);

class get_account_online_peers_request : public json_request
{
public:
    get_account_online_peers_request(const json_callback& completion, const json_callback& reassign);
};

class get_account_online_peers_response : public json_response
{
public:
    get_account_online_peers_response() { id = get_account_online_peers_id; }
    void read_result(const json_object& r) override;
    void write_result(json_object& r) override;

    std::string account;
    std::string p2pSessionId;
    int relayAddress = 0;
    int relayPort = 0;
    std::vector<peer_json_t> peers;
};

// The online computers of the account that hold a song (id 17), for fetching its file.
class get_song_peers_request : public json_request
{
public:
    get_song_peers_request(const json_callback& completion, const json_callback& reassign);
    void read_params(const json_object& p) override;
    void write_params(json_object& p) override;

    // The song's service id.
    std::string songId;
};

// The same fields as the online-peers answer.
class get_song_peers_response : public get_account_online_peers_response
{
public:
    get_song_peers_response() { id = get_song_peers_id; }
};

} // namespace core2
