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
// Where each of several steady tones is heard in one channel of a recording. A cycle (one rising
// zero crossing to the next) louder than `threshold` whose length is within a tenth of a tone's
// period belongs to that tone; so does a loud part cycle before its first and after its last one
// that no other tone holds (a song starts and ends inside a cycle). `samples` counts the tone's
// samples, `first` and `end` bound them: a silence inside the tone (a sound server that ran
// dry) adds to the span but not to the count, less a cycle or so at its sides.
struct HeardTone
{
    double frequency = 0.0;
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t samples = 0;
};
std::vector<HeardTone> heardTones(const std::vector<std::int16_t>& mono, int rate,
                                  const std::vector<double>& frequencies, int threshold = 1000);
// The largest difference between samples at the same place, over the shorter of the two.
int maxDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b);
// Writes raw 16-bit samples in machine order.
void writeRaw(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> readRaw(const std::filesystem::path& path);

} // namespace audio_test
