#include "core/import/playlist_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace core2;
namespace fs = std::filesystem;

namespace {

struct read_result
{
    bool header = false;
    std::vector<std::string> entries;
    std::string output;
};

// Reads a playlist the way the playlist importer does: header, then entries to the end.
read_result read(const std::string& name, const std::string& content)
{
    static tavrolinde_test::temp_dir dir;
    fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    std::unique_ptr<SimplePlaylist> parser(playlist_manager::instance().newPlaylistParser(path.extension().string()));
    read_result r;
    if (!parser)
        return r;
    testing::internal::CaptureStdout();
    parser->open(path);
    r.header = parser->read_header();
    while (!parser->at_end())
        if (parser->next_entry())
            r.entries.push_back(parser->entry());
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(PlaylistFiles, PlsEntries)
{
    read_result r = read("a.pls", "\n\n[PlayList]\nFile2=two.mp3\nTitle2=Two\nfile1=one.mp3\nLength1=3\n"
                                  "NumberOfEntries=2\nVersion=2\n");
    EXPECT_TRUE(r.header);
    EXPECT_EQ(r.entries, (std::vector<std::string>{"two.mp3", "one.mp3"}));
    EXPECT_EQ(r.output, "");

    r = read("b.pls", "[playlist]\r\nFile=bad.mp3\r\nFileX=bad.mp3\r\nFile1 =bad.mp3\r\nFile3=three.mp3\r\n"
                      "Version=3\r\n");
    EXPECT_EQ(r.entries, std::vector<std::string>{"three.mp3"});
    EXPECT_EQ(r.output, "unsupported PLS version, we support only version 2. Current file PLS version:  Version=3\n"
                        "PLS format error, unsupported file prefix\n");

    r = read("c.pls", "#comment\n[playlist]\nFile1=x.mp3\n");
    EXPECT_FALSE(r.header);
    EXPECT_EQ(r.entries, std::vector<std::string>{"x.mp3"});
}

TEST(PlaylistFiles, M3uEntries)
{
    struct
    {
        const char* name;
        std::string content;
        std::vector<std::string> entries;
    } cases[] = {
        {"plain.m3u", "first.mp3\nsecond.mp3", {"first.mp3", "second.mp3"}},
        {"lower.m3u8", "#extm3u\n#EXTINF:12,Title\nsong.mp3\n#comment\n", {"song.mp3", "#comment"}},
        {"crlf.m3u", "#EXTM3U\r\n#EXTINF:1,A\r\nя.mp3\r\n\r\nsub/b.mp3\r\n", {"я.mp3", "sub/b.mp3"}},
        {"bom.m3u8", "\xEF\xBB\xBF" "a.mp3\nb.mp3\n", {"a.mp3", "b.mp3"}},
        {"long.m3u", "a.mp3\n" + std::string(10000, 'x') + "\nb.mp3\n" + std::string(8191, 'y') + "\n",
         {"a.mp3", "b.mp3", std::string(8191, 'y')}},
    };
    for (const auto& c : cases) {
        read_result r = read(c.name, c.content);
        EXPECT_TRUE(r.header) << c.name;
        EXPECT_EQ(r.entries, c.entries) << c.name;
    }
    // An over-long PLS line is dropped with the format error, and reading goes on.
    read_result pls = read("long.pls", "[playlist]\nFile1=" + std::string(9000, 'z') + "\nFile2=ok.mp3\n");
    EXPECT_EQ(pls.entries, std::vector<std::string>{"ok.mp3"});
    EXPECT_EQ(pls.output, "PLS format error, unsupported file prefix\n");
}

// The file is read in blocks: lines and line ends that straddle a block's end read as they
// would anywhere else, and a reader that must go back to the start after its first block (a
// first line longer than a block, no header) finds it.
TEST(PlaylistFiles, LinesAcrossBlocks)
{
    const std::size_t block = SimplePlaylist::block_size;
    // Text of `end` bytes: lines "pad.mp3", then a line of 2 to 9 "#", all entries.
    auto padded_to = [](std::size_t end) {
        std::string text;
        while (text.size() + 10 < end)
            text += "pad.mp3\n";
        text += std::string(end - text.size() - 1, '#') + "\n";
        return text;
    };
    auto entries_of = [](const std::string& text) {
        std::vector<std::string> entries;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            entries.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return entries;
    };
    const std::string filler = padded_to(block - 3);
    const std::string long_line(3 * block, 'q');
    struct
    {
        const char* name;
        std::string head; // its lines are entries too
        std::string tail;
        std::vector<std::string> entries; // after those of the head
    } cases[] = {
        // "a.m" ends the first block, "p3\n" begins the second.
        {"entry across.m3u", filler, "a.mp3\nb.mp3\n", {"a.mp3", "b.mp3"}},
        // The "\r" of a CRLF ends the first block, its "\n" begins the second.
        {"crlf across.m3u", filler, "ab\r\nc\r\n", {"ab", "c"}},
        // The line end is the first block's last byte.
        {"end at block.m3u", padded_to(block - 6), "x.mp3\ny\n", {"x.mp3", "y"}},
        {"longest across.m3u", filler, std::string(SimplePlaylist::max_line, 'k') + "\nz\n",
         {std::string(SimplePlaylist::max_line, 'k'), "z"}},
        {"too long across.m3u", filler, std::string(SimplePlaylist::max_line, 'k') + "\r\nz\n", {"z"}},
        {"no line end.m3u", filler, "last.mp3", {"last.mp3"}},
        // No header, and a first line longer than a block: the reader goes back to the start.
        {"long first line.m3u8", "", "\xEF\xBB\xBF" + long_line + "\nfirst.mp3\nsecond.mp3\n",
         {"first.mp3", "second.mp3"}},
        {"header then long line.m3u", "", "#EXTM3U\n" + long_line + "\nonly.mp3\n", {"only.mp3"}},
        {"bom without header.m3u8", "", "\xEF\xBB\xBF" + filler + "after.mp3\n",
         [&] {
             std::vector<std::string> all = entries_of(filler);
             all.push_back("after.mp3");
             return all;
         }()},
    };
    for (const auto& c : cases) {
        read_result r = read(c.name, c.head + c.tail);
        std::vector<std::string> expected = entries_of(c.head);
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_TRUE(r.header) << c.name;
        EXPECT_EQ(r.entries.size(), expected.size()) << c.name;
        EXPECT_TRUE(r.entries == expected) << c.name;
    }
    // An over-long line is told in the log.
    read_result r = read("told.m3u", "a.mp3\n" + std::string(20000, 'x') + "\nb.mp3\n");
    EXPECT_EQ(r.output, "M3U format error, a line longer than 8191 characters is skipped\n");

    // A PLS header found past the first block, after empty lines.
    read_result pls = read("late header.pls", std::string(block + 5, '\n') + "[playlist]\r\nFile1=p.mp3\r\n");
    EXPECT_TRUE(pls.header);
    EXPECT_EQ(pls.entries, std::vector<std::string>{"p.mp3"});
}

// A stop is heard between entries, even with the rest of the file read already: once the stop
// answers true the reader is at its end and gives nothing more.
TEST(PlaylistFiles, AStopIsHeardBetweenEntries)
{
    tavrolinde_test::temp_dir dir;
    for (const char* name : {"list.m3u", "list.pls"}) {
        const fs::path path = dir.path() / name;
        {
            std::ofstream out(path, std::ios::binary);
            out << "[playlist]\n";
            for (int i = 1; i <= 100; ++i)
                out << "File" << i << "=song-" << i << ".mp3\n";
        }
        std::unique_ptr<SimplePlaylist> parser(playlist_manager::instance().newPlaylistParser(path.extension().string()));
        ASSERT_TRUE(parser);
        bool stop = false;
        parser->set_stop([&stop] { return stop; });
        testing::internal::CaptureStdout();
        parser->open(path);
        parser->read_header();
        int entries = 0;
        while (!parser->at_end()) {
            if (!parser->next_entry())
                continue;
            if (++entries == 10)
                stop = true;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(entries, 10) << name;
        EXPECT_TRUE(parser->stopped()) << name;
        EXPECT_FALSE(parser->next_entry()) << name;
    }
}

TEST(PlaylistFiles, RegistryAndEntryPaths)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(playlist_manager::instance().newPlaylistParser(".M3U"), nullptr);
    EXPECT_EQ(playlist_manager::instance().newPlaylistParser("xyz"), nullptr);
    std::string errors = testing::internal::GetCapturedStdout();
    EXPECT_NE(errors.find("ERROR: no parser for playlist format with extension M3U"), std::string::npos);
    std::unique_ptr<SimplePlaylist> a(playlist_manager::instance().newPlaylistParser(".m3u"));
    std::unique_ptr<SimplePlaylist> b(playlist_manager::instance().newPlaylistParser("m3u8"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());

    tavrolinde_test::temp_dir dir;
    fs::path list = dir.path() / "lists" / "p.m3u";
    fs::create_directories(list.parent_path());
    std::ofstream(list) << "rel/song.mp3\n/abs/song.mp3\nHTTP://radio/stream\nC:\\Music\\x.mp3\n\\Music\\y.mp3\n";
    a->open(list);
    ASSERT_TRUE(a->read_header());
    std::vector<std::pair<std::string, bool>> resolved;
    while (!a->at_end()) {
        if (!a->next_entry())
            continue;
        fs::path out;
        a->resolve_entry(out);
        resolved.emplace_back(out.string(), a->is_url());
    }
    std::vector<std::pair<std::string, bool>> expected = {
        {(list.parent_path() / "rel/song.mp3").string(), false},
        {"/abs/song.mp3", false},
        {"HTTP://radio/stream", true},
        {(list.parent_path() / "C:\\Music\\x.mp3").string(), false},
        {(list.parent_path() / "\\Music\\y.mp3").string(), false},
    };
    EXPECT_EQ(resolved, expected);

    // A file that cannot be opened is at its end at once.
    std::unique_ptr<SimplePlaylist> missing(playlist_manager::instance().newPlaylistParser("pls"));
    missing->open(dir.path() / "none.pls");
    EXPECT_FALSE(missing->read_header());
    EXPECT_TRUE(missing->at_end());
    EXPECT_FALSE(missing->next_entry());
}

} // namespace
