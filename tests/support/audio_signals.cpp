/*
 * Builds 16-bit test signals and measures recordings. The generators fill a vector of frames times
 * channels from their arguments alone, so a test can rebuild the expected samples at will. The
 * frequency and tone measurements take a single channel, which channel() cuts out of interleaved
 * samples, and work from rising zero crossings: a sample below zero followed by one at or above
 * it. Raw files hold bare samples without a header, so the reader has to know rate and channel
 * count.
 */
#include "support/audio_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>

namespace audio_test {

std::vector<std::int16_t> sine(int rate, int channels, std::size_t frames, double frequency, double amplitude)
{
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        // The phase comes from the frame number and not from a running sum, so rounding does not
        // build up over a long signal. Nothing clamps the result: amplitude has to stay within
        // 1.0, where the peak is 32767.
        double v = amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * double(f) / rate);
        auto s = static_cast<std::int16_t>(std::lround(v));
        for (int c = 0; c < channels; ++c)
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = s;
    }
    return out;
}

std::vector<std::int16_t> music(int rate, int channels, std::size_t frames, unsigned seed)
{
    std::uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // A minor scale over three octaves, as semitone steps from A2.
    const int scale[] = {0, 2, 3, 5, 7, 8, 10, 12, 14, 15, 17, 19, 20, 22, 24, 26, 27, 29, 31, 32, 34, 36};
    auto pitch = [](int semitones) { return 110.0 * std::pow(2.0, semitones / 12.0); };
    const double beat = 0.125 + double(next() % 3) * 0.0625; // the lead's note length, seeded
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    double lead = 0, bass = 0, pad1 = 0, pad2 = 0;
    double leadPhase = 0, bassPhase = 0, pad1Phase = 0, pad2Phase = 0;
    std::size_t leadStart = 0, bassStart = 0;
    std::size_t leadLength = 1, bassLength = 1;
    std::uint32_t noise = seed + 1;
    for (std::size_t f = 0; f < frames; ++f) {
        // The test for frame 0 forces the first note, since the initial length of 1 has not run
        // out there. At 48000 Hz and a beat of 0.125 a lead note lasts 6000 or 12000 frames.
        if (f - leadStart >= leadLength || f == 0) {
            leadStart = f;
            leadLength = static_cast<std::size_t>(beat * rate * (1 + next() % 2));
            lead = pitch(12 + scale[next() % 22]);
        }
        if (f - bassStart >= bassLength || f == 0) {
            bassStart = f;
            bassLength = static_cast<std::size_t>(beat * 4 * rate);
            int root = scale[next() % 8];
            bass = pitch(root);
            pad1 = pitch(12 + root + 3);
            pad2 = pitch(12 + root + 7);
        }
        double t = double(f - leadStart) / rate;
        double tb = double(f - bassStart) / rate;
        // Phases are summed up frame by frame, so a new pitch changes the slope of the wave and
        // not its position; computing them from f would make it jump at a note change.
        leadPhase += 2 * std::numbers::pi * lead / rate;
        bassPhase += 2 * std::numbers::pi * bass / rate;
        pad1Phase += 2 * std::numbers::pi * pad1 / rate;
        pad2Phase += 2 * std::numbers::pi * pad2 / rate;
        double leadEnv = std::exp(-6.0 * t);
        double v = 0.35 * leadEnv *
                   (std::sin(leadPhase) + 0.5 * std::sin(2 * leadPhase) + 0.25 * std::sin(3 * leadPhase));
        v += 0.25 * std::exp(-1.5 * tb) * std::sin(bassPhase);
        v += 0.08 * (std::sin(pad1Phase) + std::sin(pad2Phase));
        double hat = std::fmod(double(f) / rate, beat * 2);
        if (hat < 0.03) {
            noise = noise * 1103515245u + 12345u;
            v += 0.1 * std::exp(-hat * 150) * (double((noise >> 16) & 0x7fff) / 16384.0 - 1.0);
        }
        // The parts could add up to 0.35 * 1.75 + 0.25 + 0.16 + 0.1 = 1.12 at worst, hence the
        // clamp before narrowing.
        auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 26000.0));
        for (int c = 0; c < channels; ++c)
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = s;
    }
    return out;
}

std::vector<std::int16_t> fullScaleNoise(int channels, std::size_t frames, unsigned seed)
{
    std::uint32_t state = seed * 2654435761u + 1u;
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    for (auto& sample : out) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(state >> 16);
    }
    return out;
}

std::vector<std::int16_t> ramp(int channels, std::size_t frames)
{
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    // Going through the unsigned type wraps by 65536: index 32768 becomes -32768 and index 65536
    // is 0 again.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
    return out;
}

std::vector<std::int16_t> channel(const std::vector<std::int16_t>& samples, int channels, int index)
{
    std::vector<std::int16_t> out;
    for (std::size_t i = static_cast<std::size_t>(index); i < samples.size();
         i += static_cast<std::size_t>(channels))
        out.push_back(samples[i]);
    return out;
}

double zeroCrossingFrequency(const std::vector<std::int16_t>& mono, int rate)
{
    // Interpolated crossing times, so that the estimate is not limited to whole samples.
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            // A straight line between the two samples: -100 then 300 crosses a quarter of the way,
            // at i - 1 + 0.25. The divisor cannot be zero, as the first sample is negative and the
            // second is not.
            double t = double(i - 1) + double(-mono[i - 1]) / double(mono[i] - mono[i - 1]);
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    // The first crossing just opens the span, so the count is of whole periods between first and
    // last: one period of 48 samples at 48000 Hz gives 1000. Fewer than two crossings give 0.
    if (crossings == 0)
        return 0.0;
    return crossings * double(rate) / (last - first);
}

std::vector<HeardTone> heardTones(const std::vector<std::int16_t>& mono, int rate,
                                  const std::vector<double>& frequencies, int threshold)
{
    constexpr int none = -1;
    std::vector<int> owner(mono.size(), none);
    std::vector<HeardTone> tones;
    for (double f : frequencies)
        tones.push_back({.frequency = f});
    auto loud = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (std::abs(int(mono[i])) > threshold)
                return true;
        return false;
    };
    std::size_t cycle = 0;
    bool started = false;
    for (std::size_t i = 1; i < mono.size(); ++i) {
        if (!(mono[i - 1] < 0 && mono[i] >= 0))
            continue;
        if (started && loud(cycle, i)) {
            const double length = double(i - cycle);
            for (std::size_t t = 0; t < tones.size(); ++t) {
                const double period = rate / tones[t].frequency;
                // For 1000 Hz at a rate of 48000 the period is 48, so cycles of 44 to 52 samples
                // pass. Where two tones would both fit, the one listed first takes the cycle.
                if (std::abs(length - period) <= period / 10) {
                    std::fill(owner.begin() + std::ptrdiff_t(cycle), owner.begin() + std::ptrdiff_t(i), int(t));
                    break;
                }
            }
        }
        cycle = i;
        started = true;
    }
    for (std::size_t t = 0; t < tones.size(); ++t) {
        HeardTone& tone = tones[t];
        auto begin = std::find(owner.begin(), owner.end(), int(t));
        if (begin == owner.end())
            continue;
        auto last = std::find(owner.rbegin(), owner.rend(), int(t));
        tone.first = std::size_t(begin - owner.begin());
        // The distance from the back becomes one past the last owned sample: with 100 samples and
        // the last owned at 79 it is 20, so end is 80.
        tone.end = mono.size() - std::size_t(last - owner.rbegin());
        tone.samples = std::size_t(std::count(owner.begin(), owner.end(), int(t)));
        // The part cycles at the tone's start and end: up to a period of loud samples that
        // belong to no other tone.
        const auto reach = std::size_t(std::ceil(rate / tone.frequency * 1.1));
        std::size_t from = tone.first;
        // An eighth of the threshold is enough here, because a part cycle may hold just the quiet
        // samples near a crossing. from moves to the farthest such sample, so quieter ones between
        // it and the tone count as well.
        for (std::size_t i = tone.first; i > 0 && tone.first - i < reach && owner[i - 1] == none; --i)
            if (std::abs(int(mono[i - 1])) > threshold / 8)
                from = i - 1;
        std::size_t to = tone.end;
        for (std::size_t i = tone.end; i < mono.size() && i - tone.end < reach && owner[i] == none; ++i)
            if (std::abs(int(mono[i])) > threshold / 8)
                to = i + 1;
        tone.samples += (tone.first - from) + (to - tone.end);
        tone.first = from;
        tone.end = to;
    }
    return tones;
}

int maxDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b)
{
    int worst = 0;
    // Widened to int, since two samples can lie 65535 apart. An empty input gives 0, so lengths
    // need a check of their own.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Creates or empties the file even when there are no samples; write errors are not reported. The
// stream closes on return, so the file can be read straight after.
void writeRaw(const std::filesystem::path& path, const std::vector<std::int16_t>& samples)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

std::vector<std::int16_t> readRaw(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty, and the division drops an odd last byte.
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

} // namespace audio_test
