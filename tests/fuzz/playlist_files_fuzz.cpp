// Feeds arbitrary bytes to the playlist readers as a PLS, M3U or M3U8 file (the first byte
// chooses) and reads it as the playlist importer does. Entries never exceed the line limit.
#include "core/import/playlist_files.h"
#include "support/temp_dir.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

const std::filesystem::path& scratch_folder()
{
    // Removed with its files when the run ends.
    static const tavrolinde_test::temp_dir folder;
    return folder.path();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const extensions[] = {"pls", "m3u", "m3u8"};
    const char* extension = extensions[data[0] % 3];
    std::filesystem::path path = scratch_folder() / (std::string("list.") + extension);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    std::unique_ptr<core2::SimplePlaylist> parser(core2::playlist_manager::instance().newPlaylistParser(extension));
    if (!parser)
        std::abort();
    parser->open(path);
    parser->read_header();
    std::size_t entries = 0;
    while (!parser->at_end()) {
        if (!parser->next_entry())
            continue;
        if (std::strlen(parser->entry()) > core2::SimplePlaylist::max_line)
            std::abort();
        std::filesystem::path resolved;
        parser->resolve_entry(resolved);
        parser->is_url();
        if (++entries > size)
            std::abort();
    }
    return 0;
}
