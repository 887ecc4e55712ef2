// The mood map file of 100,000 songs in 30 moods: saving and loading it through the manager,
// against reading the same file's bytes into memory.
#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

constexpr int song_count = 100000;
constexpr int mood_count = 30;

// Every song in one mood, every fifth in a second one; five relations per mood.
core2::mood_map_data large_map()
{
    std::mt19937 random(5489);
    core2::mood_map_data map;
    map.moods.resize(mood_count);
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    for (int s = 0; s < song_count; ++s) {
        std::int64_t id = 1000 + s;
        std::uint32_t first = random() % mood_count;
        map.moods[first].songs.push_back(id);
        pairs.emplace_back(id, first);
        if (s % 5 == 0) {
            std::uint32_t second = (first + 1 + random() % (mood_count - 1)) % mood_count;
            map.moods[second].songs.push_back(id);
            pairs.emplace_back(id, second);
        }
    }
    for (int m = 0; m < mood_count; ++m)
        for (int r = 0; r < 5; ++r)
            map.moods[m].relations[r % 3].push_back({std::uint32_t((m + r + 1) % mood_count), 0.2 * r});
    map.song_moods.assign(std::move(pairs));
    return map;
}

// The map's file, written once by a manager, named by the setting "mood_map_file".
const std::string& map_file()
{
    static tavrolinde_test::temp_dir dir;
    static const std::string path = [] {
        std::string file = dir.file("moodmap");
        core2::settings_store::instance().set("mood_map_file", file);
        std::ofstream(file, std::ios::binary) << core2::write_mood_map(large_map());
        return file;
    }();
    return path;
}

void BM_ReadBytes(benchmark::State& state)
{
    const std::string& path = map_file();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes(std::filesystem::file_size(path), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state)
{
    map_file();
    core2::mood_manager manager(false);
    for (auto _ : state)
        manager.archive_file(false);
    if (manager.snapshot().song_moods.size() != song_count)
        state.SkipWithError("the map did not load");
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state)
{
    map_file();
    core2::mood_manager manager;
    for (auto _ : state)
        manager.archive_file(true);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
