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
