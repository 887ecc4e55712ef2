// Reading playlist files: an M3U of 1,000,000 entries (each after an "#EXTINF:" line) and an
// M3U whose second line is 400 MB long, read to their end as the playlist importer reads them.
// The baseline in the same run is the former reader, which took the file a character at a time
// through the stream's buffer and never looked at a stop (it reads each file whole: its time
// to read the file is what a stop waited for). The stop figures time a stop given while the
// reader is inside the long line, or among the entries, until the reader returns.
//
//   playlist_read_bench [--benchmark_filter=...]
//
// The files are generated under a temporary folder and removed at the end.
#include "core/import/playlist_files.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

constexpr int entry_count = 1'000'000;
constexpr std::size_t long_line = 400u << 20;

const tavrolinde_test::temp_dir& scratch()
{
    static const tavrolinde_test::temp_dir folder;
    return folder;
}

const std::filesystem::path& entries_file()
{
    static const std::filesystem::path path = [] {
        std::filesystem::path p = scratch().path() / "entries.m3u";
        std::ofstream out(p, std::ios::binary);
        out << "#EXTM3U\n";
        for (int i = 0; i < entry_count; ++i)
            out << "#EXTINF:215,Artist " << i << " - Title " << i << "\n/home/someone/Music/Artist " << i
                << "/Album/" << i << " - Title.mp3\n";
        return p;
    }();
    return path;
}

const std::filesystem::path& long_line_file()
{
    static const std::filesystem::path path = [] {
        std::filesystem::path p = scratch().path() / "long-line.m3u";
        std::ofstream out(p, std::ios::binary);
        out << "#EXTM3U\nfirst.mp3\n";
        const std::string piece(1 << 20, 'x');
        for (std::size_t written = 0; written < long_line; written += piece.size())
            out << piece;
        out << "\nlast.mp3\n";
        return p;
    }();
    return path;
}

// The former M3U reader: a character at a time, no stop.
class former_m3u_reader
{
public:
    explicit former_m3u_reader(const std::filesystem::path& path) : stream_(path, std::ios::binary)
    {
        std::string line;
        std::size_t taken;
        bool too_long;
        if (!read_line(line, taken, too_long) || !(line.size() == 7 && starts_with_nocase(line, "#EXTM3U"))) {
            stream_.clear();
            stream_.seekg(0);
        }
    }

    bool at_end()
    {
        if (!stream_.is_open() || !stream_.good())
            return true;
        return stream_.peek() == std::char_traits<char>::eof();
    }

    bool next_entry()
    {
        std::string line;
        std::size_t taken;
        bool too_long;
        while (read_line(line, taken, too_long)) {
            if (too_long || taken < 2 || line.empty() || starts_with_nocase(line, "#EXTINF:"))
                continue;
            entry_ = line;
            return true;
        }
        return false;
    }

private:
    bool read_line(std::string& line, std::size_t& taken, bool& too_long)
    {
        line.clear();
        taken = 0;
        too_long = false;
        if (!stream_.is_open() || !stream_.good())
            return false;
        std::streambuf* buffer = stream_.rdbuf();
        for (;;) {
            int c = buffer->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                stream_.setstate(std::ios::eofbit);
                if (taken == 0)
                    return false;
                break;
            }
            ++taken;
            if (c == '\n')
                break;
            if (!too_long) {
                line.push_back(static_cast<char>(c));
                if (line.size() > core2::SimplePlaylist::max_line) {
                    too_long = true;
                    line.clear();
                }
            }
        }
        if (!too_long && !line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }

    std::ifstream stream_;
    std::string entry_;
};

std::size_t read_all(core2::SimplePlaylist& reader)
{
    std::size_t entries = 0;
    reader.read_header();
    while (!reader.at_end())
        if (reader.next_entry())
            ++entries;
    return entries;
}

void read_with_this_reader(benchmark::State& state, const std::filesystem::path& (*file)())
{
    const std::filesystem::path& path = file();
    std::size_t entries = 0;
    for (auto _ : state) {
        core2::PlaylistM3u reader(path);
        entries = read_all(reader);
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void read_with_former_reader(benchmark::State& state, const std::filesystem::path& (*file)())
{
    const std::filesystem::path& path = file();
    std::size_t entries = 0;
    for (auto _ : state) {
        former_m3u_reader reader(path);
        entries = 0;
        while (!reader.at_end())
            if (reader.next_entry())
                ++entries;
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void EntriesNow(benchmark::State& state) { read_with_this_reader(state, entries_file); }
void EntriesFormer(benchmark::State& state) { read_with_former_reader(state, entries_file); }
void LongLineNow(benchmark::State& state) { read_with_this_reader(state, long_line_file); }
void LongLineFormer(benchmark::State& state) { read_with_former_reader(state, long_line_file); }

// The time from a stop to the reader's return, the stop given once the reader has asked for
// it 200 times (inside the long line, 200 blocks in; among the entries, 200 entries in).
void stop_while_reading(benchmark::State& state, const std::filesystem::path& (*file)())
{
    const std::filesystem::path& path = file();
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int> asked{0};
        std::atomic<bool> returned{false};
        core2::PlaylistM3u reader;
        reader.set_stop([&] {
            ++asked;
            return stop.load();
        });
        reader.open(path);
        std::thread reading([&] {
            read_all(reader);
            returned = true;
        });
        while (asked < 200 && !returned)
            std::this_thread::yield();
        const bool before_stop = returned;
        const auto stopped = std::chrono::steady_clock::now();
        stop = true;
        reading.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
        if (before_stop || !reader.stopped())
            state.SkipWithError("the file was read to its end before the stop");
    }
}

void StopInsideLongLine(benchmark::State& state) { stop_while_reading(state, long_line_file); }
void StopAmongEntries(benchmark::State& state) { stop_while_reading(state, entries_file); }

BENCHMARK(EntriesNow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(EntriesFormer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(LongLineNow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LongLineFormer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StopInsideLongLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(StopAmongEntries)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
