// The reader's hits against a brute-force computation over every stored word: same items,
// same order. The brute force works from the n-gram multisets of the words directly, without
// the index files.
#include "index_fixture.h"
#include "name_generator.h"
#include "search/fuzzy_index_searcher.h"
#include "search/normalize.h"
#include "search/simstring/reader.h"
#include "search_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

using core2::simstring::measure;

namespace {

using gram_counts = std::map<std::string, int>;

gram_counts bigrams(const std::string& word)
{
    std::vector<std::string> cps = {"\x01"};
    for (auto it = word.begin(); it != word.end();) {
        auto start = it;
        utf8::next(it, word.end());
        cps.emplace_back(start, it);
    }
    cps.emplace_back("\x01");
    gram_counts out;
    for (std::size_t i = 0; i + 1 < cps.size(); ++i)
        ++out[cps[i] + cps[i + 1]];
    return out;
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

int clamp_int(double v)
{
    return v >= 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

// The measures' bounds: candidate sizes and the least number of shared n-grams.
struct bounds
{
    int min_size, max_size, min_match;
};

bounds bounds_of(int m, int q, int s, double a)
{
    switch (m) {
    case 0:
        return {q, q, q};
    case 1:
        return {clamp_int(std::ceil(a * q / (2 - a))), clamp_int(std::floor((2 - a) * q / a)),
                clamp_int(std::ceil(0.5 * a * (q + s)))};
    case 2:
        return {clamp_int(std::ceil(a * a * q)), clamp_int(std::floor(q / (a * a))),
                clamp_int(std::ceil(a * std::sqrt(static_cast<double>(q) * s)))};
    case 3:
        return {clamp_int(std::ceil(a * q)), clamp_int(std::floor(q / a)),
                clamp_int(std::ceil(a * (q + s) / (1 + a)))};
    case 4:
        return {1, 2147483647, clamp_int(std::ceil(a * std::min(q, s)))};
    default:
        return {std::max(1, q - 2), 2147483647, clamp_int(std::ceil(a * std::max(1, q - 1)))};
    }
}

struct stored_word
{
    std::uint32_t id;
    gram_counts grams;
    int size;
    std::vector<std::uint32_t> keys;
};

class brute_force
{
public:
    explicit brute_force(const std::vector<search_test::named_item>& items)
    {
        std::uint32_t next_id = 36;
        for (const auto& it : items) {
            const std::uint32_t key = it.row | it.kind << 24;
            for (const std::string& w : split(core2::normalize_name(it.name))) {
                auto found = index_.find(w);
                if (found == index_.end()) {
                    stored_word sw{next_id, bigrams(w), 0, {key}};
                    for (const auto& [g, c] : sw.grams)
                        sw.size += c;
                    next_id += static_cast<std::uint32_t>(w.size() + 1);
                    max_size_ = std::max(max_size_, sw.size);
                    index_.emplace(w, words_.size());
                    words_.push_back(std::move(sw));
                } else if (words_[found->second].keys.back() != key) {
                    words_[found->second].keys.push_back(key);
                }
            }
        }
        by_size_.resize(static_cast<std::size_t>(max_size_) + 1);
        for (std::size_t i = 0; i < words_.size(); ++i) {
            by_id_[words_[i].id] = i;
            by_size_[static_cast<std::size_t>(words_[i].size)].push_back(&words_[i]);
        }
    }

    // Ids of the stored words similar to `w`, in the reader's order: by size, then by the
    // posting list at which the word reached enough shared n-grams, then by id.
    const std::vector<std::uint32_t>& words(const std::string& w, int m, double a) const
    {
        const std::string memo_key = w + '\0' + std::to_string(m) + '\0' + std::to_string(a);
        auto memo = memo_.find(memo_key);
        if (memo != memo_.end())
            return memo->second;
        std::vector<std::uint32_t>& out = memo_[memo_key];
        const gram_counts qc = bigrams(w);
        std::vector<std::pair<std::string, int>> lists; // (n-gram, k-th occurrence)
        for (const auto& [g, c] : qc)
            for (int k = 1; k <= c; ++k)
                lists.emplace_back(g, k);
        const int q = static_cast<int>(lists.size());
        const bounds b = bounds_of(m, q, 0, a);
        const int xmin = std::max(b.min_size, 1);
        const int xmax = std::min(b.max_size, max_size_);

        for (int s = xmin; s <= xmax; ++s) {
            const std::vector<const stored_word*>& sized = by_size_[static_cast<std::size_t>(s)];
            if (sized.empty())
                continue;
            auto contains = [&](const stored_word& sw, const std::pair<std::string, int>& l) {
                auto it = sw.grams.find(l.first);
                return it != sw.grams.end() && it->second >= l.second;
            };
            std::vector<std::size_t> length(lists.size(), 0);
            for (std::size_t j = 0; j < lists.size(); ++j)
                for (const stored_word* sw : sized)
                    length[j] += contains(*sw, lists[j]) ? 1 : 0;
            std::vector<std::size_t> order(lists.size());
            for (std::size_t j = 0; j < order.size(); ++j)
                order[j] = j;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t x, std::size_t y) { return length[x] < length[y]; });

            const int mmin = std::max(bounds_of(m, q, s, a).min_match, 1);
            if (mmin > q)
                continue;
            const int k = q - mmin + 1;
            std::vector<std::pair<int, std::uint32_t>> done; // (list where completed, id)
            for (const stored_word* sw : sized) {
                int count = 0;
                for (int i = 0; i < k; ++i)
                    count += contains(*sw, lists[order[static_cast<std::size_t>(i)]]) ? 1 : 0;
                if (count == 0)
                    continue;
                int at = -1;
                for (int i = k; i < q; ++i) {
                    count += contains(*sw, lists[order[static_cast<std::size_t>(i)]]) ? 1 : 0;
                    if (count >= mmin) {
                        at = i;
                        break;
                    }
                    if (count + (q - i - 1) < mmin)
                        break;
                }
                if (k == q && count >= mmin)
                    at = q;
                if (at >= 0)
                    done.emplace_back(at, sw->id);
            }
            std::sort(done.begin(), done.end());
            for (const auto& d : done)
                out.push_back(d.second);
        }
        return out;
    }

    std::vector<std::uint32_t> sentence(const std::string& query, int m, double a, std::uint8_t mask) const
    {
        const std::uint32_t wanted = static_cast<std::uint32_t>(mask) << 24;
        auto is_wanted = [&](std::uint32_t k) { return (k & wanted) != 0 || (k & 0xFF000000u) == wanted; };
        std::map<std::uint32_t, float> result;
        bool first = true;
        for (const std::string& w : split(core2::normalize_name(query))) {
            const std::vector<std::uint32_t>& ids = words(w, m, a);
            if (ids.empty())
                return {};
            std::map<std::uint32_t, float> scores;
            for (std::size_t p = 0; p < ids.size(); ++p) {
                const stored_word& sw = words_[by_id_.at(ids[p])];
                const auto c =
                    static_cast<std::size_t>(std::count_if(sw.keys.begin(), sw.keys.end(), is_wanted));
                if (c == 0)
                    continue;
                const auto inc =
                    static_cast<float>(1.0L - static_cast<long double>(p) / static_cast<long double>(c));
                for (std::uint32_t k : sw.keys)
                    if (is_wanted(k))
                        scores[k] += inc;
            }
            if (scores.empty())
                return {};
            if (first) {
                result = scores;
                first = false;
            } else {
                std::map<std::uint32_t, float> both;
                for (const auto& [k, v] : result)
                    if (scores.count(k) != 0)
                        both[k] = v + scores[k];
                result = both;
            }
        }
        std::vector<std::pair<float, std::uint32_t>> ranked;
        for (const auto& [k, v] : result)
            ranked.emplace_back(v, k);
        std::sort(ranked.rbegin(), ranked.rend());
        std::vector<std::uint32_t> out;
        for (const auto& r : ranked)
            out.push_back(r.second);
        return out;
    }

private:
    std::vector<stored_word> words_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::uint32_t, std::size_t> by_id_;
    std::vector<std::vector<const stored_word*>> by_size_;
    mutable std::unordered_map<std::string, std::vector<std::uint32_t>> memo_;
    int max_size_ = 0;
};

template <measure M>
std::vector<unsigned int> reader_words(core2::simstring::sentence_reader& r, const std::string& w, double a)
{
    std::vector<unsigned int> out;
    r.retrieve_words<M>(w, a, out);
    return out;
}

std::vector<unsigned int> reader_words(core2::simstring::sentence_reader& r, int m, const std::string& w,
                                       double a)
{
    switch (m) {
    case 0:
        return reader_words<measure::exact>(r, w, a);
    case 1:
        return reader_words<measure::dice>(r, w, a);
    case 2:
        return reader_words<measure::cosine>(r, w, a);
    case 3:
        return reader_words<measure::jaccard>(r, w, a);
    case 4:
        return reader_words<measure::overlap>(r, w, a);
    default:
        return reader_words<measure::relaxed_overlap>(r, w, a);
    }
}

} // namespace

TEST(FuzzyIndexCrossCheck, HitsEqualBruteForceForEveryMeasure)
{
    search_test::name_generator gen(20240611);
    const std::vector<search_test::named_item> items = gen.items(3000);
    search_test::temp_dir dir;
    const std::string base = dir.file("fuzzy.dat");
    std::vector<search_test::item> to_write;
    for (const auto& it : items)
        to_write.push_back({it.name, it.row, it.kind});
    ASSERT_TRUE(search_test::write_index(base, to_write));

    const brute_force expected(items);
    core2::simstring::sentence_reader reader;
    ASSERT_TRUE(reader.open(base));
    core2::fuzzy_index_searcher searcher(base);

    std::vector<std::string> queries = {"love", "Love Night", "NIGHT", "été", "ЛЮБОВЬ", "a", "zz", "xq love"};
    for (int i = 0; i < 30; ++i)
        queries.push_back(
            gen.query(items[static_cast<std::size_t>(gen.pick(static_cast<int>(items.size())))].name));

    std::size_t total_hits = 0;
    std::size_t non_empty = 0;
    for (const std::string& q : queries) {
        for (int m = 0; m <= 5; ++m) {
            for (double a : {0.5, 0.7, 1.0}) {
                for (const std::string& w : split(core2::normalize_name(q)))
                    ASSERT_EQ(reader_words(reader, m, w, a), expected.words(w, m, a))
                        << "word " << w << " measure " << m << " alpha " << a;
                for (std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{1}, std::uint8_t{2 | 8}}) {
                    std::vector<std::uint32_t> got;
                    const int n = searcher.search(q, got, mask, a, m);
                    ASSERT_EQ(n, static_cast<int>(got.size()));
                    ASSERT_EQ(got, expected.sentence(q, m, a, mask))
                        << "query " << q << " measure " << m << " alpha " << a << " mask " << int(mask);
                    for (std::uint32_t k : got)
                        ASSERT_NE(k & (static_cast<std::uint32_t>(mask) << 24), 0u);
                    total_hits += got.size();
                    non_empty += got.empty() ? 0 : 1;
                }
            }
        }
    }
    // The cases must actually find things for the comparison to mean something.
    EXPECT_GT(non_empty, queries.size() * 6);
    EXPECT_GT(total_hits, 10000u);
}
