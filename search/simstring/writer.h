// The n-gram index writer: the master file of words, one constant database of n-gram
// posting lists per word size, and the string index from a word to the items naming it.
//
// Master file (32-bit little-endian): "SSDB", byte-order word, version 2, file size,
// character size 1, n, marks flag, word count, number of size classes, then the words, each
// followed by a zero byte. A word's id is its offset in the master file.
#pragma once

#include "search/simstring/ngram.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace core2::simstring {

inline constexpr std::uint32_t byteorder_check = 0x62445371;
inline constexpr std::uint32_t master_version = 2;
inline constexpr std::size_t master_header_size = 36;

// Item key: kind in the top byte, library row id in the low 24 bits.
inline std::uint32_t item_key(std::uint32_t row_id, std::uint32_t kind)
{
    return row_id | (kind << 24);
}

// Inverted lists from n-gram to word ids, one per word size; written as N.s.cdb files.
//
// A writer given a stop flag looks at it between records while it writes its files, and once
// it is set writes no more: the files are then incomplete (no headers), for the caller to
// remove, and closing reports failure.
class ngramdb_writer_base
{
public:
    explicit ngramdb_writer_base(const ngram_generator& gen, const std::atomic<bool>* stop = nullptr)
        : m_gen(gen), m_stop(stop)
    {
    }
    virtual ~ngramdb_writer_base() = default;

    bool insert_ngrams(const std::string& str, std::uint32_t id);
    bool store_indexes(const std::string& base_name);

    const std::string& error() const { return m_error; }
    bool stopped() const { return m_stop != nullptr && m_stop->load(std::memory_order_relaxed); }

protected:
    using posting_map = std::map<std::string, std::vector<std::uint32_t>>;

    const ngram_generator& m_gen;
    const std::atomic<bool>* m_stop;
    std::vector<posting_map> m_indexes;
    std::string m_error;
};

// Stores each word once in the master file.
class writer_base : public ngramdb_writer_base
{
public:
    writer_base(const ngram_generator& gen, const std::string& base_name, const std::atomic<bool>* stop = nullptr);
    ~writer_base() override;

    // The new word's id, 0 on failure.
    std::uint32_t insert_string(const std::string& str);
    // Writes the per-size databases and the final master header; false when a file failed.
    bool close();

protected:
    bool write_header();

    std::string m_name;
    std::ofstream m_ofs;
    std::uint64_t m_size = 0;
    std::uint32_t m_num_entries = 0;
};

// Splits names into words and keeps, per word, the items whose names contain it.
class sentence_writer : public writer_base
{
public:
    sentence_writer(const ngram_generator& gen, const std::string& base_name, word_tokenizer& tokenizer,
                    std::size_t min_word_length = 0, const std::atomic<bool>* stop = nullptr);
    ~sentence_writer() override;

    bool insert_sentence(const std::string& text, std::uint32_t row_id, std::uint32_t kind);
    // Writes N.six, then closes the base writer; true only when every file was written.
    bool close_sentences();

private:
    word_tokenizer& m_tokenizer;
    std::size_t m_min_word_length;
    std::map<std::string, std::vector<std::uint32_t>> m_words;
};

} // namespace core2::simstring
