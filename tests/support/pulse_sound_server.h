// A desktop's sound path for tests: a PulseAudio server of the test's own with one null sink,
// whose monitor the test records, and a child test process whose ALSA default device goes to that
// server (as a desktop routes ALSA's "default"). Beside it, a load that keeps every core busy.
// Everything started is stopped by the destructors, also when a test fails.
#pragma once

#include "support/alsa_file_device.h"
#include "support/audio_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace test_support {

class pulse_sound_server
{
public:
    static constexpr int rate = 48000;
    static constexpr int channels = 2;

    // Starts the server and waits (bounded) until it answers; running() tells whether it did.
    pulse_sound_server();
    ~pulse_sound_server();
    pulse_sound_server(const pulse_sound_server&) = delete;
    pulse_sound_server& operator=(const pulse_sound_server&) = delete;

    bool running() const { return running_; }
    // Whether the server answers on its socket now.
    bool answers() const;

    // Sends the server a signal: SIGSTOP makes a server that hangs (it runs but does not answer),
    // SIGCONT lets it go on. A stopped server is let go on as the object ends.
    bool signal(int signal) const;

    // Kills the server as a crash would (SIGKILL) and waits until it is gone; a recording ends
    // with it. A server that is already dead (killed by a child) is only waited for.
    bool kill();
    // Starts a server again on the same socket after kill(); true once it answers.
    bool restart();

    // For a child that kills the server itself at a moment of its own choosing: the child's
    // environment names the server's process, and while the object lives a thread of the parent
    // starts the server again whenever the child asks, then records into `raw` (if not empty).
    std::vector<std::string> restart_environment() const;
    void serve_restarts(const std::filesystem::path& raw);
    // The times the server was started again for the child.
    int restarts() const { return restarts_.load(); }
    // From inside the child: kills the server and asks the parent to start it again (unless not).
    static bool kill_from_child(bool ask_restart = true);
    // From inside the child: sends the server a signal (SIGSTOP makes a server that hangs, SIGCONT
    // lets it go on).
    static bool signal_from_child(int signal);
    // From inside the child, after kill_from_child(false): asks the parent to start the server
    // again now.
    static bool ask_restart_from_child();
    // From inside the child: waits (bounded) until the parent has started the server again.
    static bool wait_for_restart_from_child(std::chrono::seconds bound);
    // The server's own log and its recorder's, for failure messages.
    std::string log() const;

    // Records the sink's monitor (raw 16-bit stereo at `rate`) into the file until
    // stop_recording(); false when the recorder did not start. The recorder's latency is also
    // the sink's, and so how much of a stream's start the server renders twice when it joins:
    // the recording holds the first rendering, without the stream.
    bool start_recording(const std::filesystem::path& raw, int latency_ms = 20);
    void stop_recording();
    // Plays silence into the sink for the object's life, as a desktop's other programs keep it
    // running: the recording then loses nothing of a stream's start (see start_recording).
    bool start_background();

    // An environment for a program of the server's own (HOME is the child's home).
    std::vector<std::string> client_environment() const;
    // The child's home, whose ALSA default device is the server.
    alsa_file_device& device() { return device_; }

private:
    static constexpr const char* pid_variable = "TAVROLINDE_PULSE_PID";
    // From inside the child: the server the parent started last.
    static pid_t server_from_child();
    std::filesystem::path socket() const { return device_.home() / "native"; }
    bool start_server();
    pid_t server_process() const;
    // The server's log of its start number `start` (0: the first).
    std::filesystem::path log_file(int start) const;

    alsa_file_device device_;
    pid_t server_ = -1;
    pid_t recorder_ = -1;
    pid_t background_ = -1;
    bool running_ = false;
    int starts_ = 0;
    std::atomic<int> restarts_{0};
    std::atomic<bool> serving_{false};
    std::thread restarter_;
};

// Keeps the cores busy (stress-ng) for the object's life: two workers a core, or as many as
// asked for; they run where the calling thread may run.
class cpu_load
{
public:
    explicit cpu_load(unsigned workers = 0);
    ~cpu_load();
    cpu_load(const cpu_load&) = delete;
    cpu_load& operator=(const cpu_load&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// For the object's life the calling thread, and every process it starts, runs on the last two
// cores it may run on (all of them on a machine of fewer): as a desktop whose sound server and
// player share two busy cores.
class two_cores
{
public:
    two_cores();
    ~two_cores();
    two_cores(const two_cores&) = delete;
    two_cores& operator=(const two_cores&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// A song of the sound tests: a sine of its own pitch on the first channel, so that a recording
// of the sink's monitor tells the songs apart.
struct tone_song
{
    std::string file;
    double pitch = 0.0;
    double seconds = 0.0;
};
// Writes each song into the folder as a 16-bit WAV at the server's rate; returns each one's
// decoded length in milliseconds, or nothing when one could not be made.
std::vector<double> make_tone_songs(const std::filesystem::path& folder, const std::vector<tone_song>& songs);
// Where and how long each song's tone is heard in a recording of the monitor (see
// start_recording), in the order of the songs.
std::vector<audio_test::HeardTone> heard_tones(const std::filesystem::path& raw, const std::vector<tone_song>& songs);
// A length of the recording in milliseconds.
inline double recorded_ms(std::size_t frames)
{
    return double(frames) * 1000.0 / pulse_sound_server::rate;
}

// The share of 10 ms blocks, between the first and the last block that holds sound, in which no
// sample is above `threshold`: the gaps of a steady tone.
double silent_block_share(const std::vector<std::int16_t>& samples, int rate, int channels, int threshold = 200);
// Where those gaps are, for failure messages: "at <ms> ms: <blocks> blocks", one a gap.
std::string silent_gaps(const std::vector<std::int16_t>& samples, int rate, int channels, int threshold = 200);

// A sound test runs in two halves: the parent starts the server and records what it plays, and
// runs the child half in a process of its own, whose sound libraries find that server as their
// default device.
// The parent half: the server runs for the test, which makes its songs in `home()`.
class pulse_server_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (alsa_file_device::in_child())
            GTEST_SKIP();
        server_.emplace();
        ASSERT_TRUE(server_->running()) << server_->log();
    }
    pulse_sound_server& server() { return *server_; }
    std::filesystem::path home() { return server_->device().home(); }

private:
    std::optional<pulse_sound_server> server_;
};

// The child half: skipped anywhere but in the child its parent runs. The parent's songs are in
// `home`.
class pulse_child_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = alsa_file_device::child_home();
        if (!alsa_file_device::in_child() || home.empty())
            GTEST_SKIP() << "runs only as the child of its sound test";
    }
    std::filesystem::path home;
};

// In the child: until PortAudio has scanned the devices (bounded): a slow machine (a sanitizer's
// build beside other tests) can take longer for it than an output waits, which then fails as a
// device that does not answer.
bool sound_device_ready();

// In a child, before it starts any thread: the process loses the right to real-time scheduling,
// as a user has whom the system does not give it; false if it keeps it.
bool give_up_real_time();

} // namespace test_support
