#include "core/import/song_hash.h"

#include "database/orm/mhash.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

std::uint32_t get_song_hash(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) {
        std::printf("get_song_hash: file does not exists: %s\n", path.c_str());
        return 0;
    }
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        std::printf("get_song_hash: cannot open file: %s\n", path.c_str());
        return 0;
    }
    // The size is 64-bit so that files of 2 GiB and more hash around their real middle.
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 1024) {
        std::printf("get_song_hash: file size (%lli) is less than 1K: %s\n", static_cast<long long>(size),
                    path.c_str());
        return 0;
    }
    file.seekg(size / 2 - 512, std::ios::beg);
    unsigned char buffer[1024] = {};
    file.read(reinterpret_cast<char*>(buffer), sizeof buffer);
    return murmur_hash2(buffer, sizeof buffer, 0);
}
