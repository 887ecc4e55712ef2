/*
 * Converts the two peer calls and their peer records to and from JSON. Both responses go through
 * get_account_online_peers_response, which reads the session and relay fields itself and leaves
 * the list to read_peers and write_peers. Those apply read_peer or write_peer to the records of
 * the list.
 */
#include "core/service/peer_messages.h"

namespace core2 {

namespace {

void read_peer(const json_object& o, peer_json_t& peer)
{
    read_string(o, "userId", peer.userId);
    read_int(o, "publicPort", peer.publicPort);
    read_int(o, "privatePort", peer.privatePort);
    // The value is signed: the 32 bits 0xC0A80001 appear as -1062731775. Convert to unsigned
    // before comparing or shifting.
    read_int(o, "publicAddress", peer.publicAddress);
    read_int_list(o, "privateAddresses", peer.privateAddresses);
}

void write_peer(json_object& o, const peer_json_t& peer)
{
    write_string(o, "userId", peer.userId);
    write_int(o, "publicPort", peer.publicPort);
    write_int(o, "privatePort", peer.privatePort);
    write_int(o, "publicAddress", peer.publicAddress);
    write_int_list(o, "privateAddresses", peer.privateAddresses);
}

} // namespace

void read_peers(const json_object& o, const std::string& key, std::vector<peer_json_t>& peers)
{
    // read_peer is passed as the converter for one record, so a new peer field is added there and
    // in write_peer, not here.
    read_record_list(o, key, peers, read_peer);
}

void write_peers(json_object& o, const std::string& key, const std::vector<peer_json_t>& peers)
{
    write_record_list(o, key, peers, write_peer);
}

get_account_online_peers_request::get_account_online_peers_request(const json_callback& completion,
                                                                   const json_callback& reassign)
    : json_request(completion, reassign, 90)
{
    id = get_account_online_peers_id;
    method = "get_account_online_peers";
}

// get_song_peers_response inherits this method, so a change here alters the parsing of both calls.
void get_account_online_peers_response::read_result(const json_object& r)
{
    json_response::read_result(r);
    read_string(r, "account", account);
    read_string(r, "p2pSessionId", p2pSessionId);
    read_int(r, "relayAddress", relayAddress);
    read_int(r, "relayPort", relayPort);
    read_peers(r, "peers", peers);
}

void get_account_online_peers_response::write_result(json_object& r)
{
    json_response::write_result(r);
    write_string(r, "account", account);
    write_string(r, "p2pSessionId", p2pSessionId);
    write_int(r, "relayAddress", relayAddress);
    write_int(r, "relayPort", relayPort);
    write_peers(r, "peers", peers);
}

get_song_peers_request::get_song_peers_request(const json_callback& completion, const json_callback& reassign)
    : json_request(completion, reassign, 90)
{
    id = get_song_peers_id;
    method = "get_song_peers";
}

void get_song_peers_request::read_params(const json_object& p)
{
    json_request::read_params(p);
    // The online-peers request adds no fields and has no such override; this one names the song
    // whose holders are wanted.
    read_string(p, "songId", songId);
}

void get_song_peers_request::write_params(json_object& p)
{
    json_request::write_params(p);
    write_string(p, "songId", songId);
}

} // namespace core2
