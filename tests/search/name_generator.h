// Generated library names for the fuzzy index tests and benchmark: songs, albums, artists and
// playlists with realistic lengths, capitals, accents and a few Cyrillic names, and the
// queries a user types (prefixes and misspellings).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <utf8.h>

namespace search_test {

// The name is raw text with capitals and accents; it has to be normalised before it is indexed.
// Rows count from 1 within each kind, so a row identifies an item only together with its kind.
struct named_item
{
    std::string name;
    std::uint32_t row;
    std::uint32_t kind; // 1 song, 2 album, 4 artist, 8 playlist
};

class name_generator
{
public:
    // The vocabulary is drawn from the same random stream as the names and queries. With one
    // standard library, equal seeds and equal call order repeat the same data; one extra draw
    // anywhere changes all that follows.
    explicit name_generator(std::uint32_t seed) : rng_(seed) { make_vocabulary(); }

    // `count` items: 80 % songs, 10 % albums, 7 % artists, 3 % playlists; row ids per kind.
    std::vector<named_item> items(std::size_t count)
    {
        std::vector<named_item> out;
        out.reserve(count);
        // Indexed by the kind value itself, so it needs 9 slots for kind 8; the slots between the
        // kinds stay unused.
        std::array<std::uint32_t, 9> next_row{};
        for (std::size_t i = 0; i < count; ++i) {
            const int r = pick(100);
            // r runs from 0 to 99: 0-79 gives a song, 80-89 an album, 90-96 an artist and 97-99 a
            // playlist.
            const std::uint32_t kind = r < 80 ? 1 : r < 90 ? 2 : r < 97 ? 4 : 8;
            out.push_back({name(kind), ++next_row[kind], kind});
        }
        return out;
    }

    std::string name(std::uint32_t kind)
    {
        int words = 1;
        switch (kind) {
        case 1:
            // One to five words, and for one song in four 0 to 3 more, so at most 8 draws. A draw
            // can itself hold a space, as "Road Trip" does.
            words = 1 + pick(5) + (pick(4) == 0 ? pick(4) : 0);
            break;
        case 2:
            words = 1 + pick(4);
            break;
        case 4:
            words = 1 + pick(3);
            break;
        default:
            words = 1 + pick(3);
            break;
        }
        std::string out;
        for (int w = 0; w < words; ++w) {
            if (!out.empty())
                out += ' ';
            out += word();
        }
        if (kind == 1 && pick(12) == 0)
            out += pick(2) == 0 ? " (Remix)" : " (Live)";
        if (kind == 1 && pick(20) == 0)
            out += " feat. " + word();
        if (kind == 2 && pick(10) == 0)
            out += " Vol. " + std::to_string(1 + pick(5));
        return out;
    }

    // A typed prefix or a misspelt beginning of a name, 3 to 30 code points long.
    std::string query(const std::string& name)
    {
        // Cutting and editing work on code points, since a cut or typo at a byte position could
        // split an accented or Cyrillic letter and leave invalid UTF-8.
        std::vector<std::uint32_t> cps;
        utf8::utf8to32(name.begin(), name.end(), std::back_inserter(cps));
        // pick(28) gives 0 to 27, hence 3 to 30, capped by the name: a name of two code points is
        // used whole.
        std::size_t len = std::min<std::size_t>(cps.size(), 3 + static_cast<std::size_t>(pick(28)));
        cps.resize(len);
        const int edits = pick(3); // 0: plain prefix, else 1-2 typos
        // The length is tested again before each typo, so a deletion can bring the query down to 3
        // code points but not below.
        for (int e = 0; e < edits && cps.size() > 3; ++e) {
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(cps.size())));
            switch (pick(4)) {
            case 0:
                cps[at] = static_cast<std::uint32_t>('a' + pick(26));
                break;
            case 1:
                cps.erase(cps.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 2:
                cps.insert(cps.begin() + static_cast<std::ptrdiff_t>(at),
                           static_cast<std::uint32_t>('a' + pick(26)));
                break;
            default:
                // The last code point has no right neighbour, so a swap drawn there leaves the
                // query as it is.
                if (at + 1 < cps.size())
                    std::swap(cps[at], cps[at + 1]);
                break;
            }
        }
        // A cut right after a word leaves a space at the end, which is dropped as long as more
        // than 3 code points remain.
        while (cps.size() > 3 && cps.back() == ' ')
            cps.pop_back();
        std::string out;
        utf8::utf32to8(cps.begin(), cps.end(), std::back_inserter(out));
        return out;
    }

    // Uniform over 0 to n - 1. n must be at least 1, or the range would be inverted.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    std::string word()
    {
        // Common words often; otherwise the long tail of names, some of it far more frequent
        // than the rest.
        if (pick(100) < 40)
            return common_[static_cast<std::size_t>(pick(static_cast<int>(common_.size())))];
        // Squaring u favours low indexes: half of the draws have u below 0.5 and so fall in the
        // first quarter, 20000 of the 80000 words. The min keeps the index valid should rounding
        // bring the product up to the size.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        return invented_[std::min(invented_.size() - 1, static_cast<std::size_t>(u * u * invented_.size()))];
    }

    void make_vocabulary()
    {
        common_ = {"Love",     "the",      "of",        "You",     "Me",         "Night",    "Heart",
                   "Baby",     "Dance",    "Time",      "Song",    "Blue",       "Road",     "Home",
                   "Fire",     "Rain",     "Dream",     "Light",   "World",      "Girl",     "Boy",
                   "Life",     "Day",      "Sun",       "Moon",    "Star",       "Summer",   "Winter",
                   "Back",     "Again",    "Forever",   "Never",   "Tonight",    "Sweet",    "Little",
                   "Wild",     "Gold",     "Black",     "White",   "Red",        "Street",   "City",
                   "River",    "Ocean",    "Sky",       "Crazy",   "Lonely",     "Happy",    "Together",
                   "Alone",    "Goodbye",  "Hello",     "Morning", "Midnight",   "in",       "on",
                   "my",       "your",     "a",         "and",     "to",         "with",     "for",
                   "all",      "Don't",    "I'm",       "It's",    "Café",       "Été",      "Amour",
                   "Corazón",  "Canción",  "Noche",     "Niña",    "Mädchen",    "Straße",   "Über",
                   "Liebe",    "Nuit",     "Cœur",      "Été",     "Fête",       "Déjà",     "Señor",
                   "Ámame",    "Øresund",  "Ålborg",    "Любовь",  "Ночь",       "Звезда",   "Россия",
                   "Ёлка",     "Greatest", "Hits",      "Best",    "Collection", "Mix",      "Party",
                   "Workout",  "Chill",    "Road Trip", "Jazz",    "Classics",   "Acoustic", "Symphony",
                   "Concerto", "Op.",      "No.",       "1",       "2",          "3",        "II",
                   "III",      "2019",     "1999",      "DJ",      "MC",         "Band",     "Orchestra",
                   "Quartet",  "Brothers", "Sisters",   "Project", "Experience", "feat.",    "&",
                   "-"};
        const std::array<const char*, 48> syllables = {
            "ka",  "ri",  "mo",  "ne",   "sta", "lu",  "ven", "tor", "ba",  "chi", "del", "fa",
            "gri", "han", "jo",  "kel",  "lin", "mar", "nor", "pe",  "qui", "ros", "sal", "tan",
            "ur",  "vi",  "wen", "xa",   "yo",  "zel", "é",   "ñe",  "ü",   "ço",  "ø",   "å",
            "ë",   "ï",   "son", "berg", "ton", "ley", "ski", "ova", "ez",  "ard", "ine", "ette"};
        for (int i = 0; i < 80000; ++i) {
            std::string w;
            // Two to four syllables. About a third of the words have two, and 48 * 48 = 2304 such
            // pairs cannot fill some 26700 places, so the list holds repeats.
            const int parts = 2 + pick(3);
            for (int p = 0; p < parts; ++p)
                w += syllables[static_cast<std::size_t>(pick(static_cast<int>(syllables.size())))];
            // Two of three words get a capital, but only if they start with an ASCII letter. In
            // "é" the first byte is a UTF-8 lead byte, and shifting it would break the character.
            if (pick(3) != 0 && (static_cast<unsigned char>(w[0]) < 0x80))
                w[0] = static_cast<char>(w[0] - 'a' + 'A');
            invented_.push_back(w);
        }
    }

    std::mt19937 rng_;
    std::vector<std::string> common_;
    std::vector<std::string> invented_;
};

} // namespace search_test
