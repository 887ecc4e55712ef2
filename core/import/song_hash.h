// The content hash of a music file: MurmurHash2 (seed 0) of the 1024 bytes around the
// middle of the file. Peers compare it to find the same song in two stores.
#pragma once

#include <cstdint>
#include <string>

// The hash of the file at `path` (UTF-8), or 0 when the file does not exist, cannot be read,
// is not a regular file or is shorter than 1024 bytes. Never 0 otherwise.
std::uint32_t get_song_hash(const std::string& path);

// True when `path` names a regular file once links are followed.
bool is_regular_song_file(const std::string& path);

// The file at `path` opened for reading once links are followed, or -1 when it is not a
// regular file (a FIFO, a device, a folder, nothing) or cannot be opened. The open never
// blocks, and the file is checked again once open, so that what is read is what was checked.
// `regular`, when given, tells the two failures apart: false when it is not a regular file.
// The caller closes the descriptor.
int open_regular_song_file(const std::string& path, bool* regular = nullptr);
