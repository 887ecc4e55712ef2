// What the benchmarks of the song change as heard share: child processes, a PulseAudio server
// of the bench's own whose null sink's monitor is recorded, tone songs listed in a library of the
// bench's own, and the cycles of a recording. Only the player's public interface, its sources and
// the tests' library fixture are used, so that the benches build in earlier trees too.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/player/action_log.h"
#include "core/player/music_player.h"
#include "core/player/music_source.h"
#include "support/library_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sound_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int rate = 48000;
// A cycle of a tone peaks above this; a sample of silence stays at or below `quiet`.
constexpr int loud = 1000;
constexpr int quiet = 200;

inline double ms(std::size_t samples)
{
    return 1000.0 * double(samples) / rate;
}

inline bool poll_until(const std::function<bool()>& done, Clock::duration bound, Clock::duration step = 2ms)
{
    const auto until = Clock::now() + bound;
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// ---- Child processes ----------------------------------------------------------------------

// Starts the program (found on PATH) with its output to the log (its standard output to `out`
// instead, when given); it is killed if the bench's main thread ends first. -1 when it could not
// be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log, int out_to = -1)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0)
        ::dup2(in, 0);
    if (out >= 0) {
        ::dup2(out_to >= 0 ? out_to : out, 1);
        ::dup2(out, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Waits for the child's end within the bound; its exit status, or nullopt while it runs on.
inline std::optional<int> wait_child(pid_t pid, Clock::duration bound)
{
    int status = 0;
    std::optional<int> result;
    poll_until(
        [&] {
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (got < 0)
                result = -1;
            return result.has_value();
        },
        bound, 5ms);
    return result;
}

// Asks the child to end with the signal, then kills it when it has not within the bound.
inline void stop_child(pid_t& pid, int signal, Clock::duration bound)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    if (!wait_child(pid, bound)) {
        std::printf("  (pid %d did not end on signal %d: killed)\n", int(pid), signal);
        ::kill(pid, SIGKILL);
        wait_child(pid, 5s);
    }
    pid = -1;
}

// Runs the program to its end within the bound; true when it exited with status 0.
inline bool run(const std::vector<std::string>& args, const std::string& log, Clock::duration bound)
{
    pid_t pid = spawn(args, log);
    if (pid <= 0)
        return false;
    if (const std::optional<int> status = wait_child(pid, bound))
        return *status == 0;
    stop_child(pid, SIGKILL, 5s);
    return false;
}

// ---- The sound server ---------------------------------------------------------------------

// A PulseAudio server in a folder of its own, which is also the home of the process: ALSA's
// default device is routed to it. Must be made before anything opens ALSA or PortAudio.
class sound_server
{
public:
    // Its folder is a new one in /tmp named after the bench.
    explicit sound_server(const std::string& bench)
    {
        std::string pattern = "/tmp/" + bench + ".XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        home_ = pattern;
        const std::string server = "unix:" + socket();
        std::ofstream(home_ / ".asoundrc") << "pcm.!default {\n  type pulse\n  server \"" << server
                                           << "\"\n}\nctl.!default {\n  type pulse\n  server \"" << server << "\"\n}\n";
        fs::create_directories(home_ / "run");
        ::chmod((home_ / "run").c_str(), 0700);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        ::unsetenv("PULSE_SERVER");
    }
    ~sound_server()
    {
        stop_child(recorder_, SIGINT, 5s);
        stop_child(background_, SIGTERM, 5s);
        stop_child(server_, SIGTERM, 10s);
        std::error_code ignored;
        if (!home_.empty())
            fs::remove_all(home_, ignored);
    }
    sound_server(const sound_server&) = delete;
    sound_server& operator=(const sound_server&) = delete;

    const fs::path& home() const { return home_; }
    std::string socket() const { return (home_ / "native").string(); }
    std::string log() const
    {
        std::ifstream in(home_ / "pulse.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Starts the server with a 48 kHz null sink "out", and the stream of zeros that keeps the
    // sink running; true once both run.
    bool start()
    {
        if (home_.empty())
            return false;
        server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--load=module-null-sink sink_name=out rate=48000",
                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()},
                        (home_ / "pulse.log").string());
        if (server_ <= 0)
            return false;
        const bool answers = poll_until(
            [&] {
                if (wait_child(server_, 0s))
                    return true; // ended: checked below
                return run({"pactl", "-s", "unix:" + socket(), "info"}, "/dev/null", 5s);
            },
            20s, 50ms);
        if (!answers || wait_child(server_, 0s)) {
            server_ = -1;
            return false;
        }
        background_ = spawn({"pacat", "-s", "unix:" + socket(), "-d", "out", "--playback", "--raw", "--format=s16le",
                             "--rate=48000", "--channels=2", "/dev/zero"},
                            (home_ / "pacat.log").string());
        // The sink runs once the stream plays: its monitor then carries samples.
        return background_ > 0 && !wait_child(background_, 300ms);
    }

    // Records the sink's monitor to the file; true once the file has samples.
    bool start_recording(const fs::path& file)
    {
        std::error_code ignored;
        fs::remove(file, ignored);
        recorder_ = spawn({"parec", "-s", "unix:" + socket(), "-d", "out.monitor", "--raw", "--format=s16le",
                           "--rate=48000", "--channels=2", "--latency-msec=5", file.string()},
                          (home_ / "parec.log").string());
        return recorder_ > 0 && poll_until(
                                    [&] {
                                        std::error_code error;
                                        return fs::file_size(file, error) > 0 && !error;
                                    },
                                    10s, 5ms);
    }
    // Records the sink's monitor into a pipe, as 16-bit stereo samples at `rate`, for the bench to
    // read as they come; the pipe's end to read (closed by the caller), or -1.
    int start_live_recording()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        recorder_ = spawn({"parec", "-s", "unix:" + socket(), "-d", "out.monitor", "--raw", "--format=s16le",
                           "--rate=48000", "--channels=2", "--latency-msec=5"},
                          (home_ / "parec.log").string(), ends[1]);
        ::close(ends[1]);
        if (recorder_ <= 0) {
            ::close(ends[0]);
            return -1;
        }
        return ends[0];
    }
    void stop_recording() { stop_child(recorder_, SIGINT, 5s); }

private:
    fs::path home_;
    pid_t server_ = -1;
    pid_t background_ = -1;
    pid_t recorder_ = -1;
};

// Starts the server, and makes the player's library a temporary one whose listens are not kept;
// false (and why, printed) when the server did not start.
inline bool start_bench(sound_server& server)
{
    if (!server.start()) {
        std::printf("the sound server did not start:\n%s\n", server.log().c_str());
        return false;
    }
    core2::action_log::instance().set_poster([](std::unique_ptr<core2::sequential_command>) {});
    libtest::use_temporary_library();
    return true;
}

// Shuts the player down within a bound; false when it did not, and the player is then left
// behind running (released: it must not be destroyed, nor the process end but by _Exit).
inline bool shut_down(std::unique_ptr<core2::music_player>& player)
{
    auto shut = std::make_shared<std::atomic<bool>>(false);
    std::thread([p = player.get(), shut] {
        p->shutdown();
        shut->store(true);
    }).detach();
    if (!poll_until([&] { return shut->load(); }, 15s, 5ms)) {
        (void)player.release();
        return false;
    }
    player.reset();
    return true;
}

// The "--summary NAME OUTPUT..." mode of a bench: `read` takes each earlier run's output, then
// `summarize` prints the figures as NAME. Nothing when the arguments are not that mode, else the
// exit status.
inline std::optional<int> summary_mode(int argc, char** argv, const std::function<void(std::istream&)>& read,
                                       const std::function<void(const std::string&)>& summarize)
{
    if (argc < 2 || std::string(argv[1]) != "--summary")
        return std::nullopt;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s --summary NAME OUTPUT...\n", argv[0]);
        return 2;
    }
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i]);
        read(in);
    }
    summarize(argv[2]);
    return 0;
}

// Ends a bench's run with its exit status: a player left behind running (`stuck`) must not be
// destroyed, so the process then ends by _Exit.
inline int end_run(int status, bool stuck)
{
    if (stuck) {
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}

// The rounds asked for on the command line (its first argument), or `otherwise`.
inline int rounds_asked(int argc, char** argv, int otherwise)
{
    return argc >= 2 ? std::max(1, std::atoi(argv[1])) : otherwise;
}

// A player of the bench: the FFmpeg renderer at full volume.
inline std::unique_ptr<core2::music_player> bench_player()
{
    auto player = std::make_unique<core2::music_player>();
    player->create_renderer(core2::ffmpeg_renderer_kind);
    player->set_volume(1.0);
    return player;
}

// Plays the library's list of every song from the row of `first`, as a double-click on that row
// does.
inline void play_list_from(core2::music_player& player, std::int64_t first)
{
    auto* list = new core2::all_songs_music_source(core2::music_source_interface::kind_list, 1, 100);
    list->start_with_clicked({first, 0, 0});
    player.jump(list);
    player.play();
}

// ---- Songs --------------------------------------------------------------------------------

struct tone_song
{
    std::string file;
    double pitch = 0.0;
    double seconds = 0.0;

    std::size_t frames() const { return std::size_t(std::lround(seconds * rate)); }
    double period() const { return rate / pitch; }
};

// A 16-bit stereo 48 kHz WAV file of the song's tone on both channels, from phase zero, of the
// amplitude given for each frame.
inline bool write_tone(const fs::path& path, const tone_song& song, const std::function<double(std::size_t)>& amplitude)
{
    const std::size_t frames = song.frames();
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double value = amplitude(i) * std::sin(2.0 * M_PI * song.pitch * double(i) / rate);
        samples[2 * i] = samples[2 * i + 1] = std::int16_t(std::lround(value));
    }
    const auto data_bytes = std::uint32_t(samples.size() * sizeof(std::int16_t));
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) {
        const unsigned char b[4] = {(unsigned char)(v), (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                    (unsigned char)(v >> 24)};
        out.write(reinterpret_cast<const char*>(b), 4);
    };
    auto put16 = [&](std::uint16_t v) {
        const unsigned char b[2] = {(unsigned char)(v), (unsigned char)(v >> 8)};
        out.write(reinterpret_cast<const char*>(b), 2);
    };
    out.write("RIFF", 4);
    put32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1); // PCM
    put16(2);
    put32(rate);
    put32(rate * 2 * 2);
    put16(2 * 2);
    put16(16);
    out.write("data", 4);
    put32(data_bytes);
    for (std::int16_t s : samples)
        put16(std::uint16_t(s));
    return bool(out);
}

// Makes the library hold the songs, files of the folder, alone, titled in their order, by an
// artist of their own (the library lets go of an artist without songs); returns their ids, or
// nothing when they could not be added.
inline std::vector<std::int64_t> list_in_library(const std::vector<std::string>& files)
{
    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    std::string error;
    if (!db.exec("DELETE FROM songs", &error)) {
        std::printf("the library's songs were not removed: %s\n", error.c_str());
        return {};
    }
    const libtest::library_ids made = libtest::seed_library(db, libtest::shape_of(0, 1, 0, 0, 0));
    if (made.artists.empty())
        return {};
    const std::int64_t artist = made.artists.front();
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < files.size(); ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "Song %03zu", i);
        const std::int64_t id = libtest::add_song(db, title, artist, 0, 1);
        std::string quoted;
        for (char c : files[i])
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        if (id == 0 ||
            !db.exec("UPDATE songs SET song_filename = '" + quoted + "' WHERE song_id = " + std::to_string(id), &error)) {
            std::printf("song %zu was not added to the library: %s\n", i + 1, error.c_str());
            return {};
        }
        ids.push_back(id);
    }
    return ids;
}

inline std::vector<std::int16_t> first_channel(const fs::path& raw)
{
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::int16_t> mono;
    std::int16_t frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame))
        mono.push_back(frame[0]);
    return mono;
}

struct cycle
{
    std::size_t begin;
    std::size_t end;
    int peak;
    // The longest run of quiet samples in it: a tone of these pitches at full volume has no more
    // than one at each zero crossing, while the span from a song cut off, over a silence, to the
    // next song's first rise does.
    std::size_t quiet_run;
};

// Each rising zero crossing to the next.
inline std::vector<cycle> cycles_of(const std::vector<std::int16_t>& mono)
{
    std::vector<cycle> cycles;
    std::size_t start = 0;
    bool started = false;
    int peak = 0;
    std::size_t run = 0, longest = 0;
    for (std::size_t i = 1; i < mono.size(); ++i) {
        const int value = std::abs(int(mono[i - 1]));
        peak = std::max(peak, value);
        run = value <= quiet ? run + 1 : 0;
        longest = std::max(longest, run);
        if (!(mono[i - 1] <= 0 && mono[i] > 0))
            continue;
        if (started)
            cycles.push_back({start, i, peak, longest});
        start = i;
        started = true;
        peak = 0;
        run = longest = 0;
    }
    return cycles;
}

inline bool of_pitch(const cycle& c, const tone_song& song)
{
    return c.peak > loud && c.quiet_run <= 2 && std::abs(double(c.end - c.begin) - song.period()) <= song.period() / 10;
}

} // namespace sound_bench
