// IPv4 datagram sockets, host-name lookup and the host's own addresses, over POSIX
// sockets. Addresses are 32-bit values holding the four address bytes in network order
// (as the socket layer delivers them); ports are in host order unless a name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core2 {

// The address 127.0.0.1 as a network-order value.
std::uint32_t ipv4_loopback();
// The address a.b.c.d as a network-order value.
std::uint32_t ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// Looks up a host name or dotted address; false when it has no IPv4 address.
bool resolve_ipv4(const char* name, std::uint32_t& out);

// Fills up to capacity IPv4 addresses of this host's interfaces that are up, in the order
// the system lists them, leaving out every loopback address; returns how many were written,
// or -1 when the interfaces cannot be read.
int local_ipv4_addresses(std::uint32_t* out, int capacity);

// One UDP socket. Movable, not copyable.
class udp_socket
{
public:
    udp_socket() = default;
    ~udp_socket();
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    udp_socket(udp_socket&& other) noexcept;
    udp_socket& operator=(udp_socket&& other) noexcept;

    // Opens the socket bound to address:port (port 0 takes a free one).
    bool open(std::uint32_t address, std::uint16_t port);
    void close();
    bool is_open() const { return fd_ != -1; }
    // The bound port, or 0 when closed.
    std::uint16_t local_port() const { return port_; }

    bool send_to(std::uint32_t address, std::uint16_t port, const void* data, std::size_t size);
    // Waits up to timeout_ms for one datagram and reads it (truncated to capacity). Returns
    // its length, or -1 on time-out or error. from_* may be null.
    long receive(void* buffer, std::size_t capacity, int timeout_ms, std::uint32_t* from_address = nullptr,
                 std::uint16_t* from_port = nullptr);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace core2
