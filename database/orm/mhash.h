// MurmurHash2 (Austin Appleby's 32-bit version) and the SQL function "mhash" built on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orm {
class dbo;
class sqlite_connection;
} // namespace orm

// The published MurmurHash2 of `len` bytes with `seed`, unchanged (the service computes the
// same for the sign-in).
std::uint32_t murmur_hash2_published(const void* data, std::size_t len, std::uint32_t seed);

// MurmurHash2 of `len` bytes with `seed`; a result of 0 is returned as 1, so that 0 can mean
// "no hash" to its callers.
std::uint32_t murmur_hash2(const void* data, std::size_t len, std::uint32_t seed);

// Registers "mhash" (one UTF-8 text argument, MurmurHash2 with seed 0 as a non-negative
// 64-bit integer) on the connection; the registration's code becomes the connection's code.
int register_mhash(orm::sqlite_connection& connection);
int register_mhash(orm::dbo& db);
