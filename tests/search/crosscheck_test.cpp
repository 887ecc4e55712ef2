// The reader's hits against a brute-force computation over every stored word: same items,
// same order. The brute force works from the n-gram multisets of the words directly, without
// the index files, and decides similarity from each measure's definition with the threshold
// as an exact fraction.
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

// A threshold as the exact fraction num / den the test means; the reader gets it as a double.
struct fraction
{
    std::int64_t num;
    std::int64_t den;
};

// Whether a stored word of s n-grams sharing `shared` with a query word of q is similar under
// measure m: each measure's definition, compared in whole numbers.
bool similar(int m, std::int64_t shared, std::int64_t q, std::int64_t s, fraction a)
{
    const std::int64_t p = a.num;
    const std::int64_t d = a.den;
    switch (m) {
    case 0:
        return shared == q && s == q;
    case 1: // 2 |X & Y| / (|X| + |Y|)
        return 2 * d * shared >= p * (q + s);
    case 2: // |X & Y| / sqrt(|X| |Y|)
        return d * d * shared * shared >= p * p * q * s;
    case 3: // |X & Y| / |X | Y|
        return d * shared >= p * (q + s - shared);
    case 4: // |X & Y| / min(|X|, |Y|)
        return d * shared >= p * std::min(q, s);
    default: // |X & Y| / max(1, |X| - 1), words at most two n-grams shorter than the query
        return s + 2 >= q && d * shared >= p * std::max<std::int64_t>(1, q - 1);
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
    const std::vector<std::uint32_t>& words(const std::string& w, int m, fraction a) const
    {
        const std::string memo_key =
            w + '\0' + std::to_string(m) + '\0' + std::to_string(a.num) + '/' + std::to_string(a.den);
        auto memo = memo_.find(memo_key);
        if (memo != memo_.end())
            return memo->second;
        std::vector<std::uint32_t>& out = memo_[memo_key];
        const word_hits& hits = hits_of(w);
        const int q = hits.q;
        for (int s = 1; s <= max_size_; ++s) {
            // The fewest shared n-grams that reach the threshold at this size, if any do.
            int mmin = 0;
            for (int c = 1; c <= std::min(q, s) && mmin == 0; ++c)
                mmin = similar(m, c, q, s, a) ? c : 0;
            if (mmin == 0)
                continue;
            // The reader gathers candidates from the q - mmin + 1 shortest lists and confirms
            // them in the others, list by list.
            const int k = q - mmin + 1;
            std::vector<std::pair<int, std::uint32_t>> done; // (list where completed, id)
            for (const auto& [id, positions] : hits.by_size[static_cast<std::size_t>(s)]) {
                if (static_cast<int>(positions.size()) < mmin)
                    continue;
                const int at = k == q ? q : std::max(k, positions[static_cast<std::size_t>(mmin) - 1]);
                done.emplace_back(at, id);
            }
            std::sort(done.begin(), done.end());
            for (const auto& d : done)
                out.push_back(d.second);
        }
        return out;
    }

    std::vector<std::uint32_t> sentence(const std::string& query, int m, fraction a, std::uint8_t mask) const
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
    // For one query word, per stored size: the words sharing an n-gram with it, each with the
    // positions of the lists holding it once the lists are ordered as the reader orders them
    // (shortest first, ties in the generator's order).
    struct word_hits
    {
        int q = 0;
        std::vector<std::vector<std::pair<std::uint32_t, std::vector<int>>>> by_size;
    };

    const word_hits& hits_of(const std::string& w) const
    {
        auto found = hits_.find(w);
        if (found != hits_.end())
            return found->second;
        word_hits& hits = hits_[w];
        const gram_counts qc = bigrams(w);
        std::vector<std::pair<std::string, int>> lists; // (n-gram, k-th occurrence)
        for (const auto& [g, c] : qc)
            for (int k = 1; k <= c; ++k)
                lists.emplace_back(g, k);
        hits.q = static_cast<int>(lists.size());
        hits.by_size.resize(static_cast<std::size_t>(max_size_) + 1);
        auto contains = [](const stored_word& sw, const std::pair<std::string, int>& l) {
            auto it = sw.grams.find(l.first);
            return it != sw.grams.end() && it->second >= l.second;
        };
        for (int s = 1; s <= max_size_; ++s) {
            const std::vector<const stored_word*>& sized = by_size_[static_cast<std::size_t>(s)];
            std::vector<std::size_t> length(lists.size(), 0);
            for (std::size_t j = 0; j < lists.size(); ++j)
                for (const stored_word* sw : sized)
                    length[j] += contains(*sw, lists[j]) ? 1 : 0;
            std::vector<std::size_t> order(lists.size());
            for (std::size_t j = 0; j < order.size(); ++j)
                order[j] = j;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t x, std::size_t y) { return length[x] < length[y]; });
            for (const stored_word* sw : sized) {
                std::vector<int> positions;
                for (std::size_t i = 0; i < order.size(); ++i)
                    if (contains(*sw, lists[order[i]]))
                        positions.push_back(static_cast<int>(i));
                if (!positions.empty())
                    hits.by_size[static_cast<std::size_t>(s)].emplace_back(sw->id, std::move(positions));
            }
            std::sort(hits.by_size[static_cast<std::size_t>(s)].begin(),
                      hits.by_size[static_cast<std::size_t>(s)].end());
        }
        return hits;
    }

    std::vector<stored_word> words_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::uint32_t, std::size_t> by_id_;
    std::vector<std::vector<const stored_word*>> by_size_;
    mutable std::unordered_map<std::string, word_hits> hits_;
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
            // Thresholds 0.05 to 1 in steps of 0.05, passed as a caller computes them: k * 0.05
            // is 0.30000000000000004 for k = 6, and a word exactly at 3/10 must still be found.
            for (int step = 1; step <= 20; ++step) {
                const fraction exact{step, 20};
                const double a = step * 0.05;
                for (const std::string& w : split(core2::normalize_name(q)))
                    ASSERT_EQ(reader_words(reader, m, w, a), expected.words(w, m, exact))
                        << "word " << w << " measure " << m << " alpha " << a;
                for (std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{1}, std::uint8_t{2 | 8}}) {
                    std::vector<std::uint32_t> got;
                    const int n = searcher.search(q, got, mask, a, m);
                    ASSERT_EQ(n, static_cast<int>(got.size()));
                    ASSERT_EQ(got, expected.sentence(q, m, exact, mask))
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
    EXPECT_GT(non_empty, queries.size() * 6 * 20);
    EXPECT_GT(total_hits, 200000u);
}
