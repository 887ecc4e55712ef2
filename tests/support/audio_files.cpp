#include "support/audio_files.h"

#include "support/audio_signals.h"
#include "support/child_process.h"
#include "support/file_bytes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace audio_test {

bool runFfmpeg(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return tavrolinde_test::run_child_process("ffmpeg", all, "/dev/null");
}

namespace {

int channelCount(const std::string& layout)
{
    if (layout == "mono")
        return 1;
    if (layout == "stereo")
        return 2;
    if (layout == "5.1" || layout == "5.1(side)")
        return 6;
    if (layout == "quad")
        return 4;
    return 2;
}

} // namespace

bool makeSong(const std::filesystem::path& path, const SongFile& song)
{
    std::ostringstream expression;
    for (int c = 0; c < channelCount(song.layout); ++c)
        expression << (c ? "|" : "") << "0.4*sin(2*PI*" << song.frequency * (c + 1) << "*t)";
    std::ostringstream source;
    source << "aevalsrc=" << expression.str() << ":s=" << song.rate << ":c=" << song.layout
           << ":d=" << song.seconds;
    std::vector<std::string> args;
    if (song.videoFirst) {
        std::ostringstream video;
        video << "testsrc=size=64x48:rate=5:duration=" << song.seconds;
        args = {"-f", "lavfi", "-i", video.str(), "-f", "lavfi", "-i", source.str(),
                "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4"};
    } else {
        args = {"-f", "lavfi", "-i", source.str()};
    }
    args.insert(args.end(), song.codec.begin(), song.codec.end());
    if (song.piped) {
        // Only errors are printed, and they fail the call: the output file gets the bytes alone.
        std::vector<std::string> all{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("pipe:1");
        return tavrolinde_test::run_child_process("ffmpeg", all, path.string());
    }
    args.push_back(path.string());
    return runFfmpeg(args);
}

std::vector<std::int16_t> ffmpegDecode(const std::filesystem::path& path, int channels, int rate)
{
    std::filesystem::path raw = path;
    raw += ".ffmpeg.raw";
    std::vector<std::string> args{"-i", path.string(), "-map", "0:a:0", "-f", "s16le", "-ac",
                                  std::to_string(channels)};
    if (rate > 0) {
        args.push_back("-ar");
        args.push_back(std::to_string(rate));
    }
    args.push_back(raw.string());
    if (!runFfmpeg(args))
        return {};
    auto samples = readRaw(raw);
    std::filesystem::remove(raw);
    return samples;
}

void truncateFile(const std::filesystem::path& path, double fraction)
{
    auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(std::floor(double(size) * fraction)));
}

bool forgeWaveRate(const std::filesystem::path& path, std::uint32_t rate)
{
    std::string bytes = tavrolinde_test::read_file(path);
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0)
        return false;
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + std::size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    const auto blockAlign = std::uint32_t(static_cast<unsigned char>(bytes[32])) |
                            std::uint32_t(static_cast<unsigned char>(bytes[33])) << 8;
    put(24, rate);
    put(28, rate * blockAlign); // the byte rate, wrapping as a forger's would
    tavrolinde_test::write_file(path, bytes);
    return true;
}

void writeUnmovableSong(const std::filesystem::path& path, int rate, std::int64_t ms)
{
    const auto samples = std::uint32_t(std::int64_t(rate) * ms / 1000);
    const std::uint32_t blocks = (samples + 15) / 16;
    std::string header;
    const auto be = [&header](std::uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            header.push_back(char((v >> (8 * i)) & 0xff));
    };
    be(blocks * 18, 4);
    be(samples, 4);
    be(std::uint32_t(rate), 2);
    header.append(22, '\0');
    // Left: a scale of 1 and the predictor that keeps the sample before, so each nibble adds to
    // it: a 1 every eighth frame. Right: a scale of 2^8 with no prediction, every nibble 4.
    static_assert(unmovableLevel == 4 << 8 && unmovableStep == 8);
    std::string block;
    block.push_back(char(0x01));
    for (int i = 0; i < 8; ++i)
        block.push_back(char(i % 4 == 0 ? 0x10 : 0x00));
    block.push_back(char(0x80));
    block.append(8, char(0x44));
    std::ofstream out(path, std::ios::binary);
    out << header;
    for (std::uint32_t b = 0; b < blocks; ++b)
        out << block;
}

void writeUnmovableShorten(const std::filesystem::path& path, int rate, std::int64_t ms)
{
    const auto frames = std::size_t(std::int64_t(rate) * ms / 1000);
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t count = f / unmovableStep;
        samples[2 * f] = std::int16_t(count % 32767 + 1);
        samples[2 * f + 1] = std::int16_t(unmovableLevel + count / 32767);
    }
    writeShorten(path, samples, 2, rate);
}

namespace {

// The bits of a Shorten stream, the first bit of each byte first.
class BitWriter
{
public:
    void bits(std::uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            current_ = std::uint8_t(current_ << 1 | ((value >> i) & 1));
            if (++filled_ == 8) {
                bytes_.push_back(char(current_));
                current_ = 0;
                filled_ = 0;
            }
        }
    }
    // Rice code: the high part in unary (zeros ended by a one), then the low `k` bits.
    void unsignedRice(std::uint32_t value, int k)
    {
        for (std::uint32_t q = value >> k; q > 0; --q)
            bits(0, 1);
        bits(1, 1);
        bits(value, k);
    }
    // A signed value folded to an unsigned one, then coded with k + 1 low bits.
    void signedRice(std::int32_t value, int k)
    {
        unsignedRice(value >= 0 ? std::uint32_t(value) << 1 : (std::uint32_t(-(value + 1)) << 1) | 1, k + 1);
    }
    // A number of the header: first the width of its low part.
    void number(std::uint32_t value)
    {
        int k = 0;
        while (k < 31 && (value >> k) > 1)
            ++k;
        unsignedRice(std::uint32_t(k), 2);
        unsignedRice(value, k);
    }
    const std::string& flushed()
    {
        if (filled_ > 0)
            bits(0, 8 - filled_);
        return bytes_;
    }

private:
    std::string bytes_;
    std::uint8_t current_ = 0;
    int filled_ = 0;
};

// The Rice parameter for the residuals: the low bits written (k + 1) about the size of their
// folded mean.
int riceParameter(const std::vector<std::int32_t>& residuals)
{
    std::uint64_t sum = 0;
    for (std::int32_t r : residuals)
        sum += r >= 0 ? std::uint64_t(r) << 1 : (std::uint64_t(-(std::int64_t(r) + 1)) << 1) | 1;
    const std::uint64_t mean = residuals.empty() ? 0 : sum / residuals.size();
    int bits = 0;
    while (bits < 16 && (mean >> bits) > 1)
        ++bits;
    return std::max(0, bits - 1);
}

} // namespace

namespace {

void putLittle(std::string& bytes, std::size_t at, std::uint32_t value, int size = 4)
{
    for (int i = 0; i < size; ++i)
        bytes[at + std::size_t(i)] = char((value >> (8 * i)) & 0xff);
}

void putBig16(std::string& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value & 0xff);
}

} // namespace

std::string loopingGameMusic()
{
    // The sound chip's commands: its first channel loud, a tone period, a second's wait (44,100
    // samples), the end; the loop goes back to the first command.
    const std::string commands = {'\x50', '\x90', '\x50', '\x8f', '\x50', '\x00', '\x61', '\x44', '\xac', '\x66'};
    std::string bytes(0x40, '\0');
    bytes.replace(0, 4, "Vgm ");
    putLittle(bytes, 0x04, std::uint32_t(0x40 + commands.size() - 4)); // to the end of the file
    putLittle(bytes, 0x08, 0x150);                                     // version 1.50
    putLittle(bytes, 0x0c, 3579545);                                   // the chip's clock
    putLittle(bytes, 0x18, 44100);                                     // samples in all
    putLittle(bytes, 0x1c, 0x40 - 0x1c);                               // the loop: the commands' start
    putLittle(bytes, 0x20, 44100);                                     // samples in the loop
    putLittle(bytes, 0x24, 60);                                        // frame rate
    putLittle(bytes, 0x28, 9, 2);                                      // noise feedback
    bytes[0x2a] = char(16);                                            // shift register width
    putLittle(bytes, 0x34, 0x40 - 0x34);                               // the commands' start
    return bytes + commands;
}

std::string trackerModule()
{
    std::string bytes = "tone";
    bytes.resize(20, '\0');
    // 31 sample headers of 30 bytes: the first 32 bytes long and looped whole, the others empty.
    for (int i = 0; i < 31; ++i) {
        std::string sample(30, '\0');
        if (i == 0) {
            sample.replace(0, 4, "tone");
            putBig16(sample, 22, 16); // length in words
            sample[25] = char(64);    // volume
            putBig16(sample, 28, 16); // loop length in words
        } else {
            putBig16(sample, 28, 1);
        }
        bytes += sample;
    }
    // One pattern in the order, then the order's other 127 entries, and the mark of four channels.
    bytes += '\x01';
    bytes += '\x7f';
    bytes += std::string(128, '\0');
    bytes += "M.K.";
    // The pattern: 64 rows of 4 channels; the first row plays the sample at C-2 (period 428).
    std::string pattern(64 * 4 * 4, '\0');
    pattern[0] = char(428 >> 8);
    pattern[1] = char(428 & 0xff);
    pattern[2] = char(1 << 4);
    bytes += pattern;
    // The sample: a square wave.
    bytes += std::string(2, '\0');
    for (int i = 0; i < 15; ++i)
        bytes += std::string{'\x40', '\xc0'};
    return bytes;
}

bool writeShorten(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int channels,
                  int rate)
{
    // Command codes and the widths of the fields they are written with.
    constexpr std::uint32_t blockSizeCommand = 5, diff1 = 1, quit = 4, verbatim = 9;
    constexpr int commandWidth = 2, energyWidth = 3, verbatimSizeWidth = 5, verbatimByteWidth = 8;
    constexpr std::uint32_t signed16LittleEndian = 5;
    constexpr std::size_t blockSize = 256;
    if (channels <= 0 || samples.size() % std::size_t(channels) != 0)
        return false;
    const std::size_t frames = samples.size() / std::size_t(channels);

    BitWriter out;
    out.number(signed16LittleEndian);
    out.number(std::uint32_t(channels));
    out.number(blockSize);
    out.number(0); // no LPC
    out.number(0); // no running mean
    out.number(0); // no bytes skipped
    // The WAV header the samples came with.
    std::string wave;
    const auto le = [&wave](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            wave.push_back(char((v >> (8 * i)) & 0xff));
    };
    const auto dataBytes = std::uint32_t(samples.size() * 2);
    wave += "RIFF";
    le(36 + dataBytes, 4);
    wave += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(std::uint32_t(channels), 2);
    le(std::uint32_t(rate), 4);
    le(std::uint32_t(rate * channels * 2), 4);
    le(std::uint32_t(channels * 2), 2);
    le(16, 2);
    wave += "data";
    le(dataBytes, 4);
    out.unsignedRice(verbatim, commandWidth);
    out.unsignedRice(std::uint32_t(wave.size()), verbatimSizeWidth);
    for (char c : wave)
        out.unsignedRice(static_cast<unsigned char>(c), verbatimByteWidth);

    // Each block of each channel as differences from the sample before.
    std::vector<std::int32_t> last(std::size_t(channels), 0);
    std::vector<std::int32_t> residuals;
    std::size_t size = blockSize;
    for (std::size_t at = 0; at < frames; at += size) {
        if (frames - at < size) {
            size = frames - at;
            out.unsignedRice(blockSizeCommand, commandWidth);
            out.number(std::uint32_t(size));
        }
        for (int c = 0; c < channels; ++c) {
            residuals.clear();
            for (std::size_t f = at; f < at + size; ++f) {
                const std::int32_t sample = samples[f * std::size_t(channels) + std::size_t(c)];
                residuals.push_back(sample - last[std::size_t(c)]);
                last[std::size_t(c)] = sample;
            }
            const int best = riceParameter(residuals);
            out.unsignedRice(diff1, commandWidth);
            out.unsignedRice(std::uint32_t(best), energyWidth);
            for (std::int32_t r : residuals)
                out.signedRice(r, best);
        }
    }
    out.unsignedRice(quit, commandWidth);

    std::ofstream file(path, std::ios::binary);
    file << "ajkg" << char(2) << out.flushed();
    return bool(file);
}

} // namespace audio_test
