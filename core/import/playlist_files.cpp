#include "core/import/playlist_files.h"

#include <cctype>
#include <cstdio>
#include <iostream>

namespace core2 {

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

void print_line(const std::string& text)
{
    std::printf("%s\n", text.c_str());
}

} // namespace

void SimplePlaylist::open(const std::filesystem::path& path)
{
    file_path = path;
    folder_path.clear();
}

const std::filesystem::path& SimplePlaylist::folder()
{
    if (folder_path.empty())
        folder_path = file_path.parent_path();
    return folder_path;
}

bool SimplePlaylist::is_url()
{
    std::string text = entry();
    return starts_with_nocase(text, "http://") || starts_with_nocase(text, "https://");
}

void SimplePlaylist::resolve_entry(std::filesystem::path& out)
{
    if (!out.empty())
        std::printf("result argument must be clear before passing to the function\n");
    std::string text = entry();
    if (text.empty()) {
        std::printf("not a file name, len = 0\n");
        return;
    }
    if (is_url() || text[0] == '/')
        out = std::filesystem::path(text);
    else
        out = folder() / std::filesystem::path(text);
}

void text_playlist::open(const std::filesystem::path& path)
{
    SimplePlaylist::open(path);
    file_stream.close();
    file_stream.clear();
    line_buffer.clear();
    file_stream.open(path, std::ios::binary);
}

bool text_playlist::at_end()
{
    if (!file_stream.is_open() || !file_stream.good())
        return true;
    return file_stream.peek() == std::char_traits<char>::eof();
}

void text_playlist::rewind()
{
    line_buffer.clear();
    if (!file_stream.is_open())
        return;
    file_stream.clear();
    file_stream.seekg(0);
}

text_playlist::line_result text_playlist::read_line(std::string& line, std::size_t& taken)
{
    line.clear();
    taken = 0;
    if (!file_stream.is_open() || !file_stream.good())
        return line_result::end;
    std::streambuf* buffer = file_stream.rdbuf();
    bool too_long = false;
    for (;;) {
        int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            file_stream.setstate(std::ios::eofbit);
            if (taken == 0)
                return line_result::end;
            break;
        }
        ++taken;
        if (c == '\n')
            break;
        if (!too_long) {
            line.push_back(static_cast<char>(c));
            if (line.size() > max_line) {
                too_long = true;
                line.clear();
            }
        }
    }
    if (too_long)
        return line_result::too_long;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line_result::line;
}

bool PlaylistPls::read_header()
{
    rewind();
    std::string line;
    std::size_t taken;
    for (;;) {
        line_result r = read_line(line, taken);
        if (r == line_result::end)
            return false;
        if (r == line_result::line && line.empty())
            continue;
        return r == line_result::line && starts_with_nocase(line, "[playlist]");
    }
}

bool text_playlist::next_line(std::string& line, bool& too_long)
{
    std::size_t taken;
    for (;;) {
        line_result r = read_line(line, taken);
        if (r == line_result::end)
            return false;
        too_long = r == line_result::too_long;
        if (too_long || (taken >= 2 && !line.empty()))
            return true;
    }
}

bool PlaylistPls::next_entry()
{
    std::string line;
    bool too_long;
    while (next_line(line, too_long)) {
        if (too_long) {
            print_line("PLS format error, unsupported file prefix");
            continue;
        }
        if (starts_with_nocase(line, "File")) {
            std::size_t i = 4;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
                ++i;
            if (i == 4 || i >= line.size() || line[i] != '=')
                return false;
            line_buffer = line.substr(i + 1);
            return true;
        }
        if (starts_with_nocase(line, "Title") || starts_with_nocase(line, "Length") ||
            starts_with_nocase(line, "Version=2") || starts_with_nocase(line, "NumberOfEntries"))
            continue;
        if (starts_with_nocase(line, "Version"))
            print_line("unsupported PLS version, we support only version 2. Current file PLS version:  " + line);
        print_line("PLS format error, unsupported file prefix");
    }
    return false;
}

bool PlaylistM3u::read_header()
{
    rewind();
    if (at_end())
        return false;
    std::string line;
    std::size_t taken;
    line_result r = read_line(line, taken);
    // A byte order mark before the header is not part of it.
    if (r == line_result::line && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
    bool header = r == line_result::line && line.size() == 7 && starts_with_nocase(line, "#EXTM3U");
    if (!header) {
        rewind();
        if (file_stream.peek() == 0xEF) {
            char bom[3];
            file_stream.read(bom, 3);
            if (std::string(bom, 3) != "\xEF\xBB\xBF")
                rewind();
        }
    }
    return true;
}

bool PlaylistM3u::next_entry()
{
    std::string line;
    bool too_long;
    while (next_line(line, too_long)) {
        if (too_long || starts_with_nocase(line, "#EXTINF:"))
            continue;
        line_buffer = line;
        return true;
    }
    return false;
}

playlist_manager& playlist_manager::instance()
{
    static playlist_manager manager;
    return manager;
}

playlist_manager::playlist_manager()
{
    register_parser(new PlaylistM3u);
    register_parser(new PlaylistPls);
}

void playlist_manager::register_parser(SimplePlaylist* parser)
{
    parsers_.emplace_back(parser);
    for (const std::string& extension : parser->extensions()) {
        if (by_extension_.count(extension)) {
            std::printf("ERROR: trying to assing second playlist parser for extension %s\n", extension.c_str());
            return;
        }
        by_extension_[extension] = parser;
    }
}

SimplePlaylist* playlist_manager::newPlaylistParser(const std::string& extension)
{
    std::string key = !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
    auto found = by_extension_.find(key);
    if (found == by_extension_.end()) {
        std::printf("ERROR: no parser for playlist format with extension %s; Check loaded playlist importers at "
                    "core2::playlist_manager::newPlaylistParser; found playlist importers: %zu\n",
                    key.c_str(), by_extension_.size());
        return nullptr;
    }
    return found->second->create();
}

} // namespace core2
