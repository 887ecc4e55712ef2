/*
 * Reads playlist files entry by entry and picks the reader by extension. A caller gets a new
 * reader from newPlaylistParser, opens the file, checks the header and then calls next_entry until
 * it gives false, resolving each entry against the playlist's folder. Bytes go from the stream
 * through fill into one block, read_line cuts lines out of it across block ends, and next_line
 * passes over empty ones. A stop, once heard, is kept and ends all of these steps.
 */
#include "core/import/playlist_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace core2 {

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        // tolower needs the value of an unsigned char; a plain char may be negative for non-ASCII
        // bytes.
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
    // Emptied so that folder() works it out again for the new file.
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
    // For /music/lists/a.m3u the entry ../b.mp3 gives /music/lists/../b.mp3: the parts are joined,
    // not normalised.
    if (is_url() || text[0] == '/')
        out = std::filesystem::path(text);
    else
        out = folder() / std::filesystem::path(text);
}

bool SimplePlaylist::stop_heard()
{
    // Neither open clears stopped_, so a reader that heard a stop stays at its end for the next
    // file too.
    if (!stopped_ && stop_ && stop_())
        stopped_ = true;
    return stopped_;
}

void text_playlist::open(const std::filesystem::path& path)
{
    SimplePlaylist::open(path);
    file_stream.close();
    file_stream.clear();
    line_buffer.clear();
    block_pos_ = block_len_ = 0;
    read_from_stream_ = 0;
    stream_done_ = false;
    file_stream.open(path, std::ios::binary);
}

bool text_playlist::fill()
{
    // Once a stop is heard, bytes still in the block are not given out either.
    if (stopped())
        return false;
    if (block_pos_ < block_len_)
        return true;
    if (stream_done_ || !file_stream.is_open() || stop_heard())
        return false;
    // A file of 100,000 bytes gives 65,536 and then 34,464; the short second read sets the end and
    // fail bits, so no third read is tried.
    file_stream.read(block_.get(), static_cast<std::streamsize>(block_size));
    const std::streamsize got = file_stream.gcount();
    block_pos_ = 0;
    block_len_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    read_from_stream_ += block_len_;
    // A short block is the end of the file, or a failed read: nothing more comes.
    if (!file_stream.good())
        stream_done_ = true;
    return block_len_ > 0;
}

bool text_playlist::at_end()
{
    // Asked between entries too, not only when a block is used up.
    return stop_heard() || !fill();
}

void text_playlist::rewind()
{
    line_buffer.clear();
    if (!file_stream.is_open())
        return;
    // After a second read the total is larger than the block's length, so the file is sought
    // instead.
    if (read_from_stream_ == block_len_) {
        // Nothing was read past the first block: it is still at hand.
        block_pos_ = 0;
        return;
    }
    // The read that met the end left the fail bit set, and seekg does nothing on a failed stream.
    file_stream.clear();
    file_stream.seekg(0);
    block_pos_ = block_len_ = 0;
    read_from_stream_ = 0;
    stream_done_ = !file_stream.good();
}

text_playlist::line_result text_playlist::read_line(std::string& line, std::size_t& taken)
{
    line.clear();
    taken = 0;
    bool too_long = false;
    for (;;) {
        if (!fill()) {
            if (stopped()) {
                line.clear();
                return line_result::end;
            }
            // Bytes without a line end before the end of the file still make a last line.
            if (taken == 0)
                return line_result::end;
            break;
        }
        const char* start = block_.get() + block_pos_;
        const std::size_t available = block_len_ - block_pos_;
        const char* line_end = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t length = line_end ? static_cast<std::size_t>(line_end - start) : available;
        if (!too_long) {
            // A carriage return still counts here: 8,191 characters and the carriage return make
            // 8,192, which is too long. The rest of such a line is read but not kept, so that the
            // next call starts at a new line.
            if (line.size() + length > max_line) {
                too_long = true;
                line.clear();
            } else {
                line.append(start, length);
            }
        }
        block_pos_ += length;
        taken += length;
        if (line_end) {
            ++block_pos_;
            ++taken;
            break;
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
        // Empty lines before the header are passed over; the first other line decides.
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
        // A carriage return and a line end alone give a count of 2 but an empty line, so the text
        // is tested as well.
        if (too_long || (taken >= 2 && !line.empty()))
            return true;
    }
}

bool PlaylistPls::next_entry()
{
    std::string& line = scratch_;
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
            // For File12=a.mp3 the digits end at 6, where the equals sign is, and the entry is
            // taken from 7.
            line_buffer.assign(line, i + 1, std::string::npos);
            return true;
        }
        if (starts_with_nocase(line, "Title") || starts_with_nocase(line, "Length") ||
            starts_with_nocase(line, "Version=2") || starts_with_nocase(line, "NumberOfEntries"))
            continue;
        // A line that begins with Version=2 was passed over above; another version is reported,
        // and reading goes on.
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
    // The header is optional in this format: without it the first line is read again as an entry.
    bool header = r == line_result::line && line.size() == 7 && starts_with_nocase(line, "#EXTM3U");
    if (!header) {
        rewind();
        // A byte order mark before the first entry is not part of it.
        if (fill() && block_len_ - block_pos_ >= 3 && std::memcmp(block_.get() + block_pos_, "\xEF\xBB\xBF", 3) == 0)
            block_pos_ += 3;
    }
    return true;
}

bool PlaylistM3u::next_entry()
{
    std::string& line = scratch_;
    bool too_long;
    while (next_line(line, too_long)) {
        if (too_long) {
            print_line("M3U format error, a line longer than " + std::to_string(max_line) + " characters is skipped");
            continue;
        }
        if (starts_with_nocase(line, "#EXTINF:"))
            continue;
        line_buffer.assign(line);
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
    // Owned before the extensions are looked at, so the raw pointers in by_extension_ stay good;
    // an extension already taken keeps its first parser.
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
    // The registered parser only serves as a pattern; each caller gets a reader with its own
    // stream and block.
    return found->second->create();
}

} // namespace core2
