#include "search/fuzzy_index_searcher.h"

#include "search/normalize.h"

#include <cstdio>

namespace core2 {

fuzzy_index_searcher::fuzzy_index_searcher(const std::string& base_name, const std::string& delimiters)
    : m_name(base_name), m_tokenizer(delimiters)
{
}

void fuzzy_index_searcher::log_error()
{
    // Once per distinct failure: the search runs at every keystroke.
    const std::string& error = m_reader.error();
    if (error.empty() || error == m_last_logged)
        return;
    m_last_logged = error;
    std::printf("ERROR: fuzzy index %s: %s", m_name.c_str(), error.c_str());
    if (error.back() != '\n')
        std::printf("\n");
    std::fflush(stdout);
}

int fuzzy_index_searcher::search(const std::string& query, std::vector<std::uint32_t>& out,
                                 std::uint8_t kind_mask, double alpha, int measure_id)
{
    // The indexer swaps in a new folder under an open reader; reopen rather than pair the old
    // master with per-size files of the new build.
    if (m_reader.is_open() && !m_reader.is_current())
        m_reader.close();
    if (!m_reader.is_open()) {
        if (!m_reader.open(m_name)) {
            log_error();
            m_reader.close();
            return -1;
        }
        m_last_logged.clear();
    }
    if (m_reader.char_size() != 1)
        return -2;

    const std::string normalized = normalize_name(query);
    const std::size_t before = out.size();
    bool intact = true;
    using simstring::measure;
    switch (measure_id) {
    case static_cast<int>(measure::exact):
        intact = m_reader.retrieve_sentence<measure::exact>(normalized, m_tokenizer, kind_mask, alpha, out);
        break;
    case static_cast<int>(measure::dice):
        intact = m_reader.retrieve_sentence<measure::dice>(normalized, m_tokenizer, kind_mask, alpha, out);
        break;
    case static_cast<int>(measure::cosine):
        intact = m_reader.retrieve_sentence<measure::cosine>(normalized, m_tokenizer, kind_mask, alpha, out);
        break;
    case static_cast<int>(measure::jaccard):
        intact = m_reader.retrieve_sentence<measure::jaccard>(normalized, m_tokenizer, kind_mask, alpha, out);
        break;
    case static_cast<int>(measure::overlap):
        intact = m_reader.retrieve_sentence<measure::overlap>(normalized, m_tokenizer, kind_mask, alpha, out);
        break;
    case static_cast<int>(measure::relaxed_overlap):
        intact = m_reader.retrieve_sentence<measure::relaxed_overlap>(normalized, m_tokenizer, kind_mask,
                                                                      alpha, out);
        break;
    default:
        break;
    }
    // Damaged sizes drop out and are logged; a damaged string index fails the search, and the
    // next search opens the files afresh.
    log_error();
    if (!intact) {
        out.resize(before);
        m_reader.close();
        return -1;
    }
    return static_cast<int>(out.size() - before);
}

} // namespace core2
