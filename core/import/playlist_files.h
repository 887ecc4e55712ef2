// Readers of playlist files (PLS version 2, M3U and M3U8) and the registry that hands out a
// reader by file-name extension. Playlists are only read, never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace core2 {

class SimplePlaylist
{
public:
    // Lines longer than this are read to their end and dropped.
    static constexpr std::size_t max_line = 8191;
    // The readers take the file in blocks of this size; the stop is asked before each.
    static constexpr std::size_t block_size = 64 * 1024;

    SimplePlaylist() = default;
    virtual ~SimplePlaylist() = default;
    SimplePlaylist(const SimplePlaylist&) = delete;
    SimplePlaylist& operator=(const SimplePlaylist&) = delete;

    // Rewinds and checks the header; true when the file reads as this format.
    virtual bool read_header() = 0;
    // Reads up to the next entry; true when entry() holds one.
    virtual bool next_entry() = 0;
    // True at the end of the file, and for a file that cannot be opened or read.
    virtual bool at_end() = 0;
    virtual const char* entry() = 0;
    // The format's extensions, without dot.
    virtual std::vector<std::string> extensions() const = 0;
    // A new, unopened reader of the same kind.
    virtual SimplePlaylist* create() const = 0;
    virtual void open(const std::filesystem::path& path);

    // The caller's stop request, asked before each block of the file is read (inside a long
    // line too): once it answers true the reader is at its end and gives no more entries.
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
    // True once the stop request was heard.
    bool stopped() const { return stopped_; }

    const std::filesystem::path& folder();
    // The current entry begins with "http://" or "https://" (any case).
    bool is_url();
    // The path the current entry names: a URL or an absolute path as it stands, anything
    // else joined to the playlist's folder. An empty entry leaves `out` unchanged.
    void resolve_entry(std::filesystem::path& out);

protected:
    // Asks the stop request; true (and kept) once it answers true.
    bool stop_heard();

    std::filesystem::path file_path;
    std::filesystem::path folder_path;

private:
    std::function<bool()> stop_;
    bool stopped_ = false;
};

// What the two text readers share: the stream, read in blocks, and the line reader.
class text_playlist : public SimplePlaylist
{
public:
    text_playlist() : block_(new char[block_size]) {}
    // True at the end of the file, for a file that cannot be read, and once a stop is heard.
    bool at_end() override;
    const char* entry() override { return line_buffer.c_str(); }
    void open(const std::filesystem::path& path) override;

protected:
    enum class line_result { end, line, too_long };
    // Reads one line into `line` without its line end and without one trailing "\r";
    // `taken` counts the characters read, line end included. A line longer than max_line
    // is read to its end and reported as too_long with `line` empty. A stop heard inside the
    // line ends the reading: the part read is dropped and the result is the end.
    line_result read_line(std::string& line, std::size_t& taken);
    // The next line with text (lines of a line end alone are passed over); false at the end
    // of the file. An over-long line comes back with `too_long` set and `line` empty.
    bool next_line(std::string& line, bool& too_long);
    // Back to the start of the file. While nothing past the first block was read, that block
    // is read again from memory: nothing is sought, so a file that cannot seek (a pipe) is
    // still read from its start.
    void rewind();
    // True when the block holds unread bytes, reading the next block when it is used up;
    // false at the end of the file, when the stream fails, and once a stop is heard.
    bool fill();

    std::ifstream file_stream;
    std::string line_buffer;
    // The block read last and the unread part of it.
    std::unique_ptr<char[]> block_;
    std::size_t block_pos_ = 0, block_len_ = 0;
    // Bytes taken from the stream since it was opened or sought to its start.
    std::uint64_t read_from_stream_ = 0;
    // The stream gave its last byte, or failed.
    bool stream_done_ = false;
    // The caller's line, kept for its room.
    std::string scratch_;
};

class PlaylistPls : public text_playlist
{
public:
    PlaylistPls() = default;
    explicit PlaylistPls(const std::filesystem::path& path) { open(path); }
    bool read_header() override;
    bool next_entry() override;
    std::vector<std::string> extensions() const override { return {"pls"}; }
    SimplePlaylist* create() const override { return new PlaylistPls; }
};

class PlaylistM3u : public text_playlist
{
public:
    PlaylistM3u() = default;
    explicit PlaylistM3u(const std::filesystem::path& path) { open(path); }
    bool read_header() override;
    bool next_entry() override;
    std::vector<std::string> extensions() const override { return {"m3u", "m3u8"}; }
    SimplePlaylist* create() const override { return new PlaylistM3u; }
};

class playlist_manager
{
public:
    static playlist_manager& instance();
    void register_parser(SimplePlaylist* parser);
    // A new reader for the extension (with or without its dot), owned by the caller; null
    // (with an error line) when no reader handles it. Extensions are case-sensitive.
    SimplePlaylist* newPlaylistParser(const std::string& extension);

private:
    playlist_manager();
    std::vector<std::unique_ptr<SimplePlaylist>> parsers_;
    std::map<std::string, SimplePlaylist*> by_extension_;
};

} // namespace core2
