/*
 * Builds the n-gram index on disk: a master file of words, one hash database per n-gram count, and
 * a .six database from each word to the items holding it. Words of at least the minimum length go
 * to the master file when first met, and their offset there becomes the id used in the other
 * files. Posting lists and item lists grow in memory until closing, when the .six file is written
 * first, then the per-size files, then the final master header. Failures append to m_error, and a
 * stop request is polled throughout the closing steps.
 */
#include "search/simstring/writer.h"

#include "search/cdbpp.h"

#include <algorithm>
#include <limits>

namespace core2::simstring {

namespace {

// Writes the low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
}

} // namespace

// Files the id under the word's n-gram count: a word with 5 n-grams goes to m_indexes[4], which
// store_indexes writes as the ".5.cdb" file. Returns false when the word gives no n-grams, since
// there is no class for zero.
bool ngramdb_writer_base::insert_ngrams(const std::string& str, std::uint32_t id)
{
    std::vector<std::string> ngrams;
    m_gen(str, ngrams);
    if (ngrams.empty())
        return false;
    if (m_indexes.size() < ngrams.size())
        m_indexes.resize(ngrams.size());
    posting_map& index = m_indexes[ngrams.size() - 1];
    for (const std::string& gram : ngrams)
        index[gram].push_back(id);
    return true;
}

bool ngramdb_writer_base::store_indexes(const std::string& base_name)
{
    std::string value;
    for (std::size_t i = 0; i < m_indexes.size(); ++i) {
        posting_map& index = m_indexes[i];
        // A size without words gets no file, which the reader takes as an absent class.
        if (index.empty())
            continue;
        if (stopped()) {
            m_error += "The index build was stopped.";
            return false;
        }
        const std::string file_name = base_name + "." + std::to_string(i + 1) + ".cdb";
        std::ofstream ofs(file_name, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!ofs) {
            m_error += "Failed to open a file for writing: " + file_name;
            return false;
        }
        bool finished = false;
        try {
            cdbpp::builder db(ofs, m_stop);
            for (auto& [gram, ids] : index) {
                if (stopped())
                    break;
                // Posting lists are stored in ascending id order, whatever order the ids were
                // inserted in.
                std::sort(ids.begin(), ids.end());
                value.clear();
                for (std::uint32_t id : ids)
                    put_u32(value, id);
                db.add(gram.data(), gram.size(), value.data(), value.size());
            }
            finished = !stopped() && db.finish();
            db.abandon(); // a stopped chunk stays as it is
        } catch (const cdbpp::builder_exception& e) {
            m_error += std::string("CDB++ error: ") + e.what();
            return false;
        }
        if (!finished) {
            m_error += "The index build was stopped.";
            return false;
        }
        // A full disk shows only in the stream's state.
        ofs.close();
        if (!ofs) {
            m_error += "Failed to write a file: " + file_name;
            return false;
        }
    }
    return true;
}

writer_base::writer_base(const ngram_generator& gen, const std::string& base_name, const std::atomic<bool>* stop)
    : ngramdb_writer_base(gen, stop)
{
    m_ofs.open(base_name, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!m_ofs) {
        m_error += "Failed to open a file for writing: " + base_name;
        return;
    }
    m_size = master_header_size;
    // On failure m_name stays empty and the stream closed, so insert_string refuses words and
    // close() writes no indexes.
    if (!write_header()) {
        m_ofs.close();
        return;
    }
    // The header takes 36 bytes (4 of magic and eight 32-bit fields), so the first word gets id 36
    // and 0 is free to mean failure.
    m_size = static_cast<std::uint64_t>(m_ofs.tellp());
    m_name = base_name;
}

writer_base::~writer_base()
{
    close();
}

// Runs once to reserve the space and again from close() with the final size and counts. It seeks
// to the start, so no word may be written after the second run.
bool writer_base::write_header()
{
    m_ofs.seekp(0);
    if (m_ofs.fail()) {
        m_error += "Failed to seek the file pointer for the master file.";
        return false;
    }
    std::string header = "SSDB";
    put_u32(header, byteorder_check);
    put_u32(header, master_version);
    put_u32(header, static_cast<std::uint32_t>(m_size));
    put_u32(header, 1);
    put_u32(header, static_cast<std::uint32_t>(m_gen.get_n()));
    put_u32(header, m_gen.get_be() ? 1 : 0);
    put_u32(header, m_num_entries);
    // This is the largest n-gram count seen, not the number of files: words of 2 and 5 n-grams
    // alone give 5.
    put_u32(header, static_cast<std::uint32_t>(m_indexes.size()));
    m_ofs.write(header.data(), static_cast<std::streamsize>(header.size()));
    if (m_ofs.fail()) {
        m_error += "Failed to write a file header to the master file.";
        return false;
    }
    return true;
}

// Returns the word's offset as its id, or 0 on failure or when the word has no n-grams. Duplicates
// are not detected here; insert_sentence does that through m_words.
std::uint32_t writer_base::insert_string(const std::string& str)
{
    // Ids are 32-bit offsets: a master file past 4 GiB would give wrong ids.
    if (!m_ofs.is_open() || m_size + str.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
        m_error += "Failed to write a string to the master file.";
        return 0;
    }
    const auto id = static_cast<std::uint32_t>(m_size);
    // The extra byte is the terminating zero: "cat" at offset 36 takes 4 bytes, and the next id is
    // 40.
    m_ofs.write(str.c_str(), static_cast<std::streamsize>(str.size() + 1));
    if (m_ofs.fail()) {
        m_error += "Failed to write a string to the master file.";
        return 0;
    }
    m_size += str.size() + 1;
    ++m_num_entries;
    return insert_ngrams(str, id) ? id : 0;
}

// The header is written before the counters and m_indexes are cleared, because it records them. A
// second call finds no name and no open stream, and returns true.
bool writer_base::close()
{
    bool result = m_name.empty() ? true : store_indexes(m_name);
    if (m_ofs.is_open()) {
        // A stopped build's master keeps its first header, which counts no words.
        const bool header = !stopped() && write_header();
        m_ofs.close();
        result = result && header && !m_ofs.fail();
    }
    m_name.clear();
    m_num_entries = 0;
    m_indexes.clear();
    return result;
}

sentence_writer::sentence_writer(const ngram_generator& gen, const std::string& base_name,
                                 word_tokenizer& tokenizer, std::size_t min_word_length,
                                 const std::atomic<bool>* stop)
    : writer_base(gen, base_name, stop), m_tokenizer(tokenizer), m_min_word_length(min_word_length)
{
}

sentence_writer::~sentence_writer()
{
    // The base destructor calls only close(), which writes no .six file, so the item lists must be
    // saved here.
    close_sentences();
}

// Each list in m_words starts with the word's id, followed by item keys. A false return leaves the
// item's earlier words in the index.
bool sentence_writer::insert_sentence(const std::string& text, std::uint32_t row_id, std::uint32_t kind)
{
    const std::uint32_t key = item_key(row_id, kind);
    m_tokenizer.set_text(text.c_str());
    while (m_tokenizer.next()) {
        const std::string& word = m_tokenizer.word();
        if (word.size() < m_min_word_length)
            continue;
        auto it = m_words.find(word);
        if (it == m_words.end()) {
            const std::uint32_t id = insert_string(word);
            if (id == 0)
                return false;
            // The list never holds the id alone, so back() below is always an item key.
            m_words.emplace(word, std::vector<std::uint32_t>{id, key});
        } else if (it->second.back() != key) {
            // Comparing with the last key is enough to drop repeats within one text: keys 7, 7, 9
            // for word 36 give {36, 7, 9}.
            it->second.push_back(key);
        }
    }
    return true;
}

// The .six file has to come before close(), which clears the m_name its path is built from. An
// empty name means the writer never opened or is already closed.
bool sentence_writer::close_sentences()
{
    if (m_name.empty())
        return true;
    if (stopped()) {
        m_error += "The index build was stopped.";
        m_words.clear();
        close();
        return false;
    }
    const std::string file_name = m_name + ".six";
    std::ofstream ofs(file_name, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!ofs) {
        m_error += "Failed to crate .six file\n";
        close();
        return false;
    }
    bool result = true;
    try {
        cdbpp::builder db(ofs, m_stop);
        std::string key;
        std::string value;
        // Erasing each entry once written releases its memory before the per-size files are built.
        for (auto it = m_words.begin(); it != m_words.end() && !stopped(); it = m_words.erase(it)) {
            const std::vector<std::uint32_t>& list = it->second;
            key.clear();
            put_u32(key, list.front());
            value.clear();
            // Starts at 1 because element 0 is the word id, already used as the record's key.
            for (std::size_t i = 1; i < list.size(); ++i)
                put_u32(value, list[i]);
            db.add(key.data(), key.size(), value.data(), value.size());
        }
        if (stopped() || !db.finish()) {
            db.abandon();
            m_error += "The index build was stopped.";
            result = false;
        }
    } catch (const cdbpp::builder_exception& e) {
        m_error += std::string("CDB++ builder error: ") + e.what();
        result = false;
    }
    m_words.clear();
    ofs.close();
    if (result && ofs.fail()) {
        m_error += "Failed to write a file: " + file_name;
        result = false;
    }
    // The other files are closed whatever happened here, so nothing stays half open.
    const bool base = close();
    return result && base;
}

} // namespace core2::simstring
