// The engine's datagrams and ENet packets as bytes: layouts, exact lengths and the parsers
// that every received message goes through. Multi-byte numbers travel in network order;
// addresses and ports named "network order" keep their wire bytes unchanged in memory.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t p2p_id_size = 32;
constexpr std::size_t p2p_chunk_size = 1024;
constexpr std::size_t p2p_max_resource_id = 255;

enum p2p_kind : std::uint8_t {
    p2p_kind_hole_punch = 1,
    p2p_kind_ping = 2,
    p2p_kind_pong = 3,
    p2p_kind_stop = 4,
    p2p_kind_request = 5,
    p2p_kind_enet_connected = 6,
    p2p_kind_resource_request = 7,
};

constexpr std::size_t p2p_header_size = 4;
constexpr std::size_t p2p_notification_size = 4;
constexpr std::size_t p2p_ping_size = 54;
constexpr std::size_t p2p_pong_size = 98;
constexpr std::size_t p2p_hole_punch_size = 68;
constexpr std::size_t p2p_enet_connected_size = 68;
constexpr std::size_t p2p_resource_request_min = 12 + 1;
constexpr std::size_t p2p_resource_request_max = 12 + p2p_max_resource_id;
constexpr std::size_t p2p_data_header_size = 8;
constexpr std::size_t p2p_data_max = p2p_data_header_size + p2p_chunk_size;

struct p2p_ping
{
    std::uint32_t addresses[4] = {}; // network order
    std::uint16_t private_port = 0;  // network order
    std::uint8_t user[p2p_id_size] = {};
};

struct p2p_pong
{
    std::uint32_t public_address = 0;        // network order
    std::uint32_t private_addresses[4] = {}; // network order
    std::uint16_t public_port = 0;           // network order
    std::uint16_t private_port = 0;          // network order
    std::uint8_t session[p2p_id_size] = {};
    std::uint8_t user[p2p_id_size] = {};
};

// HOLE PUNCH and ENET_CONNECTED share this body.
struct p2p_session_hello
{
    std::uint8_t session[p2p_id_size] = {};
    std::uint8_t sender[p2p_id_size] = {};
};

struct p2p_resource_request
{
    std::uint32_t offset = 0;
    std::uint32_t length = 0; // as asked; the server clamps it to a chunk
    std::uint8_t id[p2p_max_resource_id] = {};
    std::uint8_t id_length = 0;
};

struct p2p_data
{
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr; // points into the parsed buffer
};

// True for what the ENet socket hands to the engine instead of ENet: at least a header's
// length, two zero bytes, then a byte whose low nibble is zero. ENet's own datagrams never
// look like this.
bool p2p_is_engine_datagram(const std::uint8_t* data, std::size_t size);
// The kind of a message with a well-formed header (three zero bytes), else -1.
int p2p_kind_of(const std::uint8_t* data, std::size_t size);

// Each parser accepts only its kind at its exact length.
bool p2p_parse_ping(const std::uint8_t* data, std::size_t size, p2p_ping& out);
bool p2p_parse_pong(const std::uint8_t* data, std::size_t size, p2p_pong& out);
bool p2p_parse_hole_punch(const std::uint8_t* data, std::size_t size, p2p_session_hello& out);
bool p2p_parse_enet_connected(const std::uint8_t* data, std::size_t size, p2p_session_hello& out);
bool p2p_parse_notification(const std::uint8_t* data, std::size_t size, int& kind);
bool p2p_parse_resource_request(const std::uint8_t* data, std::size_t size, p2p_resource_request& out);
// DATA: 8 header bytes, then exactly the announced count of at most one chunk.
bool p2p_parse_data(const std::uint8_t* data, std::size_t size, p2p_data& out);

// Builders write into out, which must hold the message, and return its length.
std::size_t p2p_build_ping(const p2p_ping& ping, std::uint8_t* out);
std::size_t p2p_build_pong(const p2p_pong& pong, std::uint8_t* out);
std::size_t p2p_build_hole_punch(const p2p_session_hello& hello, std::uint8_t* out);
std::size_t p2p_build_enet_connected(const p2p_session_hello& hello, std::uint8_t* out);
std::size_t p2p_build_notification(int kind, std::uint8_t* out);
std::size_t p2p_build_resource_request(const p2p_resource_request& request, std::uint8_t* out);
// Writes the DATA header; the caller puts the bytes after it.
std::size_t p2p_build_data_header(std::uint32_t offset, std::uint32_t length, std::uint8_t* out);

// Host-order port of a network-order port value, and back.
std::uint16_t p2p_port_to_host(std::uint16_t network_order);
std::uint16_t p2p_port_to_network(std::uint16_t host_order);
