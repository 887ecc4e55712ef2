// Runs one test of the current test program in a child process whose default ALSA device is a
// file: what it plays goes to out.raw in a private home, and what it records comes from in.raw
// there (raw 16-bit at the rate the stream asks for, delivered without pacing). The sound
// libraries read their configuration once per process, so the parent never changes its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class alsa_file_device
{
public:
    // Set in the child's environment; a child test skips itself when it is absent.
    static constexpr const char* child_variable = "TAVROLINDE_ALSA_CHILD";
    static constexpr const char* home_variable = "TAVROLINDE_ALSA_HOME";
    static bool in_child();
    // The device's home, from inside the child. The sound libraries read HOME when they are
    // initialised: a child whose test program moved HOME sets it back to this first.
    static std::filesystem::path child_home();

    alsa_file_device();
    ~alsa_file_device();
    alsa_file_device(const alsa_file_device&) = delete;
    alsa_file_device& operator=(const alsa_file_device&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // Replaces the child's default device with another ALSA configuration (for example one
    // that goes to a sound server).
    void set_default_device(const std::string& alsa_configuration);
    std::filesystem::path output() const { return home_ / "out.raw"; }
    std::filesystem::path input() const { return home_ / "in.raw"; }

    // Runs the test named by the gtest filter in a child with this home; true when it passed.
    // Extra "NAME=value" entries go into the child's environment.
    bool run_child(const std::string& test, const std::vector<std::string>& extra_environment = {});
    // The same, but a child still running after `bound` is killed (and `timed_out` set).
    bool run_child(const std::string& test, const std::vector<std::string>& extra_environment,
                   std::chrono::seconds bound, bool* timed_out = nullptr);
    // What the child wrote on standard output and error.
    std::string child_log() const;

private:
    std::vector<std::string> child_environment(const std::vector<std::string>& extra_environment) const;

    std::filesystem::path home_;
};

} // namespace test_support
