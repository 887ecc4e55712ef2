// The peer-to-peer transport engine: moves opaque resources between two of the user's
// computers over reliable ENet connections after a rendezvous through the relay (PING and
// PONG) and UDP hole punching. One service thread owns ENet, the sessions and the timers and
// runs every callback; other threads only post sessions and stop the engine. Connections
// are let in only from where a session expects one of its peers: an address the request or
// the relay named for it, or one its hole punches came from.
#pragma once

#include "p2p/p2p_log.h"
#include "p2p/p2p_wire.h"

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr int p2p_max_resources = 4;
constexpr int p2p_max_peers = 4;
constexpr int p2p_max_slots = 4;
constexpr int p2p_punch_attempts = 10;

// Transfer outcomes given to the status callback.
constexpr int p2p_status_completed = 0;
constexpr int p2p_status_failed = 1;

// Ids given to callbacks as text are the 32 id bytes and a terminating zero. The last
// argument of each callback is the engine's user-data slot of that transfer or served
// resource: the callback may create, replace or delete what it keeps there.

// Produces up to `length` bytes of the resource at `offset` into `buffer` (room for one
// chunk) and sets *produced; false refuses, which ends the serving session.
using p2p_feeder_cb = std::function<bool(const std::uint8_t* resource_id, std::uint8_t id_length,
                                         const char* requester_id, std::uint8_t* buffer, std::uint32_t offset,
                                         std::uint32_t length, std::uint32_t* produced, void** user_data)>;
// Called when a session that served a resource ends. At engine destruction it is also
// called for each unfinished transfer whose slot holds data (with the serving peer's id), so
// that what the saver kept there can be released; no status callback runs then.
using p2p_finish_cb = std::function<void(const std::uint8_t* resource_id, std::uint8_t id_length,
                                         const char* requester_id, void** user_data)>;
// Stores received bytes at their offset; false when they could not be stored, which fails
// the transfer at once.
using p2p_saver_cb = std::function<bool(const std::uint8_t* resource_id, std::uint8_t id_length,
                                        const char* sender_id, const std::uint8_t* data, std::uint32_t offset,
                                        std::uint32_t length, void** user_data)>;
// Reports a transfer once: p2p_status_completed or p2p_status_failed.
using p2p_status_cb = std::function<void(const std::uint8_t* resource_id, std::uint8_t id_length,
                                         const char* peer_id, int status, void** user_data)>;

struct p2p_resource_entry
{
    std::uint8_t id[p2p_max_resource_id] = {};
    std::uint8_t length = 0;
    void* user_data = nullptr;
};

struct p2p_peer_entry
{
    std::uint32_t public_address = 0;        // network order
    std::uint16_t public_port = 0;           // network order
    std::uint32_t private_addresses[4] = {}; // network order, empty slots zero
    std::uint16_t private_port = 0;          // network order
    char hole_punch_id[p2p_id_size] = {};
};

struct p2p_session_request
{
    char session_id[p2p_id_size] = {};
    p2p_status_cb status;
    p2p_saver_cb saver;
    p2p_resource_entry resources[p2p_max_resources];
    int resource_count = 0;
    p2p_peer_entry peers[p2p_max_peers];
    int peer_count = 0;
};

struct p2p_service;

// Makes the engine, not yet running: ENet host on any address at local_port (0 takes a free
// port) with up to max_peers connections and 2 channels, the relay resolved. Null on failure.
p2p_service* p2p_service_create(const char* server_name, std::uint16_t server_port, std::uint16_t local_port,
                                std::size_t max_peers, std::uint32_t incoming_bandwidth,
                                std::uint32_t outgoing_bandwidth, p2p_feeder_cb feeder, p2p_finish_cb finish,
                                const char* own_id);
// Starts the service thread unless it runs.
void p2p_service_start(p2p_service* service);
bool p2p_service_is_running(const p2p_service* service);
// Queues a session for the service thread (copied). False, with nothing queued, for a
// request with more than four resources or peers or an empty resource id.
bool p2p_service_new_session(p2p_service* service, const p2p_session_request& request);
// Stops the service thread and waits until it has ended. Called from a callback, it only
// asks the loop to end after the callback returns.
void p2p_service_stop(p2p_service* service);
// Destroys a stopped or never-started engine with its sessions.
void p2p_service_destroy(p2p_service* service);
// The UDP port the engine listens on (the one chosen when 0 was asked).
std::uint16_t p2p_service_local_port(const p2p_service* service);
// Replaces the engine's monotonic millisecond clock; before start only. For tests.
void p2p_service_set_clock(p2p_service* service, std::function<std::uint64_t()> now_ms);

// Fills up to capacity IPv4 addresses of this host (network order), loopback left out.
int p2p_get_local_addresses(std::uint32_t* addresses, int capacity);
