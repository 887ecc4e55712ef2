// Start-up of the program to its first painted library page, with a generated library of
// 100,000 songs in a fresh profile (goal: 300 ms offscreen). Each start runs with
// "--quit-when-shown" (a switch of the test builds): the program writes the moment of the
// first paint of the library menu and then ends. Two times are taken from the launch: to
// the first paint (the figure of the goal) and to the end of the process (the shut-down
// included), with the peak resident memory, as medians of ten starts.
// Baselines in the same run: the same start with an empty library,
// and the crash uploader's start (the application object and the data folders only); the
// three take their starts in turns, round by round.
// The way out: "--close-when-shown" closes the window as its close button does once the
// page is painted; the time from that close to the end of the process is taken on a fresh
// profile (no account, the service unreachable), once more with host name lookups that take
// 3 s each as without a network (bench/slow_lookup.cpp), and on the big library.
//
// The way out while work is under way, from SIGTERM to the end of the process (goal: idle +
// 100 ms): idle (10 s after a start on the big library, and with the window up 3 s on the
// big cover's profile), 0.5 s to 1.4 s into a start on the big library (the cleaner at work
// after the start-up scan, with the library worker's own work of the start), and while a song
// whose embedded cover is a 5,000 x 5,000 JPEG plays, the quit sent as the cover loader is
// seen decoding it (under Xvfb, driven through xdotool; sound to a PulseAudio server of its
// own), and after that server was killed as the song played and the song was double-clicked
// again. Per case the median and the maximum of ten quits, how many took more than the idle
// case's median + 100 ms, every quit in turn, and the peak resident memory of the big-cover
// runs. A run that ends before its quit, or otherwise than with status 0, is kept: its output,
// the profile it ran on and its core file (core dumps are enabled for the program; where the
// kernel puts the core is printed), and counted in the summary. The big library's songs lie below a scan folder that is absent, as on a
// drive that is not mounted: the cleaner reads every song and keeps them all, so the library
// stays the same from run to run.
//
// With a sound server that hangs from before the start, beside the same server running: the time
// to the first paint, and from a SIGTERM 2 s after the launch to the end of the process (see
// hung_server_report).
//
// Run from the build folder:
//   bench/startup_bench [songs] [--keep-profile FOLDER] [--compare PROGRAM] [--quits] [--keep-failed FOLDER]
//                       [--hung-sound-server] [--hung-rounds N]
// --keep-profile makes the big library's profile in FOLDER and keeps it, for profiling single
// starts by hand (desktop/tavrolinde with HOME and the XDG folders set below it).
// --compare starts another build of the program (an earlier one, say) on the same profiles
// in the same run. --quits takes the quits alone (with the hung sound server's case);
// --hung-sound-server that case alone, in N rounds (5 by default). --keep-failed names the folder the runs
// that did not end cleanly are kept in (by default startup-bench-kept-<time> in the current
// folder). The X server's display is TAVROLINDE_XVFB_DISPLAY when set, else a free one the
// server picks.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "program/x_session.h"
#include "support/library_fixture.h"
#include "support/no_session_bus.h"
#include "support/pulse_sound_server.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_figures
{
    double to_paint_ms = -1; // -1: the program wrote no first paint
    double to_exit_ms = 0;
    double close_to_exit_ms = -1; // -1: the program did not close its window
    long max_rss_kib = 0;
};

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The moment the program wrote for `what` ("first page painted", "window closed"), or -1.
long long moment_of(const fs::path& error_output, const std::string& what)
{
    std::ifstream in(error_output);
    const std::string mark = what + " at ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(mark, 0) == 0)
            return std::atoll(line.c_str() + mark.size());
    return -1;
}

fs::path program_path()
{
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "desktop" / "tavrolinde";
}

// Preloaded for the starts without a network (bench/slow_lookup.cpp).
fs::path slow_lookup_path()
{
    return fs::canonical("/proc/self/exe").parent_path() / "libslow_lookup.so";
}

volatile sig_atomic_t running_child = 0;

void kill_running_child(int)
{
    if (running_child > 0)
        kill(running_child, SIGKILL);
}

// `environment`: "NAME=value" entries set after the profile's; `bound_s`: how long the program may
// run before it is killed.
run_figures run_once(const fs::path& program, const fs::path& root, const char* argument, bool slow_lookup,
                     const std::vector<std::string>& environment = {}, unsigned bound_s = 30)
{
    std::fflush(stdout); // the child must not write the parent's buffered lines again
    const fs::path error_output = root / "stderr.txt";
    const long long began = monotonic_ns();
    const pid_t child = fork();
    if (child == 0) {
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Nothing leaves the machine.
        setenv("TAVROLINDE_ERROR_URL", "http://127.0.0.1:9/error_service.php", 1);
        if (slow_lookup)
            setenv("LD_PRELOAD", slow_lookup_path().c_str(), 1);
        for (const std::string& entry : environment) {
            const std::size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen(error_output.c_str(), "w", stderr) == nullptr)
            _exit(126);
        execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // A program that does not know the switch (an earlier build, say) never ends by itself.
    running_child = child;
    alarm(bound_s);
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    alarm(0);
    const long long ended = monotonic_ns();
    run_figures figures;
    figures.to_exit_ms = static_cast<double>(ended - began) / 1e6;
    if (const long long painted = moment_of(error_output, "first page painted"); painted >= 0)
        figures.to_paint_ms = static_cast<double>(painted - began) / 1e6;
    if (const long long closed = moment_of(error_output, "window closed"); closed >= 0)
        figures.close_to_exit_ms = static_cast<double>(ended - closed) / 1e6;
    figures.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "the program ended with status %d\n", status);
    return figures;
}

struct series
{
    series(std::string n, fs::path p, fs::path r, const char* a)
        : name(std::move(n)), program(std::move(p)), root(std::move(r)), argument(a)
    {
    }
    std::string name;
    fs::path program;
    fs::path root;        // the profile its starts use
    const char* argument; // the switch it starts with
    std::vector<double> to_paint, to_exit, close_to_exit;
    std::vector<long> memory;
};

void print(series& s)
{
    for (auto* sorted : {&s.to_paint, &s.to_exit, &s.close_to_exit})
        std::sort(sorted->begin(), sorted->end());
    std::sort(s.memory.begin(), s.memory.end());
    const auto median = [](const auto& sorted) { return (sorted[4] + sorted[5]) / 2.0; };
    std::printf("%-34s", s.name.c_str());
    if (s.to_paint.front() >= 0)
        std::printf(" first paint median %6.1f ms (min %6.1f, max %6.1f),", median(s.to_paint), s.to_paint.front(),
                    s.to_paint.back());
    if (s.close_to_exit.front() >= 0)
        std::printf(" close to process end median %6.1f ms (min %6.1f, max %6.1f),", median(s.close_to_exit),
                    s.close_to_exit.front(), s.close_to_exit.back());
    std::printf(" exit median %6.1f ms (min %6.1f, max %6.1f), peak RSS median %5.1f MiB\n", median(s.to_exit),
                s.to_exit.front(), s.to_exit.back(), median(s.memory) / 1024.0);
}

// Ten starts of every case, taken in turns: round by round, each case once a round, so that
// a change of the machine's load meets them all alike. `fresh`: every start on a new profile
// of its own; `slow_lookup`: host name lookups that take 3 s and fail.
void report(std::vector<series> cases, bool fresh = false, bool slow_lookup = false)
{
    for (const series& s : cases)
        if (!fresh)
            run_once(s.program, s.root, s.argument, slow_lookup); // the first start makes the folders and settings
    for (int i = 0; i < 10; ++i)
        for (series& s : cases) {
            if (fresh) {
                std::error_code ec;
                fs::remove_all(s.root, ec);
                for (const char* sub : {"home", "cache", "config", "data"})
                    fs::create_directories(s.root / sub);
            }
            const run_figures f = run_once(s.program, s.root, s.argument, slow_lookup);
            s.to_paint.push_back(f.to_paint_ms);
            s.to_exit.push_back(f.to_exit_ms);
            s.close_to_exit.push_back(f.close_to_exit_ms);
            s.memory.push_back(f.max_rss_kib);
        }
    for (series& s : cases)
        print(s);
}

// ---- the way out while work is under way ----

struct quit_figures
{
    double to_exit_ms = -1; // SIGTERM to the end of the process; -1: it had ended before
    long max_rss_kib = 0;
    bool caught = false;  // the moment the driver waited for came
    bool clean = false;   // it ran to the quit and then ended with status 0
};

// The runs that did not end cleanly are kept here: the program's output, the profile it ran
// on and its core file, if one was written.
struct kept_runs
{
    fs::path folder;       // made when the first run is kept
    fs::path working;      // the programs' working folder: a core named by a relative pattern lands here
    int count = 0;
};
kept_runs kept;

// Where the kernel puts a core file, in words (kernel.core_pattern).
std::string core_destination()
{
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    if (pattern.empty())
        return "unknown (kernel.core_pattern unreadable)";
    if (pattern[0] == '|')
        return "handed to the program \"" + pattern.substr(1) + "\" (kernel.core_pattern): look for it there";
    if (pattern[0] == '/')
        return "written as \"" + pattern + "\" (kernel.core_pattern)";
    return "written as \"" + pattern + "\" in the program's working folder, kept with the run";
}

// Copies the run's output, its profile folder and whatever its working folder holds (a core)
// into a folder of its own under kept.folder.
void keep_run(const std::string& what, const std::string& program, int round, int status, const fs::path& output,
              const fs::path& profile)
{
    std::string name = std::to_string(++kept.count) + "-" + what + "-" + program + "-round-" + std::to_string(round);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = '-';
    const fs::path folder = kept.folder / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::copy(output, folder / output.filename(), fs::copy_options::overwrite_existing, ec);
    fs::copy(profile, folder / "profile", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec)
        std::fprintf(stderr, "  (the profile was not copied whole: %s)\n", ec.message().c_str());
    std::vector<std::string> cores;
    for (const auto& entry : fs::directory_iterator(kept.working, ec)) {
        std::error_code moved;
        fs::rename(entry.path(), folder / entry.path().filename(), moved);
        if (moved)
            fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive, moved);
        if (entry.path().filename().string().rfind("core", 0) == 0)
            cores.push_back((folder / entry.path().filename()).string());
    }
    std::fprintf(stderr, "  kept in %s (status %d%s%s); its core: %s\n", folder.c_str(), status,
                 WIFSIGNALED(status) ? ", signal " : "", WIFSIGNALED(status) ? std::to_string(WTERMSIG(status)).c_str() : "",
                 !cores.empty() ? cores.front().c_str() : core_destination().c_str());
}

// Empties the working folder after a run.
void clear_working_folder()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kept.working, ec)) {
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
    }
}

// One case of quits: its name, the profile its runs use and the environment entries
// ("NAME=value", over this process's own) they start with.
struct quit_case
{
    std::string what;
    fs::path profile;
    fs::path output;
    std::vector<std::string> environment;
};

// Starts the program, lets `drive` run beside it until the moment to quit (it is given the
// child, the moment of the launch and the round), then sends SIGTERM and times the end of the
// process. A run that ends before the quit, or otherwise than with status 0, is kept.
quit_figures quit_once(const fs::path& program, const std::string& label, const quit_case& c,
                       const std::function<bool(pid_t, long long, int)>& drive, int round = 0)
{
    std::fflush(stdout);
    clear_working_folder();
    const long long launched = monotonic_ns();
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string& entry : c.environment) {
            const std::size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        const int log = open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(126);
        // A crash leaves a core, in the working folder when the kernel's pattern is relative.
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        if (chdir(kept.working.c_str()) != 0)
            _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    quit_figures figures;
    figures.caught = drive(child, launched, round);
    int status = 0;
    rusage usage{};
    const bool ended_before = wait4(child, &status, WNOHANG, &usage) == child;
    const long long signalled = monotonic_ns();
    if (!ended_before) {
        kill(child, SIGTERM);
        running_child = child;
        alarm(60);
        while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        alarm(0);
        figures.to_exit_ms = static_cast<double>(monotonic_ns() - signalled) / 1e6;
    }
    figures.max_rss_kib = usage.ru_maxrss;
    figures.clean = !ended_before && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!figures.clean) {
        std::fprintf(stderr, "the program (%s, %s, round %d) ended %swith status %d\n", label.c_str(), c.what.c_str(),
                     round, ended_before ? "before the quit " : "", status);
        keep_run(c.what, label, round, status, c.output, c.profile);
    }
    clear_working_folder();
    return figures;
}

// The first three fields of /proc/loadavg, with a line end.
std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (1, 5, 15 min)\n";
}

void sleep_until(long long moment_ns)
{
    const long long left = moment_ns - monotonic_ns();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

// The program's main window on the display, once it shows (60 s at most); empty when it never does.
std::string main_window(const std::string& display)
{
    const long long until = monotonic_ns() + 60'000'000'000LL;
    while (monotonic_ns() < until) {
        if (const auto found = program_test::xdotool(display, {"search", "--onlyvisible", "--name", "^Tavrolinde$"})) {
            std::istringstream lines(*found);
            std::string first;
            if (std::getline(lines, first) && !first.empty())
                return first;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

void double_click(const std::string& display, const std::string& window, int x, int y)
{
    program_test::xdotool(display, {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click",
                                    "--repeat", "2", "--delay", "120", "1"});
}

// The id of the process's thread with this name, 0 when it has none.
pid_t thread_named(pid_t process, const std::string& name)
{
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(process) / "task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name)
            return static_cast<pid_t>(std::atol(task.path().filename().c_str()));
    }
    return 0;
}

// Whether the thread is on a processor or waiting for one (a sleeping loader is not).
bool thread_at_work(pid_t process, pid_t thread)
{
    std::ifstream stat(fs::path("/proc") / std::to_string(process) / "task" / std::to_string(thread) / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'R';
}

struct quit_series
{
    quit_series(const char* n, fs::path p) : name(n), program(std::move(p)) {}
    const char* name;
    fs::path program;
    std::vector<double> to_exit;
    std::vector<long> memory;
    int caught = 0;
    int ended_before = 0; // runs that ended before their quit (kept)
    int ended_badly = 0;  // runs that ended otherwise than with status 0 after it (kept)
    double idle_ms = -1;  // the median of its last idle case: what "idle + 100 ms" is counted from
};

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return (values[(n - 1) / 2] + values[n / 2]) / 2.0;
}

void print_quits(const char* what, std::vector<quit_series>& programs, bool memory)
{
    for (quit_series& s : programs) {
        std::printf("quit, %-36s %-16s", what, s.name);
        if (s.to_exit.empty()) {
            std::printf(" never ran to its quit");
        } else {
            std::vector<double> t = s.to_exit;
            std::sort(t.begin(), t.end());
            std::vector<long> m = s.memory;
            std::sort(m.begin(), m.end());
            const std::size_t n = t.size();
            std::printf(" SIGTERM to process end median %7.1f ms, max %7.1f ms", median_of(t), t.back());
            if (s.idle_ms >= 0) {
                const double bound = s.idle_ms + 100.0;
                const auto over = std::count_if(t.begin(), t.end(), [bound](double ms) { return ms > bound; });
                std::printf(", over idle + 100 ms (%.0f ms): %ld of %zu", bound, static_cast<long>(over), n);
            }
            std::printf(" (min %7.1f), moment caught in %d of %zu", t.front(), s.caught, n);
            if (memory)
                std::printf(", peak RSS median %5.1f MiB (max %5.1f)", (m[(n - 1) / 2] + m[n / 2]) / 2.0 / 1024.0,
                            m.back() / 1024.0);
        }
        std::printf(", ended before its quit: %d, ended with a bad status after it: %d", s.ended_before,
                    s.ended_badly);
        if (s.ended_before + s.ended_badly > 0)
            std::printf(" (kept under %s)", kept.folder.c_str());
        std::printf("\n      each quit in turn (ms):");
        for (double ms : s.to_exit)
            std::printf(" %.0f", ms);
        std::printf("\n");
        std::fflush(stdout);
    }
}

// Ten quits of each program, taken in turns. An idle case sets what the later cases count
// "idle + 100 ms" from.
void quit_report(const char* what, std::vector<quit_series>& programs, quit_case c,
                 const std::function<bool(pid_t, long long, int)>& drive, bool memory = false, bool idle = false)
{
    c.what = what;
    for (int i = 0; i < 10; ++i)
        for (quit_series& s : programs) {
            const quit_figures f = quit_once(s.program, s.name, c, drive, i);
            if (f.to_exit_ms < 0) {
                ++s.ended_before;
                continue;
            }
            s.ended_badly += f.clean ? 0 : 1;
            s.to_exit.push_back(f.to_exit_ms);
            s.memory.push_back(f.max_rss_kib);
            s.caught += f.caught ? 1 : 0;
        }
    if (idle)
        for (quit_series& s : programs)
            s.idle_ms = s.to_exit.empty() ? -1 : median_of(s.to_exit);
    print_quits(what, programs, memory);
    for (quit_series& s : programs) {
        s.to_exit.clear();
        s.memory.clear();
        s.caught = s.ended_before = s.ended_badly = 0;
    }
}

// A sound server that hangs from before the start (stopped with SIGSTOP, as one can at login),
// beside the same server running, in turns: the time from the launch to the first paint (a start
// with "--quit-when-shown"), and from a SIGTERM 2 s after the launch to the end of the process.
// The program's ALSA default device is that server. With the server hung, the quit waits for the
// scan of the sound devices, which waits on the server, once: 15 s at most.
void hung_server_report(const std::vector<quit_series>& programs, int rounds)
{
    test_support::pulse_sound_server sound;
    if (!sound.running()) {
        std::printf("a sound server that hangs: skipped (the sound server did not start)\n");
        return;
    }
    tavrolinde_test::temp_dir profile;
    for (const char* sub : {"cache", "config", "data"})
        fs::create_directories(profile.path() / sub);
    const std::vector<std::string> environment{
        "HOME=" + sound.device().home().string(),
        "XDG_DATA_HOME=" + (profile.path() / "data").string(),
        "XDG_CACHE_HOME=" + (profile.path() / "cache").string(),
        "XDG_CONFIG_HOME=" + (profile.path() / "config").string(),
        "QT_QPA_PLATFORM=offscreen",
        "JACK_NO_START_SERVER=1",
        "TAVROLINDE_ERROR_URL=http://127.0.0.1:9/error_service.php",
        std::string("DBUS_SESSION_BUS_ADDRESS=") + test_support::unused_session_bus};
    const quit_case quits{"", profile.path(), profile.path() / "quit-output.txt", environment};
    struct figures
    {
        std::vector<double> to_paint, paint_run_exit, quit;
    };
    // [program][hung]
    std::vector<std::array<figures, 2>> taken(programs.size());
    // The first start makes the folders and the library.
    run_once(programs.front().program, profile.path(), "--quit-when-shown", false, environment, 120);
    for (int round = 0; round < rounds; ++round)
        for (const bool hung : {false, true})
            for (std::size_t p = 0; p < programs.size(); ++p) {
                figures& f = taken[p][hung ? 1 : 0];
                sound.signal(hung ? SIGSTOP : SIGCONT);
                const run_figures painted =
                    run_once(programs[p].program, profile.path(), "--quit-when-shown", false, environment, 120);
                f.to_paint.push_back(painted.to_paint_ms);
                f.paint_run_exit.push_back(painted.to_exit_ms);
                const quit_figures quit = quit_once(
                    programs[p].program, programs[p].name, quits,
                    [](pid_t, long long launched, int) {
                        sleep_until(launched + 2'000'000'000LL);
                        return true;
                    },
                    round);
                f.quit.push_back(quit.to_exit_ms);
            }
    sound.signal(SIGCONT);
    const auto summary = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %8.1f ms (min %8.1f, max %8.1f)", median_of(v), v.front(), v.back());
        return std::string(text);
    };
    for (std::size_t p = 0; p < programs.size(); ++p)
        for (const bool hung : {false, true}) {
            const figures& f = taken[p][hung ? 1 : 0];
            std::printf("sound server %-8s %-16s launch to first paint %s; that start's launch to process end %s; "
                        "SIGTERM 2 s after the launch to process end %s\n",
                        hung ? "hung," : "running,", programs[p].name, summary(f.to_paint).c_str(),
                        summary(f.paint_run_exit).c_str(), summary(f.quit).c_str());
        }
    std::fflush(stdout);
}

// Writes into `music` one song of `seconds` whose embedded cover is a `side` x `side` JPEG.
bool make_cover_song(const fs::path& music, const fs::path& scratch, int side, double seconds)
{
    fs::create_directories(music);
    const fs::path cover = scratch / "cover.jpg";
    // A busy picture, as a photograph is: its decoder has every block to work through.
    if (!tavrolinde_test::run_program({"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc2=s=" + std::to_string(side) + "x" + std::to_string(side), "-frames:v",
                                       "1", "-q:v", "3", cover.string()}))
        return false;
    tavrolinde_test::tagged_audio song;
    song.seconds = seconds;
    song.metadata = {{"title", "Big Cover"}, {"artist", "Painter"}, {"album", "Canvas"}};
    song.cover = cover.string();
    return tavrolinde_test::make_tagged_audio((music / "big-cover.mp3").string(), song);
}

// The library file's number for the query, or -1.
long long library_number(const fs::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    int songs = 100000;
    fs::path kept_profile, other_program;
    bool quits_only = false;
    bool hung_only = false;
    int hung_rounds = 5;
    kept.folder = fs::current_path() / ("startup-bench-kept-" + std::to_string(std::time(nullptr)));
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--keep-failed" && i + 1 < argc)
            kept.folder = fs::absolute(argv[++i]);
        else if (argument == "--keep-profile" && i + 1 < argc)
            kept_profile = fs::absolute(argv[++i]);
        else if (argument == "--compare" && i + 1 < argc)
            other_program = fs::absolute(argv[++i]);
        else if (argument == "--quits")
            quits_only = true;
        else if (argument == "--hung-sound-server")
            hung_only = true;
        else if (argument == "--hung-rounds" && i + 1 < argc)
            hung_rounds = std::max(1, std::atoi(argv[++i]));
        else
            songs = std::atoi(argv[i]);
    }
    const fs::path program = program_path();
    struct sigaction on_alarm{};
    on_alarm.sa_handler = kill_running_child;
    sigaction(SIGALRM, &on_alarm, nullptr);
    tavrolinde_test::temp_dir big_temporary, empty_temporary, working;
    kept.working = working.path();
    std::printf("load average at the start: %s", load_average().c_str());
    const fs::path big = kept_profile.empty() ? big_temporary.path() : kept_profile;
    const fs::path empty = empty_temporary.path();
    for (const fs::path& root : {big, empty})
        for (const char* sub : {"home", "cache", "config", "data/Tavrolinde"})
            fs::create_directories(root / sub);

    // The library where the program will look for it, made by the schema code and seeded.
    const fs::path library = big / "data/Tavrolinde/tavrolinde.db";
    core2::settings_store::instance().set("db_print_debug_info", "false");
    core2::settings_store::instance().set("db_file_name", library.string());
    const auto seeding = std::chrono::steady_clock::now();
    libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::shape_of(songs, songs / 20, songs / 10, 200, 50));
    // Its songs lie below a scan folder that is absent, as on a drive that is not mounted: a
    // cleaner run reads them all and keeps them, and every start meets the same library.
    const fs::path absent_drive = big / "drive/music";
    {
        orm::statement moved(core2::dbo_manager::instance().dbo(0)->connection(),
                             "UPDATE songs SET song_filename = ? || substr(song_filename, 7) "
                             "WHERE song_filename LIKE '/music/%'");
        moved.bind_string(1, absent_drive.string());
        moved.step();
        core2::settings_store::instance().set("import_scan_dirs", absent_drive.string(), true);
        core2::settings_store::instance().set("initial-wizard-has-been-started", "true", true);
    }
    std::printf("library of %d songs seeded in %.1f s, %.1f MiB\n", songs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - seeding).count(),
                static_cast<double>(fs::file_size(library)) / (1024.0 * 1024.0));

    const auto both = [&](const char* name, const fs::path& root, const char* argument) {
        std::vector<series> programs{{name, program, root, argument}};
        if (!other_program.empty())
            programs.push_back({"  the same, compared program", other_program, root, argument});
        return programs;
    };
    if (!quits_only && !hung_only) {
        // The first paints in turns: big library, no library, the crash uploader, round by round.
        std::vector<series> first_paints = both("start to library page, big library", big, "--quit-when-shown");
        for (series& s : both("start to library page, no library", empty, "--quit-when-shown"))
            first_paints.push_back(std::move(s));
        first_paints.push_back({"crash uploader (application only)", program, empty, "--upload-crash-reports"});
        report(std::move(first_paints));
        tavrolinde_test::temp_dir fresh;
        report(both("close after first paint, fresh profile", fresh.path(), "--close-when-shown"), true);
        report(both("  the same, lookups of 3 s (no network)", fresh.path(), "--close-when-shown"), true, true);
        report(both("close after first paint, big library", big, "--close-when-shown"));
        std::printf("load average: %s", load_average().c_str());
    }

    // The way out while work is under way.
    std::vector<quit_series> quitting{{"this program", program}};
    if (!other_program.empty())
        quitting.push_back({"compared program", other_program});
    const std::string no_error_reports = "TAVROLINDE_ERROR_URL=http://127.0.0.1:9/error_service.php";
    const std::vector<std::string> big_offscreen{
        "HOME=" + (big / "home").string(),          "XDG_DATA_HOME=" + (big / "data").string(),
        "XDG_CACHE_HOME=" + (big / "cache").string(), "XDG_CONFIG_HOME=" + (big / "config").string(),
        "QT_QPA_PLATFORM=offscreen",                  no_error_reports,
        std::string("DBUS_SESSION_BUS_ADDRESS=") + test_support::unused_session_bus};
    const quit_case big_quits{"", big, big / "quit-output.txt", big_offscreen};
    if (hung_only) {
        hung_server_report(quitting, hung_rounds);
        return 0;
    }
    // The start-up scan of the absent folder ends at once and the cleaner starts; where it is
    // at a given moment depends on the machine, so the quits come 0.5 s to 1.4 s into the
    // start, a tenth of a second later each round.
    quit_report(
        "idle 10 s after start, big library", quitting, big_quits,
        [](pid_t, long long launched, int) {
            sleep_until(launched + 10'000'000'000LL);
            return true;
        },
        false, true);
    quit_report("0.5-1.4 s into a start, big library", quitting, big_quits, [](pid_t, long long launched, int round) {
        sleep_until(launched + 500'000'000LL + round * 100'000'000LL);
        return true;
    });
    std::printf("load average: %s", load_average().c_str());

    if (program_test::have_programs({"pulseaudio"}))
        hung_server_report(quitting, hung_rounds);
    else
        std::printf("a sound server that hangs: skipped (it needs pulseaudio)\n");

    if (!program_test::have_programs({"Xvfb", "xdotool", "ffmpeg", "pulseaudio"})) {
        std::printf("quit with a big cover: skipped (it needs Xvfb, xdotool, ffmpeg and pulseaudio)\n");
        return 0;
    }
    program_test::x_server x;
    test_support::pulse_sound_server sound;
    tavrolinde_test::temp_dir covered;
    const fs::path home = sound.device().home();
    if (x.display().empty() || !make_cover_song(home / "Music", covered.path(), 5000, 300)) {
        std::printf("quit with a big cover: skipped (no X server, or the song could not be made)\n");
        return 0;
    }
    if (!sound.running())
        std::printf("(the sound server did not start: the songs play to no device)\n");
    for (const char* sub : {"cache", "config", "data"})
        fs::create_directories(covered.path() / sub);
    const std::vector<std::string> under_x{"HOME=" + home.string(),
                                           "XDG_DATA_HOME=" + (covered.path() / "data").string(),
                                           "XDG_CACHE_HOME=" + (covered.path() / "cache").string(),
                                           "XDG_CONFIG_HOME=" + (covered.path() / "config").string(),
                                           "DISPLAY=" + x.display(),
                                           "QT_QPA_PLATFORM=xcb",
                                           "JACK_NO_START_SERVER=1",
                                           no_error_reports,
                                           std::string("DBUS_SESSION_BUS_ADDRESS=") + test_support::unused_session_bus};
    const fs::path covered_library = covered.path() / "data/Tavrolinde/tavrolinde.db";
    const fs::path covered_output = covered.path() / "quit-output.txt";
    const quit_case covered_quits{"", covered.path(), covered_output, under_x};
    std::printf("X server on %s\n", x.display().c_str());
    // The first start imports the song, its cover going to the artworks folder; the first-run
    // wizard is then marked as shown.
    quit_once(program, "this program", {"first start, import of the big cover", covered.path(), covered_output, under_x},
              [&](pid_t, long long launched, int) {
        while (monotonic_ns() < launched + 120'000'000'000LL &&
               library_number(covered_library, "SELECT count(*) FROM songs JOIN artworks ON "
                                               "songs.song_artwork_id = artworks.artwork_id") != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    });
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(covered_library.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db,
                         "INSERT OR REPLACE INTO kv_store (kv_key, kv_value) "
                         "VALUES ('initial-wizard-has-been-started', 'true')",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            library_number(covered_library, "SELECT count(*) FROM songs JOIN artworks ON "
                                            "songs.song_artwork_id = artworks.artwork_id") != 1) {
            std::printf("quit with a big cover: skipped (the song was not imported with its cover; see %s)\n",
                        covered_output.c_str());
            sqlite3_close(db);
            return 1;
        }
        sqlite3_close(db);
    }
    quit_report(
        "idle, window up 3 s", quitting, covered_quits,
        [&](pid_t, long long, int) {
            if (main_window(x.display()).empty())
                return false;
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return true;
        },
        false, true);
    // Window points at 600 x 520: the library menu's Songs row and the first row of a song list.
    // The song list asks for the cover as it shows; the loader wakes half a second after the
    // last of those requests, by when the song plays. The quit comes as the loader is seen at
    // work on the cover (within 5 s; "caught" counts the runs where it was seen).
    quit_report(
        "a big-cover song plays", quitting, covered_quits,
        [&](pid_t child, long long, int) {
            const std::string window = main_window(x.display());
            if (window.empty())
                return false;
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const pid_t loader = thread_named(child, "ArtworkCache");
            double_click(x.display(), window, 337, 93);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            double_click(x.display(), window, 337, 84);
            const long long until = monotonic_ns() + 5'000'000'000LL;
            while (loader != 0 && monotonic_ns() < until) {
                if (thread_at_work(child, loader))
                    return true;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            return false;
        },
        true);
    // The sound server goes away as a song plays (kill -9), and the song is double-clicked again
    // before the quit: the player opens it anew without a server. The server is started again
    // before each run.
    quit_report("the sound server gone, the song played again", quitting, covered_quits,
                [&](pid_t, long long, int) {
                    if (!sound.answers() && !sound.restart())
                        return false;
                    const std::string window = main_window(x.display());
                    if (window.empty())
                        return false;
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    double_click(x.display(), window, 337, 93);
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    double_click(x.display(), window, 337, 84);
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    const bool killed = sound.kill();
                    double_click(x.display(), window, 337, 84);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    return killed;
                });
    std::printf("load average: %s", load_average().c_str());
    if (kept.count > 0)
        std::printf("%d run(s) that did not end cleanly kept under %s\n", kept.count, kept.folder.c_str());
    return 0;
}
