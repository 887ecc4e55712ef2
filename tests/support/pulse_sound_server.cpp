/*
 * Runs a private PulseAudio server with a null sink, records what is played into it, and measures
 * the tones and silences in such recordings. A start counts only once the server answers pactl,
 * and the recorder and the background player refuse to run before that. A test in a child process
 * reaches the server through its pid and through a request file and an answer file in the shared
 * home folder, which a thread of the parent serves. That thread replaces the server and recorder,
 * so the destructor joins it before ending any process. The remaining helpers load the processor,
 * restrict it to two cores and give up real-time scheduling.
 */
#include "support/pulse_sound_server.h"

#include "media/output/portaudio_device.h"
#include "support/audio_files.h"
#include "support/child_process.h"
#include "support/poll_until.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

using namespace std::chrono_literals;

// Ends a child started here: asks it to stop, then kills it when it does not within the bound.
void end_child(pid_t& pid, int signal = SIGTERM)
{
    // kill() takes 0 and negative numbers as process groups or as every process it may signal, so
    // an unset pid must never reach it.
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    tavrolinde_test::wait_child_process(pid, 30s);
    // Marks the child as ended, so a second call does nothing and a reused pid is not signalled.
    pid = -1;
}

// The environment of the server and its tools: a private home and runtime folder.
std::vector<std::string> server_environment(const std::filesystem::path& home)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Inherited values are dropped first, so the ones added below are the only ones. A
        // leftover PULSE_ variable could otherwise lead the tools to another server.
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("PULSE_", 0) == 0 ||
            entry.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    return env;
}

} // namespace

pulse_sound_server::pulse_sound_server()
{
    const std::filesystem::path home = device_.home();
    // XDG_RUNTIME_DIR points here, and such a folder must be open to its owner alone, hence the
    // mode set next.
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // ALSA's default device is sent to this server's socket, so a player that opens the default
    // ends up in the null sink. The exclamation mark replaces an earlier definition instead of
    // merging with it.
    const std::string server = "unix:" + socket().string();
    device_.set_default_device("pcm.!default {\n  type pulse\n  server \"" + server + "\"\n}\nctl.!default {\n  type pulse\n  server \"" +
                               server + "\"\n}\n");

    start_server();
}

bool pulse_sound_server::start_server()
{
    const std::filesystem::path home = device_.home();
    const std::vector<std::string> env = server_environment(home);
    running_ = false;
    // The time limit ends a server that a crashed test left behind.
    server_ = tavrolinde_test::spawn_child_process(
        "timeout",
        {"--kill-after=10", "900", "pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
         "--use-pid-file=no", "--load=module-null-sink sink_name=out rate=48000",
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket().string()},
        log_file(starts_).string(), &env);
    // Counted even when the spawn failed. The log name above used the old count, so the first
    // start writes pulseaudio.log and the second pulseaudio.1.log.
    ++starts_;
    if (server_ <= 0)
        return false;
    bool died = false;
    // A server that died also ends the polling, which saves waiting out the 60 s; that is why died
    // is looked at again afterwards. The socket file alone is not enough, as a killed server can
    // leave it behind, so pactl has to get an answer too.
    running_ = poll_until(
        [this, &died] {
            int status = 0;
            died = ::waitpid(server_, &status, WNOHANG) == server_;
            return died || (std::filesystem::exists(socket()) && answers());
        },
        60s, 50ms);
    // waitpid has already reaped the process, so its pid must not be signalled or waited for
    // again.
    if (died) {
        server_ = -1;
        running_ = false;
    }
    return running_;
}

std::filesystem::path pulse_sound_server::log_file(int start) const
{
    return device_.home() / ("pulseaudio" + (start > 0 ? "." + std::to_string(start) : std::string()) + ".log");
}

pid_t pulse_sound_server::server_process() const
{
    if (server_ <= 0)
        return -1;
    // The server runs under `timeout`: its child is the server itself.
    pid_t pulse = -1;
    std::ifstream children("/proc/" + std::to_string(server_) + "/task/" + std::to_string(server_) + "/children");
    children >> pulse;
    return pulse;
}

bool pulse_sound_server::signal(int signal) const
{
    const pid_t pulse = server_process();
    return pulse > 0 && ::kill(pulse, signal) == 0;
}

bool pulse_sound_server::kill()
{
    if (server_ <= 0)
        return false;
    // Read before `timeout` ends, because the server's pid is found only in that process's list of
    // children. Signal 0 below delivers nothing, so end_child just waits for `timeout` to finish.
    const pid_t pulse = server_process();
    if (pulse > 0)
        ::kill(pulse, SIGKILL);
    // `timeout` ends with its child.
    end_child(server_, 0);
    running_ = false;
    // The recorder loses its server with it.
    end_child(recorder_, SIGINT);
    return true;
}

bool pulse_sound_server::restart()
{
    // start_server overwrites server_, so the old process must have been ended by kill() first.
    if (server_ > 0)
        return false;
    return start_server();
}

namespace {

constexpr const char* restart_request = "restart-request";
constexpr const char* restart_done = "restart-done";

} // namespace

std::vector<std::string> pulse_sound_server::restart_environment() const
{
    return {std::string(pid_variable) + "=" + std::to_string(server_process())};
}

void pulse_sound_server::serve_restarts(const std::filesystem::path& raw)
{
    // Only the first call starts the thread; a later call returns at once and its path is ignored.
    if (serving_.exchange(true))
        return;
    restarter_ = std::thread([this, raw] {
        const std::filesystem::path request = device_.home() / restart_request;
        while (serving_.load()) {
            if (!std::filesystem::exists(request)) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            // Removed before the work starts, so one request gives one restart and a request made
            // meanwhile is kept for the next round. The file's text is not read; its existence is
            // the request.
            std::filesystem::remove(request);
            kill();
            // Counts only when the server and, if a path was given, the recording came up. If the
            // first restart fails, the answer file starts with 0 and the waiting child gets false.
            if (restart() && (raw.empty() || start_recording(raw)))
                ++restarts_;
            // Written whole before the child can see it.
            const std::filesystem::path written = device_.home() / (std::string(restart_done) + ".new");
            // The temporary stream is closed at the end of this statement, so the content is
            // complete when the rename makes it visible in one step.
            std::ofstream(written) << restarts_.load() << ' ' << server_process();
            std::filesystem::rename(written, device_.home() / restart_done);
        }
    });
}

pid_t pulse_sound_server::server_from_child()
{
    const std::filesystem::path home = alsa_file_device::child_home();
    if (home.empty())
        return -1;
    // The server the parent started last, or the first one.
    int restarted = 0;
    pid_t pid = -1;
    // The answer file wins over the environment, whose pid is fixed when the child is started and
    // goes stale after a restart.
    if (std::ifstream done{home / restart_done})
        done >> restarted >> pid;
    if (pid <= 0 && std::getenv(pid_variable) != nullptr)
        pid = std::atoi(std::getenv(pid_variable));
    return pid;
}

bool pulse_sound_server::signal_from_child(int signal)
{
    const pid_t pid = server_from_child();
    return pid > 0 && ::kill(pid, signal) == 0;
}

bool pulse_sound_server::kill_from_child(bool ask_restart)
{
    const std::filesystem::path home = alsa_file_device::child_home();
    if (!signal_from_child(SIGKILL))
        return false;
    // Removed after the signal, which may need the pid in this file, and before the request, so
    // that the wait cannot take an old answer for the new one or lose the new one.
    std::filesystem::remove(home / restart_done);
    if (ask_restart)
        std::ofstream(home / restart_request) << "kill";
    return true;
}

bool pulse_sound_server::ask_restart_from_child()
{
    const std::filesystem::path home = alsa_file_device::child_home();
    if (home.empty())
        return false;
    std::filesystem::remove(home / restart_done);
    return static_cast<bool>(std::ofstream(home / restart_request) << "restart");
}

bool pulse_sound_server::wait_for_restart_from_child(std::chrono::seconds bound)
{
    // Needs a request made before it, as the asking call is what clears the previous answer.
    const std::filesystem::path done = alsa_file_device::child_home() / restart_done;
    if (!poll_until([&done] { return std::filesystem::exists(done); }, bound))
        return false;
    int restarted = 0;
    std::ifstream(done) >> restarted;
    return restarted > 0;
}

pulse_sound_server::~pulse_sound_server()
{
    // The restart thread goes first, since it could still start a new server or recorder while the
    // others are being ended.
    serving_.store(false);
    if (restarter_.joinable())
        restarter_.join();
    stop_recording();
    end_child(background_);
    // A server halted by SIGSTOP would not act on the termination signal until it is continued.
    signal(SIGCONT);
    end_child(server_);
}

std::vector<std::string> pulse_sound_server::client_environment() const
{
    return server_environment(device_.home());
}

bool pulse_sound_server::answers() const
{
    const std::vector<std::string> env = server_environment(device_.home());
    // A server that takes the connection and never answers (one starting on a starved machine)
    // does not hold the caller: the question is asked again.
    return tavrolinde_test::run_child_process("pactl", {"-s", "unix:" + socket().string(), "info"}, "/dev/null",
                                              &env, 10s);
}

std::string pulse_sound_server::log() const
{
    std::string text;
    // Reads one log per start, and at least the first name; a file that cannot be opened adds
    // nothing.
    for (int i = 0; i < std::max(1, starts_); ++i) {
        std::ifstream in(log_file(i));
        text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (std::ifstream recorder{device_.home() / "parec.log"})
        text += "parec: " + std::string((std::istreambuf_iterator<char>(recorder)), std::istreambuf_iterator<char>());
    return text;
}

bool pulse_sound_server::start_recording(const std::filesystem::path& raw, int latency_ms)
{
    if (!running_ || recorder_ > 0) {
        std::fprintf(stderr, "no recording: %s\n", !running_ ? "the server does not run" : "a recording runs already");
        return false;
    }
    const std::vector<std::string> env = server_environment(device_.home());
    recorder_ = tavrolinde_test::spawn_child_process(
        "parec",
        {"-s", "unix:" + socket().string(), "-d", "out.monitor", "--raw", "--format=s16le",
         "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels), "--latency-msec=" + std::to_string(latency_ms),
         raw.string()},
        (device_.home() / "parec.log").string(), &env);
    if (recorder_ <= 0) {
        std::fprintf(stderr, "no recording: parec could not be started\n");
        return false;
    }
    // Recording has begun once the first bytes are in the file.
    std::error_code ec;
    // On an error file_size returns the largest value, which would pass as more than 0, so ec is
    // tested as well. This covers the time before parec has created the file.
    if (poll_until([&] { return std::filesystem::file_size(raw, ec) > 0 && !ec; }, 60s, 10ms))
        return true;
    int status = 0;
    const bool ended = ::waitpid(recorder_, &status, WNOHANG) == recorder_;
    std::fprintf(stderr, "no recording: parec %s, and wrote nothing in 60 s; the server %s\n",
                 ended ? "ended" : "ran on", answers() ? "answers" : "does not answer");
    // Already reaped by the waitpid above, so stop_recording must find no pid to signal.
    if (ended)
        recorder_ = -1;
    stop_recording();
    return false;
}

void pulse_sound_server::stop_recording()
{
    // parec writes out what it holds on an interrupt.
    end_child(recorder_, SIGINT);
}

// Plays endless zero samples, which are silence, as a stream of its own on the sink. It needs a
// running server and allows one such player at a time.
bool pulse_sound_server::start_background()
{
    if (!running_ || background_ > 0)
        return false;
    const std::vector<std::string> env = server_environment(device_.home());
    background_ = tavrolinde_test::spawn_child_process(
        "pacat",
        {"-s", "unix:" + socket().string(), "-d", "out", "--playback", "--raw", "--format=s16le",
         "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels), "/dev/zero"},
        (device_.home() / "pacat.log").string(), &env);
    if (background_ <= 0)
        return false;
    // It plays once the server lists it.
    const bool playing = poll_until(
        [&] {
            // The short listing has a line per stream, so a file size above 0 means that something
            // is playing.
            const std::filesystem::path listing = device_.home() / "sink-inputs.txt";
            return tavrolinde_test::run_child_process("pactl", {"-s", "unix:" + socket().string(), "list", "short", "sink-inputs"},
                                                      listing.string(), &env) &&
                   std::filesystem::file_size(listing) > 0;
        },
        60s, 20ms);
    if (!playing)
        end_child(background_);
    return playing;
}

cpu_load::cpu_load(unsigned workers)
{
    // hardware_concurrency may return 0 when the number is unknown. With 4 cores and no worker
    // count given, 8 workers are started.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (workers == 0)
        workers = 2 * cores;
    // stress-ng ends on its own should the test not end it.
    pid_ = tavrolinde_test::spawn_child_process(
        "stress-ng", {"--cpu", std::to_string(workers), "--timeout", "900s", "--quiet"}, "/dev/null");
    if (pid_ > 0) {
        // Give the workers time to start: a load that has not begun proves nothing.
        const unsigned started = std::min(workers, cores);
        // The fourth field of loadavg is runnable/total, so "5/812" gives 5. With 16 workers on 8
        // cores the wait is for 8, with 2 workers for 2. After 60 s the constructor goes on
        // regardless.
        poll_until(
            [started] {
                std::ifstream stat("/proc/loadavg");
                std::string first, second, third, running;
                stat >> first >> second >> third >> running;
                const auto slash = running.find('/');
                return slash != std::string::npos && std::stoul(running.substr(0, slash)) >= started;
            },
            60s, 20ms);
    }
}

cpu_load::~cpu_load()
{
    // stress-ng stops its workers when it is told to stop.
    end_child(pid_);
}

two_cores::two_cores()
{
    if (sched_getaffinity(0, sizeof before_, &before_) != 0)
        return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    // Takes the highest-numbered processors the thread is allowed to use: from 0-7 it picks 7 and
    // 6. If only one is allowed, that one is used.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
        if (CPU_ISSET(cpu, &before_)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    // Process 0 means the calling thread; threads it creates later inherit the mask, while those
    // already running keep theirs.
    pinned_ = taken > 0 && sched_setaffinity(0, sizeof two, &two) == 0;
}

two_cores::~two_cores()
{
    if (pinned_)
        sched_setaffinity(0, sizeof before_, &before_);
}

namespace {

// Per 10 ms block: whether any sample is above the threshold.
std::vector<bool> loud_blocks(const std::vector<std::int16_t>& samples, int rate, int channels, int threshold)
{
    // At 48000 Hz with 2 channels a block is 480 frames, or 960 samples. An incomplete block at
    // the end is left out.
    const std::size_t block = std::size_t(rate / 100) * std::size_t(channels);
    std::vector<bool> loud;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        bool any = false;
        // Widened to int before abs, so that -32768 becomes 32768 without overflow.
        for (std::size_t i = at; i < at + block && !any; ++i)
            any = std::abs(int(samples[i])) > threshold;
        loud.push_back(any);
    }
    return loud;
}

// The span from the first to the last loud block, [first, last).
std::pair<std::size_t, std::size_t> sounding(const std::vector<bool>& loud)
{
    // Silent, loud, silent, silent, loud, silent gives [1, 5). Without a loud block both ends
    // equal the size, so the span is empty.
    std::size_t first = 0;
    while (first < loud.size() && !loud[first])
        ++first;
    std::size_t last = loud.size();
    while (last > first && !loud[last - 1])
        --last;
    return {first, last};
}

} // namespace

std::vector<double> make_tone_songs(const std::filesystem::path& folder, const std::vector<tone_song>& songs)
{
    std::vector<double> decoded_ms;
    for (const tone_song& s : songs) {
        if (!audio_test::makeSong(folder / s.file, {.rate = pulse_sound_server::rate,
                                                    .seconds = s.seconds,
                                                    .frequency = s.pitch,
                                                    .codec = {"-c:a", "pcm_s16le"}}))
            return {};
        // The length comes from the decoded samples, not from the requested seconds: the total is
        // divided by the channels to get frames, then turned into milliseconds.
        decoded_ms.push_back(
            recorded_ms(audio_test::ffmpegDecode(folder / s.file, pulse_sound_server::channels).size() /
                        pulse_sound_server::channels));
    }
    return decoded_ms;
}

std::vector<audio_test::HeardTone> heard_tones(const std::filesystem::path& raw, const std::vector<tone_song>& songs)
{
    std::vector<double> pitches;
    for (const tone_song& s : songs)
        pitches.push_back(s.pitch);
    // Only the first channel is examined, against the pitches of the given songs.
    return audio_test::heardTones(audio_test::channel(audio_test::readRaw(raw), pulse_sound_server::channels, 0),
                                  pulse_sound_server::rate, pitches);
}

double silent_block_share(const std::vector<std::int16_t>& samples, int rate, int channels, int threshold)
{
    const std::vector<bool> loud = loud_blocks(samples, rate, channels, threshold);
    const auto [first, last] = sounding(loud);
    // With nothing loud the whole recording counts as silent, which also avoids dividing by zero.
    if (last <= first)
        return 1.0;
    std::size_t silent = 0;
    // Silence before the first and after the last loud block is not counted: blocks 0 1 0 0 1 0,
    // with 1 as loud, give 2 of 4, so 0.5.
    for (std::size_t i = first; i < last; ++i)
        silent += loud[i] ? 0 : 1;
    return double(silent) / double(last - first);
}

std::string silent_gaps(const std::vector<std::int16_t>& samples, int rate, int channels, int threshold)
{
    const std::vector<bool> loud = loud_blocks(samples, rate, channels, threshold);
    const auto [first, last] = sounding(loud);
    std::string text;
    for (std::size_t i = first; i < last;) {
        if (loud[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < last && !loud[end])
            ++end;
        // Times run from the first loud block, not from the start of the recording. Blocks 0 1 0 0
        // 1 0 give "at 10 ms: 2 blocks; ".
        text += "at " + std::to_string((i - first) * 10) + " ms: " + std::to_string(end - i) + " blocks; ";
        i = end;
    }
    return text;
}

bool sound_device_ready()
{
    return poll_until([] { return portaudio_device::prepare(true); }, std::chrono::seconds(300),
                      std::chrono::milliseconds(50));
}

// Both steps are needed, because CAP_SYS_NICE lets a thread pass the priority limit. Capabilities
// belong to the calling thread and are inherited by the threads it creates, so call this before
// starting the threads it should affect.
bool give_up_real_time()
{
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0)
        return false;
    // Version 3 of the call uses two 32-bit words per set, hence the array of two; pid 0 is the
    // calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0)
        return false;
    // CAP_SYS_NICE is 23, so this is word 0 and bit 23.
    const unsigned word = CAP_SYS_NICE / 32;
    const std::uint32_t bit = std::uint32_t(1) << (CAP_SYS_NICE % 32);
    caps[word].effective &= ~bit;
    caps[word].permitted &= ~bit;
    caps[word].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, caps) != 0)
        return false;
    // What the player's threads will meet.
    sched_param param{};
    param.sched_priority = 1;
    int policy = SCHED_OTHER;
    sched_param was{};
    pthread_getschedparam(pthread_self(), &policy, &was);
    // Success here means real-time scheduling is still available, so the former policy is put back
    // and the function reports failure.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        pthread_setschedparam(pthread_self(), policy, &was);
        return false;
    }
    return true;
}

} // namespace test_support
