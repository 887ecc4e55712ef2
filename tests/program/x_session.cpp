#include "program/x_session.h"

#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/poll_until.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace program_test {

bool have_programs(const std::vector<std::string>& names)
{
    const char* path = std::getenv("PATH");
    for (const std::string& name : names) {
        bool found = false;
        std::stringstream folders(path == nullptr ? "" : path);
        for (std::string folder; !found && std::getline(folders, folder, ':');)
            found = !folder.empty() && access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0;
        if (!found)
            return false;
    }
    return true;
}

background_process::~background_process()
{
    if (running()) {
        signal(SIGKILL);
        wait_exit(std::chrono::seconds(60));
    }
}

bool background_process::start(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment,
                               const std::filesystem::path& output, int extra_fd)
{
    pid_ = tavrolinde_test::spawn_child_process(program, arguments, output.string(), &environment, true,
                                                extra_fd);
    ended_ = false;
    return pid_ > 0;
}

bool background_process::running()
{
    if (pid_ <= 0 || ended_)
        return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_)
        ended_ = true;
    return !ended_;
}

void background_process::signal(int number)
{
    if (running())
        kill(pid_, number);
}

std::optional<int> background_process::wait_exit(std::chrono::seconds bound)
{
    wait_for([this] { return !running(); }, bound);
    if (!ended_ || !WIFEXITED(status_))
        return std::nullopt;
    return WEXITSTATUS(status_);
}

x_server::x_server()
{
    char pattern[] = "/tmp/tavrolinde-xvfb-XXXXXX";
    const int log_fd = mkstemp(pattern);
    if (log_fd < 0)
        return;
    close(log_fd);
    log_ = pattern;
    // The server writes the display number it chose into the pipe once it listens.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    // TAVROLINDE_XVFB_DISPLAY (":N" or "N") names the display, for a machine where display
    // numbers are handed out; otherwise the server takes a free one itself. Either way it
    // writes the number once it listens, and fails when the display is taken.
    // -noreset: the server keeps its listening sockets as they are when its last client leaves
    // (a program quit between two starts). Resetting, it makes them anew, and a client that
    // connects meanwhile, or while another server probing for a free display number has
    // removed its socket file, is refused.
    std::vector<std::string> arguments{"-displayfd",   "3",         "-screen", "0",
                                       "1280x1024x24", "-nolisten", "tcp",     "-noreset"};
    if (const char* chosen = std::getenv("TAVROLINDE_XVFB_DISPLAY"); chosen != nullptr && *chosen != '\0')
        arguments.insert(arguments.begin(),
                         chosen[0] == ':' ? std::string(chosen) : ":" + std::string(chosen));
    const bool started = server_.start("Xvfb", arguments, environment, log_, pipe_fds[1]);
    close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (started && read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipe_fds[0]);
    if (!number.empty())
        display_ = ":" + number;
}

void x_server::end(int signal_number)
{
    server_.signal(signal_number);
    server_.wait_exit(std::chrono::seconds(60));
}

x_server::~x_server()
{
    server_.signal(SIGTERM);
    server_.wait_exit(std::chrono::seconds(60));
    std::error_code ec;
    std::filesystem::remove(log_, ec);
}

std::optional<std::string> xdotool(const std::string& display, const std::vector<std::string>& arguments)
{
    char pattern[] = "/tmp/tavrolinde-xdotool-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return std::nullopt;
    close(fd);
    std::vector<std::string> environment{"DISPLAY=" + display, "PATH=" + std::string(std::getenv("PATH"))};
    const bool ok = tavrolinde_test::run_child_process("xdotool", arguments, pattern, &environment);
    std::string output = tavrolinde_test::read_file(pattern);
    std::filesystem::remove(pattern);
    if (!ok)
        return std::nullopt;
    return output;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds bound)
{
    return test_support::poll_until(condition, bound, std::chrono::milliseconds(200));
}

} // namespace program_test
