// A private X server (Xvfb) and the built program started on it, for tests that drive the
// whole program from outside: windows are found and keys typed through xdotool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace program_test {

// True when the programs are found in PATH.
bool have_programs(const std::vector<std::string>& names);

// A process started in the background, its output going to a file; killed when still running
// at destruction.
class background_process
{
public:
    background_process() = default;
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    // Starts the program with the arguments and exactly this environment; `extra_fd` (when
    // not -1) becomes the child's descriptor 3.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::filesystem::path& output, int extra_fd = -1);
    bool running();
    void signal(int number);
    // Waits for the end within the bound; the exit status, or nothing when it did not end
    // or was ended by a signal.
    std::optional<int> wait_exit(std::chrono::seconds bound);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// Xvfb for the life of the object: on the display named by TAVROLINDE_XVFB_DISPLAY when it is
// set, else on a free display number the server picks itself.
class x_server
{
public:
    x_server();
    ~x_server();
    // Empty when the server did not start.
    const std::string& display() const { return display_; }
    // Ends the server with the signal, as a desktop session that ends (SIGTERM) or a server
    // that dies (SIGKILL), under the programs it serves; waits for its end.
    void end(int signal_number);

private:
    background_process server_;
    std::string display_;
    std::filesystem::path log_;
};

// xdotool on the display: its output, or nothing when it failed (a search that finds no
// window fails).
std::optional<std::string> xdotool(const std::string& display, const std::vector<std::string>& arguments);

// Polls the condition every 200 ms until it holds or the bound passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(120));

} // namespace program_test
