/*
 * Tests fuzzy search end to end: each test writes a small index into a temporary folder, opens it
 * through the searcher and compares the returned keys. The tests cover the similarity measures and
 * their exact thresholds, the ranking, the kind filter, damaged files and an index replaced while
 * it is open. Return codes matter as much as results: a count for a search that ran, -1 for an
 * index that cannot be used and -2 for one with another character size. The damage tests patch
 * fixed byte offsets, so they depend on the file layout the writer produces.
 */
#include "index_fixture.h"
#include "search/fuzzy_index_searcher.h"
#include "search/simstring/large_pages.h"
#include "search/simstring/reader.h"
#include "search_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

using core2::fuzzy_index_searcher;
using search_test::item;
using search_test::set_u32;

namespace {

// One bit per kind, so that a search mask can combine them.
constexpr std::uint32_t song = 1, album = 2, artist = 4, playlist = 8;

// Builds the key a search returns: the kind in the top byte, the row in the lower 24 bits. key(2,
// album) is 0x02000002. A row of 2^24 or more would run into the kind.
std::uint32_t key(std::uint32_t row, std::uint32_t kind)
{
    return row | kind << 24;
}

// An index on disk for the length of a test. dir has to be declared before base, because members
// are initialised in that order and base takes its path from dir.
struct index_dir
{
    search_test::temp_dir dir;
    std::string base = dir.file("fuzzy.dat");

    explicit index_dir(const std::vector<item>& items) { EXPECT_TRUE(search_test::write_index(base, items)); }
};

// Runs one search on a fresh list and checks that the return value agrees with the list: a
// negative code must come with no keys, otherwise the value is the number of keys. In these tests
// measure 0 is exact, 1 Dice, 2 cosine, 3 Jaccard, 4 overlap and 5 relaxed overlap.
std::vector<std::uint32_t> search(fuzzy_index_searcher& s, const std::string& query, int measure,
                                  double alpha = 0.7, std::uint8_t mask = 0xFF, int* result = nullptr)
{
    std::vector<std::uint32_t> out;
    const int n = s.search(query, out, mask, alpha, measure);
    if (result != nullptr)
        *result = n;
    EXPECT_EQ(n < 0 ? 0u : static_cast<std::size_t>(n), out.size());
    return out;
}

using keys = std::vector<std::uint32_t>;

} // namespace

// The search's working arrays move from the heap to blocks of their own as they grow past a few
// megabytes; every value must survive each move, and every byte of a block must be usable.
TEST(LargePages, ArraysKeepTheirValuesWhileGrowingIntoMappedBlocks)
{
    using core2::simstring::large_page_allocator;
    core2::simstring::large_vector<std::uint64_t> values;
    // Three times the size at which blocks are mapped, so growth by push_back crosses that limit
    // and goes on beyond it. The extra 17 elements keep the count off a round number.
    const std::size_t count = 3 * large_page_allocator<std::uint64_t>::mapped_from / sizeof(std::uint64_t) + 17;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(i * 2654435761u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % large_page_allocator<std::uint64_t>::page, 0u);
    // Every element the block holds, the last ones included.
    values.resize(values.capacity(), 7);
    // Growing to the capacity needs no new block, but it writes a 7 into every element past count,
    // up to the very end of the block.
    EXPECT_EQ(values.back(), 7u);
    // The step is not a power of two, so the samples fall at changing offsets within the pages.
    for (std::size_t i = 0; i < count; i += 4099)
        ASSERT_EQ(values[i], i * 2654435761u) << i;
    core2::simstring::large_vector<std::uint64_t> small(10, 3);
    // A mapped block and a small heap array change owners here. Emptying the side that now holds
    // the big block must not touch the ten values on the other side.
    values.swap(small);
    small = {};
    EXPECT_EQ(values.size(), 10u);
    EXPECT_EQ(values[9], 3u);
}

TEST(FuzzyIndexSearcher, MissingIndexAndEmptyQueries)
{
    search_test::temp_dir dir;
    fuzzy_index_searcher missing(dir.file("fuzzy.dat"));
    std::vector<std::uint32_t> out = {42};
    EXPECT_EQ(missing.search("love", out, 0xFF, 0.7, 5), -1);
    // A failed search leaves the caller's list as it was, the 42 included.
    EXPECT_EQ(out, keys{42});

    // An index built from no items still opens, so the answer is 0 matches and not the -1 of a
    // missing index.
    index_dir empty({});
    fuzzy_index_searcher none(empty.base);
    int n = 0;
    EXPECT_EQ(search(none, "love", 5, 0.7, 0xFF, &n), keys{});
    EXPECT_EQ(n, 0);

    index_dir idx({{"Love Song", 1, song}});
    fuzzy_index_searcher s(idx.base);
    // Neither query contains a word once it is split, which counts as no match and not as an
    // error.
    for (const char* q : {"", " \t\r\n "}) {
        EXPECT_EQ(search(s, q, 5, 0.7, 0xFF, &n), keys{});
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(search(s, "love", 6, 0.7, 0xFF, &n), keys{}); // no such measure
    EXPECT_EQ(n, 0);
    // The stored name and the query differ in case and meet only because both are folded.
    EXPECT_EQ(search(s, "LOVE", 5), keys{key(1, song)});
}

TEST(FuzzyIndexSearcher, MeasureExamples)
{
    index_dir idx({{"a", 1, song},
                   {"ab", 2, song},
                   {"ba", 3, song},
                   {"lov", 4, song},
                   {"love", 5, song},
                   {"glove", 6, song},
                   {"lo", 7, song},
                   {"dove", 8, song},
                   {"lobe", 9, song}});
    fuzzy_index_searcher s(idx.base);
    // Exact with a one-letter word finds only that word.
    EXPECT_EQ(search(s, "a", 0), keys{key(1, song)});
    // Relaxed overlap, q = 5: sizes from 3 up, at least 3 shared n-grams.
    const keys found = search(s, "love", 5);
    // The 5 n-grams of "love" less 1, times 0.7, give 2.8, so 3 must be shared. "lov" shares the
    // start mark with l, "lo" and "ov", and passes; "lo" shares only the first two and is left
    // out. "glove" shares 4, "dove" and "lobe" 3 each.
    EXPECT_EQ(
        std::set<std::uint32_t>(found.begin(), found.end()),
        (std::set<std::uint32_t>{key(4, song), key(5, song), key(6, song), key(8, song), key(9, song)}));
    // Scores follow the rank of each word in the word list (by size, then by join order):
    // lov (size 4) gets 1, then love, dove, lobe at size 5 and glove at size 6.
    EXPECT_EQ(found.front(), key(4, song));
    // glove is the fifth match, p = 4 counted from 0, and with its one key it adds 1 - 4 = -3, the
    // lowest score.
    EXPECT_EQ(found.back(), key(6, song));
}

TEST(FuzzyIndexSearcher, SimilarityExactlyAtTheThresholdIsFound)
{
    struct case_
    {
        const char* stored;
        const char* query;
        int measure;
        double alpha;
    };
    // The product lies just above 0.3. Compared as plain doubles, a similarity of exactly 3 / 10
    // would fall short of it; the cases below need it to count as 3 / 10.
    const double three_tenths = 6 * 0.05; // 0.30000000000000004
    const case_ cases[] = {
        {"faleyette", "faleyete", 3, 0.9},            // Jaccard 9 / (9 + 10 - 9)
        {"ardnorne", "ardne", 1, 0.8},                // Dice 2 * 6 / (6 + 9), the largest size
        {"ezovaez", "ezovaetteez", 1, 0.8},           // Dice 2 * 8 / (12 + 8), the smallest size
        {"abcdefghi", "abcxyzwvu", 2, three_tenths},  // cosine 3 / sqrt(10 * 10)
        {"abcdefghi", "abcxyzwvu", 4, three_tenths},  // overlap 3 / min(10, 10)
        {"abcdefghi", "abcxyzwvut", 5, three_tenths}, // relaxed overlap 3 / (11 - 1)
    };
    // Each index holds a single word, so the result is that word's key or nothing. The n-gram
    // counts are the code points plus 1: "faleyette" has 10, "faleyete" 9, and all 9 are shared,
    // giving 9 / 10.
    for (const case_& c : cases) {
        index_dir idx({{c.stored, 1, song}});
        fuzzy_index_searcher s(idx.base);
        EXPECT_EQ(search(s, c.query, c.measure, c.alpha), keys{key(1, song)})
            << c.query << " measure " << c.measure << " at " << c.alpha;
        // The same pair must be lost a thousandth higher; otherwise a threshold that is too lax
        // would pass the first check.
        EXPECT_EQ(search(s, c.query, c.measure, c.alpha + 0.001), keys{})
            << c.query << " measure " << c.measure << " above " << c.alpha;
    }
}

TEST(FuzzyIndexSearcher, ThresholdsAreTheFractionsCallersMean)
{
    using core2::simstring::threshold_of;
    // Thresholds are held as whole-number fractions. Values with a rounding tail snap to the
    // simple fraction, and 1.0 / 3 becomes 1 / 3. Negative values become 0, 1.5 stays 3 / 2, while
    // 2.5 and NaN both end at 3 / 1.
    const std::pair<double, std::pair<std::int64_t, std::int64_t>> cases[] = {
        {0.9, {9, 10}},       {6 * 0.05, {3, 10}}, {0.7, {7, 10}},         {1.0 / 3, {1, 3}},
        {0.899, {899, 1000}}, {1.0, {1, 1}},       {0.0, {0, 1}},          {-0.5, {0, 1}},
        {1.5, {3, 2}},        {2.5, {3, 1}},       {std::nan(""), {3, 1}},
    };
    for (const auto& [alpha, fraction] : cases) {
        const core2::simstring::threshold t = threshold_of(alpha);
        EXPECT_EQ(std::make_pair(t.num, t.den), fraction) << alpha;
    }
}

TEST(FuzzyIndexSearcher, EveryWordMustMatchAndScoresAdd)
{
    index_dir idx(
        {{"red love", 1, song}, {"red car", 2, song}, {"blue love", 3, album}, {"love red", 4, artist}});
    fuzzy_index_searcher s(idx.base);
    // "red" occurs in rows 1, 2 and 4, "love" in 1, 3 and 4, so only 1 and 4 have both. The order
    // of the words within a name plays no part.
    const keys both = search(s, "Red Love", 0);
    EXPECT_EQ(std::set<std::uint32_t>(both.begin(), both.end()),
              (std::set<std::uint32_t>{key(1, song), key(4, artist)}));
    // Equal scores (1 + 1) come in descending key order.
    EXPECT_EQ(both, (keys{key(4, artist), key(1, song)}));
    // One word without a match empties the result, although "red" alone would find three items.
    EXPECT_EQ(search(s, "red zebra", 0), keys{});
}

TEST(FuzzyIndexSearcher, KindMaskFiltersKinds)
{
    // All four items share one word, so nothing but the mask can tell them apart.
    index_dir idx({{"same", 1, song}, {"same", 2, album}, {"same", 3, artist}, {"same", 4, playlist}});
    fuzzy_index_searcher s(idx.base);
    auto as_set = [](const keys& k) { return std::set<std::uint32_t>(k.begin(), k.end()); };
    const std::set<std::uint32_t> all = {key(1, song), key(2, album), key(3, artist), key(4, playlist)};
    EXPECT_EQ(as_set(search(s, "same", 0, 0.7, 0xFF)), all);
    EXPECT_EQ(search(s, "same", 0, 0.7, song), keys{key(1, song)});
    EXPECT_EQ(as_set(search(s, "same", 0, 0.7, album | artist)),
              (std::set<std::uint32_t>{key(2, album), key(3, artist)}));
    // Bit 0x10 belongs to none of the stored kinds, so the word matches but each key is filtered
    // out, just as with mask 0.
    EXPECT_EQ(search(s, "same", 0, 0.7, 0x10), keys{});
    EXPECT_EQ(search(s, "same", 0, 0.7, 0), keys{});
    // The list is appended to.
    std::vector<std::uint32_t> out = {7};
    // The return value counts the keys added by this call, 1, and not the length of the list,
    // which is 2.
    EXPECT_EQ(s.search("same", out, playlist, 0.7, 0), 1);
    EXPECT_EQ(out, (keys{7, key(4, playlist)}));
}

TEST(FuzzyIndexSearcher, NegativeIncrementsForWordsFarDownTheList)
{
    // Four similar words; the fourth in the list (p = 3) has one key and adds 1 - 3 = -2,
    // which puts its item last.
    index_dir idx({{"abcd", 1, song}, {"abce", 2, song}, {"abcf", 3, song}, {"abcg", 4, song}});
    fuzzy_index_searcher s(idx.base);
    // Each word shares 3 n-grams with "abc", which has 4, so overlap is 3 / 4 for all of them.
    // Only the place in the list separates them: the scores are 1, 0, -1 and -2.
    const keys found = search(s, "abc", 4, 0.5);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found, (keys{key(1, song), key(2, song), key(3, song), key(4, song)}));
}

// Each case breaks one file of a good index in one way. The searcher has to refuse the whole index
// with -1 and return no keys, rather than read outside the file or loop.
TEST(FuzzyIndexSearcher, DamagedFilesAreRefused)
{
    std::vector<item> items;
    for (std::uint32_t i = 0; i < 400; ++i)
        items.push_back({"name" + std::to_string(i) + " love", i + 1, song});
    index_dir good(items);
    const std::string master = search_test::read_file(good.base);
    const std::string six = search_test::read_file(good.base + ".six");

    struct damage
    {
        const char* what;
        std::string file;
        std::string bytes;
    };
    std::vector<damage> cases;
    cases.push_back({"master truncated", "", master.substr(0, master.size() - 1)});
    // 20 bytes end in the middle of the 36-byte header.
    cases.push_back({"master header only", "", master.substr(0, 20)});
    std::string b = master;
    set_u32(b, 32, 0xFFFFFFFF);
    cases.push_back({"master size classes", "", b});
    b = master;
    // Unlike the huge value before it, this one looks plausible and is wrong by just one.
    set_u32(b, 32, search_test::get_u32(master, 32) + 1);
    cases.push_back({"master size classes off by one", "", b});
    b = master;
    // The count now disagrees with the number of words stored after the header.
    set_u32(b, 28, search_test::get_u32(master, 28) - 1);
    cases.push_back({"master word count", "", b});
    b = master;
    // The final byte is the zero that ends the last word; without it a reader of that word would
    // run past the end of the file.
    b.back() = 'x';
    cases.push_back({"master word unterminated", "", b});
    b = master;
    set_u32(b, 20, 0x7FFFFFFF);
    cases.push_back({"master n-gram length", "", b});
    cases.push_back({"six truncated", ".six", six.substr(0, six.size() / 2)});
    cases.push_back({"six empty", ".six", ""});
    b = six;
    // After a 16-byte header come 256 table entries of 8 bytes each: the table's offset, then its
    // bucket count. Tables that are in use are moved to the end of the file, where no bucket can
    // be read.
    for (std::size_t t = 0; t < 256; ++t)
        if (search_test::get_u32(b, 16 + 8 * t) != 0)
            set_u32(b, 16 + 8 * t, static_cast<std::uint32_t>(b.size()));
    cases.push_back({"six table past end", ".six", b});
    // Every bucket of every table taken: a walk for any absent id would never end.
    b = six;
    for (std::size_t t = 0; t < 256; ++t) {
        const std::uint32_t off = search_test::get_u32(b, 16 + 8 * t);
        const std::uint32_t n = search_test::get_u32(b, 20 + 8 * t);
        for (std::uint32_t i = 0; i < n; ++i) {
            // A bucket is a hash followed by a record offset, and offset 0 marks it empty. 2064 =
            // 16 + 256 * 8 is the first byte after the table entries, so each bucket points inside
            // the file and only the missing empty one is wrong.
            set_u32(b, off + 8 * i, 1);
            set_u32(b, off + 8 * i + 4, 2064);
        }
    }
    cases.push_back({"six without empty bucket", ".six", b});
    b = six;
    for (std::size_t t = 0; t < 256; ++t) {
        const std::uint32_t off = search_test::get_u32(b, 16 + 8 * t);
        const std::uint32_t n = search_test::get_u32(b, 20 + 8 * t);
        // Only taken buckets are changed. 0xFFFFFFF0 is so near the 32-bit limit that adding 16
        // wraps to 0, so a bounds check done in 32 bits could be fooled.
        for (std::uint32_t i = 0; i < n; ++i)
            if (search_test::get_u32(b, off + 8 * i + 4) != 0)
                set_u32(b, off + 8 * i + 4, 0xFFFFFFF0);
    }
    cases.push_back({"six record past end", ".six", b});

    for (const damage& d : cases) {
        search_test::temp_dir dir;
        const std::string base = dir.file("fuzzy.dat");
        // Each case starts from a fresh copy of the good index, and then a single file is
        // overwritten, so no damage carries over to the next case.
        for (const auto& entry : std::filesystem::directory_iterator(good.dir.path()))
            std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
        search_test::write_file(base + d.file, d.bytes);
        fuzzy_index_searcher s(base);
        std::vector<std::uint32_t> out;
        EXPECT_EQ(s.search("love", out, 0xFF, 0.7, 5), -1) << d.what;
        EXPECT_TRUE(out.empty()) << d.what;
        // The second search uses the same searcher: an index refused once must not be accepted on
        // the next call.
        EXPECT_EQ(s.search("name12", out, 0xFF, 0.7, 1), -1) << d.what;
    }
}

// A master file refused in its header leaves exactly one of these texts in the reader's error
// text; the searcher's log line names the file.
TEST(SentenceReader, MasterFileFailuresHaveTheirTexts)
{
    index_dir good({{"love song", 1, song}});
    const std::string master = search_test::read_file(good.base);
    std::string signature = master, order = master, version = master, size = master;
    signature[0] = 'X';
    // The byte order mark the writer stores, 0x62445371, with its four bytes reversed, as a
    // machine of the other byte order would have left it.
    set_u32(order, 4, 0x71534462);
    set_u32(version, 8, 3);
    // Claims one byte more than the file really has.
    set_u32(size, 12, static_cast<std::uint32_t>(master.size() + 1));
    // An empty string stands for a master file that is deleted. The 35-byte case is one byte short
    // of the header and gets the same text as a wrong signature.
    const struct
    {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", "Failed to open the master file: "},
        {signature, "Incorrect file format"},
        {master.substr(0, 35), "Incorrect file format"},
        {order, "Incompatible byte order"},
        {version, "Incompatible stream version"},
        {size, "Inconsistent chunk size"},
    };
    for (const auto& c : cases) {
        search_test::temp_dir dir;
        const std::string base = dir.file("fuzzy.dat");
        for (const auto& entry : std::filesystem::directory_iterator(good.dir.path()))
            std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
        std::string text = c.text;
        // This text ends with the path, so base is added to what is expected; in the log line
        // below the path then appears twice.
        if (c.bytes.empty()) {
            std::filesystem::remove(base);
            text += base;
        } else {
            search_test::write_file(base, c.bytes);
        }
        core2::simstring::sentence_reader reader;
        EXPECT_FALSE(reader.open(base)) << c.text;
        EXPECT_EQ(reader.error(), text);

        fuzzy_index_searcher searcher(base);
        std::vector<std::uint32_t> out;
        // Capturing has to start before the search, because the line is printed while the searcher
        // opens the index. The comparison is exact, so any further output would fail it too.
        testing::internal::CaptureStdout();
        EXPECT_EQ(searcher.search("love", out, 0xFF, 0.7, 1), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: fuzzy index " + base + ": " + text + "\n");
    }
}

// A broken per-size file is treated less strictly than a broken master file: words of that size go
// missing, but the search still succeeds with the rest.
TEST(FuzzyIndexSearcher, DamagedSizeDatabaseDropsOnlyThatSize)
{
    index_dir idx({{"love", 1, song}, {"loves", 2, song}});
    // love has 5 n-grams, loves 6: damage the size-5 file three ways.
    const std::string five = search_test::read_file(idx.base + ".5.cdb");
    std::string no_empty = five;
    for (std::size_t t = 0; t < 256; ++t) {
        const std::uint32_t off = search_test::get_u32(no_empty, 16 + 8 * t);
        const std::uint32_t n = search_test::get_u32(no_empty, 20 + 8 * t);
        // Each bucket is marked as taken with hash 0, so a lookup finds no empty bucket to stop
        // at.
        for (std::uint32_t i = 0; i < n; ++i) {
            set_u32(no_empty, off + 8 * i, 0);
            set_u32(no_empty, off + 8 * i + 4, 2064);
        }
    }
    for (const std::string& bytes : {five.substr(0, five.size() - 1), std::string("CDB+"), no_empty}) {
        search_test::write_file(idx.base + ".5.cdb", bytes);
        fuzzy_index_searcher s(idx.base);
        EXPECT_EQ(search(s, "love", 5), keys{key(2, song)});
        // Repeated on the same searcher, because the first search has already met the damaged file
        // and the second must give the same answer.
        EXPECT_EQ(search(s, "love", 5), keys{key(2, song)});
    }
}

TEST(FuzzyIndexSearcher, OtherCharacterSizeIsRefused)
{
    index_dir idx({{"love", 1, song}});
    std::string master = search_test::read_file(idx.base);
    // Offset 16 holds the size of a character, written as 1. This mismatch has its own code, -2,
    // and it stays -2 on the second call.
    set_u32(master, 16, 2);
    search_test::write_file(idx.base, master);
    fuzzy_index_searcher s(idx.base);
    std::vector<std::uint32_t> out;
    EXPECT_EQ(s.search("love", out, 0xFF, 0.7, 5), -2);
    EXPECT_EQ(s.search("love", out, 0xFF, 0.7, 5), -2);
}

// Replaces the index folder by renaming while a searcher is using it, then takes it away and
// brings it back. One searcher serves the whole test and must follow each change without being
// created again.
TEST(FuzzyIndexSearcher, FolderSwappedUnderAnOpenReader)
{
    namespace fs = std::filesystem;
    search_test::temp_dir root;
    const fs::path live = root.path() / "fuzzy";
    const fs::path temp = root.path() / "search_temp";
    const fs::path back = root.path() / "search_back";
    fs::create_directories(live);
    fs::create_directories(temp);
    ASSERT_TRUE(search_test::write_index((live / "fuzzy.dat").string(), {{"old name", 1, song}}));

    fuzzy_index_searcher s((live / "fuzzy.dat").string());
    EXPECT_EQ(search(s, "old", 0), keys{key(1, song)});

    // The new build has words of sizes the open reader has not mapped yet.
    ASSERT_TRUE(search_test::write_index((temp / "fuzzy.dat").string(),
                                         {{"new name", 2, album}, {"longer words here", 3, song}}));
    // The live folder has to move away first, since a folder cannot be renamed onto one that still
    // has files in it. The old files are deleted while the searcher may still have them mapped,
    // which POSIX permits.
    fs::rename(live, back);
    fs::rename(temp, live);
    fs::remove_all(back);

    // Old results must vanish as well: a searcher still answering from the deleted files would
    // return row 1.
    EXPECT_EQ(search(s, "old", 0), keys{});
    EXPECT_EQ(search(s, "name", 0), keys{key(2, album)});
    EXPECT_EQ(search(s, "longer here", 0), keys{key(3, song)});

    // An index that disappears is reported, and found again when it comes back.
    fs::rename(live, back);
    std::vector<std::uint32_t> out;
    // While the folder is away, the searcher must not go on answering from the index it had open.
    EXPECT_EQ(s.search("name", out, 0xFF, 0.7, 0), -1);
    fs::rename(back, live);
    EXPECT_EQ(search(s, "name", 0), keys{key(2, album)});
}
