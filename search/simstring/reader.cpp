#include "search/simstring/reader.h"

#include "search/simstring/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

namespace core2::simstring {

namespace {

using wide = unsigned __int128;

int clamp_int(wide value)
{
    return value >= static_cast<wide>(no_limit) ? no_limit : static_cast<int>(value);
}

// ceil(a / b) and floor(a / b) for b > 0.
int ceil_div(wide a, wide b)
{
    return clamp_int(a / b + (a % b != 0 ? 1 : 0));
}

int floor_div(wide a, wide b)
{
    return clamp_int(a / b);
}

// The least r with r * r >= v.
wide ceil_sqrt(wide v)
{
    auto r = static_cast<wide>(std::sqrt(static_cast<long double>(v)));
    while (r > 0 && r * r >= v)
        --r;
    while (r * r < v)
        ++r;
    return r;
}

std::uint32_t read_u32(const char* p)
{
    return cdbpp::detail::read_u32(p);
}

// A posting list in the mapped image: ascending 32-bit ids.
struct posting
{
    const char* data = nullptr;
    std::size_t size = 0;

    std::uint32_t at(std::size_t i) const { return read_u32(data + i * 4); }

    // Whether the ids never go down, as in an intact file.
    bool ordered() const
    {
        bool ok = true;
        for (std::size_t i = 1; i < size; ++i)
            ok &= at(i - 1) <= at(i);
        return ok;
    }

    // Whether the list holds `id`, searching from `pos` on: candidates come in ascending order,
    // so each list is walked once, galloping over the ids no candidate needs.
    bool seek(std::size_t& pos, std::uint32_t id) const
    {
        if (pos >= size)
            return false;
        if (at(pos) >= id)
            return at(pos) == id;
        std::size_t lo = pos; // at(lo) < id
        std::size_t hi = size;
        for (std::size_t step = 1; lo + step < size; step *= 2) {
            if (at(lo + step) >= id) {
                hi = lo + step;
                break;
            }
            lo += step;
        }
        // The first id >= `id` in (lo, hi], without branches to mispredict: at(hi) >= id
        // unless hi is the end.
        ++lo;
        std::size_t n = hi - lo;
        while (n > 1) {
            const std::size_t half = n / 2;
            lo = at(lo + half - 1) < id ? lo + half : lo;
            n -= half;
        }
        if (n == 1 && at(lo) < id)
            ++lo;
        pos = lo;
        return lo < size && at(lo) == id;
    }
};

constexpr int max_ngram_length = 255;

// The number of n-grams the generator makes of a word of `points` code points.
std::uint32_t ngram_count(std::size_t points, std::uint32_t n, bool marks)
{
    const std::size_t framed = marks ? points + 2 * (n - 1) : std::max<std::size_t>(points, n);
    return framed >= n ? static_cast<std::uint32_t>(std::min<std::size_t>(framed - n + 1, UINT32_MAX)) : 0;
}

// Sorts ascending, a byte at a time from the lowest; bytes that all values share cost nothing,
// as one pass counts every byte position. Hit lists run to thousands of entries, where this
// beats a comparison sort.
void radix_sort(large_vector<std::uint64_t>& values, large_vector<std::uint64_t>& buffer)
{
    if (values.size() < 64) {
        std::sort(values.begin(), values.end());
        return;
    }
    constexpr int digits = 8;
    std::size_t counts[digits][256] = {};
    for (const std::uint64_t v : values)
        for (int d = 0; d < digits; ++d)
            ++counts[d][(v >> (8 * d)) & 0xFF];
    buffer.resize(values.size());
    for (int d = 0; d < digits; ++d) {
        std::size_t* const c = counts[d];
        const int shift = 8 * d;
        if (c[(values.front() >> shift) & 0xFF] == values.size())
            continue;
        std::size_t total = 0;
        for (int b = 0; b < 256; ++b) {
            const std::size_t n = c[b];
            c[b] = total;
            total += n;
        }
        for (const std::uint64_t v : values)
            buffer[c[(v >> shift) & 0xFF]++] = v;
        values.swap(buffer);
    }
}

} // namespace

threshold threshold_of(double alpha)
{
    if (std::isnan(alpha) || alpha > 2.0)
        return {3, 1};
    if (alpha <= 0.0)
        return {0, 1};
    // Convergents h / k of alpha's continued fraction; denominators stay below 2^31, so the
    // bounds below fit in 128 bits.
    constexpr std::int64_t max_den = std::int64_t{1} << 31;
    std::int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double rest = alpha;
    for (int i = 0; i < 64; ++i) {
        const double whole = std::floor(rest);
        if (whole > static_cast<double>(max_den))
            break;
        const auto a = static_cast<std::int64_t>(whole);
        const std::int64_t h = a * h1 + h0;
        const std::int64_t k = a * k1 + k0;
        if (k > max_den)
            break;
        h0 = h1;
        h1 = h;
        k0 = k1;
        k1 = k;
        if (std::fabs(alpha - static_cast<double>(h) / static_cast<double>(k)) <= 1e-9 || rest - whole <= 0.0)
            break;
        rest = 1.0 / (rest - whole);
    }
    return {h1, k1};
}

// With alpha = p / d, a candidate of s n-grams sharing m with a query of q is similar when
//   Dice     2m / (q + s) >= p / d         <=>  2dm >= p (q + s)
//   cosine   m / sqrt(q s) >= p / d        <=>  d^2 m^2 >= p^2 q s
//   Jaccard  m / (q + s - m) >= p / d      <=>  (d + p) m >= p (q + s)
//   overlap  m / min(q, s) >= p / d        <=>  d m >= p min(q, s)
//   relaxed  m / max(1, q - 1) >= p / d    <=>  d m >= p max(1, q - 1), and s >= q - 2
// and m <= min(q, s) bounds the sizes that can reach the threshold at all.
int measure_min_size(measure m, int q, threshold a)
{
    const wide p = static_cast<wide>(a.num);
    const wide d = static_cast<wide>(a.den);
    const wide wq = static_cast<wide>(q);
    switch (m) {
    case measure::exact:
        return q;
    case measure::dice:
        return 2 * d > p ? ceil_div(p * wq, 2 * d - p) : no_limit;
    case measure::cosine:
        return ceil_div(p * p * wq, d * d);
    case measure::jaccard:
        return ceil_div(p * wq, d);
    case measure::overlap:
        return 1;
    case measure::relaxed_overlap:
        return std::max(1, q - 2);
    }
    return 1;
}

int measure_max_size(measure m, int q, threshold a)
{
    const wide p = static_cast<wide>(a.num);
    const wide d = static_cast<wide>(a.den);
    const wide wq = static_cast<wide>(q);
    switch (m) {
    case measure::exact:
        return q;
    case measure::dice:
        if (p == 0)
            return no_limit;
        return 2 * d >= p ? floor_div((2 * d - p) * wq, p) : 0;
    case measure::cosine:
        return p == 0 ? no_limit : floor_div(d * d * wq, p * p);
    case measure::jaccard:
        return p == 0 ? no_limit : floor_div(d * wq, p);
    case measure::overlap:
    case measure::relaxed_overlap:
        return no_limit;
    }
    return no_limit;
}

int measure_min_match(measure m, int q, int s, threshold a)
{
    const wide p = static_cast<wide>(a.num);
    const wide d = static_cast<wide>(a.den);
    const wide wq = static_cast<wide>(std::max(q, 0));
    const wide ws = static_cast<wide>(std::max(s, 0));
    switch (m) {
    case measure::exact:
        return q;
    case measure::dice:
        return ceil_div(p * (wq + ws), 2 * d);
    case measure::cosine:
        return ceil_div(ceil_sqrt(p * p * wq * ws), d);
    case measure::jaccard:
        return ceil_div(p * (wq + ws), d + p);
    case measure::overlap:
        return ceil_div(p * std::min(wq, ws), d);
    case measure::relaxed_overlap:
        return ceil_div(p * static_cast<wide>(std::max(1, q - 1)), d);
    }
    return q;
}

template <class value_type> ngramdb_reader_base<value_type>::~ngramdb_reader_base() = default;

template <class value_type> void ngramdb_reader_base<value_type>::close_sizes()
{
    m_dbs.clear();
}

template <class value_type> const cdbpp::cdbpp& ngramdb_reader_base<value_type>::size_database(int s)
{
    static const cdbpp::cdbpp closed;
    if (s < 1 || static_cast<std::size_t>(s) > m_dbs.size())
        return closed;
    std::unique_ptr<size_slot>& slot = m_dbs[static_cast<std::size_t>(s) - 1];
    if (!slot)
        slot = std::make_unique<size_slot>();
    if (slot->db.is_open() || slot->refused)
        return slot->db;

    const std::string file_name = m_name + "." + std::to_string(s) + ".cdb";
    slot->file.open(file_name, memory_mapped_file_base::read);
    if (!slot->file.is_open())
        return slot->db;
    // Opened after the index folder was swapped: this file belongs to another build.
    file_identity now;
    if (!identity_of(m_name, now) || now != m_generation) {
        slot->file.close();
        return slot->db;
    }
    try {
        slot->db.attach(slot->file.data(), slot->file.size());
    } catch (const cdbpp::cdbpp_exception& e) {
        m_error += "Damaged n-gram database " + file_name + ": " + e.what() + "\n";
        slot->file.close();
        slot->refused = true;
    }
    return slot->db;
}

template <class value_type>
template <measure M>
void ngramdb_reader_base<value_type>::retrieve_words(const std::string& word, double alpha,
                                                     std::vector<value_type>& out)
{
    ngram_generator gen(m_ngram_unit, m_be);
    std::vector<std::string> ngrams;
    gen(word, ngrams);
    const int q = static_cast<int>(ngrams.size());
    if (q == 0)
        return;

    const threshold a = threshold_of(alpha);
    const int xmin = std::max(measure_min_size(M, q, a), 1);
    const int xmax = std::min(measure_max_size(M, q, a), num_size_classes());

    std::vector<posting> lists(ngrams.size());
    std::vector<std::pair<std::uint32_t, int>> candidates;
    std::vector<std::pair<std::uint32_t, int>> merged;
    for (int s = xmin; s <= xmax; ++s) {
        const cdbpp::cdbpp& db = size_database(s);
        if (!db.is_open())
            continue;

        try {
            for (std::size_t j = 0; j < ngrams.size(); ++j) {
                std::size_t vsize = 0;
                const void* value = db.find(ngrams[j].data(), ngrams[j].size(), &vsize);
                lists[j] = posting{static_cast<const char*>(value), value != nullptr ? vsize / 4 : 0};
            }
        } catch (const cdbpp::cdbpp_exception& e) {
            // A damaged size drops out of every later search of this index.
            m_error += "Damaged n-gram database of size " + std::to_string(s) + ": " + e.what() + "\n";
            m_dbs[static_cast<std::size_t>(s) - 1]->db.detach();
            m_dbs[static_cast<std::size_t>(s) - 1]->file.close();
            m_dbs[static_cast<std::size_t>(s) - 1]->refused = true;
            continue;
        }
        std::stable_sort(lists.begin(), lists.end(),
                         [](const posting& a, const posting& b) { return a.size < b.size; });

        // A word must share at least one n-gram to be found through the lists at all.
        const int mmin = std::max(measure_min_match(M, q, s, a), 1);
        if (mmin > q)
            continue;
        const int k = q - mmin + 1;

        // Only the k shortest lists can bring candidates: a word in none of them misses
        // more than q - mmin n-grams.
        candidates.clear();
        for (int i = 0; i < k; ++i) {
            const posting& list = lists[static_cast<std::size_t>(i)];
            merged.resize(candidates.size() + list.size);
            const std::pair<std::uint32_t, int>* c = candidates.data();
            const std::pair<std::uint32_t, int>* const c_end = c + candidates.size();
            std::size_t l = 0;
            std::pair<std::uint32_t, int>* m = merged.data();
            while (c != c_end && l != list.size) {
                const std::uint32_t id = list.at(l);
                if (c->first < id) {
                    *m++ = *c++;
                } else if (id < c->first) {
                    *m++ = {id, 1};
                    ++l;
                } else {
                    *m++ = {id, c->second + 1};
                    ++c;
                    ++l;
                }
            }
            while (c != c_end)
                *m++ = *c++;
            for (; l != list.size; ++l)
                *m++ = {list.at(l), 1};
            merged.resize(static_cast<std::size_t>(m - merged.data()));
            candidates.swap(merged);
        }
        if (candidates.empty())
            continue;

        // The other lists only confirm: a candidate is out as soon as the lists left cannot
        // bring it to mmin.
        for (int i = k; i < q && !candidates.empty(); ++i) {
            const posting& list = lists[static_cast<std::size_t>(i)];
            // Where the list is not much longer than the candidates that still need it, its ids
            // are looked up in a bit map of those candidates: a pass without branches instead
            // of a search per candidate. Ids past the master or out of order (a damaged
            // file) leave it to the search.
            std::size_t needing = 0;
            std::uint32_t largest = 0;
            for (const auto& [id, count] : candidates) {
                needing += count < mmin ? 1 : 0;
                largest = std::max(largest, id);
            }
            const bool mapped = needing > 0 && list.size <= 16 * needing && largest < m_id_limit &&
                                list.ordered() && (list.size == 0 || list.at(list.size - 1) < m_id_limit);
            if (mapped) {
                m_wanted_bits.resize(m_id_limit / 64 + 1);
                m_found_bits.resize(m_id_limit / 64 + 1);
                for (const auto& [id, count] : candidates)
                    if (count < mmin)
                        m_wanted_bits[id / 64] |= std::uint64_t{1} << (id % 64);
                std::uint64_t* const wanted = m_wanted_bits.data();
                std::uint64_t* const found = m_found_bits.data();
                for (std::size_t l = 0; l < list.size; ++l) {
                    const std::uint32_t id = list.at(l);
                    found[id / 64] |= wanted[id / 64] & (std::uint64_t{1} << (id % 64));
                }
                for (const auto& [id, count] : candidates)
                    wanted[id / 64] = 0;
            }
            std::size_t kept = 0;
            std::size_t pos = 0;
            for (const auto& [id, count] : candidates) {
                // A candidate already at mmin is out whatever the list holds.
                int now = count;
                if (count < mmin) {
                    if (mapped)
                        now += static_cast<int>((m_found_bits[id / 64] >> (id % 64)) & 1);
                    else
                        now += list.seek(pos, id) ? 1 : 0;
                }
                if (now >= mmin)
                    out.push_back(id);
                else if (now + (q - i - 1) >= mmin)
                    candidates[kept++] = {id, now};
            }
            candidates.resize(kept);
            if (mapped)
                for (std::size_t l = 0; l < list.size; ++l)
                    m_found_bits[list.at(l) / 64] = 0;
        }
        for (const auto& [id, count] : candidates) {
            if (count >= mmin)
                out.push_back(id);
        }
    }
}

template class ngramdb_reader_base<unsigned int>;
template void ngramdb_reader_base<unsigned int>::retrieve_words<measure::exact>(const std::string&, double,
                                                                                std::vector<unsigned int>&);
template void ngramdb_reader_base<unsigned int>::retrieve_words<measure::dice>(const std::string&, double,
                                                                               std::vector<unsigned int>&);
template void ngramdb_reader_base<unsigned int>::retrieve_words<measure::cosine>(const std::string&, double,
                                                                                 std::vector<unsigned int>&);
template void ngramdb_reader_base<unsigned int>::retrieve_words<measure::jaccard>(const std::string&, double,
                                                                                  std::vector<unsigned int>&);
template void ngramdb_reader_base<unsigned int>::retrieve_words<measure::overlap>(const std::string&, double,
                                                                                  std::vector<unsigned int>&);
template void
ngramdb_reader_base<unsigned int>::retrieve_words<measure::relaxed_overlap>(const std::string&, double,
                                                                            std::vector<unsigned int>&);

bool reader::is_current() const
{
    file_identity now;
    return m_master.is_open() && identity_of(m_name, now) && now == m_generation;
}

bool reader::open_master(const std::string& name)
{
    m_master.open(name, memory_mapped_file_base::read);
    if (!m_master.is_open()) {
        m_error += "Failed to open the master file: " + name;
        return false;
    }
    const char* p = m_master.data();
    const std::size_t size = m_master.size();
    // The error text gets the message alone: the searcher's log line names the file. Each of
    // these ends the open, so no other message follows it in the text.
    auto fail = [&](const char* message) {
        m_error += message;
        m_master.close();
        return false;
    };
    if (size < master_header_size || std::memcmp(p, "SSDB", 4) != 0)
        return fail("Incorrect file format");
    if (read_u32(p + 4) != byteorder_check)
        return fail("Incompatible byte order");
    if (read_u32(p + 8) != master_version)
        return fail("Incompatible stream version");
    if (read_u32(p + 12) != size)
        return fail("Inconsistent chunk size");

    const std::uint32_t char_size = read_u32(p + 16);
    const std::uint32_t n = read_u32(p + 20);
    const std::uint32_t be = read_u32(p + 24);
    const std::uint32_t size_classes = read_u32(p + 32);
    if (n < 1 || n > static_cast<std::uint32_t>(max_ngram_length))
        return fail("Unsupported n-gram length");

    // The header's counts must match the words stored: the number of size classes bounds every
    // search, and a damaged one would make each query try thousands of missing files.
    std::uint32_t words = 0;
    std::uint32_t largest = 0;
    for (std::size_t pos = master_header_size; pos < size;) {
        const char* end = static_cast<const char*>(std::memchr(p + pos, '\0', size - pos));
        if (end == nullptr)
            return fail("Inconsistent word list");
        const std::size_t word_end = static_cast<std::size_t>(end - p);
        std::size_t points = 0;
        for (std::size_t i = pos; i < word_end; ++points)
            i = std::min(word_end, i + code_point_length(static_cast<unsigned char>(p[i])));
        largest = std::max(largest, ngram_count(points, n, be != 0));
        ++words;
        pos = word_end + 1;
    }
    if (words != read_u32(p + 28))
        return fail("Inconsistent word count");
    if (size_classes != largest)
        return fail("Inconsistent number of size classes");

    m_char_size = static_cast<int>(std::min<std::uint32_t>(char_size, 0x7FFFFFFF));
    m_ngram_unit = static_cast<int>(n);
    m_be = be != 0;
    m_name = name;
    m_id_limit = size;
    m_generation = m_master.identity();
    m_dbs.clear();
    m_dbs.resize(size_classes);
    return true;
}

void reader::close_master()
{
    m_master.close();
    m_id_limit = 0;
}

void sentence_reader::score_table::reset(std::size_t expected)
{
    // Sized for the expected keys up front (item lists rarely repeat an item, so the count
    // with repeats is close): growing by doubling would insert every key about twice.
    std::size_t capacity = 64;
    while (capacity < expected * 2 && capacity < (std::size_t{1} << 22))
        capacity *= 2;
    slots.assign(capacity, slot{});
    mask = capacity - 1;
    filter.assign(filter_words, 0);
    items.clear();
    items.reserve(std::min(expected, capacity / 2));
}

std::size_t sentence_reader::score_table::find_slot(std::uint32_t key) const
{
    std::size_t i = (key * 0x9E3779B1u) & mask;
    while (slots[i].index != 0 && slots[i].key != key)
        i = (i + 1) & mask;
    return i;
}

std::uint32_t sentence_reader::score_table::insert_at(std::size_t i, std::uint32_t key)
{
    items.push_back(item{key, 0.0f, 0.0f, alive});
    const auto index = static_cast<std::uint32_t>(items.size());
    slots[i] = slot{key, index};
    const std::uint32_t bit = filter_bit(key);
    filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    if (items.size() * 2 > slots.size()) {
        slots.assign(slots.size() * 2, slot{});
        mask = slots.size() - 1;
        for (std::size_t k = 0; k < items.size(); ++k)
            slots[find_slot(items[k].key)] = slot{items[k].key, static_cast<std::uint32_t>(k + 1)};
    }
    return index;
}

void sentence_reader::score_table::insert(std::uint32_t key)
{
    const std::size_t i = find_slot(key);
    if (slots[i].index == 0)
        insert_at(i, key);
}

void sentence_reader::score_table::begin_word()
{
    for (item& it : items) {
        it.word_score = 0.0f;
        if (it.state != dropped)
            it.state = alive;
    }
}

void sentence_reader::score_table::add(std::uint32_t key, float increment, bool insert_new)
{
    // Most items of the other query words are no candidates: a bit map in the cache turns
    // them away before the table is probed.
    const std::uint32_t bit = filter_bit(key);
    if (!insert_new && (filter[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0)
        return;
    const std::size_t i = find_slot(key);
    std::uint32_t index = slots[i].index;
    if (index == 0 && insert_new)
        index = insert_at(i, key);
    if (index == 0)
        return;
    item& it = items[index - 1];
    if (it.state == dropped)
        return;
    it.word_score += increment;
    it.state = hit;
}

std::size_t sentence_reader::score_table::end_word(bool first)
{
    std::size_t left = 0;
    for (item& it : items) {
        if (it.state == hit) {
            it.score = first ? it.word_score : it.score + it.word_score;
            ++left;
        } else {
            it.state = dropped;
        }
    }
    return left;
}

void sentence_reader::score_table::collect(large_vector<std::uint64_t>& out) const
{
    out.reserve(out.size() + items.size());
    for (const item& it : items) {
        if (it.state == dropped)
            continue;
        // The score's bits turned into an unsigned order (negative scores below positive
        // ones), above the key: one integer sort ranks by score, then by key.
        const float score = it.score == 0.0f ? 0.0f : it.score;
        std::uint32_t bits;
        std::memcpy(&bits, &score, sizeof bits);
        bits = (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
        out.push_back(static_cast<std::uint64_t>(bits) << 32 | it.key);
    }
}

sentence_reader::~sentence_reader()
{
    close();
}

bool sentence_reader::open(const std::string& name)
{
    close();
    // The master first, then the string index, then a check that the master at the path is
    // still the one mapped: a folder swap in between would pair files of two builds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!open_master(name))
            return false;
        const std::string six_name = name + ".six";
        m_six_file.open(six_name, memory_mapped_file_base::read);
        if (!m_six_file.is_open()) {
            m_error += "Failed to open the string index: " + six_name + "\n";
            close_master();
            return false;
        }
        try {
            m_six.attach(m_six_file.data(), m_six_file.size());
        } catch (const cdbpp::cdbpp_exception& e) {
            m_error += "Damaged string index " + six_name + ": " + e.what() + "\n";
            m_six_file.close();
            close_master();
            return false;
        }
        if (is_current())
            return true;
        m_six.detach();
        m_six_file.close();
        close_master();
        m_dbs.clear();
    }
    m_error += "The index changed while it was opened: " + name + "\n";
    return false;
}

void sentence_reader::close()
{
    m_name.clear();
    close_sizes();
    m_six.detach();
    m_six_file.close();
    close_master();
    m_error.clear();
}

template <measure M>
bool sentence_reader::retrieve_sentence(const std::string& query, word_tokenizer& tokenizer,
                                        std::uint8_t kind_mask, double alpha, std::vector<std::uint32_t>& out)
{
    const std::uint32_t wanted = static_cast<std::uint32_t>(kind_mask) << 24;
    auto is_wanted = [wanted](std::uint32_t key) {
        return (key & wanted) != 0 || (key & 0xFF000000u) == wanted;
    };

    // First every query word's similar words and their item lists; a word without similar
    // words, or one whose string-index entry is missing, means no hits at all.
    std::vector<std::vector<posting>> words;
    std::vector<unsigned int> ids;
    tokenizer.set_text(query.c_str());
    while (tokenizer.next()) {
        ids.clear();
        retrieve_words<M>(tokenizer.word(), alpha, ids);
        if (ids.empty())
            return true;
        std::vector<posting>& lists = words.emplace_back();
        lists.reserve(ids.size());
        for (unsigned int id : ids) {
            char key[4];
            for (int b = 0; b < 4; ++b)
                key[b] = static_cast<char>((id >> (8 * b)) & 0xFF);
            std::size_t vsize = 0;
            const char* value = nullptr;
            try {
                value = static_cast<const char*>(m_six.find(key, sizeof key, &vsize));
            } catch (const cdbpp::cdbpp_exception& e) {
                m_error += std::string("Damaged string index: ") + e.what() + "\n";
                return false;
            }
            if (value == nullptr || vsize < 4)
                return true;
            lists.push_back(posting{value, vsize / 4});
        }
    }
    if (words.empty())
        return true;

    // Only items of the word with the fewest items can be found through every word, so they
    // are the candidates; the others' lists are only looked up in them.
    std::size_t smallest = 0;
    std::size_t smallest_size = SIZE_MAX;
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::size_t total = 0;
        for (const posting& list : words[w])
            total += list.size;
        if (total < smallest_size) {
            smallest = w;
            smallest_size = total;
        }
    }
    score_table& table = m_scores;
    table.reset(smallest_size);
    // When the first word is the smallest, its items enter as they are scored.
    const bool insert_first = smallest == 0;
    if (!insert_first)
        for (const posting& list : words[smallest])
            for (std::size_t i = 0; i < list.size; ++i)
                if (is_wanted(list.at(i)))
                    table.insert(list.at(i));

    // Each word's score of an item adds 1 - p / c for the word at rank p with c wanted items,
    // summed in float as the items come, then added to the running score in query order.
    for (std::size_t w = 0; w < words.size(); ++w) {
        table.begin_word();
        bool any = false;
        const std::vector<posting>& lists = words[w];
        for (std::size_t p = 0; p < lists.size(); ++p) {
            const posting& list = lists[p];
            std::size_t c = 0;
            for (std::size_t i = 0; i < list.size; ++i)
                c += is_wanted(list.at(i)) ? 1 : 0;
            if (c == 0)
                continue;
            any = true;
            const auto increment =
                static_cast<float>(1.0L - static_cast<long double>(p) / static_cast<long double>(c));
            for (std::size_t i = 0; i < list.size; ++i) {
                const std::uint32_t item = list.at(i);
                // Most items of the other query words are no candidates: the filter turns them
                // away without a call.
                if (is_wanted(item) && ((insert_first && w == 0) || table.may_hold(item)))
                    table.add(item, increment, insert_first && w == 0);
            }
        }
        if (!any)
            return true;
        if (table.end_word(w == 0) == 0)
            return true;
    }

    m_ranked.clear();
    table.collect(m_ranked);
    // Best score first; equal scores in descending key order.
    radix_sort(m_ranked, m_sort_buffer);
    // Grown once for the whole list (a caller's list that keeps growing still doubles).
    if (out.capacity() - out.size() < m_ranked.size())
        out.reserve(std::max(out.size() + m_ranked.size(), 2 * out.capacity()));
    for (auto it = m_ranked.rbegin(); it != m_ranked.rend(); ++it)
        out.push_back(static_cast<std::uint32_t>(*it & 0xFFFFFFFFu));
    return true;
}

template bool sentence_reader::retrieve_sentence<measure::exact>(const std::string&, word_tokenizer&,
                                                                 std::uint8_t, double,
                                                                 std::vector<std::uint32_t>&);
template bool sentence_reader::retrieve_sentence<measure::dice>(const std::string&, word_tokenizer&,
                                                                std::uint8_t, double,
                                                                std::vector<std::uint32_t>&);
template bool sentence_reader::retrieve_sentence<measure::cosine>(const std::string&, word_tokenizer&,
                                                                  std::uint8_t, double,
                                                                  std::vector<std::uint32_t>&);
template bool sentence_reader::retrieve_sentence<measure::jaccard>(const std::string&, word_tokenizer&,
                                                                   std::uint8_t, double,
                                                                   std::vector<std::uint32_t>&);
template bool sentence_reader::retrieve_sentence<measure::overlap>(const std::string&, word_tokenizer&,
                                                                   std::uint8_t, double,
                                                                   std::vector<std::uint32_t>&);
template bool sentence_reader::retrieve_sentence<measure::relaxed_overlap>(const std::string&,
                                                                           word_tokenizer&, std::uint8_t,
                                                                           double,
                                                                           std::vector<std::uint32_t>&);

} // namespace core2::simstring
