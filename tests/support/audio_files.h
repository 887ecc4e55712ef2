#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace audio_test {

// Song files for tests and benchmarks, made with the ffmpeg command-line tool.
struct SongFile
{
    int rate = 44100;
    std::string layout = "stereo"; // an FFmpeg channel layout name: "mono", "stereo", "5.1", ...
    double seconds = 2.0;
    // A tone per channel: channel c plays frequency * (c + 1), so that channels can be told
    // apart after a mix; at 0.4 of full scale.
    double frequency = 440.0;
    // Encoder and format options, for example {"-c:a", "libmp3lame", "-b:a", "192k"}. The file
    // name's extension picks the container.
    std::vector<std::string> codec;
    // Adds a small test-picture video stream, mapped before the audio.
    bool videoFirst = false;
    // Written as through a pipe, which cannot be sought back in (the codec options must name the
    // format, e.g. {"-c:a", "flac", "-f", "flac"}): a FLAC header then counts no samples, and the
    // file states no length.
    bool piped = false;
};

// A schedule of binaural tones as such programs save it (43 bytes): FFmpeg takes it, under any
// name, for a script it makes sound of, without end.
inline constexpr const char* toneSchedule = "alpha: 440+10/50\nNOW alpha\n+00:10:00 alpha\n";

// A game-music track of a console's sound chip (VGM, 74 bytes): one tone for a second, looping
// back to its start for ever. FFmpeg takes it, under any name, for a track its game-music
// player (libgme) plays, which states no length and plays the loop for hours.
std::string loopingGameMusic();
// A tracker module (ProTracker's M.K., about 2 KB): one pattern playing a looped sample. FFmpeg
// takes it, under any name, for a module its tracker player (libopenmpt) plays.
std::string trackerModule();

// Runs ffmpeg with the arguments (no shell); true when it exits with status 0.
bool runFfmpeg(const std::vector<std::string>& arguments);
// Makes the song file; false when ffmpeg failed.
bool makeSong(const std::filesystem::path& path, const SongFile& song);
// What ffmpeg itself decodes from a file, as interleaved 16-bit samples at the given channel
// count and, when `rate` is not 0, resampled to that rate.
std::vector<std::int16_t> ffmpegDecode(const std::filesystem::path& path, int channels, int rate = 0);
// Cuts a file to the first `fraction` of its bytes.
void truncateFile(const std::filesystem::path& path, double fraction);
// Makes a WAV file (as ffmpeg writes it: the format chunk first) claim another sample rate in
// its header, as a forged file does; the samples stay. False when the file is no such WAV.
bool forgeWaveRate(const std::filesystem::path& path, std::uint32_t rate);

// A stereo song `ms` long at `rate` that FFmpeg decodes but can move neither by time nor by byte:
// an AFC file (ADPCM in blocks of 16 samples, each channel's a byte of scale and predictor, then
// 16 nibbles). Every frame tells where it is: its left sample counts the song's frames by
// unmovableStep from 1 (up to full scale, 5.4 s at 48 kHz), its right one is unmovableLevel.
inline constexpr std::int16_t unmovableLevel = 1024;
inline constexpr int unmovableStep = 8;
void writeUnmovableSong(const std::filesystem::path& path, int rate, std::int64_t ms);
// The same kind of song as a Shorten file (writeShorten) under any name, for any length: past full
// scale the left sample counts from 1 again, and the right one goes up by one.
void writeUnmovableShorten(const std::filesystem::path& path, int rate, std::int64_t ms);
// The song's frame that a frame of such a song holds (the first of the unmovableStep its left
// sample counts); -1 for any other frame.
inline std::int64_t unmovableFrame(std::int16_t left, std::int16_t right)
{
    constexpr int laps = 64;
    if (right < unmovableLevel || right >= unmovableLevel + laps || left <= 0)
        return -1;
    return (std::int64_t(right - unmovableLevel) * 32767 + left - 1) * unmovableStep;
}

// A Shorten file of the interleaved 16-bit samples, lossless, with a WAV header inside as
// Shorten keeps one: FFmpeg decodes it (telling it by its contents, whatever its name) but can
// move it neither by time nor by byte, and states no length for it. False when it could not be
// written.
bool writeShorten(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int channels,
                  int rate);

// Rates to forge into a WAV header, each with whether a graph is still built for the file: the
// highest rate FFmpeg's own decoders give, and ones above it.
struct ForgedRate
{
    std::uint32_t rate;
    bool built;
};
inline constexpr ForgedRate forgedRates[] = {{768000, true}, {768001, false}, {200000000, false}, {2147483647, false}};

} // namespace audio_test
