#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace audio_test {

// Interleaved frames of a sine on every channel; amplitude as a fraction of full scale.
std::vector<std::int16_t> sine(int rate, int channels, std::size_t frames, double frequency,
                               double amplitude);
// A short piece of generated music: a plucked lead with harmonics, a bass line, a two-note
// pad and a noise hi-hat, the notes changing several times a second. Every channel carries the
// same mix. Different seeds give unrelated pieces; the same seed gives the same samples.
std::vector<std::int16_t> music(int rate, int channels, std::size_t frames, unsigned seed = 1);
// Independent white noise on every channel spanning the whole 16-bit range, so that filters
// reach their rounding and clipping limits. The same seed gives the same samples.
std::vector<std::int16_t> fullScaleNoise(int channels, std::size_t frames, unsigned seed = 1);
// Frame f, channel c holds (f * channels + c) wrapped to 16 bits: every sample tells its place.
std::vector<std::int16_t> ramp(int channels, std::size_t frames);
// One channel of interleaved samples.
std::vector<std::int16_t> channel(const std::vector<std::int16_t>& samples, int channels, int index);
// The frequency of a signal by counting rising zero crossings over the samples given.
double zeroCrossingFrequency(const std::vector<std::int16_t>& mono, int rate);
// The largest difference between samples at the same place, over the shorter of the two.
int maxDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b);
// Writes raw 16-bit samples in machine order.
void writeRaw(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> readRaw(const std::filesystem::path& path);

} // namespace audio_test
