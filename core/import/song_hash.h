// The content hash of a music file: MurmurHash2 (seed 0) of the 1024 bytes around the
// middle of the file. Peers compare it to find the same song in two stores.
#pragma once

#include <cstdint>
#include <string>

// The hash of the file at `path` (UTF-8), or 0 when the file does not exist, cannot be read
// or is shorter than 1024 bytes. Never 0 otherwise.
std::uint32_t get_song_hash(const std::string& path);
