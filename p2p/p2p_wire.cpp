/*
 * Converts engine messages between byte buffers and structs, copying fields at fixed offsets so
 * that struct padding and alignment never reach the wire. Parsers check size and kind before
 * writing any output, so a refused message leaves the caller's struct as it was. Builders check
 * neither the buffer nor the values. DATA alone has no kind byte: its first four bytes are an
 * offset, so it has to be told apart before parsing. Nothing here keeps state between calls.
 */
#include "p2p/p2p_wire.h"

#include <cstring>

namespace {

std::uint32_t load32(const std::uint8_t* p)
{
    // The casts come before the shifts because a plain byte promotes to signed int, where shifting
    // by 24 could overflow. Bytes 00 00 04 00 give 1024.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void store32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

void put_header(std::uint8_t* out, std::uint8_t kind)
{
    out[0] = out[1] = out[2] = 0;
    out[3] = kind;
}

bool has_kind(const std::uint8_t* data, std::size_t size, std::size_t exact, int kind)
{
    // A null or short buffer is refused too: p2p_kind_of returns -1 for it, which matches no kind.
    return size == exact && p2p_kind_of(data, size) == kind;
}

bool parse_hello(const std::uint8_t* data, std::size_t size, int kind, p2p_session_hello& out)
{
    // One size serves both kinds, as their bodies are the same: 4 + 32 + 32 = 68.
    if (!has_kind(data, size, p2p_hole_punch_size, kind))
        return false;
    std::memcpy(out.session, data + 4, p2p_id_size);
    std::memcpy(out.sender, data + 36, p2p_id_size);
    return true;
}

std::size_t build_hello(const p2p_session_hello& hello, std::uint8_t kind, std::uint8_t* out)
{
    put_header(out, kind);
    std::memcpy(out + 4, hello.session, p2p_id_size);
    std::memcpy(out + 36, hello.sender, p2p_id_size);
    return p2p_hole_punch_size;
}

} // namespace

bool p2p_is_engine_datagram(const std::uint8_t* data, std::size_t size)
{
    return data && size >= p2p_header_size && data[0] == 0 && data[1] == 0 && (data[2] & 0x0F) == 0;
}

int p2p_kind_of(const std::uint8_t* data, std::size_t size)
{
    // Stricter than p2p_is_engine_datagram, which ignores the high nibble of the third byte: 00 00
    // 10 02 passes there but gives -1 here. The kind itself is not checked, so unknown values are
    // returned as well.
    if (!data || size < p2p_header_size || data[0] != 0 || data[1] != 0 || data[2] != 0)
        return -1;
    return data[3];
}

bool p2p_parse_ping(const std::uint8_t* data, std::size_t size, p2p_ping& out)
{
    if (!has_kind(data, size, p2p_ping_size, p2p_kind_ping))
        return false;
    std::memcpy(out.addresses, data + 4, 16);
    // Copied as raw bytes, so the port stays in network order; p2p_port_to_host makes it usable as
    // a number.
    std::memcpy(&out.private_port, data + 20, 2);
    std::memcpy(out.user, data + 22, p2p_id_size);
    return true;
}

bool p2p_parse_pong(const std::uint8_t* data, std::size_t size, p2p_pong& out)
{
    if (!has_kind(data, size, p2p_pong_size, p2p_kind_pong))
        return false;
    std::memcpy(&out.public_address, data + 4, 4);
    // Bytes 8 to 11 and 28 to 29 belong to no field; the parser skips them whatever they hold.
    std::memcpy(out.private_addresses, data + 12, 16);
    std::memcpy(&out.public_port, data + 30, 2);
    std::memcpy(&out.private_port, data + 32, 2);
    std::memcpy(out.session, data + 34, p2p_id_size);
    std::memcpy(out.user, data + 66, p2p_id_size);
    return true;
}

bool p2p_parse_hole_punch(const std::uint8_t* data, std::size_t size, p2p_session_hello& out)
{
    return parse_hello(data, size, p2p_kind_hole_punch, out);
}

bool p2p_parse_enet_connected(const std::uint8_t* data, std::size_t size, p2p_session_hello& out)
{
    return parse_hello(data, size, p2p_kind_enet_connected, out);
}

bool p2p_parse_notification(const std::uint8_t* data, std::size_t size, int& kind)
{
    const int found = p2p_kind_of(data, size);
    if (size != p2p_notification_size || (found != p2p_kind_stop && found != p2p_kind_request))
        return false;
    kind = found;
    return true;
}

bool p2p_parse_resource_request(const std::uint8_t* data, std::size_t size, p2p_resource_request& out)
{
    if (size < p2p_resource_request_min || size > p2p_resource_request_max
        || p2p_kind_of(data, size) != p2p_kind_resource_request)
        return false;
    out.offset = load32(data + 4);
    out.length = load32(data + 8);
    // The id has no length field; it fills the rest of the message, so 17 bytes mean an id of 5.
    // The size check above keeps this within 1 to 255, which fits the byte and the array. No
    // terminating zero is added.
    out.id_length = std::uint8_t(size - 12);
    std::memcpy(out.id, data + 12, out.id_length);
    return true;
}

bool p2p_parse_data(const std::uint8_t* data, std::size_t size, p2p_data& out)
{
    if (!data || size < p2p_data_header_size)
        return false;
    const std::uint32_t length = load32(data + 4);
    // Bounding length first keeps the sum from wrapping where size_t has 32 bits. A length of 0
    // with exactly 8 bytes is accepted.
    if (length > p2p_chunk_size || size != p2p_data_header_size + length)
        return false;
    out.offset = load32(data);
    out.length = length;
    // Not a copy: the view is valid only as long as the caller's buffer is.
    out.bytes = data + p2p_data_header_size;
    return true;
}

std::size_t p2p_build_ping(const p2p_ping& ping, std::uint8_t* out)
{
    put_header(out, p2p_kind_ping);
    std::memcpy(out + 4, ping.addresses, 16);
    std::memcpy(out + 20, &ping.private_port, 2);
    std::memcpy(out + 22, ping.user, p2p_id_size);
    return p2p_ping_size;
}

std::size_t p2p_build_pong(const p2p_pong& pong, std::uint8_t* out)
{
    // Clears the gaps between fields, which would otherwise send whatever the buffer held before.
    std::memset(out, 0, p2p_pong_size);
    put_header(out, p2p_kind_pong);
    std::memcpy(out + 4, &pong.public_address, 4);
    std::memcpy(out + 12, pong.private_addresses, 16);
    std::memcpy(out + 30, &pong.public_port, 2);
    std::memcpy(out + 32, &pong.private_port, 2);
    std::memcpy(out + 34, pong.session, p2p_id_size);
    std::memcpy(out + 66, pong.user, p2p_id_size);
    return p2p_pong_size;
}

std::size_t p2p_build_hole_punch(const p2p_session_hello& hello, std::uint8_t* out)
{
    return build_hello(hello, p2p_kind_hole_punch, out);
}

std::size_t p2p_build_enet_connected(const p2p_session_hello& hello, std::uint8_t* out)
{
    return build_hello(hello, p2p_kind_enet_connected, out);
}

std::size_t p2p_build_notification(int kind, std::uint8_t* out)
{
    put_header(out, std::uint8_t(kind));
    return p2p_notification_size;
}

std::size_t p2p_build_resource_request(const p2p_resource_request& request, std::uint8_t* out)
{
    put_header(out, p2p_kind_resource_request);
    store32(out + 4, request.offset);
    store32(out + 8, request.length);
    std::memcpy(out + 12, request.id, request.id_length);
    // An id_length of 0 gives 12 bytes, one below the minimum p2p_parse_resource_request accepts.
    return 12 + std::size_t(request.id_length);
}

std::size_t p2p_build_data_header(std::uint32_t offset, std::uint32_t length, std::uint8_t* out)
{
    store32(out, offset);
    store32(out + 4, length);
    return p2p_data_header_size;
}

std::uint16_t p2p_port_to_host(std::uint16_t network_order)
{
    std::uint8_t bytes[2];
    std::memcpy(bytes, &network_order, 2);
    // Going through bytes gives the same result on any host byte order: 1F 90 in memory becomes
    // 8080.
    return std::uint16_t((bytes[0] << 8) | bytes[1]);
}

std::uint16_t p2p_port_to_network(std::uint16_t host_order)
{
    const std::uint8_t bytes[2] = {std::uint8_t(host_order >> 8), std::uint8_t(host_order)};
    std::uint16_t value;
    std::memcpy(&value, bytes, 2);
    return value;
}
