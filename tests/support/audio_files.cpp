#include "support/audio_files.h"

#include "support/audio_signals.h"
#include "support/child_process.h"
#include "support/file_bytes.h"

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

} // namespace audio_test
