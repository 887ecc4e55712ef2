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
        double v = amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * double(f) / rate);
        auto s = static_cast<std::int16_t>(std::lround(v));
        for (int c = 0; c < channels; ++c)
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = s;
    }
    return out;
}

std::vector<std::int16_t> ramp(int channels, std::size_t frames)
{
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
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
            double t = double(i - 1) + double(-mono[i - 1]) / double(mono[i] - mono[i - 1]);
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    if (crossings == 0)
        return 0.0;
    return crossings * double(rate) / (last - first);
}

int maxDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b)
{
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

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
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

} // namespace audio_test
