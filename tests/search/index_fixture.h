// Writes a fuzzy index from a list of named items, as the indexer does.
#pragma once

#include "search/normalize.h"
#include "search/simstring/ngram.h"
#include "search/simstring/writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace search_test {

struct item
{
    std::string name;
    std::uint32_t row;
    std::uint32_t kind;
};

inline bool write_index(const std::string& base_name, const std::vector<item>& items)
{
    core2::simstring::ngram_generator gen(2, true);
    core2::simstring::word_tokenizer tokenizer(" \t\r\n");
    core2::simstring::sentence_writer writer(gen, base_name, tokenizer, 0);
    for (const item& it : items) {
        const std::string name = core2::normalize_name(it.name);
        if (!name.empty() && !writer.insert_sentence(name, it.row, it.kind))
            return false;
    }
    return writer.close_sentences();
}

} // namespace search_test
