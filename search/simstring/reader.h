// The n-gram index reader: finds the stored words whose n-gram sets are similar to a query
// word under one of six measures, and turns them into the items whose names contain them.
//
// Every file is read through a read-only mapping and checked before use: a damaged file is
// refused with a message in error(), never followed outside its image.
#pragma once

#include "platform/mapped_file.h"
#include "search/cdbpp.h"
#include "search/simstring/large_pages.h"
#include "search/simstring/ngram.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace core2::simstring {

enum class measure : int {
    exact = 0,
    dice = 1,
    cosine = 2,
    jaccard = 3,
    overlap = 4,
    relaxed_overlap = 5,
};

// A similarity threshold as the fraction num / den. Similarities are fractions of n-gram
// counts, and the bounds compare them with the threshold in whole numbers, so a word exactly
// at the threshold is always found.
struct threshold
{
    std::int64_t num = 0;
    std::int64_t den = 1;
};

// The fraction a caller's threshold stands for: the first continued-fraction convergent of
// alpha within 1e-9 (0.9 gives 9/10, 0.7 gives 7/10, 1.0 / 3 gives 1/3). Two similarities of
// words of up to 20,000 n-grams lie further apart than that, so only a similarity equal to the
// meant fraction can fall within it. Thresholds below 0 count as 0; past 2 (or NaN), as 3,
// which no measure reaches.
threshold threshold_of(double alpha);

// Size and overlap bounds of a measure for a query of q n-grams and a candidate of s: the
// least and greatest candidate sizes that can reach the threshold, and the least number of
// shared n-grams that reaches it. Values outside int are clamped; no_limit means unbounded.
inline constexpr int no_limit = 2147483647;
int measure_min_size(measure m, int q, threshold alpha);
int measure_max_size(measure m, int q, threshold alpha);
int measure_min_match(measure m, int q, int s, threshold alpha);

template <class value_type> class ngramdb_reader_base
{
public:
    ngramdb_reader_base() = default;
    ngramdb_reader_base(const ngramdb_reader_base&) = delete;
    ngramdb_reader_base& operator=(const ngramdb_reader_base&) = delete;
    virtual ~ngramdb_reader_base();

    // Appends the ids of the stored words similar to `word`, by size ascending.
    template <measure M>
    void retrieve_words(const std::string& word, double alpha, std::vector<value_type>& out);

    // The database of words of size s, mapped on first use; closed when absent or refused.
    const cdbpp::cdbpp& size_database(int s);

    int char_size() const { return m_char_size; }
    int num_size_classes() const { return static_cast<int>(m_dbs.size()); }
    const std::string& error() const { return m_error; }

protected:
    struct size_slot
    {
        memory_mapped_file_posix file;
        cdbpp::cdbpp db;
        bool refused = false;
    };

    void close_sizes();

    std::string m_name;
    int m_ngram_unit = 0;
    bool m_be = false;
    int m_char_size = 0;
    // The master file this reader opened: per-size files must belong to the same build.
    file_identity m_generation;
    std::vector<std::unique_ptr<size_slot>> m_dbs;
    std::string m_error;
    // Word ids are offsets into the master file: all lie below its size.
    std::size_t m_id_limit = 0;
    // Bit maps over the word ids, kept clear between searches.
    std::vector<std::uint64_t> m_wanted_bits;
    std::vector<std::uint64_t> m_found_bits;
};

// Adds the master file, which stays mapped while the reader is open.
class reader : public ngramdb_reader_base<unsigned int>
{
public:
    ~reader() override = default;

    // Whether the master file at the path is still the one this reader mapped.
    bool is_current() const;

protected:
    bool open_master(const std::string& name);
    void close_master();

    memory_mapped_file_posix m_master;
};

class sentence_reader : public reader
{
public:
    ~sentence_reader() override;

    bool open(const std::string& name);
    void close();
    bool is_open() const { return m_six.is_open(); }

    // Appends the keys of the items (kinds in the mask) found through every query word, best
    // first. False when the index turned out to be damaged; nothing is appended then.
    template <measure M>
    bool retrieve_sentence(const std::string& query, word_tokenizer& tokenizer, std::uint8_t kind_mask,
                           double alpha, std::vector<std::uint32_t>& out);

private:
    // Running scores of the candidate items of one query, kept between queries so that a
    // search allocates little.
    struct score_table
    {
        enum : std::uint8_t { alive, hit, dropped };
        struct slot
        {
            std::uint32_t key = 0;
            std::uint32_t index = 0; // index + 1 into items; 0 marks an empty slot
        };
        large_vector<slot> slots;                         // open addressing
        static constexpr std::size_t filter_words = 1024; // 65536 bits
        std::vector<std::uint64_t> filter;
        std::size_t mask = 0;
        // A candidate's key and scores side by side: a probe touches one line.
        struct item
        {
            std::uint32_t key;
            float score;
            float word_score;
            std::uint8_t state;
        };
        large_vector<item> items;

        static std::uint32_t filter_bit(std::uint32_t key) { return (key * 0x85EBCA6Bu) >> 16; }
        void reset(std::size_t expected);
        std::size_t find_slot(std::uint32_t key) const;
        std::uint32_t insert_at(std::size_t slot_index, std::uint32_t key);
        void insert(std::uint32_t key);
        // False when the key is surely not in the table.
        bool may_hold(std::uint32_t key) const
        {
            const std::uint32_t bit = filter_bit(key);
            return (filter[bit / 64] & (std::uint64_t{1} << (bit % 64))) != 0;
        }
        void begin_word();
        void add(std::uint32_t key, float increment, bool insert_new);
        // Folds the word's scores into the running ones; returns the candidates left.
        std::size_t end_word(bool first);
        void collect(large_vector<std::uint64_t>& out) const;
    };

    memory_mapped_file_posix m_six_file;
    cdbpp::cdbpp m_six;
    score_table m_scores;
    large_vector<std::uint64_t> m_ranked;
    large_vector<std::uint64_t> m_sort_buffer;
};

} // namespace core2::simstring
