/*
 * Starts, waits for and reaps child processes for tests. run_child_process is built from the other
 * two: spawn_child_process gives an id, and wait_child_process polls that id until the bound and
 * collects its status. No id is remembered here, so a caller that spawns directly has to wait for
 * the child itself.
 */
#include "support/child_process.h"

#include "support/poll_until.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrolinde_test {

pid_t spawn_child_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& output, const std::vector<std::string>* environment,
                          bool append, int extra_fd)
{
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into args, so args must be complete first; growing it afterwards could
    // move the strings.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment ? *environment : std::vector<std::string>();
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                         0600);
        // Comes after the open, so that descriptor 2 shares the file and its offset; the other way
        // round, errors would go to the caller's output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (extra_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(),
                                       environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number rather than setting errno; 0 means started.
    return spawned == 0 ? child : -1;
}

bool run_child_process(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& output, const std::vector<std::string>* environment,
                       std::chrono::steady_clock::duration bound)
{
    const pid_t child = spawn_child_process(program, arguments, output, environment);
    if (child < 0)
        return false;
    int status = 0;
    if (!wait_child_process(child, bound, &status))
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool wait_child_process(pid_t child, std::chrono::steady_clock::duration bound, int* status)
{
    int got = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs.
    const bool ended = test_support::poll_until([&] { return ::waitpid(child, &got, WNOHANG) != 0; }, bound,
                                                std::chrono::milliseconds(10));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &got, 0);
    }
    if (status != nullptr)
        *status = got;
    return ended;
}

pid_t ended_process_id()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Reaping the child removes its zombie, which would otherwise still hold the id.
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

} // namespace tavrolinde_test
