/*
 * Sends and receives IPv4 datagrams and looks up the addresses they need. Addresses stay in
 * network byte order throughout, so they go into sockaddr_in unchanged, while ports are in host
 * order and are converted at each system call. A udp_socket must be opened before use: open()
 * binds it and records the port it got, and sending or receiving on a closed one fails.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace core2 {

std::uint32_t ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t value = 0;
    // Copied byte by byte, so a is first in memory on either kind of machine; read as a number,
    // the value differs between them.
    std::memcpy(&value, bytes, 4);
    return value;
}

std::uint32_t ipv4_loopback()
{
    return ipv4_address(127, 0, 0, 1);
}

bool resolve_ipv4(const char* name, std::uint32_t& out)
{
    if (!name || !*name)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    for (addrinfo* it = result; it; it = it->ai_next) {
        // The first IPv4 entry wins; without one, out keeps its old value.
        if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
            out = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

int local_ipv4_addresses(std::uint32_t* out, int capacity)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int count = 0;
    for (ifaddrs* it = list; it && count < capacity; it = it->ifa_next) {
        // An interface may have no address at all, so the null check must come before the family
        // is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP))
            continue;
        const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(address) >> 24) == 127)
            continue;
        // The loop stops at capacity, so a full array may mean that further addresses were left
        // out.
        out[count++] = address;
    }
    freeifaddrs(list);
    return count;
}

udp_socket::~udp_socket()
{
    close();
}

udp_socket::udp_socket(udp_socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0))
{
}

udp_socket& udp_socket::operator=(udp_socket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

bool udp_socket::open(std::uint32_t address, std::uint16_t port)
{
    // The old socket is closed first, which also frees its port for binding it again.
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    socklen_t length = sizeof(local);
    // With port 0 the system picks one at bind, and getsockname then writes the actual port into
    // local.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = ntohs(local.sin_port);
    return true;
}

void udp_socket::close()
{
    // Resetting the fields below makes a second close, such as the one in the destructor, do
    // nothing.
    if (fd_ != -1)
        ::close(fd_);
    fd_ = -1;
    port_ = 0;
}

bool udp_socket::send_to(std::uint32_t address, std::uint16_t port, const void* data, std::size_t size)
{
    if (fd_ == -1)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    ssize_t sent;
    do {
        sent = ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (sent < 0 && errno == EINTR);
    // A size of 0 is a valid empty datagram and counts as sent when sendto returns 0.
    return sent == static_cast<ssize_t>(size);
}

long udp_socket::receive(void* buffer, std::size_t capacity, int timeout_ms, std::uint32_t* from_address,
                         std::uint16_t* from_port)
{
    if (fd_ == -1)
        return -1;
    pollfd waiting{fd_, POLLIN, 0};
    int ready;
    do {
        // A timeout of 0 returns at once and a negative one waits without limit.
        ready = ::poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // A timeout and a failed poll both give -1, whereas an empty datagram gives 0.
    if (ready <= 0)
        return -1;
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer is smaller;
    // the rest of it is dropped.
    const ssize_t got = ::recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
        return -1;
    if (from_address)
        *from_address = from.sin_addr.s_addr;
    if (from_port)
        *from_port = ntohs(from.sin_port);
    // Cut back to what the buffer holds: a datagram of 1500 bytes read into 512 returns 512, so
    // the caller cannot tell it from one that fitted exactly.
    return static_cast<long>(got < static_cast<ssize_t>(capacity) ? got : static_cast<ssize_t>(capacity));
}

} // namespace core2
