// Opens arbitrary bytes as a fuzzy index file. The first byte picks which file of an otherwise
// valid index the rest replaces (master, string index or one of the per-size databases), so
// that the searches reach deep into the damaged file; the bytes are also read as a bare
// constant database chunk.
#include "search/cdbpp.h"
#include "search/fuzzy_index_searcher.h"
#include "search/normalize.h"
#include "search/simstring/ngram.h"
#include "search/simstring/writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct fixture
{
    std::filesystem::path dir;
    std::string base;
    std::vector<std::string> files;     // the index's files, master first
    std::vector<std::string> originals; // their good bytes

    fixture()
    {
        dir =
            std::filesystem::temp_directory_path() / ("tavrolinde-fuzzy-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        base = (dir / "fuzzy.dat").string();
        {
            core2::simstring::ngram_generator gen(2, true);
            core2::simstring::word_tokenizer tok(" \t\r\n");
            core2::simstring::sentence_writer writer(gen, base, tok, 0);
            const char* names[] = {"Love Song",           "a",          "Night of the Living",
                                   "Été à Paris",         "Любовь",     "Greatest Hits Vol. 2",
                                   "Dancing Queen",       "Lovely Day", "Midnight Blue",
                                   "Supercalifragilistic"};
            std::uint32_t row = 0;
            for (const char* n : names) {
                ++row;
                writer.insert_sentence(core2::normalize_name(n), row, 1u << (row % 4));
            }
            writer.close_sentences();
        }
        files.push_back(base);
        files.push_back(base + ".six");
        for (int s = 1; s <= 32; ++s)
            if (std::filesystem::exists(base + "." + std::to_string(s) + ".cdb"))
                files.push_back(base + "." + std::to_string(s) + ".cdb");
        for (const std::string& f : files) {
            std::ifstream in(f, std::ios::binary);
            originals.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    ~fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void write(const std::string& path, const char* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fixture fx;
    if (size == 0)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    // As a bare chunk.
    try {
        core2::cdbpp::cdbpp db;
        db.attach(bytes, length);
        std::size_t vsize = 0;
        for (const char* key : {"", "a", "\x01l", "lo", "love"})
            db.find(key, std::char_traits<char>::length(key), &vsize);
        db.find("\x24\0\0\0", 4, &vsize);
    } catch (const core2::cdbpp::cdbpp_exception&) {
    }

    // As one file of an index.
    const std::size_t which = data[0] % fx.files.size();
    write(fx.files[which], bytes, length);
    {
        core2::fuzzy_index_searcher searcher(fx.base);
        std::vector<std::uint32_t> out;
        for (const char* query :
             {"love", "a", "night living", "ete", "любовь", "supercalifragilistic expialidocious"})
            for (int measure = 0; measure <= 5; ++measure)
                searcher.search(query, out, data[0] & 1 ? 0xFF : 0x02, measure % 2 ? 0.5 : 0.7, measure);
    }
    write(fx.files[which], fx.originals[which].data(), fx.originals[which].size());
    return 0;
}
