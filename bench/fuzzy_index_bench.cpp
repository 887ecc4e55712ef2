// Fuzzy name index over 300,000 generated library names: build time, index size, and query
// times of typed prefixes and misspellings under every measure at thresholds 0.5 and 0.7,
// against a brute-force scan that computes the same measure against every name.
#include "search/fuzzy_index_searcher.h"
#include "search/name_generator.h"
#include "search/normalize.h"
#include "search/simstring/ngram.h"
#include "search/simstring/writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kNames = 300000;
// Also the fixed iteration count of both query benchmarks, so that one run of a case times each
// query once and gives 200 samples.
constexpr std::size_t kQueries = 200;
// Indexed by the measure number that goes to the searcher and to similar(), so the order here must
// follow the cases there. The names are also part of the keys in the medians map.
const char* const kMeasureNames[] = {"exact", "dice", "cosine", "jaccard", "overlap", "relaxed"};

using clock_type = std::chrono::steady_clock;

// Per-query times are the thread's CPU time: the queries are compute-bound, and on a shared
// machine wall time mostly measures the neighbours.
double thread_micros()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Every name as its words' n-gram id lists, sorted: what the scan compares against.
struct scan_data
{
    // Ids are handed out from 0 in order of first appearance, so an id of a known n-gram is never
    // negative.
    std::unordered_map<std::string, int> gram_ids;
    std::vector<std::vector<std::vector<int>>> names;

    // With `add` the dictionary grows, as when the library names are loaded; without it a query
    // leaves the dictionary as it is. The ids come back in ascending order, which similar() relies
    // on.
    std::vector<int> word_grams(const std::string& word, bool add)
    {
        std::vector<std::string> grams;
        core2::simstring::ngram_generator(2, true)(word, grams);
        std::vector<int> ids;
        for (const std::string& g : grams) {
            auto it = gram_ids.find(g);
            if (it == gram_ids.end()) {
                if (!add) {
                    // The unknown n-gram keeps a place in the list, so it still counts towards the
                    // word's size and lowers its similarity. With two ids already in the list it
                    // becomes -3, which differs from the others in this word and from every stored
                    // id.
                    ids.push_back(-1 - static_cast<int>(ids.size())); // matches nothing
                    continue;
                }
                it = gram_ids.emplace(g, static_cast<int>(gram_ids.size())).first;
            }
            ids.push_back(it->second);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

// Shared by all the benchmarks and by main: the constructor makes the names and queries, builds
// the index on disk under the clock, then prepares the same names for the scan. Later only the
// medians change.
struct fixture
{
    std::filesystem::path dir;
    std::string base;
    double build_seconds = 0;
    std::uintmax_t index_bytes = 0;
    std::size_t index_files = 0;
    std::vector<std::string> queries;
    scan_data scan;
    std::map<std::string, double> medians; // "index/measure/alpha" -> µs

    fixture()
    {
        search_test::name_generator gen(7);
        const std::vector<search_test::named_item> items = gen.items(kNames);
        for (std::size_t i = 0; i < kQueries; ++i)
            queries.push_back(
                gen.query(items[static_cast<std::size_t>(gen.pick(static_cast<int>(items.size())))].name));

        // The process id keeps the directories of runs going on at the same time apart.
        dir =
            std::filesystem::temp_directory_path() / ("tavrolinde-fuzzy-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        base = (dir / "fuzzy.dat").string();

        // Built as the indexer does: normalise, insert, close.
        const auto start = clock_type::now();
        {
            // The n-gram settings and the separators must equal those used for the scan, or the
            // two sides would compare different n-grams and words. The writer is destroyed at the
            // end of this block, before the build time is taken.
            core2::simstring::ngram_generator ngrams(2, true);
            core2::simstring::word_tokenizer tokenizer(" \t\r\n");
            core2::simstring::sentence_writer writer(ngrams, base, tokenizer, 0);
            for (const auto& it : items) {
                const std::string name = core2::normalize_name(it.name);
                if (!name.empty())
                    writer.insert_sentence(name, it.row, it.kind);
            }
            if (!writer.close_sentences())
                std::fprintf(stderr, "index build failed: %s\n", writer.error().c_str());
        }
        build_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            index_bytes += entry.file_size();
            ++index_files;
        }

        // Done after the build time is taken, so preparing the scan does not count as index
        // building. A name that normalises to nothing stays here as an entry without words, which
        // no query can match, in line with its absence from the index.
        core2::simstring::word_tokenizer tokenizer(" \t\r\n");
        for (const auto& it : items) {
            const std::string name = core2::normalize_name(it.name);
            tokenizer.set_text(name.c_str());
            std::vector<std::vector<int>> words;
            while (tokenizer.next())
                words.push_back(scan.word_grams(tokenizer.word(), true));
            scan.names.push_back(std::move(words));
        }
    }

    ~fixture()
    {
        // With an error code, a failed removal does not throw out of the destructor, which would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

fixture& data()
{
    // Built at the first call and destroyed after main returns, so the index files outlast all the
    // benchmarks and the closing table.
    static fixture fx;
    return fx;
}

void report(benchmark::State& state, std::vector<double>& micros, const std::string& key, std::size_t hits)
{
    std::sort(micros.begin(), micros.end());
    // With 200 samples this is element 100 of the sorted times, the upper of the two middle ones;
    // the 95th percentile is element 190. At least one sample is needed.
    const double median = micros[micros.size() / 2];
    const double p95 = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
    state.counters["median_us"] = median;
    state.counters["p95_us"] = p95;
    state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(micros.size());
    data().medians[key] = median;
}

void BM_Build(benchmark::State& state)
{
    fixture& fx = data();
    // The build ran once, in the fixture; its figures are reported here.
    for (auto _ : state)
        benchmark::ClobberMemory();
    state.counters["build_s"] = fx.build_seconds;
    state.counters["index_MB"] = static_cast<double>(fx.index_bytes) / 1e6;
    state.counters["files"] = static_cast<double>(fx.index_files);
    state.counters["names"] = static_cast<double>(kNames);
}

void BM_IndexQuery(benchmark::State& state)
{
    fixture& fx = data();
    const int measure = static_cast<int>(state.range(0));
    // The threshold arrives in tenths because benchmark arguments are whole numbers: 7 becomes
    // 0.7.
    const double alpha = static_cast<double>(state.range(1)) / 10.0;
    core2::fuzzy_index_searcher searcher(fx.base);
    std::vector<std::uint32_t> out;
    searcher.search("warm up", out, 0xFF, alpha, measure); // opens and maps the index

    std::vector<double> micros;
    std::size_t hits = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        const double start = thread_micros();
        const int n = searcher.search(fx.queries[i % fx.queries.size()], out, 0xFF, alpha, measure);
        micros.push_back(thread_micros() - start);
        if (n < 0)
            state.SkipWithError("search failed");
        hits += out.size();
        ++i;
    }
    // Measure 1 at threshold 5 is stored as "index/dice/5"; main pairs it with "scan/dice/5".
    report(state, micros,
           std::string("index/") + kMeasureNames[measure] + "/" + std::to_string(state.range(1)), hits);
}

// Whether a name word of n-gram ids `w` is similar enough to the query word `q`, the
// threshold being tenths / 10; compared in whole numbers, so that a word exactly at the
// threshold counts.
bool similar(int measure, const std::vector<int>& q, const std::vector<int>& w, long tenths)
{
    // Both lists are sorted, so one pass counts the shared ids, and a repeated n-gram counts as
    // often as both words have it. {1, 3, 5} and {3, 5, 9} share 2.
    std::size_t i = 0, j = 0, overlap = 0;
    while (i < q.size() && j < w.size()) {
        if (q[i] == w[j]) {
            ++overlap;
            ++i;
            ++j;
        } else if (q[i] < w[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    const long o = static_cast<long>(overlap);
    const long qs = static_cast<long>(q.size());
    const long ws = static_cast<long>(w.size());
    const long a = tenths;
    switch (measure) {
    case 0:
        return overlap == q.size() && overlap == w.size();
    case 1:
        // Dice, 2o / (qs + ws), multiplied out. With 3 shared of 5 and 7 at threshold 0.5, both
        // sides are 60 and the word counts.
        return 2 * 10 * o >= a * (qs + ws);
    case 2:
        // Cosine, squared to avoid the root: 2 shared of 4 and 4 at 0.5 gives 400 on both sides.
        return 100 * o * o >= a * a * qs * ws;
    case 3:
        // The divisor is the union, so the shared n-grams are taken off once.
        return 10 * o >= a * (qs + ws - o);
    case 4:
        return 10 * o >= a * std::min(qs, ws);
    default:
        // The word may have at most two n-grams fewer than the query word, and the threshold
        // applies to one n-gram less than the query has. For 8 n-grams at 0.7, 10 * o must reach
        // 49, so 5 must be shared. The floor of 1 stops a query word of one n-gram from matching
        // with nothing shared.
        return ws + 2 >= qs && 10 * o >= a * std::max(1L, qs - 1);
    }
}

// A name is a hit when every query word is similar to some word of it; word order is ignored, and
// one name word may serve several query words.
void BM_ScanQuery(benchmark::State& state)
{
    fixture& fx = data();
    const int measure = static_cast<int>(state.range(0));
    const long tenths = static_cast<long>(state.range(1));
    core2::simstring::word_tokenizer tokenizer(" \t\r\n");

    std::vector<double> micros;
    std::size_t hits = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        // Normalising and splitting the query are part of the measured time.
        const double start = thread_micros();
        const std::string query = core2::normalize_name(fx.queries[i % fx.queries.size()]);
        std::vector<std::vector<int>> query_words;
        tokenizer.set_text(query.c_str());
        while (tokenizer.next())
            query_words.push_back(fx.scan.word_grams(tokenizer.word(), false));
        std::size_t found = 0;
        // Without this check a query with no words would count every name, since `all` starts out
        // true.
        if (!query_words.empty()) {
            for (const auto& name : fx.scan.names) {
                bool all = true;
                for (const auto& qw : query_words) {
                    bool any = false;
                    for (const auto& w : name)
                        if (similar(measure, qw, w, tenths)) {
                            any = true;
                            break;
                        }
                    if (!any) {
                        all = false;
                        break;
                    }
                }
                found += all ? 1 : 0;
            }
        }
        micros.push_back(thread_micros() - start);
        hits += found;
        ++i;
    }
    report(state, micros,
           std::string("scan/") + kMeasureNames[measure] + "/" + std::to_string(state.range(1)), hits);
}

void measures(benchmark::internal::Benchmark* b)
{
    // Twelve cases for each query benchmark; the table in main walks the same measures and
    // thresholds, so a change here must be made there too.
    for (int m = 0; m <= 5; ++m)
        for (int a : {5, 7})
            b->Args({m, a});
}

BENCHMARK(BM_Build)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexQuery)->Apply(measures)->Iterations(kQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanQuery)->Apply(measures)->Iterations(kQueries)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Leaves before the costly fixture is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();

    // If a filter kept every benchmark from running, this call builds the fixture.
    fixture& fx = data();
    std::printf("\nnames %zu, build %.2f s, index %.1f MB in %zu files\n", kNames, fx.build_seconds,
                static_cast<double>(fx.index_bytes) / 1e6, fx.index_files);
    std::printf("%-10s %5s %14s %14s %10s\n", "measure", "alpha", "index med us", "scan med us", "speed-up");
    for (int m = 0; m <= 5; ++m) {
        for (int a : {5, 7}) {
            const std::string suffix = std::string(kMeasureNames[m]) + "/" + std::to_string(a);
            auto index = fx.medians.find("index/" + suffix);
            auto scan = fx.medians.find("scan/" + suffix);
            // A filter may have left out either half of the pair; such a row is not printed.
            if (index == fx.medians.end() || scan == fx.medians.end())
                continue;
            // The speed-up is scan over index: 3,000 us against 20 us prints 150x.
            std::printf("%-10s %5.1f %14.1f %14.1f %9.0fx\n", kMeasureNames[m], a / 10.0, index->second,
                        scan->second, scan->second / index->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
