// Front of the fuzzy name index for the search view: opens the index on the first search,
// normalises the query and returns the keys of the matching items, best first.
#pragma once

#include "search/simstring/ngram.h"
#include "search/simstring/reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace core2 {

class fuzzy_index_searcher
{
public:
    explicit fuzzy_index_searcher(const std::string& base_name, const std::string& delimiters = " \t\r\n");

    // Appends the item keys found (kind in the top byte, row id in the low 24 bits) and
    // returns their number; -1 when the index cannot be opened or is damaged, -2 when its
    // character size is not 1. The list is never cleared.
    int search(const std::string& query, std::vector<std::uint32_t>& out, std::uint8_t kind_mask,
               double alpha, int measure_id);
    // Opens the index ahead of the first search (a search opens it too, and opens it again
    // after a rebuild); false, logged, when it cannot be read.
    bool open();

private:
    void log_error();
    void close_reader();

    std::string m_name;
    simstring::word_tokenizer m_tokenizer;
    simstring::sentence_reader m_reader;
    std::size_t m_logged = 0; // how much of the reader's error text has been reported
    std::string m_last_logged;
};

} // namespace core2
