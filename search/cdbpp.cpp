/*
 * Reduces a key of any length to 32 bits, four bytes at a time and then the tail; builder and
 * reader both place records by this value, so a changed result would hide records in existing
 * chunks.
 */
#include "search/cdbpp.h"

namespace core2::cdbpp {

std::uint32_t murmurhash2::operator()(const void* key, std::size_t size) const
{
    constexpr std::uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto* data = static_cast<const unsigned char*>(key);
    std::uint32_t h = 0x87654321u ^ static_cast<std::uint32_t>(size);

    while (size >= 4) {
        // Assembled low byte first, so the hash doesn't depend on host byte order or key
        // alignment.
        std::uint32_t k = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                          static_cast<std::uint32_t>(data[2]) << 16 |
                          static_cast<std::uint32_t>(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        size -= 4;
    }

    // Tail bytes are signed chars sign-extended to 32 bits: 0xC3 counts as 0xFFFFFFC3.
    auto tail = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(data[i])));
    };
    switch (size) {
    case 3:
        // A tail byte 0xC3 XORs in 0xFFC30000 here, flipping the top byte too.
        h ^= tail(2) << 16;
        [[fallthrough]];
    case 2:
        h ^= tail(1) << 8;
        [[fallthrough]];
    case 1:
        h ^= tail(0);
        h *= m;
        break;
    default:
        break;
    }

    // Folds high bits down, since the low eight choose the table.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

} // namespace core2::cdbpp
