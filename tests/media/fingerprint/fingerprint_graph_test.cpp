#include "fingerprint_reference.h"

#include "media/decoder/ffmpeg_source_filter.h"
#include "media/fingerprint/fingerprint_graph.h"
#include "media/fingerprint/fir_audio_resampler.h"
#include "media/fingerprint/fp_renderer_filter.h"
#include "media/fingerprint/frame_analyzer.h"
#include "support/audio_files.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

namespace {

using Samples = std::vector<std::int16_t>;

// Runs samples through a fingerprint graph made of a memory source and the renderer.
std::vector<std::uint32_t> fingerprint(int rate, int channels, Samples samples, std::size_t maxReadBytes = 0)
{
    FPMediaGraph graph;
    auto* source = new MemorySourceFilter(rate, channels, std::move(samples));
    source->setMaxReadBytes(maxReadBytes);
    auto* renderer = new FPRendererFilter;
    graph.addFilter(source);
    graph.addFilter(renderer);
    if (!renderer->configure(rate, channels) || !graph.connect(0, 0, 1, 0))
        return {};
    graph.chain = {source, renderer};
    graph.prepare();
    graph.play();
    auto [data, bytes] = graphFingerprint(graph);
    std::vector<std::uint32_t> words(bytes / 4);
    if (bytes != 0)
        std::memcpy(words.data(), data, bytes);
    return words;
}

// One second of music at 44100 Hz against the definitions: mix, the truncated sinc decimation by
// 8, Hann window, DFT power, band integration and the bit rule, all done plainly in the test.
TEST(FingerprintRenderer, MatchesTheDefinitionsOnAShortSignal)
{
    const Samples stereo = audio_test::music(44100, 2, 44100, 3);
    std::vector<std::uint32_t> words = fingerprint(44100, 2, stereo);

    std::vector<float> mono;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2)
        mono.push_back(static_cast<float>((int(stereo[i]) + int(stereo[i + 1])) / 65536.0));
    std::vector<double> resampled = fp_reference::resample(mono, 1, 8);
    ASSERT_EQ(resampled.size(), (44100u - 64) / 8 + 1);
    std::vector<float> analysed(resampled.begin(), resampled.end());
    fp_reference::Analyzer reference;
    std::vector<fp_reference::Window> expected = reference.stream(analysed);
    ASSERT_EQ(words.size(), (resampled.size() - 2048) / 64 + 1);
    ASSERT_EQ(words.size(), expected.size());

    std::size_t compared = 0, wrong = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (int j = 0; j < 32; ++j) {
            // The resampler's float output moves the energies a little more than the analysis.
            if (std::fabs(expected[w].d[j]) < 10 * expected[w].tolerance[j])
                continue;
            ++compared;
            wrong += ((words[w] >> j) & 1) != ((expected[w].bits >> j) & 1);
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(compared, words.size() * 32 * 2 / 3);
}

// The run goes through the input block by block and keeps the resampled samples not yet
// analysed from block to block: its bits must be those of the whole signal resampled and
// analysed in one go, for a plain decimation and for a converter with several phases, whatever
// pieces the source delivers (down to a few bytes that end inside a frame). A last partial frame
// is left out.
TEST(FingerprintRenderer, BlocksGiveTheBitsOfTheWholeSignal)
{
    struct Case
    {
        int rate, channels;
    } cases[] = {{44100, 2}, {11025, 1}, {48000, 2}};
    for (const auto& c : cases) {
        const Samples samples = audio_test::music(c.rate, c.channels, static_cast<std::size_t>(c.rate) * 3, 9);
        std::vector<float> mono;
        for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(c.channels))
            mono.push_back(c.channels == 1 ? samples[i] / 32768.0f
                                           : static_cast<float>(int(samples[i]) + int(samples[i + 1])) / 65536.0f);
        FirAudioResampler resampler;
        ASSERT_TRUE(resampler.init(static_cast<float>(c.rate), 5512.5f));
        std::vector<float> resampled(resampler.maxOutput(static_cast<int>(mono.size())));
        resampled.resize(static_cast<std::size_t>(
            resampler.process(static_cast<int>(mono.size()), mono.data(), nullptr, resampled.data())));
        FPCreator expected;
        SpectralFrameAnalyzer analyzer;
        ASSERT_TRUE(analyzer.init(&expected, true, 300, 2000));
        for (std::size_t pos = 0; pos + 2048 <= resampled.size(); pos += 64)
            analyzer.processFrame(resampled.data() + pos);
        ASSERT_GT(expected.subFingerprints.size(), 100u) << c.rate;

        EXPECT_EQ(fingerprint(c.rate, c.channels, samples), expected.subFingerprints) << c.rate << " Hz";
        EXPECT_EQ(fingerprint(c.rate, c.channels, samples, 3), expected.subFingerprints)
            << c.rate << " Hz, pieces of 3 bytes";
        if (c.channels == 2) {
            Samples ragged = samples;
            ragged.push_back(12345);
            EXPECT_EQ(fingerprint(c.rate, c.channels, ragged, 4099), expected.subFingerprints)
                << c.rate << " Hz, a partial frame at the end";
        }
    }
}

TEST(FingerprintRenderer, ConfigureRefusesBadFormats)
{
    struct Case
    {
        int rate, channels;
        bool ok;
    } cases[] = {{44100, 1, true},  {44100, 6, true},  {44100, 7, false},
                 {44100, 0, false}, {0, 2, false},     {768000, 2, true},
                 {768001, 2, false}, {2147483647, 1, false}};
    for (const auto& c : cases) {
        FPRendererFilter renderer;
        EXPECT_EQ(renderer.configure(c.rate, c.channels), c.ok) << c.rate << " Hz " << c.channels;
        EXPECT_EQ(renderer.inputPinCount(), c.ok ? 1u : 0u);
    }
    FPRendererFilter unconfigured;
    EXPECT_FALSE(unconfigured.start());
}

// Six channels weigh alike: music on the last channel alone gives the fingerprint of that music
// in mono (the level does not change the bits), so no channel is skipped or mixed twice.
TEST(FingerprintRenderer, SixChannelsAreMixedWithEqualWeight)
{
    const Samples mono = audio_test::music(22050, 1, 22050 * 2, 5);
    Samples six(mono.size() * 6, 0);
    for (std::size_t f = 0; f < mono.size(); ++f)
        six[f * 6 + 5] = mono[f];
    std::vector<std::uint32_t> a = fingerprint(22050, 1, mono);
    std::vector<std::uint32_t> b = fingerprint(22050, 6, six);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    EXPECT_LT(fp_reference::bitErrors(a, b), a.size() * 32 / 100);
}

TEST(FingerprintGraph, RawRecordingOfTenSeconds)
{
    tavrolinde_test::temp_dir dir;
    audio_test::writeRaw(dir.file("song.raw"), audio_test::music(44100, 2, 441000));
    auto graph = createRawFingerprintGraph(dir.file("song.raw"), 44100, 2, false, nullptr);
    ASSERT_TRUE(graph);
    ASSERT_TRUE(graph->play());
    auto [data, bytes] = graphFingerprint(*graph);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(bytes, 830u * 4);
    EXPECT_EQ(graphErrorRatio(*graph), 0.0);

    std::size_t delivered = 0;
    auto keep = [](const std::uint8_t*, std::size_t n, void* user) { *static_cast<std::size_t*>(user) = n; };
    EXPECT_EQ(fingerprintRawFile(dir.file("song.raw"), 44100, 2, false, keep, &delivered), 0);
    EXPECT_EQ(delivered, 830u * 4);
}

// A decoded file gives what the same samples give as a raw recording.
TEST(FingerprintGraph, DecodedFileOfTenSeconds)
{
    tavrolinde_test::temp_dir dir;
    audio_test::writeRaw(dir.file("song.raw"), audio_test::music(44100, 2, 441000, 4));
    ASSERT_TRUE(audio_test::runFfmpeg({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", dir.file("song.raw"),
                                       dir.file("song.wav")}));
    auto fromFile = createFileFingerprintGraph(dir.file("song.wav"), nullptr);
    auto fromRaw = createRawFingerprintGraph(dir.file("song.raw"), 44100, 2, false, nullptr);
    ASSERT_TRUE(fromFile && fromRaw);
    fromFile->play();
    fromRaw->play();
    auto [data, bytes] = graphFingerprint(*fromFile);
    ASSERT_EQ(bytes, 830u * 4);
    EXPECT_EQ(graphErrorRatio(*fromFile), 0.0);
    EXPECT_EQ(std::memcmp(data, graphFingerprint(*fromRaw).first, bytes), 0);

    std::ofstream(dir.file("text.mp3")) << "not audio";
    int calls = 0;
    auto count = [](const std::uint8_t*, std::size_t, void* user) { ++*static_cast<int*>(user); };
    EXPECT_EQ(fingerprintFile(dir.file("text.mp3"), count, &calls), 1);
    EXPECT_EQ(fingerprintFile(dir.file("song.wav"), count, &calls), 0);
    EXPECT_EQ(calls, 1);
}

TEST(FingerprintGraph, FailuresAndEmptyResults)
{
    tavrolinde_test::temp_dir dir;
    // 0.3 s at 11025 Hz resamples to fewer than 2048 samples: no window, no fingerprint.
    audio_test::writeRaw(dir.file("short.raw"), audio_test::music(11025, 1, 3300));
    audio_test::writeRaw(dir.file("ok.raw"), audio_test::music(11025, 1, 11025));
    int calls = 0;
    auto count = [](const std::uint8_t*, std::size_t, void* user) { ++*static_cast<int*>(user); };
    EXPECT_EQ(fingerprintRawFile(dir.file("short.raw"), 11025, 1, false, count, &calls), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(fingerprintRawFile(dir.file("missing.raw"), 11025, 1, false, count, &calls), 1);
    EXPECT_EQ(fingerprintRawFile(dir.file("ok.raw"), 7999, 1, false, count, &calls), 1);
    EXPECT_EQ(fingerprintRawFile(dir.file("ok.raw"), 8000, 1, false, count, &calls), 0);
    EXPECT_EQ(fingerprintRawFile(dir.file("ok.raw"), 11025, 7, false, count, &calls), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fingerprintFile(dir.file("missing.mp3"), count, &calls), 1);

    FPMediaGraph empty;
    EXPECT_EQ(graphFingerprint(empty).second, 0u);
    EXPECT_EQ(graphErrorRatio(empty), 0.0);
}

// A forged WAV header claiming a rate far above what decoders give makes no graph, before the
// renderer sizes its one-second blocks by it.
TEST(FingerprintGraph, ForgedRatesAreRefused)
{
    tavrolinde_test::temp_dir dir;
    audio_test::writeRaw(dir.file("song.raw"), audio_test::music(8000, 1, 8000));
    ASSERT_TRUE(audio_test::runFfmpeg(
        {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", dir.file("song.raw"), dir.file("song.wav")}));
    for (const auto& c : audio_test::forgedRates) {
        const std::string path = dir.file(std::to_string(c.rate) + ".wav");
        std::filesystem::copy_file(dir.file("song.wav"), path);
        ASSERT_TRUE(audio_test::forgeWaveRate(path, c.rate));
        EXPECT_EQ(createFileFingerprintGraph(path, nullptr) != nullptr, c.built) << c.rate;
        EXPECT_EQ(createRawFingerprintGraph(dir.file("song.raw"), int(c.rate), 1, false, nullptr) != nullptr,
                  c.built)
            << c.rate;
    }
}

// The fingerprint reads a file no further than a song's read may go. A schedule of tones or a
// looping game-music track, which FFmpeg would play for hours, or a tracker module under a song's
// name makes no graph. A song longer than the bounds in force (set to 3 s here) is read up to
// them and no further, and gives no fingerprint.
TEST(FingerprintGraph, ReadsNoFurtherThanASongsBounds)
{
    tavrolinde_test::temp_dir dir;
    int calls = 0;
    auto count = [](const std::uint8_t*, std::size_t, void* user) { ++*static_cast<int*>(user); };
    const std::pair<const char*, std::string> notSongs[] = {{"binaural.mp3", audio_test::toneSchedule},
                                                            {"stage1.mp3", audio_test::loopingGameMusic()},
                                                            {"module.flac", audio_test::trackerModule()}};
    for (const auto& [name, bytes] : notSongs) {
        tavrolinde_test::write_file(dir.file(name), bytes);
        testing::internal::CaptureStdout();
        EXPECT_EQ(createFileFingerprintGraph(dir.file(name), nullptr), nullptr) << name;
        EXPECT_EQ(fingerprintFile(dir.file(name), count, &calls), 1) << name;
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("not read as a song: its contents are of the kind"), std::string::npos)
            << name << ": " << said;
    }
    EXPECT_EQ(calls, 0);

    audio_test::writeRaw(dir.file("song.raw"), audio_test::music(44100, 1, 10 * 44100));
    ASSERT_TRUE(audio_test::runFfmpeg(
        {"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", dir.file("song.raw"), dir.file("song.wav")}));
    struct LowBounds
    {
        LowBounds()
        {
            auto bounds = FFMPEGSourceFilter::SongReadBounds;
            bounds.soundMs = 3000;
            FFMPEGSourceFilter::setReadBounds(bounds);
        }
        ~LowBounds() { FFMPEGSourceFilter::setReadBounds(FFMPEGSourceFilter::SongReadBounds); }
    };
    auto low = std::make_optional<LowBounds>();
    auto graph = createFileFingerprintGraph(dir.file("song.wav"), nullptr);
    ASSERT_TRUE(graph);
    graph->play();
    const auto* renderer =
        dynamic_cast<FPRendererFilter*>(graph->findFilter(FPRendererFilter::FingerprintTypeId).first);
    ASSERT_NE(renderer, nullptr);
    // A window every 64 samples at 5512.5 Hz: 3 s and the last block read give fewer than 270.
    const std::size_t analysed = renderer->creator().subFingerprints.size();
    EXPECT_GT(analysed, 100u);
    EXPECT_LT(analysed, 270u);
    EXPECT_EQ(graphFingerprint(*graph).second, 0u);
    EXPECT_EQ(fingerprintFile(dir.file("song.wav"), count, &calls), 0);
    low.reset();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(fingerprintFile(dir.file("song.wav"), count, &calls), 0);
    EXPECT_EQ(calls, 1);
}

// A file that opens but holds no packet has an error ratio that is not a number: it is not a
// rejection (1), only a run without a fingerprint (0, no callback).
TEST(FingerprintGraph, NothingDecodedIsNoRejection)
{
    tavrolinde_test::temp_dir dir;
    audio_test::writeRaw(dir.file("song.raw"), audio_test::music(44100, 1, 44100));
    ASSERT_TRUE(audio_test::runFfmpeg({"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", dir.file("song.raw"),
                                       "-bitexact", dir.file("song.wav")}));
    std::string bytes = tavrolinde_test::read_file(dir.file("song.wav"));
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    bytes.resize(data + 4);
    bytes += std::string(4, '\0'); // a data chunk of no bytes
    tavrolinde_test::write_file(dir.file("empty.wav"), bytes);

    auto graph = createFileFingerprintGraph(dir.file("empty.wav"), nullptr);
    ASSERT_TRUE(graph);
    graph->play();
    EXPECT_TRUE(std::isnan(graphErrorRatio(*graph)));
    EXPECT_EQ(graphFingerprint(*graph).second, 0u);

    int calls = 0;
    auto count = [](const std::uint8_t*, std::size_t, void* user) { ++*static_cast<int*>(user); };
    EXPECT_EQ(fingerprintFile(dir.file("empty.wav"), count, &calls), 0);
    EXPECT_EQ(calls, 0);
}

// The decoder keeps its error ratio as a float: 1 failed packet in 20 is just above 0.05.
TEST(FingerprintGraph, ErrorRatioLimit)
{
    struct Case
    {
        double ratio;
        std::size_t bytes;
        bool accepted;
    } cases[] = {
        {0.0, 4, true},
        {double(1.0f / 21), 4, true},
        {double(1.0f / 20), 4, false},
        {std::numeric_limits<double>::quiet_NaN(), 4, false},
        {0.0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprintAcceptable(c.ratio, c.bytes), c.accepted) << c.ratio << " " << c.bytes;
}

// The stop flag, set from another thread while a long run reads, ends the run: at most the read
// under way when the flag was set completes, and no other follows.
TEST(FingerprintRenderer, StopFlagEndsALongRun)
{
    FPMediaGraph graph;
    // Ten minutes of silence, each one-second read taking 20 ms: twelve seconds unstopped.
    auto* source = new MemorySourceFilter(11025, 1, Samples(11025 * 600));
    source->setReadDelay(std::chrono::milliseconds(20));
    auto* renderer = new FPRendererFilter;
    graph.addFilter(source);
    graph.addFilter(renderer);
    ASSERT_TRUE(renderer->configure(11025, 1) && graph.connect(0, 0, 1, 0));
    std::atomic<bool> stop{false};
    renderer->setStopFlag(&stop);
    graph.chain = {source, renderer};
    graph.prepare();

    std::atomic<std::size_t> readsWhenStopped{0};
    std::thread stopper([&] {
        // A few reads in, whatever the machine's load.
        while (source->readCount() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        readsWhenStopped = source->readCount();
    });
    graph.play();
    stopper.join();
    EXPECT_GE(readsWhenStopped.load(), 3u);
    EXPECT_LE(source->readCount(), readsWhenStopped.load() + 1);
    EXPECT_LT(source->readCount(), 600u);
}

} // namespace
