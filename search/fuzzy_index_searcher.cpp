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
    // Only what is new since the last report, and a failed open only once while it keeps
    // failing the same way: the search runs at every keystroke.
    const std::string& error = m_reader.error();
    if (error.size() <= m_logged)
        return;
    const std::string fresh = error.substr(m_logged);
    m_logged = error.size();
    if (fresh == m_last_logged)
        return;
    m_last_logged = fresh;
    std::size_t begin = 0;
    while (begin < fresh.size()) {
        std::size_t end = fresh.find('\n', begin);
        if (end == std::string::npos)
            end = fresh.size();
        if (end > begin)
            std::printf("ERROR: fuzzy index %s: %.*s\n", m_name.c_str(), static_cast<int>(end - begin),
                        fresh.c_str() + begin);
        begin = end + 1;
    }
    std::fflush(stdout);
}

void fuzzy_index_searcher::close_reader()
{
    m_reader.close();
    m_logged = 0;
}

bool fuzzy_index_searcher::open()
{
    // The indexer swaps in a new folder under an open reader; reopen rather than pair the old
    // master with per-size files of the new build.
    if (m_reader.is_open() && !m_reader.is_current())
        close_reader();
    if (m_reader.is_open())
        return true;
    m_logged = 0;
    if (!m_reader.open(m_name)) {
        log_error();
        close_reader();
        return false;
    }
    return true;
}

int fuzzy_index_searcher::search(const std::string& query, std::vector<std::uint32_t>& out,
                                 std::uint8_t kind_mask, double alpha, int measure_id)
{
    if (!open())
        return -1;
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
        close_reader();
        return -1;
    }
    m_last_logged.clear();
    return static_cast<int>(out.size() - before);
}

} // namespace core2
