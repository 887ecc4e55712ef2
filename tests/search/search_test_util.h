// Shared helpers of the fuzzy index tests: a private temporary folder and file access.
#pragma once

#include "support/file_bytes.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace search_test {

using tavrolinde_test::temp_dir;

using tavrolinde_test::read_file;
using tavrolinde_test::write_file;

inline std::uint32_t get_u32(const std::string& bytes, std::size_t offset)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<std::size_t>(i)));
    return v;
}

inline void set_u32(std::string& bytes, std::size_t offset, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + static_cast<std::size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

} // namespace search_test
