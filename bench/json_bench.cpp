// Reading and writing a 20 MB reply shaped like a large mood map, against nlohmann::json
// on the same text.
#include "core/net/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>

namespace {

// {"id":5,"jsonrpc":"2.0","result":{"moods":[{"relations":[{"mood":..,"relation":..}],
// "songs":["<song id>",...]},...],"reassign":[],"userId":"..."}}, written by our writer.
const std::string& mood_map_text()
{
    // Built once, on the first call, and shared by all four benchmarks. The fixed seed repeats the
    // same random sequence on each run, so runs of one build compare on equal text.
    static const std::string text = [] {
        std::mt19937_64 random(5489);
        // Ids have 12 to 15 digits, mostly 15. With quotes and a comma that is about 18 bytes
        // each, and 400 moods of 2850 ids (1,140,000) give the roughly 20 MB.
        std::uniform_int_distribution<int64_t> song_id(100000000000LL, 999999999999999LL);
        std::uniform_real_distribution<double> relation(-1.0, 1.0);
        const int moods = 400;
        json_array mood_list;
        for (int m = 0; m < moods; ++m) {
            json_object mood;
            json_array relations;
            for (int r = 0; r < 40; ++r) {
                json_object entry;
                // The modulo keeps the index within 0..399: m = 399, r = 39 gives 672 % 400 = 272.
                // As 39 * 7 is below 400, no mood repeats within one list.
                write_int(entry, "mood", (m + r * 7) % moods);
                write_double(entry, "relation", relation(random));
                relations.emplace_back(std::move(entry));
            }
            write_array(mood, "relations", relations);
            std::vector<std::string> songs;
            for (int s = 0; s < 2850; ++s)
                songs.push_back(std::to_string(song_id(random)));
            write_string_list(mood, "songs", songs);
            mood_list.emplace_back(std::move(mood));
        }
        json_object result;
        write_array(result, "moods", mood_list);
        write_array(result, "reassign", json_array{});
        write_string(result, "userId", "5b0c6d1e-user");
        json_object reply;
        write_int(reply, "id", 5);
        write_string(reply, "jsonrpc", "2.0");
        write_object(reply, "result", result);
        std::string out;
        json_value(std::move(reply)).serialize(out);
        return out;
    }();
    return text;
}

// Called after the timed loop, when the iteration count is final. Writers are also credited with
// this text's length, not that of their own output.
void set_bytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(mood_map_text().size()));
}

void read_ours(benchmark::State& state)
{
    const std::string& text = mood_map_text();
    for (auto _ : state) {
        // Declared inside the loop, so freeing the parsed tree is timed along with building it, as
        // in read_nlohmann.
        json_value value;
        std::string error;
        parse_json(text.data(), text.data() + text.size(), value, &error);
        if (!error.empty())
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(value);
    }
    set_bytes(state);
}

void read_nlohmann(benchmark::State& state)
{
    const std::string& text = mood_map_text();
    for (auto _ : state) {
        // No error check is needed here, since parse throws on malformed text.
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    set_bytes(state);
}

void write_ours(benchmark::State& state)
{
    const std::string& text = mood_map_text();
    json_value value;
    // Parsed ahead of the loop so that only serializing is timed.
    parse_json(text.data(), text.data() + text.size(), value);
    for (auto _ : state) {
        // A new string each pass makes its allocation part of the cost, as it is for the string
        // dump() returns.
        std::string out;
        value.serialize(out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

void write_nlohmann(benchmark::State& state)
{
    nlohmann::json value = nlohmann::json::parse(mood_map_text());
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

} // namespace

BENCHMARK(read_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(write_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(write_nlohmann)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
