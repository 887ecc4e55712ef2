// Playback figures, each against its baseline in the same run:
//  1. The whole player graph (decoding source, 44.1 -> 48 kHz conversion, prefetch thread,
//     volume, output on an unpaced 48 kHz virtual device) over a 5-minute 44.1 kHz stereo MP3,
//     against `ffmpeg -i song.mp3 -f s16le -ar 48000 -ac 2 -y /dev/null`: the CPU time of each
//     as a whole process, medians of alternating runs. Also the source and converter alone
//     into a sink that never waits, and decoding alone on both sides.
//  2. Time from a skip to the first sample of the next song reaching a real-time virtual
//     device: median and 95th percentile over 200 skips.
//  3. 200 songs played back to back on an unpaced virtual device: resident memory after the
//     last song against after the tenth, and the thread count song by song.
//  4. A 4-second tone played by the renderer through a PulseAudio server of the bench's own (ALSA's
//     default device routed to it, as on a desktop) while stress-ng keeps every core busy: the
//     share of silent 10 ms blocks in the server's monitor, with the output opened at the
//     device's lowest latency (the baseline) and at the player's latency, alternating.
//
// Run: playback_bench [seconds of the long song, default 300] [--decode-only: figure 1 alone]
//      playback_bench --sound-server [rounds, default 3]: figure 4 alone

#include "core/player/action_log.h"
#include "core/player/audio_renderer.h"
#include "core/player/music_player.h"
#include "media/decoder/ffmpeg_source_filter.h"
#include "media/decoder/player_graph.h"
#include "media/graph/media_graph.h"
#include "media/output/portaudio_output.h"
#include "media/resample/audio_resample_filter.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"
#include "support/child_process.h"
#include "support/pulse_sound_server.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long statusValue(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// The source alone pulled to the end; returns the frames delivered.
std::size_t decodeOnly(const std::string& path)
{
    FFMPEGSourceFilter source;
    if (!source.open(path))
        return 0;
    std::vector<unsigned char> buffer(64 * 1024);
    std::size_t bytes = 0;
    while (std::size_t got = source.read(buffer.data(), buffer.size()))
        bytes += got;
    return bytes / 4;
}

// The source and the rate converter pulled to the end; returns the frames delivered. With an
// output path, the converted samples are written there (to compare two builds byte for byte).
std::size_t decodeAndConvert(const std::string& path, const char* output = nullptr)
{
    FFMPEGSourceFilter source;
    if (!source.open(path))
        return 0;
    AudioResampleFilter resampler;
    resampler.init(AudioResampleFilter::SmallKaiser, source.sampleRate(), 48000, source.channels());
    source.outputPin(0)->connect(resampler.inputPin(0));
    resampler.inputPin(0)->connect(source.outputPin(0));
    std::vector<unsigned char> buffer(64 * 1024);
    std::size_t bytes = 0;
    std::FILE* out = output != nullptr ? std::fopen(output, "wb") : nullptr;
    while (std::size_t got = resampler.read(buffer.data(), buffer.size())) {
        bytes += got;
        if (out != nullptr)
            std::fwrite(buffer.data(), 1, got, out);
    }
    if (out != nullptr)
        std::fclose(out);
    return bytes / 4;
}

// A source over song files, round and round.
class files_source : public core2::music_source_interface
{
public:
    files_source(std::vector<std::string> files, std::size_t count)
        : music_source_interface(kind_list, mode_ordered), files_(std::move(files)), left_(count)
    {
    }
    bool next(const std::string&) override
    {
        if (left_ == 0)
            return false;
        --left_;
        current_.file_name = files_[at_++ % files_.size()];
        current_.server_id = "bench";
        return true;
    }
    void reset(int) override {}

private:
    std::vector<std::string> files_;
    std::size_t left_;
    std::size_t at_ = 0;
};

// What a child run of this program does with the song, as its own process.
int runChild(const std::string& mode, const std::string& mp3, const char* output)
{
    if (mode == "--decode")
        return decodeOnly(mp3) > 0 ? 0 : 1;
    if (mode == "--convert")
        return decodeAndConvert(mp3, output) > 0 ? 0 : 1;
    if (mode == "--tone-low" || mode == "--tone-playback") {
        // Run with HOME at the sound server's home: ALSA's default device is the server.
        const auto latency =
            mode == "--tone-low" ? PortAudioOutput::Latency::DeviceLow : PortAudioOutput::Latency::Playback;
        setAudioOutputFactory([latency] { return std::make_unique<PortAudioOutput>(latency); });
        std::atomic<bool> ended{false};
        core2::ffmpeg_renderer renderer([&ended] { ended.store(true); });
        if (!renderer.open(mp3) || !renderer.play())
            return 1;
        renderer.set_volume(1.0);
        const auto give_up = Clock::now() + std::chrono::seconds(120);
        while (!ended.load() && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        renderer.close();
        return ended.load() ? 0 : 1;
    }
    if (mode == "--graph") {
        // The device counts what it plays but keeps none of it, as ffmpeg writes to /dev/null.
        auto device = VirtualAudioDevice::create({.rate = 48000, .framesPerBuffer = 4096, .keepPlayed = false});
        device->install();
        MediaGraph* g = createPlayerGraph(mp3, AudioResampleFilter::SmallKaiser, 1.0, 5, nullptr);
        if (g == nullptr)
            return 1;
        g->play();
        device->waitUntilInactive(std::chrono::seconds(600));
        delete g;
        return 0;
    }
    return 2;
}

// The CPU time (user + system) of one child process run to its end.
double childCpu(const std::string& program, const std::vector<std::string>& arguments)
{
    double before = cpuSeconds(RUSAGE_CHILDREN);
    if (!tavrolinde_test::run_child_process(program, arguments, "/dev/null"))
        std::printf("  (%s %s failed)\n", program.c_str(), arguments.front().c_str());
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void decodeFigures(const tavrolinde_test::temp_dir& dir, int seconds, int rounds)
{
    std::string mp3 = dir.file("long.mp3");
    std::printf("making a %d s MP3 ...\n", seconds);
    if (!audio_test::makeSong(mp3, {.rate = 44100, .seconds = double(seconds), .frequency = 997,
                                    .codec = {"-c:a", "libmp3lame", "-b:a", "192k"}})) {
        std::printf("ffmpeg failed\n");
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Every figure is a whole process, ours and ffmpeg's alike (start-up, decoding, conversion),
    // run in turn so that a busy machine weighs on both sides alike.
    std::vector<double> graph, convert, theirs, decodeOurs, decodeTheirs;
    for (int round = 0; round < rounds; ++round) {
        graph.push_back(childCpu(self, {"--graph", mp3}));
        theirs.push_back(childCpu("ffmpeg", {"-nostdin", "-v", "error", "-i", mp3, "-f", "s16le", "-ar", "48000",
                                             "-ac", "2", "-y", "/dev/null"}));
        convert.push_back(childCpu(self, {"--convert", mp3}));
        decodeOurs.push_back(childCpu(self, {"--decode", mp3}));
        decodeTheirs.push_back(childCpu("ffmpeg", {"-nostdin", "-v", "error", "-i", mp3, "-f", "s16le", "-y",
                                                   "/dev/null"}));
    }
    const double ff = median(theirs);
    std::printf("decode %d s MP3 to 48 kHz stereo, whole-process CPU seconds, median of %d alternating runs:\n",
                seconds, rounds);
    std::printf("  whole player graph      %.3f  (%.2fx ffmpeg)\n", median(graph), median(graph) / ff);
    std::printf("  source + converter      %.3f  (%.2fx ffmpeg)\n", median(convert), median(convert) / ff);
    std::printf("  ffmpeg command line     %.3f\n", ff);
    std::printf("decode alone at 44.1 kHz: source %.3f, ffmpeg %.3f (%.2fx)\n", median(decodeOurs),
                median(decodeTheirs), median(decodeOurs) / median(decodeTheirs));
    auto list = [](const char* name, const std::vector<double>& v) {
        std::printf("  %-8s", name);
        for (double x : v)
            std::printf(" %.3f", x);
        std::printf("\n");
    };
    std::printf("runs:\n");
    list("graph", graph);
    list("ffmpeg", theirs);
    list("convert", convert);
}

void skipFigures(const tavrolinde_test::temp_dir& dir)
{
    std::string a = dir.file("a.mp3"), b = dir.file("b.flac");
    audio_test::makeSong(a, {.rate = 44100, .seconds = 30, .codec = {"-c:a", "libmp3lame"}});
    audio_test::makeSong(b, {.rate = 48000, .seconds = 30, .frequency = 660, .codec = {"-c:a", "flac"}});
    auto device = VirtualAudioDevice::create({.rate = 48000, .framesPerBuffer = 256, .speed = 1.0});
    device->install();
    core2::action_log::instance().set_poster([](std::unique_ptr<core2::sequential_command>) {});
    core2::music_player player;
    player.create_renderer(core2::ffmpeg_renderer_kind);
    player.jump(new files_source({a, b}, 1000));
    player.play();
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto begin = Clock::now();
        player.skip();
        Clock::time_point first;
        while ((first = device->firstBufferAfterStart()) < begin)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ms.push_back(std::chrono::duration<double, std::milli>(first - begin).count());
    }
    player.shutdown();
    std::sort(ms.begin(), ms.end());
    std::printf("skip to the first sample of the next song, 200 skips (MP3 44.1 kHz and FLAC 48 kHz on a "
                "48 kHz device):\n  median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
}

void memoryFigures(const tavrolinde_test::temp_dir& dir)
{
    std::vector<std::string> files;
    const char* names[] = {"s1.mp3", "s2.flac", "s3.m4a", "s4.wav"};
    const std::vector<std::string> codecs[] = {{"-c:a", "libmp3lame"}, {"-c:a", "flac"}, {"-c:a", "aac"}, {}};
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir.file(names[i]));
        audio_test::makeSong(files.back(), {.rate = i % 2 ? 48000 : 44100, .seconds = 2, .codec = codecs[i]});
    }
    auto device = VirtualAudioDevice::create({.rate = 48000, .framesPerBuffer = 4096});
    device->install();
    core2::action_log::instance().set_poster([](std::unique_ptr<core2::sequential_command>) {});
    core2::music_player player;
    std::atomic<int> songs{0};
    std::atomic<bool> exhausted{false};
    player.connect_song_changed([&] { ++songs; });
    player.connect_source_exhausted([&] { exhausted = true; });
    player.create_renderer(core2::ffmpeg_renderer_kind);
    long threadsLow = 1 << 30, threadsHigh = 0, rssTenth = 0;
    player.jump(new files_source(files, 200));
    player.play();
    int seen = 0;
    while (!exhausted.load()) {
        if (songs.load() != seen) {
            seen = songs.load();
            // The virtual device keeps what it played; only the player's memory is measured.
            device->clearPlayed();
            long threads = statusValue("Threads:");
            threadsLow = std::min(threadsLow, threads);
            threadsHigh = std::max(threadsHigh, threads);
            if (seen == 10)
                rssTenth = statusValue("VmRSS:");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device->clearPlayed();
    long rssLast = statusValue("VmRSS:");
    player.shutdown();
    std::printf("200 songs back to back: resident memory after the 10th %ld kB, after the last %ld kB "
                "(%+ld kB); threads seen %ld to %ld\n",
                rssTenth, rssLast, rssLast - rssTenth, threadsLow, threadsHigh);
}

} // namespace

void soundServerFigures(int rounds)
{
    std::printf("\n4. Silent 10 ms blocks of a tone through a PulseAudio server, every core busy\n");
    test_support::pulse_sound_server server;
    if (!server.running()) {
        std::printf("  the sound server did not start:\n%s\n", server.log().c_str());
        return;
    }
    const std::filesystem::path home = server.device().home();
    const std::string tone = (home / "tone.wav").string();
    if (!audio_test::makeSong(tone, {.rate = 48000, .seconds = 4, .codec = {"-c:a", "pcm_s16le"}})) {
        std::printf("  ffmpeg failed\n");
        return;
    }
    test_support::cpu_load load;
    const std::vector<std::string> env = server.client_environment();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<double> low, playback;
    for (int round = 0; round < rounds; ++round) {
        for (const char* mode : {"--tone-low", "--tone-playback"}) {
            const std::filesystem::path heard = home / "heard.raw";
            std::filesystem::remove(heard);
            if (!server.start_recording(heard)) {
                std::printf("  parec did not start\n");
                return;
            }
            const bool played =
                tavrolinde_test::run_child_process(self, {mode, tone}, (home / "child.log").string(), &env);
            server.stop_recording();
            const double share = test_support::silent_block_share(audio_test::readRaw(heard), 48000, 2);
            std::printf("  round %d %-16s %s silent %.1f%%\n", round + 1, mode, played ? "" : "(failed)",
                        share * 100);
            (std::string(mode) == "--tone-low" ? low : playback).push_back(share * 100);
        }
    }
    std::printf("  median silent blocks: device's low latency %.1f%%, player's latency %.1f%%\n", median(low),
                median(playback));
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--sound-server") {
        soundServerFigures(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
        return 0;
    }
    // A child run: playback_bench --graph|--convert|--decode song.mp3 [--convert: output.raw]
    if ((argc == 3 || argc == 4) && argv[1][0] == '-')
        return runChild(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
    // playback_bench [seconds of the long song] [--decode-only]
    int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    const bool decodeOnlyRun = argc > 2 && std::string(argv[2]) == "--decode-only";
    tavrolinde_test::temp_dir dir;
    decodeFigures(dir, seconds, 7);
    if (decodeOnlyRun)
        return 0;
    skipFigures(dir);
    memoryFigures(dir);
    return 0;
}
