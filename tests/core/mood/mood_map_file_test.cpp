#include "core/player/mood_map.h"
#include "mood_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using core2::mood_map_data;
using moodtest::map_of;

// Bytes from a readable hex text; blanks and line breaks are ignored.
std::string hex(const char* text)
{
    std::string out;
    int high = -1;
    for (const char* p = text; *p; ++p) {
        int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                : (*p >= 'a' && *p <= 'f')                   ? *p - 'a' + 10
                                                             : -1;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

const std::string header = hex("16000000") + "serialization::archive" + hex("0700 04040408 01000000");
const std::string no_object = hex("00 00000000"); // not tracked, class version 0

// Two moods, three songs: mood 0 holds songs 10 and 20 and is the same as mood 1 (0.75); mood 1
// holds song 30 and is different from mood 0 (0.25).
mood_map_data two_moods()
{
    return map_of({{{10, 20}, {{1, 0.75}}, {}, {}}, {{30}, {}, {}, {{0, 0.25}}}});
}

const std::string two_moods_bytes =
    header + no_object +                                    // the manager
    no_object + hex("02000000 00000000") +                  // mood list: 2 moods, element version 0
    no_object + hex("03000000") +                           // mood 0: three relation lists
    no_object + hex("01000000 00000000") +                  //   same: one relation
    no_object + hex("01000000 000000000000e83f") +          //     mood 1, 0.75
    hex("00000000 00000000") + hex("00000000 00000000") +   //   similar, different: none
    hex("02000000 0a00000000000000 1400000000000000") +     //   songs 10, 20
    hex("03000000") +                                       // mood 1
    hex("00000000 00000000") + hex("00000000 00000000") +   //   same, similar: none
    hex("01000000 00000000 00000000 000000000000d03f") +    //   different: mood 0, 0.25
    hex("01000000 1e00000000000000") +                      //   song 30
    no_object + hex("03000000 00000000") +                  // song moods: 3 entries
    no_object + hex("0a00000000000000 01000000 00000000") + //   10: mood 0
    hex("1400000000000000 01000000 00000000") +             //   20: mood 0
    hex("1e00000000000000 01000000 01000000");              //   30: mood 1

TEST(MoodMapFile, SmallMapsHaveTheArchiveLayout)
{
    EXPECT_EQ(core2::write_mood_map({}), header + no_object + no_object + hex("00000000 00000000") +
                                             no_object + hex("00000000 00000000"));
    EXPECT_EQ(core2::write_mood_map({}).size(), 67u);
    EXPECT_EQ(core2::write_mood_map(two_moods()), two_moods_bytes);
    EXPECT_EQ(core2::read_mood_map(two_moods_bytes.data(), two_moods_bytes.size()), two_moods());
}

TEST(MoodMapFile, WrittenMapsReadBackEqual)
{
    // Moods with and without relations and songs, so that the class information of the first
    // relation comes after moods without any; songs in several moods.
    std::mt19937 random(7);
    std::vector<moodtest::mood_spec> specs(30);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (i % 4 == 3)
            continue; // an empty mood
        for (int s = 0; s < 200; ++s)
            specs[i].songs.push_back(std::int64_t(random() % 5000) + (s % 50 == 0 ? (1ll << 40) : 0));
        std::sort(specs[i].songs.begin(), specs[i].songs.end());
        specs[i].songs.erase(std::unique(specs[i].songs.begin(), specs[i].songs.end()), specs[i].songs.end());
        if (i >= 2)
            specs[i].similar.push_back({std::uint32_t(random() % 30), 0.45});
        if (i % 3 == 0)
            specs[i].different.push_back({std::uint32_t(i / 2), -1.5e300});
    }
    mood_map_data map = map_of(specs);
    std::string bytes = core2::write_mood_map(map);
    EXPECT_EQ(core2::read_mood_map(bytes.data(), bytes.size()), map);

    // A not-a-number relation survives bit for bit.
    mood_map_data nan = map_of({{{1}, {{0, std::nan("")}}, {}, {}}});
    std::string nan_bytes = core2::write_mood_map(nan);
    auto back = core2::read_mood_map(nan_bytes.data(), nan_bytes.size());
    EXPECT_TRUE(std::isnan(back.moods[0].relations[0][0].relation));
}

// Replaces `size` bytes at `at` of the two-mood file.
std::string patched(std::size_t at, const std::string& bytes)
{
    std::string file = two_moods_bytes;
    return file.replace(at, bytes.size(), bytes);
}

core2::mood_map_data read(const std::string& bytes)
{
    return core2::read_mood_map(bytes.data(), bytes.size());
}

// Archives of older versions hold the same objects, some fields in other widths (one-byte
// archive and class versions, no element versions, ...): each is read as it was written. Only a
// newer version is refused.
TEST(MoodMapFile, OlderArchiveVersionsAreReadAsTheyWereWritten)
{
    const std::string version_3 =
        hex("16000000") + "serialization::archive" + hex("03 04040408 01000000") + // one-byte version
        hex("00 00") +                                                            // the manager
        hex("00 00 01000000") +                          // mood list: 1 mood, no element version
        hex("00 00 03000000") +                          // mood 0: three relation lists
        hex("00 00 01000000") +                          //   same: one relation
        hex("00 00 00000000 000000000000e83f") +         //     mood 0, 0.75
        hex("00000000") + hex("00000000") +              //   similar, different: none
        hex("01000000 0a00000000000000") +               //   song 10
        hex("00 00 01000000") +                          // song moods: 1 entry
        hex("00 00 0a00000000000000 01000000 00000000"); //   10: mood 0
    const mood_map_data one_mood = map_of({{{10}, {{0, 0.75}}, {}, {}}});
    EXPECT_EQ(read(version_3), one_mood);
    // The fixtures below are written the same way.
    EXPECT_EQ(moodtest::older_archive(one_mood, 3), version_3);
    EXPECT_EQ(moodtest::older_archive(two_moods(), 7), two_moods_bytes);

    // Moods without relations or songs are the smallest a version writes.
    const mood_map_data empty_moods = map_of({{}, {}, {}});
    for (int version = 1; version <= 7; ++version) {
        for (const mood_map_data& map : {two_moods(), empty_moods, mood_map_data{}}) {
            const std::string bytes = moodtest::older_archive(map, version);
            EXPECT_EQ(read(bytes), map) << "version " << version;
            for (std::size_t n : {bytes.size() - 1, bytes.size() / 2})
                EXPECT_THROW(core2::read_mood_map(bytes.data(), n), boost::archive::archive_exception)
                    << "version " << version << " cut to " << n;
        }
    }
    for (const char* version : {"0800", "ffff", "0701"}) {
        const std::string newer = patched(26, hex(version));
        EXPECT_THROW(read(newer), boost::archive::archive_exception) << version;
    }
}

TEST(MoodMapFile, DamagedFilesAreRefused)
{
    const std::size_t mood_list = header.size() + 5;
    const std::size_t first_relation = mood_list + 13 + 9 + 13 + 5; // mood 1 of mood 0's same list
    const std::size_t entries = two_moods_bytes.size() - 3 * 16 - 5 - 8 - 5;
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"archive version 8", patched(26, hex("0800"))},
        {"Linux sizes 4, 8, 4, 8", patched(28, hex("04080408"))},
        {"another signature", patched(4, "serialisation")},
        {"byte order", patched(32, hex("00000001"))},
        {"class version 1", patched(header.size() + 1, hex("01000000"))},
        {"a tracked object", patched(mood_list, hex("01"))},
        {"element version 1", patched(mood_list + 9, hex("01000000"))},
        {"mood count past the end", patched(mood_list + 5, hex("ffffffff"))},
        {"relation to mood 2 of 2", patched(first_relation, hex("02000000"))},
        {"two grades", patched(mood_list + 13 + 5, hex("02000000"))},
        {"songs past the end", patched(mood_list + 13 + 9 + 13 + 5 + 12 + 16, hex("00000010"))},
        {"song moods of mood 5", patched(two_moods_bytes.size() - 4, hex("05000000"))},
        {"songs out of order", patched(entries + 13 + 5, hex("1e"))},
        {"a byte after the end", two_moods_bytes + "x"},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(core2::read_mood_map(c.bytes.data(), c.bytes.size()), boost::archive::archive_exception)
            << c.what;
    }
    // Every shorter file.
    for (std::size_t n = 0; n < two_moods_bytes.size(); ++n)
        EXPECT_THROW(core2::read_mood_map(two_moods_bytes.data(), n), boost::archive::archive_exception) << n;
}

} // namespace
