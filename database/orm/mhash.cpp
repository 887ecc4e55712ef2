/*
 * Hashes a byte range in four-byte steps and makes the result callable from SQL. The raw hash
 * feeds a wrapper that replaces 0, and the SQL callback hashes its text through that wrapper.
 * SQLite keeps functions per connection, so registration is needed on each connection whose
 * statements call it.
 */
#include "database/orm/mhash.h"

#include "database/orm/sqlite.h"

#include <cstring>
#include <sqlite3.h>

std::uint32_t murmur_hash2_published(const void* data, std::size_t len, std::uint32_t seed)
{
    const std::uint32_t m = 0x5bd1e995;
    const int r = 24;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The published algorithm mixes the length in as a 32-bit value.
    std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
    while (len >= 4) {
        // Assembling the bytes low first gives the same word on any byte order and needs no
        // alignment: 01 02 03 04 becomes 0x04030201.
        std::uint32_t k = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                          static_cast<std::uint32_t>(bytes[2]) << 16 |
                          static_cast<std::uint32_t>(bytes[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        bytes += 4;
        len -= 4;
    }
    // The cases fall through so that all 1 to 3 leftover bytes are mixed in before the single
    // multiply.
    switch (len) {
    case 3:
        h ^= static_cast<std::uint32_t>(bytes[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<std::uint32_t>(bytes[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= bytes[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

std::uint32_t murmur_hash2(const void* data, std::size_t len, std::uint32_t seed)
{
    const std::uint32_t h = murmur_hash2_published(data, len, seed);
    // With length 0 and seed 0, h stays 0 through every step, so the result is 1.
    return h == 0 ? 1 : h;
}

namespace {
void mhash_function(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text)
        text = "";
    // Only the bytes before the first NUL are hashed.
    std::uint32_t hash = murmur_hash2(text, std::strlen(text), 0);
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(hash));
}
} // namespace

int register_mhash(orm::sqlite_connection& connection)
{
    // A missing handle is reported through check() like a failed registration.
    int code = connection.handle() ? sqlite3_create_function(connection.handle(), "mhash", 1, SQLITE_UTF8,
                                                             nullptr, mhash_function, nullptr, nullptr)
                                   : SQLITE_MISUSE;
    return connection.check(code);
}

int register_mhash(orm::dbo& db)
{
    return register_mhash(db.connection());
}
