#include "fingerprint_reference.h"

#include "media/fingerprint/fir_audio_resampler.h"
#include "media/fingerprint/frame_analyzer.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A signal that changes from window to window: tones inside the analysed bands whose loudness
// drifts, and a little deterministic noise.
std::vector<float> changingTones(std::size_t n)
{
    std::vector<float> x(n);
    std::uint32_t noise = 7;
    for (std::size_t i = 0; i < n; ++i) {
        double t = double(i) / 5512.5;
        double v = 0.3 * (1 + std::sin(7 * t)) * std::sin(2 * std::numbers::pi * 440 * t) +
                   0.2 * (1 + std::cos(5 * t)) * std::sin(2 * std::numbers::pi * 1210 * t) +
                   0.15 * std::sin(2 * std::numbers::pi * (600 + 900 * t) * t);
        noise = noise * 1664525u + 1013904223u;
        v += 0.02 * (double(noise >> 8) / double(1u << 24) - 0.5);
        x[i] = static_cast<float>(v);
    }
    return x;
}

TEST(SpectralFrameAnalyzer, MatchesThePlainDftBitsAndMasks)
{
    const std::vector<float> x = changingTones(2048 + 64 * 11);
    FPCreator out;
    SpectralFrameAnalyzer analyzer;
    ASSERT_TRUE(analyzer.init(&out, true, 300, 2000));
    for (std::size_t pos = 0; pos + 2048 <= x.size(); pos += 64)
        analyzer.processFrame(x.data() + pos);
    fp_reference::Analyzer reference;
    std::vector<fp_reference::Window> expected = reference.stream(x);
    ASSERT_EQ(out.subFingerprints.size(), expected.size());

    std::size_t compared = 0, total = 0;
    for (std::size_t w = 0; w < expected.size(); ++w) {
        const auto& e = expected[w];
        // Float rounding can only flip a bit whose difference is tiny next to its energies.
        for (int j = 0; j < 32; ++j) {
            ++total;
            if (std::fabs(e.d[j]) < e.tolerance[j])
                continue;
            ++compared;
            EXPECT_EQ((out.subFingerprints[w] >> j) & 1, (e.bits >> j) & 1) << "window " << w << " bit " << j;
        }
        std::vector<std::pair<double, double>> magnitudes;
        for (int j = 0; j < 32; ++j)
            magnitudes.emplace_back(std::fabs(e.d[j]), e.tolerance[j]);
        std::sort(magnitudes.begin(), magnitudes.end());
        if (magnitudes[10].first - magnitudes[9].first > magnitudes[10].second + magnitudes[9].second) {
            EXPECT_EQ(out.masks[w], e.mask) << "window " << w;
        }
        EXPECT_EQ(__builtin_popcount(out.masks[w]), 10);
    }
    EXPECT_GT(compared, total * 3 / 4);
    // The first window has no predecessor: its bits say only which band is louder than the next.
    EXPECT_NE(out.subFingerprints[0], 0u);
}

// The spectrum must be FFTW's real-input transform to the last bit in every bin asked for:
// the fingerprint's bits depend on the rounding. Windows of noise at several loudnesses, a
// tone and silence, over ranges that reach the edges, the middle bin and only one half.
TEST(RealFft, PowerSpectrumIsFftwsBitForBit)
{
    float* in = fftwf_alloc_real(2048);
    fftwf_complex* out = fftwf_alloc_complex(1025);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(2048, in, out, FFTW_ESTIMATE);
    ASSERT_NE(plan, nullptr);
    RealFft fft;
    ASSERT_TRUE(fft.init());
    const std::pair<int, int> ranges[] = {{0, 1024}, {111, 744}, {0, 0}, {1024, 1024}, {512, 512},
                                          {10, 40},  {600, 700}, {300, 900}, {511, 513}};
    std::uint32_t noise = 99;
    std::size_t compared = 0;
    for (int window = 0; window < 200; ++window) {
        const float scale = window % 3 == 0 ? 1e-4f : window % 3 == 1 ? 1.0f : 300.0f;
        for (int i = 0; i < 2048; ++i) {
            noise = noise * 1664525u + 1013904223u;
            float v = (static_cast<float>(noise >> 8) / float(1u << 24) - 0.5f) * scale;
            if (window == 1)
                v = static_cast<float>(std::sin(i * 0.3));
            if (window == 2)
                v = 0.0f;
            in[i] = v;
        }
        std::vector<float> samples(in, in + 2048);
        fftwf_execute(plan);
        for (auto [first, last] : ranges) {
            std::copy(samples.begin(), samples.end(), fft.input());
            std::vector<float> power(1025, -1.0f);
            fft.powerSpectrum(power.data(), first, last);
            for (int k = first; k <= last; ++k) {
                float expected = out[k][0] * out[k][0] + out[k][1] * out[k][1];
                ASSERT_EQ(std::memcmp(&power[k], &expected, sizeof expected), 0)
                    << "window " << window << " bins " << first << ".." << last << " bin " << k << ": " << power[k]
                    << " against " << expected;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 200u * 1025);
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

TEST(SpectralFrameAnalyzer, RepeatedWindowsAndSilence)
{
    const std::vector<float> tones = changingTones(2048);
    const std::vector<float> silence(2048, 0.0f);
    struct Case
    {
        const char* name;
        bool mask;
        std::vector<const std::vector<float>*> windows;
        std::uint32_t lastBits;
        std::uint32_t lastMask;
    } cases[] = {
        {"silence after silence", true, {&silence, &silence}, 0, 1023},
        {"the same window twice", true, {&tones, &tones}, 0, 1023},
        {"mask flag off", false, {&tones, &silence}, ~0u, 0},
    };
    for (const auto& c : cases) {
        FPCreator out;
        SpectralFrameAnalyzer analyzer;
        ASSERT_TRUE(analyzer.init(&out, c.mask, 300, 2000));
        for (const auto* w : c.windows)
            analyzer.processFrame(w->data());
        ASSERT_EQ(out.subFingerprints.size(), c.windows.size()) << c.name;
        if (c.lastBits != ~0u) {
            EXPECT_EQ(out.subFingerprints.back(), c.lastBits) << c.name;
        }
        EXPECT_EQ(out.masks.back(), c.lastMask) << c.name;
        if (!c.mask) {
            EXPECT_EQ(out.masks.front(), 0u) << c.name;
        }
    }
}

TEST(SpectralFrameAnalyzer, BandEdgesAndEnergyWeights)
{
    SpectralFrameAnalyzer analyzer;
    FPCreator out;
    ASSERT_TRUE(analyzer.init(&out, true, 300, 2000));
    EXPECT_NEAR(analyzer.bandEdges()[0], 317.75, 0.01);
    EXPECT_NEAR(analyzer.bandEdges()[1], 336.55, 0.01);
    EXPECT_NEAR(analyzer.bandEdges()[31], 1888.27, 0.01);
    EXPECT_NEAR(analyzer.bandEdges()[32], 2000.0, 1e-9);

    // P[k] = k + 1; a frequency of k * 5512.5 / 2048 Hz falls exactly on bin k.
    std::vector<float> power(1025);
    for (std::size_t k = 0; k < power.size(); ++k)
        power[k] = static_cast<float>(k + 1);
    auto hz = [](double bin) { return static_cast<float>(bin * 5512.5 / 2048); };
    struct Case
    {
        double loBin, hiBin, expected;
    } cases[] = {
        // whole bins 100 .. 199, less half of bin 100, plus bin 200 in full (its edge is whole)
        {100.5, 200, (101 + 200) * 100 / 2.0 - 0.5 * 101 + 201},
        // the next band starts on that whole bin and removes nothing of it
        {200, 250.25, (201 + 250) * 50 / 2.0 + 0.75 * 251},
        {300.25, 300.75, -0.25 * 301 + 0.25 * 301},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(SpectralFrameAnalyzer::bandEnergy(power.data(), hz(c.loBin), hz(c.hiBin)), c.expected,
                    1e-3 * std::fabs(c.expected) + 1e-3)
            << c.loBin << " .. " << c.hiBin;
}

TEST(FirAudioResampler, FactorsOfCommonRates)
{
    struct Case
    {
        float rate;
        int up, down;
    } cases[] = {{44100, 1, 8}, {22050, 1, 4}, {11025, 1, 2}, {48000, 689, 6000}, {32000, 689, 4000}, {8000, 689, 1000}};
    for (const auto& c : cases) {
        FirAudioResampler r;
        ASSERT_TRUE(r.init(c.rate, 5512.5f)) << c.rate;
        EXPECT_EQ(r.filter()->up(), c.up) << c.rate;
        EXPECT_EQ(r.filter()->down(), c.down) << c.rate;
        EXPECT_EQ(r.filter()->length(), 16 * std::max(c.up, c.down) - 1) << c.rate;
    }
    FirAudioResampler absurd;
    EXPECT_FALSE(absurd.init(9.0e8f, 5512.5f));
    EXPECT_FALSE(absurd.init(0.0f, 5512.5f));
}

// The polyphase filter, fed in uneven blocks, gives what the formula gives output by output.
TEST(FirAudioResampler, MatchesTheFormulaAcrossBlocks)
{
    for (float rate : {44100.0f, 48000.0f}) {
        std::vector<float> x(static_cast<std::size_t>(rate / 4));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(0.6 * std::sin(i * 0.031) + 0.3 * std::sin(i * 0.17 + 1));
        FirAudioResampler r;
        ASSERT_TRUE(r.init(rate, 5512.5f));
        std::vector<float> y;
        std::size_t pos = 0;
        for (int block : {1, 7, 500, 0, 3000, 64}) {
            block = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - pos));
            std::vector<float> out(r.maxOutput(block) + 1);
            int n = r.process(block, x.data() + pos, nullptr, out.data());
            ASSERT_LE(static_cast<std::size_t>(n), r.maxOutput(block));
            y.insert(y.end(), out.begin(), out.begin() + n);
            pos += static_cast<std::size_t>(block);
        }
        std::vector<float> rest(r.maxOutput(static_cast<int>(x.size() - pos)));
        int n = r.process(static_cast<int>(x.size() - pos), x.data() + pos, nullptr, rest.data());
        y.insert(y.end(), rest.begin(), rest.begin() + n);

        std::vector<double> expected = fp_reference::resample(x, r.filter()->up(), r.filter()->down());
        ASSERT_EQ(y.size(), expected.size()) << rate;
        for (std::size_t m = 0; m < y.size(); ++m)
            ASSERT_NEAR(y[m], expected[m], 2e-5) << rate << " output " << m;
    }
}

// Each output's rounding is part of the fingerprint: the taps of its phase, padded with leading
// zeros to whole runs of 16, are summed in float in four sums of four lanes (lane l of sum r
// takes taps q + 4r + l, q = 0, 16, 32 ...), the sums added pairwise, then the four lanes in
// double. Every output must be exactly that, however the converter batches its work: a plain
// decimation (44100 Hz, by 8) and several phases (48000 Hz, 147 / 1280), across odd blocks.
TEST(FirAudioResampler, OutputsKeepTheirSummationOrder)
{
    for (float rate : {44100.0f, 48000.0f}) {
        std::vector<float> x(static_cast<std::size_t>(rate / 2));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(0.7 * std::sin(i * 0.013) * std::cos(i * 0.0021) + 0.2 * std::sin(i * 0.9));
        FirAudioResampler r;
        ASSERT_TRUE(r.init(rate, 5512.5f));
        const int up = r.filter()->up(), down = r.filter()->down();
        const std::vector<float>& h = r.filter()->getCoefficients();
        const int n = static_cast<int>(h.size()) - 1;
        const int taps = ((n + up) / up + 15) / 16 * 16;
        auto expected = [&](std::int64_t t) {
            const std::int64_t j = t / up;
            const int p = static_cast<int>(t % up);
            float sums[4][4] = {};
            for (int q = 0; q < taps; q += 16) {
                for (int k = 0; k < 16; ++k) {
                    const int i = taps - 1 - (q + k); // this tap multiplies x[j - i]
                    const std::int64_t tap = p + std::int64_t(i) * up;
                    const float c = tap <= n ? h[static_cast<std::size_t>(tap)] : 0.0f;
                    const float v = j - i >= 0 ? x[static_cast<std::size_t>(j - i)] : 0.0f;
                    sums[k / 4][k % 4] += c * v;
                }
            }
            float lane[4];
            for (int l = 0; l < 4; ++l)
                lane[l] = (sums[0][l] + sums[1][l]) + (sums[2][l] + sums[3][l]);
            const double total = (double(lane[0]) + double(lane[1])) + (double(lane[2]) + double(lane[3]));
            return std::clamp(static_cast<float>(total * up), -1.0f, 1.0f);
        };
        std::vector<float> y;
        std::size_t pos = 0;
        for (int block : {5, 2048, 37, 1000, 4096, 1, 9000}) {
            block = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - pos));
            std::vector<float> out(r.maxOutput(block));
            int got = r.process(block, x.data() + pos, nullptr, out.data());
            y.insert(y.end(), out.begin(), out.begin() + got);
            pos += static_cast<std::size_t>(block);
        }
        ASSERT_GT(y.size(), 1000u) << rate;
        const std::int64_t first = 8 * std::int64_t(std::max(up, down)) - 1;
        for (std::size_t m = 0; m < y.size(); ++m) {
            const float e = expected(first + std::int64_t(m) * down);
            ASSERT_EQ(std::memcmp(&y[m], &e, sizeof e), 0) << rate << " output " << m << ": " << y[m] << " against " << e;
        }
    }
}

TEST(FirAudioResampler, ConstantInputSettlesAtTheTruncatedSincSum)
{
    FirAudioResampler r;
    ASSERT_TRUE(r.init(44100, 5512.5f));
    std::vector<float> x(4000, 16384 / 32768.0f), y(r.maxOutput(4000));
    int n = r.process(4000, x.data(), nullptr, y.data());
    ASSERT_GT(n, 100);
    EXPECT_NEAR(y[static_cast<std::size_t>(n) - 1], 0.4875, 0.002);
    // Output 0 lines up with input 0: half the filter reaches back into the zero history.
    EXPECT_LT(y[0], 0.3);
}

} // namespace
