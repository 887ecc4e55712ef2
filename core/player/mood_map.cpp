#include "core/player/mood_map.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace core2 {

using boost::archive::archive_exception;

namespace {

constexpr char signature[] = "serialization::archive";
constexpr std::uint32_t signature_length = sizeof signature - 1; // 22
constexpr std::uint16_t archive_version = 7;
constexpr std::uint8_t type_sizes[4] = {4, 4, 4, 8}; // int, long, float, double

// ---- writing -----------------------------------------------------------------------------------

class writer
{
public:
    explicit writer(std::string& out) : out_(out) {}

    template <class T> void put(T value)
    {
        static_assert(std::is_arithmetic_v<T>);
        if constexpr (std::endian::native == std::endian::little) {
            char bytes[sizeof(T)];
            std::memcpy(bytes, &value, sizeof(T));
            out_.append(bytes, sizeof(T));
        } else {
            auto bits = std::bit_cast<std::conditional_t<
                sizeof(T) == 8, std::uint64_t,
                std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                   std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>>(value);
            for (std::size_t i = 0; i < sizeof(T); ++i)
                out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        }
    }
    template <class T> void put_array(const T* values, std::size_t count)
    {
        if constexpr (std::endian::native == std::endian::little)
            out_.append(reinterpret_cast<const char*>(values), count * sizeof(T));
        else
            for (std::size_t i = 0; i < count; ++i)
                put(values[i]);
    }
    void bytes(const char* data, std::size_t size) { out_.append(data, size); }
    void count(std::size_t n) { put(static_cast<std::uint32_t>(n)); }

    // Not tracked, class version 0: written before the first object of a type.
    void class_info(bool& written)
    {
        if (written)
            return;
        written = true;
        put<std::uint8_t>(0);
        put<std::uint32_t>(0);
    }

private:
    std::string& out_;
};

} // namespace

// ---- reading -----------------------------------------------------------------------------------

// Older archive versions hold the same objects in the same order; only the widths of some
// fields differ, and some element versions are missing. By version (the file's writer used
// 4-byte counts in every version):
// - the archive version in the header: one byte before version 6, two bytes from version 6;
// - the class version of the class information: four bytes up to version 2, one byte in
//   versions 3 to 5, two bytes in version 6, four bytes in version 7;
// - the element version after the count of a list of objects (moods, relations, song moods):
//   none up to version 3, four bytes from version 4;
// - the element version after the count of a list of numbers (a mood's songs, a song's
//   moods): four bytes in versions 4 and 5 only.
struct archive_layout
{
    std::size_t class_version_size = 4;
    bool object_element_versions = true;
    bool number_element_versions = false;

    explicit archive_layout(unsigned version)
        : class_version_size(version <= 2 ? 4 : version <= 5 ? 1 : version == 6 ? 2 : 4),
          object_element_versions(version >= 4), number_element_versions(version == 4 || version == 5)
    {
    }

    std::size_t element_version_size() const { return object_element_versions ? 4 : 0; }
    std::size_t number_version_size() const { return number_element_versions ? 4 : 0; }

    // What the smallest element of each list takes in the file.
    // A mood: relation count, three empty lists, an empty song list.
    std::size_t min_mood_size() const { return 4 + 3 * (4 + element_version_size()) + 4 + number_version_size(); }
    static constexpr std::size_t min_relation_size = 4 + 8; // mood, relation
    // An entry: song id, an empty mood list.
    std::size_t min_entry_size() const { return 8 + 4 + number_version_size(); }
};

class mood_map_reader
{
public:
    mood_map_reader(const char* data, std::size_t size) : at_(data), begin_(data), end_(data + size) {}

    const archive_layout& layout() const { return layout_; }

    [[noreturn]] void fail(archive_exception::exception_code code, const std::string& what) const
    {
        throw mood_map_file_error(code,
                                  "mood map file: " + what + " at byte " + std::to_string(at_ - begin_));
    }

    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

    void need(std::size_t bytes, const char* what) const
    {
        if (bytes > left())
            fail(archive_exception::input_stream_error, std::string("cut short in ") + what);
    }

    template <class T> T get(const char* what)
    {
        need(sizeof(T), what);
        T value;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&value, at_, sizeof(T));
        } else {
            std::uint64_t bits = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                bits |= std::uint64_t(static_cast<unsigned char>(at_[i])) << (8 * i);
            using U = std::conditional_t<
                sizeof(T) == 8, std::uint64_t,
                std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                   std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
            value = std::bit_cast<T>(static_cast<U>(bits));
        }
        at_ += sizeof(T);
        return value;
    }

    // `count` values straight into `out`, which is resized.
    template <class T> void get_array(std::vector<T>& out, std::uint32_t count, const char* what)
    {
        need(std::size_t(count) * sizeof(T), what);
        std::size_t old = out.size();
        out.resize(old + count);
        if constexpr (std::endian::native == std::endian::little) {
            if (count)
                std::memcpy(out.data() + old, at_, std::size_t(count) * sizeof(T));
            at_ += std::size_t(count) * sizeof(T);
        } else {
            for (std::uint32_t i = 0; i < count; ++i)
                out[old + i] = get<T>(what);
        }
    }

    // A count whose elements take at least `element_size` bytes each must fit in what is left.
    inline std::uint32_t count(std::size_t element_size, const char* what)
    {
        auto n = get<std::uint32_t>(what);
        if (std::size_t(n) * element_size > left())
            fail(archive_exception::array_size_too_short, std::string("count ") + std::to_string(n) + " of " +
                                                              what + " runs past the end of the file");
        return n;
    }

    void element_version(const char* what)
    {
        if (!layout_.object_element_versions)
            return;
        if (auto v = get<std::uint32_t>(what); v != 0)
            fail(archive_exception::unsupported_class_version,
                 std::string("element version ") + std::to_string(v) + " of " + what);
    }

    // The element version of a list of numbers, which older versions wrote and which says nothing.
    void number_element_version(const char* what)
    {
        if (layout_.number_element_versions)
            get<std::uint32_t>(what);
    }

    std::uint32_t class_version(const char* what)
    {
        switch (layout_.class_version_size) {
        case 1:
            return get<std::uint8_t>(what);
        case 2:
            return get<std::uint16_t>(what);
        default:
            return get<std::uint32_t>(what);
        }
    }

    void class_info(bool& seen, const char* what)
    {
        if (seen)
            return;
        seen = true;
        if (auto tracking = get<std::uint8_t>(what); tracking != 0)
            fail(archive_exception::other_exception, std::string("tracked object of ") + what);
        if (auto version = class_version(what); version != 0)
            fail(archive_exception::unsupported_class_version,
                 std::string("class version ") + std::to_string(version) + " of " + what);
    }

    void header()
    {
        if (get<std::uint32_t>("the signature") != signature_length)
            fail(archive_exception::invalid_signature, "no archive signature");
        need(signature_length, "the signature");
        if (std::memcmp(at_, signature, signature_length) != 0)
            fail(archive_exception::invalid_signature, "no archive signature");
        at_ += signature_length;
        // One byte before version 6, two from version 6 on (the second byte is 0 up to version
        // 255). A newer version may hold what this reader does not know.
        need(1, "the header");
        unsigned version = static_cast<unsigned char>(*at_);
        if (version < 6)
            ++at_;
        else
            version = get<std::uint16_t>("the header");
        if (version > archive_version)
            fail(archive_exception::unsupported_version, "archive version " + std::to_string(version));
        layout_ = archive_layout(version);
        for (std::uint8_t expected : type_sizes)
            if (get<std::uint8_t>("the header") != expected)
                fail(archive_exception::incompatible_native_format, "type sizes other than 4, 4, 4, 8");
        if (get<std::int32_t>("the header") != 1)
            fail(archive_exception::incompatible_native_format, "byte order");
    }

    bool at_end() const { return at_ == end_; }

    // The entries of the song moods map (after the first one's class information), straight
    // into the map's arrays: each a song id above the one before, a count and that many mood
    // indexes below `mood_count`.
    void entries(song_moods_map& map, std::uint32_t count, std::uint32_t mood_count)
    {
        auto& songs = map.songs_;
        auto& starts = map.starts_;
        auto& moods = map.moods_;
        songs.resize(count);
        starts.resize(std::size_t(count) + 1);
        // Every entry takes min_entry_size bytes besides its indexes: an upper bound of the index
        // count.
        const std::size_t min_entry_size = layout_.min_entry_size();
        need(std::size_t(count) * min_entry_size, "song moods");
        moods.resize((left() - std::size_t(count) * min_entry_size) / 4);
        std::uint32_t* out = moods.data();
        for (std::uint32_t i = 0; i < count; ++i) {
            auto song = get<std::int64_t>("a song's moods");
            if (i > 0 && song <= songs[i - 1])
                fail(archive_exception::other_exception,
                     "song " + std::to_string(song) + " out of order in the song moods");
            const std::uint32_t n = get<std::uint32_t>("moods of a song");
            number_element_version("moods of a song");
            // The entries after this one need their bytes too, which the index bound counts.
            if (std::size_t(n) > moods.size() - static_cast<std::size_t>(out - moods.data()))
                fail(archive_exception::array_size_too_short,
                     "count " + std::to_string(n) + " of moods of a song runs past the end of the file");
            for (std::uint32_t j = 0; j < n; ++j) {
                auto m = get<std::uint32_t>("moods of a song");
                if (m >= mood_count)
                    fail(archive_exception::other_exception, "mood " + std::to_string(m) + " of song " +
                                                                 std::to_string(song) + " of " +
                                                                 std::to_string(mood_count) + " moods");
                *out++ = m;
            }
            songs[i] = song;
            starts[i + 1] = static_cast<std::uint32_t>(out - moods.data());
        }
        moods.resize(static_cast<std::size_t>(out - moods.data()));
    }

private:
    const char* at_;
    const char* begin_;
    const char* end_;
    archive_layout layout_{archive_version};
};

mood_map_file_error::mood_map_file_error(exception_code code, std::string message)
    : archive_exception(code), message_(std::move(message))
{
}

// ---- song moods ------------------------------------------------------------------------------

void song_moods_map::clear()
{
    songs_.clear();
    starts_.assign(1, 0);
    moods_.clear();
}

std::span<const std::uint32_t> song_moods_map::find(std::int64_t song) const
{
    auto it = std::lower_bound(songs_.begin(), songs_.end(), song);
    if (it == songs_.end() || *it != song)
        return {};
    return moods_at(static_cast<std::size_t>(it - songs_.begin()));
}

void song_moods_map::assign(std::vector<std::pair<std::int64_t, std::uint32_t>> pairs)
{
    std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
    clear();
    moods_.reserve(pairs.size());
    for (auto& [song, mood] : pairs) {
        if (songs_.empty() || songs_.back() != song) {
            songs_.push_back(song);
            starts_.push_back(starts_.back());
        }
        moods_.push_back(mood);
        ++starts_.back();
    }
}

// ---- the file ---------------------------------------------------------------------------------

std::string write_mood_map(const mood_map_data& map)
{
    std::string out;
    std::size_t songs = 0;
    for (const mood& m : map.moods)
        songs += m.songs.size();
    out.reserve(64 + map.moods.size() * 64 + songs * 8 + map.song_moods.size() * 16);
    writer w(out);

    w.put(signature_length);
    w.bytes(signature, signature_length);
    w.put(archive_version);
    for (std::uint8_t size : type_sizes)
        w.put(size);
    w.put<std::int32_t>(1);

    bool manager_info = false, list_info = false, mood_info = false, relation_list_info = false,
         relation_info = false, map_info = false, entry_info = false;
    w.class_info(manager_info);

    w.class_info(list_info);
    w.count(map.moods.size());
    w.put<std::uint32_t>(0);
    for (const mood& m : map.moods) {
        w.class_info(mood_info);
        w.count(3);
        for (const auto& relations : m.relations) {
            w.class_info(relation_list_info);
            w.count(relations.size());
            w.put<std::uint32_t>(0);
            for (const moods_relation& r : relations) {
                w.class_info(relation_info);
                w.put(r.mood);
                w.put(r.relation);
            }
        }
        w.count(m.songs.size());
        w.put_array(m.songs.data(), m.songs.size());
    }

    w.class_info(map_info);
    w.count(map.song_moods.size());
    w.put<std::uint32_t>(0);
    for (std::size_t i = 0; i < map.song_moods.size(); ++i) {
        w.class_info(entry_info);
        w.put(map.song_moods.song_at(i));
        auto moods = map.song_moods.moods_at(i);
        w.count(moods.size());
        w.put_array(moods.data(), moods.size());
    }
    return out;
}

mood_map_data read_mood_map(const char* data, std::size_t size)
{
    mood_map_reader r(data, size);
    r.header();

    bool manager_info = false, list_info = false, mood_info = false, relation_list_info = false,
         relation_info = false, map_info = false, entry_info = false;
    r.class_info(manager_info, "the manager");

    mood_map_data map;
    r.class_info(list_info, "the mood list");
    const std::uint32_t mood_count = r.count(r.layout().min_mood_size(), "moods");
    r.element_version("the mood list");
    map.moods.resize(mood_count);
    for (mood& m : map.moods) {
        r.class_info(mood_info, "a mood");
        if (auto grades = r.get<std::uint32_t>("a mood"); grades != 3)
            r.fail(boost::archive::archive_exception::array_size_too_short,
                   "relation grades " + std::to_string(grades) + " instead of 3");
        for (auto& relations : m.relations) {
            r.class_info(relation_list_info, "a relation list");
            std::uint32_t n = r.count(archive_layout::min_relation_size, "relations");
            r.element_version("a relation list");
            relations.resize(n);
            for (moods_relation& rel : relations) {
                r.class_info(relation_info, "a relation");
                rel.mood = r.get<std::uint32_t>("a relation");
                if (rel.mood >= mood_count)
                    r.fail(boost::archive::archive_exception::other_exception,
                           "related mood " + std::to_string(rel.mood) + " of " + std::to_string(mood_count) +
                               " moods");
                rel.relation = r.get<double>("a relation");
            }
        }
        std::uint32_t n = r.count(8, "songs of a mood");
        r.number_element_version("songs of a mood");
        r.get_array(m.songs, n, "songs of a mood");
    }

    r.class_info(map_info, "the song moods");
    const std::uint32_t entries = r.count(r.layout().min_entry_size(), "song moods");
    r.element_version("the song moods");
    // Only the first entry carries class information.
    if (entries > 0)
        r.class_info(entry_info, "a song's moods");
    r.entries(map.song_moods, entries, mood_count);
    if (!r.at_end())
        r.fail(boost::archive::archive_exception::other_exception, "bytes after the end of the map");
    return map;
}

} // namespace core2
