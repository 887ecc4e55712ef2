// Fingerprint computation, run as a whole program (not through the benchmark library's loop).
//
// Speed: a 5-minute song (generated music, 44100 Hz stereo, MP3 at 192 kbit/s) fingerprinted by
// fingerprintFile, against `fpcalc -length 300` on the same file in the same run. Both run as
// whole processes (start-up, decoding, planning) in turn; the figures are CPU seconds (user +
// system), medians of the runs.
//
// Robustness: the bit error rate between the fingerprint of 30 s of generated music and the
// fingerprint of the same music after a change, at the best alignment within +-16 windows:
// MP3 at 64 and 128 kbit/s, 22050 Hz and back, -6 dB, +3 dB (clipped), the ALSA capture path (11025 Hz mono recorded
// through PortAudio from the ALSA file device), and an unrelated piece.
//
// Usage: fingerprint_bench [--quick] [--baseline OTHER]
//   --quick: a 60-second song for the speed figure
//   --baseline OTHER: another build of this program (e.g. of an earlier commit) fingerprints the
//   song in the same rounds, for a before / after figure from one run; its bytes are compared.

#include "media/fingerprint/fingerprint_graph.h"
#include "media/recorder/audio_recorder.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Words = std::vector<std::uint32_t>;

Words words_of(const std::uint8_t* data, std::size_t bytes)
{
    Words w(bytes / 4);
    if (bytes != 0)
        std::memcpy(w.data(), data, w.size() * 4);
    return w;
}

void keep(const std::uint8_t* data, std::size_t bytes, void* user)
{
    *static_cast<Words*>(user) = words_of(data, bytes);
}

Words of_file(const std::string& path)
{
    Words w;
    fingerprintFile(path, keep, &w);
    return w;
}

Words of_raw(const std::string& path, int rate, int channels)
{
    Words w;
    fingerprintRawFile(path, rate, channels, false, keep, &w);
    return w;
}

// The lowest bit error rate over relative shifts of up to 16 windows (encoders add delay).
double bit_error_rate(const Words& a, const Words& b)
{
    double best = 1.0;
    for (int shift = -16; shift <= 16; ++shift) {
        std::size_t errors = 0, bits = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            long j = static_cast<long>(i) + shift;
            if (j < 0 || j >= static_cast<long>(b.size()))
                continue;
            errors += static_cast<std::size_t>(__builtin_popcount(a[i] ^ b[static_cast<std::size_t>(j)]));
            bits += 32;
        }
        if (bits > 32 * 100)
            best = std::min(best, double(errors) / double(bits));
    }
    return best;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double children_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

bool ffmpeg(const std::vector<std::string>& args)
{
    return audio_test::runFfmpeg(args);
}

// The child of the capture path: records the default input (the ALSA file device) until the
// clip has arrived, then cuts the recording to the clip's length.
int capture(const std::filesystem::path& home)
{
    setenv("HOME", home.c_str(), 1);
    auto& recorder = core2::recorder_manager::instance();
    recorder.select_recorder(core2::recorder_manager::portaudio_type);
    const auto clip = home / "in.raw";
    const auto out = home / "mic.raw";
    if (!recorder.start(out))
        return 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::filesystem::file_size(out, ec) < std::filesystem::file_size(clip) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder.stop();
    if (std::filesystem::file_size(out, ec) < std::filesystem::file_size(clip))
        return 1;
    std::filesystem::resize_file(out, std::filesystem::file_size(clip));
    return 0;
}

bool capture_through_alsa(const std::filesystem::path& home, const std::string& self)
{
    std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \""
                                      << (home / "out.raw").string() << "\"\n  infile \""
                                      << (home / "in.raw").string() << "\"\n  format \"raw\"\n}\n";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("JACK_NO_START_SERVER=1");
    return tavrolinde_test::run_child_process(self, {"--capture", home.string()}, (home / "capture.log").string(),
                                              &env);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--capture") == 0)
        return capture(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--fingerprint") == 0) {
        Words w = of_file(argv[2]);
        tavrolinde_test::write_file(argv[3], std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4));
        return w.empty() ? 1 : 0;
    }
    bool quick = false;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
            baseline = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--baseline OTHER]\n", argv[0]);
            return 2;
        }
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    tavrolinde_test::temp_dir dir;

    // ---- speed ----
    const int seconds = quick ? 60 : 300;
    audio_test::writeRaw(dir.file("long.raw"), audio_test::music(44100, 2, 44100u * seconds, 11));
    if (!ffmpeg({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", dir.file("long.raw"), "-c:a", "libmp3lame", "-b:a",
                 "192k", dir.file("long.mp3")})) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    // Each side as a whole process (start-up, decoding, planning, analysis), run in turn so that
    // a busy machine weighs on both alike; the figures are medians of the runs.
    const int rounds = quick ? 3 : 7;
    std::vector<double> ours_cpu, fpcalc_cpu, baseline_cpu;
    bool fp_ok = false;
    for (int run = 0; run < rounds; ++run) {
        double c0 = children_cpu_seconds();
        tavrolinde_test::run_child_process(self, {"--fingerprint", dir.file("long.mp3"), dir.file("ours.bin")},
                                           "/dev/null");
        ours_cpu.push_back(children_cpu_seconds() - c0);

        if (!baseline.empty()) {
            double b0 = children_cpu_seconds();
            tavrolinde_test::run_child_process(
                baseline, {"--fingerprint", dir.file("long.mp3"), dir.file("baseline.bin")}, "/dev/null");
            baseline_cpu.push_back(children_cpu_seconds() - b0);
        }

        double f0 = children_cpu_seconds();
        tavrolinde_test::run_child_process("fpcalc", {"-length", std::to_string(seconds), dir.file("long.mp3")},
                                           dir.file("fpcalc.txt"));
        fpcalc_cpu.push_back(children_cpu_seconds() - f0);
        // fpcalc of this version exits with 3 after reporting the end of the file as a decoding
        // error; what counts is that it printed a fingerprint.
        std::ifstream fpcalc_output(dir.file("fpcalc.txt"));
        std::string text((std::istreambuf_iterator<char>(fpcalc_output)), std::istreambuf_iterator<char>());
        fp_ok = text.find("FINGERPRINT=") != std::string::npos;
    }
    const std::string ours_bytes = tavrolinde_test::read_file(dir.file("ours.bin"));
    const double ours = median(ours_cpu), theirs = median(fpcalc_cpu);

    std::printf("Fingerprinting speed, %d s song (MP3 192 kbit/s, 44100 Hz stereo), whole-process CPU, "
                "median of %d alternating runs\n",
                seconds, rounds);
    std::printf("  %-22s %10s %16s\n", "", "cpu s", "audio s / cpu s");
    std::printf("  %-22s %10.3f %16.1f   (%zu sub-fingerprints)\n", "fingerprintFile", ours, seconds / ours,
                ours_bytes.size() / 4);
    if (fp_ok)
        std::printf("  %-22s %10.3f %16.1f   (ours %.2fx)\n", "fpcalc -length", theirs, seconds / theirs,
                    ours / theirs);
    else
        std::printf("  fpcalc did not run (libchromaprint-tools missing?)\n");
    if (!baseline.empty()) {
        const std::string baseline_bytes = tavrolinde_test::read_file(dir.file("baseline.bin"));
        const double before = median(baseline_cpu);
        std::printf("  %-22s %10.3f %16.1f   (%.2fx fpcalc; same bytes as ours: %s)\n", "baseline", before,
                    seconds / before, before / theirs, baseline_bytes == ours_bytes ? "yes" : "NO");
    }
    std::printf("  runs: ours");
    for (double x : ours_cpu)
        std::printf(" %.3f", x);
    std::printf(", fpcalc");
    for (double x : fpcalc_cpu)
        std::printf(" %.3f", x);
    if (!baseline.empty()) {
        std::printf(", baseline");
        for (double x : baseline_cpu)
            std::printf(" %.3f", x);
    }
    std::printf("\n");

    // ---- robustness ----
    audio_test::writeRaw(dir.file("piece.raw"), audio_test::music(44100, 2, 44100u * 30, 5));
    audio_test::writeRaw(dir.file("other.raw"), audio_test::music(44100, 2, 44100u * 30, 6));
    auto in = [&](const std::string& raw) {
        return std::vector<std::string>{"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", dir.file(raw)};
    };
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::filesystem::create_directories(dir.path() / "mic");
    bool made = ffmpeg(with(in("piece.raw"), {dir.file("piece.wav")})) &&
                ffmpeg(with(in("other.raw"), {dir.file("other.wav")})) &&
                ffmpeg(with(in("piece.raw"), {"-c:a", "libmp3lame", "-b:a", "128k", dir.file("piece.mp3")})) &&
                ffmpeg(with(in("piece.raw"), {"-c:a", "libmp3lame", "-b:a", "64k", dir.file("piece64.mp3")})) &&
                ffmpeg({"-i", dir.file("piece.wav"), "-af", "volume=3dB", dir.file("loud.wav")}) &&
                ffmpeg({"-i", dir.file("piece.wav"), "-ar", "22050", dir.file("piece22.wav")}) &&
                ffmpeg({"-i", dir.file("piece22.wav"), "-ar", "44100", dir.file("piece22back.wav")}) &&
                ffmpeg({"-i", dir.file("piece.wav"), "-af", "volume=-6dB", dir.file("quiet.wav")}) &&
                ffmpeg({"-i", dir.file("piece.wav"), "-ar", "11025", "-ac", "1", "-f", "s16le", dir.file("mic/in.raw")});
    if (!made) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    const Words reference = of_file(dir.file("piece.wav"));
    std::printf("\nRobustness: bit error rate against 30 s of generated music (%zu sub-fingerprints)\n",
                reference.size());
    auto row = [&](const char* name, const Words& w) {
        if (w.empty())
            std::printf("  %-34s %s\n", name, "no fingerprint");
        else
            std::printf("  %-34s %6.1f %%\n", name, 100.0 * bit_error_rate(reference, w));
    };
    row("MP3 64 kbit/s", of_file(dir.file("piece64.mp3")));
    row("MP3 128 kbit/s", of_file(dir.file("piece.mp3")));
    row("22050 Hz and back", of_file(dir.file("piece22back.wav")));
    row("volume -6 dB", of_file(dir.file("quiet.wav")));
    row("volume +3 dB, clipped", of_file(dir.file("loud.wav")));
    if (std::filesystem::exists(dir.file("mic/in.raw")) && capture_through_alsa(dir.path() / "mic", self))
        row("ALSA capture (11025 Hz mono)", of_raw(dir.file("mic/mic.raw"), 11025, 1));
    else
        std::printf("  %-34s %s\n", "ALSA capture (11025 Hz mono)", "capture failed");
    row("unrelated piece", of_file(dir.file("other.wav")));
    return 0;
}
