#include "search/simstring/reader.h"

#include "search/simstring/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace core2::simstring {

namespace {

// Truncates after ceil or floor, clamping what int cannot hold (a zero threshold divides by 0).
int to_int(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return no_limit;
    if (value <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(value);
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

    bool contains(std::uint32_t id) const
    {
        std::size_t lo = 0;
        std::size_t hi = size;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::uint32_t v = at(mid);
            if (v == id)
                return true;
            if (v < id)
                lo = mid + 1;
            else
                hi = mid;
        }
        return false;
    }
};

constexpr int max_ngram_length = 255;

} // namespace

int measure_min_size(measure m, int q, double a)
{
    switch (m) {
    case measure::exact:
        return q;
    case measure::dice:
        return to_int(std::ceil(a * q / (2.0 - a)));
    case measure::cosine:
        return to_int(std::ceil(a * a * q));
    case measure::jaccard:
        return to_int(std::ceil(a * q));
    case measure::overlap:
        return 1;
    case measure::relaxed_overlap:
        return std::max(1, q - 2);
    }
    return 1;
}

int measure_max_size(measure m, int q, double a)
{
    switch (m) {
    case measure::exact:
        return q;
    case measure::dice:
        return to_int(std::floor((2.0 - a) * q / a));
    case measure::cosine:
        return to_int(std::floor(q / (a * a)));
    case measure::jaccard:
        return to_int(std::floor(q / a));
    case measure::overlap:
    case measure::relaxed_overlap:
        return no_limit;
    }
    return no_limit;
}

int measure_min_match(measure m, int q, int s, double a)
{
    switch (m) {
    case measure::exact:
        return q;
    case measure::dice:
        return to_int(std::ceil(0.5 * a * (q + s)));
    case measure::cosine:
        return to_int(std::ceil(a * std::sqrt(static_cast<double>(q) * s)));
    case measure::jaccard:
        return to_int(std::ceil(a * (q + s) / (1.0 + a)));
    case measure::overlap:
        return to_int(std::ceil(a * std::min(q, s)));
    case measure::relaxed_overlap:
        return to_int(std::ceil(a * std::max(1, q - 1)));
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

    const int xmin = std::max(measure_min_size(M, q, alpha), 1);
    const int xmax = std::min(measure_max_size(M, q, alpha), num_size_classes());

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
        const int mmin = std::max(measure_min_match(M, q, s, alpha), 1);
        if (mmin > q)
            continue;
        const int k = q - mmin + 1;

        // Only the k shortest lists can bring candidates: a word in none of them misses
        // more than q - mmin n-grams.
        candidates.clear();
        for (int i = 0; i < k; ++i) {
            const posting& list = lists[static_cast<std::size_t>(i)];
            merged.clear();
            merged.reserve(candidates.size() + list.size);
            std::size_t c = 0;
            std::size_t l = 0;
            while (c < candidates.size() || l < list.size) {
                if (l == list.size || (c < candidates.size() && candidates[c].first < list.at(l))) {
                    merged.push_back(candidates[c++]);
                } else if (c == candidates.size() || list.at(l) < candidates[c].first) {
                    merged.emplace_back(list.at(l++), 1);
                } else {
                    merged.emplace_back(candidates[c].first, candidates[c].second + 1);
                    ++c;
                    ++l;
                }
            }
            candidates.swap(merged);
        }
        if (candidates.empty())
            continue;

        // The other lists only confirm: a candidate is out as soon as the lists left cannot
        // bring it to mmin.
        for (int i = k; i < q && !candidates.empty(); ++i) {
            const posting& list = lists[static_cast<std::size_t>(i)];
            std::size_t kept = 0;
            for (const auto& [id, count] : candidates) {
                const int now = count + (list.contains(id) ? 1 : 0);
                if (now >= mmin)
                    out.push_back(id);
                else if (now + (q - i - 1) >= mmin)
                    candidates[kept++] = {id, now};
            }
            candidates.resize(kept);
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
        m_error += "Failed to open the master file: " + name + "\n";
        return false;
    }
    const char* p = m_master.data();
    const std::size_t size = m_master.size();
    auto fail = [&](const char* message) {
        m_error += std::string(message) + ": " + name + "\n";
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
    // Each size class stands for a stored word of at least one byte, so a count beyond the
    // file's length is damage (and would only make the reader allocate for nothing).
    if (n < 1 || n > static_cast<std::uint32_t>(max_ngram_length))
        return fail("Unsupported n-gram length");
    if (size_classes > size)
        return fail("Inconsistent number of size classes");

    m_char_size = static_cast<int>(std::min<std::uint32_t>(char_size, 0x7FFFFFFF));
    m_ngram_unit = static_cast<int>(n);
    m_be = be != 0;
    m_name = name;
    m_generation = m_master.identity();
    m_dbs.clear();
    m_dbs.resize(size_classes);
    return true;
}

void reader::close_master()
{
    m_master.close();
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

    std::unordered_map<std::uint32_t, float> result;
    std::unordered_map<std::uint32_t, float> scores;
    std::vector<unsigned int> ids;
    bool first = true;

    tokenizer.set_text(query.c_str());
    while (tokenizer.next()) {
        ids.clear();
        retrieve_words<M>(tokenizer.word(), alpha, ids);
        if (ids.empty())
            return true;

        scores.clear();
        for (std::size_t p = 0; p < ids.size(); ++p) {
            char key[4];
            for (int b = 0; b < 4; ++b)
                key[b] = static_cast<char>((ids[p] >> (8 * b)) & 0xFF);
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
            const std::size_t keys = vsize / 4;
            std::size_t c = 0;
            for (std::size_t i = 0; i < keys; ++i)
                c += is_wanted(read_u32(value + i * 4)) ? 1 : 0;
            if (c == 0)
                continue;
            // A word further down the list counts for less, and can count against an item.
            const auto increment =
                static_cast<float>(1.0L - static_cast<long double>(p) / static_cast<long double>(c));
            for (std::size_t i = 0; i < keys; ++i) {
                const std::uint32_t item = read_u32(value + i * 4);
                if (is_wanted(item))
                    scores[item] += increment;
            }
        }
        if (scores.empty())
            return true;

        if (first) {
            result.swap(scores);
            first = false;
        } else {
            for (auto it = result.begin(); it != result.end();) {
                auto found = scores.find(it->first);
                if (found == scores.end()) {
                    it = result.erase(it);
                } else {
                    it->second += found->second;
                    ++it;
                }
            }
        }
    }

    std::vector<std::pair<std::uint32_t, float>> ranked(result.begin(), result.end());
    // Ascending score, ties by ascending key, then handed out from the back: best first.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    for (auto it = ranked.rbegin(); it != ranked.rend(); ++it)
        out.push_back(it->first);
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
