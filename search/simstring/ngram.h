// Character n-grams and word splitting, shared by the index writer and the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core2::simstring {

// Byte length of the UTF-8 sequence led by `lead`, decoded leniently (continuation bytes are
// not checked): 110xxxxx 2, 1110xxxx 3, 11110xxx 4, anything else 1.
inline std::size_t code_point_length(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// Turns a string into its list of n-grams. With marks the string is framed by n - 1 marks
// (U+0001) on each side; a repeated n-gram g is listed as g, g2, g3, ... so that a list is a
// set. The number of n-grams appended is the string's size.
class ngram_generator
{
public:
    static constexpr char mark = '\x01';

    ngram_generator(int n = 3, bool be = false) : m_n(n), m_be(be) {}

    void operator()(const std::string& str, std::vector<std::string>& ngrams) const;

    int get_n() const { return m_n; }
    bool get_be() const { return m_be; }

private:
    int m_n;
    bool m_be;
};

// Splits a zero-terminated UTF-8 text into words at delimiter code points. The text is
// borrowed and must outlive the walk.
class word_tokenizer
{
public:
    explicit word_tokenizer(const std::string& delimiters);

    void set_text(const char* text);
    bool next();
    const std::string& word() const { return m_word; }

private:
    // Decodes the code point at `p` and its byte length, stopping at the terminating zero.
    static std::uint32_t decode(const char* p, std::size_t& length);
    bool is_delimiter(std::uint32_t cp) const;

    std::vector<std::uint32_t> m_delimiters;
    const char* m_pos = nullptr;
    std::string m_word;
};

} // namespace core2::simstring
