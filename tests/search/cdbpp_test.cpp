/*
 * Checks the constant database that holds the index's key/value chunks: its hash, the bytes its
 * builder writes, and what its reader finds or refuses. Most tests build a chunk in a temporary
 * file, read it back as a string, and then either look at raw offsets or attach a reader to those
 * bytes. The damage tests overwrite single fields of a good chunk, so each refusal can be traced
 * to one change. The bytes must outlive the reader's use of them, since attach is given a pointer
 * and a length.
 */
#include "search/cdbpp.h"
#include "search_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

using namespace core2::cdbpp;
using search_test::get_u32;
using search_test::set_u32;

namespace {

using records = std::vector<std::pair<std::string, std::string>>;

// Writes a chunk through a file stream, as the index writer does, and returns its bytes.
std::string build_chunk(const records& recs)
{
    search_test::temp_dir dir;
    const std::string path = dir.file("chunk.cdb");
    {
        // The inner scope ends before the file is read: the builder, declared last, is destroyed
        // first, then the stream, which flushes its buffer. Reading inside the scope could miss
        // bytes still buffered.
        std::ofstream ofs(path, std::ios::binary);
        builder db(ofs);
        for (const auto& [k, v] : recs)
            db.add(k.data(), k.size(), v.data(), v.size());
        db.finish();
        EXPECT_TRUE(ofs.good());
    }
    return search_test::read_file(path);
}

// Returns an empty string both for a missing key and for a key stored with an empty value; callers
// that must tell the two apart pass `found`.
std::string lookup(const cdbpp& db, const std::string& key, bool* found = nullptr)
{
    // Starts at a value no miss should leave behind, so the check for 0 below proves that find()
    // itself resets the size when the key is absent.
    std::size_t vsize = 123;
    const void* v = db.find(key.data(), key.size(), &vsize);
    if (found != nullptr)
        *found = v != nullptr;
    if (v == nullptr) {
        EXPECT_EQ(vsize, 0u);
        return {};
    }
    return std::string(static_cast<const char*>(v), vsize);
}

// MurmurHash2 as published, with the index's seed and a choice of how tail bytes widen.
std::uint32_t reference_hash(const std::string& s, bool signed_tail)
{
    const std::uint32_t m = 0x5bd1e995;
    std::uint32_t h = 0x87654321u ^ static_cast<std::uint32_t>(s.size());
    std::size_t i = 0;
    // Mixes whole four-byte blocks and leaves i at the start of the tail. For "abcdefg" one block
    // is taken, i ends at 4 and three tail bytes remain.
    for (; i + 4 <= s.size(); i += 4) {
        std::uint32_t k = get_u32(s, i);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    // Widens one tail byte to 32 bits. 0xC3 becomes 0xFFFFFFC3 when signed and 0x000000C3 when
    // not; bytes below 0x80 come out the same either way.
    auto t = [&](std::size_t j) {
        return signed_tail
                   ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(s[j])))
                   : static_cast<std::uint32_t>(static_cast<unsigned char>(s[j]));
    };
    // The cases fall through so that a longer tail also mixes its earlier bytes. With no tail no
    // case matches, and the extra multiplication in the last case is skipped too.
    switch (s.size() - i) {
    case 3:
        h ^= t(i + 2) << 16;
        [[fallthrough]];
    case 2:
        h ^= t(i + 1) << 8;
        [[fallthrough]];
    case 1:
        h ^= t(i);
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

} // namespace

TEST(CdbppHash, TailBytesAreSignExtended)
{
    murmurhash2 hash;
    // Inputs with an ASCII tail or no tail hash alike under both widenings, so they check the
    // block loop and final mixing apart from the sign question.
    for (const std::string& s :
         {std::string(""), std::string("abcd"), std::string("ab"), std::string("abcdefg")})
        EXPECT_EQ(hash(s.data(), s.size()), reference_hash(s, false)) << s;
    // Each of these has a byte of 0x80 or more in its tail, after zero or one whole block. The
    // inequality below confirms that the input really separates the two widenings; without it the
    // equality could pass for either.
    for (const std::string& s : {std::string("\xC3"), std::string("a\xFF"), std::string("abcd\x80\x81\xC3"),
                                 std::string("\xC3\xA9t\xC3\xA9")}) {
        EXPECT_EQ(hash(s.data(), s.size()), reference_hash(s, true));
        EXPECT_NE(hash(s.data(), s.size()), reference_hash(s, false));
    }
    // 0xC3 counts as -61: every bit above bit 7 is set before the tail is mixed in.
    const std::uint32_t m = 0x5bd1e995;
    // The seed is combined with the length, 1, and the widened byte goes in unshifted because it
    // is the whole tail.
    std::uint32_t h = (0x87654321u ^ 1u) ^ 0xFFFFFFC3u;
    h *= m;
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    EXPECT_EQ(hash("\xC3", 1), h);
}

TEST(CdbppBuilder, EmptyBuilderWritesBareHeader)
{
    const std::string bytes = build_chunk({});
    // 2064 is 16 bytes of leading fields plus 256 table references of 8 bytes, each an offset and
    // a bucket count.
    ASSERT_EQ(bytes.size(), 2064u);
    EXPECT_EQ(bytes.substr(0, 4), "CDB+");
    EXPECT_EQ(get_u32(bytes, 4), 2064u);
    EXPECT_EQ(get_u32(bytes, 8), 1u);
    EXPECT_EQ(bytes.substr(12, 4), std::string("\x71\x53\x44\x62", 4));
    for (std::size_t off = 16; off < 2064; off += 4)
        ASSERT_EQ(get_u32(bytes, off), 0u) << off;

    cdbpp db;
    EXPECT_EQ(db.attach(bytes.data(), bytes.size()), 2064u);
    EXPECT_TRUE(db.is_open());
    EXPECT_EQ(db.num_records(), 0u);
    // Set to true first, so the check passes only if the lookup has cleared it.
    bool found = true;
    lookup(db, "anything", &found);
    EXPECT_FALSE(found);
}

TEST(CdbppBuilder, RoundTripLayoutAndLookups)
{
    records recs;
    for (int i = 0; i < 2000; ++i)
        recs.emplace_back("key" + std::to_string(i),
                          std::string(static_cast<std::size_t>(i % 7), 'v') + std::to_string(i));
    // Edge cases beside the 2000 plain keys: a key of length zero, a value of length zero, which
    // must still count as found, and a key with bytes above 0x7F.
    recs.emplace_back("", "empty key");
    recs.emplace_back("empty value", "");
    recs.emplace_back("\xC3\xA9t\xC3\xA9", "accented");
    const std::string bytes = build_chunk(recs);

    // Records start at 2064 in the order added; the header's chunk size is the file size.
    EXPECT_EQ(get_u32(bytes, 4), bytes.size());
    EXPECT_EQ(get_u32(bytes, 2064), 4u);
    EXPECT_EQ(bytes.substr(2068, 4), "key0");
    std::uint64_t buckets = 0;
    for (int i = 0; i < 256; ++i) {
        const std::uint32_t offset = get_u32(bytes, 16 + 8 * static_cast<std::size_t>(i));
        const std::uint32_t n = get_u32(bytes, 20 + 8 * static_cast<std::size_t>(i));
        // A table without records has neither offset nor buckets; one with records has two buckets
        // per record. The sum below is therefore 2 * 2003 = 4006.
        EXPECT_EQ(offset == 0, n == 0);
        EXPECT_EQ(n % 2, 0u);
        buckets += n;
    }
    EXPECT_EQ(buckets, 2 * recs.size());

    cdbpp db;
    ASSERT_EQ(db.attach(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(db.num_records(), recs.size());
    for (const auto& [k, v] : recs) {
        bool found = false;
        EXPECT_EQ(lookup(db, k, &found), v);
        EXPECT_TRUE(found) << k;
    }
    bool found = true;
    lookup(db, "key2000", &found);
    EXPECT_FALSE(found);

    cdbpp copy(db);
    EXPECT_EQ(lookup(copy, "key77"), lookup(db, "key77"));
    // Detaching one reader must leave its copy open.
    db.detach();
    EXPECT_FALSE(db.is_open());
    EXPECT_TRUE(copy.is_open());
}

TEST(CdbppBuilder, CollisionsAndProbeWrapAround)
{
    murmurhash2 hash;
    // One table with 3 records has 6 buckets. Find keys of table 0: two with the same home
    // bucket, and three homing on the last bucket so the walk must wrap to the first.
    std::map<std::uint32_t, std::vector<std::string>> by_home;
    for (int i = 0; i < 200000; ++i) {
        const std::string k = "w" + std::to_string(i);
        const std::uint32_t h = hash(k.data(), k.size());
        // The low eight bits of the hash choose the table, and the remaining bits modulo the
        // bucket count give the home bucket where probing begins.
        if (h % 256 == 0)
            by_home[(h >> 8) % 6].push_back(k);
    }
    // Three keys are stored and the fourth is kept for the lookup of an absent key at the end.
    ASSERT_GE(by_home[5].size(), 4u);
    const records recs = {{by_home[5][0], "A"}, {by_home[5][1], "B"}, {by_home[5][2], "C"}};
    const std::string bytes = build_chunk(recs);
    cdbpp db;
    db.attach(bytes.data(), bytes.size());
    for (const auto& [k, v] : recs)
        EXPECT_EQ(lookup(db, k), v);
    // Buckets 5, 0 and 1 hold the records, in the order added.
    const std::uint32_t table = get_u32(bytes, 16);
    ASSERT_EQ(get_u32(bytes, 20), 6u);
    const std::uint32_t first = 2064;
    EXPECT_EQ(get_u32(bytes, table + 5 * 8 + 4), first);
    // A bucket is 8 bytes, the hash and then the record's offset, hence the + 4. The second record
    // follows the first directly: two 4-byte sizes, the key and a one-byte value. With a
    // five-character key that is 2064 + 8 + 5 + 1 = 2078.
    EXPECT_EQ(get_u32(bytes, table + 0 * 8 + 4), first + 8 + by_home[5][0].size() + 1);
    EXPECT_NE(get_u32(bytes, table + 1 * 8 + 4), 0u);
    // Offset 0 marks an empty bucket, which is what ends the walk for the absent key below.
    EXPECT_EQ(get_u32(bytes, table + 2 * 8 + 4), 0u);

    // A key that is absent but homes on the same bucket walks past all three and stops.
    bool found = true;
    lookup(db, by_home[5][3], &found);
    EXPECT_FALSE(found);
}

TEST(CdbppBuilder, HashMatchWithOtherBytesIsSkipped)
{
    // Forge a bucket whose stored hash equals the looked-up key's but leads to another record.
    const records recs = {{"alpha", "1"}, {"beta", "2"}};
    std::string bytes = build_chunk(recs);
    murmurhash2 hash;
    const std::uint32_t ha = hash("alpha", 5);
    const std::uint32_t hb = hash("beta", 4);
    // Replaces a stored hash wherever it occurs, going through all 256 table references. Empty
    // buckets are passed over by their zero offset, and the buckets keep their places and record
    // offsets.
    auto patch_hash = [&](std::uint32_t of, std::uint32_t to) {
        for (int i = 0; i < 256; ++i) {
            const std::uint32_t offset = get_u32(bytes, 16 + 8 * static_cast<std::size_t>(i));
            const std::uint32_t n = get_u32(bytes, 20 + 8 * static_cast<std::size_t>(i));
            for (std::uint32_t b = 0; b < n; ++b)
                if (get_u32(bytes, offset + 8 * b) == of && get_u32(bytes, offset + 8 * b + 4) != 0)
                    set_u32(bytes, offset + 8 * b, to);
        }
    };
    patch_hash(hb, ha);
    cdbpp db;
    db.attach(bytes.data(), bytes.size());
    EXPECT_EQ(lookup(db, "alpha"), "1");
}

TEST(CdbppReader, RefusesBadHeaders)
{
    const std::string good = build_chunk({{"k", "v"}});
    struct bad_case
    {
        std::string name;
        std::string bytes;
        std::string message;
    };
    std::vector<bad_case> cases;
    // One byte less than the 2064-byte header.
    cases.push_back({"short", std::string(2063, '\0'), "The memory image is smaller than a chunk header."});
    std::string b = good;
    b[3] = '-';
    cases.push_back({"magic", b, "Incorrect chunk header"});
    b = good;
    set_u32(b, 12, 0x71534462); // written with the other byte order
    cases.push_back({"byte order", b, "Inconsistent byte order"});
    b = good;
    set_u32(b, 8, 2);
    cases.push_back({"version", b, "Incompatible CDB++ versions"});
    // The header is intact but still gives the full chunk size, now one byte more than the image
    // holds.
    cases.push_back(
        {"truncated", good.substr(0, good.size() - 1), "The memory image is smaller than a chunk size."});

    for (const auto& c : cases) {
        cdbpp db;
        try {
            db.attach(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const cdbpp_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        // A refused attach must leave the reader closed, not half set up.
        EXPECT_FALSE(db.is_open()) << c.name;
    }
}

TEST(CdbppReader, RefusesDamagedReferences)
{
    records recs;
    for (int i = 0; i < 50; ++i)
        recs.emplace_back("key" + std::to_string(i), "value" + std::to_string(i));
    const std::string good = build_chunk(recs);
    murmurhash2 hash;
    const std::uint32_t h = hash("key7", 4);
    // Position of key7's table reference in the header: if h % 256 were 3, it would be at 16 + 24
    // = 40.
    const std::size_t ref = 16 + 8 * (h % 256);
    const std::uint32_t table = get_u32(good, ref);
    const std::uint32_t n = get_u32(good, ref + 4);

    auto expect_refused_at_attach = [](const std::string& bytes, const char* what) {
        cdbpp db;
        EXPECT_THROW(db.attach(bytes.data(), bytes.size()), cdbpp_exception) << what;
        EXPECT_FALSE(db.is_open()) << what;
    };
    std::string b = good;
    // Leaves room for one bucket, while a table that holds key7 has at least two.
    set_u32(b, ref, static_cast<std::uint32_t>(good.size()) - 8); // table runs past the end
    expect_refused_at_attach(b, "table past end");
    b = good;
    set_u32(b, ref, 100); // table inside the header
    expect_refused_at_attach(b, "table in header");
    b = good;
    // Times 8 bytes, this count wraps in 32 bits to 0xFFFFFFF8, and adding the table offset would
    // give an end just before the table. A bounds check done in 32 bits could then accept it.
    set_u32(b, ref + 4, 0xFFFFFFFF);
    expect_refused_at_attach(b, "huge bucket count");
    b = good;
    set_u32(b, ref + 4, 0); // offset without buckets
    expect_refused_at_attach(b, "offset without buckets");

    // References inside a table are checked when a walk reaches them.
    auto expect_refused_at_find = [](const std::string& bytes, const std::string& key, const char* what) {
        cdbpp db;
        // The header and table references are still valid here, so attach has to succeed for the
        // exception to come from find().
        ASSERT_NO_THROW(db.attach(bytes.data(), bytes.size())) << what;
        std::size_t vsize = 0;
        EXPECT_THROW(db.find(key.data(), key.size(), &vsize), cdbpp_exception) << what;
    };
    auto patch_buckets = [&](std::string& bytes, auto&& fn) {
        for (std::uint32_t i = 0; i < n; ++i)
            fn(bytes, table + 8 * i);
    };
    b = good;
    patch_buckets(b, [&](std::string& bytes, std::uint32_t bucket) {
        if (get_u32(bytes, bucket) == h)
            set_u32(bytes, bucket + 4, static_cast<std::uint32_t>(good.size()) + 100);
    });
    expect_refused_at_find(b, "key7", "record past end");
    b = good;
    patch_buckets(b, [&](std::string& bytes, std::uint32_t bucket) {
        if (get_u32(bytes, bucket) == h) {
            const std::uint32_t rec = get_u32(bytes, bucket + 4);
            set_u32(bytes, rec, 0x7FFFFFFF); // key size past the end
        }
    });
    expect_refused_at_find(b, "key7", "key size past end");
    b = good;
    patch_buckets(b, [&](std::string& bytes, std::uint32_t bucket) {
        if (get_u32(bytes, bucket) == h) {
            const std::uint32_t rec = get_u32(bytes, bucket + 4);
            // The value size follows the 4-byte key size and the four bytes of "key7", so the + 8
            // holds only for a key of that length.
            set_u32(bytes, rec + 8, 0x7FFFFFFF); // value size past the end
        }
    });
    expect_refused_at_find(b, "key7", "value size past end");
    // A full table would make the walk for an absent key endless.
    b = good;
    // Every bucket now points to the first record under hash 0, so none is empty and none matches
    // key7's hash unless that is 0 itself. The walk has to notice that it has seen the whole
    // table.
    patch_buckets(b, [&](std::string& bytes, std::uint32_t bucket) {
        set_u32(bytes, bucket, 0);
        set_u32(bytes, bucket + 4, 2064);
    });
    expect_refused_at_find(b, "key7", "no empty bucket");
}

// A stop flag set before finish() leaves the chunk unfinished: no tables and no header are
// written, not by the destructor either, so the file can't pass for a chunk.
TEST(CdbppBuilder, AStoppedFinishWritesNoTablesAndNoHeader)
{
    search_test::temp_dir dir;
    const std::string path = dir.file("stopped.cdb");
    // Declared outside the scope so that it outlives the builder, which holds a pointer to it.
    std::atomic<bool> stop{false};
    std::size_t records_end = 0;
    {
        std::ofstream ofs(path, std::ios::binary);
        builder db(ofs, &stop);
        for (int i = 0; i < 5000; ++i) {
            const std::string key = "key " + std::to_string(i);
            db.add(key.data(), key.size(), "value", 5);
        }
        // Taken after the last add() and before finish(), this is the size the file must still
        // have at the end.
        records_end = static_cast<std::size_t>(ofs.tellp());
        stop = true;
        EXPECT_FALSE(db.finish());
    }
    // Read after the scope has closed, so anything the builder's destructor wrote would show up in
    // the size.
    const std::string bytes = search_test::read_file(path);
    EXPECT_EQ(bytes.size(), records_end);
    cdbpp reader;
    // With 5000 records the file is far longer than a header, so the refusal can't come from the
    // minimum size check.
    EXPECT_THROW(reader.attach(bytes.data(), bytes.size()), cdbpp_exception);
}
