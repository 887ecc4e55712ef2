/*
 * Cuts text into the units the index is looked up by. A word is split at code point boundaries,
 * padded with marks where needed, and a window of n code points slides over it; the windows are
 * counted in a sorted map, so the list comes out in byte order, not text order. Words come from a
 * tokenizer that is given a text once and then stepped until it reports the end.
 */
#include "search/simstring/ngram.h"

#include <algorithm>
#include <map>

namespace core2::simstring {

void ngram_generator::operator()(const std::string& str, std::vector<std::string>& ngrams) const
{
    if (m_n <= 0)
        return;
    const std::size_t n = static_cast<std::size_t>(m_n);

    // Code point boundaries of the string, clamped to its end for a truncated sequence.
    std::vector<std::size_t> starts;
    starts.reserve(str.size() + 1);
    for (std::size_t i = 0; i < str.size();) {
        starts.push_back(i);
        i = std::min(str.size(), i + code_point_length(static_cast<unsigned char>(str[i])));
    }
    const std::size_t count = starts.size();

    std::string src;
    std::size_t lead = 0;
    std::size_t trail = 0;
    if (m_be) {
        lead = trail = n - 1;
    } else if (count < n) {
        // Without framing, a short string is filled up to exactly n code points and so still
        // yields one n-gram: "ab" with n = 3 becomes "ab" plus one mark.
        trail = n - count;
    }
    src.reserve(lead + str.size() + trail);
    src.append(lead, mark);
    src.append(str);
    src.append(trail, mark);

    // Boundaries in src: marks are one byte each.
    std::vector<std::size_t> bounds;
    bounds.reserve(lead + count + trail + 1);
    for (std::size_t i = 0; i < lead; ++i)
        bounds.push_back(i);
    for (std::size_t s : starts)
        bounds.push_back(lead + s);
    for (std::size_t i = 0; i < trail; ++i)
        bounds.push_back(lead + str.size() + i);
    // The closing boundary gives the last window its end.
    bounds.push_back(src.size());

    const std::size_t points = bounds.size() - 1;
    // Reached only by an empty string framed with n = 1, which gets no marks.
    if (points < n)
        return;
    std::map<std::string, int> counts;
    // Unframed "aaaa" with n = 3 counts "aaa" twice, listed as "aaa" and "aaa2".
    for (std::size_t i = 0; i + n <= points; ++i)
        ++counts[src.substr(bounds[i], bounds[i + n] - bounds[i])];

    for (const auto& [gram, times] : counts) {
        ngrams.push_back(gram);
        for (int k = 2; k <= times; ++k)
            ngrams.push_back(gram + std::to_string(k));
    }
}

word_tokenizer::word_tokenizer(const std::string& delimiters)
{
    const char* p = delimiters.c_str();
    while (*p != '\0') {
        std::size_t length = 0;
        m_delimiters.push_back(decode(p, length));
        p += length;
    }
}

void word_tokenizer::set_text(const char* text)
{
    m_pos = text;
    m_word.clear();
}

std::uint32_t word_tokenizer::decode(const char* p, std::size_t& length)
{
    const auto lead = static_cast<unsigned char>(p[0]);
    const std::size_t want = code_point_length(lead);
    std::uint32_t cp = want == 1   ? lead
                       : want == 2 ? (lead & 0x1F)
                       : want == 3 ? (lead & 0x0F)
                                   : (lead & 0x07);
    // Starts at 1, so callers advance even on a malformed byte.
    length = 1;
    while (length < want && p[length] != '\0') {
        cp = (cp << 6) | (static_cast<unsigned char>(p[length]) & 0x3F);
        ++length;
    }
    return cp;
}

bool word_tokenizer::is_delimiter(std::uint32_t cp) const
{
    return std::find(m_delimiters.begin(), m_delimiters.end(), cp) != m_delimiters.end();
}

bool word_tokenizer::next()
{
    m_word.clear();
    if (m_pos == nullptr)
        return false;
    std::size_t length = 0;
    // The zero test must come first: decode gives the terminator length 1, which would step past
    // the end.
    while (*m_pos != '\0' && is_delimiter(decode(m_pos, length)))
        m_pos += length;
    const char* begin = m_pos;
    while (*m_pos != '\0' && !is_delimiter(decode(m_pos, length)))
        m_pos += length;
    m_word.assign(begin, m_pos);
    return !m_word.empty();
}

} // namespace core2::simstring
