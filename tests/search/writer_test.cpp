/*
 * Checks the writing side: how words become n-grams, how text is split into words, and which bytes
 * the writer leaves on disk. A sentence writer takes items one by one and finishes its files in
 * close_sentences, so an error can appear at either step. The layout test reads the files back
 * through fixed offsets and the hash database class. The last two tests make files impossible to
 * create or to finish and expect failure to be reported.
 */
#include "index_fixture.h"
#include "search/cdbpp.h"
#include "search_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

using namespace core2::simstring;
using search_test::get_u32;

namespace {

std::vector<std::string> grams(const std::string& s, int n = 2, bool be = true)
{
    std::vector<std::string> out;
    ngram_generator(n, be)(s, out);
    return out;
}

std::vector<std::string> words(const std::string& text, const std::string& delimiters = " \t\r\n")
{
    word_tokenizer tok(delimiters);
    tok.set_text(text.c_str());
    std::vector<std::string> out;
    while (tok.next())
        out.push_back(tok.word());
    return out;
}

// Splits a stored value into 32-bit numbers; fewer than 4 bytes left at the end are ignored.
std::vector<std::uint32_t> u32s(const char* p, std::size_t bytes)
{
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 4 <= bytes; i += 4)
        out.push_back(core2::cdbpp::detail::read_u32(p + i));
    return out;
}

} // namespace

TEST(NgramGenerator, MarksAndRepeats)
{
    using V = std::vector<std::string>;
    // A mark, byte 1, is added at both ends, so a one-letter word still gives two n-grams.
    EXPECT_EQ(grams("a"), (V{"\x01"
                             "a",
                             "a\x01"}));
    // The second "ab" becomes "ab2", so a repeat counts as an n-gram of its own when words are
    // compared. The list comes out in byte order, not in reading order.
    EXPECT_EQ(grams("abab"), (V{"\x01"
                                "a",
                                "ab", "ab2", "b\x01", "ba"}));
    EXPECT_EQ(grams("\xC3\xA9t\xC3\xA9"), (V{"\x01\xC3\xA9", "t\xC3\xA9", "\xC3\xA9\x01", "\xC3\xA9t"}));
    // Three equal letters with two marks on each side give 3 + 3 - 1 = 5 windows.
    EXPECT_EQ(grams("aaa", 3, true).size(), 5u); // L + n - 1 windows
    // Without marks a word shorter than n is filled up to n, so it still yields one n-gram.
    EXPECT_EQ(grams("a", 3, false), (V{"a\x01\x01"}));
    EXPECT_EQ(grams("abcd", 3, false), (V{"abc", "bcd"}));
    EXPECT_EQ(grams("ab", 0, true), V{});
}

TEST(WordTokenizer, SplitsAtDelimiterCodePoints)
{
    using V = std::vector<std::string>;
    // Runs of delimiters, also at the start and the end, produce no empty words.
    EXPECT_EQ(words("  Love \t me\r\nnow "), (V{"Love", "me", "now"}));
    EXPECT_EQ(words(""), V{});
    EXPECT_EQ(words(" \t\r\n"), V{});
    // The delimiter is one code point of two bytes and must be matched as a whole, not byte by
    // byte.
    EXPECT_EQ(words("caf\xC3\xA9\xC2\xB7olé", "\xC2\xB7"), (V{"caf\xC3\xA9", "olé"}));
    // A sequence cut by the terminating zero does not read past it.
    EXPECT_EQ(words("ab\xE2"), (V{"ab\xE2"}));
}

TEST(SentenceWriter, WritesMasterStringIndexAndSizeFiles)
{
    search_test::temp_dir dir;
    const std::string base = dir.file("fuzzy.dat");
    // The items cover a word repeated within a name, a word shared by several items, and one row
    // number used by two kinds.
    ASSERT_TRUE(search_test::write_index(base, {{"Love Love", 1, 1},
                                                {"love me", 2, 2},
                                                {"a", 3, 4},
                                                {"me again", 5, 1},
                                                {"me", 5, 8},
                                                {"me", 6, 1}}));
    const std::string master = search_test::read_file(base);
    ASSERT_GE(master.size(), 36u);
    EXPECT_EQ(master.substr(0, 4), "SSDB");
    EXPECT_EQ(get_u32(master, 4), 0x62445371u);
    EXPECT_EQ(get_u32(master, 8), 2u);
    EXPECT_EQ(get_u32(master, 12), master.size());
    EXPECT_EQ(get_u32(master, 16), 1u);
    EXPECT_EQ(get_u32(master, 20), 2u);
    EXPECT_EQ(get_u32(master, 24), 1u);
    EXPECT_EQ(get_u32(master, 28), 4u); // love, me, a, again
    EXPECT_EQ(get_u32(master, 32), 6u); // "again" has 6 n-grams
    // The explicit length 16 is needed because the text contains zeros. Words are stored in the
    // order they first appear.
    EXPECT_EQ(master.substr(36), std::string("love\0me\0a\0again\0", 16));

    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::exists(base + ".2.cdb"));  // a
    EXPECT_TRUE(fs::exists(base + ".3.cdb"));  // me
    EXPECT_FALSE(fs::exists(base + ".4.cdb")); // no word of 3 code points
    EXPECT_TRUE(fs::exists(base + ".5.cdb"));  // love
    EXPECT_TRUE(fs::exists(base + ".6.cdb"));  // again

    const std::string six = search_test::read_file(base + ".six");
    core2::cdbpp::cdbpp db;
    db.attach(six.data(), six.size());
    EXPECT_EQ(db.num_records(), 4u);
    // Looks up a word by its id, the byte offset of the word in the master file. After the 36-byte
    // header love starts at 36, me at 41, a at 44 and again at 46. Only the low byte of the key is
    // filled, which is enough for ids this small.
    auto keys_of = [&](std::uint32_t id) {
        char key[4] = {static_cast<char>(id), 0, 0, 0};
        std::size_t vsize = 0;
        const char* v = static_cast<const char*>(db.find(key, 4, &vsize));
        return u32s(v, vsize);
    };
    using K = std::vector<std::uint32_t>;
    EXPECT_EQ(keys_of(36), (K{0x01000001u, 0x02000002u}));                           // love, once per item
    // Keys keep the order in which the items were inserted; they are not sorted by value.
    EXPECT_EQ(keys_of(41), (K{0x02000002u, 0x01000005u, 0x08000005u, 0x01000006u})); // me
    EXPECT_EQ(keys_of(44), (K{0x04000003u}));
    EXPECT_EQ(keys_of(46), (K{0x01000005u}));

    // Posting lists are ascending ids of the words of that size.
    const std::string five = search_test::read_file(base + ".5.cdb");
    core2::cdbpp::cdbpp fdb;
    fdb.attach(five.data(), five.size());
    std::size_t vsize = 0;
    const char* v = static_cast<const char*>(fdb.find("ov", 2, &vsize));
    // love is the only word of 5 n-grams here, so the list for "ov" holds just its id, 36.
    EXPECT_EQ(u32s(v, vsize), (K{36}));
}

TEST(SentenceWriter, EmptyIndex)
{
    search_test::temp_dir dir;
    const std::string base = dir.file("fuzzy.dat");
    // write_index skips the empty name, while the blank one contains no word, so neither adds
    // anything.
    ASSERT_TRUE(search_test::write_index(base, {{"", 1, 1}, {" \t", 2, 1}}));
    const std::string master = search_test::read_file(base);
    ASSERT_EQ(master.size(), 36u);
    EXPECT_EQ(get_u32(master, 12), 36u);
    EXPECT_EQ(get_u32(master, 28), 0u);
    EXPECT_EQ(get_u32(master, 32), 0u);
    // An empty database is its 16-byte header and 256 table entries of 8 bytes: 16 + 2048 = 2064.
    EXPECT_EQ(search_test::read_file(base + ".six").size(), 2064u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".cdb") << entry.path();
}

TEST(SentenceWriter, UnwritableFilesAreFailures)
{
    search_test::temp_dir dir;
    ngram_generator gen(2, true);
    word_tokenizer tok(" ");
    {
        // The master file cannot be created: nothing is stored, nothing written.
        sentence_writer w(gen, dir.file("missing/fuzzy.dat"), tok);
        EXPECT_FALSE(w.insert_sentence("love", 1, 1));
        EXPECT_NE(w.error().find("Failed to write a string to the master file."), std::string::npos);
        // With no word accepted there is nothing to finish, so closing succeeds although the
        // insert failed. A caller has to check both results.
        EXPECT_TRUE(w.close_sentences());
    }
    {
        // N.six cannot be created (a folder stands there).
        std::filesystem::create_directory(dir.file("blocked.dat.six"));
        sentence_writer w(gen, dir.file("blocked.dat"), tok);
        // The insert succeeds because the blocked file is not needed until closing.
        EXPECT_TRUE(w.insert_sentence("love", 1, 1));
        EXPECT_FALSE(w.close_sentences());
    }
    {
        // A per-size database cannot be created: the sentence layer reports it too.
        std::filesystem::create_directory(dir.file("sized.dat.5.cdb"));
        sentence_writer w(gen, dir.file("sized.dat"), tok);
        EXPECT_TRUE(w.insert_sentence("love", 1, 1));
        EXPECT_FALSE(w.close_sentences());
        EXPECT_NE(w.error().find("Failed to open a file for writing: "), std::string::npos);
    }
}

TEST(SentenceWriter, FullDiskIsAFailure)
{
    // A file size limit makes writes fail the way a full disk does.
    search_test::temp_dir dir;
    struct rlimit old
    {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error the writer can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    std::vector<search_test::item> items;
    // 300 different words are enough to pass 4096 bytes: in the .six file the 2064 bytes at the
    // front and 300 records of at least 8 bytes make 4464.
    for (std::uint32_t i = 0; i < 300; ++i)
        items.push_back({"w" + std::to_string(i * 7919), i + 1, 1});
    const bool ok = search_test::write_index(dir.file("fuzzy.dat"), items);

    // Limit and signal handler belong to the whole process, so they are put back before the result
    // is checked.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
}
