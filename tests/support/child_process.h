#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrolinde_test {

// Runs a program (looked up in PATH when the name has no slash) with the arguments, its
// standard output and error both going into `output` (a file name, "/dev/null" to drop them;
// empty: they stay the caller's), and waits for it. `environment` replaces the environment
// when it is not null. True when the program exited with status 0; a program still running at
// the bound is killed (false).
bool run_child_process(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& output, const std::vector<std::string>* environment = nullptr,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(540));

// Starts a program as run_child_process does, without waiting: `append` adds to `output`
// instead of replacing it, and `extra_fd` (when not -1) becomes the child's descriptor 3.
// The child's id, or -1 when it could not be started.
pid_t spawn_child_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& output, const std::vector<std::string>* environment = nullptr,
                          bool append = false, int extra_fd = -1);

// Waits up to `bound` for a child started here to end; one still running then is killed
// (SIGKILL) and waited for. True when it ended by itself; `status` gets what waitpid gave.
bool wait_child_process(pid_t child, std::chrono::steady_clock::duration bound, int* status = nullptr);

// The id of a process that has ended (a child that exited and was waited for): what a
// process that crashed leaves in the names of its files.
pid_t ended_process_id();

} // namespace tavrolinde_test
