// Readers of playlist files (PLS version 2, M3U and M3U8) and the registry that hands out a
// reader by file-name extension. Playlists are only read, never written.
#pragma once

#include <filesystem>
#include <fstream>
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

    const std::filesystem::path& folder();
    // The current entry begins with "http://" or "https://" (any case).
    bool is_url();
    // The path the current entry names: a URL or an absolute path as it stands, anything
    // else joined to the playlist's folder. An empty entry leaves `out` unchanged.
    void resolve_entry(std::filesystem::path& out);

protected:
    std::filesystem::path file_path;
    std::filesystem::path folder_path;
};

// What the two text readers share: the stream and the line reader.
class text_playlist : public SimplePlaylist
{
public:
    bool at_end() override;
    const char* entry() override { return line_buffer.c_str(); }
    void open(const std::filesystem::path& path) override;

protected:
    enum class line_result { end, line, too_long };
    // Reads one line into `line` without its line end and without one trailing "\r";
    // `taken` counts the characters read, line end included. A line longer than max_line
    // is read to its end and reported as too_long with `line` empty.
    line_result read_line(std::string& line, std::size_t& taken);
    // The next line with text (lines of a line end alone are passed over); false at the end
    // of the file. An over-long line comes back with `too_long` set and `line` empty.
    bool next_line(std::string& line, bool& too_long);
    void rewind();

    std::ifstream file_stream;
    std::string line_buffer;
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
