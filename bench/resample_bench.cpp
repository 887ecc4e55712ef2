// Sample-rate conversion of 60 s of stereo 16-bit audio (a 997 Hz sine at -6 dBFS), 44100 to
// 48000 Hz and back, with each of the player's kernels and with libswresample's default
// conversion as the baseline. Counters:
//   x_realtime  seconds of audio converted per second of wall time (one core)
//   snr_db      against the exact sine at the output rate (gain, rate and phase errors count)
//   snr_1s_db   the same over the first second only, before a rate error has added up
//   sinad_db    against the best-fitting sine (distortion and noise only)
//   gain        amplitude of the best-fitting sine relative to the input's
//   freq_ppm    frequency error of the output: the kernels step through the input in whole
//               1/32768 frames, so their output rate is off by up to 1/(2 * step)
//   delay       output samples by which the fitted sine lags the exact one

#include "media/graph/pin.h"
#include "media/resample/audio_resample_filter.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <map>
#include <numbers>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

constexpr int Seconds = 60;
constexpr double Frequency = 997.0;
const double Amplitude = std::pow(10.0, -6.0 / 20.0);
constexpr std::size_t ChunkFrames = 8192;

const Samples& input(int rate)
{
    static std::map<int, Samples> cache;
    auto it = cache.find(rate);
    if (it == cache.end())
        it = cache.emplace(rate, audio_test::sine(rate, 2, std::size_t(rate) * Seconds, Frequency, Amplitude))
                 .first;
    return it->second;
}

Samples convertWithKernel(int quality, int from, int to, const Samples& in, benchmark::State& state)
{
    state.PauseTiming();
    MemorySourceFilter source(from, 2, in);
    AudioResampleFilter resampler;
    Samples out(std::size_t(double(in.size()) * to / from) + 4 * ChunkFrames);
    state.ResumeTiming();
    resampler.init(quality, from, to, 2);
    source.outputPin(0)->connect(resampler.inputPin(0));
    resampler.inputPin(0)->connect(source.outputPin(0));
    std::size_t done = 0;
    for (;;) {
        std::size_t room = std::min(ChunkFrames * 2, out.size() - done);
        std::size_t got = resampler.outputPin(0)->read(out.data() + done, room * 2) / 2;
        if (got == 0)
            break;
        done += got;
    }
    out.resize(done);
    return out;
}

Samples convertWithSwr(int from, int to, const Samples& in)
{
    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, to, &stereo, AV_SAMPLE_FMT_S16, from, 0, nullptr);
    swr_init(swr);
    Samples out(std::size_t(double(in.size()) * to / from) + 4 * ChunkFrames);
    std::size_t done = 0; // frames
    const std::size_t frames = in.size() / 2;
    for (std::size_t f = 0; f <= frames; f += ChunkFrames) {
        std::size_t n = std::min(ChunkFrames, frames - f);
        const auto* src = reinterpret_cast<const std::uint8_t*>(in.data() + 2 * f);
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + 2 * done);
        int room = static_cast<int>(out.size() / 2 - done);
        // An empty last call drains what the filter still holds.
        int got = swr_convert(swr, &dst, room, n != 0 ? &src : nullptr, static_cast<int>(n));
        if (got > 0)
            done += std::size_t(got);
        if (n == 0)
            break;
    }
    out.resize(done * 2);
    swr_free(&swr);
    return out;
}

struct Quality
{
    double snr = 0, snrFirstSecond = 0, sinad = 0, gain = 0, delay = 0, ppm = 0;
};

// Left channel against a sine, leaving out the first and last 100 ms: the exact one for the SNR,
// the best fit (frequency from the zero crossings, then amplitude and phase) for the SINAD.
Quality measure(const Samples& out, int rate)
{
    const double full = Amplitude * 32767.0;
    const std::size_t frames = out.size() / 2;
    const std::size_t skip = std::size_t(rate / 10);
    Quality q;

    const double w = 2.0 * std::numbers::pi * Frequency / rate;
    double signal = 0, error = 0, firstSignal = 0, firstError = 0;
    for (std::size_t n = skip; n + skip < frames; ++n) {
        double ref = full * std::sin(w * double(n));
        signal += ref * ref;
        error += (out[2 * n] - ref) * (out[2 * n] - ref);
        if (n < skip + std::size_t(rate)) {
            firstSignal += ref * ref;
            firstError += (out[2 * n] - ref) * (out[2 * n] - ref);
        }
    }
    q.snr = 10.0 * std::log10(signal / error);
    q.snrFirstSecond = 10.0 * std::log10(firstSignal / firstError);

    Samples left = audio_test::channel(out, 2, 0);
    const double measured = audio_test::zeroCrossingFrequency(left, rate);
    q.ppm = (measured / Frequency - 1.0) * 1e6;
    const double wm = 2.0 * std::numbers::pi * measured / rate;
    // Fitted one second at a time, so that the small error of the frequency estimate does not add
    // up over the minute.
    double fitted = 0, residual = 0, amplitude = 0;
    int windows = 0;
    for (std::size_t begin = skip; begin + std::size_t(rate) + skip <= frames; begin += std::size_t(rate)) {
        const std::size_t end = begin + std::size_t(rate);
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (std::size_t n = begin; n < end; ++n) {
            double s = std::sin(wm * double(n)), c = std::cos(wm * double(n)), y = left[n];
            ss += s * s;
            sc += s * c;
            cc += c * c;
            ys += y * s;
            yc += y * c;
        }
        // Least squares y = a sin + b cos.
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det;
        const double b = (yc * ss - ys * sc) / det;
        for (std::size_t n = begin; n < end; ++n) {
            double f = a * std::sin(wm * double(n)) + b * std::cos(wm * double(n));
            fitted += f * f;
            residual += (left[n] - f) * (left[n] - f);
        }
        if (windows == 0)
            q.delay = -std::atan2(b, a) / wm; // a sin(wn) + b cos(wn) = g sin(w(n - delay))
        amplitude += std::hypot(a, b);
        ++windows;
    }
    q.sinad = 10.0 * std::log10(fitted / residual);
    q.gain = amplitude / windows / full;
    return q;
}

void report(benchmark::State& state, const Samples& out, int to)
{
    Quality q = measure(out, to);
    state.counters["x_realtime"] =
        benchmark::Counter(double(Seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["snr_db"] = q.snr;
    state.counters["snr_1s_db"] = q.snrFirstSecond;
    state.counters["sinad_db"] = q.sinad;
    state.counters["gain"] = q.gain;
    state.counters["delay"] = q.delay;
    state.counters["freq_ppm"] = q.ppm;
}

void kernel(benchmark::State& state, int quality, int from, int to)
{
    const Samples& in = input(from);
    Samples out;
    for (auto _ : state) {
        out = convertWithKernel(quality, from, to, in, state);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out, to);
}

void swresample(benchmark::State& state, int from, int to)
{
    const Samples& in = input(from);
    Samples out;
    for (auto _ : state) {
        out = convertWithSwr(from, to, in);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out, to);
}

} // namespace

BENCHMARK_CAPTURE(kernel, linear_44100_to_48000, AudioResampleFilter::Linear, 44100, 48000);
BENCHMARK_CAPTURE(kernel, small_kaiser_44100_to_48000, AudioResampleFilter::SmallKaiser, 44100, 48000);
BENCHMARK_CAPTURE(kernel, large_kaiser_44100_to_48000, AudioResampleFilter::LargeKaiser, 44100, 48000);
BENCHMARK_CAPTURE(swresample, default_44100_to_48000, 44100, 48000);
BENCHMARK_CAPTURE(kernel, linear_48000_to_44100, AudioResampleFilter::Linear, 48000, 44100);
BENCHMARK_CAPTURE(kernel, small_kaiser_48000_to_44100, AudioResampleFilter::SmallKaiser, 48000, 44100);
BENCHMARK_CAPTURE(kernel, large_kaiser_48000_to_44100, AudioResampleFilter::LargeKaiser, 48000, 44100);
BENCHMARK_CAPTURE(swresample, default_48000_to_44100, 48000, 44100);

BENCHMARK_MAIN();
